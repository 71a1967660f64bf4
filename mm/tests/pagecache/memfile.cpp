// The suites' small filesystem (memfile.h).
#include "memfile.h"

#include <karvo/backing-dev.h>
#include <karvo/bug.h>
#include <karvo/slab.h>
#include <karvo/writeback.h>

namespace pc_test {

namespace {

// Steps from a mapping back to its memfile: m_host points at the inode embedded in the memfile, so
// container_of recovers the enclosing struct. This holds only for mappings whose m_host
// memfile_init set.
memfile *file_of(struct address_space *mapping)
{
    return container_of(mapping->m_host, memfile, inode);
}

void fill_from_disk(memfile *f, struct page *page)
{
    void *dst = page_address(page);
    // Indexes at or past kDiskPages have no stored bytes, so they read as zeros; index 16, for
    // example, gets a zeroed page.
    if (page->index < kDiskPages)
        memcpy(dst, f->disk[page->index], 4096);
    else
        memset(dst, 0, 4096);
}

int mf_readpage(struct file *file, struct page *page)
{
    memfile *f = file_of(page->mapping);
    // The injected failure reaches the caller through page_endio's error, not through readpage's
    // return value, which stays 0.
    if ((long)page->index == f->fail_read_index) {
        page_endio(page, false, -EIO);
        return 0;
    }
    fill_from_disk(f, page);
    page_endio(page, false, 0);
    return 0;
}

int mf_set_page_dirty(struct page *page)
{
    struct address_space *mapping = page->mapping;
    // A page that was already dirty returns 0 and is not tagged again, so 1 means this call turned
    // a clean page dirty.
    if (TestSetPageDirty(page))
        return 0;
    set_tag(mapping, page->index, TAG_DIRTY);
    return 1;
}

int mf_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                   struct page **pagep, void **fsdata)
{
    // Pages are 4096 bytes, so pos >> 12 is the page index; pos 5000 gives index 1.
    struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> 12), flags);
    if (!page)
        return -ENOMEM;
    // The bytes the copy leaves alone must be valid.
    if (!PageUptodate(page) && len != 4096) {
        // A full-page write skips the fill, since the copy overwrites every byte.
        fill_from_disk(file_of(mapping), page);
        SetPageUptodate(page);
    }
    *pagep = page;
    return 0;
}

int mf_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                 struct page *page, void *fsdata)
{
    // A page that was not uptodate here got no fill in write_begin, so a short copy would leave
    // stale bytes beside the new ones.
    if (!PageUptodate(page)) {
        if (copied < len)
            copied = 0; // a partial copy into a page that holds nothing valid
        else
            SetPageUptodate(page);
    }
    struct inode *inode = mapping->m_host;
    // The size only grows: pos 3000 with 10000 copied makes it 13000, and a write inside the file
    // leaves it.
    if (copied && pos + copied > i_size_read(inode))
        i_size_write(inode, pos + copied);
    if (copied)
        mf_set_page_dirty(page);
    // Releases the lock and the reference held since grab_cache_page_write_begin.
    unlock_page(page);
    put_page(page);
    return (int)copied;
}

int write_error_for(memfile *f, pgoff_t index)
{
    // When both slots name the index, the first one's error wins; 0 means the write succeeds.
    for (int i = 0; i < 2; i++)
        if (f->fail_write_index[i] == (long)index)
            return f->fail_write_error[i];
    return 0;
}

// Writes every dirty page of the range and completes it at once.
int mf_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    memfile *f = file_of(mapping);
    pgoff_t index = (pgoff_t)(wbc->range_start >> 12);
    // range_end is inclusive: a range_end of 12287 gives end 2.
    pgoff_t end = (pgoff_t)(wbc->range_end >> 12);
    struct page *pages[PAGEVEC_SIZE];
    unsigned n;
    while (index <= end && (n = find_get_pages_tag(mapping, &index, TAG_DIRTY, PAGEVEC_SIZE, pages))) {
        for (unsigned i = 0; i < n; i++) {
            struct page *page = pages[i];
            lock_page(page);
            // This is rechecked under the page lock. The page may have left the mapping, lie past
            // end, or already be clean. Only pages this call cleaned are written.
            if (page->mapping == mapping && page->index <= end && TestClearPageDirty(page)) {
                // Writeback is set before the unlock, so the page never looks both clean and idle
                // while its bytes are still uncopied.
                set_page_writeback(page);
                unlock_page(page);
                int err = write_error_for(f, page->index);
                if (!err && page->index < kDiskPages)
                    memcpy(f->disk[page->index], page_address(page), 4096);
                // A page is counted even when its injected error skips the copy, or when it lies
                // past the disk.
                f->pages_written++;
                page_endio(page, true, err);
            } else {
                unlock_page(page);
            }
            put_page(page);
        }
        // The index wrapped after a page at the last index; without the break the walk would
        // restart at 0 for ever.
        if (index == 0)
            break;
    }
    return 0;
}

int mf_launder_page(struct page *page)
{
    memfile *f = file_of(page->mapping);
    f->launders++;
    if (page->index < kDiskPages)
        memcpy(f->disk[page->index], page_address(page), 4096);
    // The dirty flag and tag are cleared together under the tree lock, so tagged walks stop
    // finding the page.
    spin_lock_irq(&page->mapping->m_tree_lock);
    ClearPageDirty(page);
    radix_tree_tag_clear(&page->mapping->m_pages, page->index, TAG_DIRTY);
    spin_unlock_irq(&page->mapping->m_tree_lock);
    return 0;
}

// The device as one flat run of bytes.
ssize_t mf_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
    memfile *f = file_of(iocb->ki_filp->f_mapping);
    loff_t pos = iocb->ki_pos;
    // This is the bytes left before the end of the 16-page buffer, and 0 at or past it; pos 65000
    // leaves 536.
    size_t room = pos < (loff_t)sizeof(f->disk) ? sizeof(f->disk) - (size_t)pos : 0;
    size_t n = min_t(size_t, iov_iter_count(iter), room);
    unsigned char *at = &f->disk[0][0] + pos;
    if (iov_iter_rw(iter) == WRITE)
        return (ssize_t)copy_from_iter(at, n, iter);
    // Only reads are capped, so a case can make a direct read come up short.
    n = min_t(size_t, n, f->direct_read_limit);
    return (ssize_t)copy_to_iter(at, n, iter);
}

// Private data that only truncation may drop.
int mf_releasepage(struct page *page, gfp_t gfp)
{
    // Returning 0 refuses every release, so a page marked private stays cached until truncation.
    return 0;
}

void mf_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    // Only a whole-page invalidation drops the private mark.
    if (offset == 0 && length == 4096)
        ClearPagePrivate(page);
}

} // namespace

// Only this table has direct_IO and the release and invalidate hooks.
const struct address_space_operations memfile_aops_direct = {
    .readpage = mf_readpage,
    .writepages = mf_writepages,
    .set_page_dirty = mf_set_page_dirty,
    .write_begin = mf_write_begin,
    .write_end = mf_write_end,
    .invalidatepage = mf_invalidatepage,
    .releasepage = mf_releasepage,
    .direct_IO = mf_direct_IO,
};

const struct address_space_operations memfile_aops = {
    .readpage = mf_readpage,
    .writepages = mf_writepages,
    .set_page_dirty = mf_set_page_dirty,
    .write_begin = mf_write_begin,
    .write_end = mf_write_end,
};

const struct address_space_operations memfile_aops_launder = {
    .readpage = mf_readpage,
    .writepages = mf_writepages,
    .set_page_dirty = mf_set_page_dirty,
    .write_begin = mf_write_begin,
    .write_end = mf_write_end,
    .launder_page = mf_launder_page,
};

// The device of every test file: written back, its dirty pages counted by
// the fixture's own dirtying (which counts nothing), so neither is counted.
static struct backing_dev_info memfile_bdi;

void memfile_init(memfile *f, const struct address_space_operations *ops)
{
    // The shared device info is set up on the first call only; a null congestion field counts as
    // not yet initialized.
    if (!memfile_bdi.congestion) {
        int err = bdi_init(&memfile_bdi);
        BUG_ON(err);
        memfile_bdi.name = "memfile";
        memfile_bdi.capabilities = BDI_CAP_NO_DIRTY_ACCOUNTING | BDI_CAP_NO_WRITEBACK_ACCOUNTING;
    }
    // The memset clears the disk and counters too, so the fault fields below must then be set to
    // their "none" values.
    memset(f, 0, sizeof(*f));
    f->sb.s_bdi = &memfile_bdi;
    f->sb.s_maxbytes = 0x7FFFFFFFFFFFFFFFLL;
    f->sb.s_blocksize_bits = 12;
    f->sb.s_blocksize = 4096;
    struct inode *inode = &f->inode;
    inode->i_mode = S_IFREG | 0644;
    inode->i_sb = &f->sb;
    inode->i_blkbits = 12;
    seqcount_init(&inode->i_size_seqcount);
    init_rwsem(&inode->i_rwsem);
    // A null ops pointer selects memfile_aops.
    init_mapping(&inode->i_data, ops ? ops : &memfile_aops);
    // file_of depends on m_host pointing at this inode.
    inode->i_data.m_host = inode;
    inode->i_mapping = &inode->i_data;
    f->file.f_inode = inode;
    f->file.f_mapping = inode->i_mapping;
    f->file.f_flags = O_LARGEFILE | O_NOATIME;
    f->file.f_ra.win_max = 32;
    f->file.f_ra.last_pos = -1;
    f->fail_read_index = -1;
    f->fail_write_index[0] = f->fail_write_index[1] = -1;
    // The largest size_t value leaves direct reads uncapped.
    f->direct_read_limit = ~(size_t)0;
}

void memfile_reset(memfile *f)
{
    struct address_space *m = f->inode.i_mapping;
    // Nothing may stay dirty or erroneous for the next case.
    truncate_inode_pages(m, 0);
    // This also drops any pending error bits and the exiting mark.
    m->m_flags = 0;
    i_size_write(&f->inode, 0);
}

ssize_t memfile_write(memfile *f, loff_t pos, const void *buf, size_t len, int kiocb_flags)
{
    struct kvec kv = {const_cast<void *>(buf), len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | WRITE, &kv, 1, len);
    // A zeroed kiocb carries only the file, the position and the flags the case passes.
    struct kiocb kio = {};
    kio.ki_filp = &f->file;
    kio.ki_pos = pos;
    kio.ki_flags = kiocb_flags;
    return generic_file_write_iter(&kio, &it);
}

ssize_t memfile_read(memfile *f, loff_t pos, void *buf, size_t len, int kiocb_flags)
{
    struct kvec kv = {buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | READ, &kv, 1, len);
    struct kiocb kio = {};
    kio.ki_filp = &f->file;
    kio.ki_pos = pos;
    kio.ki_flags = kiocb_flags;
    return generic_file_read_iter(&kio, &it);
}

} // namespace pc_test
