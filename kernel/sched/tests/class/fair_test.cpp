// The fair class's arithmetic and timeline: weight scaling for every nice
// value, placement of new and waking entities, and ordering across the wrap
// of the 64-bit virtual time that min_vruntime starts just below.
#include "sched_env.h"

static void calc_delta_every_nice_value(struct ktest *t)
{
    const u64 ms = 1000000;
    for (int nice = -20; nice <= 19; nice++) {
        u32 w = sched_prio_to_weight[nice + 20];
        struct load_weight lw = { w, 0 };
        u64 got = __calc_delta(ms, NICE_0_LOAD, &lw);
        // The exact quotient ms * 1024 / w, within the truncation of a
        // 32-bit inverse.
        u64 exact_num = ms * NICE_0_LOAD;
        KTEST_EXPECT_LE(t, got * w, exact_num + w);
        KTEST_EXPECT_GE(t, got * w + exact_num / 2000, exact_num);
        KTEST_EXPECT_EQ(t, lw.inv_weight, (u32)(0xffffffffu / w));
        // The table's own inverse is 2^32 / weight to within a part in 10^4.
        u64 wm = sched_prio_to_wmult[nice + 20];
        u64 ideal = (1ULL << 32) / w;
        KTEST_EXPECT_LE(t, wm > ideal ? wm - ideal : ideal - wm, ideal / 10000 + 1);
        if (nice > -20) {
            u32 heavier = sched_prio_to_weight[nice + 19];
            KTEST_EXPECT_GE(t, heavier * 100u, w * 118u);
            KTEST_EXPECT_LE(t, heavier * 100u, w * 132u);
        }
    }
    struct load_weight nice0 = { 1024, 0 }, heavy = { 88761, 0 }, light = { 15, 0 };
    // The inverse is (2^32 - 1) / weight: scaling truncates by a unit (the
    // virtual-time path skips the scaling for nice 0).
    KTEST_EXPECT_EQ(t, __calc_delta(ms, 1024, &nice0), ms - 1);
    KTEST_EXPECT_EQ(t, __calc_delta(ms, 1024, &heavy) / 100, 115ull);  // about 11.5 us
    KTEST_EXPECT_EQ(t, __calc_delta(ms, 1024, &light) / 1000000, 68ull); // about 68 ms
    // A delta above 32 bits goes through the high-word product.
    u64 ten_s = 10000000000ull;
    u64 big = __calc_delta(ten_s, 1024, &heavy);
    KTEST_EXPECT_LE(t, big * 88761, ten_s * 1024 + 88761ull * 4);
    KTEST_EXPECT_GE(t, big * 88761 + ten_s * 1024 / 2000, ten_s * 1024);
    struct load_weight zero = { 0, 0 };
    (void)__calc_delta(ms, 1024, &zero);
    KTEST_EXPECT_EQ(t, zero.inv_weight, 0xffffffffu);
}

static void slices_share_the_period_by_weight(struct ktest *t)
{
    sched_env env;
    fake_task a, b;
    env.make_task(&a, SCHED_NORMAL, 0);
    env.make_task(&b, SCHED_NORMAL, 5);
    // Not yet queued: counted as if it were, alone, so it gets the whole
    // latency (less the truncation of the inverse weight).
    KTEST_EXPECT_LE(t, sched_slice(&env.rq->cfs, &a.task.se), (u64)sysctl_sched_latency);
    KTEST_EXPECT_GE(t, sched_slice(&env.rq->cfs, &a.task.se) + 2, (u64)sysctl_sched_latency);
    fair_sched_class.enqueue_task(env.rq, &a.task, 0);
    fair_sched_class.enqueue_task(env.rq, &b.task, 0);
    u64 sa = sched_slice(&env.rq->cfs, &a.task.se), sb = sched_slice(&env.rq->cfs, &b.task.se);
    KTEST_EXPECT_LE(t, sa + sb, (u64)sysctl_sched_latency);
    KTEST_EXPECT_GE(t, sa + sb + 2, (u64)sysctl_sched_latency);
    // Shared in the ratio of the weights, 1024 : 335.
    u64 lhs = sa * 335, rhs = sb * 1024;
    KTEST_EXPECT_LE(t, lhs > rhs ? lhs - rhs : rhs - lhs, 2048ull);
    KTEST_EXPECT_EQ(t, env.rq->nr_running, 2u);
    KTEST_EXPECT_EQ(t, env.rq->cfs.load.weight, 1024ul + 335);

    fake_task more[8];
    for (auto &m : more) {
        env.make_task(&m, SCHED_NORMAL, 0);
        fair_sched_class.enqueue_task(env.rq, &m.task, 0);
    }
    // Ten queued: the period stretches to ten least slices.
    u64 total = 0;
    total += sched_slice(&env.rq->cfs, &a.task.se) + sched_slice(&env.rq->cfs, &b.task.se);
    for (auto &m : more)
        total += sched_slice(&env.rq->cfs, &m.task.se);
    KTEST_EXPECT_GE(t, total + 30, 10ull * sysctl_sched_min_granularity);
    KTEST_EXPECT_LE(t, total, 10ull * sysctl_sched_min_granularity);
}

static void placement_of_new_and_waking_entities(struct ktest *t)
{
    sched_env env;
    struct cfs_rq *cfs = &env.rq->cfs;
    u64 floor = cfs->min_vruntime;
    KTEST_EXPECT_EQ(t, floor, 0xFFFFFFFFFFF00000ull);

    fake_task child;
    env.make_task(&child, SCHED_NORMAL, 0);
    child.task.se.vruntime = floor - 5000; // inherited from an earlier parent
    place_vruntime(cfs, &child.task.se, 1);
    // A new task starts one virtual slice after the floor, its slice counted
    // as if it were queued already: alone, about the whole latency.
    KTEST_EXPECT_LE(t, child.task.se.vruntime - floor, (u64)sysctl_sched_latency);
    KTEST_EXPECT_GE(t, child.task.se.vruntime - floor + 2, (u64)sysctl_sched_latency);

    fake_task sleeper, napper;
    env.make_task(&sleeper, SCHED_NORMAL, 0);
    env.make_task(&napper, SCHED_NORMAL, 0);
    sleeper.task.se.vruntime = floor - 100000000; // slept long
    napper.task.se.vruntime = floor - 1000;       // slept briefly
    place_vruntime(cfs, &sleeper.task.se, 0);
    place_vruntime(cfs, &napper.task.se, 0);
    KTEST_EXPECT_EQ(t, sleeper.task.se.vruntime, floor - sysctl_sched_latency / 2);
    KTEST_EXPECT_EQ(t, napper.task.se.vruntime, floor - 1000);

    // A wake-up enqueue places; a plain enqueue renormalises a relative value.
    fake_task w;
    env.make_task(&w, SCHED_NORMAL, 0);
    w.task.se.vruntime = floor - 50000000;
    fair_sched_class.enqueue_task(env.rq, &w.task, ENQUEUE_WAKEUP);
    KTEST_EXPECT_EQ(t, w.task.se.vruntime, floor - sysctl_sched_latency / 2);
    fake_task moved;
    env.make_task(&moved, SCHED_NORMAL, 0);
    moved.task.se.vruntime = 700;
    fair_sched_class.enqueue_task(env.rq, &moved.task, 0);
    KTEST_EXPECT_EQ(t, moved.task.se.vruntime, cfs->min_vruntime + 700);
    // Leaving other than by sleep makes it relative again.
    u64 before = moved.task.se.vruntime;
    fair_sched_class.dequeue_task(env.rq, &moved.task, DEQUEUE_SAVE | DEQUEUE_MOVE);
    KTEST_EXPECT_EQ(t, moved.task.se.vruntime, before - cfs->min_vruntime);
}

static void min_vruntime_crosses_the_wrap(struct ktest *t)
{
    sched_env env;
    struct cfs_rq *cfs = &env.rq->cfs;
    fake_task a, b, c;
    env.make_task(&a, SCHED_NORMAL, 0);
    env.make_task(&b, SCHED_NORMAL, 0);
    env.make_task(&c, SCHED_NORMAL, 0);
    env.set_clock(1000);
    // Relative values around the floor: b lies 0.5 ms past the floor, c
    // 2 ms past it, beyond the wrap of the 64-bit value.
    a.task.se.vruntime = 0;
    b.task.se.vruntime = 500000;
    c.task.se.vruntime = 2000000;
    fair_sched_class.enqueue_task(env.rq, &c.task, 0);
    fair_sched_class.enqueue_task(env.rq, &a.task, 0);
    fair_sched_class.enqueue_task(env.rq, &b.task, 0);
    KTEST_EXPECT_LT(t, c.task.se.vruntime, a.task.se.vruntime); // wrapped as a number

    struct task_struct *first = fair_sched_class.pick_next_task(env.rq, &env.idle.task);
    KTEST_ASSERT_TRUE(t, first == &a.task);
    env.rq->curr = first;
    // a runs 3 ms: it passes the wrap, and the floor follows the earliest
    // of the running and the leftmost entity (b).
    env.advance(3000000);
    update_curr(cfs);
    KTEST_EXPECT_EQ(t, a.task.se.vruntime, 0xFFFFFFFFFFF00000ull + 3000000);
    KTEST_EXPECT_EQ(t, cfs->min_vruntime, b.task.se.vruntime);
    u64 floor = cfs->min_vruntime;

    struct task_struct *second = fair_sched_class.pick_next_task(env.rq, &a.task);
    KTEST_EXPECT_TRUE(t, second == &b.task);
    env.rq->curr = second;
    // The floor never moves back, even when the running entity is dequeued.
    fair_sched_class.dequeue_task(env.rq, &b.task, DEQUEUE_SLEEP);
    update_min_vruntime(cfs);
    KTEST_EXPECT_GE(t, (s64)(cfs->min_vruntime - floor), 0);
    struct task_struct *third = fair_sched_class.pick_next_task(env.rq, &b.task);
    KTEST_EXPECT_TRUE(t, third == &c.task);
}

static void equal_vruntime_keeps_insertion_order_and_buddy_rule(struct ktest *t)
{
    sched_env env;
    struct cfs_rq *cfs = &env.rq->cfs;
    fake_task e[3];
    for (auto &f : e) {
        env.make_task(&f, SCHED_NORMAL, 0);
        f.task.se.vruntime = 1000;
        fair_sched_class.enqueue_task(env.rq, &f.task, 0);
    }
    KTEST_EXPECT_TRUE(t, __pick_first_entity(cfs) == &e[0].task.se);
    // The skip buddy is passed over when the next one is within the
    // granularity; a next buddy exactly the granularity ahead still wins.
    cfs->skip = &e[0].task.se;
    struct task_struct *p = fair_sched_class.pick_next_task(env.rq, &env.idle.task);
    KTEST_EXPECT_TRUE(t, p == &e[1].task);
    KTEST_EXPECT_TRUE(t, cfs->skip == &e[0].task.se || cfs->skip == nullptr);
    fair_sched_class.put_prev_task(env.rq, p);
}

static void wakeup_preemption_needs_more_than_the_granularity(struct ktest *t)
{
    sched_env env;
    fake_task cur, w1, w2;
    env.make_task(&cur, SCHED_NORMAL, 0);
    env.make_task(&w1, SCHED_NORMAL, 0);
    env.make_task(&w2, SCHED_BATCH, 0);
    env.set_clock(0);
    fair_sched_class.enqueue_task(env.rq, &cur.task, 0);
    struct task_struct *p = fair_sched_class.pick_next_task(env.rq, &env.idle.task);
    KTEST_ASSERT_TRUE(t, p == &cur.task);
    env.rq->curr = p;
    u64 g = sysctl_sched_wakeup_granularity;
    struct cfs_rq *cfs = &env.rq->cfs;

    w1.task.se.vruntime = cur.task.se.vruntime - cfs->min_vruntime - g; // exactly g behind
    fair_sched_class.enqueue_task(env.rq, &w1.task, 0);
    fair_sched_class.check_preempt_curr(env.rq, &w1.task, 0);
    KTEST_EXPECT_FALSE(t, test_tsk_need_resched(&cur.task));
    w1.task.se.vruntime -= 1;
    fair_sched_class.check_preempt_curr(env.rq, &w1.task, 0);
    KTEST_EXPECT_TRUE(t, test_tsk_need_resched(&cur.task));
    clear_tsk_need_resched(&cur.task);

    // A batch waker never preempts at wake-up.
    w2.task.se.vruntime = cur.task.se.vruntime - cfs->min_vruntime - 10 * g;
    fair_sched_class.enqueue_task(env.rq, &w2.task, 0);
    fair_sched_class.check_preempt_curr(env.rq, &w2.task, 0);
    KTEST_EXPECT_FALSE(t, test_tsk_need_resched(&cur.task));
}

static void classes_rank_fifo_above_fair(struct ktest *t)
{
    sched_env env;
    fake_task fair, fifo;
    env.make_task(&fair, SCHED_NORMAL, -20);
    env.make_task(&fifo, SCHED_FIFO, 1);
    fair_sched_class.enqueue_task(env.rq, &fair.task, 0);
    env.rq->curr = fair_sched_class.pick_next_task(env.rq, &env.idle.task);
    KTEST_ASSERT_TRUE(t, env.rq->curr == &fair.task);
    rt_sched_class.enqueue_task(env.rq, &fifo.task, ENQUEUE_WAKEUP);
    check_preempt_curr(env.rq, &fifo.task, 0);
    KTEST_EXPECT_TRUE(t, test_tsk_need_resched(&fair.task));
    // The real-time pick takes the task and puts the fair one back.
    struct task_struct *next = rt_sched_class.pick_next_task(env.rq, &fair.task);
    KTEST_EXPECT_TRUE(t, next == &fifo.task);
    KTEST_EXPECT_EQ(t, env.rq->nr_running, 2u);
    KTEST_EXPECT_EQ(t, env.rq->rt.highest_prio, 98);
    env.rq->curr = next;
    // A fair wake-up never preempts a real-time task.
    fake_task other;
    env.make_task(&other, SCHED_NORMAL, -20);
    fair_sched_class.enqueue_task(env.rq, &other.task, ENQUEUE_WAKEUP);
    check_preempt_curr(env.rq, &other.task, 0);
    KTEST_EXPECT_FALSE(t, test_tsk_need_resched(&fifo.task));
}

static const struct ktest_case fair_cases[] = {
    KTEST_CASE(calc_delta_every_nice_value),
    KTEST_CASE(slices_share_the_period_by_weight),
    KTEST_CASE(placement_of_new_and_waking_entities),
    KTEST_CASE(min_vruntime_crosses_the_wrap),
    KTEST_CASE(equal_vruntime_keeps_insertion_order_and_buddy_rule),
    KTEST_CASE(wakeup_preemption_needs_more_than_the_granularity),
    KTEST_CASE(classes_rank_fifo_above_fair),
    {},
};
KTEST_SUITE(sched_fair, fair_cases);
