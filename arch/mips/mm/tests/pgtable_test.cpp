// The page-table entry format, the empty directory, and the coherent
// temporary mappings.
#include "../../../../mm/tests/env.h"

#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <karvo/mm.h>
#include <karvo/preempt.h>

extern "C" {
// The cache code's mode bits of ordinary cached entries.
unsigned long _page_cachable_default = 3u << _CACHE_SHIFT;
void *kmap_coherent(struct page *page, unsigned long addr);
void kunmap_coherent(void);
unsigned long kmap_coherent_vaddr(unsigned long addr);
}

// Pins the encodings by value. The two pte_to_entrylo results differ only in the top two bits
// (0xc048d15f against 0x0048d15f). The swap entry built from type 2 and offset 5 must be neither
// present nor none, and must decode back to the same type and offset.
static void entry_format(struct ktest *t)
{
    KTEST_EXPECT_TRUE(t, pte_none(0x40));
    KTEST_EXPECT_FALSE(t, pte_none(0x41));
    KTEST_EXPECT_EQ(t, pte_to_entrylo(0x123457fd, true), 0xc048d15ful);
    KTEST_EXPECT_EQ(t, pte_to_entrylo(0x123457fd, false), 0x0048d15ful);

    pte_t swp = __swp_entry_pte(2, 5);
    KTEST_EXPECT_EQ(t, swp, 0x0000a200ul);
    KTEST_EXPECT_FALSE(t, pte_present(swp));
    KTEST_EXPECT_FALSE(t, pte_none(swp));
    KTEST_EXPECT_EQ(t, __swp_type_pte(swp), 2u);
    KTEST_EXPECT_EQ(t, __swp_offset_pte(swp), 5ul);
}

// A global entry makes its empty pair partner global; a non-empty partner
// is left alone.
static void global_pairs(struct ktest *t)
{
    // The alignment makes (0,1) and (2,3) the entry pairs that the checks below treat as partners.
    static pte_t table[4] __aligned(16);
    set_pte(&table[0], pfn_pte(0x123, PAGE_KERNEL));
    KTEST_EXPECT_EQ(t, table[1], (pte_t)_PAGE_GLOBAL);
    // table[3] is made non-empty before its partner is set, so the global marking of set_pte has
    // to leave it as it is.
    table[3] = 0x5000 | _PAGE_PRESENT;
    set_pte(&table[2], pfn_pte(0x124, PAGE_KERNEL));
    KTEST_EXPECT_EQ(t, table[3], (pte_t)(0x5000 | _PAGE_PRESENT));
    // Clearing keeps the global bit the partner carries.
    pte_clear(&table[1]);
    KTEST_EXPECT_EQ(t, table[1], (pte_t)_PAGE_GLOBAL);
    // With table[3] empty again, the partner of table[2] carries no global bit, so clearing
    // table[2] leaves a plain zero.
    table[3] = 0;
    pte_clear(&table[2]);
    KTEST_EXPECT_EQ(t, table[2], (pte_t)0);
}

static void every_slot_starts_empty(struct ktest *t)
{
    // ASSERT stops at the first slot that is not empty instead of logging every slot.
    pagetable_init();
    for (unsigned i = 0; i < PTRS_PER_PGD; i++)
        KTEST_ASSERT_TRUE(t, pgd_none(swapper_pg_dir[i]));
    KTEST_EXPECT_TRUE(t, pte_none(*pte_offset(pgd_offset_k(0xe0001000), 0xe0001000)));
    // 0xff400000 >> 22 is 0x3fd, which is 1021.
    KTEST_EXPECT_EQ(t, pgd_index(0xff400000), 1021u);
}

static void coherent_window_follows_the_colour(struct ktest *t)
{
    // th supplies the thread info whose preempt_count is changed below.
    bare_thread th;
    // Outside interrupt context both user addresses get the same window address. With
    // HARDIRQ_OFFSET in the preempt count, the same 0x7fff9000 gets one 0x8000 higher.
    KTEST_EXPECT_EQ(t, kmap_coherent_vaddr(0x00401000), 0xff1f1000ul);
    KTEST_EXPECT_EQ(t, kmap_coherent_vaddr(0x7fff9000), 0xff1f1000ul);
    th.ti()->preempt_count = HARDIRQ_OFFSET;
    KTEST_EXPECT_EQ(t, kmap_coherent_vaddr(0x7fff9000), 0xff1f9000ul);
    // The count is reset so that later cases do not run as if they were in hard interrupt context.
    th.ti()->preempt_count = 0;
}

// The alias reaches the page itself, and mappings stack on the wired count.
static void coherent_mapping_reaches_the_page(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    struct page *page = alloc_pages(__GFP_NOWARN, 0);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    u32 *direct = (u32 *)page_address(page);
    direct[5] = 0x600dcafe;
    // The sync completes the store through the direct mapping before the value is read back
    // through the alias.
    __asm__ __volatile__("sync" ::: "memory");

    // The wired count is sampled first, so the mapping can be shown to add exactly one entry and
    // the unmapping to give it back.
    unsigned int wired = read_c0_wired();
    u32 *alias = (u32 *)kmap_coherent(page, 0x00402000);
    KTEST_EXPECT_EQ(t, (unsigned long)alias, 0xff1f2000ul);
    KTEST_EXPECT_EQ(t, read_c0_wired(), wired + 1);
    // Page faults stay disabled while the mapping is held, and are enabled again by
    // kunmap_coherent.
    KTEST_EXPECT_EQ(t, boot.task()->pagefault_disabled, 1);
    KTEST_EXPECT_EQ(t, alias[5], 0x600dcafeu);
    kunmap_coherent();
    KTEST_EXPECT_EQ(t, read_c0_wired(), wired);
    KTEST_EXPECT_EQ(t, boot.task()->pagefault_disabled, 0);
}

static const struct ktest_case pgtable_cases[] = {
    KTEST_CASE(entry_format),
    KTEST_CASE(global_pairs),
    KTEST_CASE(every_slot_starts_empty),
    KTEST_CASE(coherent_window_follows_the_colour),
    KTEST_CASE(coherent_mapping_reaches_the_page),
    {},
};
KTEST_SUITE(pgtable, pgtable_cases);
