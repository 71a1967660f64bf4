// TLB maintenance of one CPU: flushes of everything, of an address space, a
// range or a page, the preload after a fault, wired and temporary entries,
// and the per-CPU set-up.  Cross-CPU consistency is the callers' business.
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm_types.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbdebug.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>

extern "C" {
// Counts down from tlbsize - 1 as set by tlb_init; add_temporary_entry decrements it before each
// use.
int temp_tlb_entry;
int get_option(char **str, int *pint);
}

// Zero leaves the TLB unrestricted; tlb_init acts only on a nonzero value.
static int ntlb;

static int __init set_ntlb(char *str)
{
    get_option(&str, &ntlb);
    return 1;
}
__setup("ntlb=", set_ntlb);

// An entry that can never match: an unmapped-segment address, a different
// one for each index so that no two entries collide.
static unsigned long unique_entryhi(int idx)
{
    // With 4 KiB pages, index 3 gives 0x80000000 + (3 << 13) = 0x80006000, one pair apart from its
    // neighbours.
    return (0x80000000ul + ((unsigned long)idx << (PAGE_SHIFT + 1))) |
           (cpu_has_tlbinv ? MIPS_ENTRYHI_EHINV : 0);
}

static int num_wired_entries(void)
{
    unsigned int wired = read_c0_wired();
    // On R6 only the low 16 bits are taken as the wired count.
    if (cpu_has_mips_r6)
        wired &= 0xffff;
    return (int)wired;
}

// The walker must not change the TLB while we use its registers.
static void htw_stop(void)
{
    if (!cpu_has_htw)
        return;
    unsigned long flags = arch_local_irq_save();
    // htw_seq nests: only the first stop clears the bit and only the matching last start sets it
    // again, so every htw_stop needs one htw_start; interrupts are off so the counter update
    // cannot be interleaved on this CPU.
    if (!current_cpu_data.htw_seq++) {
        write_c0_pwctl(read_c0_pwctl() & ~0x80000000u);
        back_to_back_c0_hazard();
    }
    arch_local_irq_restore(flags);
}

static void htw_start(void)
{
    if (!cpu_has_htw)
        return;
    unsigned long flags = arch_local_irq_save();
    if (!--current_cpu_data.htw_seq) {
        write_c0_pwctl(read_c0_pwctl() | 0x80000000u);
        back_to_back_c0_hazard();
    }
    arch_local_irq_restore(flags);
}

static void tlbinvf(void)
{
    __asm__ __volatile__(".word 0x42000004" ::: "memory");
}

// The range limit in pairs: beyond it a new ASID or a full flush is cheaper.
static int flush_limit(void)
{
    // For example, 64 entries give a limit of 32 pairs, or 8 when FTLB sets are present.
    return current_cpu_data.tlbsizeftlbsets ? current_cpu_data.tlbsize / 8 : current_cpu_data.tlbsize / 2;
}

extern "C" void local_flush_tlb_all(void)
{
    unsigned long flags = arch_local_irq_save();
    htw_stop();
    unsigned long old_ctx = read_c0_entryhi();
    // Zeroed EntryLo makes every entry written below invalid.
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);

    // Starting at the wired count keeps wired entries; the invalidate path is taken only when none
    // are wired, because it clears from index 0.
    int entry = num_wired_entries();
    if (cpu_has_tlbinv && !entry) {
        if (current_cpu_data.tlbsizevtlb) {
            write_c0_index(0);
            mtc0_tlbw_hazard();
            tlbinvf();
        }
        for (entry = current_cpu_data.tlbsizevtlb;
             entry < current_cpu_data.tlbsizevtlb + current_cpu_data.tlbsizeftlbsets; entry++) {
            write_c0_index(entry);
            mtc0_tlbw_hazard();
            tlbinvf();
        }
    } else {
        // Each index gets its own unmapped address so that no two entries match the same address.
        for (; entry < current_cpu_data.tlbsize; entry++) {
            write_c0_entryhi(unique_entryhi(entry));
            write_c0_index(entry);
            mtc0_tlbw_hazard();
            tlb_write_indexed();
        }
    }
    tlbw_use_hazard();
    // EntryHi carries the current ASID, so it must be restored after the loop has overwritten it.
    write_c0_entryhi(old_ctx);
    htw_start();
    arch_local_irq_restore(flags);
}

extern "C" void get_new_mmu_context(struct mm_struct *mm, unsigned long cpu)
{
    unsigned long asid = asid_cache(cpu);
    // The bits above ASID_MASK act as a generation; when the masked bits wrap to zero, old ASIDs
    // are about to be reused, so the whole TLB is flushed first. With, say, ASID_MASK 0xff and
    // ASID_INC 1, 0x1ff becomes 0x200.
    if (!((asid += ASID_INC) & ASID_MASK)) {
        local_flush_tlb_all();
        // A wrap of the whole counter starts again at the first generation.
        if (!asid)
            asid = ASID_FIRST_VERSION;
    }
    cpu_context(cpu, mm) = asid_cache(cpu) = asid;
}

// A new ASID where the address space is active; elsewhere it gets one the
// next time it runs.
static void drop_mmu_context(struct mm_struct *mm, unsigned int cpu)
{
    if (cpumask_test_cpu(cpu, mm_cpumask(mm))) {
        get_new_mmu_context(mm, cpu);
        // Writing EntryHi puts the new ASID in effect at once, so entries tagged with the old one
        // no longer match.
        write_c0_entryhi(cpu_asid(cpu, mm));
    } else {
        // Zero is the value on which the flush functions return early for this CPU.
        cpu_context(cpu, mm) = 0;
    }
}

extern "C" void local_flush_tlb_mm(struct mm_struct *mm)
{
    unsigned int cpu = smp_processor_id();
    if (cpu_context(cpu, mm) == 0)
        return;
    unsigned long flags = arch_local_irq_save();
    htw_stop();
    drop_mmu_context(mm, cpu);
    htw_start();
    arch_local_irq_restore(flags);
}

// Probe each pair from start to end (8 KiB apart) and invalidate what is found.
static void flush_pairs(unsigned long start, unsigned long end, unsigned long asid)
{
    unsigned long old_entryhi = read_c0_entryhi();
    htw_stop();
    // Each TLB entry maps an even/odd page pair, hence the step of two pages.
    while (start < end) {
        write_c0_entryhi(start | asid);
        start += PAGE_SIZE << 1;
        mtc0_tlbw_hazard();
        tlb_probe();
        tlb_probe_hazard();
        int idx = (int)read_c0_index();
        write_c0_entrylo0(0);
        write_c0_entrylo1(0);
        // A probe miss sets Index negative; nothing to invalidate.
        if (idx < 0)
            continue;
        write_c0_entryhi(unique_entryhi(idx));
        mtc0_tlbw_hazard();
        tlb_write_indexed();
    }
    tlbw_use_hazard();
    write_c0_entryhi(old_entryhi);
    htw_start();
}

extern "C" void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned int cpu = smp_processor_id();
    if (cpu_context(cpu, mm) == 0)
        return;

    unsigned long flags = arch_local_irq_save();
    // With 4 KiB pages, 0x5000..0x9001 becomes 0x4000..0xa000, and size = 0x6000 >> 13 = 3 pairs.
    start = round_down(start, PAGE_SIZE << 1);
    end = round_up(end, PAGE_SIZE << 1);
    int size = (int)((end - start) >> (PAGE_SHIFT + 1));
    // Over the limit, a fresh ASID orphans every entry of this space without probing each pair.
    if (size <= flush_limit()) {
        flush_pairs(start, end, cpu_asid(cpu, mm));
    } else {
        htw_stop();
        drop_mmu_context(mm, cpu);
        htw_start();
    }
    arch_local_irq_restore(flags);
}

extern "C" void local_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    unsigned long flags = arch_local_irq_save();
    int size = (int)((end - start + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
    // Pages rounded up to pairs: 3 pages give 2.
    size = (size + 1) >> 1;
    if (size <= flush_limit())
        flush_pairs(round_down(start, PAGE_SIZE << 1), round_up(end, PAGE_SIZE << 1), 0);
    else
        local_flush_tlb_all();
    arch_local_irq_restore(flags);
}

extern "C" void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page)
{
    unsigned int cpu = smp_processor_id();
    if (cpu_context(cpu, vma->vm_mm) == 0)
        return;
    unsigned long flags = arch_local_irq_save();
    // Aligns to the start of the pair: with 4 KiB pages 0x5abc becomes 0x4000.
    page &= PAGE_MASK << 1;
    flush_pairs(page, page + (PAGE_SIZE << 1), cpu_asid(cpu, vma->vm_mm));
    arch_local_irq_restore(flags);
}

extern "C" void local_flush_tlb_one(unsigned long page)
{
    unsigned long flags = arch_local_irq_save();
    page &= PAGE_MASK << 1;
    flush_pairs(page, page + (PAGE_SIZE << 1), 0);
    arch_local_irq_restore(flags);
}

extern "C" void __update_tlb(struct vm_area_struct *vma, unsigned long address, unsigned long pte)
{
    // Only the running address space's entries may be loaded here.
    if (current->active_mm != vma->vm_mm)
        return;

    unsigned long flags = arch_local_irq_save();
    htw_stop();
    unsigned long old_entryhi = read_c0_entryhi();
    address &= PAGE_MASK << 1;
    // The probe uses the aligned address with the ASID already in EntryHi.
    write_c0_entryhi(address | (old_entryhi & ASID_MASK));
    mtc0_tlbw_hazard();
    tlb_probe();
    tlb_probe_hazard();

    // The entries for the aligned address come in even/odd order, so ptep[0] and ptep[1] fill
    // EntryLo0 and EntryLo1.
    pte_t *ptep = pte_offset(pgd_offset(vma->vm_mm->pgd, address), address);
    int idx = (int)read_c0_index();
    write_c0_entrylo0(pte_to_entrylo(ptep[0], cpu_has_rixi));
    write_c0_entrylo1(pte_to_entrylo(ptep[1], cpu_has_rixi));
    mtc0_tlbw_hazard();
    // No entry found: tlbwr picks a slot, which never falls among the wired ones.
    if (idx < 0)
        tlb_write_random();
    else
        tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_entryhi);
    htw_start();
    arch_local_irq_restore(flags);
}

static void write_entry_at(int index, unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                           unsigned long pagemask)
{
    // EntryHi and PageMask are saved and restored so the caller's ASID and page size survive;
    // Index is left at the written slot.
    unsigned long old_ctx = read_c0_entryhi();
    unsigned long old_pagemask = read_c0_pagemask();
    write_c0_index(index);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(entryhi);
    write_c0_entrylo0(entrylo0);
    write_c0_entrylo1(entrylo1);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_ctx);
    tlbw_use_hazard();
    write_c0_pagemask(old_pagemask);
}

extern "C" void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                                unsigned long pagemask)
{
    unsigned long flags = arch_local_irq_save();
    htw_stop();
    int wired = num_wired_entries();
    // Wired is raised first, so the flush below starts at wired + 1 and keeps the new entry while
    // clearing the rest; its nested htw_stop only bumps the counter.
    write_c0_wired(wired + 1);
    write_entry_at(wired, entrylo0, entrylo1, entryhi, pagemask);
    local_flush_tlb_all();
    htw_start();
    arch_local_irq_restore(flags);
}

// Boot-time entries from the top of the TLB, below the wired ones' reach.
extern "C" int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                                   unsigned long pagemask)
{
    int ret = 0;
    unsigned long flags = arch_local_irq_save();
    htw_stop();
    int wired = num_wired_entries();
    if (--temp_tlb_entry < wired) {
        printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
        ret = -ENOSPC;
    } else {
        write_entry_at(temp_tlb_entry, entrylo0, entrylo1, entryhi, pagemask);
    }
    htw_start();
    arch_local_irq_restore(flags);
    return ret;
}

extern "C" void tlb_init(void)
{
    write_c0_pagemask(PM_4K);
    back_to_back_c0_hazard();
    if (read_c0_pagemask() != PM_4K)
        panic("MMU doesn't support PAGE_SIZE=0x%lx", PAGE_SIZE);

    // Nothing wired yet, so the flush below clears every entry.
    write_c0_wired(0);
    if (cpu_has_rixi)
        set_c0_pagegrain(PG_RIE | PG_XIE);

    temp_tlb_entry = current_cpu_data.tlbsize - 1;
    local_flush_tlb_all();

    if (ntlb) {
        // Valid values run from 2 to tlbsize; for 64 entries and ntlb=16, 48 are wired, leaving 16
        // for random replacement.
        if (ntlb > 1 && ntlb <= current_cpu_data.tlbsize) {
            int wired = current_cpu_data.tlbsize - ntlb;
            write_c0_wired(wired);
            write_c0_index(wired - 1);
            printk("Restricting TLB to %d entries\n", ntlb);
        } else {
            printk("Ignoring invalid argument ntlb=%d\n", ntlb);
        }
    }

    // The handlers are built after Wired and PageGrain are set.
    build_tlb_refill_handler();
}

static int __init r4k_tlb_init_pm(void)
{
    return 0;
}
arch_initcall(r4k_tlb_init_pm);

// ---------------------------------------------------------------- reports

extern "C" void dump_tlb_regs(void)
{
    // Hex digits for an unsigned long: 8 when it is 4 bytes.
    const int field = 2 * sizeof(unsigned long);

    pr_info("Index    : %0x\n", read_c0_index());
    pr_info("PageMask : %0x\n", read_c0_pagemask());
    if (cpu_has_vz)
        pr_info("GuestCtl1: %0x\n", __read_32bit_c0_register(10, 4));
    pr_info("EntryHi  : %0*lx\n", field, (unsigned long)read_c0_entryhi());
    pr_info("EntryLo0 : %0*lx\n", field, (unsigned long)read_c0_entrylo0());
    pr_info("EntryLo1 : %0*lx\n", field, (unsigned long)read_c0_entrylo1());
    pr_info("Wired    : %0x\n", read_c0_wired());
    if (cpu_has_small_pages || cpu_has_rixi || cpu_has_xpa)
        pr_info("PageGrain: %0x\n", read_c0_pagegrain());
    if (cpu_has_htw) {
        pr_info("PWField  : %0*lx\n", field, (unsigned long)read_c0_pwfield());
        pr_info("PWSize   : %0*lx\n", field, (unsigned long)read_c0_pwsize());
        pr_info("PWCtl    : %0x\n", read_c0_pwctl());
    }
}

static const char *msk2str(unsigned int mask)
{
    switch (mask) {
    case 0x00000000: return "4kb";
    case 0x00006000: return "16kb";
    case 0x0001e000: return "64kb";
    case 0x0007e000: return "256kb";
    case 0x001fe000: return "1Mb";
    case 0x007fe000: return "4Mb";
    case 0x01ffe000: return "16Mb";
    case 0x07ffe000: return "64Mb";
    case 0x1fffe000: return "256Mb";
    case 0x7fffe000: return "1Gb";
    }
    // An empty string for any mask not listed.
    return "";
}

static void dump_half(unsigned long lo, bool last)
{
    const int pwidth = 8;
    unsigned long long pa = (unsigned long long)(lo & 0x3ffffc0ul) << 6;
    if (cpu_has_rixi)
        printk(KERN_CONT "ri=%d xi=%d ", (lo & 0x80000000u) ? 1 : 0, (lo & 0x40000000u) ? 1 : 0);
    printk(KERN_CONT "pa=%0*llx c=%d d=%d v=%d g=%d%s", pwidth, pa, (int)((lo >> 3) & 7), (lo & 4) ? 1 : 0,
           (lo & 2) ? 1 : 0, (lo & 1) ? 1 : 0, last ? "]\n" : "] [");
}

extern "C" void dump_tlb_all(void)
{
    unsigned long s_entryhi = read_c0_entryhi();
    unsigned long s_index = read_c0_index();
    unsigned long s_pagemask = read_c0_pagemask();
    // Only entries of the current ASID, or those marked global, are printed.
    unsigned long asid = s_entryhi & ASID_MASK;

    for (int i = 0; i < current_cpu_data.tlbsize; i++) {
        write_c0_index(i);
        mtc0_tlbw_hazard();
        tlb_read();
        tlb_read_hazard();
        unsigned long pagemask = read_c0_pagemask();
        unsigned long entryhi = read_c0_entryhi();
        unsigned long entrylo0 = read_c0_entrylo0();
        unsigned long entrylo1 = read_c0_entrylo1();

        if (cpu_has_tlbinv && (entryhi & MIPS_ENTRYHI_EHINV))
            continue;
        // Unused entries sit at the unique unmapped addresses.
        if ((entryhi & ~0x1fffful) == 0x80000000ul)
            continue;
        // An entry counts as global if either half has G set.
        if (!((entrylo0 | entrylo1) & MIPS_ENTRYLO_G) && (entryhi & ASID_MASK) != asid)
            continue;

        printk("Index: %2d pgmask=%s ", i, msk2str(pagemask));
        printk(KERN_CONT "va=%0*lx asid=%0*lx", 8, entryhi & ~0x1ffful, 2, entryhi & ASID_MASK);
        if (cpu_has_vz)
            printk(KERN_CONT " gid=%02lx", (unsigned long)((__read_32bit_c0_register(10, 4) >> 16) & 0xff));
        printk(KERN_CONT "\n\t[");
        dump_half(entrylo0, false);
        dump_half(entrylo1, true);
    }
    printk("\n");

    // tlb_read overwrote these registers; they are put back as found.
    write_c0_entryhi(s_entryhi);
    write_c0_index(s_index);
    write_c0_pagemask(s_pagemask);
}

