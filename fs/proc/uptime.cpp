// /proc/uptime: time since boot, suspended time included, and the idle
// time summed over every CPU.
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/timekeeping.h>
#include "cpustat.h"

extern "C" {

// Idle time is summed over every possible CPU, so CPUs that are offline now still contribute their
// counts.
static int uptime_proc_show(struct seq_file *m, void *)
{
    u64 idle_ticks = 0;
    unsigned i;
    for_each_possible_cpu(i)
        idle_ticks += proc_cpustat((int)i, CPUTIME_IDLE);
    u64 idle_ns = idle_ticks * 1000000ull;
    // TK_OFFS_BOOT adds the time spent suspended to the monotonic clock.
    u64 up_ns = (u64)ktime_get_with_offset(TK_OFFS_BOOT);
    // Each value prints as whole seconds and truncated hundredths: up_ns 12345678901234 gives
    // 12345 and 678901234 / 10000000 = 67, so "12345.67".
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)(up_ns / 1000000000ull),
               (unsigned long)(up_ns % 1000000000ull / 10000000ull), (unsigned long)(idle_ns / 1000000000ull),
               (unsigned long)(idle_ns % 1000000000ull / 10000000ull));
    return 0;
}

static int uptime_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, uptime_proc_show, nullptr);
}

const struct file_operations uptime_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uptime_proc_open,
    .release = single_release,
};

static int __init proc_uptime_init(void)
{
    // A null parent puts the entry directly under the /proc root.
    proc_create("uptime", 0, nullptr, &uptime_proc_fops);
    return 0;
}
fs_initcall(proc_uptime_init);

} // extern "C"
