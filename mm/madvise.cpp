// Advice on ranges: access-pattern hints, fork and dump exclusion kept in the
// region flags, and dropping the pages of a range so that they refill with
// zeros (anonymous) or from the file.
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>

#include "mm_regions.h"

namespace {

// Behaviours outside this list are refused with -EINVAL before any lock is taken.
bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_FREE:
    case MADV_REMOVE:
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_DONTDUMP:
    case MADV_DODUMP:
        return true;
    }
    return false;
}

// WILLNEED, DONTNEED and FREE never change region flags or split regions here, so they run under
// the read side. Every other valid behaviour may split or merge and takes the write side.
bool need_write_lock(int behavior)
{
    return behavior != MADV_WILLNEED && behavior != MADV_DONTNEED && behavior != MADV_FREE;
}

// The flag-changing advice: split or merge as mprotect does.
long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                      unsigned long end, int behavior)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long new_flags = vma->vm_flags;
    switch (behavior) {
    case MADV_NORMAL:
        new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        if (vma->vm_flags & VM_IO)
            return -EINVAL;
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        if (new_flags & VM_SPECIAL)
            return -EINVAL;
        new_flags &= ~VM_DONTDUMP;
        break;
    }
    // Nothing to change: prev still moves to this region so the caller's walk continues past it.
    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    // File page of start. Example with PAGE_SHIFT 12: vm_start 0x10000, start 0x12000 and
    // file_pgoff 4 give 4 + 2 = 6.
    unsigned long pgoff = vma->file_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    // If a neighbour with matching attributes can absorb the range, only the merged region's flags
    // need setting.
    if (struct vm_area_struct *m = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->file, pgoff)) {
        vma = m;
        goto success;
    }
    *prev = vma;
    if (start != vma->vm_start) {
        // Splits at start and then at end, so the new flags cover exactly [start, end). An -ENOMEM
        // from either split is reported as -EAGAIN.
        int error = split_vma(mm, vma, start, 1);
        if (error)
            return error == -ENOMEM ? -EAGAIN : error;
    }
    if (end != vma->vm_end) {
        int error = split_vma(mm, vma, end, 0);
        if (error)
            return error == -ENOMEM ? -EAGAIN : error;
    }
success:
    *prev = vma;
    vma->vm_flags = new_flags;
    return 0;
}

long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                 unsigned long end, int behavior)
{
    switch (behavior) {
    case MADV_WILLNEED:
        // Anonymous memory has nothing to read ahead.
        *prev = vma;
        return vma->file ? 0 : -EBADF;
    case MADV_DONTNEED:
    case MADV_FREE:
        *prev = vma;
        // Locked, huge-page and raw pfn regions are refused. DONTNEED and FREE both drop the pages
        // at once.
        if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
            return -EINVAL;
        zap_page_range(vma, start, end - start, nullptr);
        return 0;
    case MADV_REMOVE:
        *prev = nullptr;
        call_missing("MADV_REMOVE: punching holes (the file's fallocate)");
        return -EOPNOTSUPP;
    default:
        return madvise_behavior(vma, prev, start, end, behavior);
    }
}

} // namespace

extern "C" long sys_madvise(unsigned long start, size_t len_in, int behavior) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    // Rounds up to whole pages; a length so large that rounding wraps to zero is refused. Example
    // with 4 KiB pages: len_in 1 gives 0x1000.
    size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
    if (len_in && !len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;

    bool write = need_write_lock(behavior);
    if (write) {
        if (down_write_killable(&mm->mmap_sem))
            return -EINTR;
    } else {
        down_read(&mm->mmap_sem);
    }
    long error = -ENOMEM, unmapped_error = 0;
    struct vm_area_struct *prev, *vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;
    for (;;) {
        if (!vma)
            goto out;
        // A hole: advise what is mapped, report it at the end.
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                goto out;
        }
        unsigned long tmp = min(vma->vm_end, end);
        error = madvise_vma(vma, &prev, start, tmp, behavior);
        if (error)
            goto out;
        start = tmp;
        // A merge can leave prev ending past tmp, so the walk resumes at prev's end.
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        // A hole seen earlier stays the result even when the later regions succeed.
        error = unmapped_error;
        if (start >= end)
            goto out;
        vma = prev ? prev->vm_next : find_vma(mm, start);
    }
out:
    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return error;
}
