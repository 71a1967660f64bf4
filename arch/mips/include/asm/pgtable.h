#pragma once
// Two-level page tables: a directory of 1024 entries, each covering 4 MiB
// with the kernel address of a page table of 1024 four-byte entries.  A
// directory slot without a table points at invalid_pte_table, whose entries
// are all empty, so the refill handler never tests for a missing table.
#include <karvo/compiler.h>
#include <karvo/mm_types.h>
#include <karvo/types.h>
#include <asm/cmpxchg.h>
#include <asm/page.h>
#include <asm/pgtable-bits.h>

// The protection bits of a mapping, as or-ed into its entries.
typedef unsigned long pgprot_t;

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (0x80000000ul / PGDIR_SIZE)

#define VMALLOC_START 0xe0000000ul
#define VMALLOC_END 0xff1ed000ul

// The fixed-address range handed to fixrange_init, and the window of the
// coherent temporary mappings (wired TLB entries, no page tables).
#define FIXADDR_START 0xff000000ul
#define FIXADDR_TOP 0xff011000ul
#define KMAP_COHERENT_BASE 0xff1f0000ul
#define KMAP_COHERENT_PAGES 16

__BEGIN_DECLS
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// The cache bits of every ordinary cached entry.
extern unsigned long _page_cachable_default;
extern unsigned long protection_map[16];

void pgd_init(unsigned long page);
void pagetable_init(void);
void paging_init(void);
__END_DECLS

static inline unsigned int pgd_index(unsigned long addr)
{
    return addr >> PGDIR_SHIFT;
}

static inline pgd_t *pgd_offset(pgd_t *pgd, unsigned long addr)
{
    return pgd + pgd_index(addr);
}

#define pgd_offset_k(addr) pgd_offset(swapper_pg_dir, (addr))

static inline pte_t *pte_offset(pgd_t *pgdp, unsigned long addr)
{
    return (pte_t *)*pgdp + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

static inline bool pgd_none(pgd_t pgd)
{
    return pgd == (pgd_t)invalid_pte_table;
}

static inline bool pte_present(pte_t pte)
{
    return pte & _PAGE_PRESENT;
}

// Only the global bit: nothing mapped.
static inline bool pte_none(pte_t pte)
{
    return (pte & ~_PAGE_GLOBAL) == 0;
}

static inline unsigned long pte_pfn(pte_t pte)
{
    return pte >> _PFN_SHIFT;
}

static inline pte_t pfn_pte(unsigned long pfn, unsigned long prot)
{
    return (pfn << _PFN_SHIFT) | prot;
}

// A kernel mapping: present, writable, accessed, modified, global, valid, dirty.
#define _PAGE_KERNEL_BITS                                                                  \
    (_PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL |        \
     _PAGE_VALID | _PAGE_DIRTY)
static_assert(_PAGE_KERNEL_BITS == 0x1cf);
#define PAGE_KERNEL (_page_cachable_default | _PAGE_KERNEL_BITS)
#define PAGE_KERNEL_UNCACHED (_CACHE_UNCACHED | _PAGE_KERNEL_BITS)

// The other entry of the TLB pair an entry belongs to.
static inline pte_t *ptep_buddy(pte_t *ptep)
{
    return (pte_t *)((unsigned long)ptep ^ sizeof(pte_t));
}

// Both halves of a TLB pair carry the same G bit: storing a global entry
// makes an empty buddy global too.  The buddy may be written by another CPU
// at the same time, hence the exchange.
static inline void set_pte(pte_t *ptep, pte_t pte)
{
    *ptep = pte;
    if (pte & _PAGE_GLOBAL) {
        pte_t *buddy = ptep_buddy(ptep);
        (void)cmpxchg(buddy, (pte_t)0, (pte_t)_PAGE_GLOBAL);
    }
}

// An entry cleared keeps the global bit when its pair partner has it.
static inline void pte_clear(pte_t *ptep)
{
    if (*ptep_buddy(ptep) & _PAGE_GLOBAL)
        set_pte(ptep, _PAGE_GLOBAL);
    else
        set_pte(ptep, 0);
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

// A swapped-out page: bits 0-7 clear, the area type in bits 8-12 and the
// slot in bits 13-31.
#define __SWP_TYPE_SHIFT 8
#define __SWP_TYPE_BITS 5
#define __SWP_OFFSET_SHIFT (__SWP_TYPE_SHIFT + __SWP_TYPE_BITS)

static inline pte_t __swp_entry_pte(unsigned int type, unsigned long offset)
{
    return ((pte_t)type << __SWP_TYPE_SHIFT) | (offset << __SWP_OFFSET_SHIFT);
}

static inline unsigned int __swp_type_pte(pte_t pte)
{
    return (pte >> __SWP_TYPE_SHIFT) & ((1u << __SWP_TYPE_BITS) - 1);
}

static inline unsigned long __swp_offset_pte(pte_t pte)
{
    return pte >> __SWP_OFFSET_SHIFT;
}

// The state bits of an entry.  Young and dirty each have a software bit
// and the hardware bit the TLB sees: no-read keeps an entry invalid for
// loads however young it is, and only a writable entry may be
// hardware-dirty.
static inline bool pte_write(pte_t pte) { return pte & _PAGE_WRITE; }
static inline bool pte_dirty(pte_t pte) { return pte & _PAGE_MODIFIED; }
static inline bool pte_young(pte_t pte) { return pte & _PAGE_ACCESSED; }

static inline pte_t pte_mkyoung(pte_t pte)
{
    pte |= _PAGE_ACCESSED;
    if (!(pte & _PAGE_NO_READ))
        pte |= _PAGE_VALID;
    return pte;
}

static inline pte_t pte_mkold(pte_t pte)
{
    return pte & ~(pte_t)(_PAGE_ACCESSED | _PAGE_VALID);
}

static inline pte_t pte_mkdirty(pte_t pte)
{
    pte |= _PAGE_MODIFIED;
    if (pte & _PAGE_WRITE)
        pte |= _PAGE_DIRTY;
    return pte;
}

static inline pte_t pte_mkclean(pte_t pte)
{
    return pte & ~(pte_t)(_PAGE_MODIFIED | _PAGE_DIRTY);
}

static inline pte_t pte_mkwrite(pte_t pte)
{
    pte |= _PAGE_WRITE;
    if (pte & _PAGE_MODIFIED)
        pte |= _PAGE_DIRTY;
    return pte;
}

static inline pte_t pte_wrprotect(pte_t pte)
{
    return pte & ~(pte_t)(_PAGE_WRITE | _PAGE_DIRTY);
}

// A new protection: frame, cache mode, modified and accessed stay.
#define _PAGE_CHG_MASK 0xfffffe0cul
#define _PAGE_PROT_MASK 0x1f3ul
static inline pte_t pte_modify(pte_t pte, unsigned long newprot)
{
    return (pte & _PAGE_CHG_MASK) | (newprot & _PAGE_PROT_MASK);
}

// The swap-entry word: type in bits 31..25, slot in bits 24..0.
static inline unsigned long pte_to_swp_entry(pte_t pte)
{
    return ((pte & 0x1f00ul) << 17) | (pte >> 13);
}

static inline pte_t swp_entry_to_pte(unsigned long entry)
{
    return __swp_entry_pte(entry >> 25, entry & ((1ul << 25) - 1));
}
