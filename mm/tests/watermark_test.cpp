// Watermarks and reserves from min_free_kbytes, the lowmem reserve against
// Movable requests, the managed totals, freeing reserved memory and the
// free-memory report.
#include "env.h"

#include <karvo/mm.h>
#include <karvo/sysinfo.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>

extern "C" {
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[];
}

// The marks of a Normal zone of a given size, computed as at boot.
static void marks_for_managed(unsigned long managed)
{
    normal_zone()->managed = managed;
    init_per_zone_wmark_min();
}

static void marks_from_memory_size(struct ktest *t)
{
    static const struct {
        unsigned long managed;
        int min_free_kbytes;
        unsigned long min, low, high;
    } cases[] = {
        {16384, 1024, 256, 320, 384},      // 64 MiB
        {262144, 4096, 1024, 1286, 1548},  // 1 GiB
        {100, 128, 32, 40, 48},            // never below 128 KiB
    };
    // Boots 64 MiB with no command line; each case below then overwrites the Normal zone's managed
    // count and recomputes.
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    struct zone *z = normal_zone();
    for (const auto &c : cases) {
        // Zeroing the marks first means a value left from the previous case cannot pass the
        // checks.
        for (int m = 0; m < NR_WMARK; m++)
            z->watermark[m] = 0;
        // Worked case: 16384 managed pages give min_free_kbytes 1024, and 1024 KiB over 4 KiB
        // pages is a min mark of 256. The low and high marks then sit a quarter and a half of min
        // above it, at 320 and 384. For 262144 pages they sit 262 and 524 above min, which is more
        // than a quarter.
        marks_for_managed(c.managed);
        KTEST_EXPECT_EQ(t, min_free_kbytes, c.min_free_kbytes);
        KTEST_EXPECT_EQ(t, z->watermark[WMARK_MIN], c.min);
        KTEST_EXPECT_EQ(t, z->watermark[WMARK_LOW], c.low);
        KTEST_EXPECT_EQ(t, z->watermark[WMARK_HIGH], c.high);
        // With only the Normal zone populated and no lowmem reserve, the expected reserve total is
        // exactly that zone's high mark.
        KTEST_EXPECT_EQ(t, totalreserve_pages, c.high);
    }
}

static void a_user_value_is_kept(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    // Setting both values makes the recomputation treat 5000 as chosen by the user. Without that,
    // 16384 pages would give 1024, as in the first case.
    min_free_kbytes = user_min_free_kbytes = 5000;
    marks_for_managed(16384);
    KTEST_EXPECT_EQ(t, min_free_kbytes, 5000);
    KTEST_EXPECT_TRUE(t, mm_log_contains("min_free_kbytes is not updated to 1024 because user defined value 5000 is preferred\n"));
}

// The Normal zone keeps Movable's size / ratio against Movable requests.
static void lowmem_reserve_against_movable(struct ktest *t)
{
    // movablecore=64M splits the 256 MiB so that a populated Movable zone exists.
    const struct mm_boot_options opts = {256u << 20, "movablecore=64M", false, true, false};
    mm_test_boot boot(opts);
    struct zone *normal = normal_zone(), *movable = movable_zone_rec();
    KTEST_ASSERT_TRUE(t, movable->managed > 0);
    KTEST_EXPECT_EQ(t, normal->lowmem_reserve[0], 0l);
    // Index 1 is the Movable zone, so this is Normal's reserve against Movable requests. The
    // expected value uses a default ratio of 32.
    KTEST_EXPECT_EQ(t, normal->lowmem_reserve[1], (long)(movable->managed / 32));
    KTEST_EXPECT_EQ(t, movable->lowmem_reserve[0], 0l);
    KTEST_EXPECT_EQ(t, movable->lowmem_reserve[1], 0l);
    // The reserve total is expected to add Normal's reserve against Movable to the high mark of
    // each zone.
    KTEST_EXPECT_EQ(t, totalreserve_pages, (unsigned long)normal->lowmem_reserve[1] + normal->watermark[WMARK_HIGH] +
                                               movable->watermark[WMARK_HIGH]);

    // A ratio of 0 is taken as 1: the whole Movable zone.
    sysctl_lowmem_reserve_ratio[0] = 0;
    // The reserves are recomputed after the ratio change, and the 0 is written back as 1.
    setup_per_zone_lowmem_reserve();
    KTEST_EXPECT_EQ(t, sysctl_lowmem_reserve_ratio[0], 1);
    KTEST_EXPECT_EQ(t, normal->lowmem_reserve[1], (long)movable->managed);

    // A Movable-zone request sees the reserve: the Normal zone is then
    // below its mark for it.
    long free = (long)zone_page_state(normal, NR_FREE_PAGES);
    // With class index 0 no reserve is added, and the Normal zone is expected to pass its low
    // mark. With index 1, Normal's reserve against Movable is added to the mark.
    KTEST_EXPECT_TRUE(t, zone_watermark_ok(normal, 0, normal->watermark[WMARK_LOW], 0, 0));
    KTEST_EXPECT_EQ(t, zone_watermark_ok(normal, 0, normal->watermark[WMARK_LOW], 1, 0),
                    free > (long)normal->watermark[WMARK_LOW] + normal->lowmem_reserve[1]);
}

static void freeing_reserved_memory(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    struct zone *z = normal_zone();

    // An order-1 block gives two pages. Splitting it makes them independent. Marking each reserved
    // and withdrawing it from the managed count makes it look like memory held back at boot.
    struct page *page = alloc_pages(__GFP_NOWARN, 1);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    split_page(page, 1);
    for (int i = 0; i < 2; i++) {
        SetPageReserved(page + i);
        adjust_managed_page_count(page + i, -1);
    }
    // These are snapshots taken after the withdrawal, so each check below expects exactly +2.
    unsigned long managed = z->managed, total = totalram_pages;
    unsigned long free = zone_page_state(z, NR_FREE_PAGES);
    char *addr = (char *)page_address(page);

    // Rounded inwards to whole pages.
    KTEST_EXPECT_EQ(t, free_reserved_area(addr + 1, addr + 2 * PAGE_SIZE - 1, 0xcc, "test"), 0ul);
    // Trace of the rounding: addr+1 rounds up to addr+PAGE_SIZE, and addr+2*PAGE_SIZE-1 rounds
    // down to the same address. That is an empty range, so 0 pages are freed and no log line is
    // printed.
    KTEST_EXPECT_FALSE(t, mm_log_contains("Freeing test memory"));
    KTEST_EXPECT_EQ(t, free_reserved_area(addr, addr + 2 * PAGE_SIZE, 0xcc, "test"), 2ul);
    // Two 4 KiB pages are reported as 8K.
    KTEST_EXPECT_TRUE(t, mm_log_contains("Freeing test memory: 8K\n"));
    KTEST_EXPECT_EQ(t, z->managed, managed + 2);
    KTEST_EXPECT_EQ(t, totalram_pages, total + 2);
    KTEST_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free + 2);
    // A byte in the second page shows the fill value, so every freed page was filled.
    KTEST_EXPECT_EQ(t, (unsigned char)addr[PAGE_SIZE + 100], 0xccu);
    KTEST_EXPECT_FALSE(t, PageReserved(page));
}

static void meminfo_and_the_report(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, true, false};
    mm_test_boot boot(opts);
    struct zone *z = normal_zone();

    struct sysinfo si = {};
    si_meminfo(&si);
    KTEST_EXPECT_EQ(t, si.totalram, totalram_pages);
    KTEST_EXPECT_EQ(t, si.freeram, zone_page_state(z, NR_FREE_PAGES));
    // mem_unit is the 4096-byte page, so totalram and freeram count pages.
    KTEST_EXPECT_EQ(t, si.mem_unit, 4096u);
    long avail = si_mem_available();
    // In this boot the available figure is expected to be the free pages less the reserve total.
    KTEST_EXPECT_EQ(t, avail, (long)(zone_page_state(z, NR_FREE_PAGES) - totalreserve_pages));

    // Clearing the log means the checks below see only this one report.
    mm_log_clear();
    show_free_areas(0);
    // The two entries are Normal's reserves against Normal and against Movable, and both are zero
    // here.
    KTEST_EXPECT_TRUE(t, mm_log_contains("lowmem_reserve[]: 0 0\n"));
    KTEST_EXPECT_TRUE(t, mm_log_contains(" all_unreclaimable? no\n"));
    KTEST_EXPECT_TRUE(t, mm_log_contains("total pagecache pages\n"));

    // The per-order line adds up to the free pages.
    const char *line = strstr(mm_log(), "Normal: ");
    KTEST_ASSERT_TRUE(t, line != nullptr);
    char want[32];
    // Free pages times 4 gives kB for 4 KiB pages, which is the total the per-order line is
    // expected to end with.
    snprintf(want, sizeof(want), "= %lukB\n", zone_page_state(z, NR_FREE_PAGES) * 4);
    KTEST_EXPECT_TRUE(t, strstr(line, want) != nullptr);
    // 4096 kB is 1024 pages, an order-10 block, expected with the (M) tag.
    KTEST_EXPECT_TRUE(t, strstr(line, "*4096kB (M) ") != nullptr);
}

// The table ends at the empty entry.
static const struct ktest_case watermark_cases[] = {
    KTEST_CASE(marks_from_memory_size),
    KTEST_CASE(a_user_value_is_kept),
    KTEST_CASE(lowmem_reserve_against_movable),
    KTEST_CASE(freeing_reserved_memory),
    KTEST_CASE(meminfo_and_the_report),
    {},
};
KTEST_SUITE(watermarks, watermark_cases);
