// Scatter lists: one-array tables of 1, 128, 129 and 256 entries and the
// refusal beyond, pooled tables with and without a caller's chunk, chain
// marks honoured by every walk, the mapping iterator's pieces at page
// boundaries, copies with skips, lists from page arrays, and the identity
// DMA mapping of a list.
#include <karvo/dma-noop.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/io.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/scatterlist.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <asm/current.h>

#include "lib_env.h"

#ifdef KARVO_BARE
// The cache code stands outside this image: the flushes asked of it are
// counted instead.
namespace {
unsigned int dcache_flushes;
struct page *last_flushed;
} // namespace

extern "C" void __flush_dcache_page(struct page *page)
{
    dcache_flushes++;
    last_flushed = page;
}
#endif

namespace {

void tables_are_one_array(struct ktest *t)
{
    lib_test_boot boot;
    static const unsigned int sizes[] = {1, 128, 129, 256};

    for (unsigned int n : sizes) {
        struct sg_table table;
        KTEST_ASSERT_EQ(t, sg_alloc_table(&table, n, GFP_KERNEL), 0);
        KTEST_EXPECT_EQ(t, table.nents, n);
        KTEST_EXPECT_EQ(t, table.orig_nents, n);
        KTEST_EXPECT_EQ(t, sg_nents(table.sgl), (int)n);
        // One array: the last entry is the n-th, end-marked, and no entry
        // before it is a chain entry.
        struct scatterlist *last = sg_last(table.sgl, n);
        KTEST_EXPECT_EQ(t, last, &table.sgl[n - 1]);
        KTEST_EXPECT_TRUE(t, sg_is_last(last));
        bool chained = false;
        for (unsigned int i = 0; i < n; i++)
            chained |= sg_is_chain(&table.sgl[i]);
        KTEST_EXPECT_FALSE(t, chained);
        if (n == 256) // exactly one page of entries
            KTEST_EXPECT_EQ(t, (unsigned long)table.sgl & 4095, 0ul);
        sg_free_table(&table);
        KTEST_EXPECT_TRUE(t, table.sgl == nullptr);
    }
}

#ifdef KARVO_BARE
void oversized_tables_warn_once(struct ktest *t)
{
    lib_test_boot boot;
    struct sg_table table;
    unsigned int warnings = mm_warnings();

    KTEST_EXPECT_EQ(t, sg_alloc_table(&table, 257, GFP_KERNEL), -EINVAL);
    KTEST_EXPECT_TRUE(t, table.sgl == nullptr);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_EQ(t, sg_alloc_table(&table, 1000, GFP_KERNEL), -EINVAL);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_EQ(t, sg_alloc_table(&table, 0, GFP_KERNEL), -EINVAL);
}
#endif

void pooled_tables(struct ktest *t)
{
    lib_test_boot boot;
    static struct scatterlist chunk[SG_CHUNK_SIZE];
    struct sg_table table;

    // The caller's chunk serves up to 128 entries and nothing is taken.
    table.sgl = chunk;
    KTEST_ASSERT_EQ(t, sg_alloc_table_chained(&table, 128, chunk), 0);
    KTEST_EXPECT_EQ(t, table.sgl, chunk);
    KTEST_EXPECT_EQ(t, table.orig_nents, 128u);
    KTEST_EXPECT_TRUE(t, sg_is_last(&chunk[127]));
    sg_free_table_chained(&table, true);
    KTEST_EXPECT_EQ(t, table.sgl, chunk);

    table.sgl = chunk;
    KTEST_EXPECT_EQ(t, sg_alloc_table_chained(&table, 129, chunk), -EINVAL);
    KTEST_EXPECT_TRUE(t, table.sgl == nullptr);

    // From the size-class pools, at each class edge.
    static const int sizes[] = {1, 8, 9, 16, 17, 64, 65, 128};
    for (int n : sizes) {
        KTEST_ASSERT_EQ(t, sg_alloc_table_chained(&table, n, nullptr), 0);
        KTEST_EXPECT_TRUE(t, table.sgl != chunk);
        KTEST_EXPECT_EQ(t, sg_nents(table.sgl), n);
        // The chunk holds at least its class: the whole class is writable.
        memset(table.sgl, 0x5a, (size_t)n * sizeof(struct scatterlist));
        sg_free_table_chained(&table, false);
        KTEST_EXPECT_TRUE(t, table.sgl == nullptr);
    }
}

struct freed_chunk {
    struct scatterlist *sgl;
    unsigned int nents;
};
struct freed_chunk freed[4];
unsigned int nfreed;

void record_free(struct scatterlist *sgl, unsigned int nents)
{
    if (nfreed < 4)
        freed[nfreed] = {sgl, nents};
    nfreed++;
}

// Two arrays linked by a chain entry, as a caller may build them.
void chain_marks_are_followed(struct ktest *t)
{
    lib_test_boot boot;
    struct scatterlist a[4], b[3];
    sg_init_table(a, 4);
    sg_init_table(b, 3);
    sg_chain(a, 4, b);
    static const unsigned int lengths[] = {100, 200, 300, 400, 500, 600};
    struct scatterlist *sg = a;
    for (unsigned int i = 0; i < 6; i++, sg = sg_next(sg)) {
        KTEST_ASSERT_TRUE(t, sg != nullptr);
        KTEST_EXPECT_EQ(t, sg, i < 3 ? &a[i] : &b[i - 3]);
        sg->length = lengths[i];
    }
    KTEST_EXPECT_TRUE(t, sg == nullptr);
    KTEST_EXPECT_EQ(t, sg_nents(a), 6);
    KTEST_EXPECT_EQ(t, sg_nents(nullptr), 0);
    KTEST_EXPECT_EQ(t, sg_last(a, 6), &b[2]);
    KTEST_EXPECT_EQ(t, sg_last(a, 4), &b[0]);

    struct {
        u64 len;
        int nents;
    } const lens[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {600, 3}, {601, 4}, {2100, 6}, {2101, -EINVAL},
                      {0x100000000ULL, -EINVAL}};
    for (auto &l : lens)
        KTEST_EXPECT_EQ(t, sg_nents_for_len(a, l.len), l.nents);
    KTEST_EXPECT_EQ(t, sg_nents_for_len(nullptr, 5), -EINVAL);

    // Release walks the chain: the first chunk loses its chain entry.
    struct sg_table table = {a, 6, 6};
    nfreed = 0;
    __sg_free_table(&table, 4, false, record_free);
    KTEST_ASSERT_EQ(t, nfreed, 2u);
    KTEST_EXPECT_EQ(t, freed[0].sgl, a);
    KTEST_EXPECT_EQ(t, freed[0].nents, 4u);
    KTEST_EXPECT_EQ(t, freed[1].sgl, b);
    KTEST_EXPECT_EQ(t, freed[1].nents, 3u);
    KTEST_EXPECT_TRUE(t, table.sgl == nullptr);

    table = {a, 6, 6};
    nfreed = 0;
    __sg_free_table(&table, 4, true, record_free);
    KTEST_ASSERT_EQ(t, nfreed, 1u);
    KTEST_EXPECT_EQ(t, freed[0].sgl, b);
}

// Pieces never cross a page: an entry of 6000 bytes at offset 100 is 3996
// then 2004; a piece the user consumed only partly resumes behind it.
void mapping_iterator_pieces(struct ktest *t)
{
    lib_test_boot boot;
    struct page *pages = alloc_pages(GFP_KERNEL, 1);
    struct page *other = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, pages && other);
    char *k0 = (char *)page_address(pages);
    char *k2 = (char *)page_address(other);

    struct scatterlist sgl[2];
    sg_init_table(sgl, 2);
    sg_set_page(&sgl[0], pages, 6000, 100);
    sg_set_page(&sgl[1], other, 96, 4000);

    struct sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, 2, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    int faults_off = current->pagefault_disabled;

    KTEST_ASSERT_TRUE(t, sg_miter_next(&miter));
    KTEST_EXPECT_EQ(t, miter.length, 3996u);
    KTEST_EXPECT_EQ(t, (char *)miter.addr, k0 + 100);
    KTEST_EXPECT_EQ(t, current->pagefault_disabled, faults_off + 1);
    miter.consumed = 1000;

    KTEST_ASSERT_TRUE(t, sg_miter_next(&miter));
    KTEST_EXPECT_EQ(t, current->pagefault_disabled, faults_off + 1);
    KTEST_EXPECT_EQ(t, (char *)miter.addr, k0 + 1100);
    KTEST_EXPECT_EQ(t, miter.length, 2996u);

    KTEST_ASSERT_TRUE(t, sg_miter_next(&miter));
    KTEST_EXPECT_EQ(t, (char *)miter.addr, k0 + 4096);
    KTEST_EXPECT_EQ(t, miter.length, 2004u);
    KTEST_EXPECT_EQ(t, miter.page, pages + 1);

    KTEST_ASSERT_TRUE(t, sg_miter_next(&miter));
    KTEST_EXPECT_EQ(t, (char *)miter.addr, k2 + 4000);
    KTEST_EXPECT_EQ(t, miter.length, 96u);

    KTEST_EXPECT_FALSE(t, sg_miter_next(&miter));
    sg_miter_stop(&miter);
    KTEST_EXPECT_EQ(t, current->pagefault_disabled, faults_off);

    // A skip lands mid-page; skipping past the end fails.
    sg_miter_start(&miter, sgl, 2, SG_MITER_TO_SG);
    KTEST_EXPECT_TRUE(t, sg_miter_skip(&miter, 0));
    KTEST_EXPECT_TRUE(t, sg_miter_skip(&miter, 4000));
    KTEST_ASSERT_TRUE(t, sg_miter_next(&miter));
    KTEST_EXPECT_EQ(t, (char *)miter.addr, k0 + 4100);
    KTEST_EXPECT_EQ(t, miter.length, 2000u);
    sg_miter_stop(&miter);
    sg_miter_start(&miter, sgl, 2, SG_MITER_TO_SG);
    KTEST_EXPECT_FALSE(t, sg_miter_skip(&miter, 6097));
    sg_miter_stop(&miter);

    // Pages of the list, one by one, with the page offsets they start at.
    struct sg_page_iter piter;
    unsigned int seen = 0;
    for_each_sg_page(sgl, &piter, 2, 0) {
        struct page *expect[] = {pages, pages + 1, other};
        if (seen < 3)
            KTEST_EXPECT_EQ(t, sg_page_iter_page(&piter), expect[seen]);
        seen++;
    }
    KTEST_EXPECT_EQ(t, seen, 3u);

    __free_pages(pages, 1);
    __free_page(other);
}

void copies_between_a_list_and_a_buffer(struct ktest *t)
{
    lib_test_boot boot;
    struct page *pages = alloc_pages(GFP_KERNEL, 1);
    KTEST_ASSERT_TRUE(t, pages != nullptr);
    unsigned char *k = (unsigned char *)page_address(pages);
    memset(k, 0, 8192);

    struct scatterlist sgl[3];
    sg_init_table(sgl, 3);
    sg_set_page(&sgl[0], pages, 10, 4090); // across the page boundary
    sg_set_page(&sgl[1], pages, 0, 0);     // empty
    sg_set_page(&sgl[2], pages + 1, 20, 100);

    static unsigned char src[64], dst[64];
    for (int i = 0; i < 64; i++)
        src[i] = (unsigned char)(i + 1);

    // A buffer longer than the list: the whole list, its length returned.
#ifdef KARVO_BARE
    dcache_flushes = 0;
#endif
    KTEST_EXPECT_EQ(t, sg_copy_from_buffer(sgl, 3, src, sizeof(src)), 30u);
#ifdef KARVO_BARE
    // Each page written through the list is flushed, once per piece.
    KTEST_EXPECT_EQ(t, dcache_flushes, 3u);
    KTEST_EXPECT_EQ(t, last_flushed, pages + 1);
    dcache_flushes = 0;
    (void)sg_copy_to_buffer(sgl, 3, dst, 5);
    KTEST_EXPECT_EQ(t, dcache_flushes, 0u);
    // Slab memory is never flushed.
    char *obj = (char *)kmalloc(64, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, obj != nullptr);
    struct scatterlist one;
    sg_init_one(&one, obj, 64);
    KTEST_EXPECT_EQ(t, sg_copy_from_buffer(&one, 1, src, 64), 64u);
    KTEST_EXPECT_EQ(t, dcache_flushes, 0u);
    KTEST_EXPECT_EQ(t, memcmp(obj, src, 64), 0);
    kfree(obj);
#endif
    KTEST_EXPECT_EQ(t, memcmp(k + 4090, src, 10), 0);
    KTEST_EXPECT_EQ(t, memcmp(k + 4096 + 100, src + 10, 20), 0);
    KTEST_EXPECT_EQ(t, k[4096 + 120], 0);

    memset(dst, 0, sizeof(dst));
    KTEST_EXPECT_EQ(t, sg_copy_to_buffer(sgl, 3, dst, 12), 12u);
    KTEST_EXPECT_EQ(t, memcmp(dst, src, 12), 0);
    KTEST_EXPECT_EQ(t, dst[12], 0);

    // Skips count bytes of the list, also across entries.
    memset(dst, 0, sizeof(dst));
    KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(sgl, 3, dst, 64, 8), 22u);
    KTEST_EXPECT_EQ(t, memcmp(dst, src + 8, 22), 0);
    KTEST_EXPECT_EQ(t, sg_pcopy_from_buffer(sgl, 3, "xy", 2, 29), 1u);
    KTEST_EXPECT_EQ(t, k[4096 + 119], 'x');
    KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(sgl, 3, dst, 64, 30), 0u);
    KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(sgl, 3, dst, 64, 31), 0u);
    __free_pages(pages, 1);
}

// Runs of consecutive page frames become one entry each.
void lists_from_page_arrays(struct ktest *t)
{
    lib_test_boot boot;
    struct page *block = alloc_pages(GFP_KERNEL, 2);
    struct page *lone = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, block && lone);
    // Not adjacent to the block's third page.
    KTEST_ASSERT_TRUE(t, page_to_pfn(lone) != page_to_pfn(block) + 3);

    struct page *pages[4] = {block, block + 1, block + 2, lone};
    struct sg_table table;
    KTEST_ASSERT_EQ(t, sg_alloc_table_from_pages(&table, pages, 4, 100, 4 * 4096 - 100 - 50, GFP_KERNEL), 0);
    KTEST_ASSERT_EQ(t, table.nents, 2u);
    KTEST_EXPECT_EQ(t, sg_page(&table.sgl[0]), block);
    KTEST_EXPECT_EQ(t, table.sgl[0].offset, 100u);
    KTEST_EXPECT_EQ(t, table.sgl[0].length, 3u * 4096 - 100);
    KTEST_EXPECT_EQ(t, sg_page(&table.sgl[1]), lone);
    KTEST_EXPECT_EQ(t, table.sgl[1].offset, 0u);
    KTEST_EXPECT_EQ(t, table.sgl[1].length, 4096u - 50);
    KTEST_EXPECT_TRUE(t, sg_is_last(&table.sgl[1]));

    // Identity DMA: bus address = physical address of page plus offset.
    KTEST_EXPECT_EQ(t, dma_noop_ops.map_sg(nullptr, table.sgl, 2, DMA_TO_DEVICE, 0), 2);
    KTEST_EXPECT_EQ(t, sg_dma_address(&table.sgl[0]), (dma_addr_t)page_to_phys(block) + 100);
    KTEST_EXPECT_EQ(t, sg_dma_address(&table.sgl[1]), (dma_addr_t)page_to_phys(lone));
    KTEST_EXPECT_EQ(t, sg_dma_len(&table.sgl[0]), 3u * 4096 - 100);
    sg_free_table(&table);
    __free_pages(block, 2);
    __free_page(lone);
}

void identity_dma_operations(struct ktest *t)
{
    lib_test_boot boot;
    const struct dma_map_ops *ops = &dma_noop_ops;
    dma_addr_t handle = 0;

    // 4097 bytes take a block of two pages, all of it usable.
    void *buf = ops->alloc(nullptr, 4097, &handle, GFP_KERNEL, 0);
    KTEST_ASSERT_TRUE(t, buf != nullptr);
    KTEST_EXPECT_EQ(t, (unsigned long)buf & 8191, 0ul);
    KTEST_EXPECT_EQ(t, handle, (dma_addr_t)((unsigned long)buf - 0x80000000UL));
    memset(buf, 0xa5, 8192);
    ops->free(nullptr, 4097, buf, handle, 0);

    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_EXPECT_EQ(t, ops->map_page(nullptr, page, 12, 100, DMA_FROM_DEVICE, 0),
                    (dma_addr_t)page_to_phys(page) + 12);
    KTEST_EXPECT_EQ(t, ops->mapping_error(nullptr, 0), 0);
    KTEST_EXPECT_EQ(t, ops->dma_supported(nullptr, 0), 1);
    KTEST_EXPECT_TRUE(t, ops->unmap_page == nullptr && ops->sync_sg_for_device == nullptr);
    __free_page(page);

    // Word copies: count is words; 64-bit words are two 32-bit ones.
    u32 from[8] = {1, 2, 3, 4, 5, 6, 7, 8}, to[8] = {};
    __iowrite64_copy(to, from, 3);
    KTEST_EXPECT_EQ(t, memcmp(to, from, 24), 0);
    KTEST_EXPECT_EQ(t, to[6], 0u);
    u32 back[8] = {};
    __ioread32_copy(back, to, 5);
    KTEST_EXPECT_EQ(t, memcmp(back, from, 20), 0);
    KTEST_EXPECT_EQ(t, back[5], 0u);
}

struct ktest_case scatterlist_cases[] = {
    KTEST_CASE(tables_are_one_array),
#ifdef KARVO_BARE
    KTEST_CASE(oversized_tables_warn_once),
#endif
    KTEST_CASE(pooled_tables),
    KTEST_CASE(chain_marks_are_followed),
    KTEST_CASE(mapping_iterator_pieces),
    KTEST_CASE(copies_between_a_list_and_a_buffer),
    KTEST_CASE(lists_from_page_arrays),
    KTEST_CASE(identity_dma_operations),
    {},
};

} // namespace

KTEST_SUITE(scatterlist, scatterlist_cases);
