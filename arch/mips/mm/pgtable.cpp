// The kernel page directory and the empty page table that stands for every
// directory slot without a table of its own.
#include <karvo/init.h>
#include <asm/pgtable.h>

extern "C" {

pgd_t swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
pte_t invalid_pte_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);

// The user half of a directory, eight slots a round.  Also used for every
// new process directory.
void pgd_init(unsigned long page)
{
    unsigned long *p = (unsigned long *)page;
    unsigned long *end = p + USER_PTRS_PER_PGD;
    unsigned long entry = (unsigned long)invalid_pte_table;

    do {
        p[0] = entry;
        p[1] = entry;
        p[2] = entry;
        p[3] = entry;
        p[4] = entry;
        p[5] = entry;
        p[6] = entry;
        p[7] = entry;
        p += 8;
    } while (p != end);
}

// The coherent window uses wired TLB entries, not page tables: the fixed
// range needs nothing.
static void __init fixrange_init(unsigned long start, unsigned long end, pgd_t *pgd_base)
{
}

void __init pagetable_init(void)
{
    // Both halves: the kernel half starts without tables too.
    pgd_init((unsigned long)swapper_pg_dir);
    pgd_init((unsigned long)(swapper_pg_dir + USER_PTRS_PER_PGD));
    fixrange_init(FIXADDR_START, FIXADDR_TOP, swapper_pg_dir);
}

} // extern "C"
