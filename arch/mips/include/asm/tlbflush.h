#pragma once
// This CPU's TLB against the page tables.  Every operation runs with local
// interrupts disabled and leaves EntryHi as it found it, except that
// dropping an address space leaves EntryHi at its new ASID.
#include <karvo/compiler.h>

struct mm_struct;
struct vm_area_struct;

__BEGIN_DECLS
void local_flush_tlb_all(void);
void local_flush_tlb_mm(struct mm_struct *mm);
void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void local_flush_tlb_one(unsigned long vaddr);
void __update_tlb(struct vm_area_struct *vma, unsigned long address, unsigned long pte);
void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask);
int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask);
void tlb_init(void);
extern int temp_tlb_entry;

// The shoot-downs on every online CPU.
void flush_tlb_all(void);
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void flush_tlb_one(unsigned long vaddr);
__END_DECLS
