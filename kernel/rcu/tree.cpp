// Tree RCU: the grace periods of the two flavours, rcu_sched and rcu_bh,
// each driven by its own kernel thread; the per-CPU callback lists; idle
// tracking, CPU hot-plug and start-up.
//
// Lock order: a node's lock before its parent's (reports climb one level at
// a time, releasing the child first); node locks are always taken with
// interrupts off.  The grace-period thread is woken only after every node
// lock is dropped, so that no wake-up nests inside a runqueue lock.
#include "tree.h"

#include <asm/irqflags.h>
#include <karvo/bug.h>
#include <karvo/bottom_half.h>
#include <karvo/cpu.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/hardirq.h>
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/kthread.h>
#include <karvo/moduleparam.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rcupdate_wait.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/softirq.h>

#undef MODULE_PARAM_PREFIX
// Module parameters declared below are named with the "rcutree." prefix, so jiffies_till_first_fqs
// is set as rcutree.jiffies_till_first_fqs.
#define MODULE_PARAM_PREFIX "rcutree."

extern "C" {

// Used by rcu_implicit_dynticks_qs to push a CPU that has held up the grace period too long
// through the scheduler.
void resched_cpu(int cpu);
// Weak: null when the image has no cross-CPU calls. _rcu_barrier then queues barrier callbacks
// only on the calling CPU, and rcutree_online_cpu reports -ENXIO instead of running the expedited
// handler.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait) __weak;
// Weak: rcu_init registers its power-management notifier only when this is present.
int register_pm_notifier(struct notifier_block *nb) __weak;
// The periodic tick's entry: RCU's view of whether a tick drives it.
void update_process_times(int user_tick) __weak;

// ---------------------------------------------------------------- records

struct rcu_data rcu_sched_data[NR_CPUS];
// One record per possible CPU for each flavour, reached through rsp->data[cpu]. It holds that
// CPU's callback list and its view of the grace-period numbers.
struct rcu_data rcu_bh_data[NR_CPUS];

// gpnum and completed start equal, so rcu_gp_in_progress is false at boot. Each orphan tail points
// at its own head, so both orphan lists start empty. .call is the queueing function that
// rcu_barrier_func uses for this flavour.
struct rcu_state rcu_sched_state = {
    .data = rcu_sched_data,
    .call = call_rcu_sched,
    .gpnum = RCU_GP_START_VALUE,
    .completed = RCU_GP_START_VALUE,
    .orphan_pending_tail = &rcu_sched_state.orphan_pending,
    .orphan_done_tail = &rcu_sched_state.orphan_done,
    .barrier_mutex = __MUTEX_INITIALIZER(rcu_sched_state.barrier_mutex),
    .exp_mutex = __MUTEX_INITIALIZER(rcu_sched_state.exp_mutex),
    .exp_wake_mutex = __MUTEX_INITIALIZER(rcu_sched_state.exp_wake_mutex),
    .name = "rcu_sched",
};

// Laid out like rcu_sched_state. Its own thread, callback lists and barrier state keep the two
// flavours' grace periods apart.
struct rcu_state rcu_bh_state = {
    .data = rcu_bh_data,
    .call = call_rcu_bh,
    .gpnum = RCU_GP_START_VALUE,
    .completed = RCU_GP_START_VALUE,
    .orphan_pending_tail = &rcu_bh_state.orphan_pending,
    .orphan_done_tail = &rcu_bh_state.orphan_done,
    .barrier_mutex = __MUTEX_INITIALIZER(rcu_bh_state.barrier_mutex),
    .exp_mutex = __MUTEX_INITIALIZER(rcu_bh_state.exp_mutex),
    .exp_wake_mutex = __MUTEX_INITIALIZER(rcu_bh_state.exp_wake_mutex),
    .name = "rcu_bh",
};

// rcu_init_one adds each flavour at the head with list_add. rcu_init sets up rcu_bh before
// rcu_sched, so for_each_rcu_flavor visits rcu_sched first.
LIST_HEAD(rcu_struct_flavors);

// An odd counter means RCU watches the CPU, and an even one means it is idle. The listed entries
// start in a task with the counter at 1, which rcu_init_one checks for each possible CPU.
struct rcu_dynticks rcu_dynticks[NR_CPUS] = {
    {DYNTICK_TASK_EXIT_IDLE, 0, {1}},
    {DYNTICK_TASK_EXIT_IDLE, 0, {1}},
};

// A per-CPU request for a momentary idle. rcu_implicit_dynticks_qs sets a flavour's flavor_mask
// bit, and rcu_sched_qs_mask_momentary takes the word and clears it.
int rcu_sched_qs_mask[NR_CPUS];
// Bumped by rcu_all_qs at each voluntary quiescent point. qs_can_be_reported counts a quiescent
// state once this differs from the CPU's rcu_qs_ctr_snap.
u32 rcu_qs_ctr[NR_CPUS];

// Printable names for the gp_state values that rcu_gp_kthread steps through.
const char *const gp_state_names[] = {
    "RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_WAIT_FQS",
    "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

// Default geometry: one level. rcu_init_geometry may change the node count to ceil(nr_cpu_ids /
// rcu_fanout_leaf).
int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[RCU_NUM_LVLS] = {RCU_NUM_NODES};
int rcu_num_nodes = RCU_NUM_NODES;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
// When set, rcu_init_one gives each leaf exactly rcu_fanout_leaf CPUs rather than spreading
// nr_cpu_ids evenly over the leaves.
bool rcu_fanout_exact;
// When set, rcu_init prints the rcu_sched node layout.
bool dump_tree;
// rcu_spawn_gp_kthread clamps this to 0..99. Any nonzero value makes the grace-period threads
// SCHED_FIFO at that priority.
int kthread_prio;
int rcu_scheduler_active;
// Set by rcu_spawn_gp_kthread. Until then __rcu_process_callbacks invokes no callbacks, and
// rcu_tickless_kick makes only one pass.
int rcu_scheduler_fully_active;

// RCU_JIFFIES_UNSET is a marker that rcu_init_geometry replaces with a default derived from the
// CPU count. clamp_fqs then bounds the value at each use and writes it back.
unsigned long jiffies_till_first_fqs = RCU_JIFFIES_UNSET;
unsigned long jiffies_till_next_fqs = RCU_JIFFIES_UNSET;
// Once this many jiffies have passed since gp_start, rcu_implicit_dynticks_qs asks a holdout CPU
// for a momentary idle and reschedules it. HZ/20 is 50 jiffies at HZ 1000.
unsigned long jiffies_till_sched_qs = HZ / 20;
bool rcu_kick_kthreads;
// The number of callbacks after which rcu_do_batch may stop. __call_rcu lifts a CPU's limit to
// 0x7fffffff when its queue floods, and rcu_do_batch restores this value once qlen drops to
// qlowmark or below.
long blimit = 10;
// The growth in a CPU's queue since qlen_at_last_check that makes __call_rcu push for a grace
// period. With 10000 and a check point of 0, the 10001st queued callback triggers it.
long qhimark = 10000;
long qlowmark = 100;

// The test hooks' counters.
unsigned long rcutorture_testseq;
// rcutorture_record_test_transition resets this, and rcutorture_record_progress bumps it by one
// per call.
unsigned long rcutorture_vernum;

} // extern "C"

// Writable at run time (0644). The two fqs intervals are re-read and clamped each time the
// grace-period thread starts a wait.
module_param(jiffies_till_first_fqs, ulong, 0644);
module_param(jiffies_till_next_fqs, ulong, 0644);
module_param(jiffies_till_sched_qs, ulong, 0644);
module_param(rcu_kick_kthreads, bool, 0644);
// Read-only after boot (0444).
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(kthread_prio, int, 0644);
module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);

namespace {

// Every timestamp below comes from here: gp_activity, jiffies_force_qs and the scan ages.
inline unsigned long now(void)
{
    return jiffies_or_zero();
}

inline int this_cpu(void)
{
    return (int)smp_processor_id();
}

// Indexes the flavour's per-CPU array by the current CPU number. The result is meaningful only
// while the caller cannot move to another CPU.
inline struct rcu_data *this_rdp(struct rcu_state *rsp)
{
    return &rsp->data[this_cpu()];
}

// Gives the CPU away between nodes and scans: a voluntary quiescent point
// when nothing else wants to run.
void rcu_give_way(void)
{
    // When cond_resched is missing from the image, or did not switch away, rcu_all_qs records the
    // voluntary quiescent point directly.
    if (!(_cond_resched && cond_resched()))
        rcu_all_qs();
}

inline bool rcu_gp_in_progress(struct rcu_state *rsp)
{
    // rcu_gp_init bumps gpnum and rcu_gp_cleanup later copies it into completed. Unequal numbers,
    // such as gpnum 101 with completed 100, mean grace period 101 is running.
    return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// An image without the tick has nothing that notes this CPU's quiescent
// states, raises the RCU softirq or times the scans.  There the grace-period
// threads stand in for the tick of their own CPU: they pass a voluntary
// quiescent point, note rcu_bh's (process context, bottom halves on), and
// run the RCU core here, between their steps.  With a tick in the image
// none of this runs.
inline bool rcu_no_tick(void)
{
    // True when the weak tick entry is absent from the image.
    return !update_process_times;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- the callback list

bool rcu_cb_list_disabled(const struct rcu_data *rdp)
{
    // A null next tail marks a disabled list. rcu_cleanup_dead_cpu sets it for a dead CPU, and
    // rcutree_prepare_cpu re-initialises the list. __call_rcu, rcu_accelerate_cbs and
    // rcu_advance_cbs all leave such a list alone.
    return rdp->cbtail[RCU_NEXT_TAIL] == nullptr;
}

bool rcu_cb_list_empty(const struct rcu_data *rdp)
{
    return rdp->cblist == nullptr;
}

// The list is one chain split into segments by cbtail[]: done, wait, next-ready and next. Segment
// i runs from tail i-1 (or the head) to tail i. Pointing every tail at the head makes all four
// segments empty.
void rcu_cb_list_init(struct rcu_data *rdp)
{
    rdp->cblist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->cbtail[i] = &rdp->cblist;
}

namespace {

bool cpu_has_callbacks_ready_to_invoke(const struct rcu_data *rdp)
{
    // Callbacks are ready when the done segment is non-empty, meaning its tail has moved off the
    // head, and the list is not disabled.
    return &rdp->cblist != rdp->cbtail[RCU_DONE_TAIL] && rdp->cbtail[RCU_NEXT_TAIL];
}

// The grace period that new callbacks of this node need.
u32 rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
    // When the root shows no grace period running, the next one (completed+1) starts after these
    // callbacks and covers them. Otherwise one may already be running that began before them, so
    // they need completed+2. Examples: completed 100 with gpnum 100 gives 101; gpnum 101 gives
    // 102. A non-root node always answers +2, since its view may lag the root.
    if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
        return rnp->completed + 1;
    return rnp->completed + 2;
}

} // namespace

// Answers only while no grace period runs. It checks, in order: a future grace period recorded at
// the root for completed+1; callbacks not yet numbered; and a numbered segment still waiting for a
// grace period later than completed.
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rcu_gp_in_progress(rsp))
        return false;
    struct rcu_node *root = rcu_get_root(rsp);
    if (READ_ONCE(root->future_gp_needed[(READ_ONCE(root->completed) + 1) & 0x1]))
        return true;
    if (rcu_cb_list_disabled(rdp))
        return false;
    // A non-null link after the next-ready tail means the next segment holds callbacks that have
    // no number yet.
    if (*rdp->cbtail[RCU_NEXT_READY_TAIL])
        return true;
    // Checks the wait and next-ready segments. A segment counts if it is non-empty and its number
    // is later than rsp->completed.
    for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rdp->cbtail[i - 1] != rdp->cbtail[i] && ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->cbgp[i]))
            return true;
    return false;
}

namespace {

// Asks the thread for a new grace period when one is wanted; the caller
// holds the root lock.  True when the thread must be woken.
bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    // Before the thread exists nothing can run a grace period. Otherwise the INIT flag is what
    // rcu_gp_kthread's first wait looks for, and the caller wakes the thread only after dropping
    // its locks.
    if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
        return false;
    WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    return true;
}

} // namespace

// Records that this CPU's new callbacks need grace period c; the leaf is
// locked.  The number only ever moves earlier, when the root grants a
// closer grace period than the leaf estimated.
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp, u32 *c_out) __no_thread_safety_analysis
{
    struct rcu_state *rsp = rdp->rsp;
    struct rcu_node *root = rcu_get_root(rsp);
    bool ret = false;
    // First estimate, from the caller's node. If this node already records the need in that parity
    // slot, nothing more is done.
    u32 c = rcu_cbs_completed(rsp, rnp);
    if (rnp->future_gp_needed[c & 0x1])
        goto out;
    // With a grace period running on this node or at the root, the need is only recorded here and
    // no wake is asked for.
    if (rnp->gpnum != rnp->completed || READ_ONCE(root->gpnum) != READ_ONCE(root->completed)) {
        rnp->future_gp_needed[c & 0x1] = 1;
        goto out;
    }
    // The root lock nests inside the leaf lock, following the child-before-parent order; the root
    // itself is already held.
    if (rnp != root)
        raw_spin_lock(&root->lock);
    // The idle root may grant an earlier number than the leaf's estimate, and segments waiting for
    // a later one are pulled back to it. Example: the leaf estimated 102, but the root is idle at
    // completed 100, so c becomes 101 and segments numbered 102 become 101.
    c = rcu_cbs_completed(rsp, root);
    for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
        if (ULONG_CMP_LT(c, rdp->cbgp[i]))
            rdp->cbgp[i] = c;
    // Only the first request for c at the root asks the thread. Repeat requests find the slot set
    // and return false.
    if (!root->future_gp_needed[c & 0x1]) {
        root->future_gp_needed[c & 0x1] = 1;
        if (root->gpnum == root->completed)
            ret = rcu_start_gp_advanced(rsp, root, rdp);
    }
    if (rnp != root)
        raw_spin_unlock(&root->lock);
out:
    if (c_out)
        *c_out = c;
    return ret;
}

bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    // With no callback past the done tail there is nothing to number.
    if (rcu_cb_list_disabled(rdp) || !*rdp->cbtail[RCU_DONE_TAIL])
        return false;
    u32 c = rcu_cbs_completed(rsp, rnp);
    int i;
    // Scans down from next-ready for the highest non-empty segment whose number is earlier than c.
    // That segment and those below it keep their numbers.
    for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
        if (rdp->cbtail[i] != rdp->cbtail[i - 1] && !ULONG_CMP_GE(rdp->cbgp[i], c))
            break;
    // If next-ready itself must keep an earlier number, no segment is free for the new callbacks,
    // which stay unnumbered for now.
    if (++i >= RCU_NEXT_TAIL)
        return false;
    // Merges every segment from i up through next into segment i, numbered c. The later tails then
    // all equal the list end, leaving those segments empty. Example: completed 100, gpnum 100 and
    // two new callbacks give c 101, with both callbacks in the wait segment.
    for (; i <= RCU_NEXT_TAIL; i++) {
        rdp->cbtail[i] = rdp->cbtail[RCU_NEXT_TAIL];
        rdp->cbgp[i] = c;
    }
    // Registers the need for c up the tree and returns whether the thread must be woken.
    return rcu_start_future_gp(rnp, rdp, nullptr);
}

bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (rcu_cb_list_disabled(rdp) || !*rdp->cbtail[RCU_DONE_TAIL])
        return false;
    int i;
    // Each segment whose number has completed on this node joins done by moving the done tail to
    // its tail. The walk stops at the first segment still waiting, since later segments have later
    // numbers.
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        if (ULONG_CMP_LT(rnp->completed, rdp->cbgp[i]))
            break;
        rdp->cbtail[RCU_DONE_TAIL] = rdp->cbtail[i];
    }
    // Segments that moved into done leave their tails at the done tail.
    for (int j = RCU_WAIT_TAIL; j < i; j++)
        rdp->cbtail[j] = rdp->cbtail[RCU_DONE_TAIL];
    // Close the gap: what waits comes right after done.
    for (int j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        // Stops once the remaining tails reach the list end, where the rest is empty.
        if (rdp->cbtail[j] == rdp->cbtail[RCU_NEXT_TAIL])
            break;
        rdp->cbtail[j] = rdp->cbtail[i];
        rdp->cbgp[j] = rdp->cbgp[i];
    }
    // Whatever is still unnumbered gets a number now. Example: with completed 202, wait(202: cb0)
    // moves to done and next-ready(203: cb1, cb2) slides down into wait.
    return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// ---------------------------------------------------------------- waking the thread

void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
    // Skips the wake when there is no thread, when the caller is the thread (it re-checks its
    // conditions before sleeping), or when no flag is set that would satisfy its wait.
    if (!rsp->gp_kthread || current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags))
        return;
    swake_up(&rsp->gp_wq);
}

// ---------------------------------------------------------------- noticing grace periods

unsigned int rcu_softirq_count(int cpu)
{
    // __note_gp_changes snapshots this count when a new grace period starts, so later softirq
    // activity can be told apart.
    return kstat[cpu].softirqs[RCU_SOFTIRQ];
}

bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    bool ret;
    // If no grace period has ended since this CPU last looked, only new callbacks need numbers.
    // Otherwise finished segments move to done first, and then the new completed value is
    // recorded.
    if (rdp->completed == rnp->completed && !unlikely(READ_ONCE(rdp->gp_wrapped))) {
        ret = rcu_accelerate_cbs(rsp, rnp, rdp);
    } else {
        ret = rcu_advance_cbs(rsp, rnp, rdp);
        rdp->completed = rnp->completed;
    }
    // A new grace period, or a wrapped view, takes the node's number. The CPU owes a quiescent
    // state only if its bit is set in the leaf's qsmask. Example: qsmask 0x3 with leaf_mask 1
    // means it owes one. The snapshots make only later quiescent points count.
    if (rdp->gpnum != rnp->gpnum || unlikely(READ_ONCE(rdp->gp_wrapped))) {
        rdp->gpnum = rnp->gpnum;
        bool need = (rnp->qsmask & rdp->leaf_mask) != 0;
        rdp->qs_pending.b.normal = need;
        rdp->qs_wanted = need;
        rdp->rcu_qs_ctr_snap = rcu_qs_ctr[rdp->cpu];
        rdp->ticks_this_gp = 0;
        rdp->softirq_snap = rcu_softirq_count(rdp->cpu);
        WRITE_ONCE(rdp->gp_wrapped, false);
    }
    return ret;
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp) __no_thread_safety_analysis
{
    // Interrupts go off first because node locks are only taken that way.
    unsigned long flags = arch_local_irq_save();
    struct rcu_node *rnp = rdp->leaf;
    // If nothing changed, or the leaf lock is busy, it returns without waiting. Trylock lets a
    // contended lock simply postpone the check to a later pass.
    if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
         !unlikely(READ_ONCE(rdp->gp_wrapped))) ||
        !raw_spin_trylock(&rnp->lock)) {
        arch_local_irq_restore(flags);
        return;
    }
    bool needwake = __note_gp_changes(rsp, rnp, rdp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // The wake comes after the lock is dropped, so it never nests inside a node lock.
    if (needwake)
        rcu_gp_kthread_wake(rsp);
}

// ---------------------------------------------------------------- quiescent states

void rcu_sched_qs(void)
{
    struct rcu_data *rdp = this_rdp(&rcu_sched_state);
    // With nothing owed in either part there is nothing to do.
    if (!READ_ONCE(rdp->qs_pending.s))
        return;
    // Only the local flag is cleared here. The report to the tree comes later, from the softirq,
    // through qs_can_be_reported and rcu_report_qs_rdp.
    WRITE_ONCE(rdp->qs_pending.b.normal, false);
    if (!READ_ONCE(rdp->qs_pending.b.expedited))
        return;
    WRITE_ONCE(rdp->qs_pending.b.expedited, false);
    // An expedited grace period is waiting on this CPU and is told right away.
    rcu_report_exp_cpu_mult(&rcu_sched_state, rdp->leaf, rdp->leaf_mask, true);
}

void rcu_bh_qs(void)
{
    struct rcu_data *rdp = this_rdp(&rcu_bh_state);
    if (READ_ONCE(rdp->qs_pending.s))
        WRITE_ONCE(rdp->qs_pending.b.normal, false);
}

// A momentary idle: the scans see the counter move by 2 and count this CPU
// as quiescent, though it never stopped watching.
void rcu_sched_qs_mask_momentary(void)
{
    int cpu = this_cpu();
    // Takes and clears the request, so one context switch answers it once.
    int mask = READ_ONCE(rcu_sched_qs_mask[cpu]);
    WRITE_ONCE(rcu_sched_qs_mask[cpu], 0);
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = &rsp->data[cpu];
        // Only flavours that asked are served.
        if (!(mask & rsp->flavor_mask))
            continue;
        // Pairs with the barrier in rcu_implicit_dynticks_qs between recording
        // cond_resched_completed and setting the mask bit, so the value compared next is at least
        // as new as the request.
        smp_mb();
        // If the leaf has completed a grace period since the request, the request is stale and is
        // skipped.
        if (READ_ONCE(rdp->leaf->completed) != rdp->cond_resched_completed)
            continue;
        // Adding 2 keeps the counter odd, so RCU still watches. It moves the counter past every
        // scan snapshot, and one bump serves all flavours because each compares against its own
        // snapshot.
        atomic_add(2, &rcu_dynticks[cpu].dynticks);
        break;
    }
}

void rcu_note_context_switch(void)
{
    // A context switch is a quiescent state for rcu_sched. A pending momentary-idle request is
    // answered here too.
    rcu_sched_qs();
    if (unlikely(READ_ONCE(rcu_sched_qs_mask[this_cpu()])))
        rcu_sched_qs_mask_momentary();
}

void rcu_all_qs(void)
{
    int cpu = this_cpu();
    // Interrupts are off so the tick on this CPU cannot interleave with clearing the request.
    if (unlikely(READ_ONCE(rcu_sched_qs_mask[cpu]))) {
        unsigned long flags = arch_local_irq_save();
        rcu_sched_qs_mask_momentary();
        arch_local_irq_restore(flags);
    }
    // An expedited request is answered without waiting for the softirq.
    if (unlikely(READ_ONCE(rcu_sched_data[cpu].qs_pending.b.expedited)))
        rcu_sched_qs();
    unsigned long flags = arch_local_irq_save();
    // Incremented with interrupts off because the tick path on the same CPU also calls rcu_all_qs,
    // and the read-modify-write must not be split.
    rcu_qs_ctr[cpu]++;
    arch_local_irq_restore(flags);
}

namespace {

bool qs_can_be_reported(struct rcu_data *rdp)
{
    // A report is due only while the CPU owes one and has either had its normal bit cleared by
    // rcu_sched_qs or rcu_bh_qs, or moved rcu_qs_ctr since its snapshot.
    return rdp->qs_wanted &&
           (!READ_ONCE(rdp->qs_pending.b.normal) || rdp->rcu_qs_ctr_snap != READ_ONCE(rcu_qs_ctr[rdp->cpu]));
}

// Whether the RCU softirq has work for this flavour on this CPU.
bool __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
    struct rcu_node *rnp = rdp->leaf;
    // The stall check runs on every poll, whatever the answer turns out to be.
    check_cpu_stall(rsp, rdp);
    if (qs_can_be_reported(rdp))
        return true;
    if (cpu_has_callbacks_ready_to_invoke(rdp))
        return true;
    if (cpu_needs_another_gp(rsp, rdp))
        return true;
    // A grace period ended, or a new one started, that this CPU has not yet noted; the softirq
    // brings its view up to date.
    if (READ_ONCE(rnp->completed) != rdp->completed)
        return true;
    if (READ_ONCE(rnp->gpnum) != rdp->gpnum || unlikely(READ_ONCE(rdp->gp_wrapped)))
        return true;
    return false;
}

bool rcu_pending(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        if (__rcu_pending(rsp, this_rdp(rsp)))
            return true;
    return false;
}

inline bool rcu_idle_tick(int cpu)
{
    // Idle runs at nesting 0, and the tick's interrupt entry raises that to 1. A value of 1 or
    // less therefore means the tick interrupted idle.
    return rcu_dynticks[cpu].dynticks_nesting <= 1;
}

} // namespace

void rcu_check_callbacks(int user)
{
    int cpu = this_cpu();
    struct rcu_state *rsp;
    // Counts ticks in the current grace period for each flavour.
    for_each_rcu_flavor(rsp)
        rsp->data[cpu].ticks_this_gp++;
    // A tick from user mode or idle interrupted no reader of either flavour. Otherwise, outside
    // softirq context only rcu_bh's quiescent state can be inferred.
    if (user || rcu_idle_tick(cpu)) {
        rcu_sched_qs();
        rcu_bh_qs();
    } else if (!in_softirq()) {
        rcu_bh_qs();
    }
    // Core work found for this CPU runs in the RCU softirq rather than in the tick.
    if (rcu_pending() && cpu_online(cpu))
        raise_softirq(RCU_SOFTIRQ);
    // User mode is also a voluntary quiescent point for rcu_qs_ctr.
    if (user)
        rcu_all_qs();
}

// ---------------------------------------------------------------- reporting

void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp, u32 gps,
                       unsigned long flags) __no_thread_safety_analysis
{
    for (;;) {
        // The caller holds rnp->lock with its flags, and every path out of this function releases
        // it. A report whose bits are already clear, or that belongs to another grace period,
        // changes nothing.
        if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->qsmask &= ~mask;
        // Other CPUs or children of this node still owe a report.
        if (rnp->qsmask) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        // The root has emptied, so every CPU has reported for this grace period.
        if (!rnp->parent)
            break;
        // Climbs one level, using this node's bit in its parent. The child is released before the
        // parent is taken, keeping the lock order, and interrupts stay off until the final
        // restore.
        mask = rnp->parent_mask;
        struct rcu_node *child = rnp;
        rnp = rnp->parent;
        raw_spin_unlock(&child->lock);
        raw_spin_lock(&rnp->lock);
        WARN_ON_ONCE(child->qsmask);
    }
    WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
    // Setting FQS satisfies the thread's wait condition. The thread then finds the root qsmask
    // empty and goes on to cleanup.
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    // Woken only after the root lock is released.
    rcu_gp_kthread_wake(rsp);
}

namespace {

void rcu_report_qs_rdp(struct rcu_state *rsp, struct rcu_data *rdp) __no_thread_safety_analysis
{
    struct rcu_node *rnp = rdp->leaf;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // The note is stale if no quiescent point was actually seen, the grace period changed, none is
    // running, or the view wrapped. The reset makes the next attempt need a fresh quiescent point.
    if ((rdp->qs_pending.b.normal && rdp->rcu_qs_ctr_snap == rcu_qs_ctr[rdp->cpu]) ||
        rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum || rdp->gp_wrapped) {
        // A stale note, from before the grace period this CPU now sees.
        rdp->qs_pending.b.normal = true;
        rdp->rcu_qs_ctr_snap = rcu_qs_ctr[rdp->cpu];
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    // The bit is already clear, so this CPU was reported, perhaps by a scan.
    if (!(rnp->qsmask & rdp->leaf_mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rdp->qs_wanted = false;
    // New callbacks are numbered while the leaf lock is still held. rcu_report_qs_rnp releases
    // that lock, so the wake request is kept and acted on after it.
    bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
    rcu_report_qs_rnp(rdp->leaf_mask, rsp, rnp, rnp->gpnum, flags);
    if (needwake)
        rcu_gp_kthread_wake(rsp);
}

void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
    // The CPU's view is brought up to date first, so a report never targets a grace period it has
    // not noted.
    note_gp_changes(rsp, rdp);
    if (!qs_can_be_reported(rdp))
        return;
    rcu_report_qs_rdp(rsp, rdp);
}

} // namespace

// ---------------------------------------------------------------- the grace-period thread

namespace {

void rcu_gp_slow_gap(struct rcu_state *rsp)
{
    // Each gap lets other work run and records that the thread is still making progress.
    rcu_give_way();
    WRITE_ONCE(rsp->gp_activity, now());
}

// Folds CPUs that came or went into the masks the next grace period waits on.
void rcu_gp_apply_hotplug(struct rcu_state *rsp) __no_thread_safety_analysis
{
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        raw_spin_lock_irq(&rnp->lock);
        // The leaf's online CPUs are unchanged since the last grace period.
        if (rnp->qsmaskinit == rnp->qsmask_online) {
            raw_spin_unlock_irq(&rnp->lock);
            continue;
        }
        unsigned long oldmask = rnp->qsmaskinit;
        rnp->qsmaskinit = rnp->qsmask_online;
        // The leaf went from no online CPUs to some, or from some to none, which changes whether
        // its parent should wait on it.
        if (!oldmask != !rnp->qsmaskinit) {
            unsigned long mask = rnp->parent_mask;
            for (struct rcu_node *up = rnp->parent; up; mask = up->parent_mask, up = up->parent) {
                raw_spin_lock(&up->lock);
                if (!oldmask) {
                    // A leaf gaining CPUs sets its bit in every ancestor up to the root.
                    up->qsmaskinit |= mask;
                } else {
                    // A leaf losing its CPUs clears its bit from both masks. The climb stops at
                    // the first ancestor that still has other children waiting.
                    up->qsmaskinit &= ~mask;
                    up->qsmask &= ~mask;
                }
                bool keep = up->qsmaskinit != 0;
                raw_spin_unlock(&up->lock);
                if (oldmask && keep)
                    break;
            }
        }
        raw_spin_unlock_irq(&rnp->lock);
    }
}

bool rcu_gp_init(struct rcu_state *rsp) __no_thread_safety_analysis
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    WRITE_ONCE(rsp->gp_activity, now());
    raw_spin_lock_irq(&rnp->lock);
    // A wake without INIT, or one consumed by another path, is not a request.
    if (!READ_ONCE(rsp->gp_flags)) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    // Every flag is cleared, including a stale FQS from the last grace period.
    WRITE_ONCE(rsp->gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    // Stall checking starts timing the new grace period from here.
    record_gp_stall_check_time(rsp);
    // The release store pairs with the acquire in get_state_synchronize_sched, so anyone who sees
    // the new number also sees what preceded it.
    smp_store_release(&rsp->gpnum, rsp->gpnum + 1);
    raw_spin_unlock_irq(&rnp->lock);

    // Hot-plug changes are applied before the masks are armed, so the new grace period waits
    // exactly on the CPUs online now.
    rcu_gp_apply_hotplug(rsp);

    // Breadth-first arms parents before children, so a CPU that sees the new number at its leaf
    // reports into a parent whose qsmask is already set.
    rcu_for_each_node_breadth_first(rsp, rnp) {
        raw_spin_lock_irq(&rnp->lock);
        WARN_ON_ONCE(rnp->qsmask);
        // Every online CPU under this node must now report.
        rnp->qsmask = rnp->qsmaskinit;
        WRITE_ONCE(rnp->gpnum, rsp->gpnum);
        if (WARN_ON_ONCE(rnp->completed != rsp->completed))
            WRITE_ONCE(rnp->completed, rsp->completed);
        struct rcu_data *rdp = this_rdp(rsp);
        // The thread's own CPU notes the new grace period at once, without waiting for its
        // softirq.
        if (rnp == rdp->leaf)
            (void)__note_gp_changes(rsp, rnp, rdp);
        raw_spin_unlock_irq(&rnp->lock);
        // Gives way between nodes, so a large tree does not hold the CPU for the whole setup.
        rcu_gp_slow_gap(rsp);
    }
    return true;
}

// Records the flags for the caller. The thread wakes on a forcing request or on an empty root
// mask.
bool rcu_gp_fqs_check_wake(struct rcu_state *rsp, int *gfp)
{
    *gfp = READ_ONCE(rsp->gp_flags);
    if (*gfp & RCU_GP_FLAG_FQS)
        return true;
    return !READ_ONCE(rcu_get_root(rsp)->qsmask);
}

void rcu_gp_fqs(struct rcu_state *rsp, bool first_time) __no_thread_safety_analysis
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    WRITE_ONCE(rsp->gp_activity, now());
    rsp->n_force_qs++;
    // The first scan snapshots each CPU's idle counter and reports idle CPUs at once. Later scans
    // compare against those snapshots.
    if (first_time)
        force_qs_rnp(rsp, dyntick_save_progress_counter);
    else
        force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
    // The FQS request is cleared under the root lock once the scan has served it.
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_lock_irq(&rnp->lock);
        WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
        raw_spin_unlock_irq(&rnp->lock);
    }
}

void rcu_gp_cleanup(struct rcu_state *rsp) __no_thread_safety_analysis
{
    bool needgp = false;
    struct rcu_node *rnp;
    WRITE_ONCE(rsp->gp_activity, now());
    // Each node's completed catches up to this number.
    u32 gpnum = READ_ONCE(rsp->gpnum);
    rcu_for_each_node_breadth_first(rsp, rnp) {
        raw_spin_lock_irq(&rnp->lock);
        WARN_ON_ONCE(rnp->qsmask);
        // Breadth-first again: the root shows the end first, then each child, so no child is ahead
        // of its parent.
        WRITE_ONCE(rnp->completed, gpnum);
        struct rcu_data *rdp = this_rdp(rsp);
        if (rnp == rdp->leaf)
            needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
        // The slot for the grace period just ended is freed for reuse two numbers later. Example:
        // completing 201 clears slot 1, while slot 0 for 202 stays set.
        rnp->future_gp_needed[rnp->completed & 0x1] = 0;
        raw_spin_unlock_irq(&rnp->lock);
        rcu_gp_slow_gap(rsp);
    }
    rnp = rcu_get_root(rsp);
    raw_spin_lock_irq(&rnp->lock);
    // rsp->completed is written last, under the root lock, so rcu_gp_in_progress turns false only
    // after every node shows the end.
    WRITE_ONCE(rsp->completed, rsp->gpnum);
    WRITE_ONCE(rsp->gp_state, RCU_GP_IDLE);
    struct rcu_data *rdp = this_rdp(rsp);
    // Any wanted next grace period is requested by setting INIT. The thread is the caller, so it
    // sees the flag on its next check without being woken.
    needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
    if (needgp || cpu_needs_another_gp(rsp, rdp))
        WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    raw_spin_unlock_irq(&rnp->lock);
}

unsigned long clamp_fqs(unsigned long *param, unsigned long lo)
{
    // Bounds the interval to lo..HZ and writes it back, so the parameter shows the value in use.
    // At HZ 1000 a setting of 5000 becomes 1000. The first interval may be 0, which skips the
    // timed wait; later ones are at least 1.
    unsigned long j = READ_ONCE(*param);
    if (j > HZ)
        j = HZ;
    else if (j < lo)
        j = lo;
    WRITE_ONCE(*param, j);
    return j;
}

void rcu_tickless_kick(void);
void rcu_tickless_start_gp(struct rcu_state *rsp);

} // namespace

int rcu_gp_kthread(void *arg)
{
    struct rcu_state *rsp = (struct rcu_state *)arg;
    struct rcu_node *rnp = rcu_get_root(rsp);
    for (;;) {
        // Wait for a request.
        for (;;) {
            // Without a tick, the thread does this CPU's tick work before each wait.
            if (rcu_no_tick())
                rcu_tickless_kick();
            // gp_state records where the thread sits, for show_rcu_gp_kthreads.
            WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
            (void)swait_event_interruptible(rsp->gp_wq, READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT);
            WRITE_ONCE(rsp->gp_state, RCU_GP_DONE_GPS);
            // Init returns false on a spurious wake, and the thread goes back to waiting.
            if (rcu_gp_init(rsp))
                break;
            rcu_give_way();
            WRITE_ONCE(rsp->gp_activity, now());
            WARN_ON(signal_pending(current));
        }

        // Wait for the CPUs' reports, scanning those that do not report.
        bool first_gp_fqs = true;
        // The first scan comes after this interval; later ones use jiffies_till_next_fqs.
        unsigned long j = clamp_fqs(&jiffies_till_first_fqs, 0);
        int ret = 0;
        for (;;) {
            // ret is 0 when a new deadline is due. ret 1 means the last wait ended early and the
            // old deadline still stands.
            if (!ret) {
                // The scan deadline, with the kthread-kick time set at three intervals.
                rsp->jiffies_force_qs = (u32)(now() + j);
                WRITE_ONCE(rsp->jiffies_kick_kthreads, (u32)(now() + 3 * j));
            }
            WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
            int gf = 0;
            // Without a tick the thread never sleeps here. It runs the core and scans on every
            // pass.
            if (rcu_no_tick()) {
                rcu_tickless_kick();
                ret = 0;
            } else {
                // Without the timer code nothing could end a timed sleep:
                // the thread then sleeps until a report or a forcing request.
                long timeout = schedule_timeout ? (long)j : MAX_SCHEDULE_TIMEOUT;
                // No sleep when the wake condition already holds or the interval is 0.
                if (!rcu_gp_fqs_check_wake(rsp, &gf) && j)
                    ret = (int)swait_event_interruptible_timeout(rsp->gp_wq, rcu_gp_fqs_check_wake(rsp, &gf),
                                                                 timeout);
                else
                    ret = 0;
            }
            WRITE_ONCE(rsp->gp_state, RCU_GP_DOING_FQS);
            // An empty root mask means every CPU has reported, and the grace period can end.
            if (!READ_ONCE(rnp->qsmask))
                break;
            gf = READ_ONCE(rsp->gp_flags);
            // A scan runs with no tick, once the deadline has passed, or on a forcing request.
            if (rcu_no_tick() || ULONG_CMP_GE(now(), rsp->jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
                rcu_gp_fqs(rsp, first_gp_fqs);
                first_gp_fqs = false;
                rcu_give_way();
                WRITE_ONCE(rsp->gp_activity, now());
                ret = 0;
                // Later scans use the next interval, which is at least 1 jiffy.
                j = clamp_fqs(&jiffies_till_next_fqs, 1);
            } else {
                rcu_give_way();
                WRITE_ONCE(rsp->gp_activity, now());
                WARN_ON(signal_pending(current));
                // Woken before the deadline: the thread sleeps only for the time left, at least 1.
                // Example: deadline 1003 at now 1001 leaves 2.
                long left = (long)(rsp->jiffies_force_qs - (u32)now());
                j = left <= 0 ? 1 : (unsigned long)left;
                ret = 1;
            }
        }

        WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANUP);
        // Only cleanup ends the grace period. The loop then waits for the next request.
        rcu_gp_cleanup(rsp);
    }
    return 0;
}

// ---------------------------------------------------------------- scans

void force_qs_rnp(struct rcu_state *rsp, int (*f)(struct rcu_data *rdp)) __no_thread_safety_analysis
{
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
        // Gives way before each leaf, since a scan over many leaves may be long.
        rcu_give_way();
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // Leaves with no CPU still owing are skipped.
        if (!rnp->qsmask) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            continue;
        }
        unsigned long mask = 0;
        int cpu;
        for_each_leaf_node_possible_cpu(rnp, cpu) {
            unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
            // The test runs only for CPUs still owing, and those that pass are collected into one
            // report.
            if ((rnp->qsmask & bit) && f(&rsp->data[cpu]))
                mask |= bit;
        }
        // rcu_report_qs_rnp releases the leaf lock that is held here.
        if (mask)
            rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
        else
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

int dyntick_save_progress_counter(struct rcu_data *rdp)
{
    // An add of 0 with return reads the counter with full ordering, unlike a plain read.
    rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
    // An odd counter means the CPU is watched, so no quiescent state yet. An even one means it is
    // idle and counts.
    if (rdp->dynticks_snap & 0x1)
        return 0;
    // A CPU more than 0x3fffffff numbers behind its leaf is marked wrapped, so __note_gp_changes
    // resynchronises it. Example: gpnum 21 - 0x40000000 against leaf 21.
    if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + 0x3fffffffu, rdp->leaf->gpnum))
        WRITE_ONCE(rdp->gp_wrapped, true);
    return 1;
}

int rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
    int curr = atomic_add_return(0, &rdp->dynticks->dynticks);
    // The counter is even now, or has moved by at least 2 since the snapshot: the CPU passed
    // through idle or a momentary idle. Example: snapshot 7, now 9, counts.
    if (!(curr & 0x1) || ULONG_CMP_GE((u32)curr, (u32)rdp->dynticks_snap + 2))
        return 1;
    struct rcu_state *rsp = rdp->rsp;
    u32 j = (u32)now();
    // For a grace period at most 2 jiffies old, the thread just waits longer.
    if (ULONG_CMP_GE(rsp->gp_start + 2, j))
        return 0;
    // An offline CPU runs no readers and counts as quiescent.
    if (!cpu_online(rdp->cpu))
        return 1;
    bool past_sched_qs = ULONG_CMP_GE(j, rsp->gp_start + (u32)jiffies_till_sched_qs);
    // Past the sched-qs age or the resched time, the CPU is asked for a momentary idle.
    if (past_sched_qs || ULONG_CMP_GE(j, rsp->jiffies_resched)) {
        int *mask = &rcu_sched_qs_mask[rdp->cpu];
        // Completed is recorded before the request bit, with a barrier, so
        // rcu_sched_qs_mask_momentary can tell a request left over from an older grace period.
        if (!(READ_ONCE(*mask) & rsp->flavor_mask)) {
            WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->leaf->completed));
            smp_mb();
            WRITE_ONCE(*mask, READ_ONCE(*mask) | rsp->flavor_mask);
        }
        // The next request time moves 5 jiffies on each time.
        rsp->jiffies_resched += 5;
    }
    // Past the sched-qs age the CPU is also rescheduled, which passes it through
    // rcu_note_context_switch.
    if (past_sched_qs)
        resched_cpu(rdp->cpu);
    return 0;
}

void force_quiescent_state(struct rcu_state *rsp) __no_thread_safety_analysis
{
    struct rcu_node *rnp_old = nullptr;
    struct rcu_node *rnp = this_rdp(rsp)->leaf;
    // Funnels up the tree on fqs_lock. A caller gives up when FQS is already set or another caller
    // holds the lock at this level. The lower lock is dropped only after the upper one was tried,
    // so at most one caller reaches the root.
    for (; rnp; rnp = rnp->parent) {
        bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqs_lock);
        if (rnp_old)
            raw_spin_unlock(&rnp_old->fqs_lock);
        if (ret)
            return;
        rnp_old = rnp;
    }
    struct rcu_node *root = rnp_old;
    unsigned long flags;
    // The root lock is taken with interrupts off before the funnel lock is released.
    raw_spin_lock_irqsave(&root->lock, flags);
    raw_spin_unlock(&root->fqs_lock);
    // Re-checks under the root lock, since the thread may have set or served FQS meanwhile.
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_unlock_irqrestore(&root->lock, flags);
        return;
    }
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
    raw_spin_unlock_irqrestore(&root->lock, flags);
    rcu_gp_kthread_wake(rsp);
}

void rcu_force_quiescent_state(void)
{
    // The plain name maps to the scheduler flavour, as call_rcu does.
    force_quiescent_state(&rcu_sched_state);
}

void rcu_sched_force_quiescent_state(void)
{
    force_quiescent_state(&rcu_sched_state);
}

void rcu_bh_force_quiescent_state(void)
{
    force_quiescent_state(&rcu_bh_state);
}

bool rcu_start_gp(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_rdp(rsp);
    struct rcu_node *rnp = rcu_get_root(rsp);
    // The caller holds the root lock. Callbacks are numbered against the root before the request,
    // so cpu_needs_another_gp sees their numbers.
    bool ret = rcu_advance_cbs(rsp, rnp, rdp);
    ret = rcu_start_gp_advanced(rsp, rnp, rdp) || ret;
    return ret;
}

unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp)
{
    return READ_ONCE(rnp->qsmask_online);
}

// ---------------------------------------------------------------- counters and test hooks

unsigned long rcu_batches_started(void)
{
    // The counters return the flavour's 32-bit numbers widened. Callers compare them with
    // ULONG_CMP_* on u32.
    return rcu_sched_state.gpnum;
}

unsigned long rcu_batches_started_sched(void)
{
    return rcu_sched_state.gpnum;
}

unsigned long rcu_batches_started_bh(void)
{
    return rcu_bh_state.gpnum;
}

unsigned long rcu_batches_completed(void)
{
    return rcu_sched_state.completed;
}

unsigned long rcu_batches_completed_sched(void)
{
    return rcu_sched_state.completed;
}

unsigned long rcu_batches_completed_bh(void)
{
    return rcu_bh_state.completed;
}

void show_rcu_gp_kthreads(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        // Prints gp_state as a number, with 0 as the task state when there is no thread yet.
        pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
                rsp->gp_kthread ? (unsigned long)rsp->gp_kthread->state : 0ul);
    }
}

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed)
{
    struct rcu_state *rsp = nullptr;
    // Types 0 and 2 read rcu_sched and type 1 reads rcu_bh. Any other type gets zeros.
    if (test_type == 0 || test_type == 2)
        rsp = &rcu_sched_state;
    else if (test_type == 1)
        rsp = &rcu_bh_state;
    *flags = rsp ? READ_ONCE(rsp->gp_flags) : 0;
    *gpnum = rsp ? READ_ONCE(rsp->gpnum) : 0;
    *completed = rsp ? READ_ONCE(rsp->completed) : 0;
}

void rcutorture_record_test_transition(void)
{
    rcutorture_testseq++;
    rcutorture_vernum = 0;
}

void rcutorture_record_progress(unsigned long vernum)
{
    rcutorture_vernum++;
}

void do_trace_rcu_torture_read(const char *rcutorturename, struct callback_head *rhp, unsigned long secs,
                               unsigned long c_old, unsigned long c)
{
}

void rcu_test_sync_prims(void)
{
}

void rcu_early_boot_tests(void)
{
}

// ---------------------------------------------------------------- queueing callbacks

void __call_rcu(struct callback_head *head, rcu_callback_t func, struct rcu_state *rsp, int cpu,
                bool lazy) __no_thread_safety_analysis
{
    // Warns when head is not 4-byte aligned.
    WARN_ON_ONCE((unsigned long)head & 0x3);
    head->func = func;
    head->next = nullptr;
    // Interrupts stay off while this CPU's list and counters change, so an interrupt here cannot
    // interleave with the update.
    unsigned long flags = arch_local_irq_save();
    struct rcu_data *rdp = this_rdp(rsp);
    // With a leaf set, rcu_init has run and this CPU's list was disabled at its death. The
    // callback is dropped with a warning, since nothing would invoke it.
    if (unlikely(rcu_cb_list_disabled(rdp))) {
        if (rdp->leaf) {
            // An offline CPU: nobody would ever invoke it.
            WARN_ON_ONCE(1);
            arch_local_irq_restore(flags);
            return;
        }
        // Early boot, before rcu_init: the boot CPU's list is set up here.
        WARN_ON_ONCE(!rcu_is_watching());
        // Before rcu_init the list may still be all zero, and it is initialised here for the boot
        // CPU.
        if (!rdp->cblist)
            rcu_cb_list_init(rdp);
    }
    // The count rises before the link. The barrier makes a remote _rcu_barrier that sees the
    // callback also see a non-zero qlen.
    WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
    if (lazy)
        rdp->qlen_lazy++;
    smp_mb();
    *rdp->cbtail[RCU_NEXT_TAIL] = head;
    // The callback is appended to the unnumbered next segment.
    rdp->cbtail[RCU_NEXT_TAIL] = &head->next;

    // An online CPU that RCU is not watching raises the softirq so the core runs for the new
    // callback.
    if (!rcu_is_watching() && cpu_online(this_cpu()))
        raise_softirq(RCU_SOFTIRQ);

    // If the caller had interrupts off, or the CPU is offline, the code stops here. What follows
    // may start a grace period and wake the thread.
    if (arch_irqs_disabled_flags(flags) || !cpu_online(this_cpu())) {
        arch_local_irq_restore(flags);
        return;
    }
    // Without a tick nothing would notice the callback, so a grace period is asked for now.
    if (rcu_no_tick())
        rcu_tickless_start_gp(rsp);

    // More than qhimark callbacks have come since the last check. With no grace period running one
    // is started. Otherwise the batch limit is lifted, and a scan is forced if none ran since the
    // last check and other callbacks wait before this one.
    if (unlikely(rdp->qlen > rdp->qlen_at_last_check + qhimark)) {
        note_gp_changes(rsp, rdp);
        if (!rcu_gp_in_progress(rsp)) {
            struct rcu_node *root = rcu_get_root(rsp);
            raw_spin_lock(&root->lock);
            bool needwake = rcu_start_gp(rsp);
            raw_spin_unlock(&root->lock);
            if (needwake)
                rcu_gp_kthread_wake(rsp);
        } else {
            rdp->blimit = 0x7fffffff;
            if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->cbtail[RCU_DONE_TAIL] != head)
                force_quiescent_state(rsp);
            rdp->n_force_qs_snap = rsp->n_force_qs;
            rdp->qlen_at_last_check = rdp->qlen;
        }
    }
    arch_local_irq_restore(flags);
}

void call_rcu_sched(struct callback_head *head, rcu_callback_t func)
{
    __call_rcu(head, func, &rcu_sched_state, -1, false);
}

void call_rcu_bh(struct callback_head *head, rcu_callback_t func)
{
    __call_rcu(head, func, &rcu_bh_state, -1, false);
}

// The plain form of the other subsystems is the scheduler flavour.
void call_rcu(struct callback_head *head, rcu_callback_t func)
{
    __call_rcu(head, func, &rcu_sched_state, -1, false);
}

void kfree_call_rcu(struct callback_head *head, rcu_callback_t func)
{
    // Lazy: func carries the offset of head inside a kmalloc'ed object, and the callback counts in
    // qlen_lazy.
    __call_rcu(head, func, &rcu_sched_state, -1, true);
}

// ---------------------------------------------------------------- invoking callbacks

namespace {

// True when the callback was a kfree offset.
bool __rcu_reclaim(struct callback_head *head)
{
    unsigned long offset = (unsigned long)head->func;
    // Values below RCU_KFREE_OFFSET_LIMIT are offsets, not function addresses. The object starts
    // that many bytes before head and is freed.
    if (offset < RCU_KFREE_OFFSET_LIMIT) {
        kfree((void *)((char *)head - offset));
        return true;
    }
    head->func(head);
    return false;
}

} // namespace

void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (!cpu_has_callbacks_ready_to_invoke(rdp))
        return;
    // The done segment is detached with interrupts off, so __call_rcu on this CPU cannot change
    // the tails meanwhile.
    arch_local_irq_disable();
    WARN_ON_ONCE(!cpu_online(this_cpu()));
    long bl = rdp->blimit;
    // list takes the done callbacks, and cblist restarts after them. The last done link is then
    // cut.
    struct callback_head *list = rdp->cblist;
    rdp->cblist = *rdp->cbtail[RCU_DONE_TAIL];
    *rdp->cbtail[RCU_DONE_TAIL] = nullptr;
    // Tails equal to the old done tail mark segments that are now empty at the front, and they are
    // pointed at the head.
    struct callback_head **tail = rdp->cbtail[RCU_DONE_TAIL];
    for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
        if (rdp->cbtail[i] == tail)
            rdp->cbtail[i] = &rdp->cblist;
    // Callbacks run with interrupts on.
    arch_local_irq_enable();

    long count = 0, count_lazy = 0;
    while (list) {
        struct callback_head *next = list->next;
        if (__rcu_reclaim(list))
            count_lazy++;
        list = next;
        // After bl callbacks it stops only if something else wants the CPU or the caller is not
        // the idle task. Example: blimit 10 with 25 ready in a normal thread runs 10 and puts 15
        // back.
        if (++count >= bl && (need_resched() || !is_idle_task(current)))
            break;
    }

    arch_local_irq_disable();
    // The unrun callbacks go back to the front as part of done. Leading tails that pointed at the
    // head move to the end of the returned run, and the loop stops at the first segment that was
    // non-empty.
    if (list) {
        // The rest stays in the done segment, ahead of everything else.
        *tail = rdp->cblist;
        rdp->cblist = list;
        for (int i = 0; i < RCU_NEXT_SIZE; i++) {
            if (&rdp->cblist != rdp->cbtail[i])
                break;
            rdp->cbtail[i] = tail;
        }
    }
    // The list is settled before the counts drop, matching the barrier in __call_rcu.
    smp_mb();
    rdp->qlen_lazy -= count_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen - count);
    // The flood limit ends once the queue falls to qlowmark or below.
    if (rdp->blimit == 0x7fffffff && rdp->qlen <= qlowmark)
        rdp->blimit = blimit;
    // Resets the check point, to 0 for an empty queue or down to the current length after a large
    // drop, so __call_rcu measures growth from there.
    if (rdp->qlen == 0 && rdp->qlen_at_last_check != 0) {
        rdp->qlen_at_last_check = 0;
        rdp->n_force_qs_snap = rsp->n_force_qs;
    } else if (rdp->qlen < rdp->qlen_at_last_check - qhimark) {
        rdp->qlen_at_last_check = rdp->qlen;
    }
    // The list is empty exactly when the count is zero.
    WARN_ON_ONCE((rdp->cblist == nullptr) != (rdp->qlen == 0));
    arch_local_irq_enable();
    // What the batch left behind is picked up by a later softirq pass.
    if (cpu_has_callbacks_ready_to_invoke(rdp) && cpu_online(this_cpu()))
        raise_softirq(RCU_SOFTIRQ);
}

namespace {

void __rcu_process_callbacks(struct rcu_state *rsp) __no_thread_safety_analysis
{
    struct rcu_data *rdp = this_rdp(rsp);
    // Only CPUs that rcutree_prepare_cpu has brought online get here.
    WARN_ON_ONCE(!rdp->been_online);
    // Notes grace-period changes and reports this CPU's quiescent state first.
    rcu_check_quiescent_state(rsp, rdp);
    unsigned long flags = arch_local_irq_save();
    // Interrupts stay off from the check through rcu_start_gp, which needs the root lock.
    if (cpu_needs_another_gp(rsp, rdp)) {
        struct rcu_node *root = rcu_get_root(rsp);
        raw_spin_lock(&root->lock);
        bool needwake = rcu_start_gp(rsp);
        raw_spin_unlock_irqrestore(&root->lock, flags);
        if (needwake)
            rcu_gp_kthread_wake(rsp);
    } else {
        arch_local_irq_restore(flags);
    }
    // Callbacks run only once rcu_spawn_gp_kthread has marked the scheduler fully active.
    if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active))
        rcu_do_batch(rsp, rdp);
}

} // namespace

void rcu_process_callbacks(struct softirq_action *unused)
{
    // An offline CPU does no RCU work.
    if (!cpu_online(this_cpu()))
        return;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        __rcu_process_callbacks(rsp);
}

namespace {

// This CPU's part of a tick, run by a grace-period thread in an image
// without the tick.
void rcu_tickless_kick(void)
{
    for (;;) {
        // Stands in for the tick: a voluntary quiescent point, rcu_bh's from process context, and
        // the core with bottom halves off as in softirq context.
        rcu_all_qs();
        rcu_bh_qs();
        local_bh_disable();
        rcu_process_callbacks(nullptr);
        local_bh_enable();
        // A batch stops at blimit and leaves the rest to a later softirq
        // pass, which nothing may run here: keep at it until none is ready.
        bool more = false;
        struct rcu_state *rsp;
        for_each_rcu_flavor(rsp)
            more = more || cpu_has_callbacks_ready_to_invoke(this_rdp(rsp));
        // Repeats while callbacks remain ready. It stops early if the scheduler is not yet fully
        // active, since no batch would run.
        if (!more || !READ_ONCE(rcu_scheduler_fully_active))
            return;
        rcu_give_way();
    }
}

// Without the tick nothing notices that queued callbacks want a grace
// period: the queueing side asks for it where it may wake the thread.
void rcu_tickless_start_gp(struct rcu_state *rsp) __no_thread_safety_analysis
{
    // The same request __call_rcu makes on a flood, but made for every callback.
    unsigned long flags = arch_local_irq_save();
    note_gp_changes(rsp, this_rdp(rsp));
    bool needwake = false;
    if (!rcu_gp_in_progress(rsp)) {
        struct rcu_node *root = rcu_get_root(rsp);
        raw_spin_lock(&root->lock);
        needwake = rcu_start_gp(rsp);
        raw_spin_unlock(&root->lock);
    }
    arch_local_irq_restore(flags);
    if (needwake)
        rcu_gp_kthread_wake(rsp);
}

} // namespace

// ---------------------------------------------------------------- waiting

void wakeme_after_rcu(struct callback_head *head)
{
    // Completes the waiter whose rcu_synchronize holds this head.
    struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
    complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array)
{
    // Every callback is queued before any wait, so the grace periods run in parallel. With
    // checktiny, rcu_sched and rcu_bh entries are skipped in both loops.
    for (int i = 0; i < n; i++) {
        if (checktiny && (crcu_array[i] == call_rcu_sched || crcu_array[i] == call_rcu_bh))
            continue;
        init_rcu_head_on_stack(&rs_array[i].head);
        init_completion(&rs_array[i].completion);
        crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
    }
    for (int i = 0; i < n; i++) {
        if (checktiny && (crcu_array[i] == call_rcu_sched || crcu_array[i] == call_rcu_bh))
            continue;
        // The rs_array entries live on the caller's side and stay valid until every wait has
        // returned.
        wait_for_completion(&rs_array[i].completion);
    }
}

namespace {

// Blocking is itself a grace period while no other CPU runs.
bool rcu_blocking_is_gp(void)
{
    return num_online_cpus() <= 1;
}

void wait_rcu_gp(call_rcu_func_t crf)
{
    struct rcu_synchronize rs;
    __wait_rcu_gp(false, 1, &crf, &rs);
}

} // namespace

void synchronize_sched(void)
{
    // On one CPU it returns without a grace period; otherwise it takes the expedited form when
    // expediting is on.
    if (rcu_blocking_is_gp())
        return;
    if (rcu_gp_is_expedited())
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu(void)
{
    synchronize_sched();
}

void synchronize_rcu_bh(void)
{
    if (rcu_blocking_is_gp())
        return;
    // The expedited path waits on the scheduler flavour's expedited grace period.
    if (rcu_gp_is_expedited())
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_bh);
}

unsigned long get_state_synchronize_sched(void)
{
    // The full barrier orders the caller's earlier updates before the snapshot.
    smp_mb();
    return smp_load_acquire(&rcu_sched_state.gpnum);
}

unsigned long get_state_synchronize_rcu(void)
{
    return get_state_synchronize_sched();
}

void cond_synchronize_sched(unsigned long oldstate)
{
    u32 newstate = smp_load_acquire(&rcu_sched_state.completed);
    // Returns at once only when completed has passed the snapshot, meaning a whole grace period
    // started after it. Example: a snapshot of 100 needs completed at 101 or more; otherwise
    // synchronize_sched runs.
    if (ULONG_CMP_GE((u32)oldstate, newstate))
        synchronize_sched();
}

void cond_synchronize_rcu(unsigned long oldstate)
{
    cond_synchronize_sched(oldstate);
}

// ---------------------------------------------------------------- barriers

namespace {

void rcu_barrier_callback(struct callback_head *rhp)
{
    // barrier_head lives in the per-CPU record, so each CPU has one per flavour. barrier_mutex
    // serialises its reuse, and the last callback completes the barrier.
    struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
    struct rcu_state *rsp = rdp->rsp;
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
}

void rcu_barrier_func(void *type)
{
    struct rcu_state *rsp = (struct rcu_state *)type;
    struct rcu_data *rdp = this_rdp(rsp);
    // The count rises before the queueing, so it cannot reach zero before this callback runs.
    atomic_inc(&rsp->barrier_cpu_count);
    rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

} // namespace

void _rcu_barrier(struct rcu_state *rsp)
{
    smp_mb();
    // The sequence is odd while a barrier runs. s is the even value at which a barrier that
    // started after this point has ended. Example: 4 when idle gives 6; 5 while one runs gives 8,
    // since the running one may predate this caller's callbacks.
    u32 s = (READ_ONCE(rsp->barrier_sequence) + 3) & ~0x1u;
    mutex_lock(&rsp->barrier_mutex);
    // A barrier that ran while this caller waited for the mutex already covered its callbacks.
    if (ULONG_CMP_GE(READ_ONCE(rsp->barrier_sequence), s)) {
        smp_mb();
        mutex_unlock(&rsp->barrier_mutex);
        return;
    }
    WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
    WARN_ON_ONCE(!(rsp->barrier_sequence & 0x1));
    init_completion(&rsp->barrier_completion);
    // Starts at 1, so callbacks that run while others are still being queued cannot complete the
    // barrier early.
    atomic_set(&rsp->barrier_cpu_count, 1);

    get_online_cpus();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpu_online(cpu))
            continue;
        // CPUs with no queued callbacks need no barrier callback.
        if (!READ_ONCE(rsp->data[cpu].qlen))
            continue;
        if ((int)cpu == this_cpu()) {
            unsigned long flags = arch_local_irq_save();
            rcu_barrier_func(rsp);
            arch_local_irq_restore(flags);
        } else if (smp_call_function_single) {
            // Runs on the remote CPU and waits for it, so the callback is queued before the next
            // CPU is tried.
            smp_call_function_single((int)cpu, rcu_barrier_func, rsp, 1);
        }
    }
    put_online_cpus();
    // Without a tick, a grace period is requested for the barrier callbacks.
    if (rcu_no_tick())
        rcu_tickless_start_gp(rsp);

    // Drops the initial 1; the last of the callbacks or this drop completes the barrier.
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
    wait_for_completion(&rsp->barrier_completion);

    smp_mb();
    // Even again: the barrier is over.
    WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
    WARN_ON_ONCE(rsp->barrier_sequence & 0x1);
    mutex_unlock(&rsp->barrier_mutex);
}

void rcu_barrier_bh(void)
{
    _rcu_barrier(&rcu_bh_state);
}

void rcu_barrier_sched(void)
{
    _rcu_barrier(&rcu_sched_state);
}

void rcu_barrier(void)
{
    _rcu_barrier(&rcu_sched_state);
}

bool rcu_cpu_has_callbacks(bool *all_lazy)
{
    bool al = true, hc = false;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = this_rdp(rsp);
        if (!rdp->qlen)
            continue;
        hc = true;
        // all_lazy is true only if every flavour's queued callbacks are lazy. Passing no pointer
        // stops at the first flavour with callbacks.
        if (rdp->qlen != rdp->qlen_lazy || !all_lazy) {
            al = false;
            break;
        }
    }
    if (all_lazy)
        *all_lazy = al;
    return hc;
}

// There is no next RCU event; the return says whether this CPU holds callbacks.
int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
    *nextevt = 0x7fffffffffffffffull;
    return rcu_cpu_has_callbacks(nullptr);
}

void exit_rcu(void)
{
}

// ---------------------------------------------------------------- idle tracking

namespace {

inline struct rcu_dynticks *this_rdtp(void)
{
    return &rcu_dynticks[this_cpu()];
}

void rcu_dynticks_eqs_enter(struct rcu_dynticks *rdtp)
{
    // Each transition adds 1, flipping the parity: odd (watched) becomes even (idle) and back.
    atomic_add(1, &rdtp->dynticks);
}

void rcu_dynticks_eqs_exit(struct rcu_dynticks *rdtp)
{
    atomic_add(1, &rdtp->dynticks);
}

} // namespace

void rcu_idle_enter(void)
{
    unsigned long flags = arch_local_irq_save();
    struct rcu_dynticks *rdtp = this_rdtp();
    // If exactly one process-level nest remains, this is idle entry: nesting becomes 0 and the
    // counter goes even.
    if ((rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
        rdtp->dynticks_nesting = 0;
        rcu_dynticks_eqs_enter(rdtp);
    } else {
        // A deeper process level only drops one level and stays watched. Example: EXIT_IDLE +
        // NEST_VALUE becomes EXIT_IDLE.
        rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
    }
    arch_local_irq_restore(flags);
}

void rcu_idle_exit(void)
{
    unsigned long flags = arch_local_irq_save();
    struct rcu_dynticks *rdtp = this_rdtp();
    if (rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) {
        // Not coming out of idle: one process level is added.
        rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
    } else {
        // Leaving idle: the task level is restored and the counter made odd.
        rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
        rcu_dynticks_eqs_exit(rdtp);
    }
    arch_local_irq_restore(flags);
}

void rcu_irq_enter(void)
{
    struct rcu_dynticks *rdtp = this_rdtp();
    long long oldval = rdtp->dynticks_nesting;
    // An interrupt taken from idle, at nesting 0, makes the counter odd. Nested ones only count,
    // for example idle 0 to 1 to 2. Callers keep interrupts off; the irqson forms below do that.
    rdtp->dynticks_nesting++;
    if (!oldval)
        rcu_dynticks_eqs_exit(rdtp);
}

void rcu_irq_exit(void)
{
    struct rcu_dynticks *rdtp = this_rdtp();
    // Leaving the outermost interrupt back into idle makes the counter even again.
    rdtp->dynticks_nesting--;
    if (!rdtp->dynticks_nesting)
        rcu_dynticks_eqs_enter(rdtp);
}

void rcu_irq_enter_irqson(void)
{
    unsigned long flags = arch_local_irq_save();
    rcu_irq_enter();
    arch_local_irq_restore(flags);
}

void rcu_irq_exit_irqson(void)
{
    unsigned long flags = arch_local_irq_save();
    rcu_irq_exit();
    arch_local_irq_restore(flags);
}

void rcu_nmi_enter(void)
{
    struct rcu_dynticks *rdtp = this_rdtp();
    WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
    int incby = 2;
    // An NMI from idle finds the counter even. It makes the counter odd and counts 1, so a nesting
    // of exactly 1 marks the NMI that turned watching on. Otherwise it counts 2, as inside an
    // interrupt.
    if (!(atomic_read(&rdtp->dynticks) & 0x1)) {
        atomic_add(1, &rdtp->dynticks);
        WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
        incby = 1;
    }
    rdtp->dynticks_nmi_nesting += incby;
    barrier();
}

void rcu_nmi_exit(void)
{
    struct rcu_dynticks *rdtp = this_rdtp();
    WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
    // Not that outermost NMI: it only uncounts. The outermost one clears the nesting and makes the
    // counter even again.
    if (rdtp->dynticks_nmi_nesting != 1) {
        rdtp->dynticks_nmi_nesting -= 2;
        return;
    }
    rdtp->dynticks_nmi_nesting = 0;
    atomic_add(1, &rdtp->dynticks);
    WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

bool __rcu_is_watching(void)
{
    return atomic_read(&this_rdtp()->dynticks) & 0x1;
}

bool rcu_is_watching(void)
{
    return __rcu_is_watching();
}

// ---------------------------------------------------------------- CPU hot-plug

int rcutree_prepare_cpu(unsigned int cpu) __no_thread_safety_analysis
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = &rsp->data[cpu];
        struct rcu_node *root = rcu_get_root(rsp);
        unsigned long flags;
        // Per-CPU state is reset under the root lock with interrupts off. The flags are restored
        // only at the leaf unlock.
        raw_spin_lock_irqsave(&root->lock, flags);
        rdp->qlen_at_last_check = 0;
        rdp->n_force_qs_snap = rsp->n_force_qs;
        rdp->blimit = blimit;
        // A list disabled when the CPU died is re-enabled.
        if (rcu_cb_list_disabled(rdp))
            rcu_cb_list_init(rdp);
        // The CPU comes up in a task, watched, with an odd counter.
        rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
        if (!(atomic_read(&rdp->dynticks->dynticks) & 0x1))
            atomic_add(1, &rdp->dynticks->dynticks);
        // The root lock is dropped before the leaf is taken, so the two never nest.
        raw_spin_unlock(&root->lock);

        struct rcu_node *rnp = rdp->leaf;
        raw_spin_lock(&rnp->lock);
        // ncpus counts a CPU only the first time it comes online.
        if (!rdp->been_online)
            rsp->ncpus++;
        rdp->been_online = true;
        // Starts from the last completed number. __note_gp_changes then treats a running grace
        // period as new and checks whether the CPU owes it.
        rdp->gpnum = rnp->completed;
        rdp->completed = rnp->completed;
        rdp->qs_pending.b.normal = true;
        rdp->rcu_qs_ctr_snap = rcu_qs_ctr[cpu];
        rdp->qs_wanted = false;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    return 0;
}

void rcu_cpu_starting(unsigned int cpu) __no_thread_safety_analysis
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = &rsp->data[cpu];
        struct rcu_node *rnp = rdp->leaf;
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // The next grace period waits on this CPU once rcu_gp_apply_hotplug folds this bit in.
        rnp->qsmask_online |= rdp->leaf_mask;
        rnp->expmask_seen |= rdp->leaf_mask;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

int rcutree_online_cpu(unsigned int cpu)
{
    struct rcu_data *rdp = &rcu_sched_data[cpu];
    // An expedited grace period already waiting on this CPU gets the handler run there. Without
    // cross-calls the -ENXIO result triggers the warning.
    if (READ_ONCE(rdp->leaf->expmask) & rdp->leaf_mask) {
        int ret = smp_call_function_single ? smp_call_function_single((int)cpu, sync_sched_exp_handler,
                                                                      &rcu_sched_state, 0)
                                           : -ENXIO;
        WARN_ON_ONCE(ret);
    }
    return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
    return 0;
}

int rcutree_dying_cpu(unsigned int cpu)
{
    return 0;
}

void rcu_report_dead(unsigned int cpu) __no_thread_safety_analysis
{
    struct rcu_data *rdp = &rcu_sched_data[cpu];
    // Any expedited wait on the dying CPU is answered first.
    rcu_report_exp_cpu_mult(&rcu_sched_state, rdp->leaf, rdp->leaf_mask, true);
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        rdp = &rsp->data[cpu];
        struct rcu_node *rnp = rdp->leaf;
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // The next grace period's hot-plug pass drops this CPU from the masks.
        rnp->qsmask_online &= ~rdp->leaf_mask;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp) __no_thread_safety_analysis
{
    struct rcu_data *dead = &rsp->data[cpu];
    struct rcu_data *rdp = this_rdp(rsp);
    unsigned long flags;
    // Runs on a surviving CPU. Interrupts stay off, and orphan_lock covers the orphan lists
    // through adoption.
    raw_spin_lock_irqsave(&rsp->orphan_lock, flags);

    // Send the dead CPU's callbacks to the orphanage.
    if (dead->cblist) {
        // The dead CPU's counts go to the orphanage.
        rsp->qlen_lazy += dead->qlen_lazy;
        rsp->qlen += dead->qlen;
        dead->qlen_lazy = 0;
        WRITE_ONCE(dead->qlen, 0);
    }
    // Callbacks still waiting lose their numbers and go to the pending orphans, later numbered
    // afresh on the adopting CPU.
    if (!rcu_cb_list_disabled(dead) && *dead->cbtail[RCU_DONE_TAIL]) {
        *rsp->orphan_pending_tail = *dead->cbtail[RCU_DONE_TAIL];
        rsp->orphan_pending_tail = dead->cbtail[RCU_NEXT_TAIL];
        *dead->cbtail[RCU_DONE_TAIL] = nullptr;
    }
    // Callbacks already done go to the done orphans.
    if (!rcu_cb_list_disabled(dead) && dead->cblist) {
        *rsp->orphan_done_tail = dead->cblist;
        rsp->orphan_done_tail = dead->cbtail[RCU_DONE_TAIL];
    }
    // The dead CPU's list is emptied and disabled, so __call_rcu refuses it.
    rcu_cb_list_init(dead);
    dead->cbtail[RCU_NEXT_TAIL] = nullptr;

    // Adopt them here.
    rdp->qlen_lazy += rsp->qlen_lazy;
    // The adopting CPU takes over the orphan counts.
    WRITE_ONCE(rdp->qlen, rdp->qlen + rsp->qlen);
    rsp->qlen_lazy = 0;
    rsp->qlen = 0;
    // Done orphans are spliced at the end of this CPU's done segment, ahead of its waiting
    // callbacks. Tails equal to the old done tail move to the end of the splice.
    if (rsp->orphan_done) {
        *rsp->orphan_done_tail = *rdp->cbtail[RCU_DONE_TAIL];
        *rdp->cbtail[RCU_DONE_TAIL] = rsp->orphan_done;
        struct callback_head **old_done = rdp->cbtail[RCU_DONE_TAIL];
        for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
            if (rdp->cbtail[i] == old_done)
                rdp->cbtail[i] = rsp->orphan_done_tail;
        rsp->orphan_done = nullptr;
        rsp->orphan_done_tail = &rsp->orphan_done;
    }
    // Pending orphans join the unnumbered next segment and wait for a new grace period.
    if (rsp->orphan_pending) {
        *rdp->cbtail[RCU_NEXT_TAIL] = rsp->orphan_pending;
        rdp->cbtail[RCU_NEXT_TAIL] = rsp->orphan_pending_tail;
        rsp->orphan_pending = nullptr;
        rsp->orphan_pending_tail = &rsp->orphan_pending;
    }
    raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);

    WARN_ONCE(dead->qlen != 0 || dead->cblist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              (unsigned long)dead->qlen, dead->cblist);
}

int rcutree_dead_cpu(unsigned int cpu)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        rcu_cleanup_dead_cpu((int)cpu, rsp);
    return 0;
}

// ---------------------------------------------------------------- start-up

void rcu_init_geometry(void)
{
    // Default scan interval: a base plus one jiffy per RCU_JIFFIES_FQS_DIV CPUs. It applies only
    // where the parameters were left unset.
    unsigned long d = RCU_JIFFIES_TILL_FORCE_QS + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
    if (jiffies_till_first_fqs == RCU_JIFFIES_UNSET)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == RCU_JIFFIES_UNSET)
        jiffies_till_next_fqs = d;
    // With the build-time leaf fanout and every CPU possible, the default layout stands.
    if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
        return;
    pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
    // A leaf fanout outside 2..RCU_FANOUT_LEAF, or below nr_cpu_ids, is reset to the default with
    // a warning.
    if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > RCU_FANOUT_LEAF ||
        rcu_fanout_leaf < (int)nr_cpu_ids) {
        // One level only: the leaves are the root.
        rcu_fanout_leaf = RCU_FANOUT_LEAF;
        WARN_ON(1);
        return;
    }
    rcu_num_lvls = 1;
    // ceil(nr_cpu_ids / rcu_fanout_leaf) leaves. Example: 2 CPUs with fanout 8 give (2+7)/8 = 1.
    num_rcu_lvl[0] = (int)((nr_cpu_ids + (unsigned int)rcu_fanout_leaf - 1) / (unsigned int)rcu_fanout_leaf);
    rcu_num_nodes = num_rcu_lvl[0];
}

void rcu_init_one(struct rcu_state *rsp) __no_thread_safety_analysis
{
    // Static across calls, so each flavour gets its own bit: the first call gets 1, the second 2.
    static u8 fl_mask = 0x1;
    if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_NUM_LVLS)
        panic("rcu_init_one: rcu_num_lvls out of range");
    rsp->level[0] = &rsp->node[0];
    int leaves = num_rcu_lvl[0];
    // CPUs per leaf: rcu_fanout_leaf when exact, otherwise nr_cpu_ids spread evenly over the
    // leaves, rounded up.
    int cpustride = rcu_fanout_exact ? rcu_fanout_leaf
                                     : (int)((nr_cpu_ids + (unsigned int)leaves - 1) / (unsigned int)leaves);
    rsp->flavor_mask = fl_mask;
    fl_mask <<= 1;
    for (int j = 0; j < num_rcu_lvl[0]; j++) {
        struct rcu_node *rnp = &rsp->node[j];
        raw_spin_lock_init(&rnp->lock);
        raw_spin_lock_init(&rnp->fqs_lock);
        spin_lock_init(&rnp->exp_lock);
        rnp->gpnum = rsp->gpnum;
        rnp->completed = rsp->completed;
        rnp->qsmask = 0;
        rnp->qsmaskinit = 0;
        // The leaf covers CPUs cpu_lo..cpu_hi, and the last leaf is clipped at nr_cpu_ids-1.
        rnp->cpu_lo = j * cpustride;
        rnp->cpu_hi = rnp->cpu_lo + cpustride - 1;
        if (rnp->cpu_hi >= (int)nr_cpu_ids)
            rnp->cpu_hi = (int)nr_cpu_ids - 1;
        rnp->parent_mask = 0;
        rnp->parent_index = 0;
        rnp->level = 0;
        rnp->parent = nullptr;
        for (int k = 0; k < 4; k++)
            init_waitqueue_head(&rnp->exp_wq[k]);
    }
    init_swait_queue_head(&rsp->gp_wq);
    init_swait_queue_head(&rsp->expedited_wq);
    raw_spin_lock_init(&rsp->orphan_lock);

    struct rcu_node *rnp = rcu_first_leaf(rsp);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        // Moves to the leaf covering this CPU; CPUs come in rising order.
        while ((int)cpu > rnp->cpu_hi)
            rnp++;
        struct rcu_data *rdp = &rsp->data[cpu];
        struct rcu_node *root = rcu_get_root(rsp);
        unsigned long flags;
        raw_spin_lock_irqsave(&root->lock, flags);
        rdp->leaf = rnp;
        rdp->leaf_mask = leaf_node_cpu_bit(rnp, (int)cpu);
        rdp->dynticks = &rcu_dynticks[cpu];
        WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
        WARN_ON_ONCE(atomic_read(&rdp->dynticks->dynticks) != 1);
        rdp->cpu = (int)cpu;
        rdp->rsp = rsp;
        raw_spin_unlock_irqrestore(&root->lock, flags);
    }
    // Added at the head, so the flavour initialised last is visited first.
    list_add(&rsp->flavors, &rcu_struct_flavors);
}

namespace {

void rcu_dump_rcu_node_tree(struct rcu_state *rsp)
{
    pr_info("rcu_node tree layout dump\n");
    pr_cont(" ");
    int level = 0;
    struct rcu_node *rnp;
    rcu_for_each_node_breadth_first(rsp, rnp) {
        if (rnp->level != level) {
            pr_cont("\n");
            pr_cont(" ");
            level = rnp->level;
        }
        pr_cont("%d:%d ^%d  ", rnp->cpu_lo, rnp->cpu_hi, rnp->parent_index);
    }
    pr_cont("\n");
}

struct notifier_block rcu_pm_notify_nb = {rcu_pm_notify, nullptr, 0};

} // namespace

void __init rcu_init(void)
{
    rcu_early_boot_tests();
    pr_info("Hierarchical RCU implementation.\n");
    if (rcu_fanout_exact)
        pr_info("\tHierarchical RCU autobalancing is disabled.\n");
    pr_info("\tBuild-time adjustment of leaf fanout to %d.\n", RCU_FANOUT_LEAF);
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
    // Geometry is fixed first, since rcu_init_one reads num_rcu_lvl and rcu_fanout_leaf.
    rcu_init_geometry();
    // rcu_bh goes first, so it gets flavour bit 1, and rcu_sched gets bit 2 and ends at the head
    // of the flavour list.
    rcu_init_one(&rcu_bh_state);
    rcu_init_one(&rcu_sched_state);
    if (dump_tree)
        rcu_dump_rcu_node_tree(&rcu_sched_state);
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
    if (register_pm_notifier)
        register_pm_notifier(&rcu_pm_notify_nb);
    unsigned int cpu;
    // CPUs already online at boot are prepared and marked online here; hot-plug does it for later
    // ones.
    for_each_online_cpu(cpu) {
        rcutree_prepare_cpu(cpu);
        rcu_cpu_starting(cpu);
    }
}

int __init rcu_spawn_gp_kthread(void) __no_thread_safety_analysis
{
    int kthread_prio_in = kthread_prio;
    // The priority is clamped to 0..99, with an alert when it changes.
    if (kthread_prio < 0)
        kthread_prio = 0;
    else if (kthread_prio > 99)
        kthread_prio = 99;
    if (kthread_prio != kthread_prio_in)
        pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, kthread_prio_in);
    // Set before the threads start, so the core invokes callbacks from here on.
    rcu_scheduler_fully_active = 1;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
        BUG_ON(IS_ERR_OR_NULL(t));
        struct rcu_node *rnp = rcu_get_root(rsp);
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // Published under the root lock, which rcu_start_gp_advanced's callers hold when they read
        // it.
        rsp->gp_kthread = t;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        if (kthread_prio && sched_setscheduler_nocheck) {
            struct sched_param sp = {.sched_priority = kthread_prio};
            // Real-time priority only when one is configured and the scheduler call is in the
            // image.
            sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
        }
        wake_up_process(t);
    }
    return 0;
}
// Runs at the early init-call stage, spawning both grace-period threads.
early_initcall(rcu_spawn_gp_kthread);

void rcu_scheduler_starting(void)
{
    // Expects one CPU online and no task switch yet when the scheduler starts.
    WARN_ON(num_online_cpus() != 1);
    WARN_ON(nr_context_switches && nr_context_switches() > 0);
    rcu_test_sync_prims();
    rcu_scheduler_active = 1;
    rcu_test_sync_prims();
}

} // extern "C"
