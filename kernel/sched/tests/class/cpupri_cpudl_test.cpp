// The CPU priority map and the deadline CPU heap under random operations,
// each checked after every step against a plain reference of what every CPU
// is running.
#include "sched_env.h"

namespace {

int level_of(int prio)
{
    if (prio == -1)
        return -1;
    // Reference mapping: any priority at or above MAX_RT_PRIO shares level 1, and a real-time
    // priority p maps to MAX_RT_PRIO - p + 1, so a smaller priority number gives a higher level;
    // with MAX_RT_PRIO 100, prio 0 gives 101 and prio 99 gives 2.
    return prio >= MAX_RT_PRIO ? 1 : MAX_RT_PRIO - prio + 1;
}

} // namespace

static void cpupri_edge_cases(struct ktest *t)
{
    sched_env env;
    struct cpupri cp;
    KTEST_ASSERT_EQ(t, cpupri_init(&cp), 0);
    KTEST_EXPECT_EQ(t, cp.cpu_to_pri[0], -1);
    KTEST_EXPECT_EQ(t, cp.cpu_to_pri[1], -1);
    cpupri_set(&cp, 0, MAX_RT_PRIO);     // no real-time work: level 1
    cpupri_set(&cp, 1, 10);              // priority 10: level 91
    fake_task f;
    env.make_task(&f, SCHED_FIFO, 49);   // prio 50, level 51
    cpumask_set_cpu(1, &f.task.cpus_allowed);
    struct cpumask lowest;
    // CPU 0 at level 1 is strictly below the task's 51 and CPU 1 at 91 is not, so the returned
    // mask holds bit 0 alone, value 1.
    KTEST_EXPECT_EQ(t, cpupri_find(&cp, &f.task, &lowest), 1);
    KTEST_EXPECT_EQ(t, cpumask_bits(&lowest)[0], 1ul);
    // 100 then 120 are the same level: nothing moves.
    cpupri_set(&cp, 0, 120);
    KTEST_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[1].count), 1);
    // All allowed CPUs at the task's level or above: nothing found.
    cpupri_set(&cp, 0, 50);
    // CPU 0 now sits at level 51, equal to the task's, and equal is not low enough.
    KTEST_EXPECT_EQ(t, cpupri_find(&cp, &f.task, &lowest), 0);
    cpupri_set(&cp, 1, -1);
    // The repeat checks that setting the same invalid value twice leaves CPU 1 out of every level
    // mask.
    cpupri_set(&cp, 1, -1);
    KTEST_EXPECT_EQ(t, cp.cpu_to_pri[1], -1);
    for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++)
        KTEST_EXPECT_FALSE(t, cpumask_test_cpu(1, &cp.pri_to_cpu[l].mask));
}

static void cpupri_random_against_reference(struct ktest *t)
{
    sched_env env;
    struct cpupri cp;
    KTEST_ASSERT_EQ(t, cpupri_init(&cp), 0);
    int ref[2] = { -1, -1 };
    lcg rnd(12345);
    fake_task f;
    env.make_task(&f, SCHED_FIFO, 1);
    for (int step = 0; step < 3000; step++) {
        int cpu = (int)rnd.below(2);
        u32 pick = rnd.below(10);
        // About one step in ten marks the CPU invalid (-1), two in ten give a priority in 100..139
        // (all level 1), and the rest give a real-time priority 0..99.
        int prio = pick == 0 ? -1 : pick < 3 ? 100 + (int)rnd.below(40) : (int)rnd.below(100);
        cpupri_set(&cp, cpu, prio);
        ref[cpu] = level_of(prio);

        for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++) {
            // n is how many reference CPUs sit at level l; both the level's counter and its mask
            // weight must equal it after every step.
            int n = (ref[0] == l) + (ref[1] == l);
            KTEST_ASSERT_EQ(t, atomic_read(&cp.pri_to_cpu[l].count), n);
            KTEST_ASSERT_EQ(t, (int)cpumask_weight(&cp.pri_to_cpu[l].mask), n);
        }
        // A task of a random priority and affinity finds the lowest level
        // strictly below its own among its allowed CPUs.
        f.task.prio = (int)rnd.below(100);
        cpumask_clear(&f.task.cpus_allowed);
        // allowed is 1, 2 or 3: CPU 0, CPU 1 or both, never empty.
        u32 allowed = 1 + rnd.below(3);
        cpumask_bits(&f.task.cpus_allowed)[0] = allowed;
        int tl = level_of(f.task.prio), best = 1000;
        unsigned long want = 0;
        for (int c = 0; c < 2; c++) {
            // Candidates are allowed CPUs with a valid level strictly below the task's.
            if (!(allowed & (1u << c)) || ref[c] < 0 || ref[c] >= tl)
                continue;
            // A strictly lower level restarts the mask; an equal level adds its CPU, so ties give
            // both bits.
            if (ref[c] < best) {
                best = ref[c];
                want = 0;
            }
            if (ref[c] == best)
                want |= 1ul << c;
        }
        struct cpumask lowest;
        int found = cpupri_find(&cp, &f.task, &lowest);
        // found is 1 exactly when some candidate passed, since best stays 1000 otherwise.
        KTEST_ASSERT_EQ(t, found, best != 1000);
        if (found)
            KTEST_ASSERT_EQ(t, cpumask_bits(&lowest)[0], want);
    }
}

static void cpudl_edge_cases(struct ktest *t)
{
    sched_env env;
    struct cpudl cp;
    KTEST_ASSERT_EQ(t, cpudl_init(&cp), 0);
    cpudl_set_freecpu(&cp, 0);
    cpudl_set_freecpu(&cp, 1);
    fake_task f;
    env.make_task(&f, SCHED_NORMAL, 0);
    cpumask_set_cpu(1, &f.task.cpus_allowed);
    f.task.dl.deadline = 150;
    struct cpumask later;
    KTEST_EXPECT_EQ(t, cpudl_find(&cp, &f.task, &later), 0);
    // Without a mask only the heap maximum counts; a fresh heap holds 0.
    KTEST_EXPECT_EQ(t, cpudl_find(&cp, &f.task, nullptr), -1);

    cpudl_set(&cp, 0, 100);
    cpudl_set(&cp, 1, 200);
    // The heap root holds the latest deadline: CPU 1 with 200.
    KTEST_EXPECT_EQ(t, cp.elements[0].cpu, 1);
    // 150 is before the root's 200, so the root CPU is the answer.
    KTEST_EXPECT_EQ(t, cpudl_find(&cp, &f.task, &later), 1);
    f.task.dl.deadline = 250;
    KTEST_EXPECT_EQ(t, cpudl_find(&cp, &f.task, &later), -1);
    cpudl_set(&cp, 0, 300);
    KTEST_EXPECT_EQ(t, cp.size, 2);
    // Setting a CPU already in the heap updates it in place (size stays 2), and its new deadline
    // 300 moves it to the root.
    KTEST_EXPECT_EQ(t, cp.elements[0].cpu, 0);
    cpudl_clear(&cp, 0);
    // elements[c].idx is CPU c's slot in the heap, -1 once removed, while elements[k].cpu and .dl
    // describe heap slot k.
    KTEST_EXPECT_EQ(t, cp.elements[0].idx, -1);
    KTEST_EXPECT_EQ(t, cp.size, 1);
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &cp.free_cpus));
    cpudl_clear_freecpu(&cp, 0);
    // Clearing an absent CPU must not set its free bit again.
    cpudl_clear(&cp, 0); // not in the heap: nothing changes
    KTEST_EXPECT_FALSE(t, cpumask_test_cpu(0, &cp.free_cpus));
}

static void cpudl_random_against_reference(struct ktest *t)
{
    sched_env env;
    struct cpudl cp;
    KTEST_ASSERT_EQ(t, cpudl_init(&cp), 0);
    cpudl_set_freecpu(&cp, 0);
    cpudl_set_freecpu(&cp, 1);
    bool in[2] = { false, false };
    u64 dl[2] = { 0, 0 };
    lcg rnd(777);
    fake_task f;
    env.make_task(&f, SCHED_NORMAL, 0);
    // Deadlines near the wrap of 64 bits, compared by signed difference.
    const u64 base = ~0ull - 5000;
    for (int step = 0; step < 3000; step++) {
        int cpu = (int)rnd.below(2);
        if (rnd.below(3) == 0) {
            cpudl_clear(&cp, cpu);
            in[cpu] = false;
        } else {
            dl[cpu] = base + rnd.below(10000);
            cpudl_set(&cp, cpu, dl[cpu]);
            in[cpu] = true;
        }
        KTEST_ASSERT_EQ(t, cp.size, (int)in[0] + (int)in[1]);
        for (int c = 0; c < 2; c++) {
            KTEST_ASSERT_EQ(t, cpumask_test_cpu(c, &cp.free_cpus), !in[c]);
            if (in[c]) {
                // The per-CPU slot index must point back at a slot naming that CPU and holding the
                // reference deadline.
                KTEST_ASSERT_EQ(t, cp.elements[cp.elements[c].idx].cpu, c);
                KTEST_ASSERT_EQ(t, cp.elements[cp.elements[c].idx].dl, dl[c]);
            } else {
                KTEST_ASSERT_EQ(t, cp.elements[c].idx, -1);
            }
        }
        // With two entries the root may not be before the other slot.
        if (cp.size == 2)
            KTEST_ASSERT_FALSE(t, dl_time_before(cp.elements[0].dl, cp.elements[1].dl));

        cpumask_clear(&f.task.cpus_allowed);
        u32 allowed = 1 + rnd.below(3);
        cpumask_bits(&f.task.cpus_allowed)[0] = allowed;
        f.task.dl.deadline = base + rnd.below(10000);
        // Reference: a free allowed CPU first; otherwise the CPU with the
        // latest deadline, when allowed and later than the task's.
        int want = -1;
        for (int c = 0; c < 2 && want < 0; c++)
            if ((allowed & (1u << c)) && !in[c])
                want = c;
        if (want < 0 && cp.size) {
            // top is the CPU with the later deadline, or the only one present.
            int top = in[0] && in[1] ? (dl_time_before(dl[0], dl[1]) ? 1 : 0) : (in[0] ? 0 : 1);
            // On equal deadlines either CPU may be the root, so the heap's own root decides.
            if (in[0] && in[1] && dl[0] == dl[1])
                top = cp.elements[0].cpu;
            // Only the root is tried: it must be allowed and strictly later than the task's
            // deadline, otherwise the answer stays -1.
            if ((allowed & (1u << top)) && dl_time_before(f.task.dl.deadline, dl[top]))
                want = top;
        }
        struct cpumask later;
        KTEST_ASSERT_EQ(t, cpudl_find(&cp, &f.task, &later), want);
    }
}

static const struct ktest_case cpupri_cpudl_cases[] = {
    KTEST_CASE(cpupri_edge_cases),
    KTEST_CASE(cpupri_random_against_reference),
    KTEST_CASE(cpudl_edge_cases),
    KTEST_CASE(cpudl_random_against_reference),
    {},
};
KTEST_SUITE(sched_cpupri_cpudl, cpupri_cpudl_cases);
