// fadvise64_64: access-pattern hints for an open file's page cache.
#include <karvo/backing-dev.h>
#include <karvo/compiler.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/spinlock.h>
#include <karvo/writeback.h>

// sys_fadvise64_64 takes a reference to the file and rejects pipes with -ESPIPE, and a missing
// mapping or negative length with -EINVAL. It then turns offset and len into an inclusive end byte
// and acts on the advice. NORMAL and SEQUENTIAL set the readahead window and clear random mode,
// and RANDOM sets it. WILLNEED starts readahead over the range. DONTNEED starts writeback and then
// drops the whole pages that are clean and unmapped. Functions declared weak are tested before
// each call, and every path after a successful fget drops that reference at `out`.
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

extern "C" {
// These weak declarations are null when nothing defines them, which is why the code tests them
// before calling.
struct file *fget(unsigned int fd) __weak;
void fput(struct file *file) __weak;
void lru_add_drain(void) __weak;
void lru_add_drain_all(void) __weak;
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                               unsigned long nr_to_read);

// The window of the file's device; memory filesystems have none.
static unsigned long device_readahead_pages(struct address_space *mapping)
{
    // Reads the window size of the mapping host's backing device.
    return inode_to_bdi(mapping->m_host)->readahead_pages;
}

long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    if (!fget)
        return -EBADF;
    struct file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    struct inode *inode = file_inode(f);
    struct address_space *mapping = f->f_mapping;
    long ret = 0;
    if (S_ISFIFO(inode->i_mode)) {
        ret = -ESPIPE;
        goto out;
    }
    if (!mapping || len < 0) {
        ret = -EINVAL;
        goto out;
    }
    {
        // A length of 0, or a sum that wraps, means "to the end". For example, offset 4096 with
        // len 4096 gives endbyte 8191.
        loff_t endbyte = (loff_t)((u64)offset + (u64)len);
        if (!len || endbyte < len)
            endbyte = 0x7FFFFFFFFFFFFFFFll;
        else
            endbyte--; // inclusive

        switch (advice) {
        case POSIX_FADV_NORMAL:
            f->f_ra.win_max = (u32)device_readahead_pages(mapping);
            spin_lock(&f->f_lock);
            f->f_mode &= ~FMODE_RANDOM;
            spin_unlock(&f->f_lock);
            break;
        case POSIX_FADV_RANDOM:
            spin_lock(&f->f_lock);
            f->f_mode |= FMODE_RANDOM;
            spin_unlock(&f->f_lock);
            break;
        case POSIX_FADV_SEQUENTIAL:
            f->f_ra.win_max = (u32)(device_readahead_pages(mapping) * 2);
            spin_lock(&f->f_lock);
            f->f_mode &= ~FMODE_RANDOM;
            spin_unlock(&f->f_lock);
            break;
        case POSIX_FADV_WILLNEED: {
            // For example, offset 0 and endbyte 8191 give indices 0 to 1, so nrpages is 2. nrpages
            // is 0 only when the range covers every index, and then it is read as unlimited.
            pgoff_t start_index = (pgoff_t)(offset >> PAGE_SHIFT);
            pgoff_t end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
            unsigned long nrpages = end_index - start_index + 1;
            if (!nrpages)
                nrpages = ~0ul;
            (void)force_page_cache_readahead(mapping, f, start_index, nrpages);
            break;
        }
        // Accepted and ignored.
        case POSIX_FADV_NOREUSE:
            break;
        case POSIX_FADV_DONTNEED: {
            // Devices are never congested without backing devices.
            (void)__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
            // The start rounds up, so a partial first page is kept: offset 100 gives index 1.
            pgoff_t start_index = (pgoff_t)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
            long long end_index = endbyte >> PAGE_SHIFT;
            // Only whole pages go: a partial last page stays.
            if ((endbyte & (PAGE_SIZE - 1)) != PAGE_SIZE - 1) {
                if (end_index == 0)
                    break;
                end_index--;
            }
            if (end_index >= (long long)start_index) {
                // Clamped so that the cast to pgoff_t cannot wrap.
                if (end_index > (long long)~0ul)
                    end_index = (long long)~0ul;
                unsigned long count;
                if (lru_add_drain)
                    lru_add_drain();
                count = invalidate_mapping_pages(mapping, start_index, (pgoff_t)end_index);
                // If fewer pages went than the range holds, pages may still sit in other CPUs' LRU
                // add caches. Those caches are drained and the invalidation is tried once more.
                if (count < (unsigned long)(end_index - start_index + 1)) {
                    if (lru_add_drain_all)
                        lru_add_drain_all();
                    invalidate_mapping_pages(mapping, start_index, (pgoff_t)end_index);
                }
            }
            break;
        }
        default:
            // An unknown advice value gives -EINVAL after the file reference is dropped.
            ret = -EINVAL;
        }
    }
out:
    if (fput)
        fput(f);
    return ret;
}

} // extern "C"
