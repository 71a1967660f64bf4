#pragma once
// Two-level page tables: a directory of 1024 entries, each covering 4 MiB
// with the kernel address of a page table of 1024 four-byte entries.  Only
// what the TLB and cache code use so far is declared here.
#include <karvo/compiler.h>
#include <karvo/mm_types.h>
#include <karvo/types.h>
#include <asm/pgtable-bits.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (0x80000000ul / PGDIR_SIZE)

#define VMALLOC_START 0xe0000000ul
#define VMALLOC_END 0xff1ed000ul

__BEGIN_DECLS
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// The cache bits of every ordinary cached entry.
extern unsigned long _page_cachable_default;
extern unsigned long protection_map[16];
__END_DECLS

static inline unsigned int pgd_index(unsigned long addr)
{
    return addr >> PGDIR_SHIFT;
}

static inline pgd_t *pgd_offset(pgd_t *pgd, unsigned long addr)
{
    return pgd + pgd_index(addr);
}

static inline pte_t *pte_offset(pgd_t *pgdp, unsigned long addr)
{
    return (pte_t *)*pgdp + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

static inline bool pte_present(pte_t pte)
{
    return pte & _PAGE_PRESENT;
}

// The EntryLo form of an entry on a core with read and execute inhibit:
// no-execute to bit 30, no-read to bit 31.
static inline unsigned long pte_to_entrylo(unsigned long pte_val, bool rixi)
{
    unsigned long lo = pte_val >> 6;
    if (rixi)
        lo |= (pte_val & (_PAGE_NO_EXEC | _PAGE_NO_READ)) << 26;
    return lo;
}
