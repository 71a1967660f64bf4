// Per-CPU counters against exact counts on two CPUs, the fold at the batch,
// the rough and exact comparisons, the CPU-dead fold; floating proportions
// across periods.
#include <karvo/flex_proportions.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>
#include <karvo/list.h>
#include <karvo/percpu.h>
#include <karvo/percpu_counter.h>

#include "lib_env.h"

extern "C" struct list_head percpu_counters;

namespace {

s32 delta(struct percpu_counter *fbc, unsigned int cpu)
{
    return *per_cpu_ptr(fbc->counters, cpu);
}

void folds_at_the_batch(struct ktest *t)
{
    lib_test_boot boot;
    KTEST_EXPECT_EQ(t, percpu_counter_batch, 32);
    struct percpu_counter fbc;
    KTEST_ASSERT_EQ(t, percpu_counter_init(&fbc, 5, GFP_KERNEL), 0);
    KTEST_EXPECT_TRUE(t, lib_list_holds(&percpu_counters, &fbc.list));
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 5);

    for (int i = 0; i < 31; i++)
        percpu_counter_inc(&fbc);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 5);
    KTEST_EXPECT_EQ(t, delta(&fbc, 0), 31);
    percpu_counter_inc(&fbc);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 37);
    KTEST_EXPECT_EQ(t, delta(&fbc, 0), 0);

    // Downwards the fold comes at -batch, at once from a zero delta.
    percpu_counter_add(&fbc, -32);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 5);
    KTEST_EXPECT_EQ(t, delta(&fbc, 0), 0);
    percpu_counter_sub(&fbc, 31);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 5);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), -26);
    KTEST_EXPECT_EQ(t, percpu_counter_sum_positive(&fbc), 0);
    // A large amount folds whole, 64-bit.
    percpu_counter_add(&fbc, 0x100000000LL);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), 0x100000000LL - 26);

    percpu_counter_set(&fbc, 7);
    KTEST_EXPECT_EQ(t, delta(&fbc, 0), 0);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), 7);

    percpu_counter_destroy(&fbc);
    KTEST_EXPECT_FALSE(t, lib_list_holds(&percpu_counters, &fbc.list));
    KTEST_EXPECT_FALSE(t, percpu_counter_initialized(&fbc));
    percpu_counter_destroy(&fbc);
}

#ifdef KARVO_BARE
void two_cpus_sum_to_the_exact_count(struct ktest *t)
{
    alloc_test_boot boot;
    // The suites boot with CPU 1 possible but not yet up.
    __cpumask_set_cpu(1, &__cpu_online_mask);
    struct percpu_counter fbc;
    KTEST_ASSERT_EQ(t, percpu_counter_init(&fbc, 0, GFP_KERNEL), 0);
    s64 exact = 0;
    unsigned long seed = 5;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245u + 12345u;
        unsigned int cpu = (seed >> 16) & 1;
        s64 amount = (s64)((seed >> 20) % 41) - 20;
        boot.become_cpu(cpu);
        percpu_counter_add(&fbc, amount);
        exact += amount;
        s64 rough = percpu_counter_read(&fbc);
        if (rough - exact > 64 || exact - rough > 64) {
            KTEST_FAIL(t, "a rough read is off by more than batch x CPUs");
            break;
        }
        for (unsigned int c = 0; c < 2; c++)
            if (delta(&fbc, c) >= 32 || delta(&fbc, c) <= -32) {
                KTEST_FAIL(t, "a delta reached the batch without folding");
                break;
            }
    }
    boot.become_cpu(0);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), exact);

    // CPU 1 goes: its delta moves into the count, the sum stays.
    boot.become_cpu(1);
    do {
        percpu_counter_add(&fbc, 3);
        exact += 3;
    } while (!delta(&fbc, 1));
    boot.become_cpu(0);
    s32 left = delta(&fbc, 1);
    s64 count = percpu_counter_read(&fbc);
    KTEST_EXPECT_NE(t, left, 0);
    __cpumask_clear_cpu(1, &__cpu_online_mask);
    KTEST_EXPECT_EQ(t, percpu_counter_cpu_dead(1), 0);
    KTEST_EXPECT_EQ(t, delta(&fbc, 1), 0);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), count + left);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), exact);
    KTEST_EXPECT_EQ(t, percpu_counter_batch, 32);
    percpu_counter_destroy(&fbc);
}

void compare_rough_then_exact(struct ktest *t)
{
    alloc_test_boot boot;
    __cpumask_set_cpu(1, &__cpu_online_mask);
    struct percpu_counter fbc;
    KTEST_ASSERT_EQ(t, percpu_counter_init(&fbc, 1000, GFP_KERNEL), 0);
    // A delta beyond what a CPU may hold shows which value decided.
    *per_cpu_ptr(fbc.counters, 1) = -200;
    // 100 apart, more than 32 x 2: the rough count decides.
    KTEST_EXPECT_EQ(t, __percpu_counter_compare(&fbc, 900, 32), 1);
    // 10 apart: the exact sum, 800, decides.
    KTEST_EXPECT_EQ(t, __percpu_counter_compare(&fbc, 990, 32), -1);
    *per_cpu_ptr(fbc.counters, 1) = -10;
    KTEST_EXPECT_EQ(t, percpu_counter_compare(&fbc, 990), 0);
    KTEST_EXPECT_EQ(t, percpu_counter_compare(&fbc, 989), 1);
    KTEST_EXPECT_EQ(t, percpu_counter_compare(&fbc, 2000), -1);
    percpu_counter_destroy(&fbc);
}

#endif

void proportions_age_by_period(struct ktest *t)
{
    lib_test_boot boot;
    struct fprop_global p;
    KTEST_ASSERT_EQ(t, fprop_global_init(&p, GFP_KERNEL), 0);
    // Nothing counted: no new period.
    KTEST_EXPECT_FALSE(t, fprop_new_period(&p, 1));
    KTEST_EXPECT_EQ(t, p.period, 0u);

    struct fprop_local_single a, b;
    fprop_local_init_single(&a);
    fprop_local_init_single(&b);
    for (int i = 0; i < 60; i++)
        __fprop_inc_single(&p, &a);
    for (int i = 0; i < 39; i++)
        __fprop_inc_single(&p, &b);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 100);

    unsigned long num, den;
    fprop_fraction_single(&p, &a, &num, &den);
    KTEST_EXPECT_EQ(t, num, 60ul);

    // One period halves the global count.
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 1));
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 50);
    KTEST_EXPECT_EQ(t, p.period, 1u);
    fprop_fraction_single(&p, &a, &num, &den);
    KTEST_EXPECT_EQ(t, num, 30ul);
    KTEST_EXPECT_EQ(t, a.period, 1u);

    // Forty periods leave a participant nothing.
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 39));
    __fprop_inc_single(&p, &b);
    KTEST_EXPECT_EQ(t, b.events, 1ul);
    fprop_fraction_single(&p, &a, &num, &den);
    KTEST_EXPECT_EQ(t, num, 0ul);

    // 64 periods and more empty the global count; 0 of 0 reads as 0 of 1.
    for (int i = 0; i < 9; i++)
        __fprop_inc_single(&p, &b);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 10);
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 64));
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 0);
    struct fprop_local_single c;
    fprop_local_init_single(&c);
    fprop_fraction_single(&p, &c, &num, &den);
    KTEST_EXPECT_EQ(t, num, 0ul);
    KTEST_EXPECT_EQ(t, den, 1ul);
    fprop_global_destroy(&p);
}

#ifdef KARVO_BARE
// The batch of 16 of two possible CPUs is part of the arithmetic here.
void percpu_participants_and_their_limit(struct ktest *t)
{
    alloc_test_boot boot;
    struct fprop_global p;
    struct fprop_local_percpu a, b;
    KTEST_ASSERT_EQ(t, fprop_global_init(&p, GFP_KERNEL), 0);
    KTEST_ASSERT_EQ(t, fprop_local_init_percpu(&a, GFP_KERNEL), 0);
    KTEST_ASSERT_EQ(t, fprop_local_init_percpu(&b, GFP_KERNEL), 0);
    for (int i = 0; i < 200; i++)
        __fprop_inc_percpu(&p, &b);
    // A limit of a quarter: a stops gaining once its share passes it.
    for (int i = 0; i < 400; i++)
        __fprop_inc_percpu_max(&p, &a, 256);
    s64 mine = percpu_counter_sum(&a.events);
    s64 all = percpu_counter_sum(&p.events);
    KTEST_EXPECT_LT(t, mine, 100);
    KTEST_EXPECT_GT(t, mine, 40);
    KTEST_EXPECT_EQ(t, all, 201 + mine);
    // No limit at 1024 and above.
    __fprop_inc_percpu_max(&p, &a, 1024);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&a.events), mine + 1);

    // Ageing the per-CPU form goes by the rough count, 192 of b's 200 with
    // a batch of 16: 192 >> 2 stays, with the 8 still in the delta.
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 2));
    unsigned long num, den;
    KTEST_EXPECT_EQ(t, percpu_counter_read(&b.events), 192);
    fprop_fraction_percpu(&p, &b, &num, &den);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&b.events), 48 + 8);
    // Below 2 x 16 the exact sum is aged instead.
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 1));
    percpu_counter_set(&b.events, 0);
    for (int i = 0; i < 20; i++)
        __fprop_inc_percpu(&p, &b);
    KTEST_EXPECT_EQ(t, percpu_counter_read(&b.events), 16);
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 1));
    fprop_fraction_percpu(&p, &b, &num, &den);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&b.events), 10);
    KTEST_EXPECT_EQ(t, b.period, 4u);
    KTEST_EXPECT_LE(t, num, den);
    KTEST_EXPECT_TRUE(t, fprop_new_period(&p, 40));
    __fprop_inc_percpu(&p, &b);
    KTEST_EXPECT_EQ(t, percpu_counter_sum(&b.events), 1);
    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
    fprop_global_destroy(&p);
}

#endif

struct ktest_case percpu_counter_cases[] = {
    KTEST_CASE(folds_at_the_batch),
#ifdef KARVO_BARE
    KTEST_CASE(two_cpus_sum_to_the_exact_count),
    KTEST_CASE(compare_rough_then_exact),
#endif
    KTEST_CASE(proportions_age_by_period),
#ifdef KARVO_BARE
    KTEST_CASE(percpu_participants_and_their_limit),
#endif
    {},
};

} // namespace

KTEST_SUITE(percpu_counter, percpu_counter_cases);
