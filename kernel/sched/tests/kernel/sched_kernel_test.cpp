// The scheduler inside the booted kernel, from process 1: kernel threads of
// the two classes, affinity, and the rows that wait for the tick.
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>

namespace {

struct run_order {
    struct task_struct *waiter;
    volatile int n;
    int who[2];
} order;

int note_and_return(void *arg)
{
    order.who[order.n] = (int)(unsigned long)arg;
    order.n = order.n + 1;
    wake_up_process(order.waiter);
    return 0;
}

} // namespace

static void fifo_thread_runs_before_fair_thread(struct ktest *t)
{
    order = {};
    order.waiter = current;
    struct task_struct *fair = kthread_create(note_and_return, (void *)1ul, "sched-fair-%d", 1);
    struct task_struct *fifo = kthread_create(note_and_return, (void *)2ul, "sched-fifo-%d", 2);
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(fair));
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(fifo));
    struct sched_param sp = { 10 };
    KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(fifo, SCHED_FIFO, &sp), 0);
    // The fair thread is woken first; the non-preemptible kernel lets this
    // task run on until it sleeps, and then the FIFO thread goes first.
    wake_up_process(fair);
    wake_up_process(fifo);
    while (order.n < 2) {
        set_current_state(STATE_INTERRUPTIBLE);
        if (order.n < 2)
            schedule();
        __set_current_state(STATE_RUNNING);
    }
    KTEST_EXPECT_EQ(t, order.who[0], 2);
    KTEST_EXPECT_EQ(t, order.who[1], 1);
}

static void affinity_of_process_1(struct ktest *t)
{
    struct cpumask mask;
    KTEST_ASSERT_EQ(t, sched_getaffinity(0, &mask), 0l);
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &mask));
    struct cpumask none;
    cpumask_clear(&none);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &none), -EINVAL);
}

static void rr_slices_alternate_every_100_ms(struct ktest *t)
{
    // Slices, budgets and periods are counted by the tick.
    ktest_skip(t, "needs the periodic tick, which comes with the time code");
}

static void rt_throttling_after_950_ms(struct ktest *t)
{
    // Slices, budgets and periods are counted by the tick.
    ktest_skip(t, "needs the periodic tick and the period timer, which come with the time code");
}

static void deadline_runtime_replenished_every_period(struct ktest *t)
{
    // Slices, budgets and periods are counted by the tick.
    ktest_skip(t, "needs the replenishment timer, which comes with the high-resolution timers");
}

static const struct ktest_case sched_kernel_cases[] = {
    KTEST_CASE(fifo_thread_runs_before_fair_thread),
    KTEST_CASE(affinity_of_process_1),
    KTEST_CASE(rr_slices_alternate_every_100_ms),
    KTEST_CASE(rt_throttling_after_950_ms),
    KTEST_CASE(deadline_runtime_replenished_every_period),
    {},
};
KTEST_SUITE(sched_kernel, sched_kernel_cases);
