// Unlinked tmpfs files on the internal mount: the backing of shared
// anonymous memory, System V segments and memfds, and the seals a memfd
// can carry.
#include <karvo/shmem_fs.h>

#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

#include "shmem_internal.h"

extern "C" {
// Creates unlinked files on the internal shmem mount and manages the seals a memfd can carry.
// __shmem_file_setup checks the mount and the size, charges the size's pages to memory commitment
// unless VM_NORESERVE is set, builds a pseudo dentry with a link-free inode, and wraps them in a
// read-write file. The exported setup calls, shmem_zero_setup and sys_memfd_create all reach it.
// Seals live in the shmem inode and change only under the inode lock. Adding F_SEAL_WRITE first
// shuts out writable mappings through m_writable_maps, then waits for pinned pages using TOWRITE
// tags.
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
void path_put(const struct path *path);
void fput(struct file *file);
void iput(struct inode *inode);
// Open-file records and descriptors belong to the file layer, which may
// not be in the image yet.
struct file *alloc_file(const struct path *path, unsigned int mode, const struct file_operations *fop) __weak;
int get_unused_fd_flags(unsigned flags) __weak;
void put_unused_fd(unsigned int fd) __weak;
void fd_install(unsigned int fd, struct file *file) __weak;
void lru_add_drain(void) __weak;
void lru_add_drain_all(void) __weak;
long schedule_timeout_killable(long timeout) __weak;
}

#define MFD_CLOEXEC 0x0001u
#define MFD_ALLOW_SEALING 0x0002u

namespace {

// Sizes above this bound, or below zero, are refused with -EINVAL by __shmem_file_setup.
constexpr loff_t kMaxBytes = 0x7FFFFFFFFFFll;
constexpr long kMemfdNameMax = 250; // with the NUL
constexpr char kMemfdPrefix[] = "memfd:";
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr int kPinScans = 5;

// Pseudo dentries made here get their displayed name from simple_dname.
const struct dentry_operations anon_ops = {
    .d_dname = simple_dname,
};

// Returns an open file or an error pointer: -ENODEV without a mount, -EINVAL for a bad size,
// -ENOMEM if the charge or the dentry fails, -ENOSPC if no inode, -ENOSYS without alloc_file.
struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags)
{
    if (IS_ERR(shm_mnt))
        return (struct file *)shm_mnt;
    if (!shm_mnt)
        return (struct file *)ERR_PTR(-ENODEV);
    if (size < 0 || size > kMaxBytes)
        return (struct file *)ERR_PTR(-EINVAL);
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes charge 2 pages.
    long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (!(flags & VM_NORESERVE) && __vm_enough_memory(current ? current->mm : nullptr, pages, 0))
        return (struct file *)ERR_PTR(-ENOMEM);

    // Starts as -ENOMEM so that a failed dentry allocation returns it.
    struct file *res = (struct file *)ERR_PTR(-ENOMEM);
    struct super_block *sb = shm_mnt->mnt_sb;
    struct hashed_name this_name = HASHED_NAME_INIT(name, strlen(name));
    struct path path;
    path.mnt = nullptr;
    path.dentry = d_alloc_pseudo(sb, &this_name);
    if (!path.dentry)
        goto put_memory;
    d_set_d_op(path.dentry, &anon_ops);

    {
        res = (struct file *)ERR_PTR(-ENOSPC);
        struct inode *inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
        if (!inode)
            goto put_memory;
        inode->i_flags |= i_flags;
        d_instantiate(path.dentry, inode);
        inode->i_size = size;
        inode->i_nlink = 0; // unlinked from birth
        // The mount reference taken here is dropped, with the dentry, by path_put on the put_path
        // exit.
        path.mnt = mntget(shm_mnt);

        if (!alloc_file) {
            res = (struct file *)ERR_PTR(-ENOSYS);
            goto put_path;
        }
        res = alloc_file(&path, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
        if (IS_ERR(res))
            goto put_path;
        return res;
    }

// Reached before any inode holds the commitment, so the charge is returned here by hand.
put_memory:
    if (!(flags & VM_NORESERVE))
        vm_unacct_memory(pages);
    if (path.dentry)
        dput(path.dentry);
    return res;
put_path:
    // The inode's eviction returns the size's commitment.
    path_put(&path);
    return res;
}

// A file counts as shmem only when it uses shmem_file_operations.
bool is_file_shmem(struct file *file) { return file->f_op == &shmem_file_operations; }

} // namespace

extern "C" {

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(name, size, flags, 0);
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(name, size, flags, IFL_PRIVATE);
}

// Backs a shared anonymous mapping with a file the size of the VMA. The VMA's own flags decide
// whether the size is charged, and any file it already held loses its reference before being
// replaced.
int shmem_zero_setup(struct vm_area_struct *vma)
{
    loff_t size = vma->vm_end - vma->vm_start;
    struct file *file = __shmem_file_setup("dev/zero", size, vma->vm_flags, IFL_PRIVATE);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    if (vma->file)
        fput(vma->file);
    vma->file = file;
    vma->ops = shmem_vm_ops;
    return 0;
}

} // extern "C"

// ------------------------------------------------------------------ sealing

namespace {

// A page pinned by someone other than the cache and its mappings (direct
// I/O, a get_user_pages caller) could still be written after the seal.
bool page_pinned(struct page *page) { return page_count(page) - page_mapcount(page) > 1; }

// Tags every pinned page TOWRITE for shmem_wait_for_pins. For example, a page with count 3 and
// mapcount 1 leaves 2, one more than allowed, so it is tagged. The walk runs under RCU, and each
// tag is set under the tree lock.
void shmem_tag_pins(struct address_space *mapping)
{
    struct radix_tree_iter iter;
    void **slot;
    if (lru_add_drain)
        lru_add_drain();
    rcu_read_lock();
    radix_tree_for_each_slot(slot, &mapping->m_pages, &iter, 0) {
        struct page *page = (struct page *)radix_tree_deref_slot(slot);
        if (!page || radix_tree_exception(page)) {
            // A retry entry restarts the lookup at the same index; other exceptional entries are
            // left untagged.
            if (radix_tree_deref_retry(page)) {
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
        } else if (page_pinned(page)) {
            spin_lock_irq(&mapping->m_tree_lock);
            radix_tree_tag_set(&mapping->m_pages, iter.index, TAG_TOWRITE);
            spin_unlock_irq(&mapping->m_tree_lock);
        }
    }
    rcu_read_unlock();
}

// Waits up to about 150 ms for the pins to go; -EBUSY if some stay.
int shmem_wait_for_pins(struct address_space *mapping)
{
    shmem_tag_pins(mapping);
    int error = 0;
    for (int scan = 0; scan < kPinScans; scan++) {
        if (!radix_tree_tagged(&mapping->m_pages, TAG_TOWRITE))
            break;
        // The first pass drains the LRU on all CPUs instead of sleeping.
        if (!scan) {
            if (lru_add_drain_all)
                lru_add_drain_all();
        } else if (schedule_timeout_killable && schedule_timeout_killable((1000l << scan) / 200)) {
            // Jumps straight to the final pass, so any page still pinned yields -EBUSY.
            scan = kPinScans - 1;
        }
        bool last = scan == kPinScans - 1;
        // Reset on each pass, so only the last pass that runs sets the result.
        error = 0;
        struct radix_tree_iter iter;
        void **slot;
        rcu_read_lock();
        radix_tree_for_each_tagged(slot, &mapping->m_pages, &iter, 0, TAG_TOWRITE) {
            struct page *page = (struct page *)radix_tree_deref_slot(slot);
            bool clear = true;
            if (radix_tree_exception(page)) {
                if (radix_tree_deref_retry(page)) {
                    slot = radix_tree_iter_retry(&iter);
                    continue;
                }
            } else if (page && page_pinned(page)) {
                // On the last pass a pinned page gives -EBUSY, yet its tag is still cleared, so no
                // TOWRITE tags are left behind.
                if (last)
                    error = -EBUSY;
                else
                    clear = false;
            }
            if (clear) {
                spin_lock_irq(&mapping->m_tree_lock);
                radix_tree_tag_clear(&mapping->m_pages, iter.index, TAG_TOWRITE);
                spin_unlock_irq(&mapping->m_tree_lock);
            }
        }
        rcu_read_unlock();
    }
    return error;
}

} // namespace

extern "C" {

// Seals are only ever ORed in here, never removed. The caller needs a writable shmem file, and
// once F_SEAL_SEAL is set every later call fails with -EPERM.
int shmem_add_seals(struct file *file, unsigned int seals)
{
    struct inode *inode = file_inode(file);
    if (!is_file_shmem(file))
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~kSeals)
        return -EINVAL;
    struct shmem_inode *info = SHMEM_I(inode);
    int error;
    inode_lock(inode);
    if (info->seals & F_SEAL_SEAL) {
        error = -EPERM;
        goto unlock;
    }
    // Work is needed only when the write seal is new; adding it a second time falls through to the
    // OR.
    if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
        // Shut out new shared writable mappings; existing ones refuse.
        if (atomic_cmpxchg(&file->f_mapping->m_writable_maps, 0, -1) != 0) {
            error = -EBUSY;
            goto unlock;
        }
        error = shmem_wait_for_pins(file->f_mapping);
        if (error) {
            // Puts back the 0 that the -1 replaced, so writable mappings are allowed again.
            atomic_inc(&file->f_mapping->m_writable_maps);
            goto unlock;
        }
    }
    // Duplicate seals are harmless, because ORing in a bit already set changes nothing.
    info->seals |= seals;
    error = 0;
unlock:
    inode_unlock(inode);
    return error;
}

int shmem_get_seals(struct file *file)
{
    if (!is_file_shmem(file))
        return -EINVAL;
    return (int)SHMEM_I(file_inode(file))->seals;
}

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    // For example, 0x100000000 is refused here rather than being truncated to 0.
    case F_ADD_SEALS:
        // Seals are 32 bits wide; higher bits are refused as unknown seals.
        if (arg > 0xFFFFFFFFul)
            return -EINVAL;
        return shmem_add_seals(file, (unsigned int)arg);
    case F_GET_SEALS:
        return shmem_get_seals(file);
    default:
        return -EINVAL;
    }
}

// Reserves a descriptor, creates a zero-sized file with no reservation, and installs it.
long sys_memfd_create(const char __user *uname, unsigned int flags)
{
    if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING))
        return -EINVAL;
    // The count includes the NUL, so "buf" gives 4 and the full name "memfd:buf" takes 10 bytes.
    long len = strnlen_user(uname, kMemfdNameMax);
    if (len <= 0)
        return -EFAULT;
    // Names longer than 249 bytes, NUL included, are refused.
    if (len > kMemfdNameMax - 1)
        return -EINVAL;
    size_t prefix = sizeof(kMemfdPrefix) - 1;
    char *name = (char *)kmalloc(prefix + (size_t)len, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    memcpy(name, kMemfdPrefix, prefix);
    long error;
    int fd = -1;
    struct file *file;
    if (copy_from_user(name + prefix, uname, (unsigned long)len)) {
        error = -EFAULT;
        goto err_name;
    }
    // The name may have changed under us: it must still end where it did.
    if (name[prefix + len - 1]) {
        error = -EFAULT;
        goto err_name;
    }
    if (!get_unused_fd_flags || !fd_install) {
        error = -ENOSYS;
        goto err_name;
    }
    // The descriptor is reserved before the file exists, so a failed setup only has to release the
    // number.
    fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        error = fd;
        goto err_name;
    }
    file = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(file)) {
        error = PTR_ERR(file);
        goto err_fd;
    }
    file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    file->f_flags |= O_RDWR | O_LARGEFILE;
    // Clears F_SEAL_SEAL so that later F_ADD_SEALS calls can succeed; without this flag, whatever
    // seals the inode began with stay as they are.
    if (flags & MFD_ALLOW_SEALING)
        SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
    // Once installed, the descriptor is visible to the process, and no failure path follows.
    fd_install((unsigned)fd, file);
    kfree(name);
    return fd;

// Gives back the reserved descriptor number that never received a file.
err_fd:
    put_unused_fd((unsigned)fd);
err_name:
    kfree(name);
    return error;
}

} // extern "C"
