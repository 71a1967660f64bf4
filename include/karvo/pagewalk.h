#pragma once
// Walking the page tables of a range of an address space with callbacks.
// The caller holds the address space's mmap_sem; entry callbacks run
// without the page-table lock and take it themselves to change entries.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;

struct mm_walk {
    // Each non-empty directory entry of a region's range: one 4 MiB table.
    int (*dir_entry)(pgd_t *dir, unsigned long addr, unsigned long next, struct mm_walk *walk);
    // Each entry of such a table, when no dir_entry took the table whole.
    int (*entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
    // A span without a table, or outside every region.
    int (*hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
    void *unused_3;  // huge entries: this system has none
    // 0 walks the region, positive skips it, negative stops with that error.
    int (*test_vma)(unsigned long start, unsigned long end, struct mm_walk *walk);
    struct mm_struct *mm;
    struct vm_area_struct *vma;  // the region being walked, none in a gap
    void *private_data;
};

__BEGIN_DECLS
[[nodiscard]] int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk);
[[nodiscard]] int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk);
__END_DECLS
