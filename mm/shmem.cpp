// tmpfs: page storage, the filesystem around it, truncation, hole punching,
// preallocation and data/hole seeking.  Every byte lives in the page cache;
// with no swap device nothing ever leaves it, and the slots hold pages only.
#include <karvo/shmem_fs.h>

#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/ctype.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/math64.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mount.h>
#include <karvo/mutex.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/pagevec.h>
#include <karvo/printk.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uio.h>
#include <karvo/vmstat.h>
#include <karvo/wait.h>
#include <karvo/writeback.h>
#include <asm/cacheflush.h>

#include "shmem_internal.h"

extern "C" {

// What tmpfs uses of the VFS; the ones that may not be in the image yet are
// weak and their callers go on without them.
struct inode *new_inode(struct super_block *sb);
unsigned int get_next_ino(void);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_inode(struct inode *inode);
void inode_init_once(struct inode *inode);
void iput(struct inode *inode);
void ihold(struct inode *inode);
int generic_delete_inode(struct inode *inode);
struct timespec current_time(struct inode *inode);
void kill_litter_super(struct super_block *sb);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
const char *simple_get_link(struct dentry *, struct inode *inode, struct delayed_release *);
extern const struct file_operations simple_dir_operations;
int noop_fsync(struct file *, loff_t, loff_t, int);
void dput(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void file_accessed(struct file *file);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
int setattr_prepare(struct dentry *dentry, struct iattr *attr) __weak;
void setattr_copy(struct inode *inode, const struct iattr *attr) __weak;
void generic_fillattr(struct inode *inode, struct kstat *stat) __weak;
int inode_newsize_ok(const struct inode *inode, loff_t offset) __weak;
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof) __weak;
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize) __weak;
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags) __weak;
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags) __weak;
void d_tmpfile(struct dentry *dentry, struct inode *inode) __weak;
int __set_page_dirty_no_writeback(struct page *page);
int user_shm_lock(size_t size, struct user_struct *user) __weak;
void user_shm_unlock(size_t size, struct user_struct *user) __weak;
void check_move_unevictable_pages(struct page **pages, int nr_pages) __weak;
}

// The statistics record of statfs, as the VFS fills it.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    long f_namelen;
};

namespace {

// The largest file size: the superblock's s_maxbytes and the limit for preallocation and seeks.
constexpr loff_t kMaxBytes = 0x7FFFFFFFFFFll;
// shmem_getpage_gfp refuses any index above this with -EFBIG.
constexpr pgoff_t kMaxIndex = 0x7FFFFFFFul;
constexpr unsigned kBatch = 14;     // entries per lookup batch
// Units added to i_blocks for each page an inode holds.
constexpr unsigned kBlocksPerPage = 8;
// Each name adds this many bytes to its directory's i_size and each removal takes them away.
constexpr unsigned kDirentSize = 20;
constexpr unsigned kEmptyDirSize = 40;
// Symlink targets up to this length, counting the terminating NUL, are kept in i_link; longer ones
// go in the inode's first page.
constexpr unsigned kShortSymlinkLen = 128;
// Mode bits and device number of the character device a rename leaves behind as a whiteout.
constexpr umode_t kWhiteoutMode = 0;
constexpr dev_t kWhiteoutDev = 0;

// Created once by shmem_init; every tmpfs inode is an object from it, with the VFS inode embedded.
struct kmem_cache *shmem_inode_cachep;

extern const struct super_operations shmem_ops_table;
extern const struct address_space_operations shmem_aops_table;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct vm_operations shmem_vm_ops_table;

// Bytes to pages, rounding up: 0 gives 0, 1 gives 1, PAGE_SIZE + 1 gives 2.
unsigned long pages_of(loff_t size) { return (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Commit accounting: a file that is not no-reserve commits its whole size
// up front; a no-reserve file commits page by page as pages arrive.
void unacct_size(unsigned long flags, loff_t size)
{
    // Used at eviction to return a reserved file's whole-size commitment; no-reserve files return
    // theirs page by page.
    if (!(flags & VM_NORESERVE))
        vm_unacct_memory((long)pages_of(size));
}

// Commits one page for a no-reserve file before allocating; reserved files committed their size
// already and always pass. A refusal from __vm_enough_memory becomes -ENOSPC.
int acct_block(unsigned long flags)
{
    if (!(flags & VM_NORESERVE))
        return 0;
    return __vm_enough_memory(current ? current->mm : nullptr, 1, 0) ? -ENOSPC : 0;
}

// Undoes acct_block for pages freed or whose allocation failed.
void unacct_blocks(unsigned long flags, long pages)
{
    if (flags & VM_NORESERVE)
        vm_unacct_memory(pages);
}

// A tmpfs inode is recognised by its superblock's operations table.
bool is_shmem_inode(const struct inode *inode) { return inode->i_sb->s_op == &shmem_ops_table; }

// Zeroes [s1, e1) and [s2, e2) of a page and keeps the cache coherent.
void zero_segments(struct page *page, unsigned s1, unsigned e1, unsigned s2, unsigned e2)
{
    char *kaddr = (char *)page_address(page);
    if (e1 > s1)
        memset(kaddr + s1, 0, e1 - s1);
    if (e2 > s2)
        memset(kaddr + s2, 0, e2 - s2);
    __flush_dcache_page(page);
}

} // namespace

// ------------------------------------------------------------ page storage

extern "C" {

// Brings the counts back in line after pages left the cache: pages counted in alloced but neither
// cached nor swapped are released from the block limit, i_blocks and the commitment. Example:
// alloced 10, swapped 0 and 7 cached pages give freed 3, leaving alloced 7 and i_blocks lower by
// 24. Every caller holds info->lock.
void shmem_recalc_inode(struct inode *inode)
{
    struct shmem_inode *info = SHMEM_I(inode);
    long freed = (long)(info->alloced - info->swapped - inode->i_mapping->m_nr_pages);
    if (freed > 0) {
        struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
        if (sbinfo->max_blocks)
            percpu_counter_add(&sbinfo->used_blocks, -freed);
        info->alloced -= freed;
        inode->i_blocks -= (u64)kBlocksPerPage * freed;
        unacct_blocks(info->flags, freed);
    }
}

// A missing mapping or host is not tmpfs.
bool shmem_mapping(struct address_space *mapping)
{
    return mapping && mapping->m_host && is_shmem_inode(mapping->m_host);
}

// The page is locked and swap-backed; on success it is in the cache with a
// reference of the cache's own.
static int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    int err = add_to_page_cache_locked(page, mapping, index, gfp);
    // NR_SHMEM counts only pages that made it into the cache.
    if (!err)
        inc_node_page_state(page, NR_SHMEM);
    return err;
}

// Finds or creates the page at index and returns it locked with a reference in *pagep. READ never
// allocates: a hole, or a page preallocated but never written, gives a null page and 0. CACHE
// allocates and zeroes holes; WRITE allocates without zeroing, the caller filling the page; FALLOC
// leaves a new page not up to date, the mark of preallocation. READ and CACHE refuse indexes at or
// past the end of file with -EINVAL.
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum shmem_get_mode sgp,
                      gfp_t gfp, struct mm_struct *fault_mm, int *fault_type)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode *info = SHMEM_I(inode);
    struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    struct page *page;
    bool alloced;
    bool retried_nospc = false;
    int error;

    if (index > kMaxIndex)
        return -EFBIG;
    // Both huge modes are served as CACHE, with ordinary pages.
    if (sgp == SHMEM_GET_NOHUGE || sgp == SHMEM_GET_HUGE)
        sgp = SHMEM_GET_CACHE;
repeat:
    alloced = false;
    // find_lock_entry returns a locked page holding a reference, an exceptional entry, or nullptr.
    page = find_lock_entry(mapping, index);
    if (radix_tree_exceptional_entry(page)) {
        // A swap entry: only swap puts one there, and this image swaps
        // nothing out, so the slot cannot be read back.
        *pagep = nullptr;
        return -EIO;
    }
    if ((sgp == SHMEM_GET_READ || sgp == SHMEM_GET_CACHE) &&
        ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
        error = -EINVAL;
        goto unlock;
    }
    if (page && sgp == SHMEM_GET_WRITE)
        mark_page_accessed(page);
    if (page && !PageUptodate(page)) {
        // Preallocated and never written: it reads as zeros.
        if (sgp != SHMEM_GET_READ)
            goto clear;
        // In READ mode the page is given back and the slot treated as a hole, which the reader
        // fills with zeros itself.
        unlock_page(page);
        put_page(page);
        page = nullptr;
    }
    // A found page, or a hole in READ mode, ends the lookup before anything is charged.
    if (page || sgp == SHMEM_GET_READ) {
        *pagep = page;
        return 0;
    }

    // Allocate a new page.
    if (acct_block(info->flags)) {
        error = -ENOSPC;
        goto failed;
    }
    // The comparison is against max_blocks - 1, so allocation fails once used reaches the limit:
    // with max_blocks 100, used 99 passes and becomes 100, used 100 fails.
    if (sbinfo->max_blocks) {
        if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks - 1) > 0) {
            error = -ENOSPC;
            goto unacct;
        }
        percpu_counter_inc(&sbinfo->used_blocks);
    }
    page = alloc_pages(gfp, 0);
    if (!page) {
        error = -ENOMEM;
        goto decused;
    }
    // Non-atomic setting is enough while nobody else can see the page; shmem_add_to_page_cache
    // needs it locked and swap-backed.
    __SetPageLocked(page);
    __SetPageSwapBacked(page);
    if (sgp == SHMEM_GET_WRITE)
        __SetPageReferenced(page);
    // Preloading keeps the tree insertion from failing for want of nodes; only the reclaim bits of
    // gfp are passed on.
    error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
    if (!error) {
        error = shmem_add_to_page_cache(page, mapping, index, gfp & GFP_RECLAIM_MASK);
        radix_tree_preload_end();
    }
    // The page never entered the cache: it is dropped here and page cleared so the unwinding below
    // does not unlock it again.
    if (error) {
        __ClearPageLocked(page);
        put_page(page);
        page = nullptr;
        goto decused;
    }
    lru_cache_add(page);
    spin_lock_irq(&info->lock);
    // alloced is raised before the recount, which then finds the new page both counted and cached.
    info->alloced++;
    inode->i_blocks += kBlocksPerPage;
    shmem_recalc_inode(inode);
    spin_unlock_irq(&info->lock);
    alloced = true;
    // FALLOC continues as WRITE so the clearing below is skipped and the page stays not up to
    // date.
    if (sgp == SHMEM_GET_FALLOC)
        sgp = SHMEM_GET_WRITE;
clear:
    // Every mode but WRITE gets an up-to-date page: a new page, or a preallocated one reached
    // through goto clear, is zeroed here.
    if (sgp != SHMEM_GET_WRITE && !PageUptodate(page)) {
        clear_page(page_address(page));
        __flush_dcache_page(page);
        SetPageUptodate(page);
    }
    // Truncated meanwhile: nothing may stay behind the new end.
    if (sgp <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
        // Only a page created by this call is removed; its block and commitment come back through
        // the recount.
        if (alloced) {
            ClearPageDirty(page);
            delete_from_page_cache(page);
            spin_lock_irq(&info->lock);
            shmem_recalc_inode(inode);
            spin_unlock_irq(&info->lock);
        }
        error = -EINVAL;
        goto unlock;
    }
    *pagep = page;
    return 0;

// The labels unwind in reverse order of charging: the block limit, then the commitment, then the
// page. Errors from before any charge enter at unlock.
decused:
    if (sbinfo->max_blocks)
        percpu_counter_add(&sbinfo->used_blocks, -1);
unacct:
    unacct_blocks(info->flags, 1);
failed:
unlock:
    if (page) {
        unlock_page(page);
        put_page(page);
    }
    // Retried once only; a second -ENOSPC is returned.
    if (error == -ENOSPC && !retried_nospc) {
        // Truncation may have freed pages the counts still hold.
        spin_lock_irq(&info->lock);
        shmem_recalc_inode(inode);
        spin_unlock_irq(&info->lock);
        retried_nospc = true;
        goto repeat;
    }
    *pagep = nullptr;
    return error;
}

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum shmem_get_mode sgp)
{
    return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), nullptr, nullptr);
}

// For callers outside the filesystem: returns the page unlocked with a reference, a zeroed new one
// for a hole, or an ERR_PTR; an index at or past the end of file gives -EINVAL.
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    BUG_ON(mapping->m_ops != &shmem_aops_table);
    struct page *page;
    int error = shmem_getpage_gfp(mapping->m_host, index, &page, SHMEM_GET_CACHE, gfp, nullptr, nullptr);
    if (error)
        return (struct page *)ERR_PTR(error);
    unlock_page(page);
    return page;
}

// Reclaim's writer.  Without a swap device there is nowhere to put the
// page: it stays dirty in memory.
static int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
    struct inode *inode = page->mapping->m_host;
    struct shmem_inode *info = SHMEM_I(inode);
    // Writeback not for reclaim is expected only for locked inodes; anything else warns once.
    if (!(info->flags & VM_LOCKED) && !wbc->for_reclaim)
        WARN_ON_ONCE(true);
    set_page_dirty(page);
    // For reclaim the page is returned still locked with PAGE_OP_ACTIVATE; otherwise it is
    // unlocked here and 0 returned.
    if (wbc->for_reclaim)
        return PAGE_OP_ACTIVATE;
    unlock_page(page);
    return 0;
}

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                             unsigned flags, struct page **pagep, void **fsdata)
{
    struct inode *inode = mapping->m_host;
    struct shmem_inode *info = SHMEM_I(inode);
    // A write seal refuses every write, a grow seal any write reaching past the current size.
    if (unlikely(info->seals)) {
        if (info->seals & F_SEAL_WRITE)
            return -EPERM;
        if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
            return -EPERM;
    }
    return shmem_getpage(inode, (pgoff_t)(pos >> PAGE_SHIFT), pagep, SHMEM_GET_WRITE);
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                           unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = mapping->m_host;
    // The size grows to cover the bytes copied, not those asked for.
    if (pos + copied > inode->i_size)
        i_size_write(inode, pos + copied);
    if (!PageUptodate(page)) {
        // A new page holds garbage outside the copied bytes. Example with 4096-byte pages: pos
        // 4196 and copied 50 give from 100, so [0, 100) and [150, 4096) are zeroed.
        if (copied < PAGE_SIZE) {
            unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
            zero_segments(page, 0, from, from + copied, PAGE_SIZE);
        }
        SetPageUptodate(page);
    }
    set_page_dirty(page);
    // Releases the lock and reference that shmem_write_begin returned.
    unlock_page(page);
    put_page(page);
    return (int)copied;
}

// Waiting for a punch drops mmap_sem for the retry the caller then makes.
int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf) __no_thread_safety_analysis
{
    struct inode *inode = file_inode(vma->file);
    int ret = FR_LOCKED;

    // Keep out of a hole that is being punched: refilling it would undo
    // the punch behind its back.
    if (unlikely(inode->i_private)) {
        spin_lock(&inode->i_lock);
        struct shmem_falloc_range *falloc = (struct shmem_falloc_range *)inode->i_private;
        // Only a punch publishes a wait queue; a preallocation's record has none, so faults run
        // beside it. The range tested is [start, next).
        if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
            wait_queue_head_t *waitq = falloc->waitq;
            ret = FR_NOPAGE;
            // mmap_sem is dropped only when the fault allows both a retry and waiting; FR_RETRY
            // tells the caller it is no longer held, while FR_NOPAGE returns with it still held.
            if ((vmf->flags & FF_ALLOW_RETRY) && !(vmf->flags & FF_RETRY_NOWAIT)) {
                up_read(&vma->vm_mm->mmap_sem);
                ret = FR_RETRY;
            }
            DEFINE_WAIT_FUNC(punch_wait, autoremove_wake_function);
            // Queued before i_lock is dropped, so the punch's wake_up_all, made under the same
            // lock, cannot slip in between.
            prepare_to_wait(waitq, &punch_wait, STATE_UNINTERRUPTIBLE);
            spin_unlock(&inode->i_lock);
            schedule();
            // The punch's end woke us and took us off its queue; the queue
            // is on its stack and may be gone.
            spin_lock(&inode->i_lock);
            finish_wait(waitq, &punch_wait);
            spin_unlock(&inode->i_lock);
            return ret;
        }
        spin_unlock(&inode->i_lock);
    }

    // Both hints fold into CACHE in shmem_getpage_gfp, so a fault fills a hole with a zeroed page.
    enum shmem_get_mode sgp = SHMEM_GET_CACHE;
    if (vma->vm_flags & VM_HUGEPAGE)
        sgp = SHMEM_GET_HUGE;
    else if (vma->vm_flags & VM_NOHUGEPAGE)
        sgp = SHMEM_GET_NOHUGE;
    int error = shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, sgp, mapping_gfp_mask(inode->i_mapping),
                                  vma->vm_mm, &ret);
    // A fault past the end of file gets -EINVAL and so SIGBUS, like every error but -ENOMEM.
    if (error)
        return error == -ENOMEM ? FR_OOM : FR_SIGBUS;
    // On success ret is still FR_LOCKED: vmf->page comes back locked.
    return ret;
}

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file_inode(file);
    struct address_space *mapping = inode->i_mapping;
    loff_t pos = iocb->ki_pos;
    ssize_t retval = 0;
    int error = 0;
    // Readers into user memory see holes as zeros; a splice into a pipe
    // needs real pages.
    enum shmem_get_mode sgp = (to->type & ~1) == ITER_IOVEC ? SHMEM_GET_READ : SHMEM_GET_CACHE;

    // Example with 4096-byte pages: pos 8200 gives index 2 and offset 8.
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
    for (;;) {
        loff_t isize = i_size_read(inode);
        pgoff_t end_index = (pgoff_t)(isize >> PAGE_SHIFT);
        if (index > end_index)
            break;
        // Example: i_size 10000 gives end_index 2 with 1808 bytes in the last page, so a read at
        // index 2 stops once offset reaches 1808.
        if (index == end_index && offset >= (unsigned long)(isize & (PAGE_SIZE - 1)))
            break;
        struct page *page = nullptr;
        error = shmem_getpage(inode, index, &page, sgp);
        if (error) {
            // -EINVAL from shmem_getpage means the file shrank below this page: end of data, not
            // an error.
            if (error == -EINVAL)
                error = 0;
            break;
        }
        if (page) {
            // In CACHE mode the page, found or newly allocated, is marked dirty.
            if (sgp == SHMEM_GET_CACHE)
                set_page_dirty(page);
            unlock_page(page);
        }
        // Reads run without the inode lock: the size may have shrunk.
        unsigned long nr = PAGE_SIZE;
        isize = i_size_read(inode);
        end_index = (pgoff_t)(isize >> PAGE_SHIFT);
        if (index >= end_index) {
            if (index > end_index) {
                if (page)
                    put_page(page);
                break;
            }
            // In the last page only the bytes below the size are copied.
            nr = (unsigned long)(isize & (PAGE_SIZE - 1));
            if (nr <= offset) {
                if (page)
                    put_page(page);
                break;
            }
        }
        nr -= offset;
        size_t ret;
        if (page) {
            // While writable mappings exist, user stores may sit in the data cache; flushing lets
            // the copy see them.
            if (atomic_read(&mapping->m_writable_maps) > 0)
                __flush_dcache_page(page);
            // Only reads starting at a page boundary mark the page, so reading one page in small
            // pieces counts as one access.
            if (!offset)
                mark_page_accessed(page);
            ret = copy_page_to_iter(page, offset, nr, to);
            put_page(page);
        } else {
            // A hole in READ mode copies zeros without allocating a page.
            ret = iov_iter_zero(nr, to);
        }
        retval += (ssize_t)ret;
        // Example: offset 8 plus 4088 bytes copied reaches 4096, which moves to the next index
        // with offset 0.
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;
        if (!iov_iter_count(to))
            break;
        // Fewer bytes than asked means the user buffer faulted.
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
        cond_resched();
    }
    // The position is left where copying stopped; bytes copied take precedence over an error.
    iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + offset;
    file_accessed(file);
    return retval ? retval : error;
}

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
    if (!(file->f_flags & O_NOATIME))
        file_accessed(file);
    // Faults on the mapping go to shmem_fault.
    vma->ops = &shmem_vm_ops_table;
    return 0;
}

unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                      unsigned long pgoff, unsigned long flags)
{
    // A length above the user address space is refused; otherwise the mm's own placement is used.
    if (len > TASK_SIZE)
        return -ENOMEM;
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

// Adds pages to the inode's counts and the mapping's page count, committing them first for a
// no-reserve file. The block limit is checked after the counts were raised and, on failure,
// alloced and the page count are lowered again: with max_blocks 100, used 98 and 3 pages, 98 is
// above 97 and false is returned.
bool shmem_charge(struct inode *inode, long pages)
{
    struct shmem_inode *info = SHMEM_I(inode);
    struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    if ((info->flags & VM_NORESERVE) && __vm_enough_memory(current ? current->mm : nullptr, pages, 0))
        return false;
    unsigned long irq;
    spin_lock_irqsave(&info->lock, irq);
    info->alloced += pages;
    inode->i_blocks += (u64)kBlocksPerPage * pages;
    shmem_recalc_inode(inode);
    spin_unlock_irqrestore(&info->lock, irq);
    inode->i_mapping->m_nr_pages += pages;
    if (sbinfo->max_blocks) {
        if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks - pages) > 0) {
            inode->i_mapping->m_nr_pages -= pages;
            spin_lock_irqsave(&info->lock, irq);
            info->alloced -= pages;
            shmem_recalc_inode(inode);
            spin_unlock_irqrestore(&info->lock, irq);
            unacct_blocks(info->flags, pages);
            return false;
        }
        percpu_counter_add(&sbinfo->used_blocks, pages);
    }
    return true;
}

// Reverses shmem_charge for pages leaving the inode, except for the mapping's page count, which it
// does not touch.
void shmem_uncharge(struct inode *inode, long pages)
{
    struct shmem_inode *info = SHMEM_I(inode);
    struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    unsigned long irq;
    spin_lock_irqsave(&info->lock, irq);
    info->alloced -= pages;
    inode->i_blocks -= (u64)kBlocksPerPage * pages;
    shmem_recalc_inode(inode);
    spin_unlock_irqrestore(&info->lock, irq);
    if (sbinfo->max_blocks)
        percpu_counter_add(&sbinfo->used_blocks, -pages);
    unacct_blocks(info->flags, pages);
}

// Locking charges i_size bytes to the user's locked-shm allowance and makes the mapping
// unevictable; with the hook missing or the allowance refused, -ENOMEM. Unlocking needs a user and
// gives the charge back. A request for the state already held returns 0 with no change.
int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode *info = SHMEM_I(inode);
    int retval = -ENOMEM;
    spin_lock_irq(&info->lock);
    if (lock && !(info->flags & VM_LOCKED)) {
        if (!user_shm_lock || !user_shm_lock((size_t)inode->i_size, user))
            goto out;
        info->flags |= VM_LOCKED;
        set_bit(MAPPING_UNEVICTABLE, &file->f_mapping->m_flags);
    }
    if (!lock && (info->flags & VM_LOCKED) && user) {
        if (user_shm_unlock)
            user_shm_unlock((size_t)inode->i_size, user);
        info->flags &= ~VM_LOCKED;
        clear_bit(MAPPING_UNEVICTABLE, &file->f_mapping->m_flags);
    }
    retval = 0;
out:
    spin_unlock_irq(&info->lock);
    return retval;
}

// After an unlock, hands the cached pages back to the reclaim lists batch by batch, until the
// cache is exhausted or the mapping is made unevictable again.
void shmem_unlock_mapping(struct address_space *mapping)
{
    struct page *entries[kBatch];
    pgoff_t indices[kBatch];
    pgoff_t index = 0;
    while (!test_bit(MAPPING_UNEVICTABLE, &mapping->m_flags)) {
        unsigned n = find_get_entries(mapping, index, kBatch, entries, indices);
        if (!n)
            break;
        index = indices[n - 1] + 1;
        unsigned pages = 0;
        // Exceptional entries hold no reference; they are squeezed out so only pages are passed on
        // and put.
        for (unsigned i = 0; i < n; i++)
            if (!radix_tree_exceptional_entry(entries[i]))
                entries[pages++] = entries[i];
        if (check_move_unevictable_pages)
            check_move_unevictable_pages(entries, (int)pages);
        for (unsigned i = 0; i < pages; i++)
            put_page(entries[i]);
        cond_resched();
    }
}

// Counts exceptional entries in [start, end) and returns the total in bytes; a slot found moving
// is looked at again.
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned long swapped = 0;
    rcu_read_lock();
    radix_tree_for_each_slot(slot, &mapping->m_pages, &iter, start) {
        if (iter.index >= end)
            break;
        void *entry = radix_tree_deref_slot(slot);
        if (radix_tree_deref_retry(entry)) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (radix_tree_exceptional_entry(entry))
            swapped++;
    }
    rcu_read_unlock();
    return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(struct vm_area_struct *vma)
{
    struct inode *inode = file_inode(vma->file);
    struct shmem_inode *info = SHMEM_I(inode);
    unsigned long swapped = READ_ONCE(info->swapped);
    if (!swapped)
        return 0;
    // A region mapping the file from offset 0 over its whole size takes the inode total without
    // scanning.
    if (!vma->file_pgoff && vma->vm_end - vma->vm_start >= (unsigned long)inode->i_size)
        return swapped << PAGE_SHIFT;
    return shmem_partial_swap_usage(inode->i_mapping, vma->file_pgoff,
                                    vma->file_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT));
}

// ----------------------------------------------- truncation and preallocation

// Removes the pages of [lstart, lend] (lend -1: to the end).  With
// unfalloc, only pages that were preallocated and never written go, so a
// failed preallocation undoes exactly its own work.
static void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode *info = SHMEM_I(inode);
    // Only whole pages inside the range are removed; partial pages at the ends are zeroed. Example
    // with 4096-byte pages: lstart 100 and lend 10000 give start 1, end 2, partial_start 100 and
    // partial_end 1809, so page 1 goes, page 0 is zeroed from 100 and page 2 below 1809.
    pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pgoff_t end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);
    unsigned partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
    unsigned partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
    struct page *entries[kBatch];
    pgoff_t indices[kBatch];

    // Otherwise -1 would make end 0; the whole index space is meant.
    if (lend == -1)
        end = (pgoff_t)-1;

    pgoff_t index = start;
    while (index < end) {
        // First pass: pages it cannot lock without waiting are left for the second.
        unsigned n = find_get_entries(mapping, index, min_t(pgoff_t, end - index, kBatch), entries, indices);
        if (!n)
            break;
        for (unsigned i = 0; i < n; i++) {
            struct page *page = entries[i];
            index = indices[i];
            if (index >= end)
                break;
            if (radix_tree_exceptional_entry(page))
                continue;
            if (!trylock_page(page))
                continue;
            // With unfalloc only pages never written, those not up to date, are removed.
            if (!unfalloc || !PageUptodate(page)) {
                // A page moved out of this mapping meanwhile is left alone.
                if (page->mapping == mapping) {
                    WARN_ON_ONCE(PageWriteback(page));
                    truncate_inode_page(mapping, page);
                }
            }
            unlock_page(page);
        }
        for (unsigned i = 0; i < n; i++)
            if (!radix_tree_exceptional_entry(entries[i]))
                put_page(entries[i]);
        cond_resched();
        index++;
    }

    // READ mode, so a hole at either end is neither allocated nor zeroed.
    if (partial_start) {
        struct page *page = nullptr;
        shmem_getpage(inode, start - 1, &page, SHMEM_GET_READ);
        if (page) {
            unsigned top = PAGE_SIZE;
            // Both ends in one page: lstart 100 and lend 200 give start 1 and end 0, so bytes
            // [100, 201) are zeroed once and the tail step is skipped.
            if (start > end) {
                top = partial_end;
                partial_end = 0;
            }
            zero_segments(page, partial_start, top, 0, 0);
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
    }
    if (partial_end) {
        struct page *page = nullptr;
        shmem_getpage(inode, end, &page, SHMEM_GET_READ);
        if (page) {
            zero_segments(page, 0, partial_end, 0, 0);
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
    }
    // With no whole page in the range the second pass and the recount are skipped.
    if (start >= end)
        return;

    // Second pass: the pages the first one could not lock without waiting.
    index = start;
    while (index < end) {
        cond_resched();
        unsigned n = find_get_entries(mapping, index, min_t(pgoff_t, end - index, kBatch), entries, indices);
        if (!n) {
            // A truncation to the end that found nothing is done; anything
            // racing in behind it is past the new size and has been refused.
            if (index == start || end != (pgoff_t)-1)
                break;
            // A truncation to the end restarts from start until a scan from there finds nothing.
            index = start;
            continue;
        }
        for (unsigned i = 0; i < n; i++) {
            struct page *page = entries[i];
            index = indices[i];
            if (index >= end)
                break;
            if (radix_tree_exceptional_entry(page))
                continue;
            // This pass waits for the lock.
            lock_page(page);
            if (!unfalloc || !PageUptodate(page)) {
                if (page->mapping == mapping) {
                    WARN_ON_ONCE(PageWriteback(page));
                    truncate_inode_page(mapping, page);
                } else {
                    // Replaced under us: look at this index again.
                    unlock_page(page);
                    index--;
                    break;
                }
            }
            unlock_page(page);
        }
        for (unsigned i = 0; i < n; i++)
            if (!radix_tree_exceptional_entry(entries[i]))
                put_page(entries[i]);
        index++;
    }

    // The recount returns the blocks and commitment of the pages removed.
    spin_lock_irq(&info->lock);
    shmem_recalc_inode(inode);
    spin_unlock_irq(&info->lock);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode->i_ctime = inode->i_mtime = current_time(inode);
}

// Fallback when setattr_copy is absent: copies just the fields flagged in ia_valid; the size is
// handled by shmem_setattr.
static void copy_attr(struct inode *inode, const struct iattr *attr)
{
    unsigned ia_valid = attr->ia_valid;
    if (ia_valid & IA_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & IA_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & IA_ATIME)
        inode->i_atime = attr->ia_atime;
    if (ia_valid & IA_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (ia_valid & IA_CTIME)
        inode->i_ctime = attr->ia_ctime;
    if (ia_valid & IA_MODE)
        inode->i_mode = attr->ia_mode;
}

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    struct shmem_inode *info = SHMEM_I(inode);
    int error = setattr_prepare ? setattr_prepare(dentry, attr) : 0;
    if (error)
        return error;

    if (S_ISREG(inode->i_mode) && (attr->ia_valid & IA_SIZE)) {
        loff_t oldsize = inode->i_size;
        loff_t newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            // A reserved file's commitment follows its size in whole pages: growing from 1 to 8193
            // bytes with 4096-byte pages commits 3 - 1 = 2 more, and a refusal leaves the size
            // unchanged with -ENOMEM.
            if (!(info->flags & VM_NORESERVE)) {
                long delta = (long)pages_of(newsize) - (long)pages_of(oldsize);
                if (delta > 0) {
                    if (__vm_enough_memory(current ? current->mm : nullptr, delta, 0))
                        return -ENOMEM;
                } else if (delta < 0) {
                    vm_unacct_memory(-delta);
                }
            }
            i_size_write(inode, newsize);
            inode->i_ctime = inode->i_mtime = current_time(inode);
        }
        // Equal sizes take this path too, so when any page was allocated the bytes past the size
        // in its last page are zeroed.
        if (newsize <= oldsize) {
            // The first page wholly past the new size: 5000 bytes with 4096-byte pages gives 8192;
            // user mappings are removed from there on.
            loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
            if (info->alloced)
                shmem_truncate_range(inode, newsize, (loff_t)-1);
            // A private copy may have raced in while the pages went.
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
        }
    }
    if (setattr_copy)
        setattr_copy(inode, attr);
    else
        copy_attr(inode, attr);
    return 0;
}

// Either punches a hole, freeing the pages in the range, or preallocates pages across it, under
// the inode lock. Either way a record in i_private, set and cleared under i_lock, tells
// shmem_fault about the work.
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    struct shmem_inode *info = SHMEM_I(inode);
    struct shmem_falloc_range falloc;
    long error;

    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    inode_lock(inode);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        struct address_space *mapping = file->f_mapping;
        // Mappings are removed only for whole pages. Example with 4096-byte pages: offset 100 and
        // len 10000 give 4096 and 8191, so faults into page 1 wait while pages 0 and 2 are only
        // partly zeroed.
        loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
        loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
        DECLARE_WAIT_QUEUE_HEAD(punch_waitq);

        if (info->seals & F_SEAL_WRITE) {
            error = -EPERM;
            goto out;
        }
        // The wait queue lives on this stack; every waiter must be woken and gone before it goes
        // out of scope.
        falloc.waitq = &punch_waitq;
        falloc.start = (pgoff_t)(unmap_start >> PAGE_SHIFT);
        falloc.next = (pgoff_t)((unmap_end + 1) >> PAGE_SHIFT);
        falloc.nr_falloced = falloc.nr_unswapped = 0;
        spin_lock(&inode->i_lock);
        inode->i_private = &falloc;
        spin_unlock(&inode->i_lock);

        if ((u64)unmap_end > (u64)unmap_start)
            unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(inode, offset, offset + len - 1);

        spin_lock(&inode->i_lock);
        inode->i_private = nullptr;
        // Done under i_lock, the lock under which shmem_fault queues and finishes its wait.
        wake_up_all(&punch_waitq);
        WARN_ON_ONCE(!list_empty(&punch_waitq.waiters));
        spin_unlock(&inode->i_lock);
        error = 0;
        goto out;
    }

    {
        // The new end must pass the VFS limit and kMaxBytes, and a grow seal forbids going past
        // the size.
        error = inode_newsize_ok ? inode_newsize_ok(inode, offset + len) : 0;
        if (!error && offset + len > kMaxBytes)
            error = -EFBIG;
        if (error)
            goto out;
        if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
            error = -EPERM;
            goto out;
        }
        pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
        pgoff_t end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // A range larger than the whole block limit fails before any page is touched.
        if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
            error = -ENOSPC;
            goto out;
        }
        // With no wait queue, faults inside a preallocation are served normally.
        falloc.waitq = nullptr;
        falloc.start = start;
        falloc.next = start;
        falloc.nr_falloced = 0;
        falloc.nr_unswapped = 0;
        spin_lock(&inode->i_lock);
        inode->i_private = &falloc;
        spin_unlock(&inode->i_lock);

        for (pgoff_t index = start; index < end; index++) {
            struct page *page;
            if (signal_pending(current))
                error = -EINTR;
            else if (falloc.nr_unswapped > falloc.nr_falloced)
                error = -ENOMEM;
            else
                error = shmem_getpage(inode, index, &page, SHMEM_GET_FALLOC);
            // Pages this call preallocated in [start, index) are removed; pages that already held
            // data stay. Example: start 5 failing at 8 undoes pages 5 to 7.
            if (error) {
                if (index > start)
                    shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1,
                                     true);
                goto undone;
            }
            falloc.next++;
            // A page still not up to date was created by this call, not found holding data.
            if (!PageUptodate(page))
                falloc.nr_falloced++;
            // Dirty, so that reclaim moves it to swap instead of dropping it.
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
            cond_resched();
        }
        if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
            i_size_write(inode, offset + len);
        inode->i_ctime = current_time(inode);
    // Reached on success and failure alike: the record must be unpublished before this frame ends.
    undone:
        spin_lock(&inode->i_lock);
        inode->i_private = nullptr;
        spin_unlock(&inode->i_lock);
    }
out:
    inode_unlock(inode);
    return error;
}

// The first index at or after `index` (below `end`) that holds data
// (SEEK_DATA) or a hole (SEEK_HOLE).  A preallocated page never written is
// a hole.
static pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end, int whence)
{
    struct page *entries[kBatch];
    pgoff_t indices[kBatch];
    bool done = false;
    while (!done) {
        unsigned n = find_get_entries(mapping, index, kBatch, entries, indices);
        // With no entries left, SEEK_DATA ends at end and SEEK_HOLE at the current index, which is
        // a hole.
        if (!n) {
            if (whence == SEEK_DATA)
                index = end;
            break;
        }
        // A gap between the current index and the next entry is a hole. Example, SEEK_HOLE from 0
        // with entries at 0, 1 and 3: indexes 0 and 1 hold data and 2, below the entry at 3, is
        // returned.
        for (unsigned i = 0; i < n; i++, index++) {
            if (index < indices[i]) {
                if (whence == SEEK_HOLE) {
                    done = true;
                    break;
                }
                index = indices[i];
            }
            struct page *page = entries[i];
            // Exceptional entries count as data; a page not up to date counts as a hole.
            if (page && !radix_tree_exceptional_entry(page) && !PageUptodate(page))
                page = nullptr;
            if (index >= end || (page && whence == SEEK_DATA) || (!page && whence == SEEK_HOLE)) {
                done = true;
                break;
            }
        }
        for (unsigned i = 0; i < n; i++)
            if (!radix_tree_exceptional_entry(entries[i]))
                put_page(entries[i]);
        cond_resched();
    }
    return index;
}

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->m_host;
    // Other whence values go to the generic code with kMaxBytes and the current size.
    if (whence != SEEK_DATA && whence != SEEK_HOLE) {
        if (!generic_file_llseek_size)
            return -EINVAL;
        return generic_file_llseek_size(file, offset, whence, kMaxBytes, i_size_read(inode));
    }
    inode_lock(inode);
    if (offset < 0) {
        offset = -EINVAL;
    } else if (offset >= inode->i_size) {
        offset = -ENXIO;
    } else {
        pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
        pgoff_t end = (pgoff_t)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        pgoff_t at = shmem_seek_hole_data(mapping, start, end, whence);
        loff_t newoffset = (loff_t)at << PAGE_SHIFT;
        // When the page found is not past the offset, the offset's own page qualified and it
        // stands. Example, i_size 10000 with every page holding data: SEEK_DATA at 100 stays 100;
        // SEEK_HOLE finds index 3, byte 12288, past the size, and answers 10000.
        if (newoffset > offset) {
            if (newoffset < inode->i_size)
                offset = newoffset;
            else if (whence == SEEK_DATA)
                offset = -ENXIO;
            else
                offset = inode->i_size;
        }
    }
    // The file position changes only on success.
    if (offset >= 0) {
        if (vfs_setpos)
            offset = vfs_setpos(file, offset, kMaxBytes);
        else
            file->f_pos = offset;
    }
    inode_unlock(inode);
    return offset;
}

static void shmem_evict_inode(struct inode *inode)
{
    struct shmem_inode *info = SHMEM_I(inode);
    struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    // Only regular files have pages and a size commitment.
    if (inode->i_mapping->m_ops == &shmem_aops_table) {
        unacct_size(info->flags, inode->i_size);
        // Size 0 first, so no page can be created behind the truncation.
        inode->i_size = 0;
        shmem_truncate_range(inode, 0, (loff_t)-1);
        // Tested without the lock first, and again under it before removal.
        if (!list_empty(&info->shrinklist)) {
            spin_lock(&sbinfo->shrinklist_lock);
            if (!list_empty(&info->shrinklist)) {
                list_del_init(&info->shrinklist);
                sbinfo->shrinklist_len--;
            }
            spin_unlock(&sbinfo->shrinklist_lock);
        }
        if (!list_empty(&info->swaplist)) {
            mutex_lock(&shmem_swaplist_mutex);
            list_del_init(&info->swaplist);
            mutex_unlock(&shmem_swaplist_mutex);
        }
    }
    WARN_ON(inode->i_blocks);
    // Gives back the inode slot reserved at creation.
    shmem_free_inode(inode->i_sb);
    clear_inode(inode);
}

} // extern "C"

// ------------------------------------------------------------- the filesystem

extern "C" {

// Set by shmem_init to the internal mount, or to an ERR_PTR when that fails.
struct vfsmount *shm_mnt;
struct list_head shmem_swaplist = LIST_HEAD_INIT(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

// Takes one inode slot when the superblock has an inode limit; -ENOSPC once none are free. Without
// a limit nothing is counted.
int shmem_reserve_inode(struct super_block *sb)
{
    struct shmem_sb *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        if (!sbinfo->free_inodes) {
            spin_unlock(&sbinfo->stat_lock);
            return -ENOSPC;
        }
        sbinfo->free_inodes--;
        spin_unlock(&sbinfo->stat_lock);
    }
    return 0;
}

void shmem_free_inode(struct super_block *sb)
{
    struct shmem_sb *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
        spin_unlock(&sbinfo->stat_lock);
    }
}

// Reserves an inode slot first and gives it back if allocation fails; nullptr means either. New
// inodes start with F_SEAL_SEAL, and of flags only VM_NORESERVE is kept. Regular files get the
// page cache operations, directories an extra link and kEmptyDirSize as size; symlinks are
// finished by shmem_symlink and other types become special inodes.
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags)
{
    if (shmem_reserve_inode(sb))
        return nullptr;
    struct inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb);
        return nullptr;
    }
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_blocks = 0;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_generation = (u32)inode->i_atime.tv_sec;
    struct shmem_inode *info = SHMEM_I(inode);
    spin_lock_init(&info->lock);
    info->seals = F_SEAL_SEAL;
    info->flags = (unsigned)(flags & VM_NORESERVE);
    info->alloced = 0;
    info->swapped = 0;
    INIT_LIST_HEAD(&info->shrinklist);
    INIT_LIST_HEAD(&info->swaplist);
    INIT_LIST_HEAD(&info->xattrs);
    inode->i_acl = inode->i_default_acl = nullptr;

    switch (mode & S_IFMT) {
    case S_IFREG:
        inode->i_mapping->m_ops = &shmem_aops_table;
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(inode);
        inode->i_size = kEmptyDirSize;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    }
    return inode;
}

} // extern "C"

namespace {

// delta is in bytes of directory size, a multiple of kDirentSize in every caller.
void dir_changed(struct inode *dir, int delta)
{
    dir->i_size += delta;
    dir->i_ctime = dir->i_mtime = current_time(dir);
}

// Every inode made here is no-reserve, so regular files commit memory page by page. Any failure in
// shmem_get_inode is reported as -ENOSPC.
int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    dir_changed(dir, kDirentSize);
    d_instantiate(dentry, inode);
    dget(dentry); // pinned until unlinked
    return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return shmem_mknod(dir, dentry, (umode_t)(mode | S_IFREG), 0);
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(dir, dentry, (umode_t)(mode | S_IFDIR), 0);
    if (error)
        return error;
    // The parent gains a link for each subdirectory; shmem_rmdir takes it back.
    inc_nlink(dir);
    return 0;
}

// An unnamed file: no entry is added, so the directory's size is untouched.
int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    if (!d_tmpfile)
        return -EOPNOTSUPP;
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    d_tmpfile(dentry, inode);
    return 0;
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    // Each extra link takes an inode slot; shmem_unlink returns it while other links remain.
    int ret = shmem_reserve_inode(inode->i_sb);
    if (ret)
        return ret;
    dir_changed(dir, kDirentSize);
    inode->i_ctime = dir->i_ctime;
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    // The last link's slot comes back at eviction through shmem_evict_inode, not here.
    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb);
    dir_changed(dir, -(int)kDirentSize);
    inode->i_ctime = dir->i_ctime;
    drop_nlink(inode);
    dput(dentry); // the pin of creation
    return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    // One link off the child and one off the parent; shmem_unlink drops the child's last.
    drop_nlink(dentry->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry)
{
    struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    // shmem_mknod takes its own reference, so the allocation's is dropped either way.
    int error = shmem_mknod(old_dir, whiteout, S_IFCHR | kWhiteoutMode, kWhiteoutDev);
    dput(whiteout);
    if (error)
        return error;
    // The old name must stay visible to lookups until the rename's d_move
    // replaces it; the whiteout goes in under it.
    d_rehash(whiteout);
    return 0;
}

int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags)
{
    struct inode *inode = old_dentry->d_inode;
    int they_are_dirs = S_ISDIR(inode->i_mode);

    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    // An exchange keeps every directory's entry count, so sizes stay; link counts move only when a
    // directory and a non-directory swap between different parents.
    if (flags & RENAME_EXCHANGE) {
        bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
        bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
        if (old_dir != new_dir && old_is_dir != new_is_dir) {
            if (old_is_dir) {
                drop_nlink(old_dir);
                inc_nlink(new_dir);
            } else {
                drop_nlink(new_dir);
                inc_nlink(old_dir);
            }
        }
        old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
            old_dentry->d_inode->i_ctime = new_dentry->d_inode->i_ctime = current_time(old_dir);
        return 0;
    }
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        int error = shmem_whiteout(old_dir, old_dentry);
        if (error)
            return error;
    }
    // An existing target is unlinked; for directories the target loses its remaining link and
    // old_dir the link of the directory moving away, new_dir keeping the one it had for the
    // target.
    if (new_dentry->d_inode) {
        (void)shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    // One entry moves; with old_dir equal to new_dir this nets to zero.
    old_dir->i_size -= kDirentSize;
    new_dir->i_size += kDirentSize;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
        current_time(old_dir);
    return 0;
}

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    // len counts the terminating NUL; i_size does not.
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    inode->i_size = (loff_t)(len - 1);
    // Short targets live in kmalloc'd memory, freed in shmem_destroy_callback after an RCU grace
    // period; long ones in page 0 of the inode's cache.
    if (len <= kShortSymlinkLen) {
        inode->i_link = (char *)kmemdup(symname, len, GFP_KERNEL);
        if (!inode->i_link) {
            iput(inode);
            return -ENOMEM;
        }
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        inode->i_mapping->m_gfp = GFP_USER; // kept out of high memory
        inode->i_mapping->m_ops = &shmem_aops_table;
        struct page *page;
        int error = shmem_getpage(inode, 0, &page, SHMEM_GET_WRITE);
        if (error) {
            iput(inode);
            return error;
        }
        inode->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(page), symname, len);
        SetPageUptodate(page);
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
    }
    dir_changed(dir, kDirentSize);
    d_instantiate(dentry, inode);
    dget(dentry);
    return 0;
}

// The delayed release of shmem_get_link: drops the page reference taken there.
void shmem_put_link(void *arg)
{
    struct page *page = (struct page *)arg;
    mark_page_accessed(page);
    put_page(page);
}

const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_release *done)
{
    struct page *page = nullptr;
    // A null dentry means a lookup that must not sleep: only an already cached, up-to-date page
    // will do, otherwise -ECHILD asks for a retry that may.
    if (!dentry) {
        page = find_get_page(inode->i_mapping, 0);
        if (!page)
            return (const char *)ERR_PTR(-ECHILD);
        if (!PageUptodate(page)) {
            put_page(page);
            return (const char *)ERR_PTR(-ECHILD);
        }
    } else {
        int error = shmem_getpage(inode, 0, &page, SHMEM_GET_READ);
        if (error)
            return (const char *)ERR_PTR(error);
        // A hole where the target should be.
        if (!page)
            return (const char *)ERR_PTR(-EIO);
        unlock_page(page);
    }
    // The returned address stays valid until the release drops the reference.
    set_delayed_release(done, shmem_put_link, page);
    return (const char *)page_address(page);
}

int shmem_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = path->dentry->d_inode;
    struct shmem_inode *info = SHMEM_I(inode);
    // The recount and its lock happen only when the counts disagree.
    if (info->alloced - info->swapped != inode->i_mapping->m_nr_pages) {
        spin_lock_irq(&info->lock);
        shmem_recalc_inode(inode);
        spin_unlock_irq(&info->lock);
    }
    if (generic_fillattr)
        generic_fillattr(inode, stat);
    return 0;
}

ssize_t shmem_listxattr(struct dentry *, char *, size_t) { return 0; }

// ------------------------------------------------------------ mount options

bool parse_id(const char *value, unsigned long *out)
{
    // Accepts only a non-empty string that simple_strtoul reads to its end, the base taken from
    // its prefix.
    char *rest;
    *out = simple_strtoul(value, &rest, 0);
    // Ids map one to one in the initial namespace; -1 has no mapping.
    return !*rest && *value && *out != (unsigned long)INVALID_UID;
}

} // namespace

// Parses comma-separated name=value options in place, writing NULs into the string. Limits apply
// at mount and remount; mode, uid and gid only at mount and are skipped on remount. Returns 0, or
// 1 after printing why.
extern "C" int shmem_parse_options(char *options, struct shmem_sb *sbinfo, bool remount)
{
    char *this_char, *value, *rest;
    while (options) {
        this_char = options;
        // A comma before a digit belongs to the value (a node list).
        for (;;) {
            options = strchr(options, ',');
            if (!options)
                break;
            options++;
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        // Empty segments, as from two commas in a row, are skipped.
        if (!*this_char)
            continue;
        value = strchr(this_char, '=');
        if (value) {
            *value++ = 0;
        } else {
            printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
            return 1;
        }

        if (!strcmp(this_char, "size")) {
            unsigned long long size = memparse(value, &rest);
            // A percentage is of RAM: 50% with 1000 pages of RAM is 50 pages' worth of bytes times
            // 1000 divided by 100, 500 pages, so max_blocks becomes 500.
            if (*rest == '%') {
                size <<= PAGE_SHIFT;
                size *= totalram_pages;
                size = div_u64(size, 100);
                rest++;
            }
            if (*rest)
                goto bad_val;
            sbinfo->max_blocks = (unsigned long)DIV_ROUND_UP(size, PAGE_SIZE);
        } else if (!strcmp(this_char, "nr_blocks")) {
            sbinfo->max_blocks = (unsigned long)memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "nr_inodes")) {
            sbinfo->max_inodes = (unsigned long)memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "mode")) {
            if (remount)
                continue;
            sbinfo->mode = (umode_t)(simple_strtoul(value, &rest, 8) & 07777);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "uid")) {
            if (remount)
                continue;
            unsigned long id;
            if (!parse_id(value, &id))
                goto bad_val;
            sbinfo->uid = (uid_t)id;
        } else if (!strcmp(this_char, "gid")) {
            if (remount)
                continue;
            unsigned long id;
            if (!parse_id(value, &id))
                goto bad_val;
            sbinfo->gid = (gid_t)id;
        } else {
            printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
            return 1;
        }
    }
    sbinfo->mpol = nullptr;
    return 0;

bad_val:
    printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
    return 1;
}

namespace {

// shmem_show_options compares with these defaults to print only changed limits.
unsigned long default_max_blocks(void) { return totalram_pages / 2; }
unsigned long default_max_inodes(void) { return min(totalram_pages, totalram_pages / 2); }

// A limit of zero means none and is reported as zero; free blocks use the exact sum of the per-CPU
// counter.
int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct shmem_sb *sbinfo = SHMEM_SB(dentry->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    buf->f_blocks = buf->f_bfree = buf->f_bavail = 0;
    buf->f_files = buf->f_ffree = 0;
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree =
            sbinfo->max_blocks - (unsigned long)percpu_counter_sum(&sbinfo->used_blocks);
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    return 0;
}

int shmem_remount_fs(struct super_block *sb, int *flags, char *data)
{
    struct shmem_sb *sbinfo = SHMEM_SB(sb);
    // Options are parsed into a copy, so a bad one changes nothing.
    struct shmem_sb config = *sbinfo;
    config.mpol = nullptr;
    if (shmem_parse_options(data, &config, true))
        return -EINVAL;
    int error = -EINVAL;
    spin_lock(&sbinfo->stat_lock);
    // Inodes in use: with max 100 and 30 free, 70; a new limit of 60 is refused, one of 80 leaves
    // 10 free.
    unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
    if (percpu_counter_compare(&sbinfo->used_blocks, (s64)config.max_blocks) > 0)
        goto out;
    if (config.max_inodes < inodes)
        goto out;
    // Counts are not kept while a limit is off, so none can be turned on.
    if (config.max_blocks && !sbinfo->max_blocks)
        goto out;
    if (config.max_inodes && !sbinfo->max_inodes)
        goto out;
    error = 0;
    sbinfo->huge = config.huge;
    sbinfo->max_blocks = config.max_blocks;
    sbinfo->max_inodes = config.max_inodes;
    sbinfo->free_inodes = config.max_inodes - inodes;
out:
    spin_unlock(&sbinfo->stat_lock);
    return error;
}

int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
    struct shmem_sb *sbinfo = SHMEM_SB(root->d_sb);
    if (sbinfo->max_blocks != default_max_blocks())
        seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
    if (sbinfo->max_inodes != default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
        seq_printf(seq, ",mode=%03ho", sbinfo->mode);
    if (sbinfo->uid != 0)
        seq_printf(seq, ",uid=%u", sbinfo->uid);
    if (sbinfo->gid != 0)
        seq_printf(seq, ",gid=%u", sbinfo->gid);
    return 0;
}

// Also used by shmem_fill_super to undo a failed mount.
void shmem_put_super(struct super_block *sb)
{
    struct shmem_sb *sbinfo = SHMEM_SB(sb);
    percpu_counter_destroy(&sbinfo->used_blocks);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

// The VFS inode is embedded in shmem_inode; SHMEM_I gets back from one to the other.
struct inode *shmem_alloc_inode(struct super_block *sb)
{
    struct shmem_inode *info = (struct shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
    return info ? &info->vfs_inode : nullptr;
}

// Runs after an RCU grace period, so a lookup still reading a short symlink's i_link under RCU
// finishes first.
void shmem_destroy_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

void shmem_destroy_inode(struct inode *inode)
{
    if (S_ISREG(inode->i_mode) && inode->i_acl && inode->i_acl != ACL_NOT_CACHED)
        inode->i_acl = nullptr;
    call_rcu(&inode->i_rcu, shmem_destroy_callback);
}

// Slab constructor: runs when an object is created in the cache, not on each allocation.
void shmem_init_inode(void *foo)
{
    struct shmem_inode *info = (struct shmem_inode *)foo;
    inode_init_once(&info->vfs_inode);
}

struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

} // namespace

extern "C" {

// The internal kernel mount gets no block or inode limits and is marked MS_NOUSER; user mounts
// start at the defaults and apply their options. stat_lock and free_inodes are ready before the
// root inode takes the first slot.
int shmem_fill_super(struct super_block *sb, void *data, int silent)
{
    struct shmem_sb *sbinfo = (struct shmem_sb *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
    if (!sbinfo)
        return -ENOMEM;
    const struct cred *cred = current_cred();
    sbinfo->mode = S_IRWXUGO | S_ISVTX;
    sbinfo->uid = cred ? cred->fsuid : 0;
    sbinfo->gid = cred ? cred->fsgid : 0;
    sb->s_fs_info = sbinfo;
    int err = -EINVAL;

    if (!(sb->s_flags & MS_KERNMOUNT)) {
        sbinfo->max_blocks = default_max_blocks();
        sbinfo->max_inodes = default_max_inodes();
        if (shmem_parse_options((char *)data, sbinfo, false))
            goto failed;
    } else {
        sb->s_flags |= MS_NOUSER;
    }
    sb->s_flags |= MS_NOSEC;
    spin_lock_init(&sbinfo->stat_lock);
    err = -ENOMEM;
    if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
        goto failed_counter;
    // Set after parsing, so the free count starts at the limit the options chose.
    sbinfo->free_inodes = sbinfo->max_inodes;
    spin_lock_init(&sbinfo->shrinklist_lock);
    INIT_LIST_HEAD(&sbinfo->shrinklist);

    sb->s_maxbytes = kMaxBytes;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops_table;
    sb->s_time_gran = 1;
    sb->s_flags |= MS_POSIXACL;

    {
        struct inode *inode = shmem_get_inode(sb, nullptr, (umode_t)(S_IFDIR | sbinfo->mode), 0, VM_NORESERVE);
        if (!inode)
            goto failed;
        // The root belongs to the uid and gid from the options or the mounting task.
        inode->i_uid = sbinfo->uid;
        inode->i_gid = sbinfo->gid;
        sb->s_root = d_make_root(inode);
        if (!sb->s_root)
            goto failed;
    }
    return 0;

// When the counter could not be set up, only the record is freed.
failed_counter:
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
    return err;
failed:
    shmem_put_super(sb);
    return err;
}

struct file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// Does nothing if already done. On failure everything is undone, the cache pointer reset so a
// later call tries again, and shm_mnt holds the error.
int shmem_init(void)
{
    if (shmem_inode_cachep)
        return 0;
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode), 0,
                                           CF_PANIC | CF_ACCOUNT, shmem_init_inode);
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        printk(KERN_ERR "Could not register tmpfs\n");
        goto out2;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR_OR_NULL(shm_mnt)) {
        error = shm_mnt ? (int)PTR_ERR(shm_mnt) : -ENOMEM;
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        goto out1;
    }
    return 0;

out1:
    unregister_filesystem(&shmem_fs_type);
out2:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shm_mnt = (struct vfsmount *)ERR_PTR(error);
    return error;
}

// fsync has nothing to do: the data lives only in memory.
const struct file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .splice_read = generic_file_splice_read,
    .splice_write = iter_file_splice_write,
    .fallocate = shmem_fallocate,
};

} // extern "C"

namespace {

const struct super_operations shmem_ops_table = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

// Dirtying a page does not queue it for writeback.
const struct address_space_operations shmem_aops_table = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = generic_error_remove_page,
};

const struct vm_operations shmem_vm_ops_table = {
    .fault = shmem_fault,
};

const struct inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .setattr = shmem_setattr,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
};

const struct inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};

const struct inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .listxattr = shmem_listxattr,
};

const struct inode_operations shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .listxattr = shmem_listxattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .listxattr = shmem_listxattr,
};

} // namespace

const struct vm_operations *const shmem_vm_ops = &shmem_vm_ops_table;
