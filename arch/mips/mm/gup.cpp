// Pinning user pages: the lock-free walk for callers that cannot sleep,
// and the entry that hands everything else to the address-space code.
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/mm.h>
#include <karvo/sched.h>

#define FOLL_WRITE 0x01

extern "C" {

// Takes mmap_sem itself and may fault pages in (the address-space code).
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags) __weak;

} // extern "C"

// [start, start + len) must stay below the thread's address limit.
static bool range_allowed(unsigned long start, unsigned long len)
{
    unsigned long mask = current_thread_info()->address_limit;
    return ((start | len | (start + len)) & mask) == 0;
}

extern "C" {

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    struct mm_struct *mm = current->mm;
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
    unsigned long end = start + len;
    int nr = 0;

    if (!mm || !range_allowed(start, len))
        return 0;

    // With interrupts off no TLB shoot-down can complete, so no page table
    // of this address space is freed under the walk.
    unsigned long flags = arch_local_irq_save();
    unsigned long addr = start;
    pgd_t *pgdp = pgd_offset(mm->pgd, addr);
    while (addr != end) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        if (pgd_none(*pgdp))
            break;
        pte_t *ptep = pte_offset(pgdp, addr);
        for (; addr != next; addr += PAGE_SIZE, ptep++) {
            pte_t pte = *ptep;
            if (!pte_present(pte) || (write && !(pte & _PAGE_WRITE)))
                goto out;
            struct page *page = pfn_to_page(pte_pfn(pte));
            get_page(page);
            SetPageReferenced(page);
            pages[nr++] = page;
        }
        pgdp++;
    }
out:
    arch_local_irq_restore(flags);
    return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    // The byte length is a 32-bit quantity: only the low 20 bits of the
    // count survive it.
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
    start &= PAGE_MASK;
    if (!get_user_pages_unlocked)
        return -EFAULT;
    return (int)get_user_pages_unlocked(start, len >> PAGE_SHIFT, pages, write ? FOLL_WRITE : 0);
}

} // extern "C"
