// Zone set-up at boot: spans, the memory map's charge, the Movable zone from
// kernelcore and movablecore, descriptors and pageblocks as set up; the zone
// list, mobility grouping, the zone of a request and boot-time hash tables.
#include "env.h"

#include <karvo/bootmem.h>
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/vmstat.h>

static void one_bank_of_256_mib(struct ktest *t)
{
    // The boot is 256 MiB, with the last option flag set.
    const struct mm_boot_options opts = {256u << 20, nullptr, false, false, true};
    mm_test_boot boot(opts);
    struct zone *z = normal_zone();

    KTEST_EXPECT_EQ(t, z->start_pfn, 0ul);
    // 256 MiB over 4 KiB pages is 65536 pages, all present, with no holes.
    KTEST_EXPECT_EQ(t, z->spanned, 65536ul);
    KTEST_EXPECT_EQ(t, z->present, 65536ul);
    // 65536 descriptors of 36 bytes.
    KTEST_EXPECT_EQ(t, z->managed, 65536ul - 576);
    // Worked number: 65536 × 36 = 2,359,296 bytes, which is exactly 576 pages of 4096.
    KTEST_EXPECT_TRUE(t, mm_log_contains("  Normal zone: 576 pages used for memmap\n"));
    KTEST_EXPECT_TRUE(t, mm_log_contains("On node 0 totalpages: 65536\n"));
    // 0x0fffffff is the last byte of 256 MiB.
    KTEST_EXPECT_TRUE(t, mm_log_contains("Zone ranges:\n  Normal   [mem 0x0000000000000000-0x000000000fffffff]\n"));
    KTEST_EXPECT_TRUE(t, mm_log_contains("Early memory node ranges\n  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n"));
    // With no kernelcore or movablecore option the Movable zone stays empty, so the node counts
    // one zone.
    KTEST_EXPECT_FALSE(t, populated_zone(movable_zone_rec()));
    KTEST_EXPECT_EQ(t, contig_page_data.zone_count, 1);

    // These PFNs cover the first and last page and points in between. Each must map back to itself
    // and lie in a Movable pageblock of the Normal zone.
    static const unsigned long pfns[] = {0, 1023, 4096, 65535};
    for (unsigned long pfn : pfns) {
        struct page *p = pfn_to_page(pfn);
        KTEST_EXPECT_EQ(t, page_to_pfn(p), pfn);
        KTEST_EXPECT_EQ(t, (int)page_zonenum(p), (int)ZONE_NORMAL);
        KTEST_EXPECT_EQ(t, get_pageblock_migratetype(p), (int)MIGRATE_MOVABLE);
    }
    // Before the hand-over a page is in use with one reference.
    struct page *p = pfn_to_page(0x3000);
    // A mapcount of -1 means the page has no mappings.
    KTEST_EXPECT_EQ(t, page_ref_count(p), 1);
    KTEST_EXPECT_EQ(t, atomic_read(&p->_mapcount), -1);
}

// One boot per case: the boot steps run once per system.
static void check_movable_start(struct ktest *t, const char *option, unsigned long movable_start)
{
    // Each option string gets its own fresh 256 MiB boot.
    const struct mm_boot_options opts = {256u << 20, option, false, false, true};
    mm_test_boot boot(opts);
    struct zone *normal = normal_zone(), *movable = movable_zone_rec();
    // A movable_start of 0 means the case expects no Movable zone at all and no per-node line in
    // the log.
    if (!movable_start) {
        KTEST_EXPECT_EQ(t, normal->spanned, 65536ul);
        KTEST_EXPECT_EQ(t, movable->spanned, 0ul);
        KTEST_EXPECT_FALSE(t, mm_log_contains("  Node 0: "));
        return;
    }
    // The Normal zone ends exactly where the Movable zone begins, so the two zones split the 65536
    // pages between them.
    KTEST_EXPECT_EQ(t, normal->spanned, movable_start);
    KTEST_EXPECT_EQ(t, movable->start_pfn, movable_start);
    KTEST_EXPECT_EQ(t, movable->spanned, 65536ul - movable_start);
    KTEST_EXPECT_EQ(t, contig_page_data.zone_count, 2);
    KTEST_EXPECT_EQ(t, (int)page_zonenum(pfn_to_page(movable_start)), (int)ZONE_MOVABLE);
    KTEST_EXPECT_EQ(t, (int)page_zonenum(pfn_to_page(movable_start - 1)), (int)ZONE_NORMAL);
    KTEST_EXPECT_EQ(t, mm_log_count("  Node 0: "), 1u);

    // The zone list runs from the highest zone down to a null entry. A Movable request can
    // therefore fall back to Normal, but a Normal request never reaches Movable.
    struct zoneref *zr = contig_page_data.zonelist._zonerefs;
    KTEST_EXPECT_TRUE(t, zr[0].zone == movable && zr[0].zone_idx == 1);
    KTEST_EXPECT_TRUE(t, zr[1].zone == normal && zr[1].zone_idx == 0);
    KTEST_EXPECT_TRUE(t, zr[2].zone == nullptr && zr[2].zone_idx == 0);
}

static void movablecore_of_64m(struct ktest *t)
{
    // 256 − 64 = 192 MiB stays in Normal, which is 49152 pages. The log prints the start as
    // 0xc000000, which is 192 MiB.
    check_movable_start(t, "movablecore=64M", 49152);
    KTEST_EXPECT_TRUE(t, mm_log_contains("  Node 0: 0x000000000c000000\n"));
}

static void kernelcore_rounds_up_to_a_pageblock(struct ktest *t)
{
    // 99 MiB is 25344 pages. Rounded up to whole 1024-page pageblocks that gives 25 × 1024 =
    // 25600, which is 100 MiB.
    check_movable_start(t, "kernelcore=99M", 25600);
}

static void kernelcore_beyond_memory_means_no_movable_zone(struct ktest *t)
{
    // 300 MiB is more than the 256 MiB present, so no memory is left over for the Movable zone.
    check_movable_start(t, "kernelcore=300M", 0);
}

static void zone_list_and_walks(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    struct zoneref *zr = contig_page_data.zonelist._zonerefs;
    // Only the populated Normal zone is listed, followed by the terminating null.
    KTEST_EXPECT_TRUE(t, zr[0].zone == normal_zone());
    KTEST_EXPECT_TRUE(t, zr[1].zone == nullptr);
    // next_zone also walks the empty Movable record and stops after it.
    KTEST_EXPECT_TRUE(t, next_zone(normal_zone()) == movable_zone_rec());
    KTEST_EXPECT_TRUE(t, next_zone(movable_zone_rec()) == nullptr);
    KTEST_EXPECT_TRUE(t, first_online_pgdat() == &contig_page_data);
    KTEST_EXPECT_TRUE(t, next_online_pgdat(&contig_page_data) == nullptr);
    KTEST_EXPECT_TRUE(t, mm_log_contains("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "));
}

static void zone_and_type_of_a_request(struct ktest *t)
{
    static const struct {
        gfp_t gfp;
        int zone, type;
    } cases[] = {
        {GFP_KERNEL, 0, MIGRATE_UNMOVABLE},
        {__GFP_MOVABLE, 0, MIGRATE_MOVABLE},
        {__GFP_HIGHMEM, 0, MIGRATE_UNMOVABLE},
        {GFP_HIGHUSER_MOVABLE, 1, MIGRATE_MOVABLE},
        {GFP_TEMPORARY, 0, MIGRATE_RECLAIMABLE},
    };
    // Only the highmem flag and the movable flag together select zone 1. Either flag alone stays
    // in Normal. The migrate type comes from the movable and reclaimable bits.
    for (const auto &c : cases) {
        KTEST_EXPECT_EQ(t, gfp_zone(c.gfp), c.zone);
        KTEST_EXPECT_EQ(t, gfpflags_to_migratetype(c.gfp), c.type);
    }
}

// Too little memory for a pageblock of each type: everything is Unmovable.
static void grouping_off_on_a_small_node(struct ktest *t)
{
    // 16 MiB is 4096 pages, only four 1024-page pageblocks.
    const struct mm_boot_options opts = {16u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    KTEST_EXPECT_TRUE(t, mm_log_contains("mobility grouping off"));
    // With grouping off, even a movable request is typed Unmovable.
    KTEST_EXPECT_EQ(t, gfpflags_to_migratetype(GFP_HIGHUSER_MOVABLE), (int)MIGRATE_UNMOVABLE);

    // A pageblock set to a grouped type becomes Unmovable; HighAtomic stays.
    struct page *p = pfn_to_page(2048);
    set_pageblock_migratetype(p, MIGRATE_RECLAIMABLE);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(p), (int)MIGRATE_UNMOVABLE);
    set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(p), (int)MIGRATE_HIGHATOMIC);
}

// Eight pageblocks to a word, the first in the most significant bits.
static void pageblock_bits_layout(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, true};
    mm_test_boot boot(opts);
    // The bitmap is for memory section 0, which covers the whole 64 MiB here.
    unsigned long *bits = mem_section[0].pageblock_flags;
    KTEST_EXPECT_EQ(t, usemap_size(), 32ul);

    set_pageblock_migratetype(pfn_to_page(0), MIGRATE_HIGHATOMIC);
    set_pageblock_migratetype(pfn_to_page(9 * 1024), MIGRATE_RECLAIMABLE);
    // Block 0 has the top slot of word 0, so its type is read from the bits above 29.
    KTEST_EXPECT_EQ(t, bits[0] >> 29, 3ul);
    // Block 9 is word 1, slot 1 (9 / 8 and 9 % 8). Its bits lie four below slot 0's, so it is read
    // with a shift of 25 instead of 29.
    KTEST_EXPECT_EQ(t, (bits[1] >> 25) & 7, 2ul);
    // Neighbours in the same word keep their types.
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(pfn_to_page(1024)), (int)MIGRATE_MOVABLE);
    KTEST_EXPECT_EQ(t, get_pageblock_migratetype(pfn_to_page(8 * 1024)), (int)MIGRATE_MOVABLE);
}

static void hash_tables_sized_from_memory(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);

    // One bucket per 16 KiB of 256 MiB of kernel pages.
    nr_kernel_pages = 65536;
    // Both counts are set by hand so the sizing does not depend on what the boot left behind.
    nr_all_pages = 65536;
    unsigned int shift = 0, mask = 0;
    // With numentries 0 the size comes from memory. 65536 pages is 256 MiB, and 256 MiB >> 14
    // gives 16384 buckets. At 4 bytes each that is 65536 bytes, 16 pages, order 4.
    void *table = alloc_large_system_hash("Test", 4, 0, 14, 0, &shift, &mask, 0, 0);
    KTEST_ASSERT_TRUE(t, table != nullptr);
    KTEST_EXPECT_EQ(t, shift, 14u);
    // The shift is log2 of the 16384 entries, and the mask is one less than the count.
    KTEST_EXPECT_EQ(t, mask, 16383u);
    KTEST_EXPECT_TRUE(t, mm_log_contains("Test hash table entries: 16384 (order: 4, 65536 bytes)\n"));

    // With 128 MiB the bound allows 1M entries of 8 bytes: 8 MiB is order
    // 11, which the page allocator never gives, so the table halves.
    nr_all_pages = 32768;
    table = alloc_large_system_hash("Big", 8, 1UL << 22, 0, 0, &shift, nullptr, 0, 0);
    KTEST_ASSERT_TRUE(t, table != nullptr);
    // 524288 × 8 = 4194304 bytes, which is 1024 pages, order 10.
    KTEST_EXPECT_TRUE(t, mm_log_contains("Big hash table entries: 524288 (order: 10, 4194304 bytes)\n"));
}

// The table ends at the empty entry.
static const struct ktest_case zone_cases[] = {
    KTEST_CASE(one_bank_of_256_mib),
    KTEST_CASE(movablecore_of_64m),
    KTEST_CASE(kernelcore_rounds_up_to_a_pageblock),
    KTEST_CASE(kernelcore_beyond_memory_means_no_movable_zone),
    KTEST_CASE(zone_list_and_walks),
    KTEST_CASE(zone_and_type_of_a_request),
    KTEST_CASE(grouping_off_on_a_small_node),
    KTEST_CASE(pageblock_bits_layout),
    KTEST_CASE(hash_tables_sized_from_memory),
    {},
};
KTEST_SUITE(zones, zone_cases);
