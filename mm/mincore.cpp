// Which pages of a range are resident: one byte a page, bit 0 set for a page
// in memory.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

namespace {

// Up to one page of answers from one region; the number of pages done.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || addr < vma->vm_start)
        return -ENOMEM;
    unsigned long end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
    long n = 0;
    spin_lock(&mm->page_table_lock);
    for (; addr < end; addr += PAGE_SIZE, n++) {
        pgd_t *pmd = pgd_offset(mm->pgd, addr);
        unsigned char present = 0;
        if (!pgd_none(*pmd)) {
            pte_t pte = *pte_offset(pmd, addr);
            // Swapped-out pages count as absent: no swap cache holds them.
            present = pte_present(pte);
        }
        vec[n] = present;
    }
    spin_unlock(&mm->page_table_lock);
    return n;
}

} // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char __user *vec)
    __no_thread_safety_analysis
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!__access_ok(start, len))
        return -ENOMEM;
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
    if (!__access_ok((unsigned long)vec, pages))
        return -EFAULT;
    unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
    if (!tmp)
        return -EAGAIN;
    long retval = 0;
    while (pages) {
        down_read(&current->mm->mmap_sem);
        retval = do_mincore(start, min(pages, PAGE_SIZE), tmp);
        up_read(&current->mm->mmap_sem);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page((unsigned long)tmp);
    return retval;
}
