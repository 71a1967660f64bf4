// The load averages: the per-CPU fold of running plus uninterruptible
// tasks, and the three averages rising to n x 2048 (rounded up while
// rising) and falling back to 0 (rounded down).
#include "sched_env.h"

extern "C" {
extern unsigned long avenrun[3];
extern atomic_t calc_load_tasks;
extern unsigned long calc_load_update;
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
}

static void averages_reach_the_active_count_exactly(struct ktest *t)
{
    static const unsigned long factors[] = { 1884, 2014, 2037 };
    for (unsigned long e : factors) {
        for (unsigned long n = 1; n <= 3; n++) {
            unsigned long target = n * 2048, load = 0;
            int steps = 0;
            while (load != target && steps < 10000) {
                unsigned long next = calc_load(load, e, target);
                KTEST_ASSERT_GT(t, next, load);
                KTEST_ASSERT_LE(t, next, target);
                load = next;
                steps++;
            }
            KTEST_EXPECT_EQ(t, load, target);
            // Steady stays; falling rounds down and reaches 0.
            KTEST_EXPECT_EQ(t, calc_load(load, e, target), target);
            while (load && steps < 20000) {
                unsigned long next = calc_load(load, e, 0);
                KTEST_ASSERT_LT(t, next, load);
                load = next;
                steps++;
            }
            KTEST_EXPECT_EQ(t, load, 0ul);
        }
    }
    // One step from 0 towards 1.0 of the one-minute average.
    KTEST_EXPECT_EQ(t, calc_load(0, 1884, 2048), (2048ul * 164 + 2047) / 2048);
}

static void fold_counts_running_and_uninterruptible(struct ktest *t)
{
    sched_env env;
    memset(avenrun, 0, sizeof(avenrun));
    atomic_set(&calc_load_tasks, 0);
    jiffies = 100;
    calc_load_update = 100 + 5001;
    env.rq->calc_load_update = calc_load_update;
    env.rq->nr_running = 1;
    env.rq->nr_uninterruptible = 1;

    // Before the fold is due nothing moves.
    calc_global_load_tick(env.rq);
    calc_global_load(1);
    KTEST_EXPECT_EQ(t, atomic_read(&calc_load_tasks), 0);

    unsigned long prev = 0;
    for (int round = 0; round < 200; round++) {
        jiffies = calc_load_update;
        calc_global_load_tick(env.rq);
        calc_global_load(1); // the global fold waits ten ticks for the CPUs
        KTEST_ASSERT_EQ(t, avenrun[0], prev);
        jiffies = jiffies + 10;
        calc_global_load(1);
        KTEST_ASSERT_EQ(t, atomic_read(&calc_load_tasks), 2);
        KTEST_ASSERT_GE(t, avenrun[0], prev);
        prev = avenrun[0];
    }
    KTEST_EXPECT_EQ(t, avenrun[0], 4096ul);
    KTEST_EXPECT_LT(t, avenrun[2], 4096ul);
    unsigned long loads[3];
    get_avenrun(loads, 0, 0);
    KTEST_EXPECT_EQ(t, loads[0], 4096ul);

    // A task that leaves is folded as a change of one.
    env.rq->nr_running = 0;
    KTEST_EXPECT_EQ(t, calc_load_fold_active(env.rq, 0), -1l);
    KTEST_EXPECT_EQ(t, calc_load_fold_active(env.rq, 0), 0l);
}

static const struct ktest_case loadavg_cases[] = {
    KTEST_CASE(averages_reach_the_active_count_exactly),
    KTEST_CASE(fold_counts_running_and_uninterruptible),
    {},
};
KTEST_SUITE(sched_loadavg, loadavg_cases);
