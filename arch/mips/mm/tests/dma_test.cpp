// DMA mapping: the data-cache rule of each direction, what skipping the CPU
// sync leaves alone, the read-ahead cache on completions, the masks a device
// may use, and coherent buffers, cached and through the uncached window.
#include "../../../../mm/tests/env.h"

#include <karvo/dma-mapping.h>
#include <karvo/mm.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>

// Which cache-maintenance slot the DMA code called last. OP_NONE after reset_records means none
// was called.
enum cache_op { OP_NONE, OP_WBACK, OP_INV, OP_WBACK_INV };

static enum cache_op last_op;
static unsigned long last_start, last_size;
// cache_ops counts every data-cache call through the slots. prefetch_invalidations counts calls of
// orvn_inv_prefetch.
static unsigned int cache_ops, prefetch_invalidations;

static void record(enum cache_op op, unsigned long start, unsigned long size)
{
    last_op = op;
    last_start = start;
    last_size = size;
    cache_ops++;
}

static void rec_wback(unsigned long start, unsigned long size)
{
    record(OP_WBACK, start, size);
}

static void rec_inv(unsigned long start, unsigned long size)
{
    record(OP_INV, start, size);
}

static void rec_wback_inv(unsigned long start, unsigned long size)
{
    record(OP_WBACK_INV, start, size);
}

extern "C" {
// The cache set-up's slots, each recording which one a rule chose.
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size) = rec_wback_inv;
void (*_dma_cache_wback)(unsigned long start, unsigned long size) = rec_wback;
void (*_dma_cache_inv)(unsigned long start, unsigned long size) = rec_inv;

// Only the number of calls is recorded; the range is ignored.
void orvn_inv_prefetch(unsigned long addr, unsigned long size)
{
    prefetch_invalidations++;
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
}

int orvn_setup_dma_ops(void);
// Set by the coherent-buffer test to the table it allocates for the pool.
extern pte_t *consistent_pte;
}

static const struct mm_boot_options boot64 = {64u << 20, nullptr, false, false, false};

// last_start and last_size are not cleared, so the tests check them only after some operation was
// recorded.
static void reset_records(void)
{
    last_op = OP_NONE;
    cache_ops = prefetch_invalidations = 0;
}

// Mapping writes back for to-device, invalidates for from-device and does both for bidirectional.
// Unmapping never touches the data cache but clears the read-ahead cache once for directions the
// device writes.
static void each_direction_has_its_cache_rule(struct ktest *t)
{
    static const struct {
        enum dma_data_direction dir;
        unsigned long attrs;
        enum cache_op map_op;
        unsigned int unmap_prefetch;
    } cases[] = {
        {DMA_TO_DEVICE, 0, OP_WBACK, 0},
        {DMA_FROM_DEVICE, 0, OP_INV, 1},
        {DMA_BIDIRECTIONAL, 0, OP_WBACK_INV, 1},
        // Skipping the sync leaves the data cache; a completion still
        // clears the read-ahead cache.
        {DMA_FROM_DEVICE, DMA_ATTR_SKIP_CPU_SYNC, OP_NONE, 1},
        {DMA_TO_DEVICE, DMA_ATTR_SKIP_CPU_SYNC, OP_NONE, 0},
    };
    mm_test_boot boot(boot64);
    const struct dma_map_ops *ops = get_dma_ops(nullptr);
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, page);

    for (const auto &c : cases) {
        reset_records();
        dma_addr_t bus = ops->map_page(nullptr, page, 100, 300, c.dir, c.attrs);
        // Offset 100 carries straight through: the bus address is the page's physical address plus
        // 100.
        KTEST_EXPECT_EQ(t, bus, (dma_addr_t)page_to_phys(page) + 100);
        KTEST_EXPECT_EQ(t, last_op, c.map_op);
        if (c.map_op != OP_NONE) {
            KTEST_EXPECT_EQ(t, last_start, (unsigned long)page_address(page) + 100);
            KTEST_EXPECT_EQ(t, last_size, 300ul);
        }
        KTEST_EXPECT_EQ(t, prefetch_invalidations, 0u);

        unsigned int ops_before = cache_ops;
        ops->unmap_page(nullptr, bus, 300, c.dir, c.attrs);
        KTEST_EXPECT_EQ(t, cache_ops, ops_before);
        KTEST_EXPECT_EQ(t, prefetch_invalidations, c.unmap_prefetch);
    }

    // Syncs for the device follow the same rule from a bus address.
    reset_records();
    // Takes a bus address, yet the recorded range starts at the page's kernel address plus 8.
    ops->sync_single_for_device(nullptr, (dma_addr_t)page_to_phys(page) + 8, 64, DMA_FROM_DEVICE);
    KTEST_EXPECT_EQ(t, last_op, OP_INV);
    KTEST_EXPECT_EQ(t, last_start, (unsigned long)page_address(page) + 8);
    dma_cache_sync(nullptr, page_address(page), 32, DMA_TO_DEVICE);
    KTEST_EXPECT_EQ(t, last_op, OP_WBACK);
    __free_page(page);
}

// The ops pointer fetched before orvn_setup_dma_ops sees the new behaviour after it: a CPU-side
// sync for from-device then clears only the read-ahead cache, and one for to-device does nothing.
static void the_board_takes_over_the_cpu_side_syncs(struct ktest *t)
{
    mm_test_boot boot(boot64);
    const struct dma_map_ops *ops = get_dma_ops(nullptr);

    // Before the level-1 init call the CPU-side sync does nothing.
    reset_records();
    ops->sync_single_for_cpu(nullptr, 0x100000, 64, DMA_FROM_DEVICE);
    KTEST_EXPECT_EQ(t, prefetch_invalidations, 0u);

    KTEST_ASSERT_EQ(t, orvn_setup_dma_ops(), 0);
    reset_records();
    ops->sync_single_for_cpu(nullptr, 0x100000, 64, DMA_FROM_DEVICE);
    KTEST_EXPECT_EQ(t, prefetch_invalidations, 1u);
    KTEST_EXPECT_EQ(t, cache_ops, 0u);
    reset_records();
    ops->sync_single_for_cpu(nullptr, 0x100000, 64, DMA_TO_DEVICE);
    KTEST_EXPECT_EQ(t, prefetch_invalidations, 0u);
}

static void devices_need_twenty_four_address_bits(struct ktest *t)
{
    static const struct {
        u64 mask;
        int supported;
    } cases[] = {{0x00ffffff, 1}, {0x00fffffe, 0}, {0xffffffff, 1}, {1ull << 40, 1}, {0, 0}};
    mm_test_boot boot(boot64);
    const struct dma_map_ops *ops = get_dma_ops(nullptr);

    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, ops->dma_supported(nullptr, c.mask), c.supported);
    // Bus address 0 is not treated as a mapping error.
    KTEST_EXPECT_EQ(t, ops->mapping_error(nullptr, 0), 0);
}

static void coherent_buffers_cached_or_through_the_window(struct ktest *t)
{
    mm_test_boot boot(boot64);
    pagetable_init();
    // The pool's table, as its init call sets it up.
    pgd_t *pgd = pgd_offset_k(0xff400000);
    KTEST_ASSERT_EQ(t, __pte_alloc_kernel(pgd, 0xff400000), 0);
    consistent_pte = pte_offset(pgd, 0xff400000);
    const struct dma_map_ops *ops = get_dma_ops(nullptr);
    dma_addr_t bus;

    // Not consistent: plain pages at their cached address.
    char *cached = (char *)ops->alloc(nullptr, 5000, &bus, GFP_KERNEL, DMA_ATTR_NON_CONSISTENT);
    KTEST_ASSERT_NOT_NULL(t, cached);
    KTEST_EXPECT_EQ(t, bus, (dma_addr_t)__pa(cached));
    KTEST_EXPECT_EQ(t, cached[4999], 0);
    struct page *page = virt_to_page(cached);
    ops->free(nullptr, 5000, cached, bus, DMA_ATTR_NON_CONSISTENT);
    KTEST_EXPECT_EQ(t, page_count(page), 0);

    // Consistent: zeroed and written back, then used uncached.
    reset_records();
    // A consistent buffer is zeroed through its cached address and written back and invalidated
    // over all 5000 bytes. It is then used through the window from 0xff400000 to 0xff800000.
    char *uncached = (char *)ops->alloc(nullptr, 5000, &bus, GFP_KERNEL, 0);
    KTEST_ASSERT_NOT_NULL(t, uncached);
    KTEST_EXPECT_EQ(t, last_op, OP_WBACK_INV);
    KTEST_EXPECT_EQ(t, last_start, (unsigned long)__va(bus));
    KTEST_EXPECT_EQ(t, last_size, 5000ul);
    KTEST_EXPECT_GE(t, (unsigned long)uncached, 0xff400000ul);
    KTEST_EXPECT_LT(t, (unsigned long)uncached, 0xff800000ul);
    // Each page of the first 8192 bytes maps the matching bus page, uncached.
    for (unsigned long off = 0; off < 8192; off += PAGE_SIZE) {
        pte_t pte = *pte_offset(pgd_offset_k((unsigned long)uncached + off), (unsigned long)uncached + off);
        KTEST_EXPECT_EQ(t, pte_pfn(pte), (unsigned long)(bus + off) >> PAGE_SHIFT);
        KTEST_EXPECT_EQ(t, pte & _CACHE_MASK, (pte_t)_CACHE_UNCACHED);
    }

    page = virt_to_page(__va(bus));
    reset_records();
    ops->free(nullptr, 5000, uncached, bus, 0);
    KTEST_EXPECT_EQ(t, page_count(page), 0);
    // Freeing returns the pages and clears the read-ahead cache once.
    KTEST_EXPECT_EQ(t, prefetch_invalidations, 1u);
}

static const struct ktest_case dma_cases[] = {
    KTEST_CASE(each_direction_has_its_cache_rule),
    KTEST_CASE(the_board_takes_over_the_cpu_side_syncs),
    KTEST_CASE(devices_need_twenty_four_address_bits),
    KTEST_CASE(coherent_buffers_cached_or_through_the_window),
    {},
};
KTEST_SUITE(dma_mapping, dma_cases);
