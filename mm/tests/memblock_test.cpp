// Boot-time memory ranges: adding and merging, removing and splitting,
// capping at the top of the address space, and the top-down search.
#include <karvo/memblock.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>

struct rgn {
    phys_addr_t base, size;
};

// Returns true only when the region count matches and each region's base and size equal the
// expected pair at the same position; the node of each region is not compared.
static bool regions_are(struct memblock_type *type, const struct rgn *want, unsigned long n)
{
    // The count is checked first, so the loop never reads past the end of the expected array.
    if (type->cnt != n)
        return false;
    for (unsigned long i = 0; i < n; i++)
        if (type->regions[i].base != want[i].base || type->regions[i].size != want[i].size)
            return false;
    return true;
}

static void add_merges_and_fills_gaps(struct ktest *t)
{
    struct memblock_type *mem = &memblock.memory;

    // The region at 0x2000 goes in before a lower one so that the merge must handle an overlap
    // below an existing region.
    KTEST_ASSERT_EQ(t, memblock_add_node(0x2000, 0x2000, 0), 0);
    // 0x1000..0x3000 overlaps 0x2000..0x4000 by 0x1000, so one region 0x1000..0x4000 remains and
    // its overlap counts once in the total: 0x3000, not 0x4000.
    KTEST_ASSERT_EQ(t, memblock_add_node(0x1000, 0x2000, 0), 0);
    static const struct rgn one[] = {{0x1000, 0x3000}};
    KTEST_EXPECT_TRUE(t, regions_are(mem, one, 1));
    KTEST_EXPECT_EQ(t, mem->total_size, 0x3000u);

    // A range spanning a gap and two regions adds only the gap.
    KTEST_ASSERT_EQ(t, memblock_add_node(0x8000, 0x1000, 0), 0);
    // 0x3000..0x9000 covers the tail of 0x1000..0x4000, the gap 0x4000..0x8000 and all of
    // 0x8000..0x9000, leaving one region 0x1000..0x9000 of size 0x8000.
    KTEST_ASSERT_EQ(t, memblock_add_node(0x3000, 0x6000, 0), 0);
    static const struct rgn filled[] = {{0x1000, 0x8000}};
    KTEST_EXPECT_TRUE(t, regions_are(mem, filled, 1));
    KTEST_EXPECT_EQ(t, mem->total_size, 0x8000u);
}

// Touching regions of different nodes stay apart.
static void other_node_touching_stays_separate(struct ktest *t)
{
    struct memblock_type *mem = &memblock.memory;
    // The node-0 region goes in first, and the later range without a node is added only where it
    // does not overlap it.
    KTEST_ASSERT_EQ(t, memblock_add_node(0x2000, 0x2000, 0), 0);
    // 0x1000..0x3000 overlaps 0x2000..0x4000, so only 0x1000..0x2000 is added; it touches the
    // node-0 region but keeps its own node, and regions stay ordered by base.
    KTEST_ASSERT_EQ(t, memblock_add(0x1000, 0x2000), 0);
    static const struct rgn two[] = {{0x1000, 0x1000}, {0x2000, 0x2000}};
    KTEST_EXPECT_TRUE(t, regions_are(mem, two, 2));
    KTEST_EXPECT_EQ(t, mem->regions[0].nid, MEMBLOCK_ANY_NODE);
    KTEST_EXPECT_EQ(t, mem->regions[1].nid, 0);
}

static void remove_splits_and_empties(struct ktest *t)
{
    struct memblock_type *mem = &memblock.memory;
    KTEST_ASSERT_EQ(t, memblock_add_node(0x1000, 0x2000, 0), 0);
    // Removing 0x1800..0x2800 from 0x1000..0x3000 leaves 0x1000..0x1800 and 0x2800..0x3000, each
    // 0x800.
    KTEST_ASSERT_EQ(t, memblock_remove(0x1800, 0x1000), 0);
    static const struct rgn split[] = {{0x1000, 0x800}, {0x2800, 0x800}};
    KTEST_EXPECT_TRUE(t, regions_are(mem, split, 2));
    KTEST_EXPECT_EQ(t, mem->total_size, 0x1000u);

    // Removing everything does not drop the count to zero: one empty region of size 0 and no node
    // stays behind.
    KTEST_ASSERT_EQ(t, memblock_remove(0, 0x10000), 0);
    KTEST_EXPECT_EQ(t, mem->cnt, 1ul);
    KTEST_EXPECT_EQ(t, mem->regions[0].size, 0u);
    KTEST_EXPECT_EQ(t, mem->regions[0].nid, MEMBLOCK_ANY_NODE);
    KTEST_EXPECT_EQ(t, mem->total_size, 0u);
}

static void capped_at_the_top_and_empty_sizes(struct ktest *t)
{
    struct memblock_type *mem = &memblock.memory;
    // 0xfff00000 + 0x200000 runs past the top of the address space, so the size is cut to end at
    // 0xffffffff: 0xffffffff - 0xfff00000 = 0xfffff.
    KTEST_ASSERT_EQ(t, memblock_add_node(0xfff00000u, 0x200000, 0), 0);
    KTEST_EXPECT_EQ(t, mem->regions[0].size, 0xfffffu);
    // A size of 0 succeeds but adds no region.
    KTEST_ASSERT_EQ(t, memblock_add_node(0x1000, 0, 0), 0);
    KTEST_EXPECT_EQ(t, mem->cnt, 1ul);
}

// Nothing below 4096; the highest fit first; reserved ranges are skipped.
static void search_is_top_down_above_the_first_page(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, memblock_add_node(0, 0x100000, 0), 0);
    // The arguments are size, alignment, start, end, node and flags; the highest page-aligned fit
    // in 0..0x100000 is 0x100000 - 0x1000 = 0xff000.
    KTEST_EXPECT_EQ(t, memblock_find_in_range_node(0x1000, 0x1000, 0, 0x100000, NUMA_NO_NODE, 0), 0xff000u);
    KTEST_ASSERT_EQ(t, memblock_reserve(0xf0000, 0x10000), 0);
    // With 0xf0000..0x100000 reserved, the highest free fit ends at 0xf0000 and so starts at
    // 0xef000.
    KTEST_EXPECT_EQ(t, memblock_find_in_range_node(0x1000, 0x1000, 0, 0x100000, NUMA_NO_NODE, 0), 0xef000u);
    // The lowest allowed start is 0x1000, and 0x1000 + 0x1000 passes the end at 0x1800, so nothing
    // fits and 0 comes back.
    KTEST_EXPECT_EQ(t, memblock_find_in_range_node(0x1000, 0x1000, 0, 0x1800, NUMA_NO_NODE, 0), 0u);
    // A 0x800 block fits exactly in 0x1000..0x1800.
    KTEST_EXPECT_EQ(t, memblock_find_in_range_node(0x800, 0x800, 0, 0x1800, NUMA_NO_NODE, 0), 0x1000u);
}

static void pfn_ranges_skip_sub_page_regions(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, memblock_add_node(0x1800, 0x800, 0), 0);   // no whole page
    // 0x4800..0x6800 rounds inward to the frames 0x5000..0x6000, the range [5, 6).
    KTEST_ASSERT_EQ(t, memblock_add_node(0x4800, 0x2000, 0), 0);  // frame 5 only
    unsigned long start, end;
    int i, n = 0;
    // MAX_NUMNODES asks for ranges of every node; passing nullptr skips reporting the node.
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, nullptr) {
        KTEST_EXPECT_EQ(t, start, 5ul);
        KTEST_EXPECT_EQ(t, end, 6ul);
        n++;
    }
    KTEST_EXPECT_EQ(t, n, 1);
    unsigned long s, e;
    // Frame 5 lies in a node-0 region, so the node 0 is returned.
    KTEST_EXPECT_EQ(t, memblock_search_pfn_nid(5, &s, &e), 0);
    // Frame 3 lies in no region, and -1 means not found.
    KTEST_EXPECT_EQ(t, memblock_search_pfn_nid(3, &s, &e), -1);
}

// The arrays cannot grow in this system: the 129th region is refused.
static void full_array_refuses(struct ktest *t)
{
    // Regions spaced 0x10000 apart with size 0x1000 never touch, so each takes its own slot until
    // the array is full.
    for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        KTEST_ASSERT_EQ(t, memblock_add_node(0x10000 * (i + 1), 0x1000, 0), 0);
    // A further region that merges with none has no slot left.
    KTEST_EXPECT_EQ(t, memblock_add_node(0x10000 * 200, 0x1000, 0), -ENOMEM);
    KTEST_EXPECT_EQ(t, memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);
}

static void limit_removes_memory_above(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, memblock_add_node(0x10000, 0x10000, 0), 0);
    KTEST_ASSERT_EQ(t, memblock_add_node(0x40000, 0x10000, 0), 0);
    // The limit counts bytes of memory, not an address: the first region's 0x10000 is kept whole
    // and the second keeps its first 0x8000, so 0x40000..0x48000 remains.
    memblock_enforce_memory_limit(0x18000);
    static const struct rgn want[] = {{0x10000, 0x10000}, {0x40000, 0x8000}};
    KTEST_EXPECT_TRUE(t, regions_are(&memblock.memory, want, 2));
    KTEST_EXPECT_EQ(t, memblock_phys_mem_size(), 0x18000u);
}

// The empty entry at the end marks the end of the table.
static const struct ktest_case memblock_cases[] = {
    KTEST_CASE(add_merges_and_fills_gaps),
    KTEST_CASE(other_node_touching_stays_separate),
    KTEST_CASE(remove_splits_and_empties),
    KTEST_CASE(capped_at_the_top_and_empty_sizes),
    KTEST_CASE(search_is_top_down_above_the_first_page),
    KTEST_CASE(pfn_ranges_skip_sub_page_regions),
    KTEST_CASE(full_array_refuses),
    KTEST_CASE(limit_removes_memory_above),
    {},
};
KTEST_SUITE(memblock, memblock_cases);
