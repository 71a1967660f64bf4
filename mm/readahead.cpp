// Readahead: file pages read into the page cache before they are asked
// for, in windows that grow while access stays sequential.
#include <karvo/backing-dev.h>
#include <karvo/compiler.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>

#include "readahead_window.h"

extern "C" {
// Both are weak, so either may be absent from the image; SyS_readahead tests each pointer before
// calling it.
struct file *fget(unsigned int fd) __weak;
void fput(struct file *file) __weak;
}

namespace {

// Upper bound on pages per __do_page_cache_readahead call from force_page_cache_readahead; a
// 1300-page request goes out as 512, 512 and 276.
constexpr unsigned long kForceChunk = 512; // 2 MiB per pass
// Added to the mapping's own flags: allocations fail fast and quietly, and a failure just ends the
// batch early at the alloc_pages check.
constexpr gfp_t kReadaheadGfp = __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN;

// The largest transfer of the file's device, in pages.  Backing devices are
// not in the image: no file has one, so a request is bounded by its window.
unsigned long max_io_pages(struct address_space *mapping) { return 0; }

// Starts I/O on a list of new pages, taking them from the tail: list_add put each at the head, so
// the tail holds the lowest index and pages go out in ascending order.
void read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned nr_pages,
                gfp_t gfp)
{
    if (mapping->m_ops->readpages) {
        mapping->m_ops->readpages(filp, mapping, pages, nr_pages);
        // Whatever readpages leaves on the list still carries its allocation reference, which is
        // dropped here.
        while (!list_empty(pages)) {
            struct page *page = list_entry(pages->prev, struct page, lru);
            list_del(&page->lru);
            put_page(page);
        }
        return;
    }
    while (!list_empty(pages)) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        // A page is read only if it entered the cache; put_page drops the allocation's reference
        // whether or not the insert succeeded.
        if (!add_to_page_cache_lru(page, mapping, page->index, gfp))
            mapping->m_ops->readpage(filp, page);
        put_page(page);
    }
}

} // namespace

extern "C" {

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
    // The default window is the device's; memory filesystems have none.
    ra->win_max = (u32)inode_to_bdi(mapping->m_host)->readahead_pages;
    // -1 marks that no read position is known yet.
    ra->last_pos = -1;
}

int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                              unsigned long nr_to_read, unsigned long lookahead_size)
{
    struct inode *inode = mapping->m_host;
    loff_t isize = i_size_read(inode);
    // An empty file has no last page for end_index, so nothing is read.
    if (isize == 0)
        return 0;
    // Index of the file's last page: with 4 KiB pages a 4097-byte file gives 1, so pages 0 and 1
    // may be read.
    pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
    gfp_t gfp = mapping->m_gfp | kReadaheadGfp;
    LIST_HEAD(page_pool);
    unsigned nr_pages = 0;
    for (unsigned long i = 0; i < nr_to_read; i++) {
        pgoff_t index = offset + i;
        if (index > end_index)
            break;
        rcu_read_lock();
        void *entry = radix_tree_lookup(&mapping->m_pages, index);
        rcu_read_unlock();
        // A real cached page is skipped and the loop goes on; an exceptional entry counts as a
        // hole and is filled.
        if (entry && !radix_tree_exceptional_entry(entry))
            continue;
        struct page *page = alloc_pages(gfp, 0);
        if (!page)
            break;
        page->index = index;
        list_add(&page->lru, &page_pool);
        // Marks the first page of the lookahead part, whose later hit starts the async read; with
        // nr_to_read 32 and lookahead_size 8 it is the page at i 24, and lookahead_size 0 marks
        // none.
        if (i == nr_to_read - lookahead_size)
            SetPageReclaim(page);
        nr_pages++;
    }
    if (nr_pages)
        read_pages(mapping, filp, &page_pool, nr_pages, gfp);
    return (int)nr_pages;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                               unsigned long nr_to_read)
{
    if (unlikely(!mapping->m_ops->readpage && !mapping->m_ops->readpages))
        return -EINVAL;
    // Bounded by the larger of the device's transfer size and the file's window.
    unsigned long limit = max(max_io_pages(mapping), (unsigned long)filp->f_ra.win_max);
    nr_to_read = min(nr_to_read, limit);
    while (nr_to_read) {
        unsigned long chunk = min(nr_to_read, kForceChunk);
        int err = __do_page_cache_readahead(mapping, filp, offset, chunk, 0);
        if (err < 0)
            return err;
        offset += chunk;
        nr_to_read -= chunk;
    }
    return 0;
}

} // extern "C"

namespace {

// Picks the window for a read of req_size pages at offset, updates ra, and submits it; the return
// is the page count __do_page_cache_readahead reports.
unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                 bool hit_readahead_marker, pgoff_t offset, unsigned long req_size)
{
    using namespace readahead;
    unsigned long max = ra->win_max;
    if (req_size > max && max_io_pages(mapping) > max)
        max = min(req_size, max_io_pages(mapping));

    if (!offset)
        goto initial;
    // A hit on the async mark or just past the window means sequential access, so the window moves
    // on and grows; start 0, size 16, async 12 with max 128 and a read at 4 give start 16, size
    // 32, async 32.
    if (offset == (pgoff_t)ra->win_start + ra->win_size - ra->win_async ||
        offset == (pgoff_t)ra->win_start + ra->win_size) {
        ra->win_start += ra->win_size;
        ra->win_size = (u32)next_size(ra->win_size, max);
        ra->win_async = ra->win_size;
        goto readit;
    }
    if (hit_readahead_marker) {
        rcu_read_lock();
        // A marker hit that matches no window restarts it at the first uncached page after offset,
        // if one lies within max.
        pgoff_t start = page_cache_next_hole(mapping, offset + 1, max);
        rcu_read_unlock();
        if (!start || start - offset > max)
            return 0;
        ra->win_start = (u32)start;
        ra->win_size = (u32)(start - offset);
        ra->win_size += (u32)req_size;
        ra->win_size = (u32)next_size(ra->win_size, max);
        ra->win_async = ra->win_size;
        goto readit;
    }
    if (req_size > max)
        goto initial;
    // Same page as the last read or the next one: the unsigned difference is 0 or 1, and any
    // earlier offset wraps to a large value.
    if (offset - (pgoff_t)(ra->last_pos >> PAGE_SHIFT) <= 1ul)
        goto initial;
    {
        // Context readahead: a run of cached pages just before the miss
        // is a stream this file's window lost track of.
        rcu_read_lock();
        pgoff_t hole = page_cache_prev_hole(mapping, offset - 1, max);
        rcu_read_unlock();
        // Count of cached pages directly before offset; when it reaches back to the file's start
        // (size >= offset) the window is doubled.
        unsigned long size = offset - 1 - hole;
        if (size <= req_size)
            return (unsigned long)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);
        if (size >= offset)
            size *= 2;
        ra->win_start = (u32)offset;
        ra->win_size = (u32)min(size + req_size, max);
        // A lookahead of 1 puts the mark on the window's last page.
        ra->win_async = 1;
        goto readit;
    }
initial:
    ra->win_start = (u32)offset;
    // Example: req_size 4 with max 128 rounds to 4, at most 128/32, so the window is 16 and async
    // 12, marking offset+4, the first page past the request.
    ra->win_size = (u32)init_size(req_size, max);
    ra->win_async = ra->win_size > req_size ? (u32)(ra->win_size - req_size) : ra->win_size;
readit:
    // A window that would hit its own mark at once is enlarged first.
    if (offset == ra->win_start && ra->win_size == ra->win_async) {
        // Example: req_size 200 with max 128 gives a 128-page window whose async equals its size;
        // async stays 128 and size becomes 256.
        ra->win_async = (u32)next_size(ra->win_size, max);
        ra->win_size += ra->win_async;
    }
    return (unsigned long)__do_page_cache_readahead(mapping, filp, ra->win_start, ra->win_size, ra->win_async);
}

} // namespace

extern "C" {

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                               pgoff_t offset, unsigned long req_size)
{
    // A window of zero disables readahead for this file.
    if (!ra->win_max)
        return;
    // Random access reads only the request and leaves the window state unchanged.
    if (filp && (filp->f_mode & FMODE_RANDOM)) {
        (void)force_page_cache_readahead(mapping, filp, offset, req_size);
        return;
    }
    ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                struct page *page, pgoff_t offset, unsigned long req_size)
{
    if (!ra->win_max)
        return;
    if (PageWriteback(page))
        return;
    // Clears the mark so this page cannot trigger another async read.
    ClearPageReclaim(page);
    // Devices are never congested without backing devices in the image.
    ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

long SyS_readahead(int fd, loff_t offset, size_t count)
{
    if (!fget)
        return -EBADF;
    struct file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    // The result is -EBADF if the file is not open for reading, and -EINVAL if it has no mapping
    // or mapping operations.
    long ret = -EBADF;
    if (f->f_mode & FMODE_READ) {
        struct address_space *mapping = f->f_mapping;
        ret = -EINVAL;
        if (mapping && mapping->m_ops) {
            pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
            // Page of the last byte: offset 5000, count 5000 with 4 KiB pages gives pages 1 to 2,
            // len 2; count 0 at offset 8192 gives len 0 and reads nothing.
            pgoff_t end = (pgoff_t)((offset + (loff_t)count - 1) >> PAGE_SHIFT);
            unsigned long len = end - start + 1;
            ret = force_page_cache_readahead(mapping, f, start, len);
        }
    }
    if (fput)
        fput(f);
    return ret;
}

} // extern "C"
