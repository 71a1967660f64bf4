// Per-entity load tracking: the decayed sums over 1, 32 and 345 periods,
// the contribution of a task that runs half of every period, and the
// decay of a sleeper.
#include "sched_env.h"

static const u64 PERIOD_NS = 1024 * 1024;

static void runnable_contrib_table_points(struct ktest *t)
{
    static const struct {
        u64 n;
        u64 contrib;
    } rows[] = { { 0, 0 }, { 1, 1002 }, { 32, 23371 }, { 64, 35056 }, { 345, 47742 }, { 1000, 47742 },
                 { 1ull << 40, 47742 } };
    for (auto &r : rows)
        KTEST_EXPECT_EQ(t, __compute_runnable_contrib(r.n), r.contrib);
    // Between the table's points the value grows with n and stays below the
    // limit.
    u64 prev = 0;
    for (u64 n = 1; n < 345; n++) {
        u64 c = __compute_runnable_contrib(n);
        KTEST_EXPECT_GE(t, c, prev);
        KTEST_EXPECT_LT(t, c, 47742ull);
        prev = c;
    }
}

static void decay_halves_every_32_periods(struct ktest *t)
{
    const u64 v = 1000000;
    // Whole half-lives are shifts, then entry 0 (2^32 - 1) rounds down by one.
    KTEST_EXPECT_EQ(t, decay_load(v, 32), v / 2 - 1);
    KTEST_EXPECT_EQ(t, decay_load(v, 64), v / 4 - 1);
    u64 one = decay_load(v, 1);
    KTEST_EXPECT_LT(t, one, v);
    KTEST_EXPECT_GT(t, one, v * 978 / 1000); // y = 0.9786
    KTEST_EXPECT_EQ(t, decay_load(v, 2016), v >> 63);
    KTEST_EXPECT_EQ(t, decay_load(1ull << 62, 2017), 0ull);
    // Entry 0 is 2^32 - 1: multiplying by it rounds the sum down by one.
    KTEST_EXPECT_EQ(t, decay_load(v, 0), v - 1);
}

// Runs an entity of weight 1024 for `periods` whole periods from a fresh,
// aligned start; `busy` of each 1024 units it is running and runnable.
static struct sched_avg run_periods(u64 periods, u64 busy_units)
{
    struct sched_avg sa = {};
    u64 now = 1; // last_update_time 0 means detached; start just after it
    sa.last_update_time = now;
    for (u64 i = 0; i < periods; i++) {
        if (busy_units)
            accumulate_sched_avg(now + busy_units * 1024, &sa, 1024, 1, nullptr), now += busy_units * 1024;
        if (busy_units < 1024)
            accumulate_sched_avg(now + (1024 - busy_units) * 1024, &sa, 0, 0, nullptr),
                now += (1024 - busy_units) * 1024;
    }
    return sa;
}

static void sums_after_1_32_and_345_periods(struct ktest *t)
{
    // Fully busy: after n periods the sum is 1024 times the contribution of
    // n periods; an average computed right at a period boundary lies about
    // one period's decay (2%) below the weight.
    static const struct {
        u64 periods;
        unsigned long min_avg, max_avg;
    } rows[] = { { 1, 20, 24 }, { 32, 495, 512 }, { 345, 1000, 1024 }, { 1000, 1000, 1024 } };
    for (auto &r : rows) {
        struct sched_avg sa = run_periods(r.periods, 1024);
        KTEST_EXPECT_GE(t, sa.load_avg, r.min_avg);
        KTEST_EXPECT_LE(t, sa.load_avg, r.max_avg);
        KTEST_EXPECT_GE(t, sa.util_avg, r.min_avg);
        KTEST_EXPECT_LE(t, sa.util_avg, r.max_avg);
        KTEST_EXPECT_LE(t, sa.load_sum, 47742ull * 1024);
    }
}

static void half_busy_task_contributes_half(struct ktest *t)
{
    struct sched_avg sa = run_periods(400, 512);
    KTEST_EXPECT_GE(t, sa.util_avg, 490ul);
    KTEST_EXPECT_LE(t, sa.util_avg, 540ul);
    KTEST_EXPECT_GE(t, sa.load_avg, 490ul);
    KTEST_EXPECT_LE(t, sa.load_avg, 540ul);
}

static void short_update_and_clock_going_back(struct ktest *t)
{
    struct sched_avg sa = {};
    sa.last_update_time = 5000000;
    sa.period_contrib = 100;
    KTEST_EXPECT_EQ(t, accumulate_sched_avg(5000000 + 1023, &sa, 1024, 1, nullptr), 0);
    KTEST_EXPECT_EQ(t, sa.last_update_time, 5000000ull);
    KTEST_EXPECT_EQ(t, sa.load_sum, 0ull);
    accumulate_sched_avg(4000000, &sa, 1024, 1, nullptr);
    KTEST_EXPECT_EQ(t, sa.last_update_time, 4000000ull);
    KTEST_EXPECT_EQ(t, sa.load_sum, 0ull);
}

static void sleeper_decays_by_half_in_32_periods(struct ktest *t)
{
    struct sched_avg sa = run_periods(400, 1024);
    unsigned long before = sa.load_avg;
    u64 now = sa.last_update_time;
    accumulate_sched_avg(now + 32 * PERIOD_NS, &sa, 0, 0, nullptr);
    KTEST_EXPECT_GE(t, sa.load_avg, before / 2 - 2);
    KTEST_EXPECT_LE(t, sa.load_avg, before / 2 + 2);
    accumulate_sched_avg(sa.last_update_time + 2100 * PERIOD_NS, &sa, 0, 0, nullptr);
    KTEST_EXPECT_EQ(t, sa.load_avg, 0ul);
}

static void new_task_starts_fully_loaded(struct ktest *t)
{
    sched_env env;
    fake_task f;
    env.make_task(&f, SCHED_NORMAL, 0);
    init_entity_runnable_average(&f.task.se);
    KTEST_EXPECT_EQ(t, f.task.se.avg.load_avg, 1024ul);
    KTEST_EXPECT_EQ(t, f.task.se.avg.load_sum, 1024ull * 47742);
    post_init_entity_util_avg(&f.task.se);
    KTEST_EXPECT_EQ(t, f.task.se.avg.util_avg, 512ul);
    // Attached: the runqueue carries its averages.
    KTEST_EXPECT_EQ(t, env.rq->cfs.avg.util_avg, 512ul);

    fake_task g;
    env.make_task(&g, SCHED_NORMAL, 0);
    init_entity_runnable_average(&g.task.se);
    env.rq->cfs.avg.util_avg = 1023;
    post_init_entity_util_avg(&g.task.se);
    KTEST_EXPECT_EQ(t, g.task.se.avg.util_avg, 0ul);

    // A new real-time task is stamped, not attached.
    fake_task r;
    env.make_task(&r, SCHED_FIFO, 10);
    init_entity_runnable_average(&r.task.se);
    env.set_clock(777000);
    unsigned long rq_load = env.rq->cfs.avg.load_avg;
    post_init_entity_util_avg(&r.task.se);
    KTEST_EXPECT_EQ(t, r.task.se.avg.last_update_time, 777000ull);
    KTEST_EXPECT_EQ(t, env.rq->cfs.avg.load_avg, rq_load);
}

static const struct ktest_case pelt_cases[] = {
    KTEST_CASE(runnable_contrib_table_points),
    KTEST_CASE(decay_halves_every_32_periods),
    KTEST_CASE(sums_after_1_32_and_345_periods),
    KTEST_CASE(half_busy_task_contributes_half),
    KTEST_CASE(short_update_and_clock_going_back),
    KTEST_CASE(sleeper_decays_by_half_in_32_periods),
    KTEST_CASE(new_task_starts_fully_loaded),
    {},
};
KTEST_SUITE(sched_pelt, pelt_cases);
