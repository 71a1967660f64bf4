// The buddy allocator: splitting and merging, list placement, the fallback
// and stealing rules, the HighAtomic reserve and the bad-page checks.
#include "env.h"

#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/vmstat.h>

static const struct mm_boot_options boot64 = {64u << 20, nullptr, false, false};

struct order_counts {
    unsigned long n[MAX_ORDER];
};

static struct order_counts snapshot(struct zone *zone)
{
    struct order_counts c;
    for (unsigned int o = 0; o < MAX_ORDER; o++)
        c.n[o] = zone->free_area[o].free_count;
    return c;
}

// Frees a sub-block of a block the case owns; its first page carries the
// only reference of the allocation, the others none.
static void free_piece(struct page *page, unsigned int order)
{
    set_page_count(page, 0);
    __free_pages_ok(page, order);
}

static struct page *first_on(struct zone *zone, unsigned int order, int type)
{
    return list_first_entry_or_null(&zone->free_area[order].free_list[type], struct page, lru);
}

static struct page *last_on(struct zone *zone, unsigned int order, int type)
{
    struct list_head *l = &zone->free_area[order].free_list[type];
    return list_empty(l) ? nullptr : list_last_entry(l, struct page, lru);
}

// An order-1 block split off an order-10 one leaves a half at every order
// from 1 to 9; freeing its two pages one by one merges everything back.
static void split_and_merge_across_orders(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct order_counts before = snapshot(zone);
    unsigned long free_before = zone_page_state(zone, NR_FREE_PAGES);

    struct page *page = alloc_pages(__GFP_NOWARN, 1);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_EXPECT_EQ(t, page_to_pfn(page) & 1, 0ul);
    struct order_counts split = snapshot(zone);
    KTEST_EXPECT_EQ(t, split.n[10], before.n[10] - 1);
    for (unsigned int o = 1; o < 10; o++)
        KTEST_EXPECT_EQ(t, split.n[o], before.n[o] + 1);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free_before - 2);

    free_piece(page, 0);
    KTEST_EXPECT_EQ(t, zone->free_area[0].free_count, before.n[0] + 1);
    free_piece(page + 1, 0);
    struct order_counts after = snapshot(zone);
    for (unsigned int o = 0; o < MAX_ORDER; o++)
        KTEST_EXPECT_EQ(t, after.n[o], before.n[o]);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free_before);
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// With the rest of its order-2 block in use, the halves of an order-1 block
// merge into that order and no further.
static void two_halves_make_one_block(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();

    struct page *block = alloc_pages(__GFP_NOWARN, 2);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    struct order_counts before = snapshot(zone);

    free_piece(block + 2, 0);
    free_piece(block + 3, 0);
    struct order_counts after = snapshot(zone);
    KTEST_EXPECT_EQ(t, after.n[0], before.n[0]);
    KTEST_EXPECT_EQ(t, after.n[1], before.n[1] + 1);
    KTEST_EXPECT_TRUE(t, PageBuddy(block + 2));
    KTEST_EXPECT_EQ(t, page_private(block + 2), 1ul);
    KTEST_EXPECT_FALSE(t, PageBuddy(block + 3));
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// A block whose buddy one order up is free may merge soon: it goes to the
// tail.  Orders 9 and 10 never look up and go to the head.
static void list_placement(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();

    struct page *x = alloc_pages(__GFP_NOWARN, 10);
    struct page *y = alloc_pages(__GFP_NOWARN, 10);
    KTEST_ASSERT_TRUE(t, x && y);
    int type = get_pageblock_migratetype(x);

    // y+4 (order 2) with its order-3 neighbour in use goes to the head.
    free_piece(y + 4, 2);
    KTEST_EXPECT_TRUE(t, first_on(zone, 2, type) == y + 4);

    // x+4 (order 2): its buddy x+0 is in use, but the order-3 block at x has
    // a free buddy at x+8.
    free_piece(x + 8, 3);
    free_piece(x + 4, 2);
    KTEST_EXPECT_TRUE(t, last_on(zone, 2, type) == x + 4);
    KTEST_EXPECT_TRUE(t, first_on(zone, 2, type) == y + 4);

    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// Two parked order-10 blocks of one 2048-frame group, taken off the park
// list: the first of them, or null.
static struct page *take_order10_pair(struct list_head *park)
{
    struct page *p;
    list_for_each_entry(p, park, lru) {
        if (page_private(p) != 10 || (page_to_pfn(p) & 2047))
            continue;
        struct page *q;
        list_for_each_entry(q, park, lru) {
            if (q == p + 1024 && page_private(q) == 10) {
                list_del(&p->lru);
                list_del(&q->lru);
                set_page_private(p, 0);
                set_page_private(q, 0);
                return p;
            }
        }
    }
    return nullptr;
}

// Order 9 never looks up: its block goes to the head even when its order-10
// buddy is free, ahead of an order-9 block freed before it.
static void order9_goes_to_the_head_whatever_lies_above(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct list_head park;
    mm_park_all(zone, &park);
    struct page *a = take_order10_pair(&park);
    struct page *c = mm_take_parked(&park, 10);
    KTEST_ASSERT_TRUE(t, a && c);

    mm_put_free_block(zone, a + 1024, 10, MIGRATE_MOVABLE);
    mm_put_free_block(zone, c, 9, MIGRATE_MOVABLE);
    // a's first half stays in use; its second half's order-10 block, a,
    // has a free buddy at a + 1024.
    mm_put_free_block(zone, a + 512, 9, MIGRATE_MOVABLE);
    KTEST_EXPECT_EQ(t, zone->free_area[9].free_count, 2ul);
    KTEST_EXPECT_TRUE(t, first_on(zone, 9, MIGRATE_MOVABLE) == a + 512);
    KTEST_EXPECT_TRUE(t, last_on(zone, 9, MIGRATE_MOVABLE) == c);
    mm_unpark_all(zone, &park);
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

static void order10_never_merges_further(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();

    // Two order-10 blocks of one 2048-frame group, both free again.
    struct list_head park;
    mm_park_all(zone, &park);
    struct page *a = take_order10_pair(&park);
    KTEST_ASSERT_TRUE(t, a != nullptr);
    mm_put_free_block(zone, a, 10, MIGRATE_MOVABLE);
    mm_put_free_block(zone, a + 1024, 10, MIGRATE_MOVABLE);
    KTEST_EXPECT_EQ(t, zone->free_area[10].free_count, 2ul);
    KTEST_EXPECT_TRUE(t, first_on(zone, 10, MIGRATE_MOVABLE) == a + 1024);
    mm_unpark_all(zone, &park);
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// A free block next to a block of another order is no buddy: freeing an
// order-1 block beside a free order-0 page merges nothing.
static void a_buddy_of_another_order_does_not_merge(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();

    struct page *block = alloc_pages(__GFP_NOWARN, 2);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    free_piece(block + 2, 0);                   // block + 3 stays in use
    struct order_counts before = snapshot(zone);
    unsigned long free_before = zone_page_state(zone, NR_FREE_PAGES);

    free_piece(block, 1);
    struct order_counts after = snapshot(zone);
    KTEST_ASSERT_TRUE(t, PageBuddy(block));
    KTEST_EXPECT_EQ(t, page_private(block), 1ul);
    KTEST_EXPECT_TRUE(t, PageBuddy(block + 2));
    KTEST_EXPECT_EQ(t, page_private(block + 2), 0ul);
    KTEST_EXPECT_EQ(t, after.n[0], before.n[0]);
    KTEST_EXPECT_EQ(t, after.n[1], before.n[1] + 1);
    KTEST_EXPECT_EQ(t, after.n[2], before.n[2]);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free_before + 2);
    KTEST_EXPECT_EQ(t, mm_buddy_free_pages(zone), free_before + 2);
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// The halves a split leaves go to the head of their lists, ahead of blocks
// already there.  An Unmovable request that steals from a Reclaimable
// pageblock first moves the pageblock's free blocks to its own lists, so
// the lists its halves go to are not empty.
static void split_halves_go_to_the_head(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct list_head park;
    mm_park_all(zone, &park);
    struct page *r = mm_take_parked(&park, 10);
    KTEST_ASSERT_TRUE(t, r != nullptr);
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    set_pageblock_migratetype(r, MIGRATE_RECLAIMABLE);
    spin_unlock_irqrestore(&zone->lock, flags);
    mm_put_free_block(zone, r, 5, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, r + 64, 4, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, r + 96, 3, MIGRATE_RECLAIMABLE);

    spin_lock_irqsave(&zone->lock, flags);
    struct page *got = __rmqueue(zone, 3, MIGRATE_UNMOVABLE);
    spin_unlock_irqrestore(&zone->lock, flags);
    KTEST_ASSERT_TRUE(t, got == r);
    // Moved: r + 64 and r + 96.  The halves: r + 16 (order 4), r + 8 (order 3).
    KTEST_EXPECT_TRUE(t, first_on(zone, 4, MIGRATE_UNMOVABLE) == r + 16);
    KTEST_EXPECT_TRUE(t, last_on(zone, 4, MIGRATE_UNMOVABLE) == r + 64);
    KTEST_EXPECT_TRUE(t, first_on(zone, 3, MIGRATE_UNMOVABLE) == r + 8);
    KTEST_EXPECT_TRUE(t, last_on(zone, 3, MIGRATE_UNMOVABLE) == r + 96);
    KTEST_EXPECT_EQ(t, zone->free_area[4].free_count, 2ul);
    KTEST_EXPECT_EQ(t, zone->free_area[3].free_count, 2ul);
}

// The zone bit keeps blocks of different zones apart even as buddies.
static void buddy_of_another_zone_is_left_alone(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();

    struct page *block = alloc_pages(__GFP_NOWARN, 2);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    free_piece(block + 2, 1);
    unsigned long ones = zone->free_area[1].free_count;

    set_page_zone(block + 2, ZONE_MOVABLE);
    free_piece(block, 1);
    set_page_zone(block + 2, ZONE_NORMAL);

    KTEST_EXPECT_EQ(t, zone->free_area[1].free_count, ones + 1);
    KTEST_EXPECT_TRUE(t, PageBuddy(block) && page_private(block) == 1);
}

// ----------------------------------------------------------------- fallback
static void fallback_choice(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct list_head park;
    mm_park_all(zone, &park);
    struct page *x = mm_take_parked(&park, 10);
    KTEST_ASSERT_TRUE(t, x != nullptr);

    // Order 3: one Reclaimable and one Movable block.
    mm_put_free_block(zone, x, 3, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, x + 64, 3, MIGRATE_MOVABLE);
    struct free_area *area = &zone->free_area[3];

    static const struct {
        int type;
        unsigned int order;
        int want;
        bool steal;
    } cases[] = {
        {MIGRATE_UNMOVABLE, 3, MIGRATE_RECLAIMABLE, true},
        {MIGRATE_RECLAIMABLE, 3, MIGRATE_MOVABLE, true},
        {MIGRATE_MOVABLE, 3, MIGRATE_RECLAIMABLE, false},
        {MIGRATE_MOVABLE, 5, MIGRATE_RECLAIMABLE, true},
    };
    for (const auto &c : cases) {
        bool can_steal = false;
        KTEST_EXPECT_EQ(t, find_suitable_fallback(area, c.order, c.type, false, &can_steal), c.want);
        KTEST_EXPECT_EQ(t, can_steal, c.steal);
    }
    // Only stealable answers: a Movable order-3 request gets none.
    bool can_steal;
    KTEST_EXPECT_EQ(t, find_suitable_fallback(area, 3, MIGRATE_MOVABLE, true, &can_steal), -1);
    KTEST_EXPECT_EQ(t, find_suitable_fallback(&zone->free_area[4], 4, MIGRATE_MOVABLE, false, &can_steal), -1);
}

// On a fresh zone everything is Movable: an Unmovable page comes from the
// largest Movable block, whose pageblock becomes Unmovable.
static void unmovable_takes_over_a_movable_pageblock(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct order_counts before = snapshot(zone);

    struct page *page = alloc_pages(__GFP_NOWARN, 0);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), (int)MIGRATE_UNMOVABLE);
    KTEST_EXPECT_EQ(t, zone->free_area[10].free_count, before.n[10] - 1);
    for (unsigned int o = 0; o < 10; o++)
        KTEST_EXPECT_FALSE(t, list_empty(&zone->free_area[o].free_list[MIGRATE_UNMOVABLE]));
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// A Movable request below order 5 only splits a Reclaimable block; at order
// 5 and above it moves the pageblock's free blocks, and takes the pageblock
// over when that moved half of it.
static void movable_steals_by_size(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct list_head park;
    mm_park_all(zone, &park);

    struct page *small = mm_take_parked(&park, 10);
    struct page *big = mm_take_parked(&park, 10);
    struct page *half = mm_take_parked(&park, 10);
    KTEST_ASSERT_TRUE(t, small && big && half);
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    set_pageblock_migratetype(small, MIGRATE_RECLAIMABLE);
    set_pageblock_migratetype(big, MIGRATE_RECLAIMABLE);
    set_pageblock_migratetype(half, MIGRATE_RECLAIMABLE);
    spin_unlock_irqrestore(&zone->lock, flags);

    // Order 4 only: a split, no move, no type change.
    mm_put_free_block(zone, small, 4, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, small + 64, 2, MIGRATE_RECLAIMABLE);
    spin_lock_irqsave(&zone->lock, flags);
    struct page *got = __rmqueue(zone, 2, MIGRATE_MOVABLE);
    spin_unlock_irqrestore(&zone->lock, flags);
    KTEST_EXPECT_TRUE(t, got == small);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(small), (int)MIGRATE_RECLAIMABLE);
    KTEST_EXPECT_TRUE(t, first_on(zone, 2, MIGRATE_RECLAIMABLE) == small + 64);
    KTEST_EXPECT_TRUE(t, first_on(zone, 3, MIGRATE_MOVABLE) == small + 8);
    KTEST_EXPECT_EQ(t, (int)got->index, (int)MIGRATE_MOVABLE);

    // Order 5 with 48 pages free in the pageblock: moved, type kept.
    mm_put_free_block(zone, big, 5, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, big + 64, 4, MIGRATE_RECLAIMABLE);
    spin_lock_irqsave(&zone->lock, flags);
    got = __rmqueue(zone, 5, MIGRATE_MOVABLE);
    spin_unlock_irqrestore(&zone->lock, flags);
    KTEST_EXPECT_TRUE(t, got == big);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(big), (int)MIGRATE_RECLAIMABLE);
    KTEST_EXPECT_TRUE(t, first_on(zone, 4, MIGRATE_MOVABLE) == big + 64);

    // Order 9 with 544 pages free in the pageblock: taken over.  (Order 5
    // is asked for so that the Movable lists, which hold nothing larger
    // than order 4 now, cannot serve it.)
    mm_put_free_block(zone, half + 512, 9, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, half, 5, MIGRATE_RECLAIMABLE);
    spin_lock_irqsave(&zone->lock, flags);
    got = __rmqueue(zone, 5, MIGRATE_MOVABLE);
    spin_unlock_irqrestore(&zone->lock, flags);
    KTEST_EXPECT_TRUE(t, got == half + 512);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(half), (int)MIGRATE_MOVABLE);
    KTEST_EXPECT_TRUE(t, list_empty(&zone->free_area[5].free_list[MIGRATE_RECLAIMABLE]));
    KTEST_EXPECT_TRUE(t, PageBuddy(half) && page_private(half) == 5);
}

static void highatomic_pageblock_keeps_its_type(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct list_head park;
    mm_park_all(zone, &park);
    struct page *x = mm_take_parked(&park, 10);
    KTEST_ASSERT_TRUE(t, x != nullptr);

    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    set_pageblock_migratetype(x, MIGRATE_HIGHATOMIC);
    spin_unlock_irqrestore(&zone->lock, flags);
    // Blocks the free path put on Reclaimable lists of a HighAtomic pageblock.
    mm_put_free_block(zone, x, 9, MIGRATE_RECLAIMABLE);
    mm_put_free_block(zone, x + 512, 8, MIGRATE_RECLAIMABLE);

    spin_lock_irqsave(&zone->lock, flags);
    struct page *got = __rmqueue(zone, 0, MIGRATE_UNMOVABLE);
    spin_unlock_irqrestore(&zone->lock, flags);
    KTEST_EXPECT_TRUE(t, got == x);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(x), (int)MIGRATE_HIGHATOMIC);
    KTEST_EXPECT_TRUE(t, first_on(zone, 8, MIGRATE_RECLAIMABLE) == x + 512);
}

// -------------------------------------------------------- the reserve
static void highatomic_reserve_and_release(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct alloc_request ac = {};
    ac.zonelist = &contig_page_data.zonelist;
    ac.highest_zone = ZONE_NORMAL;
    ac.migratetype = MIGRATE_UNMOVABLE;
    ac.first_usable_ref = first_zones_zonelist(ac.zonelist, ac.highest_zone, nullptr);

    // An order-1 allocation that may dip deeper reserves its pageblock.
    struct page *page = get_page_from_freelist(__GFP_NOWARN, 1, (unsigned int)WMARK_MIN | mode_dip_deeper, &ac);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_EXPECT_EQ(t, zone->highatomic_reserved, pageblock_nr_pages);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), (int)MIGRATE_HIGHATOMIC);
    for (unsigned int o = 1; o < 10; o++)
        KTEST_EXPECT_FALSE(t, list_empty(&zone->free_area[o].free_list[MIGRATE_HIGHATOMIC]));

    // The reserve is counted as not free for the others.
    long free = (long)zone_page_state(zone, NR_FREE_PAGES);
    KTEST_EXPECT_FALSE(t, __zone_watermark_ok(zone, 0, (unsigned long)(free - 1024), 0, 0, free));
    KTEST_EXPECT_TRUE(t, __zone_watermark_ok(zone, 0, (unsigned long)(free - 1024), 0, mode_dip_deeper, free));

    // The zone keeps its last pageblock unless forced.
    KTEST_EXPECT_FALSE(t, unreserve_highatomic_pageblock(&ac, false));
    KTEST_EXPECT_EQ(t, zone->highatomic_reserved, pageblock_nr_pages);
    KTEST_EXPECT_TRUE(t, unreserve_highatomic_pageblock(&ac, true));
    KTEST_EXPECT_EQ(t, zone->highatomic_reserved, 0ul);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), (int)MIGRATE_UNMOVABLE);
    for (unsigned int o = 0; o < MAX_ORDER; o++)
        KTEST_EXPECT_TRUE(t, list_empty(&zone->free_area[o].free_list[MIGRATE_HIGHATOMIC]));
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// ---------------------------------------------------------------- checks
static void bad_pages_are_reported_and_leaked(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();

    static const struct {
        void (*spoil)(struct page *);
        const char *reason;
    } cases[] = {
        {[](struct page *p) { set_page_count(p, 1); }, "nonzero _refcount"},
        {[](struct page *p) { __SetPageLRU(p); }, "bad because of flags: 0x20(lru)"},
        {[](struct page *p) { p->mem_cgroup = (struct mem_cgroup *)p; }, "page still charged to cgroup"},
        {[](struct page *p) { p->mapping = (struct address_space *)0x1000; }, "BUG: Bad page state in process ktest  pfn:"},
    };
    for (const auto &c : cases) {
        struct page *page = alloc_pages(__GFP_NOWARN, 0);
        KTEST_ASSERT_TRUE(t, page != nullptr);
        set_page_count(page, 0);
        c.spoil(page);
        unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
        mm_log_clear();
        __free_pages_ok(page, 0);
        KTEST_EXPECT_TRUE(t, mm_log_contains(c.reason));
        KTEST_EXPECT_FALSE(t, PageBuddy(page));
        KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free);
    }
    KTEST_EXPECT_TRUE(t, mm_taint() & (1UL << TAINT_BAD_PAGE));
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// A bad page inside a block: the whole block is leaked.
static void a_bad_tail_leaks_the_block(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct page *block = alloc_pages(__GFP_NOWARN, 2);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
    __SetPageSlab(block + 3);
    free_piece(block, 2);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free);
    KTEST_EXPECT_TRUE(t, mm_log_contains("PAGE_FLAGS_CHECK_AT_FREE flag(s) set"));
}

// 60 reports a minute; the rest are counted and announced after it.
static void bad_page_reports_are_rate_limited(struct ktest *t)
{
    mm_test_boot boot(boot64);
    jiffies = 1000;
    struct page *block = alloc_pages(__GFP_NOWARN, 7);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    for (int i = 0; i < 61; i++) {
        set_page_count(block + i, 2);
        __free_pages_ok(block + i, 0);
    }
    KTEST_EXPECT_EQ(t, mm_log_count("BUG: Bad page state in process"), 60u);
    jiffies = jiffies + 60 * 1000;
    set_page_count(block + 100, 2);
    __free_pages_ok(block + 100, 0);
    KTEST_EXPECT_TRUE(t, mm_log_contains("BUG: Bad page state: 1 messages suppressed\n"));
    KTEST_EXPECT_EQ(t, mm_log_count("BUG: Bad page state in process"), 61u);
}

// A spoiled free block is dropped when handed out; the request gets another.
static void a_bad_free_block_is_never_handed_out(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    struct page *victim = first_on(zone, 10, MIGRATE_MOVABLE);
    KTEST_ASSERT_TRUE(t, victim != nullptr);
    victim->mapping = (struct address_space *)0x2000;

    for (int i = 0; i < 3; i++) {
        struct page *page = alloc_pages(__GFP_NOWARN | __GFP_MOVABLE, 10);
        KTEST_ASSERT_TRUE(t, page != nullptr);
        KTEST_EXPECT_TRUE(t, page != victim);
    }
    KTEST_EXPECT_TRUE(t, mm_log_contains("non-NULL mapping"));
}

static void compound_layout(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *zone = normal_zone();
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);

    struct page *head = alloc_pages(__GFP_NOWARN | __GFP_COMP, 3);
    KTEST_ASSERT_TRUE(t, head != nullptr);
    KTEST_EXPECT_TRUE(t, PageHead(head));
    KTEST_EXPECT_EQ(t, compound_order(head), 3u);
    KTEST_EXPECT_EQ(t, (int)get_compound_page_dtor(head), (int)COMPOUND_PAGE_DTOR);
    KTEST_EXPECT_EQ(t, atomic_read(compound_mapcount_ptr(head)), -1);
    for (int i = 1; i < 8; i++) {
        KTEST_EXPECT_TRUE(t, compound_head(head + i) == head);
        KTEST_EXPECT_EQ(t, page_ref_count(head + i), 0);
        if (i > 1)
            KTEST_EXPECT_TRUE(t, (head + i)->mapping == TAIL_MAPPING);
    }
    __free_pages(head, 3);
    KTEST_EXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free);
    KTEST_EXPECT_FALSE(t, mm_log_contains("Bad page"));
    KTEST_EXPECT_EQ(t, mm_check_zone(zone), 0);
}

// Pages inside a free block are free, those around it in use are not.
static void free_buddy_queries(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct page *block = alloc_pages(__GFP_NOWARN, 4);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    free_piece(block + 4, 2);
    KTEST_EXPECT_FALSE(t, is_free_buddy_page(block));
    KTEST_EXPECT_FALSE(t, is_free_buddy_page(block + 3));
    KTEST_EXPECT_TRUE(t, is_free_buddy_page(block + 4));
    KTEST_EXPECT_TRUE(t, is_free_buddy_page(block + 7));
    KTEST_EXPECT_FALSE(t, is_free_buddy_page(block + 8));
    KTEST_EXPECT_FALSE(t, is_free_buddy_page(block + 15));
}

static const struct ktest_case buddy_cases[] = {
    KTEST_CASE(split_and_merge_across_orders),
    KTEST_CASE(two_halves_make_one_block),
    KTEST_CASE(list_placement),
    KTEST_CASE(order9_goes_to_the_head_whatever_lies_above),
    KTEST_CASE(order10_never_merges_further),
    KTEST_CASE(a_buddy_of_another_order_does_not_merge),
    KTEST_CASE(split_halves_go_to_the_head),
    KTEST_CASE(buddy_of_another_zone_is_left_alone),
    KTEST_CASE(fallback_choice),
    KTEST_CASE(unmovable_takes_over_a_movable_pageblock),
    KTEST_CASE(movable_steals_by_size),
    KTEST_CASE(highatomic_pageblock_keeps_its_type),
    KTEST_CASE(highatomic_reserve_and_release),
    KTEST_CASE(bad_pages_are_reported_and_leaked),
    KTEST_CASE(a_bad_tail_leaks_the_block),
    KTEST_CASE(bad_page_reports_are_rate_limited),
    KTEST_CASE(a_bad_free_block_is_never_handed_out),
    KTEST_CASE(compound_layout),
    KTEST_CASE(free_buddy_queries),
    {},
};
KTEST_SUITE(buddy, buddy_cases);
