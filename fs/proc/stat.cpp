// /proc/stat: CPU time per state, interrupt and softirq totals, context
// switches, boot time and process counts.
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/timekeeping.h>
#include "cpustat.h"

extern "C" {

// Builds /proc/stat in one pass. It sums each possible CPU's time counters, interrupt total and
// softirq counts. It then prints a total cpu line and one line per online CPU, with columns
// ordered by stat_columns, followed by the per-IRQ counts, context switches, boot time, forks,
// runnable and blocked tasks, and softirq totals. Scheduler counters that are not linked in print
// as 0. stat_open sizes the buffer up front from the online CPU count and the IRQ count.
extern int nr_irqs;

// The order of the lines' columns.
static const int stat_columns[NR_STATS] = {
    CPUTIME_USER, CPUTIME_NICE, CPUTIME_SYSTEM, CPUTIME_IDLE, CPUTIME_IOWAIT,
    CPUTIME_IRQ, CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

// Converts each counter from jiffies to clock ticks as it prints, with one space before each
// value.
static void put_columns(struct seq_file *p, const u64 *v)
{
    for (int c = 0; c < NR_STATS; c++)
        seq_put_decimal_ull(p, " ", jiffies_64_to_clock_t(v[stat_columns[c]]));
    seq_putc(p, '\n');
}

static int show_stat(struct seq_file *p, void *)
{
    u64 sum[NR_STATS] = {};
    u64 sum_irqs = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
    u64 sum_softirq = 0;
    struct timespec64 boottime;
    getboottime64(&boottime);
    unsigned i;
    // The totals include offline CPUs, while per-CPU lines below cover only online ones, so the
    // cpu line can exceed the sum of those lines.
    for_each_possible_cpu(i) {
        for (int s = 0; s < NR_STATS; s++)
            sum[s] += proc_cpustat((int)i, s);
        sum_irqs += kstat[i].irqs_sum;
        for (int j = 0; j < NR_SOFTIRQS; j++) {
            per_softirq_sums[j] += kstat[i].softirqs[j];
            sum_softirq += kstat[i].softirqs[j];
        }
    }
    seq_puts(p, "cpu ");
    put_columns(p, sum);
    for_each_online_cpu(i) {
        u64 v[NR_STATS];
        for (int s = 0; s < NR_STATS; s++)
            v[s] = proc_cpustat((int)i, s);
        seq_printf(p, "cpu%u", i);
        put_columns(p, v);
    }
    seq_put_decimal_ull(p, "intr ", sum_irqs);
    for (int j = 0; j < nr_irqs; j++)
        seq_put_decimal_ull(p, " ", kstat_irqs_usr((unsigned)j));
    // ctxt, procs_running and procs_blocked come from weak functions and print 0 when those are
    // absent.
    seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               nr_context_switches ? (unsigned long long)nr_context_switches() : 0ull,
               (unsigned long long)boottime.tv_sec, total_forks, nr_running ? nr_running() : 0ul,
               nr_iowait ? nr_iowait() : 0ul);
    seq_put_decimal_ull(p, "softirq ", sum_softirq);
    for (int j = 0; j < NR_SOFTIRQS; j++)
        seq_put_decimal_ull(p, " ", per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
    // For example, 4 online CPUs and 64 IRQs give 1024 + 512 + 128 = 1664 bytes.
    size_t size = 1024 + 128 * num_online_cpus() + 2 * (size_t)nr_irqs;
    return single_open_size(file, show_stat, nullptr, size);
}

const struct file_operations proc_stat_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

static int __init proc_stat_init(void)
{
    proc_create("stat", 0, nullptr, &proc_stat_operations);
    return 0;
}
fs_initcall(proc_stat_init);

} // extern "C"
