// Directory entries that are not what they should be.
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <asm/pgtable.h>

extern "C" {

void pgd_clear_bad(pgd_t *pgd)
{
    printk("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, *pgd);
}

void pud_clear_bad(pgd_t *pud)
{
    printk("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, *pud);
}

void pmd_clear_bad(pgd_t *pmd)
{
    printk("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, *pmd);
    *pmd = (pgd_t)invalid_pte_table;
}

} // extern "C"
