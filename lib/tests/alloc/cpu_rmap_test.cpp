// The CPU affinity reverse map on the board's two hardware threads: the
// initial spread, updates that give a CPU its object at distance 0 and its
// thread sibling the same at distance 1, moving an object away, and the
// reference count.
#include <karvo/cpu_rmap.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>

#include "lib_env.h"

#ifdef KARVO_BARE
// The interrupt layer's affinity notifiers, as it keeps them: one record
// per line, its reference dropped when it is replaced or unregistered.
namespace {
struct irq_affinity_notify *notifiers[160];
} // namespace

extern "C" int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    if (irq >= 160)
        return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
    }
    struct irq_affinity_notify *old = notifiers[irq];
    notifiers[irq] = notify;
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}
#endif

namespace {

unsigned int kref_read_count(const struct cpu_rmap *rmap)
{
    return (unsigned int)atomic_read(&rmap->refcount.refcount);
}

struct cpumask only_cpu(unsigned int cpu)
{
    struct cpumask mask;
    cpumask_clear(&mask);
    __cpumask_set_cpu(cpu, &mask);
    return mask;
}

void initial_spread_and_references(struct ktest *t)
{
    lib_test_boot boot;
    KTEST_EXPECT_TRUE(t, alloc_cpu_rmap(65536, GFP_KERNEL) == nullptr);
    struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, rmap != nullptr);
    KTEST_EXPECT_EQ(t, rmap->size, 2);
    KTEST_EXPECT_EQ(t, rmap->used, 0);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        KTEST_EXPECT_EQ(t, rmap->near[cpu].index, cpu % 2);
        KTEST_EXPECT_EQ(t, rmap->near[cpu].dist, CPU_RMAP_DIST_INF);
    }
    int a, b;
    KTEST_EXPECT_EQ(t, cpu_rmap_add(rmap, &a), 0);
    KTEST_EXPECT_EQ(t, cpu_rmap_add(rmap, &b), 1);
    KTEST_EXPECT_EQ(t, cpu_rmap_lookup_obj(rmap, 0), (void *)&a);
    // The objects sit behind the table of every CPU number.
    KTEST_EXPECT_EQ(t, (void *)rmap->objects, (void *)&rmap->near[nr_cpu_ids]);

    kref_get(&rmap->refcount);
    KTEST_EXPECT_EQ(t, kref_read_count(rmap), 2u);
    KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 0);
    KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);

    // One object: every CPU starts with it.
    rmap = alloc_cpu_rmap(1, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, rmap != nullptr);
    KTEST_EXPECT_EQ(t, rmap->near[nr_cpu_ids - 1].index, 0);
    KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);
}

void updates_follow_the_affinity(struct ktest *t)
{
    lib_test_boot boot;
#ifdef KARVO_BARE
    // The suites boot with CPU 1 possible but not yet up.
    __cpumask_set_cpu(1, &__cpu_online_mask);
#else
    if (num_online_cpus() != 2) {
        ktest_skip(t, "the map's distances are checked on both hardware threads");
        return;
    }
#endif
    struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, rmap != nullptr);
    int objs[2];
    const struct cpumask cpu0 = only_cpu(0), cpu1 = only_cpu(1);
    (void)cpu_rmap_add(rmap, &objs[0]);
    (void)cpu_rmap_add(rmap, &objs[1]);

    KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 0, &cpu1), 0);
    KTEST_EXPECT_EQ(t, rmap->near[1].index, 0);
    KTEST_EXPECT_EQ(t, rmap->near[1].dist, 0);
    // CPU 0 is CPU 1's hardware-thread sibling.
    KTEST_EXPECT_EQ(t, rmap->near[0].index, 0);
    KTEST_EXPECT_EQ(t, rmap->near[0].dist, 1);

    KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 1, &cpu0), 0);
    KTEST_EXPECT_EQ(t, rmap->near[0].index, 1);
    KTEST_EXPECT_EQ(t, rmap->near[0].dist, 0);
    KTEST_EXPECT_EQ(t, rmap->near[1].index, 0);
    KTEST_EXPECT_EQ(t, rmap->near[1].dist, 0);

    // Object 0 moves to CPU 0: CPU 1 loses it and takes CPU 0's choice.
    KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 0, &cpu0), 0);
    KTEST_EXPECT_EQ(t, rmap->near[0].index, 0);
    KTEST_EXPECT_EQ(t, rmap->near[0].dist, 0);
    KTEST_EXPECT_EQ(t, rmap->near[1].index, 0);
    KTEST_EXPECT_EQ(t, rmap->near[1].dist, 1);
    KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);

    // A registration the interrupt layer refuses leaves a counted slot
    // without a glue, which the release skips.
    rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, rmap != nullptr);
    KTEST_EXPECT_LT(t, irq_cpu_rmap_add(rmap, 100000), 0);
    KTEST_EXPECT_EQ(t, rmap->used, 1);
    KTEST_EXPECT_TRUE(t, rmap->objects[0] == nullptr);
    KTEST_EXPECT_EQ(t, kref_read_count(rmap), 1u);
    free_irq_cpu_rmap(rmap);
#ifdef KARVO_BARE
    // A registered line: its affinity changes reach the map through the
    // notifier, and freeing the map unregisters it.
    rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, rmap != nullptr);
    KTEST_ASSERT_EQ(t, irq_cpu_rmap_add(rmap, 7), 0);
    KTEST_ASSERT_EQ(t, irq_cpu_rmap_add(rmap, 8), 0);
    KTEST_EXPECT_EQ(t, kref_read_count(rmap), 3u);
    KTEST_ASSERT_TRUE(t, notifiers[7] != nullptr && notifiers[8] != nullptr);
    notifiers[8]->notify(notifiers[8], &cpu1);
    KTEST_EXPECT_EQ(t, rmap->near[1].index, 1);
    KTEST_EXPECT_EQ(t, rmap->near[1].dist, 0);
    KTEST_EXPECT_EQ(t, rmap->near[0].index, 1);
    KTEST_EXPECT_EQ(t, rmap->near[0].dist, 1);
    free_irq_cpu_rmap(rmap);
    KTEST_EXPECT_TRUE(t, notifiers[7] == nullptr && notifiers[8] == nullptr);
#endif
    free_irq_cpu_rmap(nullptr);
#ifdef KARVO_BARE
    __cpumask_clear_cpu(1, &__cpu_online_mask);
#endif
}

struct ktest_case cpu_rmap_cases[] = {
    KTEST_CASE(initial_spread_and_references),
    KTEST_CASE(updates_follow_the_affinity),
    {},
};

} // namespace

KTEST_SUITE(cpu_rmap, cpu_rmap_cases);
