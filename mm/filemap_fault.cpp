// Faults on mapped files: the page at the faulting offset comes from the
// page cache (read around the fault when it is not there), neighbours that
// are cached already are mapped without sleeping, and a shared mapping's
// first write to a page marks it dirty.
#include <karvo/compiler.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/pagemap.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>
#include <karvo/vmstat.h>

#include "filemap_internal.h"
#include "mm_regions.h"

extern "C" {
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                              unsigned long nr_to_read, unsigned long lookahead_size) __weak;
int file_update_time(struct file *file) __weak;
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
void file_accessed(struct file *file);
}

namespace {

// Once a file's miss count passes this, sync readahead stops reading around faults; the count is
// capped at kMissCeiling so that hits, which each take one off, can bring it back under this limit
// after a bounded run.
constexpr unsigned kMmapLotsaMisses = 100;
constexpr unsigned kMissCeiling = 1000;

// Rounds the size up to whole pages: with 4096-byte pages a 4097-byte file gives 2, so offset 1 is
// valid and offset 2 gets SIGBUS.
pgoff_t file_pages(struct inode *inode)
{
    return (pgoff_t)(((u64)i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Runs on a cache miss. Random-read mappings and a zero window read nothing, sequential mappings
// hand the whole window to the readahead code, and other mappings read a window centred on the
// fault unless misses dominate.
void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                            pgoff_t offset)
{
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VM_RAND_READ)
        return;
    if (!ra->win_max)
        return;
    if (vma->vm_flags & VM_SEQ_READ) {
        if (page_cache_sync_readahead)
            page_cache_sync_readahead(mapping, ra, file, offset, ra->win_max);
        return;
    }
    if (ra->mmap_misses < kMissCeiling)
        ra->mmap_misses++;
    // Mostly misses: the access is not local, reading around wastes I/O.
    if (ra->mmap_misses > kMmapLotsaMisses)
        return;
    // With win_max 32 and offset 100 the window starts at 84 and covers 84..115, with 8 passed as
    // the lookahead size; at offset 5 the start would be -11 and is clamped to 0.
    long start = (long)offset - (long)(ra->win_max / 2);
    ra->win_start = start < 0 ? 0 : (u32)start;
    ra->win_size = ra->win_max;
    ra->win_async = ra->win_max / 4;
    if (__do_page_cache_readahead)
        (void)__do_page_cache_readahead(mapping, file, ra->win_start, ra->win_size, ra->win_async);
}

// Runs on a hit. Each hit lowers the miss count, and a page with the reclaim flag set starts async
// readahead from that page.
void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                             struct page *page, pgoff_t offset)
{
    if (vma->vm_flags & VM_RAND_READ)
        return;
    if (ra->mmap_misses > 0)
        ra->mmap_misses--;
    if (PageReclaim(page) && page_cache_async_readahead)
        page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->win_max);
}

// Reads the page into the cache directly; 0 when it is there (or someone
// else put it there), else the error.
int page_cache_read(struct file *file, pgoff_t offset, gfp_t gfp)
{
    struct address_space *mapping = file->f_mapping;
    int ret;
    // A PAGE_OP_TRUNCATED result from readpage sends the loop round again with a freshly allocated
    // page.
    do {
        struct page *page = alloc_pages(gfp | __GFP_COLD, 0);
        if (!page)
            return -ENOMEM;
        // -EEXIST means the page was inserted by someone else first; it counts as success because
        // the caller looks the page up again.
        ret = add_to_page_cache_lru(page, mapping, offset, gfp & GFP_KERNEL);
        if (ret == 0)
            ret = mapping->m_ops->readpage(file, page);
        else if (ret == -EEXIST)
            ret = 0;
        // This function's reference is dropped on every path, including after -EEXIST and readpage
        // errors.
        put_page(page);
    } while (ret == PAGE_OP_TRUNCATED);
    return ret;
}

} // namespace

extern "C" {

// On success the page is left locked in vmf->page and FR_LOCKED is returned, plus FR_MAJOR if it
// had to be read. When lock_page_or_retry does not take the lock, the reference is dropped and
// FR_RETRY is returned.
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct file *file = vma->file;
    struct address_space *mapping = file->f_mapping;
    struct file_ra_state *ra = &file->f_ra;
    struct inode *inode = mapping->m_host;
    pgoff_t offset = vmf->pgoff;
    struct page *page;
    int error;
    int ret = 0;

    if (unlikely(offset >= file_pages(inode)))
        return FR_SIGBUS;

    page = find_get_page(mapping, offset);
    // On a hit with FF_TRIED set, neither readahead path runs and mmap_misses is left as it is.
    if (likely(page) && !(vmf->flags & FF_TRIED)) {
        do_async_mmap_readahead(vma, ra, file, page, offset);
    } else if (!page) {
        do_sync_mmap_readahead(vma, ra, file, offset);
        count_vm_event(PGMAJFAULT);
        ret = FR_MAJOR;
    // Re-entered after reading the page in, after finding it moved, and after a re-read; ret keeps
    // FR_MAJOR across these passes.
    retry_find:
        page = find_get_page(mapping, offset);
        if (!page)
            goto no_cached_page;
    }

    if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
        put_page(page);
        return ret | FR_RETRY;
    }
    // The page was truncated or moved to another mapping while the lock was awaited, so it is
    // looked up again.
    if (unlikely(page->mapping != mapping)) {
        unlock_page(page);
        put_page(page);
        goto retry_find;
    }
    if (unlikely(!PageUptodate(page)))
        goto page_not_uptodate;

    // The size may have shrunk while the page was being locked.
    if (unlikely(offset >= file_pages(inode))) {
        unlock_page(page);
        put_page(page);
        return FR_SIGBUS;
    }
    vmf->page = page;
    return ret | FR_LOCKED;

no_cached_page:
    // A result of zero or more also covers the page being inserted by someone else; either way the
    // page is looked up again.
    error = page_cache_read(file, offset, vmf->gfp_mask);
    if (error >= 0)
        goto retry_find;
    if (error == -ENOMEM)
        return FR_OOM;
    return FR_SIGBUS;

page_not_uptodate:
    // An earlier read failed: try once more before giving up.
    ClearPageError(page);
    // readpage gets the page still locked, and success only means the read has started, so the
    // code waits for the unlock and then checks PageUptodate.
    error = mapping->m_ops->readpage(file, page);
    if (!error) {
        wait_on_page_locked(page);
        if (!PageUptodate(page))
            error = -EIO;
    }
    put_page(page);
    if (!error || error == PAGE_OP_TRUNCATED)
        goto retry_find;
    // A failed re-read cuts the readahead window to a quarter: 32 becomes 8, and 2 becomes 0,
    // which turns sync readahead off.
    ra->win_max /= 4;
    return FR_SIGBUS;
}

// Maps already cached pages from start_pgoff to end_pgoff inclusive under RCU, without sleeping.
// It skips pages that are not up to date, marked for reclaim, locked by others, truncated or past
// EOF, and counts each mapped page as a hit.
void filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
    struct radix_tree_iter iter;
    void **slot;
    struct file *file = vmf->vma->file;
    struct address_space *mapping = file->f_mapping;
    pgoff_t last_pgoff = start_pgoff;
    rcu_read_lock();
    radix_tree_for_each_slot(slot, &mapping->m_pages, &iter, start_pgoff) {
        if (iter.index > end_pgoff)
            break;
    repeat:
        struct page *page = (struct page *)radix_tree_deref_slot(slot);
        if (unlikely(!page))
            goto next;
        if (radix_tree_exception(page)) {
            if (radix_tree_deref_retry(page)) {
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            goto next;
        }
        // The speculative get fails when the page is being freed; the slot is then read again.
        if (!page_cache_get_speculative(page))
            goto repeat;
        // The slot may have been reused before the reference was taken; the reference is dropped
        // and the slot is re-read.
        if (unlikely(page != *slot)) {
            put_page(page);
            goto repeat;
        }
        if (!PageUptodate(page) || PageReclaim(page))
            goto skip;
        if (!trylock_page(page))
            goto skip;
        if (page->mapping != mapping || !PageUptodate(page) ||
            page->index >= file_pages(mapping->m_host))
            goto unlock;
        if (file->f_ra.mmap_misses > 0)
            file->f_ra.mmap_misses--;
        // Moves address and pte forward by the gap since the last mapped page: from index 10 to 13
        // is 3 pages, which is 12288 bytes with 4096-byte pages.
        vmf->address += (iter.index - last_pgoff) << PAGE_SHIFT;
        if (vmf->pte)
            vmf->pte += iter.index - last_pgoff;
        last_pgoff = iter.index;
        // On failure the page is unlocked and released; on success it is only unlocked, keeping
        // the reference taken above.
        if (alloc_set_pte(vmf, nullptr, page))
            goto unlock;
        unlock_page(page);
        goto next;
    unlock:
        unlock_page(page);
    skip:
        put_page(page);
    next:
        // end_pgoff is inclusive, so the walk stops here instead of fetching a slot beyond it.
        if (iter.index == end_pgoff)
            break;
    }
    rcu_read_unlock();
}

// Holds the page-fault freeze level for the whole call. It returns the page locked with FR_LOCKED,
// or FR_NOPAGE with the page unlocked when it left the file's mapping.
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->file);
    int ret = FR_LOCKED;

    __sb_start_write(inode->i_sb, SB_FREEZE_PAGEFAULT, true);
    if (file_update_time)
        (void)file_update_time(vma->file);
    lock_page(page);
    if (page->mapping != inode->i_mapping) {
        unlock_page(page);
        ret = FR_NOPAGE;
        goto out;
    }
    // Dirty while the freeze level is held, so that a freeze waits for it.
    set_page_dirty(page);
    wait_for_stable_page(page);
out:
    __sb_end_write(inode->i_sb, SB_FREEZE_PAGEFAULT);
    return ret;
}

const struct vm_operations generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    // Without readpage, filemap_fault could not fill a page, so the mapping is refused.
    if (!file->f_mapping->m_ops->readpage)
        return -ENOEXEC;
    file_accessed(file);
    vma->ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
    // A shared mapping that may become writable would write to the file, so only private or
    // never-writable mappings get through.
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}

} // extern "C"
