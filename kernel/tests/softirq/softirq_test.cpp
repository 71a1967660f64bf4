// Softirqs and tasklets in the booted kernel, from process 1.
#include <karvo/bottom_half.h>
#include <karvo/interrupt.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/softirq.h>
#include <asm/irqflags.h>

#include <karvo/percpu.h>

extern "C" {
// Read by the cases that need the per-CPU softirq thread; a null entry for this CPU makes them
// skip.
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
}

namespace {

// Shared by the tasklet and vector callbacks through note, which drops anything past eight
// entries; each case resets norder first.
unsigned int order[8], norder;
void note(unsigned int v)
{
    if (norder < 8)
        order[norder++] = v;
}

void bh_disable_nests_in_steps_of_0x200(struct ktest *t)
{
    // Counted from the value on entry, so the case holds whatever count the caller already had.
    // Each disable adds 0x200, and no handler is running, so in_softirq is true while
    // in_serving_softirq is false.
    int base = preempt_count();
    local_bh_disable();
    KTEST_EXPECT_EQ(t, preempt_count() - base, 0x200);
    local_bh_disable();
    KTEST_EXPECT_EQ(t, preempt_count() - base, 0x400);
    KTEST_EXPECT_TRUE(t, in_softirq() && !in_serving_softirq());
    local_bh_enable();
    local_bh_enable();
    KTEST_EXPECT_EQ(t, preempt_count(), base);
}

void tasklet_fn(unsigned long v)
{
    note((unsigned int)v);
}

struct tasklet_struct again;
unsigned int again_runs;
void again_fn(unsigned long v)
{
    if (again_runs++ == 0)
        tasklet_schedule(&again);   // rescheduled while running: runs once more
}

void tasklets_high_first_and_rescheduled_once(struct ktest *t)
{
    struct tasklet_struct lo, hi;
    tasklet_init(&lo, tasklet_fn, 1);
    tasklet_init(&hi, tasklet_fn, 2);
    norder = 0;
    // With bottom halves off the tasklets are only queued; the local_bh_enable below runs them, in
    // the high-priority one first.
    local_bh_disable();
    tasklet_schedule(&lo);
    tasklet_schedule(&lo);   // already queued: once
    tasklet_hi_schedule(&hi);
    KTEST_EXPECT_EQ(t, norder, 0u);   // held off
    local_bh_enable();
    // Asserted so order is read only when both ran: 2 for hi, then 1 for lo, which ran once
    // although it was scheduled twice.
    KTEST_ASSERT_EQ(t, norder, 2u);
    KTEST_EXPECT_EQ(t, order[0], 2u);
    KTEST_EXPECT_EQ(t, order[1], 1u);
    tasklet_init(&again, again_fn, 0);
    again_runs = 0;
    local_bh_disable();
    tasklet_schedule(&again);
    local_bh_enable();
    // The second run is the softirq's restart, or ksoftirqd's when the tick
    // asked for a reschedule meanwhile: wait for it a bounded time.
    unsigned long end = jiffies + msecs_to_jiffies(200);
    while (again_runs < 2 && time_before(jiffies, end))
        schedule();
    KTEST_EXPECT_EQ(t, again_runs, 2u);
    // A state of 0 afterwards shows the tasklet is neither scheduled nor running.
    tasklet_kill(&again);
    KTEST_EXPECT_EQ(t, again.state, 0ul);
}

void raise_from_a_task_wakes_ksoftirqd(struct ktest *t)
{
    struct task_struct *k = per_cpu(ksoftirqd, smp_processor_id());
    if (!k) {
        ktest_skip(t, "ksoftirqd is not running");
        return;
    }
    struct tasklet_struct lo;
    tasklet_init(&lo, tasklet_fn, 7);
    norder = 0;
    tasklet_schedule(&lo);   // outside interrupt context: the thread runs it
    // Each schedule() gives the thread a chance to run; the loop stops as soon as the tasklet has
    // noted 7, or after 1000 tries.
    for (int i = 0; i < 1000 && !norder; i++)
        schedule();
    KTEST_EXPECT_EQ(t, norder, 1u);
    KTEST_EXPECT_EQ(t, local_softirq_pending(), 0u);
}

void vec_block(struct softirq_action *) { note(BLOCK_SOFTIRQ); }
void vec_poll(struct softirq_action *) { note(IRQ_POLL_SOFTIRQ); }
void vec_net_tx(struct softirq_action *) { note(NET_TX_SOFTIRQ); }

void pending_vectors_run_lowest_first(struct ktest *t)
{
    // The handlers are installed for this case only and set back to null at its end, so later
    // cases never call them.
    open_softirq(BLOCK_SOFTIRQ, vec_block);
    open_softirq(IRQ_POLL_SOFTIRQ, vec_poll);
    open_softirq(NET_TX_SOFTIRQ, vec_net_tx);
    norder = 0;
    local_bh_disable();
    // All three are raised while bottom halves are off, so they are pending together; the case
    // expects NET_TX, then BLOCK, then IRQ_POLL, whatever the raise order.
    raise_softirq(IRQ_POLL_SOFTIRQ);
    raise_softirq(BLOCK_SOFTIRQ);
    raise_softirq(NET_TX_SOFTIRQ);
    local_bh_enable();
    KTEST_ASSERT_EQ(t, norder, 3u);
    KTEST_EXPECT_EQ(t, order[0], (unsigned int)NET_TX_SOFTIRQ);
    KTEST_EXPECT_EQ(t, order[1], (unsigned int)BLOCK_SOFTIRQ);
    KTEST_EXPECT_EQ(t, order[2], (unsigned int)IRQ_POLL_SOFTIRQ);
    open_softirq(BLOCK_SOFTIRQ, nullptr);
    open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
    open_softirq(NET_TX_SOFTIRQ, nullptr);
}

unsigned int storm_runs;
void storm(struct softirq_action *)
{
    // The vector raises itself again until it has run 15 times, so 14 raises follow the first.
    if (++storm_runs < 15)
        raise_softirq(BLOCK_SOFTIRQ);
}

// A vector that keeps raising itself: ten passes, then ksoftirqd has the rest.
void a_self_raising_vector_is_handed_to_ksoftirqd(struct ktest *t)
{
    struct task_struct *k = per_cpu(ksoftirqd, smp_processor_id());
    if (!k) {
        ktest_skip(t, "ksoftirqd is not running");
        return;
    }
    open_softirq(BLOCK_SOFTIRQ, storm);
    storm_runs = 0;
    // A wake-up left from earlier work would end the passes early.
    while (need_resched())
        schedule();
    local_bh_disable();
    raise_softirq(BLOCK_SOFTIRQ);
    local_bh_enable();
    // The pass on enable stops after ten runs; the raise made by the tenth is still pending, as
    // the next check shows, and is left to ksoftirqd.
    KTEST_EXPECT_EQ(t, storm_runs, 10u);
    KTEST_EXPECT_TRUE(t, local_softirq_pending() & (1u << BLOCK_SOFTIRQ));
    // Yielding lets ksoftirqd run the last five passes, up to 1000 tries.
    for (int i = 0; i < 1000 && storm_runs < 15; i++)
        schedule();
    KTEST_EXPECT_EQ(t, storm_runs, 15u);
    open_softirq(BLOCK_SOFTIRQ, nullptr);
}

const struct ktest_case softirq_cases[] = {
    KTEST_CASE(pending_vectors_run_lowest_first),
    KTEST_CASE(a_self_raising_vector_is_handed_to_ksoftirqd),
    KTEST_CASE(bh_disable_nests_in_steps_of_0x200),
    KTEST_CASE(tasklets_high_first_and_rescheduled_once),
    KTEST_CASE(raise_from_a_task_wakes_ksoftirqd),
    {},
};

} // namespace

KTEST_SUITE(softirq, softirq_cases);
