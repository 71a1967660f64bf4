#pragma once
#include <karvo/compiler.h>
#include <karvo/types.h>

struct task_struct;
struct page;

__BEGIN_DECLS
// The task's argument strings, NUL-separated, at most buflen bytes; 0 for a
// task without an address space.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
// s itself when it lies in the kernel's read-only data, else a copy.
const char *kstrdup_const(const char *s, gfp_t gfp);
// Frees what kstrdup_const copied; leaves read-only data alone.
void kfree_const(const void *x);
// The page descriptor behind a kernel address, and whether the slab
// allocator owns it (weak until the memory code lands).
struct page *virt_to_head_page(const void *x) __weak;
int PageSlab(const struct page *page) __weak;
// The memory summary of the crash paths: the free areas, then RAM, high and
// reserved page counts.
void show_mem(unsigned int filter);
__END_DECLS

typedef unsigned long pgd_t;

__BEGIN_DECLS
// Installs a new kernel page table in an empty directory slot; 0, or
// non-zero when no page could be had.
int __pte_alloc_kernel(pgd_t *pmd, unsigned long address);
// Reports a bad directory entry and points it at the empty table again.
void pmd_clear_bad(pgd_t *pmd);
__END_DECLS
