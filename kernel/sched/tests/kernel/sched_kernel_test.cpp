// The scheduler inside the booted kernel, from process 1: kernel threads of
// the two classes, affinity, and the rows that wait for the tick.
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/time64.h>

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
    // task run on until it sleeps, and then the FIFO thread goes first.  On
    // this CPU: an idle other CPU would run the fair one at once.
    kthread_bind(fair, smp_processor_id());
    kthread_bind(fifo, smp_processor_id());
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

namespace {

// Two busy round-robin threads on one CPU: each note the tick at which it
// takes the CPU over from the other, until the deadline.
struct rr_run {
    volatile int owner;
    volatile unsigned long end;
    unsigned long taken_at[16];
    volatile int ntaken;
    struct completion done[2];
} rr;

int rr_spin(void *arg)
{
    int me = (int)(unsigned long)arg;
    while (time_before(jiffies, rr.end)) {
        if (rr.owner != me) {
            rr.owner = me;
            if (rr.ntaken < 16) {
                rr.taken_at[rr.ntaken] = jiffies;
                rr.ntaken = rr.ntaken + 1;
            }
        }
        // The kernel is not preemptible: the slice's end is taken here.
        cond_resched();
    }
    complete(&rr.done[me]);
    ktest_sleep_until_stopped();
    return 0;
}

} // namespace

static void rr_slices_alternate_every_100_ms(struct ktest *t)
{
    rr.owner = -1;
    rr.ntaken = 0;
    struct task_struct *k[2];
    struct sched_param sp = { 10 };
    for (int i = 0; i < 2; i++) {
        init_completion(&rr.done[i]);
        k[i] = kthread_create(rr_spin, (void *)(unsigned long)i, "sched-rr-%d", i);
        KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(k[i]));
        kthread_bind(k[i], 0);
        KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(k[i], SCHED_RR, &sp), 0);
    }
    // Well inside the real-time budget of 950 ms a second.
    rr.end = jiffies + msecs_to_jiffies(450);
    wake_up_process(k[0]);
    wake_up_process(k[1]);
    for (int i = 0; i < 2; i++)
        KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&rr.done[i], msecs_to_jiffies(2000)) > 0);
    for (int i = 0; i < 2; i++)
        KTEST_EXPECT_EQ(t, kthread_stop(k[i]), 0);

    // Started, then four hand-overs, one at the end of every 100-tick slice.
    KTEST_ASSERT_GE(t, rr.ntaken, 4);
    KTEST_EXPECT_LE(t, rr.ntaken, 6);
    for (int i = 1; i < rr.ntaken; i++) {
        long slice = (long)(rr.taken_at[i] - rr.taken_at[i - 1]);
        KTEST_EXPECT_GE(t, slice, 98l);
        KTEST_EXPECT_LE(t, slice, 102l);
    }
}

namespace {

// A busy FIFO thread notes each time it was kept off the CPU: where the
// gap began and how long it lasted.
struct throttle_run {
    volatile unsigned long end;
    unsigned long off_at[8], off_for[8];
    volatile int noff;
    struct completion done;
} thr;

int fifo_spin(void *)
{
    unsigned long last = jiffies;
    while (time_before(last, thr.end)) {
        cond_resched();
        unsigned long now = jiffies;
        if (now - last > 5 && thr.noff < 8) {
            thr.off_at[thr.noff] = last;
            thr.off_for[thr.noff] = now - last;
            thr.noff = thr.noff + 1;
        }
        last = now;
    }
    complete(&thr.done);
    ktest_sleep_until_stopped();
    return 0;
}

} // namespace

static void rt_throttling_after_950_ms(struct ktest *t)
{
    if (num_online_cpus() > 1) {
        // Runtime borrowed from the other CPU would fill the whole period.
        ktest_skip(t, "the budget is per CPU only with one CPU online");
        return;
    }
    thr.noff = 0;
    init_completion(&thr.done);
    struct task_struct *k = kthread_create(fifo_spin, nullptr, "sched-throttle");
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(k));
    kthread_bind(k, 0);
    struct sched_param sp = { 10 };
    KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(k, SCHED_FIFO, &sp), 0);
    // Whatever the period's phase, 3.1 s hold two stops.
    thr.end = jiffies + msecs_to_jiffies(3100);
    wake_up_process(k);
    // Without the refill the thread would stay off the CPU for good.
    KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&thr.done, msecs_to_jiffies(6000)) > 0);
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);

    // The first stop ends a period that began before the thread (and may
    // hold other real-time time); from then on each period is 950 ms on the
    // CPU and 50 ms off it.
    KTEST_ASSERT_GE(t, thr.noff, 2);
    KTEST_EXPECT_LE(t, thr.noff, 4);
    KTEST_EXPECT_LE(t, (long)thr.off_for[0], 55l);
    for (int i = 1; i < thr.noff; i++) {
        long ran = (long)(thr.off_at[i] - (thr.off_at[i - 1] + thr.off_for[i - 1]));
        KTEST_EXPECT_GE(t, ran, 945l);
        KTEST_EXPECT_LE(t, ran, 955l);
        KTEST_EXPECT_GE(t, (long)thr.off_for[i], 45l);
        KTEST_EXPECT_LE(t, (long)thr.off_for[i], 55l);
    }
}

static void deadline_runtime_replenished_every_period(struct ktest *t)
{
    // 10 ms of runtime every 100 ms: the busy thread is stopped once its
    // runtime is spent and replenished at its deadline, the period's end.
    thr.noff = 0;
    init_completion(&thr.done);
    // Not bound: a deadline task must be free to run on every CPU of its
    // root domain, and with two CPUs online a bound one is refused.
    struct task_struct *k = kthread_create(fifo_spin, nullptr, "sched-deadline");
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(k));
    struct sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 10 * NSEC_PER_MSEC;
    attr.sched_deadline = attr.sched_period = 100 * NSEC_PER_MSEC;
    KTEST_ASSERT_EQ(t, sched_setattr(k, &attr), 0);
    thr.end = jiffies + msecs_to_jiffies(450);
    wake_up_process(k);
    // Without the replenishment the thread would stay off the CPU for good.
    KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&thr.done, msecs_to_jiffies(2000)) > 0);
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);

    // 450 ms: four stops of 90 ms, each after 10 ms on the CPU.
    KTEST_ASSERT_GE(t, thr.noff, 4);
    KTEST_EXPECT_LE(t, thr.noff, 5);
    for (int i = 0; i < thr.noff; i++) {
        KTEST_EXPECT_GE(t, (long)thr.off_for[i], 87l);
        KTEST_EXPECT_LE(t, (long)thr.off_for[i], 91l);
    }
    for (int i = 1; i < thr.noff; i++) {
        long ran = (long)(thr.off_at[i] - (thr.off_at[i - 1] + thr.off_for[i - 1]));
        KTEST_EXPECT_GE(t, ran, 9l);
        KTEST_EXPECT_LE(t, ran, 13l);
    }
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
