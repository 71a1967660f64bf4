// DMA pools on a device with DMA operations of its own: creation rules,
// blocks inside their boundary windows, reuse of a freed block, the
// device's "pools" listing, and the reports of bad frees and busy pages.
#include <karvo/device.h>
#include <karvo/dma-mapping.h>
#include <karvo/dmapool.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/string.h>

#include "alloc_env.h"

// Count the coherent allocations and frees made through the test DMA operations; each test_device
// resets both, so a test can see when a pool takes or returns a page.
static int coherent_allocs, coherent_frees;

static void *test_dma_alloc(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long attrs)
{
    // get_order rounds the size up to a power-of-two number of pages, so a 6000-byte pool page
    // takes two pages; the handle is the physical address, which the block tests compare against
    // __pa of each block.
    void *p = (void *)__get_free_pages(gfp, (unsigned int)get_order(size));
    if (p) {
        *handle = (dma_addr_t)__pa(p);
        // Only a successful allocation is counted.
        coherent_allocs++;
    }
    return p;
}

static void test_dma_free(struct device *dev, size_t size, void *vaddr, dma_addr_t handle, unsigned long attrs)
{
    coherent_frees++;
    // Uses the same order as the allocation, so the whole run of pages goes back.
    free_pages((unsigned long)vaddr, (unsigned int)get_order(size));
}

static const struct dma_map_ops test_dma_ops = {
    .alloc = test_dma_alloc,
    .free = test_dma_free,
};

// Each test builds its own device: its pool list is initialised, its DMA operations are the test
// ones, and the counters start from zero.
struct test_device {
    struct device dev;
    test_device() : dev{}
    {
        INIT_LIST_HEAD(&dev.dma_pools);
        dev.dma_ops = &test_dma_ops;
        coherent_allocs = coherent_frees = 0;
    }
};

static void creation_rounds_and_refuses(struct ktest *t)
{
    // Size 3 rounds up to 4; size 100 with alignment 64 becomes 128; 6000 exceeds a page, so the
    // pool page and the boundary both become 6000. Alignment 3, boundary 32 below size 64, size 0
    // and boundary 1000 are all refused.
    static const struct {
        size_t size, align, boundary;
        bool made;
        size_t block, alloc_bytes, boundary_out;
    } cases[] = {
        {64, 16, 4096, true, 64, 4096, 4096},   {3, 0, 0, true, 4, 4096, 4096},
        {100, 64, 0, true, 128, 4096, 4096},    {6000, 0, 0, true, 6000, 6000, 6000},
        {64, 3, 0, false, 0, 0, 0},             {64, 0, 32, false, 0, 0, 0},
        {0, 0, 0, false, 0, 0, 0},              {64, 0, 1000, false, 0, 0, 0},
    };
    alloc_test_boot boot;
    test_device d;

    for (const auto &c : cases) {
        struct dma_pool *pool = dma_pool_create("rules", &d.dev, c.size, c.align, c.boundary);
        KTEST_EXPECT_EQ(t, pool != nullptr, c.made);
        if (!pool)
            continue;
        KTEST_EXPECT_EQ(t, pool->block_size, c.block);
        KTEST_EXPECT_EQ(t, pool->alloc_bytes, c.alloc_bytes);
        KTEST_EXPECT_EQ(t, pool->boundary, c.boundary_out);
        dma_pool_destroy(pool);
    }
    // Every pool that was made was also destroyed, so the device's list is empty again.
    KTEST_EXPECT_TRUE(t, list_empty(&d.dev.dma_pools));

    // The name is cut to the field.
    struct dma_pool *pool = dma_pool_create("a-name-longer-than-thirty-one-bytes", &d.dev, 64, 0, 0);
    KTEST_ASSERT_NOT_NULL(t, pool);
    // Only the first 31 characters of the name are kept.
    KTEST_EXPECT_STREQ(t, pool->name, "a-name-longer-than-thirty-one-b");
    dma_pool_destroy(pool);
}

static void blocks_stay_inside_their_boundary_windows(struct ktest *t)
{
    static const struct {
        size_t size, boundary;
        // per_page is the number of blocks expected in one pool page; for 96-byte blocks and
        // 512-byte windows, five fit per window and eight windows give 40.
        unsigned int per_page;
    } cases[] = {{64, 4096, 63}, {64, 1024, 60}, {96, 512, 40}};
    alloc_test_boot boot;
    test_device d;

    for (const auto &c : cases) {
        struct dma_pool *pool = dma_pool_create("windows", &d.dev, c.size, 0, c.boundary);
        KTEST_ASSERT_NOT_NULL(t, pool);
        int allocs = coherent_allocs;
        char *first = nullptr;
        for (unsigned int i = 0; i < c.per_page; i++) {
            dma_addr_t bus;
            char *b = (char *)dma_pool_alloc(pool, GFP_KERNEL, &bus);
            KTEST_ASSERT_NOT_NULL(t, b);
            if (!first)
                first = b;
            KTEST_EXPECT_EQ(t, bus, (dma_addr_t)__pa(b));
            // The block's offset within its window plus its size must not pass the window's end,
            // so no block crosses a boundary.
            KTEST_EXPECT_LE(t, (unsigned long)(b - first) % c.boundary + c.size, c.boundary);
            KTEST_EXPECT_LT(t, (unsigned long)(b - first), 4096ul);
        }
        // All per_page blocks came from a single coherent allocation, and the next block needs a
        // second one.
        KTEST_EXPECT_EQ(t, coherent_allocs, allocs + 1);
        dma_addr_t bus;
        KTEST_EXPECT_NOT_NULL(t, dma_pool_alloc(pool, GFP_KERNEL, &bus));
        KTEST_EXPECT_EQ(t, coherent_allocs, allocs + 2);
    }
}

static void a_freed_block_is_handed_out_next(struct ktest *t)
{
    alloc_test_boot boot;
    test_device d;
    struct dma_pool *pool = dma_pool_create("reuse", &d.dev, 64, 16, 4096);
    KTEST_ASSERT_NOT_NULL(t, pool);

    dma_addr_t a_bus, b_bus, c_bus;
    char *a = (char *)dma_pool_alloc(pool, GFP_KERNEL, &a_bus);
    char *b = (char *)dma_pool_alloc(pool, GFP_KERNEL, &b_bus);
    KTEST_ASSERT_TRUE(t, a && b && a != b);
    // The block is filled first so that zalloc's zeroing can be seen.
    memset(a, 0xee, 64);
    dma_pool_free(pool, a, a_bus);

    char *c = (char *)dma_pool_zalloc(pool, GFP_KERNEL, &c_bus);
    KTEST_EXPECT_TRUE(t, c == a);
    KTEST_EXPECT_EQ(t, c_bus, a_bus);
    for (int i = 0; i < 64; i++)
        KTEST_ASSERT_EQ(t, c[i], 0);
    dma_pool_free(pool, b, b_bus);
    dma_pool_free(pool, c, c_bus);
    dma_pool_destroy(pool);
    // Destroying the pool returns every page it took.
    KTEST_EXPECT_EQ(t, coherent_frees, coherent_allocs);
}

static void the_device_lists_its_pools(struct ktest *t)
{
    alloc_test_boot boot;
    test_device d;
    static char buf[PAGE_SIZE];

    struct dma_pool *small = dma_pool_create("dma64", &d.dev, 64, 0, 0);
    struct dma_pool *big = dma_pool_create("dma1000", &d.dev, 1000, 0, 0);
    KTEST_ASSERT_TRUE(t, small && big);
    // The first pool on a device creates the pools attribute; the second pool creates no further
    // one.
    KTEST_EXPECT_EQ(t, alloc_attrs_created(), 1);

    dma_addr_t bus[2];
    void *blocks[2];
    for (int i = 0; i < 2; i++)
        blocks[i] = dma_pool_alloc(small, GFP_KERNEL, &bus[i]);

    extern struct device_attribute dev_attr_pools;
    KTEST_EXPECT_STREQ(t, dev_attr_pools.attr.name, "pools");
    long n = dev_attr_pools.show(&d.dev, &dev_attr_pools, buf);
    KTEST_EXPECT_EQ(t, n, (long)strlen(buf));
    // Newest first; the capacity counts alloc_bytes / block_size per page.
    KTEST_EXPECT_STREQ(t, buf,
                       "poolinfo - 0.1\n"
                       "dma1000             0    0 1000  0\n"
                       "dma64               2   64   64  1\n");

    for (int i = 0; i < 2; i++)
        dma_pool_free(small, blocks[i], bus[i]);
    dma_pool_destroy(small);
    // The attribute is removed only when the device's last pool goes.
    KTEST_EXPECT_EQ(t, alloc_attrs_removed(), 0);
    dma_pool_destroy(big);
    KTEST_EXPECT_EQ(t, alloc_attrs_removed(), 1);
}

static void bad_frees_and_busy_pages_are_reported(struct ktest *t)
{
    alloc_test_boot boot;
    test_device d;
    struct dma_pool *pool = dma_pool_create("dma64", &d.dev, 64, 0, 0);
    KTEST_ASSERT_NOT_NULL(t, pool);

    dma_addr_t bus;
    char *b = (char *)dma_pool_alloc(pool, GFP_KERNEL, &bus);
    KTEST_ASSERT_NOT_NULL(t, b);
    // The wrong bus address makes the free fail with a report; the block stays allocated, so the
    // next allocation hands out a different one.
    dma_pool_free(pool, b, bus + 0x100000);
    KTEST_EXPECT_TRUE(t, mm_log_contains("dma_pool_free dma64, "));
    KTEST_EXPECT_TRUE(t, mm_log_contains(" (bad dma)\n"));
    dma_addr_t next_bus;
    KTEST_EXPECT_TRUE(t, dma_pool_alloc(pool, GFP_KERNEL, &next_bus) != b);

    // The busy page's memory stays with the device for good.
    dma_pool_destroy(pool);
    KTEST_EXPECT_TRUE(t, mm_log_contains("dma_pool_destroy dma64, "));
    KTEST_EXPECT_TRUE(t, mm_log_contains(" busy\n"));
    // The busy page is never freed, so no coherent free is counted.
    KTEST_EXPECT_EQ(t, coherent_frees, 0);
    KTEST_EXPECT_EQ(t, coherent_allocs, 1);
}

// The empty entry ends the list.
static const struct ktest_case dmapool_cases[] = {
    KTEST_CASE(creation_rounds_and_refuses),
    KTEST_CASE(blocks_stay_inside_their_boundary_windows),
    KTEST_CASE(a_freed_block_is_handed_out_next),
    KTEST_CASE(the_device_lists_its_pools),
    KTEST_CASE(bad_frees_and_busy_pages_are_reported),
    {},
};
KTEST_SUITE(dmapool, dmapool_cases);
