// The board's fixed windows onto physical memory: the wired TLB entry for
// RAM beyond the first 1 GB of addresses, the check that the DRAM the
// firmware declared is really there, and the aliases ioremap may use.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <karvo/init.h>
#include <karvo/panic.h>

extern "C" {
// Physical 0x40000000, 256 MB, at virtual 0xC0000000: entry-low 0 and 1,
// entry-high, page mask.  The odd page of the pair is left invalid.
unsigned long uppermem_mappings[4] = {0x0100001f, 0x00000001, 0xc0000000, PM_256M};
}

namespace {

// A TLB entry that never matches: its own page of the unmapped kernel segment.
u32 unique_entryhi(unsigned index)
{
    return 0x80000000u + index * 0x2000u;
}

unsigned tlb_entries(void)
{
    return ((read_c0_config1() >> MIPS_CONF1_TLBS_SHIFT) & 0x3f) + 1;
}

void write_tlb_entry(unsigned index, u32 lo0, u32 lo1, u32 hi, u32 mask)
{
    write_c0_index(index);
    write_c0_entrylo0(lo0);
    write_c0_entrylo1(lo1);
    write_c0_entryhi(hi);
    write_c0_pagemask(mask);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
}

constexpr u32 kProbeVirt = 0xff1fe000u;
constexpr u32 kProbeAttrs = MIPS_ENTRYLO_UNCACHED | MIPS_ENTRYLO_D | MIPS_ENTRYLO_V | MIPS_ENTRYLO_G;

u32 probe_entrylo(u64 phys)
{
    return (u32)((phys >> 12) << MIPS_ENTRYLO_PFN_SHIFT) | kProbeAttrs;
}

// The even page of a scratch entry shows `base`, the odd one `probe`: if
// changing the probe word changes the base word, the two addresses are the
// same memory and the controller is smaller than declared.
__init void wraparound_probe(int index, u32 base, u64 probe)
{
    unsigned entry = read_c0_wired();
    u32 saved_hi = read_c0_entryhi();
    write_tlb_entry(entry, probe_entrylo(base), probe_entrylo(probe), kProbeVirt, PM_4K);

    volatile u32 *even = (volatile u32 *)kProbeVirt;
    volatile u32 *odd = (volatile u32 *)(kProbeVirt + 0x1000);
    u32 first = *even;
    *odd = *odd ^ 0x55555555u;
    __asm__ __volatile__("sync" ::: "memory");
    u32 second = *even;
    *odd = *odd ^ 0x55555555u;
    __asm__ __volatile__("sync" ::: "memory");
    u32 third = *even;

    write_tlb_entry(entry, MIPS_ENTRYLO_G, MIPS_ENTRYLO_G, unique_entryhi(entry), PM_4K);
    write_c0_entryhi(saved_hi);

    if (third != first || second != third)
        panic("DRAM%d wraparound detected at 0x%lx\n", index, (unsigned long)probe);
}

} // namespace

extern "C" {

void plat_wired_tlb_setup(void)
{
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    write_c0_pagemask(0);
    write_c0_wired(0);

    unsigned n = tlb_entries();
    for (unsigned i = 0; i < n; i++)
        write_tlb_entry(i, 0, 0, unique_entryhi(i), 0);

    write_c0_wired(0);
    write_c0_wired(1);
    write_tlb_entry(0, uppermem_mappings[0], uppermem_mappings[1], uppermem_mappings[2], uppermem_mappings[3]);
    write_c0_pagemask(PM_4K);
}

void __init orvn_wraparound_check(void)
{
    unsigned long flags = arch_local_irq_save();
    // The probe goes through a TLB entry, not the kernel's windows, so half
    // of any declared size has an address: the controller's offsets from
    // 256 MB on sit 0x10000000 higher (at 0x20000000 and up).
    u64 size0 = (u64)orvn_dram0_size_mb << 20;
    u64 probe0 = size0 < (512u << 20) ? size0 / 2 : size0 / 2 + 0x10000000u;
    wraparound_probe(0, 0, probe0);
    // After a split of the first controller the size describes its own
    // remainder, not a second controller at 0x60000000.
    if (orvn_dram1_size_mb && orvn_dram1_start == 0x60000000u)
        wraparound_probe(1, 0x60000000u, 0x60000000u + ((u32)orvn_dram1_size_mb << 20) / 2);
    arch_local_irq_restore(flags);
}

void __iomem *plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags)
{
    u32 end = offset + size;
    if (!size || end < offset || offset > 0x40000000u)
        return nullptr;
    if (offset >= ORVN_REG_PHYS && end <= 0x20000000u) {
        if (flags == _CACHE_UNCACHED || flags == _CACHE_CACHABLE_NONCOHERENT)
            return (void __iomem *)(uintptr_t)(offset + 0x80000000u);
        return nullptr;
    }
    if (end > 0x40000000u || flags != _CACHE_CACHABLE_NONCOHERENT)
        return nullptr;
    return (void __iomem *)(uintptr_t)(offset + 0x80000000u);
}

int plat_iounmap(const volatile void __iomem *addr)
{
    uintptr_t a = (uintptr_t)addr;
    return a >= 0x80000000u && a <= 0xbfffffffu;
}

} // extern "C"
