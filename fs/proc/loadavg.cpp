// /proc/loadavg: the three load averages, the runnable and total thread
// counts and the last process number handed out.
#include <karvo/init.h>
#include <karvo/pid.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/seq_file.h>

extern "C" {

// Averages are fixed-point with 11 fraction bits, so FIXED_1 is 2048. For example, 7168 = 3 * 2048
// + 1024 gives LOAD_INT 3 and LOAD_FRAC (1024 * 100) >> 11 = 50, printed as 3.50.
#define FSHIFT 11
#define FIXED_1 (1ul << FSHIFT)
#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

static int loadavg_proc_show(struct seq_file *m, void *)
{
    unsigned long avnrun[3] = {};
    // When get_avenrun is absent, the averages stay zero and print as 0.00; the offset passed is
    // FIXED_1 / 200, which is 10 here.
    if (get_avenrun)
        get_avenrun(avnrun, FIXED_1 / 200, 0);
    struct pid_namespace *ns = task_active_pid_ns(current);
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
               LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
               nr_running ? (long)nr_running() : 0l, nr_threads, ns ? ns->last_pid : 0);
    return 0;
}

static int loadavg_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, loadavg_proc_show, nullptr);
}

const struct file_operations loadavg_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = loadavg_proc_open,
    .release = single_release,
};

static int __init proc_loadavg_init(void)
{
    proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
    return 0;
}
fs_initcall(proc_loadavg_init);

} // extern "C"
