// Reserved memory regions: the qmem option, the default region, freeing the
// low RAM around the regions, and finding them again.
#include "../../../../mm/tests/env.h"

#include <asm/orvnstb.h>
#include <karvo/bootmem.h>
#include <karvo/errno.h>
#include <karvo/string.h>
#include <asm/bitops.h>

// Tests the qmem reserved-memory code through its globals: option strings parsed into the region
// table, default regions chosen from the DRAM size, the frames freed around reserved regions, and
// lookups afterwards. The table and its count are shared by every case, so a case either resets
// them or depends on what came before. This struct mirrors the table's entries: option parsing
// leaves valid at 0, and orvn_free_bootmem sets it to 1 only for a region that it actually holds
// back.
struct qmem_region {
    u32 addr;
    u32 size;
    int valid;
};

extern "C" {
extern struct qmem_region qmem_regions[4];
extern unsigned int n_qmem_regions;
extern int qmem_disabled;
int qmem_setup(char *str);
void orvn_free_bootmem(unsigned long start, unsigned long size);
int qmem_find_region(unsigned long addr, unsigned long size);
int qmem_region_info(int idx, unsigned long *addr, unsigned long *size);
}

// qmem_setup takes a writable string, so the constant is copied into a 64-byte buffer first; a
// longer value would be truncated.
static int option(const char *value)
{
    static char buf[64];
    strlcpy(buf, value, sizeof(buf));
    return qmem_setup(buf);
}

static void option_values(struct ktest *t)
{
    mm_env_percpu_setup(1, 1);
    orvn_dram0_size_mb = 256;
    static const struct {
        const char *value;
        const char *message; // null: accepted
        u32 addr, size;
    } cases[] = {
        {"32M", nullptr, 224u << 20, 32u << 20},
        {"16M@0x3000000", nullptr, 0x3000000, 16u << 20},
        {"1000", "qmem: ignoring invalid range '1000' (is it missing an 'M' suffix?)\n", 0, 0},
        {"2G", "qmem: argument '2G' is out of range, ignoring\n", 0, 0},
        {"4M@3G", "qmem: argument '4M@3G' is out of range, ignoring\n", 0, 0},
        {"256M", "qmem: '256M' is larger than lower memory (256 MB), ignoring\n", 0, 0},
        {"8M", nullptr, 248u << 20, 8u << 20},
        {"4M@0x800000", nullptr, 0x800000, 4u << 20},
        {"4M@0x400000", "qmem: too many regions, ignoring extras\n", 0, 0},
    };
    // With 256 MB of DRAM, a size without an address goes to the top of low memory: 32M lands at
    // 224 MB. After the first 32M, 8M lands at 248 MB. The four accepted values fill the four
    // slots, so 4M@0x400000 is the one turned away as too many.
    for (const auto &c : cases) {
        unsigned int before = n_qmem_regions;
        mm_log_clear();
        KTEST_EXPECT_EQ(t, option(c.value), 0);
        if (c.message) {
            KTEST_EXPECT_TRUE(t, mm_log_contains(c.message));
            KTEST_EXPECT_EQ(t, n_qmem_regions, before);
            continue;
        }
        KTEST_ASSERT_EQ(t, n_qmem_regions, before + 1);
        KTEST_EXPECT_EQ(t, qmem_regions[before].addr, c.addr);
        KTEST_EXPECT_EQ(t, qmem_regions[before].size, c.size);
        KTEST_EXPECT_EQ(t, qmem_regions[before].valid, 0);
    }
    // A size of 0 turns the feature off instead of adding a region.
    KTEST_EXPECT_EQ(t, option("0"), 0);
    KTEST_EXPECT_TRUE(t, mm_log_contains("qmem: disabling reserved memory\n"));
    KTEST_EXPECT_EQ(t, qmem_disabled, 1);
}

// A boot allocator over the whole of a 256 MB controller, all reserved.
static const unsigned long kFrames = 65536;
// Every frame starts out reserved, so a frame shows up as free only if the code under test frees
// it.
static void node_over_256_mb(void)
{
    mm_env_percpu_setup(1, 1);
    init_bootmem_node(NODE_DATA(0), 0x1ff0, 0, kFrames);
}

// A clear bit in the node's map means the frame is free.
static bool frame_free(unsigned long pfn)
{
    return !test_bit(pfn, (unsigned long *)bootmem_node_data[0].map);
}

struct free_case {
    unsigned long dram_mb;
    const char *options[2];
    u32 region_addr, region_size; // the one expected region (size 0: none)
};

// Freeing starts at 32 MB and ends at DRAM capped to 256 MB. For 512 MB, that leaves 256 - 32 -
// 192 = 32 MB, or 8192 frames, free around the default region of 192 MB at 64 MB.
static void default_regions(struct ktest *t)
{
    static const struct free_case cases[] = {
        {512, {}, 64u << 20, 192u << 20},
        {128, {}, 64u << 20, 64u << 20},
        {64, {}, 0, 0},
    };
    node_over_256_mb();
    for (const auto &c : cases) {
        // Everything reserved again; the node itself is set up once.
        memset(bootmem_node_data[0].map, 0xff, kFrames / 8);
        orvn_dram0_size_mb = c.dram_mb;
        n_qmem_regions = 0;
        extern int qmem_defaults_set;
        qmem_defaults_set = 0;
        unsigned long low = min(c.dram_mb, 256ul) << 20;
        orvn_free_bootmem(0x2000000, low - 0x2000000);
        if (!c.region_size) {
            KTEST_EXPECT_EQ(t, n_qmem_regions, 0u);
            KTEST_EXPECT_TRUE(t, frame_free(PFN_DOWN(low) - 1));
            continue;
        }
        KTEST_ASSERT_EQ(t, n_qmem_regions, 1u);
        KTEST_EXPECT_EQ(t, qmem_regions[0].addr, c.region_addr);
        KTEST_EXPECT_EQ(t, qmem_regions[0].size, c.region_size);
        KTEST_EXPECT_EQ(t, qmem_regions[0].valid, 1);
        KTEST_EXPECT_TRUE(t, frame_free(PFN_DOWN(c.region_addr) - 1));
        KTEST_EXPECT_FALSE(t, frame_free(PFN_DOWN(c.region_addr)));
        KTEST_EXPECT_FALSE(t, frame_free(PFN_DOWN(c.region_addr + c.region_size) - 1));
        // Everything else is given back, region aside.
        unsigned long freed = 0;
        for (unsigned long f = 0; f < kFrames; f++)
            freed += frame_free(f);
        KTEST_EXPECT_EQ(t, freed, PFN_DOWN(low - 0x2000000 - c.region_size));
    }
}

// Two regions split a range from 1 MB to 256 MB into three freed parts and two reserved ones.
static void regions_split_a_range(struct ktest *t)
{
    node_over_256_mb();
    orvn_dram0_size_mb = 256;
    mm_log_clear();
    option("16M@0x3000000");
    option("16M@0x5000000");
    orvn_free_bootmem(0x100000, (256u << 20) - 0x100000);
    const char *log = mm_log();
    const char *lines[] = {
        "qmem: adding 47 MB KARVO region at 1 MB (0x02f00000@0x00100000)\n",
        "qmem: adding 16 MB RESERVED region at 48 MB (0x01000000@0x03000000)\n",
        "qmem: adding 16 MB KARVO region at 64 MB (0x01000000@0x04000000)\n",
        "qmem: adding 16 MB RESERVED region at 80 MB (0x01000000@0x05000000)\n",
        "qmem: adding 160 MB KARVO region at 96 MB (0x0a000000@0x06000000)\n",
    };
    // Each match moves the search start forward, so the lines must appear in this order.
    for (const char *l : lines) {
        const char *at = strstr(log, l);
        KTEST_EXPECT_TRUE(t, at != nullptr);
        if (at)
            log = at;
    }
    // Frame 0x3000 is at 48 MB, where the first region begins. Frame 0x5fff is the last page of
    // the second region.
    KTEST_EXPECT_FALSE(t, frame_free(0x3000));
    KTEST_EXPECT_TRUE(t, frame_free(0x4000));
    KTEST_EXPECT_FALSE(t, frame_free(0x5fff));
    KTEST_EXPECT_TRUE(t, frame_free(0x6000));

    // Lookups see valid regions only, in table order.
    KTEST_EXPECT_EQ(t, qmem_find_region(0x5000000, 0x1000000), 1);
    // A range that starts just below a region and runs into it does not match any region.
    KTEST_EXPECT_EQ(t, qmem_find_region(0x4fff000, 0x2000), -ENOENT);
    unsigned long addr, size;
    KTEST_EXPECT_EQ(t, qmem_region_info(0, &addr, &size), 0);
    KTEST_EXPECT_EQ(t, addr, 0x3000000ul);
    KTEST_EXPECT_EQ(t, qmem_region_info(2, &addr, &size), -ENOENT);
}

// A region across the edge of the range stays invalid; its RAM is freed.
static void straddling_region_is_not_reserved(struct ktest *t)
{
    // The region covers 16 to 32 MB and the freed range covers 24 to 40 MB, so the two only partly
    // overlap.
    node_over_256_mb();
    orvn_dram0_size_mb = 256;
    option("16M@0x1000000");
    orvn_free_bootmem(0x1800000, 0x1000000);
    KTEST_EXPECT_EQ(t, qmem_regions[0].valid, 0);
    KTEST_EXPECT_TRUE(t, frame_free(0x1800));
    KTEST_EXPECT_EQ(t, qmem_find_region(0x1800000, 0x1000), -ENOENT);
}

static const struct ktest_case qmem_cases[] = {
    KTEST_CASE(option_values),
    KTEST_CASE(default_regions),
    KTEST_CASE(regions_split_a_range),
    KTEST_CASE(straddling_region_is_not_reserved),
    {},
};
KTEST_SUITE(qmem, qmem_cases);
