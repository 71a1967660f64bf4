// Buffered reads and writes between user buffers and a file's page cache,
// the write checks against the size limits, direct I/O kept coherent with
// the cache, and the one-page synchronous reader for metadata.
//
// Reads take no inode lock: they trust the page lock and the up-to-date
// bit, and read the file size only once the page is known up to date, so
// that a racing truncation or extension is seen consistently for the bytes
// copied.  Writes are serialised by i_rwsem.
#include <asm/cacheflush.h>
#include <asm/current.h>
#include <karvo/errno.h>
#include <karvo/err.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/pagemap.h>
#include <karvo/resource.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/uio.h>

#include "filemap_internal.h"

#define MAX_NON_LFS 0x7FFFFFFFLL
// The file-size limit that means no limit.
#define FSIZE_UNLIMITED 0x7FFFFFFFUL

extern "C" {

// Positive while the file has writable user mappings. Readers and writers then flush the page's
// data cache before copying, so that the copy works on data stored through those mappings.
static inline bool mapping_writably_mapped(struct address_space *mapping)
{
    return atomic_read(&mapping->m_writable_maps) > 0;
}

// Updates the access time through the touch_atime hook unless the file was opened with O_NOATIME.
// When the hook is absent, nothing happens. do_generic_file_read calls this on every exit through
// out, even when nothing was copied.
void file_accessed(struct file *file)
{
    if (file->f_flags & O_NOATIME)
        return;
    if (touch_atime)
        touch_atime(&file->f_path);
}

// A read error shrinks the file's readahead window to a quarter.
static void shrink_readahead_size_eio(struct file_ra_state *ra)
{
    ra->win_max /= 4;
}

// Copies from the page cache into iter, one page per pass, starting at *ppos; written is what an
// earlier stage (a short direct read) already moved, and it is added to. A missing page is read
// ahead, or else allocated, inserted and read through readpage; a page that is not up to date is
// waited on or read again. On exit, *ppos and the readahead state record where copying stopped.
// The total is returned, or the error only when nothing at all was copied.
static ssize_t do_generic_file_read(struct file *file, loff_t *ppos, struct iov_iter *iter, ssize_t written)
{
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->m_host;
    struct file_ra_state *ra = &file->f_ra;
    loff_t maxbytes = inode->i_sb->s_maxbytes;
    int error = 0;
    struct page *page = nullptr;
    loff_t isize;
    pgoff_t end_index;
    unsigned long nr, ret;

    // At or past the superblock limit nothing is read: the earlier total comes back and *ppos is
    // left as it was.
    if (unlikely(*ppos >= maxbytes))
        return written;
    // A limit that fits in 32 bits caps the request length at the limit itself, not at the room
    // left after *ppos.
    if (maxbytes <= 0xFFFFFFFFLL && (u64)maxbytes < iter->count)
        iter->count = (size_t)maxbytes;

    pgoff_t index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    pgoff_t prev_index = (pgoff_t)(ra->last_pos >> PAGE_CACHE_SHIFT);
    unsigned prev_offset = (unsigned)(ra->last_pos & (PAGE_CACHE_BYTES - 1));
    // last_index is one past the last page the request touches. With PAGE_CACHE_BYTES 4096, *ppos
    // 5000 and count 100, index is 1 and last_index is (5000 + 100 + 4095) >> 12 = 2, so readahead
    // is asked for 1 page.
    pgoff_t last_index = (pgoff_t)((*ppos + (loff_t)iter->count + PAGE_CACHE_BYTES - 1) >> PAGE_CACHE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & (PAGE_CACHE_BYTES - 1));

    for (;;) {
        cond_resched();
    find_page:
        if (fatal_signal_pending(current)) {
            error = -EINTR;
            goto out;
        }
        // The lookup takes a reference, and every path below drops it with put_page before looping
        // or leaving.
        page = find_get_page(mapping, index);
        if (!page) {
            // Without readahead the page alone is read below.
            if (page_cache_sync_readahead) {
                page_cache_sync_readahead(mapping, ra, file, index, last_index - index);
                page = find_get_page(mapping, index);
            }
            if (unlikely(!page))
                goto no_cached_page;
        }
        if (PageReclaim(page) && page_cache_async_readahead)
            page_cache_async_readahead(mapping, ra, file, page, index, last_index - index);
        if (!PageUptodate(page)) {
            error = wait_on_page_locked_killable(page);
            if (unlikely(error))
                goto readpage_error;
            if (PageUptodate(page))
                goto page_ok;
            // The partial check is tried only when all of these hold: blocks are smaller than a
            // page, the filesystem supplies the check, the target is not a pipe, the page lock can
            // be had without waiting, and the page is still in the mapping. If the blocks under
            // the requested bytes are up to date, the copy goes ahead from a page that is not
            // wholly up to date.
            if (inode->i_blkbits == PAGE_CACHE_SHIFT || !mapping->m_ops->is_partially_uptodate)
                goto page_not_up_to_date;
            if (iov_iter_type(iter) == ITER_PIPE)
                goto page_not_up_to_date;
            if (!trylock_page(page))
                goto page_not_up_to_date;
            if (!page->mapping)
                goto page_not_up_to_date_locked;
            if (!mapping->m_ops->is_partially_uptodate(page, offset, iter->count))
                goto page_not_up_to_date_locked;
            unlock_page(page);
        }
    page_ok:
        isize = i_size_read(inode);
        // With isize 5000 and 4096-byte pages, end_index is 4999 >> 12 = 1. An empty file, or an
        // index past the last page, ends the read at once.
        end_index = (pgoff_t)((isize - 1) >> PAGE_CACHE_SHIFT);
        if (unlikely(!isize || index > end_index)) {
            put_page(page);
            goto out;
        }
        nr = PAGE_CACHE_BYTES;
        if (index == end_index) {
            // The last page holds (4999 & 4095) + 1 = 904 valid bytes in that example, so an
            // offset of 904 or more in it copies nothing and ends the read.
            nr = (unsigned long)((isize - 1) & (PAGE_CACHE_BYTES - 1)) + 1;
            if (nr <= offset) {
                put_page(page);
                goto out;
            }
        }
        nr -= offset;
        if (mapping_writably_mapped(mapping))
            __flush_dcache_page(page);
        // A re-read of the place the last read ended is no new access.
        if (prev_index != index || offset != prev_offset)
            mark_page_accessed(page);
        prev_index = index;

        // copy_page_to_iter may copy less than nr when the user buffer faults. When offset reaches
        // the page end (for example 4000 + 96 = 4096), index moves on by one and offset wraps to
        // 0.
        ret = copy_page_to_iter(page, offset, nr, iter);
        offset += ret;
        index += (pgoff_t)(offset >> PAGE_CACHE_SHIFT);
        offset &= PAGE_CACHE_BYTES - 1;
        prev_offset = (unsigned)offset;
        put_page(page);
        written += (ssize_t)ret;
        if (!iov_iter_count(iter))
            goto out;
        // A short copy with bytes still wanted means the user side faulted, so the error is
        // -EFAULT; the bytes already copied are still what gets returned.
        if (ret < nr) {
            error = -EFAULT;
            goto out;
        }
        continue;

    page_not_up_to_date:
        // Waits for the page lock and gives up on a fatal signal. By the time the lock is held,
        // the page may have been read, truncated or left failed.
        error = lock_page_killable(page);
        if (unlikely(error))
            goto readpage_error;
    page_not_up_to_date_locked:
        if (!page->mapping) {
            // Truncated while we waited for the lock.
            unlock_page(page);
            put_page(page);
            continue;
        }
        if (PageUptodate(page)) {
            unlock_page(page);
            goto page_ok;
        }
    readpage:
        ClearPageError(page);
        // PAGE_OP_TRUNCATED means the page left the mapping, so the reference is dropped and the
        // lookup restarts without reporting an error.
        error = mapping->m_ops->readpage(file, page);
        if (unlikely(error)) {
            if (error == PAGE_OP_TRUNCATED) {
                put_page(page);
                error = 0;
                goto find_page;
            }
            goto readpage_error;
        }
        // The read may finish later, and taking the page lock waits for it. A page that is still
        // mapped but not up to date after that has failed, which shrinks the readahead window and
        // gives -EIO.
        if (!PageUptodate(page)) {
            error = lock_page_killable(page);
            if (unlikely(error))
                goto readpage_error;
            if (!PageUptodate(page)) {
                if (page->mapping == nullptr) {
                    // Invalidated meanwhile: look it up afresh.
                    unlock_page(page);
                    put_page(page);
                    goto find_page;
                }
                unlock_page(page);
                shrink_readahead_size_eio(ra);
                error = -EIO;
                goto readpage_error;
            }
            unlock_page(page);
        }
        goto page_ok;

    readpage_error:
        put_page(page);
        goto out;

    no_cached_page:
        // With no cached page, a fresh one is allocated and inserted at index. -EEXIST means
        // another task inserted one first, so the lookup is repeated instead of failing.
        page = page_cache_alloc_cold(mapping);
        if (!page) {
            error = -ENOMEM;
            goto out;
        }
        error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
        if (error) {
            put_page(page);
            if (error == -EEXIST) {
                error = 0;
                goto find_page;
            }
            goto out;
        }
        goto readpage;
    }

out:
    // The last position is kept for the next read's accessed-page check and for readahead; *ppos
    // becomes the byte after the last one copied.
    ra->last_pos = ((loff_t)prev_index << PAGE_CACHE_SHIFT) | prev_offset;
    *ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + (loff_t)offset;
    file_accessed(file);
    return written ? written : error;
}

// Direct reads first write back and wait on dirty cache pages in the range, then run direct_IO on
// a copy of iter and advance the real iterator by what it returned. Requests without IOCB_DIRECT
// go straight to the cached path, as does the rest of a short direct read, and the cached path
// adds to the direct count. An empty request returns 0 without touching the access time.
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    struct file *file = iocb->ki_filp;
    ssize_t retval = 0;
    size_t count = iov_iter_count(iter);
    if (!count)
        return 0;

    if (iocb->ki_flags & IOCB_DIRECT) {
        struct address_space *mapping = file->f_mapping;
        struct inode *inode = mapping->m_host;
        // The size is sampled before the direct read, and it decides whether a short result means
        // the end of the file.
        loff_t size = i_size_read(inode);
        retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1);
        if (retval < 0)
            return retval;
        file_accessed(file);
        // A mapping without direct_IO refuses direct reads with -EINVAL, after the writeback and
        // the access-time update have already happened.
        if (!mapping->m_ops->direct_IO)
            return -EINVAL;
        struct iov_iter data = *iter;
        retval = mapping->m_ops->direct_IO(iocb, &data);
        if (retval < 0)
            return retval;
        iocb->ki_pos += retval;
        iov_iter_advance(iter, (size_t)retval);
        // A short direct read before the end goes on through the cache.
        if (!iov_iter_count(iter) || iocb->ki_pos >= size)
            return retval;
    }
    return do_generic_file_read(file, &iocb->ki_pos, iter, retval);
}

// Returns how many bytes the write may go on with, shrinking from->count to fit, or -EFBIG when
// pos is already at a limit. Three limits apply in turn: the RLIMIT_FSIZE soft limit, MAX_NON_LFS
// for files without O_LARGEFILE, and the superblock's s_maxbytes. With IOCB_APPEND, pos first
// moves to the current size, so that size must not change until the write is done.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->m_host;
    unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;

    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    loff_t pos = iocb->ki_pos;

    // With a limit of 1000, pos 900 and 500 bytes asked, the count becomes 100. At pos 1000 the
    // task gets SIGXFSZ and the write fails.
    if (limit != FSIZE_UNLIMITED) {
        if (pos >= (loff_t)limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if ((u64)((loff_t)limit - pos) < from->count)
            from->count = (size_t)((loff_t)limit - pos);
    }
    // MAX_NON_LFS is the highest size a file without O_LARGEFILE may reach here. A write that
    // would cross it is clamped, and one starting at or past it fails with no signal.
    if (!(file->f_flags & O_LARGEFILE) && pos + (loff_t)from->count > MAX_NON_LFS) {
        if (pos >= MAX_NON_LFS)
            return -EFBIG;
        from->count = (size_t)(MAX_NON_LFS - pos);
    }
    loff_t maxbytes = inode->i_sb->s_maxbytes;
    if (unlikely(pos >= maxbytes))
        return -EFBIG;
    if ((u64)(maxbytes - pos) < from->count)
        from->count = (size_t)(maxbytes - pos);
    return (ssize_t)iov_iter_count(from);
}

// These two wrappers forward to the mapping's write_begin and write_end, in the same pairing
// generic_perform_write uses.
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata)
{
    return mapping->m_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata)
{
    return mapping->m_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

// Finds or creates the page at index and returns it locked and referenced for writing, or null
// when lookup or creation fails. WRITE_BEGIN_NOFS adds FIND_NOFS to the lookup.
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags)
{
    int fgp = FIND_LOCK | FIND_WRITE | FIND_CREATE;
    if (flags & WRITE_BEGIN_NOFS)
        fgp |= FIND_NOFS;
    struct page *page = pagecache_get_page(mapping, index, fgp, mapping_gfp_mask(mapping));
    if (page)
        wait_for_stable_page(page);
    return page;
}

// Copies iter into the page cache at pos, at most one page per pass, bracketing each copy with
// write_begin and write_end. write_end's result is the number of bytes accepted, and only those
// advance pos and the iterator. Dirty-page throttling runs after each page. Returns the bytes
// written, or the last status when none were.
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
    struct address_space *mapping = file->f_mapping;
    const struct address_space_operations *a_ops = mapping->m_ops;
    long status = 0;
    ssize_t written = 0;
    unsigned flags = 0;
    if (iov_iter_type(i) != ITER_IOVEC)
        flags |= WRITE_BEGIN_UNINTERRUPTIBLE;

    unsigned long offset = (unsigned long)(pos & (PAGE_CACHE_BYTES - 1));
    // bytes stops at the end of the page pos lies in. With 4096-byte pages, pos 4000 and 300
    // bytes, the first pass copies 96 and the next pass copies the remaining 204 from offset 0.
    unsigned long bytes = min_t(unsigned long, PAGE_CACHE_BYTES - offset, iov_iter_count(i));
    while (iov_iter_count(i)) {
        struct page *page;
        void *fsdata = nullptr;
        offset = (unsigned long)(pos & (PAGE_CACHE_BYTES - 1));

        // Faulting the source in first keeps the copy under the page lock
        // from needing a fault (which could take this very page's lock).
        if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
            status = -EFAULT;
            break;
        }
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
        status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
        if (unlikely(status < 0))
            break;
        if (mapping_writably_mapped(mapping))
            __flush_dcache_page(page);
        // The copy runs with the page lock held and must not fault, so it can come up short;
        // write_end decides how much of it counts.
        size_t copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
        __flush_dcache_page(page);

        status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
        if (unlikely(status < 0))
            break;
        copied = (size_t)status;
        cond_resched();
        iov_iter_advance(i, copied);
        if (unlikely(copied == 0)) {
            // Nothing went in: the source may be faulting at a segment
            // boundary, so retry with no more than the current segment.
            bytes = min_t(unsigned long, PAGE_CACHE_BYTES - offset, iov_iter_single_seg_count(i));
            continue;
        }
        pos += (loff_t)copied;
        written += (ssize_t)copied;
        bytes = min_t(unsigned long, PAGE_CACHE_BYTES - (unsigned long)(pos & (PAGE_CACHE_BYTES - 1)),
                      iov_iter_count(i));
        balance_dirty_pages_ratelimited(mapping);
    }
    return written ? written : status;
}

// Writes the iterator straight to the device at ki_pos. Dirty cached pages of the range are
// written and waited on first, and any error from that is returned. A cached page that cannot be
// invalidated (-EBUSY) makes this return 0, which __generic_file_write_iter treats as nothing done
// and finishes with a buffered write. On success the iterator and ki_pos advance by the bytes
// written, and the inode size grows when the write went past it, except for block devices.
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->m_host;
    loff_t pos = iocb->ki_pos;
    size_t write_len = iov_iter_count(from);
    // end is the last page index touched: pos 4000 and 200 bytes give 4199 >> 12 = 1 with
    // 4096-byte pages.
    pgoff_t end = (pgoff_t)((pos + (loff_t)write_len - 1) >> PAGE_CACHE_SHIFT);

    ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
    if (written)
        return written;
    // Pages of the range must go, so that a later buffered read does not
    // see stale data; pages that cannot go turn this into a buffered write.
    if (mapping->m_nr_pages) {
        written = invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_CACHE_SHIFT), end);
        if (written) {
            if (written == -EBUSY)
                return 0;
            return written;
        }
    }
    if (!mapping->m_ops->direct_IO)
        return -EINVAL;
    struct iov_iter data = *from;
    written = mapping->m_ops->direct_IO(iocb, &data);
    // Readahead or a fault may have cached the range meanwhile.
    if (mapping->m_nr_pages)
        (void)invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_CACHE_SHIFT), end);
    if (written > 0) {
        pos += written;
        iov_iter_advance(from, (size_t)written);
        if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
            i_size_write(inode, pos);
            if (__mark_inode_dirty)
                __mark_inode_dirty(inode, I_DIRTY_ALL);
        }
        iocb->ki_pos = pos;
    }
    return written;
}

// Does the write with i_rwsem held and limits already checked; writing_bdi names the device for
// the whole call and is reset on every exit. A direct write that stops short sends the rest
// through the cache, then writes that range back, waits on it and drops its pages. ki_pos and the
// total grow by the buffered part only when that flush succeeded. Returns the bytes written, or
// the error when nothing was.
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    ssize_t written = 0;
    ssize_t err;
    ssize_t status;

    current->writing_bdi = inode_to_bdi(mapping->m_host);
    // file_remove_privs and file_update_time are optional hooks; when one is absent, its step
    // counts as a success.
    err = file_remove_privs ? file_remove_privs(file) : 0;
    if (err)
        goto out;
    err = file_update_time ? file_update_time(file) : 0;
    if (err)
        goto out;

    if (iocb->ki_flags & IOCB_DIRECT) {
        loff_t pos;
        written = generic_file_direct_write(iocb, from);
        if (written < 0 || !iov_iter_count(from))
            goto out;
        pos = iocb->ki_pos;
        status = generic_perform_write(file, from, pos);
        if (unlikely(status < 0)) {
            err = status;
            goto out;
        }
        {
            // endbyte is the last byte buffered: pos 8192 and status 100 give 8291, and ki_pos
            // then becomes 8292.
            loff_t endbyte = pos + status - 1;
            err = filemap_write_and_wait_range(mapping, pos, endbyte);
            if (err == 0) {
                iocb->ki_pos = endbyte + 1;
                written += status;
                // The range went to the device: keep it uncached, as a
                // direct write would have.
                (void)invalidate_mapping_pages(mapping, (pgoff_t)(pos >> PAGE_CACHE_SHIFT),
                                               (pgoff_t)(endbyte >> PAGE_CACHE_SHIFT));
            }
        }
    } else {
        written = generic_perform_write(file, from, iocb->ki_pos);
        if (likely(written > 0))
            iocb->ki_pos += written;
    }
out:
    current->writing_bdi = nullptr;
    return written ? written : err;
}

// Holds i_rwsem for writing around the checks and the write, so the append position and size
// limits hold for the write that follows. Synchronous writes are flushed after the lock is
// released, over exactly the bytes just written, ending at ki_pos - 1. The last argument is 0 for
// IOCB_SYNC and 1 otherwise, which asks for data only. A flush error replaces the byte count.
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->m_host;
    ssize_t ret;

    down_write(&inode->i_rwsem);
    ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    up_write(&inode->i_rwsem);

    if (ret > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
        if (vfs_fsync_range) {
            int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                      (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
            if (err < 0)
                ret = err;
        } else {
            call_missing("vfs_fsync_range");
        }
    }
    return ret;
}

// ----------------------------------------------------- synchronous page reads

static struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index,
                                       int (*filler)(void *, struct page *), void *data, gfp_t gfp)
{
    // Returns the page at index, up to date and with a reference, or an ERR_PTR. A missing page is
    // allocated with gfp, inserted, and filled by filler(data, page); -EEXIST on insertion means
    // another task won the race, so the lookup repeats. A page found being read is waited on, and
    // one truncated meanwhile sends the lookup back to the start.
    struct page *page;
    int err;
repeat:
    page = find_get_page(mapping, index);
    if (!page) {
        page = alloc_pages(gfp | __GFP_COLD, 0);
        if (!page)
            return (struct page *)ERR_PTR(-ENOMEM);
        err = add_to_page_cache_lru(page, mapping, index, gfp);
        if (unlikely(err)) {
            put_page(page);
            if (err == -EEXIST)
                goto repeat;
            return (struct page *)ERR_PTR(err);
        }
        goto filler;
    }
    if (PageUptodate(page))
        goto out;

    // Being read, failed earlier, or being truncated or reclaimed.
    wait_on_page_locked(page);
    if (PageUptodate(page))
        goto out;
    lock_page(page);
    if (!page->mapping) {
        unlock_page(page);
        put_page(page);
        goto repeat;
    }
    if (PageUptodate(page)) {
        unlock_page(page);
        goto out;
    }

filler:
    err = filler(data, page);
    if (err < 0) {
        put_page(page);
        return (struct page *)ERR_PTR(err);
    }
    // filler is expected to start the read and leave the page locked until the read ends. Waiting
    // for the unlock then shows the outcome, and a page still not up to date gives -EIO.
    wait_on_page_locked(page);
    if (!PageUptodate(page)) {
        put_page(page);
        return (struct page *)ERR_PTR(-EIO);
    }
out:
    mark_page_accessed(page);
    return page;
}

// The filler used by read_cache_page_gfp: data is the mapping itself, and readpage is called with
// no file.
static int readpage_filler(void *data, struct page *page)
{
    auto *mapping = static_cast<struct address_space *>(data);
    return mapping->m_ops->readpage(nullptr, page);
}

// read_cache_page takes the caller's filler with the mapping's own allocation mask;
// read_cache_page_gfp uses readpage with the caller's mask.
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
                             void *data)
{
    return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    return do_read_cache_page(mapping, index, readpage_filler, mapping, gfp);
}

} // extern "C"
