// Per-CPU page lists: sizes from the zone, batched returns at the high
// mark, the list rotation of the bulk free, HighAtomic pages, and drains of
// this CPU and of a dead one.
#include "env.h"

#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/vmstat.h>

// This differs from boot_set_frees_at_once's options only in the third field, which is what lets
// freed pages stay on the per-CPU lists.
static const struct mm_boot_options boot_pcp = {64u << 20, nullptr, true, false, false};

static void sizes_follow_the_zone(struct ktest *t)
{
    // Cases with fraction 0: high is six batches, and the batch grows with the zone up to 31
    // (16384 gives 3 and 18). Cases with fraction 8: high is managed / 8, and batch is a quarter
    // of high, at most 96 (400 gives 50 and 12).
    static const struct {
        unsigned long managed;
        int fraction;
        int high, batch;
    } cases[] = {
        {8191, 0, 0, 1},
        {16384, 0, 18, 3},
        {131072, 0, 186, 31},
        {1048576, 0, 186, 31},
        {60000, 8, 7500, 96},
        {4000, 8, 500, 96},
        {400, 8, 50, 12},
    };
    for (const auto &c : cases) {
        struct zone zone = {};
        struct per_cpu_pageset pcp = {};
        zone.managed = c.managed;
        percpu_pagelist_fraction = c.fraction;
        pageset_set_high_and_batch(&zone, &pcp);
        KTEST_EXPECT_EQ(t, pcp.high, c.high);
        KTEST_EXPECT_EQ(t, pcp.batch, c.batch);
    }
    // The fraction is a global, so it is set back to 0 for the other tests.
    percpu_pagelist_fraction = 0;
}

static struct per_cpu_pageset *this_pcp(struct zone *zone)
{
    // The page set of whichever CPU is running the call.
    return this_cpu_ptr(zone->pageset);
}

// The boot page set sends every page straight back.
static void boot_set_frees_at_once(struct ktest *t)
{
    // With the third field false, only the boot page set is in place.
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    struct zone *zone = normal_zone();
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
    struct page *page = alloc_pages(__GFP_NOWARN, 0);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    __free_pages(page, 0);
    KTEST_EXPECT_EQ(t, this_pcp(zone)->count, 0);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free);
}

// 186 frees on a zone of 512 MiB's size: the last returns one batch.
static void high_mark_returns_a_batch(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    struct per_cpu_pageset *pcp = this_pcp(zone);
    unsigned long managed = zone->managed;
    // managed is changed only long enough to size this CPU's set, then restored.
    zone->managed = 131072;
    pageset_set_high_and_batch(zone, pcp);
    zone->managed = managed;
    KTEST_ASSERT_EQ(t, pcp->high, 186);

    static struct page *pages[186];
    for (int i = 0; i < 186; i++) {
        pages[i] = alloc_pages(__GFP_NOWARN, 0);
        KTEST_ASSERT_TRUE(t, pages[i] != nullptr);
    }
    // Draining empties the list, so the free-page baseline counts only the buddy lists.
    drain_local_pages(zone);
    KTEST_EXPECT_EQ(t, pcp->count, 0);
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);

    for (int i = 0; i < 185; i++)
        __free_pages(pages[i], 0);
    KTEST_EXPECT_EQ(t, pcp->count, 185);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free);
    __free_pages(pages[185], 0);
    // The 186th free reaches high and sends back one batch of 31, leaving 186 − 31 = 155 on the
    // list.
    KTEST_EXPECT_EQ(t, pcp->count, 155);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free + 31);

    // Hot pages come back first.
    struct page *again = alloc_pages(__GFP_NOWARN, 0);
    // The page freed last is the first one handed out again.
    KTEST_EXPECT_TRUE(t, again == pages[185]);
}

// Movable first, then Reclaimable, then Unmovable; one non-empty list gives
// everything at once.
static void bulk_free_rotation(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    struct per_cpu_pageset *pcp = this_pcp(zone);
    drain_local_pages(zone);

    struct page *u[3], *m[3];
    for (int i = 0; i < 3; i++) {
        u[i] = alloc_pages(__GFP_NOWARN, 0);
        m[i] = alloc_pages(__GFP_NOWARN | __GFP_MOVABLE, 0);
        KTEST_ASSERT_TRUE(t, u[i] && m[i]);
    }
    // With the lists drained, each list holds only this test's three frees.
    drain_local_pages(zone);
    for (int i = 0; i < 3; i++) {
        __free_pages(u[i], 0);
        __free_pages(m[i], 0);
    }
    // The tail (the coldest) of the Movable list goes first.
    unsigned long flags = arch_local_irq_save();
    free_pcppages_bulk(zone, 1, pcp);
    arch_local_irq_restore(flags);
    // m[0] was freed first, so it sits at the tail of the Movable list and is the first page
    // returned.
    KTEST_EXPECT_TRUE(t, PageBuddy(m[0]) || is_free_buddy_page(m[0]));
    KTEST_EXPECT_FALSE(t, is_free_buddy_page(u[0]));

    // Only Unmovable pages left with Movable emptied: all from that list.
    drain_local_pages(zone);
    for (int i = 0; i < 3; i++) {
        u[i] = alloc_pages(__GFP_NOWARN, 0);
        KTEST_ASSERT_TRUE(t, u[i] != nullptr);
    }
    drain_local_pages(zone);
    for (int i = 0; i < 3; i++)
        __free_pages(u[i], 0);
    KTEST_ASSERT_EQ(t, pcp->count, 3);
    flags = arch_local_irq_save();
    // A count of 3 with one non-empty list takes all three pages from that list.
    free_pcppages_bulk(zone, 3, pcp);
    arch_local_irq_restore(flags);
    KTEST_EXPECT_TRUE(t, list_empty(&pcp->lists[MIGRATE_UNMOVABLE]));
    for (int i = 0; i < 3; i++)
        KTEST_EXPECT_TRUE(t, is_free_buddy_page(u[i]));
}

// A HighAtomic page waits on the Movable list and goes back to the reserve.
static void highatomic_page_returns_to_the_reserve(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    struct per_cpu_pageset *pcp = this_pcp(zone);

    struct page *block = alloc_pages(__GFP_NOWARN, 1);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    // The block is marked HighAtomic while it is still allocated, so its free below goes by that
    // type.
    set_pageblock_migratetype(block, MIGRATE_HIGHATOMIC);
    drain_local_pages(zone);

    __free_pages(block, 0);
    // The page waits on the Movable list, and its index records HighAtomic.
    KTEST_EXPECT_TRUE(t, list_first_entry(&pcp->lists[MIGRATE_MOVABLE], struct page, lru) == block);
    KTEST_EXPECT_EQ(t, (int)block->index, (int)MIGRATE_HIGHATOMIC);
    drain_local_pages(zone);
    // After the drain it is an order-0 buddy page on the HighAtomic free list.
    KTEST_EXPECT_TRUE(t, PageBuddy(block) && page_private(block) == 0);
    KTEST_EXPECT_TRUE(t, list_first_entry(&zone->free_area[0].free_list[MIGRATE_HIGHATOMIC], struct page, lru) ==
                             block);
}

// A dead CPU's pages are drained from outside, its events folded in.
static void dead_cpu_is_drained_and_folded(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    // The baseline counts this CPU's listed pages as free too.
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES) + this_pcp(zone)->count;

    static struct page *pages[8];
    for (int i = 0; i < 8; i++) {
        pages[i] = alloc_pages(__GFP_NOWARN, 0);
        KTEST_ASSERT_TRUE(t, pages[i] != nullptr);
    }
    drain_local_pages(zone);
    unsigned long cpu0_frees = per_cpu_ptr(&vm_event_states, 0)->event[PGFREE];

    // While acting as CPU 1, the frees land on CPU 1's list and in CPU 1's events.
    boot.become_cpu(1);
    for (int i = 0; i < 8; i++)
        __free_pages(pages[i], 0);
    boot.become_cpu(0);
    struct per_cpu_pageset *pcp1 = per_cpu_ptr(zone->pageset, 1);
    KTEST_EXPECT_EQ(t, pcp1->count, 8);
    KTEST_EXPECT_EQ(t, per_cpu_ptr(&vm_event_states, 1)->event[PGFREE], 8ul);

    KTEST_EXPECT_EQ(t, page_alloc_cpu_dead(1), 0);
    KTEST_EXPECT_EQ(t, pcp1->count, 0);
    // Everything is free again but what sits on this CPU's lists.
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES) + this_pcp(zone)->count, free);
    KTEST_EXPECT_EQ(t, per_cpu_ptr(&vm_event_states, 1)->event[PGFREE], 0ul);
    // CPU 1's eight PGFREE events are folded into CPU 0's count.
    KTEST_EXPECT_EQ(t, per_cpu_ptr(&vm_event_states, 0)->event[PGFREE], cpu0_frees + 8);
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

static void drain_all_reaches_this_cpu(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    struct page *page = alloc_pages(__GFP_NOWARN, 0);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    __free_pages(page, 0);
    KTEST_EXPECT_GT(t, this_pcp(zone)->count, 0);
    // A NULL zone drains every zone.
    drain_all_pages(nullptr);
    KTEST_EXPECT_EQ(t, this_pcp(zone)->count, 0);
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// The list ends with an empty entry.
static const struct ktest_case pcp_cases[] = {
    KTEST_CASE(sizes_follow_the_zone),
    KTEST_CASE(boot_set_frees_at_once),
    KTEST_CASE(high_mark_returns_a_batch),
    KTEST_CASE(bulk_free_rotation),
    KTEST_CASE(highatomic_page_returns_to_the_reserve),
    KTEST_CASE(dead_cpu_is_drained_and_folded),
    KTEST_CASE(drain_all_reaches_this_cpu),
    {},
};
KTEST_SUITE(pcp_lists, pcp_cases);
