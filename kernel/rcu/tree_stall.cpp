// CPU stall warnings: a grace period far past the stall timeout names the
// CPUs that hold it up, kicks the machinery, and can panic instead.  The
// root lock and the re-arming of jiffies_stall make one CPU report per
// interval.
#include "tree.h"

#include <asm/irqflags.h>
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/moduleparam.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>

#undef MODULE_PARAM_PREFIX
// Module parameters of this file appear under the "rcupdate." prefix.
#define MODULE_PARAM_PREFIX "rcupdate."

extern "C" {

void resched_cpu(int cpu);

// 0 means reports are on, 1 is set by the panic notifier, and 2 is set by rcu_sysrq_start and
// cleared only by rcu_sysrq_end.
int rcu_cpu_stall_suppress;
// In seconds. rcu_jiffies_till_stall_check clamps it to 3..300.
int rcu_cpu_stall_timeout = 21;
int sysctl_panic_on_rcu_stall;

struct notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

} // extern "C"

module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);

extern "C" {

unsigned long rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    // An out-of-range value is written back clamped, so the parameter shows what is used. For
    // example, 1 becomes 3 and the result is 3*HZ jiffies.
    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return (unsigned long)till_stall_check * HZ;
}

void record_gp_stall_check_time(struct rcu_state *rsp)
{
    u32 j = (u32)jiffies_or_zero();
    u32 j1 = (u32)rcu_jiffies_till_stall_check();
    // gp_start is written before jiffies_stall, with smp_wmb between them. check_cpu_stall reads
    // them in the opposite order with smp_rmb. A reader that sees the new deadline therefore sees
    // the new start too.
    rsp->gp_start = j;
    smp_wmb();
    WRITE_ONCE(rsp->jiffies_stall, j + j1);
    // The reschedule mark is half the stall interval after the start.
    rsp->jiffies_resched = j + j1 / 2;
    rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

void rcu_cpu_stall_reset(void)
{
    struct rcu_state *rsp;
    // Moves every flavor's deadline 0x7fffffff jiffies ahead, so no stall is seen for a long time.
    for_each_rcu_flavor(rsp)
        WRITE_ONCE(rsp->jiffies_stall, (u32)jiffies_or_zero() + 0x7fffffffu);
}

void rcu_sysrq_start(void)
{
    // Only takes over when reports are on, so a suppression set by other means is left alone.
    if (!rcu_cpu_stall_suppress)
        rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
    // Only undoes its own value 2, never a 1 set by the panic notifier.
    if (rcu_cpu_stall_suppress == 2)
        rcu_cpu_stall_suppress = 0;
}

int rcu_panic(struct notifier_block *this_nb, unsigned long ev, void *ptr)
{
    // Once a panic is under way, stall reports are silenced.
    rcu_cpu_stall_suppress = 1;
    return NOTIFY_DONE;
}

int __init check_cpu_stall_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
    return 0;
}
early_initcall(check_cpu_stall_init);

namespace {

bool rcu_gp_in_progress(struct rcu_state *rsp)
{
    return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// Wakes a grace-period thread that made no progress, when asked to.
void rcu_stall_kick_kthreads(struct rcu_state *rsp)
{
    if (!rcu_kick_kthreads)
        return;
    // Kicks at most once per HZ, and only if the thread exists and has a period running or flags
    // to act on.
    u32 j = READ_ONCE(rsp->jiffies_kick_kthreads);
    if (ULONG_CMP_LT(j, (u32)jiffies_or_zero()) && rsp->gp_kthread &&
        (rcu_gp_in_progress(rsp) || READ_ONCE(rsp->gp_flags))) {
        WARN_ONCE(1, "Kicking %s grace-period kthread\n", rsp->name);
        if (wake_up_process)
            wake_up_process(rsp->gp_kthread);
        WRITE_ONCE(rsp->jiffies_kick_kthreads, j + HZ);
    }
}

long rcu_qlen_sum(struct rcu_state *rsp)
{
    // The total of every possible CPU's callback queue length, read without locks.
    long totqlen = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        totqlen += READ_ONCE(rsp->data[cpu].qlen);
    return totqlen;
}

void rearm_stall(struct rcu_state *rsp)
{
    // The next report is due three stall timeouts plus three jiffies from now.
    WRITE_ONCE(rsp->jiffies_stall, (u32)jiffies_or_zero() + 3 * (u32)rcu_jiffies_till_stall_check() + 3);
}

void print_cpu_stall(struct rcu_state *rsp) __no_thread_safety_analysis
{
    rcu_stall_kick_kthreads(rsp);
    if (rcu_cpu_stall_suppress)
        return;
    pr_err("INFO: %s self-detected stall on CPU", rsp->name);
    pr_cont("\n");
    print_cpu_stall_info(rsp, (int)smp_processor_id());
    pr_err("\t");
    pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies_or_zero() - rsp->gp_start, (long)rsp->gpnum,
            (long)rsp->completed, (unsigned long)rcu_qlen_sum(rsp));
    rcu_check_gp_kthread_starvation(rsp);
    rcu_dump_cpu_stacks(rsp);

    // The deadline is rechecked under the root lock, so a CPU that has already re-armed it is not
    // re-armed again.
    struct rcu_node *rnp = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (ULONG_CMP_GE((u32)jiffies_or_zero(), READ_ONCE(rsp->jiffies_stall)))
        rearm_stall(rsp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);

    if (sysctl_panic_on_rcu_stall)
        panic("RCU Stall\n");
    // The stalled CPU itself is made to reschedule after the report.
    resched_cpu((int)smp_processor_id());
}

void print_other_cpu_stall(struct rcu_state *rsp, u32 gpnum) __no_thread_safety_analysis
{
    rcu_stall_kick_kthreads(rsp);
    if (rcu_cpu_stall_suppress)
        return;
    struct rcu_node *root = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&root->lock, flags);
    // RCU_STALL_RAT_DELAY past the deadline leaves the stalled CPU time to report itself first.
    long delta = (long)((u32)jiffies_or_zero() - READ_ONCE(rsp->jiffies_stall));
    if (delta < RCU_STALL_RAT_DELAY || !rcu_gp_in_progress(rsp)) {
        raw_spin_unlock_irqrestore(&root->lock, flags);
        return;
    }
    // Re-arming under the root lock leaves one CPU to report each interval.
    rearm_stall(rsp);
    raw_spin_unlock_irqrestore(&root->lock, flags);

    pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
    pr_cont("\n");
    int ndetected = 0;
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // A leaf's qsmask holds the CPUs that have not yet reported for this period.
        if (rnp->qsmask) {
            int cpu;
            for_each_leaf_node_possible_cpu(rnp, cpu) {
                if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
                    print_cpu_stall_info(rsp, cpu);
                    ndetected++;
                }
            }
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    unsigned long j = jiffies_or_zero();
    pr_err("\t");
    pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", (int)smp_processor_id(),
            (long)(j - rsp->gp_start), (long)rsp->gpnum, (long)rsp->completed,
            (unsigned long)rcu_qlen_sum(rsp));
    if (ndetected) {
        rcu_dump_cpu_stacks(rsp);
    } else if (READ_ONCE(rsp->gpnum) != gpnum || READ_ONCE(rsp->completed) == gpnum) {
        pr_err("INFO: Stall ended before state dump start\n");
    } else {
        u32 gpa = READ_ONCE(rsp->gp_activity);
        pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
               rsp->name, (long)((u32)j - gpa), (long)j, (long)gpa, (long)jiffies_till_next_fqs,
               rcu_get_root(rsp)->qsmask);
        if (sched_show_task)
            sched_show_task(current);
    }
    rcu_check_gp_kthread_starvation(rsp);
    if (sysctl_panic_on_rcu_stall)
        panic("RCU Stall\n");
    force_quiescent_state(rsp);
}

} // namespace

void print_cpu_stall_info(struct rcu_state *rsp, int cpu)
{
    struct rcu_data *rdp = &rsp->data[cpu];
    struct rcu_dynticks *rdtp = rdp->dynticks;
    struct rcu_node *rnp = rdp->leaf;
    unsigned long mask = rdp->leaf_mask;
    unsigned long ticks_value;
    const char *ticks_title;
    // Either ticks in the current period, or how far the CPU lags. For example, state gpnum 10 and
    // CPU gpnum 7 print "3 GPs behind".
    if (rsp->gpnum == rdp->gpnum) {
        ticks_title = "ticks this GP";
        ticks_value = rdp->ticks_this_gp;
    } else {
        ticks_title = "GPs behind";
        ticks_value = rsp->gpnum - rdp->gpnum;
    }
    pr_err("\t%d-%c%c%c: (%lu %s) idle=%03x/%llx/%d softirq=%u/%u fqs=%ld %s\n", cpu,
           "O."[!!cpu_online(cpu)], "o."[!!(rnp->qsmaskinit & mask)], "N."[!!(rnp->qsmask_online & mask)],
           ticks_value, ticks_title, (unsigned int)atomic_read(&rdtp->dynticks) & 0xfff,
           (unsigned long long)rdtp->dynticks_nesting, rdtp->dynticks_nmi_nesting, rdp->softirq_snap,
           rcu_softirq_count(cpu), (long)(READ_ONCE(rsp->n_force_qs) - rsp->n_force_qs_gpstart), "");
}

void rcu_check_gp_kthread_starvation(struct rcu_state *rsp)
{
    u32 j = (u32)jiffies_or_zero();
    long gpa = (long)(j - READ_ONCE(rsp->gp_activity));
    // The thread counts as starved only after more than 2*HZ jiffies without activity.
    if (gpa <= 2 * HZ)
        return;
    unsigned int gs = rsp->gp_state;
    pr_err("%s kthread starved for %ld jiffies! g%lu c%lu f%#x %s(%d) ->state=%#lx\n", rsp->name, gpa,
           (unsigned long)rsp->gpnum, (unsigned long)rsp->completed, rsp->gp_flags,
           gs <= RCU_GP_CLEANED ? gp_state_names[gs] : "???", rsp->gp_state,
           rsp->gp_kthread ? (unsigned long)rsp->gp_kthread->state : ~0ul);
    if (rsp->gp_kthread) {
        if (sched_show_task)
            sched_show_task(rsp->gp_kthread);
        if (wake_up_process)
            wake_up_process(rsp->gp_kthread);
    }
}

void rcu_dump_cpu_stacks(struct rcu_state *rsp) __no_thread_safety_analysis
{
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        int cpu;
        for_each_leaf_node_possible_cpu(rnp, cpu) {
            // Only CPUs still owing a quiescent state are dumped, read under each leaf's lock.
            if ((rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) && dump_cpu_task)
                dump_cpu_task(cpu);
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
    // With reports suppressed the check still runs when rcu_kick_kthreads is set, for the kick
    // alone.
    if ((rcu_cpu_stall_suppress && !rcu_kick_kthreads) || !rcu_gp_in_progress(rsp))
        return;
    rcu_stall_kick_kthreads(rsp);
    u32 j = (u32)jiffies_or_zero();
    u32 gpnum = READ_ONCE(rsp->gpnum);
    // The reads are ordered opposite to how record_gp_stall_check_time writes them.
    smp_rmb();
    u32 js = READ_ONCE(rsp->jiffies_stall);
    smp_rmb();
    u32 gps = READ_ONCE(rsp->gp_start);
    smp_rmb();
    u32 completed = READ_ONCE(rsp->completed);
    // It returns if the period is over, the deadline has not arrived, or the start is not before
    // the deadline, which means the snapshot mixes two periods.
    if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
        return;
    struct rcu_node *rnp = rdp->leaf;
    // This CPU still owes a report: a self-detected stall. Otherwise another CPU is blamed, but
    // only after the extra delay.
    if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->leaf_mask)) {
        print_cpu_stall(rsp);
    } else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY)) {
        print_other_cpu_stall(rsp, gpnum);
    }
}

} // extern "C"
