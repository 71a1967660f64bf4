// Keeping pages resident: the mlock family marks regions locked and faults
// their pages in; the locked-page count is charged against RLIMIT_MEMLOCK.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/mmzone.h>
#include <karvo/resource.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/vmstat.h>

#include "gup.h"
#include "mm_regions.h"

namespace {

// Returns the RLIMIT_MEMLOCK soft limit in pages, read once. A task with no signal struct gets
// RLIM_INFINITY shifted down, while an infinite limit becomes ~0ul. With PAGE_SHIFT 12, a
// 65536-byte limit gives 16 pages.
unsigned long memlock_limit_pages(void)
{
    struct task_struct *t = current;
    if (!t->signal)
        return RLIM_INFINITY >> PAGE_SHIFT;
    unsigned long lim = READ_ONCE(t->signal->rlim[RLIMIT_MEMLOCK].rlim_cur);
    return lim == RLIM_INFINITY ? ~0ul : lim >> PAGE_SHIFT;
}

// Unlocks the pages present in [start, end) of a region whose lock flags
// are already cleared, so that the re-check finds only other regions.
void munlock_range_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        unsigned int mask;
        // Pages that are absent or that the lookup reports as an error are skipped. Each page is
        // locked around munlock_vma_page because that call requires PageLocked, and put_page
        // balances the GUP_GET lookup.
        struct page *page = follow_page_mask(vma, addr, GUP_GET, &mask);
        if (!page || IS_ERR(page))
            continue;
        lock_page_for_fault(page);
        munlock_vma_page(page);
        unlock_page_after_fault(page);
        put_page(page);
        cond_resched();
    }
}

// Replaces the lock bits of every region covering [start, start+len) with flags, where flags 0
// unlocks. An overflowing range gives -EINVAL, an empty one 0, and a hole -ENOMEM. Regions before
// the hole stay changed. Both callers hold mmap_sem for writing.
int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
    unsigned long end = start + len;
    struct vm_area_struct *vma, *prev;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vma = find_vma(current->mm, start);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;
    prev = vma->vm_prev;
    // When start falls inside the region, prev is that region itself, since the part below start
    // stays in front of the range being changed.
    if (start > vma->vm_start)
        prev = vma;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
        unsigned long tmp = vma->vm_end;
        if (tmp > end)
            tmp = end;
        int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            return error;
        // mlock_fixup leaves prev on the region that now ends the changed part. A merge may
        // stretch it past tmp, so the walk resumes at its end.
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            return 0;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart)
            return -ENOMEM;
    }
}

// Locked pages already in [start, start + len) count once only.
unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
    // Sums the bytes of locked regions that overlap the range, then converts to pages. Example
    // with PAGE_SHIFT 12: a locked region [0x1000,0x5000), start 0x2000 and len 0x2000 give
    // −0x1000 then +0x3000, which is 0x2000 or 2 pages. The unsigned count may wrap for a moment
    // but ends correct.
    unsigned long count = 0;
    struct vm_area_struct *vma = mm->mmap;
    if (start)
        vma = find_vma(mm, start);
    for (; vma; vma = vma->vm_next) {
        if (start + len <= vma->vm_start)
            break;
        if (vma->vm_flags & VM_LOCKED) {
            if (start > vma->vm_start)
                count -= (start - vma->vm_start);
            if (start + len < vma->vm_end) {
                count += start + len - vma->vm_start;
                break;
            }
            count += vma->vm_end - vma->vm_start;
        }
    }
    return count >> PAGE_SHIFT;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags) __no_thread_safety_analysis
{
    if (!can_do_mlock())
        return -EPERM;
    // Widens the range to whole pages. Example with 4096-byte pages: start 0x1234 and len 0x100
    // become start 0x1000 and len 0x1000.
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;

    struct mm_struct *mm = current->mm;
    unsigned long lock_limit = memlock_limit_pages();
    unsigned long locked = len >> PAGE_SHIFT;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    locked += mm->locked_vm;
    // Pages that are already locked inside the range are charged only once, so they are subtracted
    // before the limit check. CAP_IPC_LOCK skips the limit altogether.
    if (locked > lock_limit && !capable(CAP_IPC_LOCK))
        locked -= count_mm_mlocked_page_nr(mm, start, len);
    int error = -ENOMEM;
    if (locked <= lock_limit || capable(CAP_IPC_LOCK))
        error = apply_vma_lock_flags(start, len, flags);
    up_write(&mm->mmap_sem);
    if (error)
        return error;
    // Pages are faulted in only after mmap_sem is dropped, and an error from this step is
    // returned.
    error = __mm_populate(start, len, 0);
    return error;
}

// Takes the same page alignment as do_mlock but does no permission or limit check.
long do_munlock(unsigned long start, size_t len) __no_thread_safety_analysis
{
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    struct mm_struct *mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int ret = apply_vma_lock_flags(start, len, 0);
    up_write(&mm->mmap_sem);
    return ret;
}

int apply_mlockall_flags(int flags)
{
    struct mm_struct *mm = current->mm;
    unsigned long to_add = 0;
    // def_flags decides the lock bits of regions created later. With MCL_FUTURE alone, the
    // existing regions are left untouched.
    mm->def_flags &= VM_LOCKED_CLEAR_MASK;
    if (flags & MCL_FUTURE) {
        mm->def_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            mm->def_flags |= VM_LOCKONFAULT;
        if (!(flags & MCL_CURRENT))
            return 0;
    }
    if (flags & MCL_CURRENT) {
        to_add |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            to_add |= VM_LOCKONFAULT;
    }
    struct vm_area_struct *vma, *prev = nullptr;
    // The walk advances through prev, not vma, because mlock_fixup may merge vma away. Errors are
    // ignored for each region.
    for (vma = mm->mmap; vma; vma = prev->vm_next) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
        (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        cond_resched();
    }
    return 0;
}

} // namespace

extern "C" {

bool can_do_mlock(void)
{
    // Locking is allowed when the limit is nonzero or the caller has CAP_IPC_LOCK.
    if (memlock_limit_pages() != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}

void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
    munlock_range_pages(vma, start, end);
}

// Locked pages are counted in their zone's nr_mlock.  Until reclaim keeps
// page lists, there is no unevictable list to move them to or from.
void mlock_vma_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    // The test-and-set makes repeated calls count a page only once in NR_MLOCK.
    if (TestSetPageMlocked(page))
        return;
    mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGMLOCKED);
}

// Every path returns 0.
unsigned int munlock_vma_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!TestClearPageMlocked(page))
        return 0;
    mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
    // Another locked region may still map it: that one locks it again.
    if (page_mapcount(page) > 1 && try_to_munlock(page) == RMAP_MLOCK)
        return 0;
    count_vm_event(UNEVICTABLE_PGMUNLOCKED);
    return 0;
}

void clear_page_mlock(struct page *page)
{
    // Unlike the mlock and munlock helpers, this one does not require the page lock.
    if (!TestClearPageMlocked(page))
        return;
    mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
    count_vm_event(UNEVICTABLE_PGCLEARED);
}

void munlock_vma_pages_all(struct vm_area_struct *vma)
{
    munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
}

int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    int ret = 0;
    unsigned long old_flags = vma->vm_flags;

    // Special regions are never locked page by page, nor counted.
    if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL))
        goto out;

    {
        // The file offset of start. Example: file_pgoff 10 and a start two pages into the region
        // give 12.
        unsigned long pgoff = vma->file_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        struct vm_area_struct *merged =
            vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->file, pgoff);
        if (merged) {
            vma = merged;
            goto success;
        }
    }
    // Without a merge, the region is split so that the part being changed spans [start, end). A
    // split error still sets prev.
    if (start != vma->vm_start) {
        ret = split_vma(mm, vma, start, 1);
        if (ret)
            goto out;
    }
    if (end != vma->vm_end) {
        ret = split_vma(mm, vma, end, 0);
        if (ret)
            goto out;
    }
success:
    {
        // Example: for a 3-page range, newly locking adds 3, unlocking subtracts 3, and changing
        // only LOCKONFAULT on a region that is already locked adds 0.
        long nr_pages = (long)((end - start) >> PAGE_SHIFT);
        if (!(newflags & VM_LOCKED))
            nr_pages = -nr_pages;
        else if (old_flags & VM_LOCKED)
            nr_pages = 0;
        mm->locked_vm += nr_pages;
    }
    if (newflags & VM_LOCKED)
        vma->vm_flags = newflags;
    else
        munlock_vma_pages_range(vma, start, end);
out:
    *prev = vma;
    return ret;
}

long SyS_mlock(unsigned long start, size_t len)
{
    return do_mlock(start, len, VM_LOCKED);
}

long sys_mlock2(unsigned long start, size_t len, int flags)
{
    // MLOCK_ONFAULT is the only flag accepted.
    if (flags & ~MLOCK_ONFAULT)
        return -EINVAL;
    unsigned long vm_flags = VM_LOCKED;
    if (flags & MLOCK_ONFAULT)
        vm_flags |= VM_LOCKONFAULT;
    return do_mlock(start, len, vm_flags);
}

long sys_munlock(unsigned long start, size_t len)
{
    return do_munlock(start, len);
}

long sys_mlockall(int flags) __no_thread_safety_analysis
{
    // Rejects zero flags, unknown bits, and MCL_ONFAULT without CURRENT or FUTURE.
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    struct mm_struct *mm = current->mm;
    unsigned long lock_limit = memlock_limit_pages();
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int ret = -ENOMEM;
    // The limit is checked against the whole address space, total_vm, and only when MCL_CURRENT
    // asks to lock existing regions.
    if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
        ret = apply_mlockall_flags(flags);
    up_write(&mm->mmap_sem);
    if (!ret && (flags & MCL_CURRENT))
        (void)__mm_populate(0, TASK_SIZE, 1);
    return ret;
}

long sys_munlockall(void) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    // Flags 0 clear def_flags and the lock bits of every region.
    int ret = apply_mlockall_flags(0);
    up_write(&mm->mmap_sem);
    return ret;
}

} // extern "C"
