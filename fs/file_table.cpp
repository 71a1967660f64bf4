// Open-file records: allocation against the system-wide limit, and the
// final release when the last reference goes, run on the way back to user
// mode or, from interrupts and kernel threads, by a delayed work item.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/fsnotify.h>
#include <karvo/init.h>
#include <karvo/llist.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/percpu_counter.h>
#include <karvo/pid.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>
#include <karvo/workqueue.h>
#include "file_internal.h"

extern "C" {

// Later subsystems the final release calls into.
void eventpoll_release_file(struct file *file) __weak;
// These are weak symbols, so each call site tests for a definition before calling.
void locks_remove_file(struct file *file) __weak;
bool try_module_get(struct module *mod) __weak;
void __mnt_drop_write(struct vfsmount *mnt);
void module_put(struct module *mod) __weak;

// count of records, a free count that stays 0, file-max
struct files_stat_struct files_stat = { 0, 0, 8192 };

// Slab cache that every file record comes from; files_init creates it with CF_PANIC, so it is
// never null after boot.
static struct kmem_cache *filp_cachep;
// Per-CPU count of live file records: raised on allocation and lowered in file_free, before the
// memory itself is released.
static struct percpu_counter nr_files;
// Highest record count at which the limit message was last printed, so failures at the same level
// print nothing new.
static unsigned long old_max;
// Lock-free list of files whose last release waits for the delayed work item; they are linked
// through f_llist.
static LLIST_HEAD(delayed_fput_list);
static void delayed_fput(struct work_struct *unused);
static struct delayed_work delayed_fput_work;
// Set only by files_init once the work item is set up; until then fput queues files without
// scheduling work.
static bool delayed_fput_ready;

unsigned long get_max_files(void) { return files_stat.max_files; }

static long get_nr_files(void)
{
    // Per-CPU deltas not yet folded in can make the raw sum negative, so this read is clamped at
    // 0.
    return (long)percpu_counter_read_positive(&nr_files);
}

// The count /proc/sys/fs/file-nr shows, refreshed from the approximate sum.
unsigned long files_stat_refresh(void)
{
    files_stat.nr_files = (unsigned long)get_nr_files();
    return files_stat.nr_files;
}

// Drops the credential taken in get_empty_filp and returns the record to the cache.
static void file_free_rcu(struct callback_head *head)
{
    struct file *f = container_of(head, struct file, f_rcu);
    if (f->f_cred)
        put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
    // The count falls at once, while the memory is held until a grace period ends; without
    // call_rcu_sched the record is freed on the spot.
    percpu_counter_dec(&nr_files);
    if (call_rcu_sched)
        call_rcu_sched(&f->f_rcu, file_free_rcu);
    else
        file_free_rcu(&f->f_rcu);
}

struct file *get_empty_filp(void)
{
    // Falls back to init_cred when no current_cred is linked in.
    const struct cred *cred = current_cred ? current_cred() : &init_cred;
    // CAP_SYS_ADMIN holders skip the limit entirely.
    if (get_nr_files() >= (long)files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        // The approximate count can run ahead of the truth by a batch
        // per CPU: only the exact sum refuses.
        if (percpu_counter_sum_positive(&nr_files) >= (s64)files_stat.max_files)
            goto over;
    }
    {
        // Zeroed, so every field not set below starts at 0 or null.
        struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
        if (unlikely(!f))
            return (struct file *)ERR_PTR(-ENOMEM);
        percpu_counter_inc(&nr_files);
        f->f_cred = get_cred(cred);
        // The new record starts with one reference, owned by the caller.
        atomic_long_set(&f->f_count, 1);
        rwlock_init(&f->f_owner.lock);
        spin_lock_init(&f->f_lock);
        mutex_init(&f->f_pos_lock);
        INIT_LIST_HEAD(&f->f_ep_links);
        INIT_LIST_HEAD(&f->f_tfile_llink);
        return f;
    }
over:
    // Logs only when the count has climbed past the last logged level; repeated refusals at the
    // same count stay silent.
    if ((unsigned long)get_nr_files() > old_max) {
        pr_info("VFS: file-max limit %lu reached\n", get_max_files());
        old_max = (unsigned long)get_nr_files();
    }
    return (struct file *)ERR_PTR(-ENFILE);
}

struct file *alloc_file(const struct path *path, unsigned int mode, const struct file_operations *fop)
{
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_path = *path;
    file->f_inode = path->dentry->d_inode;
    file->f_mapping = path->dentry->d_inode->i_mapping;
    // A mode bit is granted only if it was asked for and the operations can serve it: with
    // FM_READ|FM_WRITE and an fop that has only read, just FM_CAN_READ is added.
    if ((mode & FM_READ) && likely(fop->read || fop->read_iter))
        mode |= FM_CAN_READ;
    if ((mode & FM_WRITE) && likely(fop->write || fop->write_iter))
        mode |= FM_CAN_WRITE;
    file->f_mode = mode;
    file->f_op = fop;
    return file;
}

void fops_put(const struct file_operations *fops)
{
    if (fops && fops->owner) {
        if (module_put)
            module_put(fops->owner);
        else
            call_missing("module_put");
    }
}

// Pins the owner module for as long as the file uses fops; returns nullptr if the module cannot be
// pinned. Null fops and fops without an owner come back unchanged.
const struct file_operations *fops_get(const struct file_operations *fops)
{
    if (!fops || !fops->owner)
        return fops;
    if (!try_module_get) {
        call_missing("try_module_get");
        return nullptr;
    }
    return try_module_get(fops->owner) ? fops : nullptr;
}

void put_write_access(struct inode *inode)
{
    atomic_dec(&inode->i_writecount);
}

// Raised unless the file is being executed (a negative count).
int get_write_access(struct inode *inode)
{
    int v = atomic_read(&inode->i_writecount);
    for (;;) {
        if (v < 0)
            return -ETXTBSY;
        // Optimistic raise: if another CPU changed the count between the read and the swap, retry
        // with the value it saw. For example, v=2 becomes 3, but if old comes back as 5, the next
        // try is 5 to 6.
        int old = atomic_cmpxchg(&inode->i_writecount, v, v + 1);
        if (old == v)
            return 0;
        v = old;
    }
}

// The fourteen steps of the last release, in their order.
static void __fput(struct file *file)
{
    // Saved before the fields are cleared, because the dentry and mount are dropped only after the
    // record is freed.
    struct dentry *dentry = file->f_path.dentry;
    struct vfsmount *mnt = file->f_path.mnt;
    struct inode *inode = file->f_inode;

    fsnotify_close(file);
    if (unlikely(!list_empty(&file->f_ep_links))) {
        if (eventpoll_release_file)
            eventpoll_release_file(file);
        else
            call_missing("eventpoll_release_file");
    }
    if (locks_remove_file)
        locks_remove_file(file);
    if (unlikely(file->f_flags & FASYNC)) {
        if (file->f_op && file->f_op->fasync)
            file->f_op->fasync(-1, file, 0);
    }
    // The driver's release runs after locks and async notification are gone, and before the module
    // pin in f_op is dropped, so its code stays loaded while it runs.
    if (file->f_op && file->f_op->release)
        file->f_op->release(inode, file);
    if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FM_PATH)))
        cdev_put(inode->i_cdev);
    fops_put(file->f_op);
    put_pid(file->f_owner.pid);
    // Only a file that took write access gives it back, both on the inode and on the mount.
    if (file->f_mode & FM_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(mnt);
    }
    file->f_path.dentry = nullptr;
    file->f_path.mnt = nullptr;
    file->f_inode = nullptr;
    file_free(file);
    dput(dentry);
    mntput(mnt);
}

static void delayed_fput(struct work_struct *)
{
    // Takes the whole list in one atomic swap; files added during the walk start a new list and a
    // new work run.
    struct llist_node *node = llist_del_all(&delayed_fput_list);
    while (node) {
        struct llist_node *next = node->next; // read before the release reuses the link
        __fput(container_of(node, struct file, f_llist));
        node = next;
    }
}

// Runs the pending releases in the caller's own context.
void flush_delayed_fput(void) { delayed_fput(nullptr); }

static void ____fput(struct callback_head *work)
{
    // f_rcu doubles as the task-work head; the record is not yet on its way to RCU freeing here.
    __fput(container_of(work, struct file, f_rcu));
}

// Tests see which road the last release took.
unsigned long fput_deferred_count, fput_task_work_count;

void fput(struct file *file)
{
    // Only the drop of the last reference goes on to release.
    if (!atomic_dec_and_test(&file->f_count))
        return;
    struct task_struct *task = current;
    if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
        // The release runs when the task next returns to user mode, outside the caller's locks.
        init_task_work(&file->f_rcu, ____fput);
        if (!task_work_add(task, &file->f_rcu, true)) {
            fput_task_work_count++;
            return;
        }
        // An exiting task no longer runs its work: the delayed list does.
    }
    fput_deferred_count++;
    // llist_add reports true only when the list was empty, so one work item is scheduled per
    // batch, one tick later.
    if (llist_add(&file->f_llist, &delayed_fput_list)) {
        if (delayed_fput_ready)
            schedule_delayed_work(&delayed_fput_work, 1);
    }
}

void __fput_sync(struct file *file)
{
    if (atomic_dec_and_test(&file->f_count)) {
        // A synchronous release is expected only from kernel threads.
        WARN_ON(!(current->flags & PF_KTHREAD));
        __fput(file);
    }
}

void put_filp(struct file *file)
{
    // Frees just the record and its credential: none of the __fput steps run, so no dentry, mount,
    // module or write access is dropped.
    if (atomic_dec_and_test(&file->f_count))
        file_free(file);
}

char *file_path(struct file *file, char *buf, int buflen)
{
    return d_path(&file->f_path, buf, buflen);
}

void __init files_init(void)
{
    // CF_PANIC: boot stops if the cache cannot be made, which is why no caller checks filp_cachep.
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, CF_HWALIGN | CF_PANIC, nullptr);
    percpu_counter_init(&nr_files, 0, GFP_KERNEL);
    INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
    // Set last, after the work item exists, so fput never schedules an uninitialised work item.
    delayed_fput_ready = true;
    files_fdtable_init();
}

// A tenth of memory for files, at about 1 KiB per open file, never below
// the boot default.
unsigned long files_maxfiles_compute(unsigned long total, long free)
{
    // Inputs are in pages. With total=100000 and free=60000: reserve=(40000)*3/2=60000,
    // n=(40000)*4/10=16000. With free=10000, reserve clamps to 99999, n=0, and the floor of 8192
    // is returned.
    unsigned long nr_free = free < 0 ? 0 : (unsigned long)free;
    unsigned long reserve = (total - nr_free) * 3 / 2;
    if (reserve > total - 1)
        reserve = total - 1;
    unsigned long n = (total - reserve) * 4 / 10;
    return n > 8192 ? n : 8192;
}

void __init files_maxfiles_init(void)
{
    files_stat.max_files = files_maxfiles_compute(totalram_pages, (long)global_page_state(NR_FREE_PAGES));
}

} // extern "C"
