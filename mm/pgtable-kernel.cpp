// The kernel's own page tables below the directory, for vmalloc and ioremap.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <asm/barrier.h>
#include <asm/pgtable.h>

extern "C" {

int __pte_alloc_kernel(pgd_t *pmd, unsigned long address)
{
    pte_t *table = (pte_t *)__get_free_page(GFP_KERNEL);
    if (!table)
        return -ENOMEM;
    // Kernel entries are global: each empty one carries the global bit so
    // that its pair partner can be stored alone.
    for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
        table[i] = _PAGE_GLOBAL;
    smp_wmb();
    if (pgd_none(*pmd)) {
        *pmd = (pgd_t)table;
        table = nullptr;
    }
    if (table)
        free_page((unsigned long)table);
    return 0;
}

} // extern "C"
