// Open kernfs files: the per-node open record, reads and writes that run the
// node's handlers under an active reference, poll and change notification.
// The calls here take kernel buffers; the file operations of the VFS wrap
// them with the user copies once open files exist.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kernfs.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/workqueue.h>
#include <karvo/fs.h>
#include <karvo/mm.h>
#include <karvo/seq_file.h>
#include <karvo/uaccess.h>

#include "../internal.h"
#include "kernfs-internal.h"

extern "C" {
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) __weak;
int noop_fsync(struct file *, loff_t, loff_t, int);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows) __weak;
// Poll tables come with the poll and select calls.
void poll_wait(struct file *filp, wait_queue_head_t *wq, struct poll_table_struct *pt) __weak;
}

struct kernfs_open_node {
    atomic_t refcnt;
    atomic_t event;
    struct wait_queue_head poll;
    struct list_head files;
};

namespace {

DEFINE_MUTEX(kernfs_open_file_mutex);
DEFINE_SPINLOCK(kernfs_open_node_lock);
DEFINE_SPINLOCK(kernfs_notify_lock);

// The list ends at its own head, so a NULL notify_next means "not queued".
struct kernfs_node *kernfs_notify_list = (struct kernfs_node *)&kernfs_notify_list;

void kernfs_notify_workfn(struct work_struct *work);
DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

#define KERNFS_NOTIFY_EOL ((struct kernfs_node *)&kernfs_notify_list)

// Poll bits of a kernfs file.
constexpr unsigned int kPollDefault = 0x45; // in, out, normal in
constexpr unsigned int kPollEvent = 0x08 | 0x02; // error, priority

// Attaches of to the node's shared open record, creating it on first open. The record is allocated
// with the locks dropped, and the loop retries. If another opener installed a record in the
// meantime, the spare one is freed on return. Each successful call adds one to refcnt and puts of
// on the files list; kernfs_put_open_node undoes both. Returns 0 or -ENOMEM.
int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on, *new_on = nullptr;
    for (;;) {
        mutex_lock(&kernfs_open_file_mutex);
        spin_lock_irq(&kernfs_open_node_lock);
        if (!kn->attr.open && new_on) {
            kn->attr.open = new_on;
            new_on = nullptr;
        }
        on = kn->attr.open;
        if (on) {
            atomic_inc(&on->refcnt);
            list_add_tail(&of->list, &on->files);
        }
        spin_unlock_irq(&kernfs_open_node_lock);
        mutex_unlock(&kernfs_open_file_mutex);
        if (on) {
            kfree(new_on);
            return 0;
        }
        new_on = (struct kernfs_open_node *)kmalloc(sizeof(*new_on), GFP_KERNEL);
        if (!new_on)
            return -ENOMEM;
        // refcnt starts at 0 because the loop's next pass takes the first count. event starts at 1
        // while a zeroed open file's event is 0, so a poll before the first read reports a change.
        atomic_set(&new_on->refcnt, 0);
        atomic_set(&new_on->event, 1);
        init_waitqueue_head(&new_on->poll);
        INIT_LIST_HEAD(&new_on->files);
    }
}

// Drops one count taken by kernfs_get_open_node or kernfs_unmap_bin_file. A nullptr of drops only
// the count and leaves the files list alone. When the count reaches zero, the record is detached
// from the node under the spinlock and freed after both locks are released.
void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on = kn->attr.open;
    mutex_lock(&kernfs_open_file_mutex);
    unsigned long flags;
    spin_lock_irqsave(&kernfs_open_node_lock, flags);
    if (of)
        list_del(&of->list);
    if (atomic_dec_and_test(&on->refcnt))
        kn->attr.open = nullptr;
    else
        on = nullptr;
    spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
    mutex_unlock(&kernfs_open_file_mutex);
    kfree(on);
}

// Drains the notify list one node at a time, taking from the head, so nodes come out in the
// reverse order of queueing. The notify lock is dropped before the open-node lock is taken, so the
// two locks are never held together here.
void kernfs_notify_workfn(struct work_struct *)
{
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_notify_lock, flags);
        struct kernfs_node *kn = kernfs_notify_list;
        if (kn == KERNFS_NOTIFY_EOL) {
            spin_unlock_irqrestore(&kernfs_notify_lock, flags);
            return;
        }
        kernfs_notify_list = kn->attr.notify_next;
        // Clearing notify_next lets kernfs_notify queue this node again, even while its waiters
        // are still being woken.
        kn->attr.notify_next = nullptr;
        spin_unlock_irqrestore(&kernfs_notify_lock, flags);

        spin_lock_irqsave(&kernfs_open_node_lock, flags);
        struct kernfs_open_node *on = kn->attr.open;
        if (on) {
            // Bumping event is what makes every open file whose recorded event differs report the
            // poll event bits.
            atomic_inc(&on->event);
            wake_up_interruptible(&on->poll);
        }
        spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
        // The file-change reports to watchers of the mounted inodes come
        // with the inode watches; the poll waiters above are woken.
        kernfs_put(kn);
    }
}

// The record both open paths make: the access check of roots that ask for
// one, then the record with the buffer a preallocating file reads and writes
// through.  nullptr with *error set when refused.
struct kernfs_open_file *new_open_file(struct kernfs_node *kn, const struct kernfs_ops *ops, umode_t mode,
                                       bool want_read, bool want_write, int *error)
{
    // An mmap handler counts as both readable and writable for the access check below.
    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;
    if (kernfs_root_of(kn)->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        *error = -EACCES;
        // Example: a node with mode 0444 opened for write under such a root fails with -EACCES,
        // because no write bit is set.
        if (want_write && (!(mode & 0222) || !has_write))
            return nullptr;
        if (want_read && (!(mode & 0444) || !has_read))
            return nullptr;
    }
    // A preallocated buffer serves the raw read and write paths only.
    *error = -EINVAL;
    if (ops->prealloc && ops->seq_show)
        return nullptr;
    *error = -ENOMEM;
    auto *of = (struct kernfs_open_file *)kzalloc(sizeof(struct kernfs_open_file), GFP_KERNEL);
    if (!of)
        return nullptr;
    mutex_init(&of->mutex);
    of->kn = kn;
    of->atomic_write_len = ops->atomic_write_len;
    if (ops->prealloc) {
        // One extra byte holds the terminating NUL the write paths store after the data. A 64-byte
        // atomic_write_len gives a 65-byte buffer.
        size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
        of->prealloc_buf = (char *)kmalloc(len + 1, GFP_KERNEL);
        if (!of->prealloc_buf) {
            kfree(of);
            return nullptr;
        }
        mutex_init(&of->prealloc_mutex);
    }
    return of;
}

// Accepts nullptr, so error paths can call it before the record exists.
void free_open_file(struct kernfs_open_file *of)
{
    if (of)
        kfree(of->prealloc_buf);
    kfree(of);
}

} // namespace

extern "C" {

// In-kernel open. The active reference is held only while the record is built; afterwards the open
// file keeps the node's open record, not the node active. Returns ERR_PTR(-EISDIR) for non-files
// and ERR_PTR(-ENODEV) for a node being removed.
struct kernfs_open_file *kernfs_kopen(struct kernfs_node *kn, unsigned int kmode)
{
    if (kernfs_type(kn) != KERNFS_FILE)
        return (struct kernfs_open_file *)ERR_PTR(-EISDIR);
    if (!kernfs_get_active(kn))
        return (struct kernfs_open_file *)ERR_PTR(-ENODEV);
    int error;
    struct kernfs_open_file *of = new_open_file(kn, kn->attr.ops, kn->mode, kmode & KERNFS_KOPEN_READ,
                                                kmode & KERNFS_KOPEN_WRITE, &error);
    if (!of)
        goto err_out;
    of->kmode = kmode;
    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_out;
    kernfs_put_active(kn);
    return of;

err_out:
    free_open_file(of);
    kernfs_put_active(kn);
    return (struct kernfs_open_file *)ERR_PTR(error);
}

void kernfs_krelease(struct kernfs_open_file *of)
{
    kernfs_put_open_node(of->kn, of);
    free_open_file(of);
}

// Kernel-buffer twin of kernfs_fop_read, with memcpy instead of the user copy. Example: count
// 10000 with a 4096-byte page gives len 4096. With a preallocated buffer and atomic_write_len 100,
// len becomes 100.
ssize_t kernfs_kread(struct kernfs_open_file *of, char *ubuf, size_t count, loff_t *ppos)
    __no_thread_safety_analysis
{
    struct kernfs_node *kn = of->kn;
    // Files with a show handler are read through the sequential-file layer.
    if (kn->flags & KERNFS_HAS_SEQ_SHOW)
        return -EOPNOTSUPP;
    ssize_t len = (ssize_t)min(count, (size_t)PAGE_SIZE);
    char *buf;
    if (of->prealloc_buf) {
        // prealloc_mutex is taken before of->mutex and released after it, because the shared
        // buffer stays in use until the copy out is done.
        mutex_lock(&of->prealloc_mutex);
        len = min((size_t)len, of->atomic_write_len ? of->atomic_write_len : (size_t)PAGE_SIZE);
        buf = of->prealloc_buf;
    } else {
        buf = (char *)kmalloc((size_t)len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }

    mutex_lock(&of->mutex);
    // Fails with -ENODEV once the node is deactivated, so a handler never runs on a removed node.
    if (!kernfs_get_active(kn)) {
        len = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    // Records the event count the reader has seen; kernfs_kpoll and kernfs_fop_poll compare
    // against it.
    of->event = atomic_read(&kn->attr.open->event);
    {
        const struct kernfs_ops *ops = kn->attr.ops;
        len = ops->read ? ops->read(of, buf, (size_t)len, *ppos) : -EINVAL;
    }
    kernfs_put_active(kn);
    mutex_unlock(&of->mutex);
    if (len >= 0) {
        // The offset advances only on success, so a failing handler leaves *ppos unchanged.
        memcpy(ubuf, buf, (size_t)len);
        *ppos += len;
    }
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

// Writes are all-or-nothing when atomic_write_len is set. Example: with 64, a 100-byte write fails
// with -E2BIG instead of being split. Otherwise at most one page is passed per call.
ssize_t kernfs_kwrite(struct kernfs_open_file *of, const char *user_buf, size_t count, loff_t *ppos)
    __no_thread_safety_analysis
{
    ssize_t len;
    if (of->atomic_write_len) {
        if (count > of->atomic_write_len)
            return -E2BIG;
        len = (ssize_t)count;
    } else {
        len = (ssize_t)min(count, (size_t)PAGE_SIZE);
    }
    char *buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    memcpy(buf, user_buf, (size_t)len);
    // NUL-terminates the copy so handlers can parse it as a string. The buffer always has len + 1
    // bytes.
    buf[len] = 0;

    mutex_lock(&of->mutex);
    struct kernfs_node *kn = of->kn;
    if (!kernfs_get_active(kn)) {
        mutex_unlock(&of->mutex);
        len = -ENODEV;
        goto out_free;
    }
    {
        const struct kernfs_ops *ops = kn->attr.ops;
        len = ops->write ? ops->write(of, buf, (size_t)len, *ppos) : -EINVAL;
    }
    kernfs_put_active(kn);
    mutex_unlock(&of->mutex);
    // Only a positive count advances the offset; zero and errors leave it unchanged.
    if (len > 0)
        *ppos += len;
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

// Unlike kernfs_fop_poll, this registers no waiter. It only reports whether the node changed since
// this file's last read. A removed node reports the event bits as well.
unsigned int kernfs_kpoll(struct kernfs_open_file *of)
{
    struct kernfs_node *kn = of->kn;
    if (!kernfs_get_active(kn))
        return kPollDefault | kPollEvent;
    struct kernfs_open_node *on = kn->attr.open;
    int event = atomic_read(&on->event);
    kernfs_put_active(kn);
    return of->event != event ? kPollDefault | kPollEvent : kPollDefault;
}

// Queues kn for the notify work. A non-null notify_next means kn is already queued, so repeated
// calls before the work runs collapse into one wakeup. Only file nodes are accepted; a directory
// triggers a one-time warning.
void kernfs_notify(struct kernfs_node *kn)
{
    if (WARN_ON_ONCE(kernfs_type(kn) != KERNFS_FILE))
        return;
    unsigned long flags;
    spin_lock_irqsave(&kernfs_notify_lock, flags);
    if (!kn->attr.notify_next) {
        kernfs_get(kn);
        // The last queued node points at the list head (KERNFS_NOTIFY_EOL), not nullptr. This
        // keeps every queued node's notify_next non-null.
        kn->attr.notify_next = kernfs_notify_list;
        kernfs_notify_list = kn;
        schedule_work(&kernfs_notify_work);
    }
    spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
    if (!(kn->flags & KERNFS_HAS_MMAP))
        return;
    unsigned long flags;
    spin_lock_irqsave(&kernfs_open_node_lock, flags);
    struct kernfs_open_node *on = kn->attr.open;
    // The extra count keeps the open record alive while its files are walked outside the spinlock.
    // kernfs_put_open_node(kn, nullptr) drops it.
    if (on)
        atomic_inc(&on->refcnt);
    spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
    if (!on)
        return;
    // Faults after this find the node inactive and get SIGBUS.
    if (unmap_mapping_range) {
        // kernfs_open_file_mutex keeps the files list stable during the walk. Records opened in
        // kernel have no file and are skipped.
        mutex_guard g(&kernfs_open_file_mutex);
        struct kernfs_open_file *of;
        list_for_each_entry(of, &on->files, list) {
            if (!of->file)
                continue;
            struct inode *inode = file_inode(of->file);
            unmap_mapping_range(inode->i_mapping, 0, 0, 1);
        }
    }
    kernfs_put_open_node(kn, nullptr);
}

} // extern "C"

// ---- what the VFS calls on open kernfs files ----

namespace {

// seq_open in kernfs_fop_open puts a seq_file in file->private_data, and that open stores the open
// file record in the seq_file.
struct kernfs_open_file *kernfs_of(struct file *file)
{
    return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_data;
}

const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn)
{
    return kn->attr.ops;
}

// Takes of->mutex and an active reference that are kept for the whole iteration and released in
// kernfs_seq_stop. Even when the node is inactive, the mutex stays held and the returned
// ERR_PTR(-ENODEV) makes stop unlock it without dropping a reference.
void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos) __no_thread_safety_analysis
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_data;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn))
        return ERR_PTR(-ENODEV);
    const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_start) {
        void *next = ops->seq_start(sf, ppos);
        // A handler reporting -ENODEV is stopped here and its reference dropped, because
        // kernfs_seq_stop skips both for that value.
        if (next == ERR_PTR(-ENODEV)) {
            if (ops->seq_stop)
                ops->seq_stop(sf, next);
            kernfs_put_active(of->kn);
        }
        return next;
    }
    // A single record: something for position 0, nothing after it.
    return *ppos ? nullptr : (void *)1;
}

void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_data;
    const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_next) {
        void *next = ops->seq_next(sf, v, ppos);
        if (next == ERR_PTR(-ENODEV)) {
            if (ops->seq_stop)
                ops->seq_stop(sf, next);
            kernfs_put_active(of->kn);
        }
        return next;
    }
    // Without a handler the single record ends the sequence; the position still moves past it.
    ++*ppos;
    return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v) __no_thread_safety_analysis
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_data;
    // For ERR_PTR(-ENODEV) the reference was already dropped, or never taken, by start or next.
    // Only the mutex remains to release.
    if (v != ERR_PTR(-ENODEV)) {
        const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
        if (ops->seq_stop)
            ops->seq_stop(sf, v);
        kernfs_put_active(of->kn);
    }
    mutex_unlock(&of->mutex);
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_data;
    // Showing counts as reading, so the poll state is reset to the current event count.
    of->event = atomic_read(&of->kn->attr.open->event);
    return of->kn->attr.ops->seq_show(sf, v);
}

const struct seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// VFS open. Every kernfs file is opened through seq_open, even without a seq_show handler, so
// kernfs_of can reach the record through the seq_file. The labels below undo the steps in reverse
// order.
int kernfs_fop_open(struct inode *inode, struct file *file)
{
    auto *kn = (struct kernfs_node *)inode->i_private;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    const struct kernfs_ops *ops = kernfs_ops_of(kn);
    int error;
    struct kernfs_open_file *of = new_open_file(kn, ops, inode->i_mode, file->f_mode & FMODE_READ,
                                                file->f_mode & FMODE_WRITE, &error);
    if (!of)
        goto err_out;
    of->file = file;
    error = seq_open ? seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr) : -ENOSYS;
    if (error)
        goto err_out;
    ((struct seq_file *)file->private_data)->private_data = of;
    // Writers may use positional writes.
    if (file->f_mode & FMODE_WRITE)
        file->f_mode |= FMODE_PWRITE;
    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_seq;
    kernfs_put_active(kn);
    return 0;

err_seq:
    seq_release(inode, file);
err_out:
    free_open_file(of);
    kernfs_put_active(kn);
    return error;
}

// The record leaves the open node's files list before it is freed, because kernfs_unmap_bin_file
// walks that list.
int kernfs_fop_release(struct inode *inode, struct file *filp)
{
    struct kernfs_open_file *of = kernfs_of(filp);
    kernfs_put_open_node(of->kn, of);
    seq_release(inode, filp);
    free_open_file(of);
    return 0;
}

// Same flow as kernfs_kread, except the user copy can fail. A failed copy_to_user returns -EFAULT
// and leaves *ppos unchanged, even though the handler already ran.
ssize_t kernfs_fop_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
    __no_thread_safety_analysis
{
    struct kernfs_open_file *of = kernfs_of(file);
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read(file, user_buf, count, ppos);

    ssize_t len = (ssize_t)min(count, (size_t)PAGE_SIZE);
    char *buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        len = min((size_t)len, of->atomic_write_len ? of->atomic_write_len : (size_t)PAGE_SIZE);
        buf = of->prealloc_buf;
    } else {
        buf = (char *)kmalloc((size_t)len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        len = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    of->event = atomic_read(&of->kn->attr.open->event);
    {
        const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
        len = ops->read ? ops->read(of, buf, (size_t)len, *ppos) : -EINVAL;
    }
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (len >= 0) {
        if (copy_to_user(user_buf, buf, (unsigned long)len)) {
            len = -EFAULT;
            goto out_free;
        }
        *ppos += len;
    }
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

// Same limits as kernfs_kwrite. A failed copy_from_user returns -EFAULT before the handler or
// of->mutex is touched.
ssize_t kernfs_fop_write(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
    __no_thread_safety_analysis
{
    struct kernfs_open_file *of = kernfs_of(file);
    ssize_t len;
    if (of->atomic_write_len) {
        if (count > of->atomic_write_len)
            return -E2BIG;
        len = (ssize_t)count;
    } else {
        len = (ssize_t)min(count, (size_t)PAGE_SIZE);
    }
    char *buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    if (copy_from_user(buf, user_buf, (unsigned long)len)) {
        len = -EFAULT;
        goto out_free;
    }
    buf[len] = 0;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        mutex_unlock(&of->mutex);
        len = -ENODEV;
        goto out_free;
    }
    {
        const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
        len = ops->write ? ops->write(of, buf, (size_t)len, *ppos) : -EINVAL;
    }
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (len > 0)
        *ppos += len;
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

// Registers on the open node's wait queue before sampling event, so a notify that lands after the
// sample still wakes this waiter.
unsigned int kernfs_fop_poll(struct file *filp, struct poll_table_struct *wait)
{
    struct kernfs_open_file *of = kernfs_of(filp);
    struct kernfs_node *kn = of->kn;
    if (!kernfs_get_active(kn))
        return kPollDefault | kPollEvent;
    struct kernfs_open_node *on = kn->attr.open;
    if (poll_wait)
        poll_wait(filp, &on->poll, wait);
    int event = atomic_read(&on->event);
    kernfs_put_active(kn);
    return of->event != event ? kPollDefault | kPollEvent : kPollDefault;
}

// Mapped areas: each call runs the handler's own operation under an active
// reference, so a removed node's mapping faults with SIGBUS.
struct kernfs_open_file *vma_of(struct vm_area_struct *vma)
{
    return kernfs_of(vma->file);
}

// Each wrapper below does nothing, or returns SIGBUS or -EINVAL, when no handler operations were
// saved or the node has gone inactive.
void kernfs_vma_open(struct vm_area_struct *vma)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops || !kernfs_get_active(of->kn))
        return;
    if (of->vm_ops->open)
        of->vm_ops->open(vma);
    kernfs_put_active(of->kn);
}

int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops || !kernfs_get_active(of->kn))
        return FR_SIGBUS;
    int ret = of->vm_ops->fault ? of->vm_ops->fault(vma, vmf) : FR_SIGBUS;
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops || !kernfs_get_active(of->kn))
        return FR_SIGBUS;
    int ret = 0;
    if (of->vm_ops->page_mkwrite)
        ret = of->vm_ops->page_mkwrite(vma, vmf);
    else {
        // Without a handler hook, a write fault only stamps the inode's modification and change
        // times and allows the write.
        struct inode *inode = file_inode(vma->file);
        inode->i_mtime = inode->i_ctime = current_time(inode);
    }
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops || !kernfs_get_active(of->kn))
        return -EINVAL;
    int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
    kernfs_put_active(of->kn);
    return ret;
}

const struct vm_operations kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

// Runs the handler's mmap, then swaps in kernfs_vm_ops so later faults pass the active-reference
// check. The handler's own operations are kept in of->vm_ops.
int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct kernfs_open_file *of = kernfs_of(file);
    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;
    mutex_guard g(&of->mutex);
    if (!kernfs_get_active(of->kn))
        return -ENODEV;
    int rc = of->kn->attr.ops->mmap(of, vma);
    // If the handler replaced vma->file, the mapping is no longer this file's, so its operations
    // are left unwrapped.
    if (rc || vma->file != file) {
        kernfs_put_active(of->kn);
        return rc;
    }
    rc = -EINVAL;
    // Returns -EINVAL in two cases: a later mmap brings operations that differ from the first one
    // saved in of->vm_ops, or the operations have a close hook, which kernfs_vm_ops does not
    // forward.
    if (!(of->mmapped && of->vm_ops != vma->ops) && !(vma->ops && vma->ops->close)) {
        rc = 0;
        of->mmapped = true;
        of->vm_ops = vma->ops;
        vma->ops = &kernfs_vm_ops;
    }
    kernfs_put_active(of->kn);
    return rc;
}

} // namespace

extern "C" {

// Gives seq_show handlers the open file record that kernfs_fop_open stored in the seq_file.
struct kernfs_open_file *kernfs_of_seq(struct seq_file *sf)
{
    return (struct kernfs_open_file *)sf->private_data;
}

const struct file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .fsync = noop_fsync,
};

} // extern "C"
