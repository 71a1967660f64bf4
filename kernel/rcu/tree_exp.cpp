// Expedited rcu_sched grace periods: the caller asks every CPU that may be
// inside a reader to report at once, instead of waiting for the scans.
//
// Lock order: exp_mutex before any node lock; a node's exp_lock is never
// held together with its lock.
#include "tree.h"

#include <asm/irqflags.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/rcupdate_wait.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/workqueue.h>

extern "C" {

void resched_cpu(int cpu);
// Declared weak, so the symbol may be absent at link time; callers test its address for null
// before calling it.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait) __weak;
long schedule_timeout_uninterruptible(long timeout) __weak;

namespace {

// The value the sequence has once an expedited grace period that starts
// after now has ended.
u32 rcu_exp_gp_seq_snap(struct rcu_state *rsp)
{
    // The full barrier orders the caller's earlier accesses before the sequence is read. The
    // sequence is odd while an expedited grace period runs and even between them. Idle at 4:
    // (4+3)&~1 = 6, the end of the next period (starts at 5, ends at 6). Running at 5: (5+3)&~1 =
    // 8, because the running period may have started before the caller's accesses, so a whole
    // later one (7 to 8) is needed.
    smp_mb();
    return (READ_ONCE(rsp->expedited_sequence) + 3) & ~0x1u;
}

bool rcu_exp_gp_seq_done(struct rcu_state *rsp, u32 s)
{
    // Done once the counter has reached the snapshot s taken by rcu_exp_gp_seq_snap.
    return ULONG_CMP_GE(READ_ONCE(rsp->expedited_sequence), s);
}

void rcu_exp_gp_seq_start(struct rcu_state *rsp)
{
    // Only the exp_mutex holder starts a period. The increment must leave the counter odd, and the
    // barrier after it orders the increment before the selection and waiting that follow.
    WRITE_ONCE(rsp->expedited_sequence, rsp->expedited_sequence + 1);
    smp_mb();
    WARN_ON_ONCE(!(rsp->expedited_sequence & 0x1));
}

void rcu_exp_gp_seq_end(struct rcu_state *rsp)
{
    // The barrier puts every access of the ended period before the even value that lets
    // sync_exp_work_done callers return.
    smp_mb();
    WRITE_ONCE(rsp->expedited_sequence, rsp->expedited_sequence + 1);
    WARN_ON_ONCE(rsp->expedited_sequence & 0x1);
}

bool sync_exp_work_done(struct rcu_state *rsp, u32 s)
{
    if (rcu_exp_gp_seq_done(rsp, s)) {
        // A caller that sees the period done gets a barrier, so its later accesses cannot be
        // ordered before that period's work.
        smp_mb();
        return true;
    }
    return false;
}

// True when others did the work; otherwise the caller holds exp_mutex and
// has started the sequence.
bool exp_funnel_lock(struct rcu_state *rsp, u32 s) __no_thread_safety_analysis
{
    // The request climbs from this CPU's leaf toward the root, and each node records the newest
    // sequence value asked of it. A later caller asking for the same value stops at the first node
    // that already has it and sleeps there.
    struct rcu_data *rdp = &rsp->data[smp_processor_id()];
    struct rcu_node *rnp = rdp->leaf;
    struct rcu_node *root = rcu_get_root(rsp);

    // Fast path: this leaf and the root have not been asked for s, and the mutex is free right
    // now. The funnel climb is skipped.
    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_requested), s) &&
        (rnp == root || ULONG_CMP_LT(READ_ONCE(root->exp_seq_requested), s)) &&
        mutex_trylock(&rsp->exp_mutex))
        goto fastpath;

    for (; rnp; rnp = rnp->parent) {
        if (sync_exp_work_done(rsp, s))
            return true;
        // Only one exp_lock is held at a time, and it is dropped before moving to the parent.
        spin_lock(&rnp->exp_lock);
        if (ULONG_CMP_GE(rnp->exp_seq_requested, s)) {
            spin_unlock(&rnp->exp_lock);
            // Wait-queue slot (s>>1)&3, with four slots so that nearby periods do not share one.
            // For example, s=6 uses slot 3 and s=8 uses slot 0. rcu_exp_wait_wake wakes the slot
            // computed from the sequence value that has just ended.
            wait_event(rnp->exp_wq[(s >> 1) & 0x3], sync_exp_work_done(rsp, s));
            return true;
        }
        rnp->exp_seq_requested = s;
        spin_unlock(&rnp->exp_lock);
    }
    // Past the root: this caller was first to ask for s at every level, so it does the work
    // itself.
    mutex_lock(&rsp->exp_mutex);
fastpath:
    // Recheck under the mutex, since a holder may have finished a period covering s while this
    // caller waited for it.
    if (sync_exp_work_done(rsp, s)) {
        mutex_unlock(&rsp->exp_mutex);
        return true;
    }
    // Returns false with exp_mutex still held; the caller must unlock it after the period ends.
    rcu_exp_gp_seq_start(rsp);
    return false;
}

// Brings the masks up to the CPUs that have ever come online, then arms
// every node with them.
void sync_exp_reset_tree_hotplug(struct rcu_state *rsp) __no_thread_safety_analysis
{
    // Nothing changes unless the online-CPU count differs from the last snapshot. In that case
    // every leaf is checked.
    int ncpus = READ_ONCE(rsp->ncpus);
    if (likely(ncpus == rsp->ncpus_snap))
        return;
    rsp->ncpus_snap = ncpus;
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        if (rnp->expmaskinit == rnp->expmask_seen) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            continue;
        }
        unsigned long oldmask = rnp->expmaskinit;
        // Each leaf's expmaskinit is replaced by its expmask_seen.
        rnp->expmaskinit = rnp->expmask_seen;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        // A leaf that already had bits is already represented in its ancestors' masks.
        if (oldmask)
            continue;
        unsigned long mask = rnp->parent_mask;
        // A leaf that went from empty to non-empty sets its bit in each ancestor. The climb stops
        // at the first ancestor that was already non-empty, because everything above that ancestor
        // already carries its bit. Only one node lock is held at a time.
        for (struct rcu_node *up = rnp->parent; up; mask = up->parent_mask, up = up->parent) {
            raw_spin_lock_irqsave(&up->lock, flags);
            bool done = up->expmaskinit != 0;
            up->expmaskinit |= mask;
            raw_spin_unlock_irqrestore(&up->lock, flags);
            if (done)
                break;
        }
    }
}

void sync_exp_reset_tree(struct rcu_state *rsp) __no_thread_safety_analysis
{
    sync_exp_reset_tree_hotplug(rsp);
    struct rcu_node *rnp;
    rcu_for_each_node_breadth_first(rsp, rnp) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // A leftover bit would mean the previous period never saw that CPU or node report.
        WARN_ON_ONCE(rnp->expmask);
        rnp->expmask = rnp->expmaskinit;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

// Work is done leaf by leaf: under the leaf lock, decide which CPUs need no IPI, then send IPIs
// without the lock, then report everything not left to an IPI handler.
void sync_rcu_exp_select_cpus(struct rcu_state *rsp, void (*func)(void *info)) __no_thread_safety_analysis
{
    sync_exp_reset_tree(rsp);
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        unsigned long mask_ofl_test = 0;
        int cpu;
        for_each_leaf_node_possible_cpu(rnp, cpu) {
            struct rcu_data *rdp = &rsp->data[cpu];
            unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
            // Adding zero returns the counter with full ordering. An even value counts as idle
            // here and needs no IPI. The snapshot is kept so that a later change proves the CPU
            // passed through idle.
            rdp->exp_dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
            if (cpu == (int)smp_processor_id() || !(rdp->exp_dynticks_snap & 0x1) ||
                !(rnp->qsmask_online & bit))
                mask_ofl_test |= bit;
        }
        // CPUs the period still waits on, excluding the current CPU, idle ones and offline ones.
        // Those excluded are reported as quiescent at the end of the leaf.
        unsigned long mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);

        for_each_leaf_node_possible_cpu(rnp, cpu) {
            unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
            struct rcu_data *rdp = &rsp->data[cpu];
            if (!(mask_ofl_ipi & bit))
                continue;
        retry_ipi:
            // The counter moved since the snapshot, so the CPU has been idle since then. It is
            // reported instead of interrupted.
            if (atomic_add_return(0, &rdp->dynticks->dynticks) != rdp->exp_dynticks_snap) {
                mask_ofl_test |= bit;
                continue;
            }
            // The IPI is sent without waiting for it to finish. On success the handler makes its
            // own report, so the bit leaves the mask. Without the IPI function the CPU takes the
            // failure path.
            int ret = smp_call_function_single ? smp_call_function_single(cpu, func, rsp, 0) : -ENXIO;
            if (!ret) {
                mask_ofl_ipi &= ~bit;
                continue;
            }
            // The CPU is going offline.
            raw_spin_lock_irqsave(&rnp->lock, flags);
            // The CPU is still online and still owes a report: sleep one jiffy and retry, from the
            // dynticks check onward.
            if ((rnp->qsmask_online & bit) && (rnp->expmask & bit)) {
                raw_spin_unlock_irqrestore(&rnp->lock, flags);
                if (schedule_timeout_uninterruptible)
                    schedule_timeout_uninterruptible(1);
                goto retry_ipi;
            }
            // Already reported by someone else: drop it. Still owed but offline: the bit stays and
            // is reported below.
            if (!(rnp->expmask & bit))
                mask_ofl_ipi &= ~bit;
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
        }
        mask_ofl_ipi |= mask_ofl_test;
        // wake is false because the thread that selected these CPUs waits next and checks
        // exp_root_done before it sleeps.
        if (mask_ofl_ipi)
            rcu_report_exp_cpu_mult(rsp, rnp, mask_ofl_ipi, false);
    }
}

bool exp_root_done(struct rcu_state *rsp)
{
    // The root's mask empties only after every leaf has reported up the tree.
    return !READ_ONCE(rcu_get_root(rsp)->expmask);
}

void synchronize_sched_expedited_wait(struct rcu_state *rsp)
{
    unsigned long jiffies_stall = rcu_jiffies_till_stall_check();
    unsigned long jiffies_start = jiffies_or_zero();
    // Without the timer code a timed sleep cannot end: wait for the reports.
    bool timed = schedule_timeout != nullptr;
    for (;;) {
        // swait_event_timeout returns a positive value when the condition became true. The
        // condition is also rechecked, for a report that lands just as the timeout expires.
        long ret = swait_event_timeout(rsp->expedited_wq, exp_root_done(rsp),
                                       timed ? (long)jiffies_stall : MAX_SCHEDULE_TIMEOUT);
        if (ret > 0 || exp_root_done(rsp))
            return;
        if (ret < 0) {
            // Hit a signal: go on waiting, with the same time-out.
            continue;
        }
        if (READ_ONCE(rcu_cpu_stall_suppress))
            continue;
        if (READ_ONCE(sysctl_panic_on_rcu_stall))
            panic("RCU Stall\n");
        pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rsp->name);
        int ndetected = 0;
        struct rcu_node *rnp;
        rcu_for_each_leaf_node(rsp, rnp) {
            int cpu;
            for_each_leaf_node_possible_cpu(rnp, cpu) {
                unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
                if (!(READ_ONCE(rnp->expmask) & mask))
                    continue;
                ndetected++;
                // Each index character is '.' when the condition holds. For example, CPU 3 that is
                // online, in expmaskinit and in expmask_seen prints " 3-...". An uppercase letter
                // marks a missing condition.
                pr_cont(" %d-%c%c%c", cpu, "O."[!!cpu_online(cpu)], "o."[!!(rnp->expmaskinit & mask)],
                        "N."[!!(rnp->expmask_seen & mask)]);
            }
        }
        struct rcu_node *root = rcu_get_root(rsp);
        pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies_or_zero() - jiffies_start,
                (unsigned long)rsp->expedited_sequence, READ_ONCE(root->expmask), '.');
        if (ndetected) {
            pr_err("blocking rcu_node structures:");
            rcu_for_each_node_breadth_first(rsp, rnp) {
                if (rnp == root || !READ_ONCE(rnp->expmask))
                    continue;
                pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->cpu_lo, rnp->cpu_hi,
                        READ_ONCE(rnp->expmask), '.');
            }
            pr_cont("\n");
        }
        rcu_for_each_leaf_node(rsp, rnp) {
            int cpu;
            for_each_leaf_node_possible_cpu(rnp, cpu) {
                if (!(READ_ONCE(rnp->expmask) & leaf_node_cpu_bit(rnp, cpu)))
                    continue;
                if (dump_cpu_task)
                    dump_cpu_task(cpu);
            }
        }
        // Later stall reports come at three times the stall timeout plus three jiffies, instead of
        // the first interval.
        jiffies_stall = 3 * rcu_jiffies_till_stall_check() + 3;
    }
}

void rcu_exp_wait_wake(struct rcu_state *rsp, u32 s)
{
    // The waiting and the sequence end happen before any wake, so woken callers see the period
    // done.
    synchronize_sched_expedited_wait(rsp);
    rcu_exp_gp_seq_end(rsp);
    // exp_wake_mutex lets one waker at a time walk the tree.
    mutex_lock(&rsp->exp_wake_mutex);
    struct rcu_node *rnp;
    rcu_for_each_node_breadth_first(rsp, rnp) {
        // Every node's request is raised to at least s. Funnel callers then find s recorded at
        // every node, including ones the climb never reached.
        if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_requested), s)) {
            spin_lock(&rnp->exp_lock);
            if (ULONG_CMP_LT(rnp->exp_seq_requested, s))
                rnp->exp_seq_requested = s;
            spin_unlock(&rnp->exp_lock);
        }
        // Every node's slot is woken, because funnel callers sleep at whichever node they found
        // already asked. _synchronize_rcu_expedited sleeps on the root's slot.
        wake_up_all(&rnp->exp_wq[(rsp->expedited_sequence >> 1) & 0x3]);
    }
    mutex_unlock(&rsp->exp_wake_mutex);
}

// Carries the state, IPI function and snapshot to a workqueue worker. It lives in the caller's
// stack frame.
struct rcu_exp_work {
    struct work_struct rew_work;
    struct rcu_state *rew_rsp;
    void (*rew_func)(void *info);
    u32 rew_s;
};

void wait_rcu_exp_gp(struct work_struct *wp)
{
    struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);
    // The worker does the same two steps the boot path runs inline, in the same order.
    sync_rcu_exp_select_cpus(rewp->rew_rsp, rewp->rew_func);
    rcu_exp_wait_wake(rewp->rew_rsp, rewp->rew_s);
}

} // namespace

void rcu_report_exp_cpu_mult(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long mask,
                             bool wake) __no_thread_safety_analysis
{
    unsigned long flags;
    // Interrupts stay off from this first lock until the last node's lock is released with the
    // saved flags.
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // No bit of mask is still owed here. A duplicate report changes nothing.
    if (!(rnp->expmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rnp->expmask &= ~mask;
    for (;;) {
        // Other CPUs or child nodes still owe reports at this level, so the climb stops.
        if (rnp->expmask) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (!rnp->parent) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            if (wake) {
                // Orders the clearing of the root's mask before the waiter is woken.
                smp_mb();
                swake_up(&rsp->expedited_wq);
            }
            return;
        }
        mask = rnp->parent_mask;
        // The child's lock is dropped before the parent's lock is taken, so no two node locks are
        // held together. The child's bit in the parent is then cleared.
        raw_spin_unlock(&rnp->lock);
        rnp = rnp->parent;
        raw_spin_lock(&rnp->lock);
        WARN_ON_ONCE(!(rnp->expmask & mask));
        rnp->expmask &= ~mask;
    }
}

void sync_sched_exp_handler(void *data)
{
    struct rcu_state *rsp = (struct rcu_state *)data;
    struct rcu_data *rdp = &rsp->data[smp_processor_id()];
    struct rcu_node *rnp = rdp->leaf;
    // Runs on the interrupted CPU. It does nothing if this CPU has already reported or a request
    // for it is already pending.
    if (!(READ_ONCE(rnp->expmask) & rdp->leaf_mask) || READ_ONCE(rdp->qs_pending.b.expedited))
        return;
    if (rdp->dynticks->dynticks_nesting <= 1) {
        // Interrupted the idle loop: no reader can be running here.
        rcu_report_exp_cpu_mult(rsp, rnp, rdp->leaf_mask, true);
        return;
    }
    // The report is left to whatever handles qs_pending.b.expedited. A forced reschedule on this
    // CPU follows.
    WRITE_ONCE(rdp->qs_pending.b.expedited, true);
    resched_cpu((int)smp_processor_id());
}

void _synchronize_rcu_expedited(struct rcu_state *rsp, void (*func)(void *info)) __no_thread_safety_analysis
{
    // With normal grace periods forced, this waits on one ordinary period through the state's call
    // function.
    if (rcu_gp_is_normal()) {
        struct rcu_synchronize rs;
        call_rcu_func_t crf = rsp->call;
        __wait_rcu_gp(false, 1, &crf, &rs);
        return;
    }
    u32 s = rcu_exp_gp_seq_snap(rsp);
    // True: another caller's period already covers s. False: this caller holds exp_mutex and has
    // started the sequence.
    if (exp_funnel_lock(rsp, s))
        return;

    // The item stays queued until a worker takes it, which may be after the
    // wait below has begun: it must live to the end of the function, not of
    // the branch that queues it, or the wait's own entry takes its slot.
    struct rcu_exp_work rew;
    // rcu_scheduler_active == 1 is the boot phase that rcu_gp_is_expedited and rcu_gp_is_normal
    // also single out.
    if (rcu_scheduler_active == 1 || !queue_work_on || !&system_wq || !system_wq) {
        // During boot, and while there are no work queues, the caller
        // itself selects the CPUs and waits.
        sync_rcu_exp_select_cpus(rsp, func);
        rcu_exp_wait_wake(rsp, s);
    } else {
        INIT_WORK_ONSTACK(&rew.rew_work, wait_rcu_exp_gp);
        rew.rew_rsp = rsp;
        rew.rew_func = func;
        rew.rew_s = s;
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &rew.rew_work);
    }

    struct rcu_node *root = rcu_get_root(rsp);
    // On the inline path the period has already ended, so this returns at once. On the queued path
    // it waits for the worker's rcu_exp_wait_wake.
    wait_event(root->exp_wq[(s >> 1) & 0x3], sync_exp_work_done(rsp, s));
    // Released only here, so the worker's whole period runs under the mutex this caller took.
    mutex_unlock(&rsp->exp_mutex);
}

void synchronize_sched_expedited(void)
{
    // With one or no CPU online, it returns at once.
    if (num_online_cpus() <= 1)
        return;
    _synchronize_rcu_expedited(&rcu_sched_state, sync_sched_exp_handler);
}

void synchronize_rcu_expedited(void)
{
    synchronize_sched_expedited();
}

unsigned long rcu_exp_batches_completed(void)
{
    // Advances by two for each expedited period, odd while one runs.
    return rcu_sched_state.expedited_sequence;
}

unsigned long rcu_exp_batches_completed_sched(void)
{
    return rcu_sched_state.expedited_sequence;
}

} // extern "C"
