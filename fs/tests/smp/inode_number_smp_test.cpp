// Inode numbers taken on both CPUs at once: a kernel thread bound to each
// CPU waits for the other at a start line, then both take numbers as fast
// as they can.  Every number must be handed out once only, or two live
// inodes of one filesystem share a number and a tree walk takes them for
// one file.
#include <karvo/atomic.h>
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/sort.h>
#include <karvo/vmalloc.h>

#include "../../../kernel/tests/smp/two_cpus.h"

extern "C" unsigned int get_next_ino(void);

namespace {

// Several batches per CPU, so that both CPUs also meet at the shared
// counter when their batches run out.
constexpr unsigned kPerCpu = 6000;

struct taker {
    unsigned int *numbers;
    unsigned int ran_on;
    struct completion done;
};

struct race {
    atomic_t at_start;
    struct taker takers[2];
} rc;

int take_numbers(void *arg)
{
    struct taker *tk = (struct taker *)arg;
    // Neither CPU starts before the other is ready, so the runs overlap.
    atomic_inc(&rc.at_start);
    while (atomic_read(&rc.at_start) < 2)
        barrier();
    tk->ran_on = smp_processor_id();
    for (unsigned i = 0; i < kPerCpu; i++)
        tk->numbers[i] = get_next_ino();
    complete(&tk->done);
    return 0;
}

int cmp_uint(const void *a, const void *b)
{
    unsigned int x = *(const unsigned int *)a, y = *(const unsigned int *)b;
    return x < y ? -1 : x > y;
}

void numbers_taken_on_both_cpus_never_repeat(struct ktest *t)
{
    if (!both_online(t))
        return;
    unsigned int *all = (unsigned int *)vmalloc(2 * kPerCpu * sizeof(*all));
    KTEST_ASSERT_NOT_NULL(t, all);
    atomic_set(&rc.at_start, 0);
    struct task_struct *k[2];
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        struct taker *tk = &rc.takers[cpu];
        tk->numbers = all + cpu * kPerCpu;
        tk->ran_on = ~0u;
        init_completion(&tk->done);
        k[cpu] = kthread_create_on_cpu(take_numbers, tk, cpu, "ino_taker/%u");
    }
    if (IS_ERR_OR_NULL(k[0]) || IS_ERR_OR_NULL(k[1])) {
        KTEST_FAIL(t, "kthread_create_on_cpu failed");
        for (struct task_struct *kt : k)
            if (!IS_ERR_OR_NULL(kt))
                kthread_stop(kt);
        vfree(all);
        return;
    }
    for (struct task_struct *kt : k)
        wake_up_process(kt);
    for (unsigned cpu = 0; cpu < 2; cpu++)
        wait_for_completion(&rc.takers[cpu].done);

    for (unsigned cpu = 0; cpu < 2; cpu++) {
        const unsigned int *n = rc.takers[cpu].numbers;
        KTEST_EXPECT_EQ(t, rc.takers[cpu].ran_on, cpu);
        // One CPU's numbers only grow: its batches come from a counter
        // that only grows, and it walks each batch upwards.
        unsigned int falls = 0, zeros = 0;
        for (unsigned i = 0; i < kPerCpu; i++) {
            zeros += n[i] == 0;
            falls += i > 0 && n[i] <= n[i - 1];
        }
        KTEST_EXPECT_EQ(t, zeros, 0u);
        KTEST_EXPECT_EQ(t, falls, 0u);
    }

    sort(all, 2 * kPerCpu, sizeof(*all), cmp_uint, nullptr);
    unsigned int repeats = 0, first = 0;
    for (unsigned i = 1; i < 2 * kPerCpu; i++) {
        if (all[i] == all[i - 1] && repeats++ == 0)
            first = all[i];
    }
    if (repeats) {
        ktest_log_str(t, "first number handed out twice: ");
        ktest_log_u64(t, first);
    }
    KTEST_EXPECT_EQ(t, repeats, 0u);
    vfree(all);
}

const struct ktest_case inode_number_smp_cases[] = {
    KTEST_CASE(numbers_taken_on_both_cpus_never_repeat),
    {},
};

} // namespace

KTEST_SUITE_FULL(inode_number_smp, inode_number_smp_cases, bring_up_cpu1, nullptr);
