#pragma once
// Two-level page tables: a directory of 1024 entries, each covering 4 MiB
// with the kernel address of a page table of 1024 four-byte entries.  Only
// what is used so far is declared here.
#include <karvo/compiler.h>
#include <karvo/mm_types.h>
#include <karvo/types.h>
#include <asm/page.h>
#include <asm/pgtable-bits.h>

typedef unsigned long pgd_t; // a page-directory entry: the address of a page table
typedef unsigned long pte_t; // a page-table entry
typedef unsigned long pgprot_t;

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024

__BEGIN_DECLS
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// The cache bits of every ordinary cached entry.
extern unsigned long _page_cachable_default;
__END_DECLS

// Kernel mappings: present, writable, accessed, modified, global, valid, dirty.
#define PAGE_KERNEL ((pgprot_t)(_page_cachable_default | 0x1CF))
