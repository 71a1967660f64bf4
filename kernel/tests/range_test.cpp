// Range lists and memremap's choices.
#include <karvo/io.h>
#include <karvo/ioport.h>
#include <karvo/ktest.h>
#include <karvo/range.h>
#include <bare/thread.h>

static void subtract_makes_a_hole(struct ktest *t)
{
    struct range r[3] = {{0x1000, 0x4000}, {0, 0}, {0, 0}};
    subtract_range(r, 3, 0x2000, 0x3000);
    KTEST_EXPECT_EQ(t, r[0].start, 0x1000ull);
    KTEST_EXPECT_EQ(t, r[0].end, 0x2000ull);
    KTEST_EXPECT_EQ(t, r[1].start, 0x3000ull);
    KTEST_EXPECT_EQ(t, r[1].end, 0x4000ull);

    // Trimming either end, and a range that covers the slot entirely.
    subtract_range(r, 3, 0x0, 0x1800);
    KTEST_EXPECT_EQ(t, r[0].start, 0x1800ull);
    subtract_range(r, 3, 0x3800, 0x5000);
    KTEST_EXPECT_EQ(t, r[1].end, 0x3800ull);
    subtract_range(r, 3, 0x1000, 0x2000);
    KTEST_EXPECT_EQ(t, r[0].end, 0ull);
}

// Without a free slot the upper part of a hole is lost, with a message.
static void hole_without_a_slot(struct ktest *t)
{
    bare_thread th;
    struct range r[1] = {{0x1000, 0x4000}};
    subtract_range(r, 1, 0x2000, 0x3000);
    KTEST_EXPECT_EQ(t, r[0].start, 0x1000ull);
    KTEST_EXPECT_EQ(t, r[0].end, 0x2000ull);
}

static void merge_touching_and_overlapping(struct ktest *t)
{
    struct range r[4] = {};
    int n = add_range(r, 4, 0, 0x1000, 0x2000);
    n = add_range_with_merge(r, 4, n, 0x2000, 0x3000);
    KTEST_EXPECT_EQ(t, n, 1);
    KTEST_EXPECT_EQ(t, r[0].start, 0x1000ull);
    KTEST_EXPECT_EQ(t, r[0].end, 0x3000ull);
    n = add_range_with_merge(r, 4, n, 0x8000, 0x9000);
    n = add_range_with_merge(r, 4, n, 0x2800, 0x8800);
    KTEST_EXPECT_EQ(t, n, 1);
    KTEST_EXPECT_EQ(t, r[0].end, 0x9000ull);
    KTEST_EXPECT_EQ(t, add_range(r, 4, n, 5, 5), n);
    KTEST_EXPECT_EQ(t, add_range(r, 1, 1, 5, 6), 1);
}

static void clean_and_sort(struct ktest *t)
{
    struct range r[5] = {{0, 0}, {0x5000, 0x6000}, {0, 0}, {0x1000, 0x2000}, {0x3000, 0x4000}};
    KTEST_EXPECT_EQ(t, clean_sort_range(r, 5), 3);
    KTEST_EXPECT_EQ(t, r[0].start, 0x1000ull);
    KTEST_EXPECT_EQ(t, r[1].start, 0x3000ull);
    KTEST_EXPECT_EQ(t, r[2].start, 0x5000ull);
    KTEST_EXPECT_EQ(t, r[3].end, 0ull);
}

extern "C" {
// The cache code's mode bits of ordinary cached entries.
unsigned long _page_cachable_default = 3u << 9;
}

static struct resource ram = {0, 0x03ffffff, "System RAM", IORESOURCE_MEM | IORESOURCE_SYSRAM | IORESOURCE_BUSY,
                              0, nullptr, nullptr, nullptr};

static struct resource regs = {0x04000000, 0x04ffffff, "regs", IORESOURCE_MEM | IORESOURCE_BUSY, 0, nullptr,
                               nullptr, nullptr};

static void memremap_choices(struct ktest *t)
{
    bare_thread th;
    KTEST_ASSERT_EQ(t, request_resource(&iomem_resource, &ram), 0);
    KTEST_ASSERT_EQ(t, request_resource(&iomem_resource, &regs), 0);
    KTEST_EXPECT_NULL(t, memremap(0x100000, 4096, 0));
    // RAM write-back: the direct map; unmapping it needs nothing.
    void *p = memremap(0x100000, 4096, MEMREMAP_WB);
    KTEST_EXPECT_EQ(t, (unsigned long)p, 0x80100000ul);
    memunmap(p);
    // RAM any other way would alias: refused.
    KTEST_EXPECT_NULL(t, memremap(0x100000, 4096, MEMREMAP_WT));
    KTEST_EXPECT_NULL(t, memremap(0x100000, 4096, MEMREMAP_WC));
    // A range half RAM, half not.
    KTEST_EXPECT_NULL(t, memremap(0x03fff000, 0x2000, MEMREMAP_WB));
    // Device registers uncached through the board's window.
    KTEST_EXPECT_EQ(t, (unsigned long)memremap(0x10406800, 0x100, MEMREMAP_WT), 0x90406800ul);
    release_resource(&regs);
    release_resource(&ram);
}

static const struct ktest_case range_cases[] = {
    KTEST_CASE(subtract_makes_a_hole),
    KTEST_CASE(hole_without_a_slot),
    KTEST_CASE(merge_touching_and_overlapping),
    KTEST_CASE(clean_and_sort),
    KTEST_CASE(memremap_choices),
    {},
};
KTEST_SUITE(range_lists, range_cases);
