// Allocation paths: the marks a request must meet and the rights that lower
// them, the failure report, exact-size allocations, page fragments, and a
// long random run of allocations and frees that loses no page.
#include "env.h"

#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/vmstat.h>

static const struct mm_boot_options boot64 = {64u << 20, nullptr, false, false, false};

// All three marks at the same value.
static void set_marks(struct zone *z, unsigned long mark)
{
    for (int m = 0; m < NR_WMARK; m++)
        z->watermark[m] = mark;
}

static void watermarks_refuse_and_rights_lower_them(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *z = normal_zone();
    unsigned long free = zone_page_state(z, NR_FREE_PAGES);

    // Free pages just below the mark: a request without rights fails.
    set_marks(z, free);
    KTEST_EXPECT_NULL(t, alloc_pages(__GFP_NOWARN, 0));
    KTEST_EXPECT_NULL(t, alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0));

    // An atomic request goes below min - min/2 - (min - min/2)/4.
    struct page *page = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_EXPECT_FALSE(t, page_is_pfmemalloc(page));
    __free_pages(page, 0);

    // Far above: only a request that may ignore the marks gets a page, and
    // the page says so.
    set_marks(z, 4 * free);
    KTEST_EXPECT_NULL(t, alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0));
    page = alloc_pages(__GFP_MEMALLOC | __GFP_NOWARN, 0);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_EXPECT_TRUE(t, page_is_pfmemalloc(page));
    // A task in memory reclaim has the same right; __GFP_NOMEMALLOC takes it away.
    boot.task()->flags |= PF_MEMALLOC;
    KTEST_EXPECT_TRUE(t, alloc_pages(__GFP_NOWARN, 0) != nullptr);
    KTEST_EXPECT_NULL(t, alloc_pages(__GFP_NOWARN | __GFP_NOMEMALLOC, 0));
    boot.task()->flags &= ~PF_MEMALLOC;
}

// The atomic rule exactly: between the effective mark and min.
static void atomic_requests_dip_below_min(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *z = normal_zone();
    long free = (long)zone_page_state(z, NR_FREE_PAGES);
    // min such that free <= min but free > min - min/2 - (min - min/2)/4.
    unsigned long min = (unsigned long)free * 2;
    long effective = (long)min - (long)min / 2;
    effective -= effective / 4;
    KTEST_ASSERT_TRUE(t, free > effective && free <= (long)min);
    set_marks(z, min);

    KTEST_EXPECT_NULL(t, alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0));
    KTEST_EXPECT_NULL(t, alloc_pages(__GFP_HIGH | __GFP_NOWARN, 0));
    KTEST_EXPECT_TRUE(t, alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0) != nullptr);
    // __GFP_NOMEMALLOC keeps an atomic request out of the deeper dip.
    KTEST_EXPECT_NULL(t, alloc_pages(GFP_ATOMIC | __GFP_NOMEMALLOC | __GFP_NOWARN, 0));
}

static void failures_are_reported(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *z = normal_zone();
    set_marks(z, 4 * zone_page_state(z, NR_FREE_PAGES));
    // As once the scheduler runs: the boot-time mask would hide the bits.
    gfp_allowed_mask = __GFP_BITS_MASK;
    mm_log_clear();
    KTEST_EXPECT_NULL(t, alloc_pages(GFP_NOWAIT, 2));
    KTEST_EXPECT_TRUE(t, mm_log_contains("ktest: page allocation failure: order:2, mode:0x1000000(GFP_NOWAIT)\n"));
    KTEST_EXPECT_TRUE(t, mm_log_contains("Mem-Info:\n"));

    // Too large an order: one warning, no report.
    mm_log_clear();
    unsigned int warnings = mm_warnings();
    KTEST_EXPECT_NULL(t, alloc_pages(0, MAX_ORDER));
    KTEST_EXPECT_NULL(t, alloc_pages(0, MAX_ORDER));
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_FALSE(t, mm_log_contains("page allocation failure"));
    free_pages(0, 3);
}

static void exact_sizes(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *z = normal_zone();
    unsigned long free = zone_page_state(z, NR_FREE_PAGES);

    void *a = alloc_pages_exact(5000, __GFP_NOWARN);
    KTEST_ASSERT_TRUE(t, a != nullptr);
    KTEST_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free - 2);
    void *b = alloc_pages_exact(9000, __GFP_NOWARN);
    KTEST_ASSERT_TRUE(t, b != nullptr);
    KTEST_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free - 5);
    struct page *pb = virt_to_page(b);
    KTEST_EXPECT_TRUE(t, is_free_buddy_page(pb + 3));
    KTEST_EXPECT_EQ(t, page_ref_count(pb + 2), 1);

    free_pages_exact(a, 5000);
    free_pages_exact(b, 9000);
    KTEST_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free);
    KTEST_EXPECT_EQ(t, mm_check_zone(z), 0);
}

// Fragments are carved from the end of a 32 KiB block; once every one has
// been freed the block is used again in place.
static void fragments_reuse_their_block(struct ktest *t)
{
    mm_test_boot boot(boot64);
    struct zone *z = normal_zone();
    unsigned long free = zone_page_state(z, NR_FREE_PAGES);
    struct page_frag_cache nc = {};

    static char *frag[32];
    for (int i = 0; i < 32; i++) {
        frag[i] = (char *)page_frag_alloc(&nc, 1024, __GFP_NOWARN);
        KTEST_ASSERT_TRUE(t, frag[i] != nullptr);
    }
    char *va = (char *)nc.va;
    KTEST_EXPECT_EQ(t, nc.size, 32768u);
    KTEST_EXPECT_TRUE(t, frag[0] == va + 32768 - 1024);
    KTEST_EXPECT_TRUE(t, frag[31] == va);
    struct page *head = virt_to_page(va);
    KTEST_EXPECT_TRUE(t, PageHead(head));

    for (int i = 0; i < 32; i++)
        page_frag_free(frag[i]);
    char *again = (char *)page_frag_alloc(&nc, 1024, __GFP_NOWARN);
    KTEST_EXPECT_TRUE(t, again == va + 32768 - 1024);

    // With a fragment still in use the cache moves on to a new block.
    for (int i = 1; i < 32; i++)
        KTEST_ASSERT_TRUE(t, page_frag_alloc(&nc, 1024, __GFP_NOWARN) != nullptr);
    char *other = (char *)page_frag_alloc(&nc, 1024, __GFP_NOWARN);
    KTEST_EXPECT_TRUE(t, (char *)nc.va != va);
    KTEST_EXPECT_TRUE(t, other == (char *)nc.va + 32768 - 1024);
    (void)free;
}

// A small generator of our own: the run is the same every time.
static u32 next_random(u32 *state)
{
    u32 x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

// Allocations of orders 0-4 and all three types, freed in random order,
// with the free lists checked on the way and nothing lost at the end.
static void random_churn_loses_nothing(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, true, true, false};
    mm_test_boot boot(opts);
    struct zone *z = normal_zone();
    drain_all_pages(nullptr);
    unsigned long free = zone_page_state_snapshot(z, NR_FREE_PAGES);
    struct order_counts {
        unsigned long n;
    };

    static struct {
        struct page *page;
        unsigned int order;
    } held[512];
    static const gfp_t types[] = {0, __GFP_MOVABLE, __GFP_RECLAIMABLE, __GFP_COMP, __GFP_ZERO | __GFP_MOVABLE};
    unsigned int n = 0;
    u32 rnd = 0x12345678;

    for (int step = 0; step < 20000; step++) {
        u32 r = next_random(&rnd);
        bool alloc = n == 0 || (n < 512 && (r & 3) != 0 && (n < 256 || (r & 4)));
        if (alloc) {
            unsigned int order = (r >> 8) % 5;
            gfp_t gfp = types[(r >> 16) % 5] | __GFP_NOWARN;
            struct page *page = alloc_pages(gfp, order);
            if (!page)
                continue;
            KTEST_ASSERT_EQ(t, page_to_pfn(page) & ((1UL << order) - 1), 0ul);
            if (gfp & __GFP_ZERO)
                KTEST_ASSERT_EQ(t, ((u32 *)page_address(page))[r % 1024], 0u);
            // The caller owns the block: scribble on it.
            ((u32 *)page_address(page))[0] = r;
            held[n].page = page;
            held[n].order = order;
            n++;
        } else {
            unsigned int i = (r >> 8) % n;
            __free_pages(held[i].page, held[i].order);
            held[i] = held[--n];
        }
        if (step % 2000 == 0)
            KTEST_ASSERT_EQ(t, mm_check_zone(z), 0);
    }
    while (n) {
        n--;
        __free_pages(held[n].page, held[n].order);
    }
    drain_all_pages(nullptr);
    KTEST_EXPECT_EQ(t, zone_page_state_snapshot(z, NR_FREE_PAGES), free);
    KTEST_EXPECT_EQ(t, mm_buddy_free_pages(z), free);
    KTEST_EXPECT_EQ(t, mm_check_zone(z), 0);
    KTEST_EXPECT_FALSE(t, mm_log_contains("Bad page"));
}

static void contiguous_zone_after_boot(struct ktest *t)
{
    mm_test_boot boot(boot64);
    page_alloc_init_late();
    KTEST_EXPECT_TRUE(t, normal_zone()->contiguous);
}

static const struct ktest_case alloc_cases[] = {
    KTEST_CASE(watermarks_refuse_and_rights_lower_them),
    KTEST_CASE(atomic_requests_dip_below_min),
    KTEST_CASE(failures_are_reported),
    KTEST_CASE(exact_sizes),
    KTEST_CASE(fragments_reuse_their_block),
    KTEST_CASE(random_churn_loses_nothing),
    KTEST_CASE(contiguous_zone_after_boot),
    {},
};
KTEST_SUITE(alloc_paths, alloc_cases);
