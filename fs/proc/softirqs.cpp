// /proc/softirqs: each deferred-work vector's count on every CPU.
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/kernel_stat.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/softirq.h>

extern "C" {

// Serves /proc/softirqs as a single-record seq_file. It prints a header of every possible CPU,
// then one row per vector with its name and that vector's count on each CPU, read from kstat
// without taking a lock. proc_softirqs_init registers the file at filesystem init time.
static int show_softirqs(struct seq_file *p, void *)
{
    unsigned i, j;
    seq_puts(p, "                    ");
    for_each_possible_cpu(i)
        seq_printf(p, "CPU%-8u", i);
    seq_putc(p, '\n');
    for (i = 0; i < NR_SOFTIRQS; i++) {
        seq_printf(p, "%12s:", softirq_to_name[i]);
        for_each_possible_cpu(j)
            seq_printf(p, " %10u", kstat[j].softirqs[i]);
        seq_putc(p, '\n');
    }
    return 0;
}

static int softirqs_open(struct inode *inode, struct file *file)
{
    return single_open(file, show_softirqs, nullptr);
}

const struct file_operations proc_softirqs_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softirqs_open,
    .release = single_release,
};

static int __init proc_softirqs_init(void)
{
    proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
    return 0;
}
fs_initcall(proc_softirqs_init);

} // extern "C"
