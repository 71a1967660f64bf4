// Changing the access rights of a range: split or merge the regions it
// covers and rewrite the page-table entries of their present pages.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_regions.h"

// Personality bit tested in sys_mprotect. When it is set, a request that includes read also asks
// for execute on regions whose flags allow execute.
#define READ_IMPLIES_EXEC 0x0400000u

extern "C" {
// The cross-CPU shoot-down; an image without it runs on one CPU.
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end) __weak;

// Rewrites every present entry in [addr, end) to newprot and returns how many it rewrote. Absent
// entries and missing tables are skipped. The TLB is flushed only when at least one entry changed,
// after the table lock is dropped.
unsigned long change_protection_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                                      pgprot_t newprot, int dirty_accountable, int numa)
    __no_thread_safety_analysis
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long pages = 0, start = addr;
    flush_cache_range(vma, addr, end);
    spin_lock(&mm->page_table_lock);
    while (addr < end) {
        pgd_t *pmd = pgd_offset(mm->pgd, addr);
        // The walk moves one top-level entry at a time; next is the start of the following
        // top-level span.
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        // Subtracting one makes a next that wrapped to 0 at the top of the address space compare
        // as the largest value, so it is clamped too. Example: next 0, end 0x5000; 0 - 1 is the
        // maximum, so next becomes 0x5000.
        if (next - 1 >= end - 1)
            next = end;
        if (!pgd_none(*pmd)) {
            pte_t *pte = pte_offset(pmd, addr);
            for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
                if (!pte_present(*pte))
                    continue;
                pte_t entry = pte_modify(*pte, newprot);
                // A dirty page of a tracked shared mapping may stay writable.
                if (dirty_accountable && pte_dirty(entry))
                    entry = pte_mkwrite(entry);
                set_pte(pte, entry);
                pages++;
            }
        }
        addr = next;
    }
    spin_unlock(&mm->page_table_lock);
    if (pages) {
        // Falls back to the local flush when the weak cross-CPU routine is not linked in.
        if (flush_tlb_range)
            flush_tlb_range(vma, start, end);
        else
            local_flush_tlb_range(vma, start, end);
    }
    return pages;
}

// Applies newflags to [start, end) inside vma. It merges with a neighbour when it can, and
// otherwise splits off the parts outside the range, then rewrites the entries. On success *pprev
// is the region now covering the range, which sys_mprotect follows to the next region.
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0;
    int error;

    // Unchanged flags mean nothing to split, charge or rewrite.
    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    if (newflags & VM_WRITE) {
        // Refused only when the new flags would exceed the address-space limit and the old ones
        // did not.
        if (!may_expand_vm(mm, newflags, (unsigned long)nrpages) && may_expand_vm(mm, oldflags, (unsigned long)nrpages))
            return -ENOMEM;
        // A region with none of these flags that becomes writable is charged for its whole length
        // against the commit limit. It is marked VM_ACCOUNT so its later unmapping returns the
        // charge.
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            charged = (unsigned long)nrpages;
            if (__vm_enough_memory(mm, (long)charged, cap_vm_enough_memory(mm, (long)charged)))
                return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    }

    {
        // The file offset of start, in pages, so a merge only joins neighbours whose offsets
        // continue it.
        unsigned long pgoff = vma->file_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        struct vm_area_struct *merged = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->file, pgoff);
        if (merged) {
            vma = merged;
            goto success;
        }
    }
    *pprev = vma;
    // Splits at start and at end, so the new flags reach only the requested range.
    if (start != vma->vm_start) {
        error = split_vma(mm, vma, start, 1);
        if (error)
            goto fail;
    }
    if (end != vma->vm_end) {
        error = split_vma(mm, vma, end, 0);
        if (error)
            goto fail;
    }
success:
    *pprev = vma;
    vma->vm_flags = newflags;
    {
        // Asked before vm_page_prot is recomputed from the new flags. When true, dirty entries
        // keep write access in change_protection_range.
        int dirty_accountable = vma_wants_writenotify(vma, vma->vm_page_prot);
        vma_set_page_prot(vma);
        change_protection_range(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
    }
    // A locked private region that was not writable and now is has its pages faulted in at once.
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        populate_vma_page_range(vma, start, end, nullptr);
    // The per-type page counts move from the old flags to the new ones.
    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;
fail:
    // Only the charge taken in this call is returned.
    if (charged)
        vm_unacct_memory((long)charged);
    return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    // The grow bits are taken out of prot. They only widen the range down to the region's start.
    const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    // Catches wrap past the top of the address space after alignment.
    if (end <= start)
        return -ENOMEM;
    // Any bit outside this set is rejected. After the next line only the three rights remain.
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | 0x10ul))
        return -EINVAL;
    prot &= PROT_READ | PROT_WRITE | PROT_EXEC;

    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int error = -ENOMEM;
    // find_vma gives the first region ending above start. That region may begin after start, which
    // the checks below reject.
    struct vm_area_struct *vma = find_vma(mm, start), *prev;
    if (!vma)
        goto out;
    prev = vma->vm_prev;
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
        start = vma->vm_start;
    } else if (grows) {
        error = -EINVAL;
        goto out;
    } else if (vma->vm_start > start) {
        goto out;
    }
    // When start falls inside the region, the first fixup splits it, and the part below start is
    // the previous region.
    if (start > vma->vm_start)
        prev = vma;

    // Walks the regions covering [start, end) in order. Each one must begin where the last ended,
    // otherwise the call ends with -ENOMEM and the regions already changed stay changed.
    for (unsigned long nstart = start;;) {
        unsigned long reqprot = prot;
        if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) && (vma->vm_flags & VM_MAYEXEC))
            reqprot |= PROT_EXEC;
        unsigned long newflags = reqprot | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
        // Each right needs its "may" counterpart, four bits up.
        if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
            error = -EACCES;
            goto out;
        }
        unsigned long tmp = min(vma->vm_end, end);
        error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            goto out;
        nstart = tmp;
        // A merge can make prev reach past tmp, so the walk resumes at prev's end.
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            goto out;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return error;
}

} // extern "C"
