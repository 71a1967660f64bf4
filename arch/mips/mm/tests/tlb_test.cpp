// TLB maintenance of one CPU: flushes, ASIDs, preloads, wired and
// temporary entries, and the reports.
#include <karvo/ktest.h>
#include <karvo/irqflags.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbdebug.h>
#include <asm/tlbflush.h>
#include "../../kernel/tests/tfix.h"

namespace {

// Holds copies of EntryHi, EntryLo0, EntryLo1 and PageMask for one TLB index.
struct tlb_entry {
    unsigned long hi, lo0, lo1, mask;
};

// Interrupts are off because tlb_read overwrites EntryHi, which holds the current ASID. The old
// EntryHi is written back so the caller's ASID survives. The hazard barriers order the index write
// before the read, and the read before the register reads.
struct tlb_entry read_entry(int i)
{
    struct tlb_entry e;
    unsigned long flags = arch_local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    write_c0_index(i);
    mtc0_tlbw_hazard();
    tlb_read();
    tlb_read_hazard();
    e.hi = read_c0_entryhi();
    e.lo0 = read_c0_entrylo0();
    e.lo1 = read_c0_entrylo1();
    e.mask = read_c0_pagemask();
    write_c0_entryhi(old_hi);
    arch_local_irq_restore(flags);
    return e;
}

// PageMask is not written, so the entry takes whatever PageMask holds at the time. EntryHi is
// restored afterwards, as in read_entry.
void write_entry(int i, unsigned long hi, unsigned long lo0, unsigned long lo1)
{
    unsigned long flags = arch_local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    write_c0_index(i);
    write_c0_entryhi(hi);
    write_c0_entrylo0(lo0);
    write_c0_entrylo1(lo1);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_hi);
    arch_local_irq_restore(flags);
}

// An entry counts as unused when its EntryHi is 0x80000000 + (i << 13) and both EntryLo words are
// zero; for i = 2 that is 0x80004000. The flushes below are expected to leave entries in this
// form.
bool unused(const struct tlb_entry &e, int i)
{
    return e.hi == 0x80000000ul + ((unsigned long)i << 13) && !e.lo0 && !e.lo1;
}

const unsigned long LO = (0x123ul << 6) | (3 << 3) | 2 | 4;   // a valid, dirty, cached frame

TFIX_CASE(flush_all_keeps_wired_entries)
{
    const int size = cpu_data[0].tlbsize;
    // With two entries wired, the flush must keep indices 0 and 1 and clear every other index.
    write_c0_wired(2);
    for (int i = 0; i < size; i++)
        write_entry(i, 0x10000000ul + ((unsigned long)i << 13) + 1, LO, LO);
    unsigned long hi = read_c0_entryhi();
    local_flush_tlb_all();
    // The flush must hand back the EntryHi, and with it the ASID, that it found.
    KTEST_EXPECT_EQ(t, read_c0_entryhi(), hi);
    KTEST_EXPECT_EQ(t, read_entry(0).hi, 0x10000001ul);
    KTEST_EXPECT_EQ(t, read_entry(1).hi, 0x10002001ul);
    int cleared = 0;
    for (int i = 2; i < size; i++)
        cleared += unused(read_entry(i), i);
    KTEST_EXPECT_EQ(t, cleared, size - 2);
    // Wired is reset so that later cases start with no wired entries.
    write_c0_wired(0);
}

struct asid_case {
    unsigned long cache, expected;
    bool flushes;
};

// Each row gives asid_cache before the call, the value that the mm and the cache must hold
// afterwards, and whether entry 5 must be flushed. Going from 0x1fe to 0x1ff flushes nothing.
// Going from 0x1ff to 0x200 flushes, and 0xffffffff wraps to 0x100 and also flushes.
const struct asid_case asid_cases[] = {
    {0x100, 0x101, false},
    {0x1fe, 0x1ff, false},
    {0x1ff, 0x200, true},
    {0xffffffff, 0x100, true},
};

TFIX_CASE(asid_generations)
{
    static struct mm_struct mm;
    for (const struct asid_case &c : asid_cases) {
        memset(&mm, 0, sizeof(mm));
        // Entry 5 is written again in each round, so each row's flush is seen on its own.
        write_entry(5, 0x20000000ul, LO, LO);
        asid_cache(0) = c.cache;
        get_new_mmu_context(&mm, 0);
        KTEST_EXPECT_EQ(t, cpu_context(0, &mm), c.expected);
        KTEST_EXPECT_EQ(t, asid_cache(0), c.expected);
        KTEST_EXPECT_EQ(t, unused(read_entry(5), 5), c.flushes);
    }
}

TFIX_CASE(dropping_an_address_space)
{
    static struct mm_struct mm;
    memset(&mm, 0, sizeof(mm));
    write_entry(3, 0x00400000ul | 7, LO, LO);

    // Never ran here: nothing changes.
    local_flush_tlb_mm(&mm);
    KTEST_EXPECT_EQ(t, cpu_context(0, &mm), 0ul);
    KTEST_EXPECT_EQ(t, read_entry(3).hi, 0x00400007ul);

    // Ran here, no longer active: only the context word goes.
    cpu_context(0, &mm) = 0x107;
    local_flush_tlb_mm(&mm);
    KTEST_EXPECT_EQ(t, cpu_context(0, &mm), 0ul);

    // Active here: a new ASID, in EntryHi at once.
    cpu_context(0, &mm) = 0x107;
    asid_cache(0) = 0x140;
    __cpumask_set_cpu(0, mm_cpumask(&mm));
    local_flush_tlb_mm(&mm);
    // The new ASID is asid_cache + 1 = 0x141, and its low part 0x41 goes to EntryHi.
    KTEST_EXPECT_EQ(t, cpu_context(0, &mm), 0x141ul);
    KTEST_EXPECT_EQ(t, read_c0_entryhi() & ASID_MASK, 0x41ul);
    // EntryHi goes back to ASID 0 for the cases after this one.
    write_c0_entryhi(0);
}

// Up to half the TLB in pairs is flushed entry by entry; beyond, the
// address space gets a new ASID.
TFIX_CASE(range_flush_limit)
{
    static struct mm_struct mm;
    static struct vm_area_struct vma;
    const int pairs = cpu_data[0].tlbsize / 2;
    memset(&mm, 0, sizeof(mm));
    vma.vm_mm = &mm;
    __cpumask_set_cpu(0, mm_cpumask(&mm));
    asid_cache(0) = 0x105;
    cpu_context(0, &mm) = 0x105;
    // ASID 5 is the low part of the context 0x105, so the range probes match the entries written
    // with ASID 5.
    write_c0_entryhi(5);

    local_flush_tlb_all();
    write_entry(0, 0x00400000ul | 5, LO, LO);
    // Entry 1's address equals the end of the first range, so the first flush must leave it.
    write_entry(1, 0x00400000ul + ((unsigned long)pairs << 13) | 5, LO, LO);
    // The range spans exactly pairs pairs, the most that is still flushed entry by entry. The
    // context stays 0x105 and only entry 0 goes.
    local_flush_tlb_range(&vma, 0x00400000ul, 0x00400000ul + ((unsigned long)pairs << 13));
    KTEST_EXPECT_EQ(t, cpu_context(0, &mm), 0x105ul);
    KTEST_EXPECT_TRUE(t, unused(read_entry(0), 0));
    KTEST_EXPECT_FALSE(t, unused(read_entry(1), 1));

    // One more pair goes over the limit. The mm gets the next ASID, 0x106, instead, and entry 1
    // stays in the TLB.
    local_flush_tlb_range(&vma, 0x00400000ul, 0x00400000ul + ((unsigned long)(pairs + 1) << 13));
    KTEST_EXPECT_EQ(t, cpu_context(0, &mm), 0x106ul);
    KTEST_EXPECT_FALSE(t, unused(read_entry(1), 1));

    // Kernel ranges and single pages probe without an ASID.
    write_entry(2, 0xc0002000ul, LO | 1, LO | 1);
    local_flush_tlb_kernel_range(0xc0002000ul, 0xc0003000ul);
    KTEST_EXPECT_TRUE(t, unused(read_entry(2), 2));
    write_entry(2, 0xc0004000ul, LO | 1, LO | 1);
    // 0xc0005000 is the odd page of the pair at 0xc0004000, so flushing that single page removes
    // the whole entry.
    local_flush_tlb_one(0xc0005000ul);
    KTEST_EXPECT_TRUE(t, unused(read_entry(2), 2));
    write_c0_entryhi(0);
}

TFIX_CASE(update_tlb_loads_the_faulted_pair)
{
    static struct mm_struct mm;
    static struct vm_area_struct vma;
    memset(&mm, 0, sizeof(mm));
    mm.pgd = tfix_pgd;
    vma.vm_mm = &mm;
    tfix_map(TFIX_UDATA, 0);
    unsigned long pte = *tfix_pte(TFIX_UDATA);
    local_flush_tlb_all();
    struct task_struct *k = current;
    k->active_mm = &mm;
    write_c0_entryhi(9);
    // The fault is 0x10 into the page, but the entry is looked up below by the pair's base and
    // ASID 9.
    __update_tlb(&vma, TFIX_UDATA + 0x10, pte);
    KTEST_EXPECT_EQ(t, read_c0_entryhi(), 9ul);
    // Written at a random index: find it by the address.
    bool found = false;
    for (int i = 0; i < cpu_data[0].tlbsize; i++) {
        struct tlb_entry e = read_entry(i);
        if (e.hi == ((TFIX_UDATA & ~0x1ffful) | 9)) {
            found = true;
            // TFIX_UDATA is the odd page of its pair, so the pte appears in EntryLo1 as its
            // converted form with bit 0 cleared.
            KTEST_EXPECT_EQ(t, e.lo1, pte_to_entrylo(pte, true) & ~1ul);
        }
    }
    KTEST_EXPECT_TRUE(t, found);

    // Not the active address space: nothing is loaded.
    static struct mm_struct other;
    k->active_mm = &other;
    local_flush_tlb_all();
    __update_tlb(&vma, TFIX_UDATA, pte);
    int loaded = 0;
    for (int i = 0; i < cpu_data[0].tlbsize; i++)
        loaded += !unused(read_entry(i), i);
    KTEST_EXPECT_EQ(t, loaded, 0);
    write_c0_entryhi(0);
}

TFIX_CASE(wired_and_temporary_entries)
{
    const int size = cpu_data[0].tlbsize;
    // Temporary entries are placed from the top down, so the first one lands at size - 2.
    KTEST_EXPECT_EQ(t, temp_tlb_entry, size - 1);
    KTEST_EXPECT_EQ(t, add_temporary_entry(LO, LO, 0x30000000ul, 0), 0);
    KTEST_EXPECT_EQ(t, read_entry(size - 2).hi, 0x30000000ul);

    write_entry(9, 0x40000000ul, LO, LO);
    // With nothing wired, the entry goes to index 0, wired becomes 1, and the unrelated entry 9 is
    // expected to be cleared.
    add_wired_entry(LO | 1, LO | 1, 0x50000000ul, 0);
    KTEST_EXPECT_EQ(t, read_c0_wired(), 1u);
    KTEST_EXPECT_EQ(t, read_entry(0).hi, 0x50000000ul);
    KTEST_EXPECT_TRUE(t, unused(read_entry(9), 9));

    // With one wired entry the (size - 1)-th temporary entry has no room.
    for (int i = 2; i < size - 1; i++)
        KTEST_EXPECT_EQ(t, add_temporary_entry(LO, LO, 0x30000000ul + ((unsigned long)i << 13), 0), 0);
    tfix_log_clear();
    // The temporaries now fill size - 2 down to 1; with 16 entries that is 14 down to 1. The next
    // one would need index 0, the wired entry, so the call returns -28 and logs the message.
    KTEST_EXPECT_EQ(t, add_temporary_entry(LO, LO, 0x3f000000ul, 0), -28);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("No TLB space left for add_temporary_entry"));
    // Wired is reset so that the remaining cases start with no wired entries.
    write_c0_wired(0);
}

TFIX_CASE(tlb_setup_and_report)
{
    // Setup leaves PageMask and wired at zero and turns on both RIE and XIE in PageGrain.
    KTEST_EXPECT_EQ(t, read_c0_pagemask(), 0u);
    KTEST_EXPECT_EQ(t, read_c0_wired(), 0u);
    KTEST_EXPECT_EQ(t, read_c0_pagegrain() & (PG_RIE | PG_XIE), PG_RIE | PG_XIE);

    local_flush_tlb_all();
    // Entry 4 has ASID 3 and only its even half valid. The 0x80000000 bit in EntryLo0 is expected
    // to appear as ri=1 in the dump.
    write_entry(4, 0x00402000ul | 3, (0x777ul << 6) | (3 << 3) | 0x80000000u | 2 | 4, 0);
    tfix_log_clear();
    // EntryHi carries ASID 3, the same as entry 4's, so the dump lists that entry.
    write_c0_entryhi(3);
    dump_tlb_all();
    KTEST_EXPECT_TRUE(t, tfix_log_contains("Index:  4 pgmask=4kb va=00402000 asid=03\n\t[ri=1 xi=0 pa=00777000 "
                                           "c=3 d=1 v=1 g=0] [ri=0 xi=0 pa=00000000 c=0 d=0 v=0 g=0]\n"));
    // Another ASID and not global: not listed.
    write_c0_entryhi(4);
    tfix_log_clear();
    dump_tlb_all();
    KTEST_EXPECT_FALSE(t, tfix_log_contains("Index:"));
    write_c0_entryhi(0);
}

const struct ktest_case tlb_cases[] = {
    KTEST_CASE(flush_all_keeps_wired_entries),
    KTEST_CASE(asid_generations),
    KTEST_CASE(dropping_an_address_space),
    KTEST_CASE(range_flush_limit),
    KTEST_CASE(update_tlb_loads_the_faulted_pair),
    KTEST_CASE(wired_and_temporary_entries),
    KTEST_CASE(tlb_setup_and_report),
    {},
};

} // namespace

KTEST_SUITE(tlb, tlb_cases);
