// msync: shared file mappings written back on request.
#include <karvo/compiler.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>

#include "mm_regions.h"

extern "C" {
// Weak, so that when no filesystem sync is linked in, a synchronous msync succeeds without
// writing.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync) __weak;

long sys_msync(unsigned long start, size_t len, int flags) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((unsigned)flags & ~(unsigned)(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    // Rounds len up to whole pages.
    len = (len + ~PAGE_MASK) & PAGE_MASK;
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    // An empty range succeeds at once.
    if (end == start)
        return 0;

    int error = -ENOMEM;
    bool unmapped_error = false;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        if (!vma) {
            error = -ENOMEM;
            goto out_unlock;
        }
        // A hole: remembered, and the walk goes on after it.
        if (start < vma->vm_start) {
            start = vma->vm_start;
            if (start >= end)
                goto out_unlock;
            unmapped_error = true;
        }
        struct file *file = vma->file;
        // File offsets of the part of this region that lies in the range, with fend inclusive.
        // Example with 4 KiB pages: vm_start 0x10000, file_pgoff 2, start 0x11000 gives fstart
        // 0x3000.
        loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->file_pgoff << PAGE_SHIFT);
        loff_t fend = fstart + (loff_t)(min(end, vma->vm_end) - start) - 1;
        // start moves to this region's end before any unlock, so the walk can resume from it.
        start = vma->vm_end;
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
            error = -EBUSY;
            goto out_unlock;
        }
        if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
            // The file is held while the semaphore is dropped for the sync. The region list is
            // then looked up again from start, because it may have changed meanwhile.
            vma_file_hold(file);
            up_read(&mm->mmap_sem);
            error = vfs_fsync_range ? vfs_fsync_range(file, fstart, fend, 1) : 0;
            vma_file_release(file);
            if (error || start >= end)
                goto out;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
        } else {
            if (start >= end) {
                error = 0;
                goto out_unlock;
            }
            vma = vma->vm_next;
        }
    }
out_unlock:
    up_read(&mm->mmap_sem);
out:
    // A hole in the range turns success into -ENOMEM; a real error takes precedence.
    return (error == 0 && unmapped_error) ? -ENOMEM : error;
}

} // extern "C"
