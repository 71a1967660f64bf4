#pragma once
// Address-space identifiers and the page directory the TLB handlers walk.
#include <karvo/compiler.h>
#include <karvo/mm_types.h>
#include <karvo/types.h>
#include <asm/cpu-info.h>

// Each CPU counts ASIDs: the low 8 bits go into EntryHi, the bits above
// count generations; a counter that wraps to 0 starts again here.
#define ASID_MASK 0xfful
#define ASID_INC 0x1ul
#define ASID_FIRST_VERSION 0x100ul
#define ASID_VERSION_MASK (~ASID_MASK)

__BEGIN_DECLS
// The page directory each CPU's TLB handlers walk.
extern unsigned long pgd_current[NR_CPUS];
// Generated at boot: installs a page directory for this CPU.
void tlbmiss_handler_setup_pgd(unsigned long pgd);
__END_DECLS

#define cpu_context(cpu, mm) ((mm)->context.asid[cpu])
#define cpu_asid(cpu, mm) (cpu_context((cpu), (mm)) & ASID_MASK)
#define asid_cache(cpu) (cpu_data[cpu].asid_cache)

__BEGIN_DECLS
// A new ASID for mm on this CPU; when a generation's 256 values are used
// up the TLB is flushed and the next generation starts.
void get_new_mmu_context(struct mm_struct *mm, unsigned long cpu);
__END_DECLS
