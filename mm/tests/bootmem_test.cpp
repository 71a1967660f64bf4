// The boot allocator: rounding of frees and reservations, exclusive
// reservations, the search with its goal and sub-page packing, and the
// hand-over to the buddy allocator.
#include "env.h"

#include <karvo/bootmem.h>
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/vmstat.h>
#include <asm/bitops.h>

// A small node of its own on free RAM at 32 MiB: frames [kStart, kEnd), its
// bitmap in the frame before.
static const unsigned long kStart = 0x2000, kEnd = 0x2100;

static void small_node(void)
{
    mm_env_percpu_setup(1, 1);
    init_bootmem_node(NODE_DATA(0), kStart - 1, kStart, kEnd);
}

static bool reserved(unsigned long pfn)
{
    return test_bit(pfn - kStart, (unsigned long *)bootmem_node_data[0].map);
}

static void frees_round_in_reserves_round_out(struct ktest *t)
{
    small_node();
    unsigned long base = PFN_PHYS(kStart);
    free_bootmem(base + 0x1800, 0x2000);
    for (unsigned long f = kStart; f < kStart + 5; f++)
        KTEST_EXPECT_EQ(t, reserved(f), f != kStart + 2);

    // Freeing a free frame again would stop the system: take it back first.
    KTEST_ASSERT_EQ(t, reserve_bootmem(base + 0x2000, PAGE_SIZE, BOOTMEM_EXCLUSIVE), 0);
    free_bootmem(base, PFN_PHYS(kEnd - kStart));
    KTEST_EXPECT_EQ(t, reserve_bootmem(base + 0x1800, 0x2000, BOOTMEM_DEFAULT), 0);
    for (unsigned long f = kStart; f < kStart + 5; f++)
        KTEST_EXPECT_EQ(t, reserved(f), f >= kStart + 1 && f <= kStart + 3);
}

// An exclusive reservation over a taken frame fails and changes nothing.
static void exclusive_reservation_is_all_or_nothing(struct ktest *t)
{
    small_node();
    unsigned long base = PFN_PHYS(kStart);
    free_bootmem(base, PFN_PHYS(kEnd - kStart));
    KTEST_ASSERT_EQ(t, reserve_bootmem(base + PFN_PHYS(4), PAGE_SIZE, BOOTMEM_DEFAULT), 0);
    KTEST_EXPECT_EQ(t, reserve_bootmem(base, PFN_PHYS(8), BOOTMEM_EXCLUSIVE), -EBUSY);
    for (unsigned long f = kStart; f < kStart + 8; f++)
        KTEST_EXPECT_EQ(t, reserved(f), f == kStart + 4);
    // Without the flag the double reservation is tolerated.
    KTEST_EXPECT_EQ(t, reserve_bootmem(base, PFN_PHYS(8), BOOTMEM_DEFAULT), 0);
}

// Small allocations share the partial page the last one ended in.
static void small_allocations_share_a_page(struct ktest *t)
{
    small_node();
    free_bootmem(PFN_PHYS(kStart), PFN_PHYS(kEnd - kStart));
    char *a = (char *)__alloc_bootmem(100, 64, 0);
    char *b = (char *)__alloc_bootmem(100, 64, 0);
    KTEST_ASSERT_TRUE(t, a && b);
    KTEST_EXPECT_EQ(t, __pa(a) & (PAGE_SIZE - 1), 0ul);
    KTEST_EXPECT_TRUE(t, b == a + 128);
    unsigned long frame = PFN_DOWN(__pa(a));
    KTEST_EXPECT_TRUE(t, reserved(frame));
    KTEST_EXPECT_FALSE(t, reserved(frame + 1));
    for (int i = 0; i < 100; i++)
        KTEST_EXPECT_EQ(t, (int)b[i], 0);
}

static void goal_above_memory_falls_back_to_the_bottom(struct ktest *t)
{
    small_node();
    free_bootmem(PFN_PHYS(kStart), PFN_PHYS(kEnd - kStart));
    void *p = __alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, PFN_PHYS(kEnd + 100));
    KTEST_ASSERT_TRUE(t, p != nullptr);
    KTEST_EXPECT_EQ(t, PFN_DOWN(__pa(p)), kStart);

    // A goal inside the node is honoured; alignment is of the absolute frame.
    void *q = __alloc_bootmem_nopanic(PAGE_SIZE, 16 * PAGE_SIZE, PFN_PHYS(kStart + 0x20));
    KTEST_ASSERT_TRUE(t, q != nullptr);
    KTEST_EXPECT_EQ(t, PFN_DOWN(__pa(q)), kStart + 0x20);
    KTEST_EXPECT_EQ(t, __alloc_bootmem_nopanic(PFN_PHYS(kEnd - kStart), PAGE_SIZE, 0), nullptr);
}

// Every free frame and the bitmap's own pages reach the buddy allocator,
// 32-aligned runs of free frames as order-5 blocks.
static void hand_over_counts_every_free_frame(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, true};
    mm_test_boot boot(opts);
    bootmem_data_t *bdata = &bootmem_node_data[0];

    // A window of 64 free frames that starts on a 32- but not 64-frame
    // boundary, with taken frames around it.
    const unsigned long f = 0x2020;
    KTEST_ASSERT_EQ(t, reserve_bootmem(PFN_PHYS(f - 32), PFN_PHYS(128), BOOTMEM_DEFAULT), 0);
    free_bootmem(PFN_PHYS(f), PFN_PHYS(64));

    unsigned long frames = bdata->low_pfn - bdata->min_pfn;
    unsigned long free_frames = 0;
    for (unsigned long i = 0; i < frames; i++)
        if (!test_bit(i, (unsigned long *)bdata->map))
            free_frames++;
    unsigned long map_pages = bootmem_bootmap_pages(frames);

    unsigned long released = free_all_bootmem();
    KTEST_EXPECT_EQ(t, released, free_frames + map_pages);
    KTEST_EXPECT_EQ(t, totalram_pages, released);
    KTEST_EXPECT_EQ(t, normal_zone()->managed, released);
    KTEST_EXPECT_EQ(t, zone_page_state(normal_zone(), NR_FREE_PAGES), released);
    KTEST_EXPECT_NULL(t, bdata->map);

    struct page *w = pfn_to_page(f);
    KTEST_EXPECT_TRUE(t, PageBuddy(w) && page_private(w) == 5);
    KTEST_EXPECT_TRUE(t, PageBuddy(w + 32) && page_private(w + 32) == 5);
    KTEST_EXPECT_FALSE(t, PageReserved(w));
    KTEST_EXPECT_EQ(t, mm_check_zone(normal_zone()), 0);
}

static const struct ktest_case bootmem_cases[] = {
    KTEST_CASE(frees_round_in_reserves_round_out),
    KTEST_CASE(exclusive_reservation_is_all_or_nothing),
    KTEST_CASE(small_allocations_share_a_page),
    KTEST_CASE(goal_above_memory_falls_back_to_the_bottom),
    KTEST_CASE(hand_over_counts_every_free_frame),
    {},
};
KTEST_SUITE(bootmem, bootmem_cases);
