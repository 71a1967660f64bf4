// Cross-CPU calls in the booted kernel, from process 1.  With the second CPU
// offline these are the paths that need no interrupt: the caller's own CPU,
// an offline target, and masks that leave nothing to send.
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/irqflags.h>
#include <karvo/ktest.h>
#include <karvo/smp.h>
#include <karvo/workqueue.h>
#include <asm/tlbflush.h>

extern "C" {
extern struct cpumask cpu_callin_map, cpu_coherent_mask;
extern struct cpumask cpu_sibling_map[NR_CPUS], cpu_core_map[NR_CPUS], cpu_foreign_map[NR_CPUS];
}

namespace {

int calls;
bool irqs_were_off;
int ran_on;

void note_call(void *info)
{
    calls++;
    irqs_were_off = irqs_disabled();
    ran_on = smp_processor_id();
    if (info)
        *(int *)info += 1;
}

void own_cpu_runs_at_once_with_interrupts_off(struct ktest *t)
{
    for (int wait = 0; wait <= 1; wait++) {
        calls = 0;
        irqs_were_off = false;
        KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), note_call, nullptr, wait), 0);
        KTEST_EXPECT_EQ(t, calls, 1);
        KTEST_EXPECT_TRUE(t, irqs_were_off);
    }
    KTEST_EXPECT_FALSE(t, irqs_disabled());
}

void offline_targets_give_enxio_and_free_the_record(struct ktest *t)
{
    KTEST_ASSERT_TRUE(t, !cpu_online(1));
    calls = 0;
    for (int wait = 0; wait <= 1; wait++)
        KTEST_EXPECT_EQ(t, smp_call_function_single(1, note_call, nullptr, wait), -ENXIO);
    KTEST_EXPECT_EQ(t, smp_call_function_single(NR_CPUS, note_call, nullptr, 1), -ENXIO);

    struct call_single_data csd = {};
    csd.func = note_call;
    KTEST_EXPECT_EQ(t, smp_call_function_single_async(1, &csd), -ENXIO);
    KTEST_EXPECT_EQ(t, csd.flags, 0u); // unlocked: reusable at once
    KTEST_EXPECT_EQ(t, smp_call_function_single_async(0, &csd), 0);
    KTEST_EXPECT_EQ(t, csd.flags, 0u);
    KTEST_EXPECT_EQ(t, calls, 1);

    KTEST_EXPECT_EQ(t, smp_call_on_cpu(1, [](void *) { return 7; }, nullptr, false), -ENXIO);
    KTEST_EXPECT_EQ(t, smp_call_on_cpu(0, [](void *p) { return *(int *)p; }, &calls, false), 1);
}

void masks_without_other_cpus_send_nothing(struct ktest *t)
{
    int count = 0;
    smp_call_function_many(cpumask_of(0), note_call, &count, true);
    KTEST_EXPECT_EQ(t, count, 0);
    smp_call_function(note_call, &count, 1);
    KTEST_EXPECT_EQ(t, count, 0);
    KTEST_EXPECT_EQ(t, on_each_cpu(note_call, &count, 1), 0);
    KTEST_EXPECT_EQ(t, count, 1);
    on_each_cpu_mask(cpumask_of(1), note_call, &count, true); // offline, and not the caller
    KTEST_EXPECT_EQ(t, count, 1);
    on_each_cpu_cond([](int cpu, void *) { return cpu == 0; }, note_call, &count, true, GFP_KERNEL);
    KTEST_EXPECT_EQ(t, count, 2);
    // Any CPU of the mask: the caller's when it is there.
    ran_on = -1;
    KTEST_EXPECT_EQ(t, smp_call_function_any(cpu_possible_mask, note_call, nullptr, 1), 0);
    KTEST_EXPECT_EQ(t, ran_on, 0);
    KTEST_EXPECT_EQ(t, smp_call_function_any(cpumask_of(1), note_call, nullptr, 1), -ENXIO);
    kick_all_cpus_sync();
}

void one_cpu_topology_and_shoot_downs(struct ktest *t)
{
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &cpu_callin_map));
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &cpu_sibling_map[0]));
    KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, &cpu_core_map[0]));
    // A CPU is its own sibling: nothing foreign while it is alone.
    KTEST_EXPECT_TRUE(t, cpumask_empty(&cpu_foreign_map[0]));
    KTEST_EXPECT_TRUE(t, cpumask_equal(&cpu_coherent_mask, cpu_possible_mask));
    flush_tlb_all();
    flush_tlb_one(0x80000000ul);
    flush_tlb_kernel_range(0xc0000000ul, 0xc0004000ul);
}

const struct ktest_case smp_call_cases[] = {
    KTEST_CASE(one_cpu_topology_and_shoot_downs),
    KTEST_CASE(own_cpu_runs_at_once_with_interrupts_off),
    KTEST_CASE(offline_targets_give_enxio_and_free_the_record),
    KTEST_CASE(masks_without_other_cpus_send_nothing),
    {},
};

} // namespace

KTEST_SUITE(smp_call, smp_call_cases);
