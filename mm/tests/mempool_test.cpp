// Memory pools under exhaustion: the reserve fills at creation, serves only
// when the element allocator fails, is refilled by frees while short, and
// is resized; the ready-made element pairs.
#include <karvo/ktest.h>
#include <karvo/mempool.h>
#include <karvo/mm.h>
#include <karvo/vmstat.h>
#include <karvo/slab.h>

#include "alloc_env.h"

// An element allocator that can be made to fail, counting its calls.
struct test_elements {
    // When set, test_alloc returns nullptr without handing out an element.
    bool failing;
    int allocs, frees;
    // The flags of the most recent call, which show what the pool passed to the allocator.
    gfp_t last_gfp;
    // Eight 16-byte elements handed out in order; next is the slot handed out next, and at 8 the
    // store is spent.
    char store[8][16];
    int next;
};

// Counts every call, failing ones included, and hands out the store's slots in order, so a test
// can tell which element came from where.
static void *test_alloc(gfp_t gfp, void *data)
{
    auto *e = (struct test_elements *)data;
    e->allocs++;
    e->last_gfp = gfp;
    if (e->failing || e->next == 8)
        return nullptr;
    return e->store[e->next++];
}

// Only counts: the slot is never returned to the store, so a freed element is never handed out
// again.
static void test_free(void *element, void *data)
{
    ((struct test_elements *)data)->frees++;
}

static void an_empty_reserve_hands_every_free_back(struct ktest *t)
{
    alloc_test_boot boot;
    struct test_elements e = {};

    // A reserve of 0 allocates nothing at creation.
    mempool_t *pool = mempool_create(0, test_alloc, test_free, &e);
    KTEST_ASSERT_NOT_NULL(t, pool);
    KTEST_EXPECT_EQ(t, e.allocs, 0);

    void *x = mempool_alloc(pool, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, x);
    // With no reserve to refill, the element goes straight to the releaser.
    mempool_free(x, pool);
    KTEST_EXPECT_EQ(t, e.frees, 1);
    // Freeing nullptr is ignored and reaches no releaser.
    mempool_free(nullptr, pool);
    KTEST_EXPECT_EQ(t, e.frees, 1);
    mempool_destroy(pool);
}

static void the_reserve_serves_only_when_the_allocator_fails(struct ktest *t)
{
    alloc_test_boot boot;
    struct test_elements e = {};

    mempool_t *pool = mempool_create(2, test_alloc, test_free, &e);
    KTEST_ASSERT_NOT_NULL(t, pool);
    // Filling the reserve of 2 takes store[0] and store[1] at creation.
    KTEST_EXPECT_EQ(t, e.allocs, 2);
    KTEST_EXPECT_EQ(t, pool->reserve_count, 2);

    // The first try may neither reclaim nor start I/O, and never dips into
    // the emergency reserves or complains.
    void *fresh = mempool_alloc(pool, GFP_KERNEL);
    // The allocator still works, so the element is a new one, store[2], and the reserve keeps both
    // of its own.
    KTEST_EXPECT_TRUE(t, fresh == e.store[2]);
    KTEST_EXPECT_EQ(t, e.last_gfp & (__GFP_DIRECT_RECLAIM | __GFP_IO), 0u);
    KTEST_EXPECT_EQ(t, e.last_gfp & (__GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN),
                    __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
    KTEST_EXPECT_EQ(t, pool->reserve_count, 2);

    // With the allocator failing, a caller that cannot sleep gets the
    // reserve, newest first, then nothing.
    e.failing = true;
    // The allocator fails and GFP_ATOMIC cannot sleep, so each call takes the reserve element
    // stored last, store[1] before store[0].
    void *r1 = mempool_alloc(pool, GFP_ATOMIC);
    void *r2 = mempool_alloc(pool, GFP_ATOMIC);
    KTEST_EXPECT_TRUE(t, r1 == e.store[1]);
    KTEST_EXPECT_TRUE(t, r2 == e.store[0]);
    // With the reserve empty and no sleeping allowed, nullptr comes back at once.
    KTEST_EXPECT_NULL(t, mempool_alloc(pool, GFP_ATOMIC));
    KTEST_EXPECT_EQ(t, pool->reserve_count, 0);

    // Frees refill the reserve while it is short, then go to the releaser.
    int frees = e.frees;
    mempool_free(r1, pool);
    mempool_free(r2, pool);
    KTEST_EXPECT_EQ(t, pool->reserve_count, 2);
    KTEST_EXPECT_EQ(t, e.frees, frees);
    // The reserve is full again, so this element goes to the releaser.
    mempool_free(fresh, pool);
    KTEST_EXPECT_EQ(t, e.frees, frees + 1);

    mempool_destroy(pool);
    // Destruction hands the two reserve elements to the releaser as well: frees + 1 + 2.
    KTEST_EXPECT_EQ(t, e.frees, frees + 3);
}

static void creation_fails_whole_when_an_element_cannot_be_had(struct ktest *t)
{
    alloc_test_boot boot;
    struct test_elements e = {};

    // Starting at slot 6 leaves two elements, so the third of the four calls fails and creation
    // returns nullptr after freeing the two it had.
    e.next = 6;
    KTEST_EXPECT_NULL(t, mempool_create(4, test_alloc, test_free, &e));
    KTEST_EXPECT_EQ(t, e.allocs, 3);
    KTEST_EXPECT_EQ(t, e.frees, 2);
}

static void resizing_frees_the_surplus_or_fills_what_it_can(struct ktest *t)
{
    alloc_test_boot boot;
    struct test_elements e = {};

    mempool_t *pool = mempool_create(4, test_alloc, test_free, &e);
    KTEST_ASSERT_NOT_NULL(t, pool);
    // Shrinking the reserve from 4 to 2 frees the two surplus elements at once.
    KTEST_EXPECT_EQ(t, mempool_resize(pool, 2), 0);
    KTEST_EXPECT_EQ(t, e.frees, 2);
    KTEST_EXPECT_EQ(t, pool->reserve_count, 2);
    KTEST_EXPECT_EQ(t, pool->reserve_target, 2);

    e.failing = true;
    // Growing while the allocator fails still returns 0: the target becomes 5 but the count stays
    // at the 2 it holds.
    KTEST_EXPECT_EQ(t, mempool_resize(pool, 5), 0);
    KTEST_EXPECT_EQ(t, pool->reserve_target, 5);
    KTEST_EXPECT_EQ(t, pool->reserve_count, 2);

    e.failing = false;
    // The four elements needed to reach 6 are store[4] to store[7], the last the store has.
    KTEST_EXPECT_EQ(t, mempool_resize(pool, 6), 0);
    KTEST_EXPECT_EQ(t, pool->reserve_count, 6);
    mempool_destroy(pool);
}

static void the_ready_made_pools(struct ktest *t)
{
    alloc_test_boot boot;

    // The elements are kmalloc blocks of at least 300 bytes, which ksize confirms.
    mempool_t *bytes = mempool_create_kmalloc_pool(2, 300);
    KTEST_ASSERT_NOT_NULL(t, bytes);
    void *b = mempool_alloc(bytes, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, b);
    KTEST_EXPECT_GE(t, ksize(b), 300u);
    mempool_free(b, bytes);
    mempool_destroy(bytes);

    struct kmem_cache *cache = kmem_cache_create("pooled", 72, 0, 0, nullptr);
    mempool_t *objs = mempool_create_slab_pool(2, cache);
    KTEST_ASSERT_NOT_NULL(t, objs);
    void *o = mempool_alloc(objs, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, o);
    // The object's head page names the cache it came from, so the pool allocated from that cache.
    KTEST_EXPECT_TRUE(t, (struct kmem_cache *)virt_to_head_page(o)->private_data == cache);
    mempool_free(o, objs);
    mempool_destroy(objs);

    // Draining the per-CPU page lists before both snapshots makes the free-page counts comparable.
    drain_all_pages(nullptr);
    unsigned long free_pages = zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES);
    mempool_t *pages = mempool_create_page_pool(2, 1);
    KTEST_ASSERT_NOT_NULL(t, pages);
    struct page *p = (struct page *)mempool_alloc(pages, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, p);
    KTEST_EXPECT_EQ(t, page_count(p), 1);
    mempool_free(p, pages);
    mempool_destroy(pages);
    drain_all_pages(nullptr);
    // After destruction and a drain the free count matches, so every page the pool took, its
    // reserve included, went back.
    KTEST_EXPECT_EQ(t, zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES), free_pages);
}

static const struct ktest_case mempool_cases[] = {
    KTEST_CASE(an_empty_reserve_hands_every_free_back),
    KTEST_CASE(the_reserve_serves_only_when_the_allocator_fails),
    KTEST_CASE(creation_fails_whole_when_an_element_cannot_be_had),
    KTEST_CASE(resizing_frees_the_surplus_or_fills_what_it_can),
    KTEST_CASE(the_ready_made_pools),
    {},
};
KTEST_SUITE(mempool, mempool_cases);
