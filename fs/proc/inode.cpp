// Inodes of proc entries and the file wrappers that keep an entry's removal
// safe while its files are open or its provider is running.
#include <karvo/bug.h>
#include <karvo/completion.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sysctl.h>
#include "../internal.h"
#include "internal.h"

extern "C" {

// Builds inodes for proc entries from a dedicated slab cache and wraps a provider's file
// operations so the entry can be removed while files are open. proc_get_inode keeps the entry
// reference taken at lookup, which eviction later drops. Each proc_reg_* call is bracketed by
// use_pde and unuse_pde, which count running calls in in_use. Opens whose provider has a release
// hook are recorded on the entry's openers list. proc_entry_rundown adds PDE_RUNDOWN_BIAS so new
// calls are refused, waits for running calls, then releases every file still open; closing and
// close_done make sure each release runs only once when it races with a normal close.
loff_t default_llseek(struct file *file, loff_t offset, int whence) __weak;
void put_pid(struct pid *pid) __weak;
void inode_init_once(struct inode *inode);

// Tracks one open file whose provider defines release; closing marks that release has started, and
// close_done is filled in by a second closer waiting for it to finish.
struct proc_opener {
    struct file *file;
    struct list_head link;
    bool closing;
    struct completion *close_done;
};

static struct kmem_cache *proc_inode_cachep;

// Until the file layer brings the shared seek helpers, the plain rule:
// positions are bytes and SEEK_END is the inode's size.
loff_t proc_plain_llseek(struct file *file, loff_t offset, int whence)
{
    // A linked-in default_llseek takes precedence; the fallback below is used only when that weak
    // symbol is absent.
    if (default_llseek)
        return default_llseek(file, offset, whence);
    loff_t base;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = file->f_pos;
        break;
    case 2:
        base = i_size_read(file_inode(file));
        break;
    default:
        return -EINVAL;
    }
    // Rejects any result before position 0. Example with size 100 and whence 2: offset -30 gives
    // 70, offset -130 gives -EINVAL.
    if (offset < 0 && -offset > base)
        return -EINVAL;
    file->f_pos = base + offset;
    file->f_version = 0;
    return file->f_pos;
}

static void init_once(void *p)
{
    struct proc_inode *ei = (struct proc_inode *)p;
    // A slab constructor runs when the object is first created, not on every allocation, which is
    // why proc_alloc_inode resets its fields each time.
    inode_init_once(&ei->inode);
}

void proc_init_kmemcache(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
                                          CF_RECLAIMABLE | CF_PANIC | CF_ACCOUNT, init_once);
}

struct inode *proc_alloc_inode(struct super_block *)
{
    struct proc_inode *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->entry = nullptr;
    ei->sysctl_header = nullptr;
    ei->sysctl_table_entry = nullptr;
    ei->namespace_ops = nullptr;
    return &ei->inode;
}

static void proc_i_callback(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

void proc_destroy_inode(struct inode *inode)
{
    // With call_rcu_sched present the memory is freed only after a grace period; otherwise it is
    // freed at once.
    if (call_rcu_sched)
        call_rcu_sched(&inode->i_rcu, proc_i_callback);
    else
        proc_i_callback(&inode->i_rcu);
}

void proc_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    struct proc_inode *ei = PROC_I(inode);
    // Drops the references the inode held: the pid, the entry taken at lookup, and the sysctl
    // header.
    if (ei->pid && put_pid)
        put_pid(ei->pid);
    ei->pid = nullptr;
    if (ei->entry)
        pde_put(ei->entry);
    struct ctl_table_header *head = ei->sysctl_header;
    if (head) {
        ei->sysctl_header = nullptr;
        sysctl_head_put(head);
    }
}

// Admits a call unless removal has begun.
static bool use_pde(struct proc_dir_entry *pde)
{
    // The compare-and-swap loop increments only from a non-negative value, so no call is admitted
    // once the count reads negative; a failed swap retries with the value seen.
    int v = atomic_read(&pde->in_use);
    for (;;) {
        if (v < 0)
            return false;
        int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
}

static void unuse_pde(struct proc_dir_entry *pde)
{
    // Only the decrement that brings the count to exactly PDE_RUNDOWN_BIAS wakes the waiter in
    // proc_entry_rundown.
    if (atomic_dec_return(&pde->in_use) == PDE_RUNDOWN_BIAS)
        complete(pde->rundown_done);
}

// Entered and left with openers_lock held.
static void close_pdeo(struct proc_dir_entry *pde, struct proc_opener *pdeo) __requires(&pde->openers_lock)
{
    // Another thread is already releasing this file: wait on a completion on the stack until it
    // finishes. That thread frees pdeo, so the caller must not touch it after this returns.
    if (pdeo->closing) {
        DECLARE_COMPLETION(c);
        pdeo->close_done = &c;
        spin_unlock(&pde->openers_lock);
        wait_for_completion(&c);
        spin_lock(&pde->openers_lock);
        return;
    }
    pdeo->closing = true;
    // The lock is dropped because release may sleep.
    spin_unlock(&pde->openers_lock);
    struct file *file = pdeo->file;
    pde->file_ops->release(file_inode(file), file);
    spin_lock(&pde->openers_lock);
    list_del(&pdeo->link);
    // Wakes a closer that arrived while release was running, before pdeo is freed.
    if (pdeo->close_done)
        complete(pdeo->close_done);
    kfree(pdeo);
}

void proc_entry_rundown(struct proc_dir_entry *de)
{
    DECLARE_COMPLETION(c);
    // Set before the bias is added so unuse_pde can always find it.
    de->rundown_done = &c;
    // A result of exactly the bias means no call was running, so there is nothing to wait for.
    if (atomic_add_return(PDE_RUNDOWN_BIAS, &de->in_use) != PDE_RUNDOWN_BIAS)
        wait_for_completion(&c);
    spin_lock(&de->openers_lock);
    while (!list_empty(&de->openers)) {
        struct proc_opener *pdeo = list_first_entry(&de->openers, struct proc_opener, link);
        // Each pass removes the first opener or waits until its other closer does, so the loop
        // ends once the list is empty.
        close_pdeo(de, pdeo);
    }
    spin_unlock(&de->openers_lock);
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    loff_t rv = -EINVAL;
    if (use_pde(pde)) {
        loff_t (*fn)(struct file *, loff_t, int) = pde->file_ops->llseek;
        // Without a provider llseek, the plain byte rule applies; -EINVAL is returned once removal
        // has begun.
        rv = fn ? fn(file, offset, whence) : proc_plain_llseek(file, offset, whence);
        unuse_pde(pde);
    }
    return rv;
}

static ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    // Reads and writes return -EIO when the entry is going away or the provider has no handler.
    ssize_t rv = -EIO;
    if (use_pde(pde)) {
        if (pde->file_ops->read)
            rv = pde->file_ops->read(file, buf, count, ppos);
        unuse_pde(pde);
    }
    return rv;
}

static ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    ssize_t rv = -EIO;
    if (use_pde(pde)) {
        if (pde->file_ops->write)
            rv = pde->file_ops->write(file, buf, count, ppos);
        unuse_pde(pde);
    }
    return rv;
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    // Without a provider poll, or after removal began, the file reports itself readable and
    // writable.
    unsigned int rv = POLLIN | POLLOUT | POLLRDNORM;
    if (use_pde(pde)) {
        if (pde->file_ops->poll)
            rv = pde->file_ops->poll(file, pts);
        unuse_pde(pde);
    }
    return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    long rv = -ENOTTY;
    if (use_pde(pde)) {
        if (pde->file_ops->unlocked_ioctl)
            rv = pde->file_ops->unlocked_ioctl(file, cmd, arg);
        unuse_pde(pde);
    }
    return rv;
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    int rv = -EIO;
    if (use_pde(pde)) {
        if (pde->file_ops->mmap)
            rv = pde->file_ops->mmap(file, vma);
        unuse_pde(pde);
    }
    return rv;
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    unsigned long rv = (unsigned long)-EIO;
    if (use_pde(pde)) {
        auto fn = pde->file_ops->get_unmapped_area;
        // Falls back to the process's own address space policy, and with neither available returns
        // the requested address.
        if (!fn && current->mm)
            fn = current->mm->get_unmapped_area;
        rv = fn ? fn(file, orig_addr, len, pgoff, flags) : orig_addr;
        unuse_pde(pde);
    }
    return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    // Allocated before the entry is marked in use; freed if removal has begun, if the open fails,
    // or if the provider has no release to call later.
    struct proc_opener *pdeo = (struct proc_opener *)kmalloc(sizeof(*pdeo), GFP_KERNEL);
    if (!pdeo)
        return -ENOMEM;
    if (!use_pde(pde)) {
        kfree(pdeo);
        return -ENOENT;
    }
    int rv = 0;
    if (pde->file_ops->open)
        rv = pde->file_ops->open(inode, file);
    if (rv == 0 && pde->file_ops->release) {
        pdeo->file = file;
        pdeo->closing = false;
        pdeo->close_done = nullptr;
        spin_lock(&pde->openers_lock);
        // Listed before unuse_pde, so a rundown that is waiting for in_use to drain will find this
        // file on the list.
        list_add(&pdeo->link, &pde->openers);
        spin_unlock(&pde->openers_lock);
    } else {
        kfree(pdeo);
    }
    unuse_pde(pde);
    return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    spin_lock(&pde->openers_lock);
    struct proc_opener *pdeo;
    // Only files recorded at open are found; one already released by rundown is not on the list,
    // and nothing further happens.
    list_for_each_entry(pdeo, &pde->openers, link) {
        if (pdeo->file == file) {
            close_pdeo(pde, pdeo);
            // close_pdeo may free pdeo, so the walk stops here.
            break;
        }
    }
    spin_unlock(&pde->openers_lock);
    return 0;
}

const struct file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

static void proc_put_link(void *p) { unuse_pde((struct proc_dir_entry *)p); }

static const char *proc_get_link(struct dentry *, struct inode *inode, struct delayed_release *done)
{
    struct proc_dir_entry *pde = PDE(inode);
    if (!use_pde(pde))
        return (const char *)ERR_PTR(-EINVAL);
    // The entry stays in use until the caller is done with the returned target string;
    // proc_put_link ends that use.
    set_delayed_release(done, proc_put_link, pde);
    // data holds the copy of the target made by proc_symlink.
    return (const char *)pde->data;
}

const struct inode_operations proc_link_inode_operations = {
    .get_link = proc_get_link,
};

// A directory that never holds a name: another filesystem mounts on it.
static struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int)
{
    // Every name lookup fails, so the directory always stays empty.
    return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *d = file->f_path.dentry;
    // Emits only "." and ".." and never any other name.
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    return 0;
}

static const struct inode_operations proc_empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
};
static const struct file_operations proc_empty_dir_operations = {
    .llseek = proc_plain_llseek,
    .iterate_shared = empty_dir_readdir,
};

void proc_make_empty_dir_inode(struct inode *inode)
{
    // Set up as a root-owned directory with read and search for all, regardless of the entry's own
    // attributes.
    set_nlink(inode, 2);
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    inode->i_uid = 0;
    inode->i_gid = 0;
    inode->i_rdev = 0;
    inode->i_size = 0;
    inode->i_blkbits = PAGE_SHIFT;
    inode->i_blocks = 0;
    inode->i_op = &proc_empty_dir_inode_operations;
    inode->i_fop = &proc_empty_dir_operations;
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    // Takes over the caller's entry reference: kept in the proc inode and dropped at eviction, or
    // dropped here if no inode can be made.
    struct inode *inode = new_inode_pseudo(sb);
    if (!inode) {
        pde_put(de);
        return nullptr;
    }
    inode->i_ino = de->inode_number;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    PROC_I(inode)->entry = de;
    if (pde_is_permanent_empty(de)) {
        proc_make_empty_dir_inode(inode);
        return inode;
    }
    // The mode, size and link count are applied only when set, so zero values leave the inode's
    // defaults.
    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    if (de->size)
        inode->i_size = de->size;
    if (de->link_count)
        set_nlink(inode, de->link_count);
    WARN_ON(!de->inode_ops);
    inode->i_op = de->inode_ops;
    // Regular files get the proc_reg_* wrappers around the provider's operations; other types,
    // such as directories, use the entry's operations directly.
    if (de->file_ops) {
        if (S_ISREG(inode->i_mode))
            inode->i_fop = &proc_reg_file_ops;
        else
            inode->i_fop = de->file_ops;
    }
    return inode;
}

} // extern "C"
