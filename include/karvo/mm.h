#pragma once
#include <karvo/compiler.h>
#include <karvo/types.h>

struct task_struct;

__BEGIN_DECLS
// The task's argument strings, NUL-separated, at most buflen bytes; 0 for a
// task without an address space.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
// s itself when it lies in the kernel's read-only data, else a copy.
const char *kstrdup_const(const char *s, gfp_t gfp);
// Frees what kstrdup_const copied; leaves read-only data alone.
void kfree_const(const void *x);
__END_DECLS

typedef unsigned long pgd_t;

__BEGIN_DECLS
// Installs a new kernel page table in an empty directory slot; 0, or
// non-zero when no page could be had.
int __pte_alloc_kernel(pgd_t *pmd, unsigned long address);
// Reports a bad directory entry and points it at the empty table again.
void pmd_clear_bad(pgd_t *pmd);
__END_DECLS
