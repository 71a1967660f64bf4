#pragma once
// The address-space and mapped-region records.  Only the members used so far
// are declared here.
#include <karvo/cpumask.h>
#include <karvo/rwsem.h>
#include <karvo/types.h>
#include <asm/mmu.h>

typedef unsigned long pgd_t;   // a page-directory entry: the address of a page table
typedef unsigned long pte_t;   // a page-table entry

struct mm_struct {
    mm_context_t context;
    pgd_t *pgd;
    atomic_t mm_users;
    atomic_t mm_count;
    struct rw_semaphore mmap_sem;
    struct cpumask cpu_vm_mask;   // CPUs this address space is active on
};

#define mm_cpumask(mm) (&(mm)->cpu_vm_mask)

// A mapped region.  The flags are word 10 of the record.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;           // first address after the region
    struct vm_area_struct *vm_next;
    struct vm_area_struct *vm_prev;
    unsigned long vm_rb[3];
    unsigned long rb_subtree_gap;
    struct mm_struct *vm_mm;
    unsigned long vm_page_prot;
    unsigned long vm_flags;
};
static_assert(__builtin_offsetof(struct vm_area_struct, vm_flags) == 40, "the flags are word 10");

#define VM_READ 0x00000001ul
#define VM_WRITE 0x00000002ul
#define VM_EXEC 0x00000004ul
#define VM_SHARED 0x00000008ul
#define VM_GROWSDOWN 0x00000100ul

// A page descriptor.  Only the members used so far are declared here.
struct page {
    unsigned long flags;
};

// The architecture's page flag: the page's D-cache lines may be dirty at its
// kernel address while no user mapping has been flushed.
#define PG_arch_1 10
