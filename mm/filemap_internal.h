#pragma once
// What the page-cache files share among themselves, and the calls they make
// into the write-back, backing-device, readahead and mapping code.  Those
// calls are weak until their code is linked in; each caller tests them.
#include <karvo/address_space.h>
#include <karvo/backing-dev.h>
#include <karvo/compiler.h>
#include <karvo/missing.h>
#include <karvo/page-flags.h>
#include <karvo/pagemap.h>
#include <karvo/radix-tree.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>
#include <karvo/writeback.h>

struct bdi_writeback;
struct file;
struct file_ra_state;
struct inode;
struct path;
struct writeback_control;

// Fault request flags the page lock's fault path tests.
#ifndef FF_ALLOW_RETRY
#define FF_ALLOW_RETRY 0x04
#endif
#ifndef FF_RETRY_NOWAIT
#define FF_RETRY_NOWAIT 0x08
#endif
#ifndef FF_KILLABLE
#define FF_KILLABLE 0x10
#endif

// An inode's dirty flags: sync, data-sync and pages.
#ifndef I_DIRTY_ALL
#define I_DIRTY_ALL 7
#endif


__BEGIN_DECLS
// Readahead.
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                               pgoff_t offset, unsigned long req_size) __weak;
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                struct page *page, pgoff_t offset, unsigned long req_size) __weak;
// Mappings of the file's pages in user address spaces.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows) __weak;
int page_mkclean(struct page *page);
bool shmem_mapping(struct address_space *mapping) __weak;
// The inode and file calls of the read and write paths.
void touch_atime(const struct path *path) __weak;
int file_remove_privs(struct file *file) __weak;
int file_update_time(struct file *file) __weak;
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync) __weak;
void __mark_inode_dirty(struct inode *inode, int flags) __weak;
// Buffers attached to pages.
int try_to_free_buffers(struct page *page) __weak;
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length) __weak;
__END_DECLS

static inline unsigned int mapping_bdi_capabilities(struct address_space *mapping)
{
    // Without a host the pages belong to nothing that is ever written back.
    if (!mapping->m_host)
        return noop_backing_dev_info.capabilities;
    return inode_bdi_capabilities(mapping->m_host);
}

static inline int pagecache_test_clear_writeback(struct page *page)
{
    return test_clear_page_writeback(page);
}

// A dirty page left the cache: take it out of the dirty counts.
static inline void pagecache_account_cleaned(struct page *page, struct address_space *mapping)
{
    if (mapping->m_host)
        account_page_cleaned(page, mapping, inode_to_wb(mapping->m_host));
}
