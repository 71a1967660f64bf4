// Copies between the caller's memory and another process's, by vectors on
// both sides: the target's pages are pinned in batches and copied through
// the kernel's own mapping of them.  The caller must be allowed to attach
// to the target, as a tracer would be.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/pid.h>
#include <karvo/ptrace.h>
#include <karvo/rcupdate.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/uio.h>
#include <asm/uaccess.h>

#include "gup.h"

#define PVM_MAX_KMALLOC_PAGES (PAGE_SIZE * 2)
#define PVM_MAX_PP_ARRAY_COUNT 16
// rw_copy_check_uvector: check the vectors' shape, not the target's memory.
#define CHECK_IOVEC_ONLY (-1)

namespace {

// Moves up to len bytes between the pinned pages, starting offset bytes
// into the first, and the local iterator.
int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, struct iov_iter *iter,
                        int vm_write)
{
    while (len && iov_iter_count(iter)) {
        struct page *page = *pages++;
        size_t copy = PAGE_SIZE - offset;
        if (copy > len)
            copy = len;
        size_t copied;
        if (vm_write) {
            copied = copy_page_from_iter(page, offset, copy, iter);
            set_page_dirty_lock(page);
        } else {
            copied = copy_page_to_iter(page, offset, copy, iter);
        }
        len -= copied;
        if (copied < copy && iov_iter_count(iter))
            return -EFAULT;
        offset = 0;
    }
    return 0;
}

// One remote vector: its pages in batches the page array holds.
int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
                             struct page **process_pages, struct mm_struct *mm, struct task_struct *task,
                             int vm_write) __no_thread_safety_analysis
{
    unsigned long pa = addr & PAGE_MASK;
    unsigned long start_offset = addr - pa;
    unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_PAGES / sizeof(struct page *);
    unsigned int flags = vm_write ? GUP_WRITE : 0;
    int rc = 0;
    if (len == 0)
        return 0;
    unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
    while (!rc && nr_pages && iov_iter_count(iter)) {
        unsigned long nr = min(nr_pages, max_pages_per_loop);
        int locked = 1;
        down_read(&mm->mmap_sem);
        long pinned = get_user_pages_remote(task, mm, pa, nr, flags, process_pages, nullptr, &locked);
        if (locked)
            up_read(&mm->mmap_sem);
        if (pinned <= 0)
            return -EFAULT;
        size_t bytes = (size_t)pinned * PAGE_SIZE - start_offset;
        if (bytes > len)
            bytes = len;
        rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
        len -= bytes;
        start_offset = 0;
        nr_pages -= (unsigned long)pinned;
        pa += (unsigned long)pinned * PAGE_SIZE;
        while (pinned)
            put_page(process_pages[--pinned]);
    }
    return rc;
}

ssize_t process_vm_rw_core(int pid, struct iov_iter *iter, const struct iovec *rvec, unsigned long riovcnt,
                           int vm_write)
{
    struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    struct page **process_pages = pp_stack;
    size_t total_len = iov_iter_count(iter);
    ssize_t rc = 0;
    unsigned long nr_pages = 0;
    // The largest span of pages any one remote vector covers sizes the array.
    for (unsigned long i = 0; i < riovcnt; i++) {
        if (rvec[i].iov_len > 0) {
            unsigned long base = (unsigned long)rvec[i].iov_base;
            unsigned long n = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
            nr_pages = max(nr_pages, n);
        }
    }
    if (nr_pages == 0)
        return 0;
    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        process_pages = (struct page **)kmalloc(
            min_t(size_t, PVM_MAX_KMALLOC_PAGES, sizeof(struct page *) * nr_pages), GFP_KERNEL);
        if (!process_pages)
            return -ENOMEM;
    }

    struct task_struct *task;
    struct mm_struct *mm;
    rcu_read_lock();
    task = find_task_by_vpid(pid);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task) {
        rc = -ESRCH;
        goto free_proc_pages;
    }
    mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
    if (!mm || IS_ERR(mm)) {
        rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
        // A refusal reads as the caller's lack of permission, not as a file
        // it could not open.
        if (rc == -EACCES)
            rc = -EPERM;
        goto put_task_struct;
    }
    for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
        rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter, process_pages,
                                      mm, task, vm_write);
    // What moved counts, even when a later vector faulted.
    total_len -= iov_iter_count(iter);
    if (total_len)
        rc = (ssize_t)total_len;
    mmput(mm);
put_task_struct:
    put_task_struct(task);
free_proc_pages:
    if (process_pages != pp_stack)
        kfree(process_pages);
    return rc;
}

ssize_t process_vm_rw(int pid, const struct iovec __user *lvec, unsigned long liovcnt,
                      const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags, int vm_write)
{
    struct iovec iovstack_l[UIO_FASTIOV];
    struct iovec iovstack_r[UIO_FASTIOV];
    struct iovec *iov_l = iovstack_l;
    struct iovec *iov_r = iovstack_r;
    struct iov_iter iter;
    ssize_t rc;
    if (flags != 0)
        return -EINVAL;
    rc = import_iovec(vm_write ? WRITE : READ, lvec, (unsigned int)liovcnt, UIO_FASTIOV, &iov_l, &iter);
    if (rc < 0)
        return rc;
    if (!iov_iter_count(&iter))
        goto free_iovecs;
    if (!rw_copy_check_uvector) {
        call_missing("rw_copy_check_uvector: the remote vectors of process_vm_readv");
        rc = -ENOSYS;
        goto free_iovecs;
    }
    rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
    if (rc <= 0)
        goto free_iovecs;
    rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
free_iovecs:
    if (iov_r != iovstack_r)
        kfree(iov_r);
    kfree(iov_l);
    return rc;
}

} // namespace

extern "C" {

long SyS_process_vm_readv(int pid, const struct iovec __user *lvec, unsigned long liovcnt,
                          const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

long sys_process_vm_writev(int pid, const struct iovec __user *lvec, unsigned long liovcnt,
                           const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}

} // extern "C"
