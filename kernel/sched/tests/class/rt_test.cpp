// The real-time class driven tick by tick: round-robin slices between two
// tasks of one priority, and the bandwidth limit throttling a CPU-bound
// FIFO task after 950 ms of a 1 s period until the period timer refills.
#include "sched_env.h"

extern "C" int do_sched_rt_period_timer(int overrun);

static const u64 TICK_NS = 1000000;

static void round_robin_slices_alternate(struct ktest *t)
{
    sched_env env;
    fake_task a, b, alone;
    env.make_task(&a, SCHED_RR, 20);
    env.make_task(&b, SCHED_RR, 20);
    rt_sched_class.enqueue_task(env.rq, &a.task, ENQUEUE_WAKEUP);
    rt_sched_class.enqueue_task(env.rq, &b.task, ENQUEUE_WAKEUP);
    struct task_struct *cur = rt_sched_class.pick_next_task(env.rq, &env.idle.task);
    KTEST_ASSERT_TRUE(t, cur == &a.task);
    env.rq->curr = cur;
    for (int round = 0; round < 4; round++) {
        for (int tick = 1; tick < sched_rr_timeslice; tick++) {
            rt_sched_class.task_tick(env.rq, cur, 0);
            KTEST_ASSERT_FALSE(t, test_tsk_need_resched(cur));
        }
        rt_sched_class.task_tick(env.rq, cur, 0);
        KTEST_ASSERT_TRUE(t, test_tsk_need_resched(cur));
        KTEST_EXPECT_EQ(t, cur->rt.time_slice, (unsigned)sched_rr_timeslice);
        clear_tsk_need_resched(cur);
        struct task_struct *next = rt_sched_class.pick_next_task(env.rq, cur);
        KTEST_ASSERT_TRUE(t, next == (cur == &a.task ? &b.task : &a.task));
        cur = env.rq->curr = next;
    }

    // A lone round-robin task keeps the CPU when its slice ends.
    sched_env env2;
    env2.make_task(&alone, SCHED_RR, 20);
    rt_sched_class.enqueue_task(env2.rq, &alone.task, ENQUEUE_WAKEUP);
    env2.rq->curr = rt_sched_class.pick_next_task(env2.rq, &env2.idle.task);
    for (int tick = 0; tick < sched_rr_timeslice; tick++)
        rt_sched_class.task_tick(env2.rq, &alone.task, 0);
    KTEST_EXPECT_FALSE(t, test_tsk_need_resched(&alone.task));
    KTEST_EXPECT_EQ(t, alone.task.rt.time_slice, (unsigned)sched_rr_timeslice);
}

static void fifo_task_throttled_after_its_runtime(struct ktest *t)
{
    sched_env env;
    struct root_domain rd = {};
    cpumask_set_cpu(0, &rd.span);
    env.rq->rd = &rd;
    raw_spin_lock_init(&def_rt_bandwidth.rt_runtime_lock);
    def_rt_bandwidth.rt_period = 1000000000;
    def_rt_bandwidth.rt_runtime = 950000000;
    def_rt_bandwidth.rt_period_active = 1;
    env.rq->rt.rt_runtime = 950000000;
    env.rq->rt.rt_time = 0;
    env.rq->rt.rt_throttled = 0;

    fake_task f;
    env.make_task(&f, SCHED_FIFO, 50);
    env.set_clock(0);
    rt_sched_class.enqueue_task(env.rq, &f.task, ENQUEUE_WAKEUP);
    env.rq->curr = rt_sched_class.pick_next_task(env.rq, &env.idle.task);
    KTEST_ASSERT_TRUE(t, env.rq->curr == &f.task);
    KTEST_EXPECT_EQ(t, env.rq->nr_running, 1u);

    int prints = deferred_prints;
    int ticks = 0;
    while (!test_tsk_need_resched(&f.task) && ticks < 2000) {
        env.advance(TICK_NS);
        rt_sched_class.task_tick(env.rq, &f.task, 0);
        ticks++;
    }
    // Throttled on the first tick past 950 ms: the class leaves the count.
    KTEST_EXPECT_EQ(t, ticks, 951);
    KTEST_EXPECT_EQ(t, env.rq->rt.rt_throttled, 1);
    KTEST_EXPECT_EQ(t, env.rq->nr_running, 0u);
    KTEST_EXPECT_TRUE(t, rt_sched_class.pick_next_task(env.rq, &f.task) == nullptr);
    KTEST_EXPECT_EQ(t, f.task.se.sum_exec_runtime, 951 * TICK_NS);
    // "sched: RT throttling activated", printed once per boot.
    KTEST_EXPECT_LE(t, deferred_prints - prints, 1);

    // The period boundary refills a period's runtime and lets it run again.
    // The timer runs from its interrupt, without the runqueue lock.
    raw_spin_unlock(&env.rq->lock);
    int idle = do_sched_rt_period_timer(1);
    raw_spin_lock(&env.rq->lock);
    KTEST_EXPECT_EQ(t, idle, 0);
    KTEST_EXPECT_EQ(t, env.rq->rt.rt_throttled, 0);
    KTEST_EXPECT_EQ(t, env.rq->rt.rt_time, 1 * TICK_NS);
    KTEST_EXPECT_EQ(t, env.rq->nr_running, 1u);
    env.rq->curr = &env.idle.task;
    clear_tsk_need_resched(&f.task);
    KTEST_EXPECT_TRUE(t, rt_sched_class.pick_next_task(env.rq, &env.idle.task) == &f.task);
    env.rq->curr = &f.task;

    // Throttled again in the next period, without a second message.
    prints = deferred_prints;
    ticks = 0;
    while (!test_tsk_need_resched(&f.task) && ticks < 2000) {
        env.advance(TICK_NS);
        rt_sched_class.task_tick(env.rq, &f.task, 0);
        ticks++;
    }
    KTEST_EXPECT_EQ(t, ticks, 950);
    KTEST_EXPECT_EQ(t, env.rq->rt.rt_throttled, 1);
    KTEST_EXPECT_EQ(t, deferred_prints, prints);
    def_rt_bandwidth.rt_period_active = 0;
}

static const struct ktest_case rt_cases[] = {
    KTEST_CASE(round_robin_slices_alternate),
    KTEST_CASE(fifo_task_throttled_after_its_runtime),
    {},
};
KTEST_SUITE(sched_rt, rt_cases);
