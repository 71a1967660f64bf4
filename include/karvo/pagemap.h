#pragma once
// The page cache: finding, inserting and removing a file's pages, the page
// lock and the other page-bit waits, the buffered read and write paths,
// truncation and invalidation, and range write-back with its sticky errors.
//
// Byte positions are signed 64-bit; page indices unsigned 32-bit; ranges
// name their first and last byte, and a last byte of -1 means the end.
// Creating lookups return pages locked and referenced.  Lock order: a page
// lock, then the mapping's m_tree_lock (always with interrupts off).
#include <karvo/address_space.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/page-flags.h>
#include <karvo/pagevec.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct file;
struct file_ra_state;
struct inode;
struct kiocb;
struct iov_iter;
struct mm_struct;
struct backing_dev_info;

#define PAGE_CACHE_SHIFT 12
#define PAGE_CACHE_BYTES 4096

// The hashed page wait table: many pages share a queue, and the wake
// function tells their waiters apart.
#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1 << PAGE_WAIT_TABLE_BITS)

// A sleeper on a page bit, on its own stack.
struct page_bit_waiter {
    struct page *page;
    int bit_nr;
    struct wait_queue_entry wait;
};

// What a waker offers the queue; page_match tells it whether any waiter it
// examined was for this page.
struct page_bit_key {
    struct page *page;
    int bit_nr;
    int page_match;
};

// The reclaim-behaviour flags a page cache insertion keeps of its caller's mask.
#define GFP_RECLAIM_MASK 0x1493EE0u

__BEGIN_DECLS
extern struct wait_queue_head page_wait_table[PAGE_WAIT_TABLE_SIZE];
struct wait_queue_head *page_waitqueue(struct page *page);
void pagecache_init(void);

// ---- insertion and removal (the caller holds the page lock)
int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t index, gfp_t gfp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t index, gfp_t gfp);
void __delete_from_page_cache(struct page *page, void *shadow);
void delete_from_page_cache(struct page *page);
int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp);

// ---- lock-free lookups; every page returned carries a reference
struct page *find_get_entry(struct address_space *mapping, pgoff_t index);
struct page *find_lock_entry(struct address_space *mapping, pgoff_t index);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t index, int fgp_flags, gfp_t gfp);
unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned nr_entries,
                          struct page **entries, pgoff_t *indices);
unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned nr_pages, struct page **pages);
unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t start, unsigned nr_pages,
                               struct page **pages);
unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned nr_pages,
                            struct page **pages);
unsigned find_get_entries_tag(struct address_space *mapping, pgoff_t start, int tag, unsigned nr_entries,
                              struct page **entries, pgoff_t *indices);
pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);

// ---- the page lock and page-bit waits
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
void unlock_page(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
void wake_up_page_bit(struct page *page, int bit_nr);
void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter);
int wake_page_function(struct wait_queue_entry *wait, unsigned mode, int sync, void *key);
void end_page_writeback(struct page *page);
void page_endio(struct page *page, bool is_write, int err);

// ---- buffered read and write
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
                             void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);

// ---- truncation and invalidation
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
int truncate_inode_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_page(struct page *page);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
int try_to_release_page(struct page *page, gfp_t gfp);
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

// ---- range write-back, waiting and error reporting
int filemap_check_errors(struct address_space *mapping);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait(struct address_space *mapping);
void filemap_fdatawait_keep_errors(struct address_space *mapping);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);

// ---- what the page cache needs of page reclaim and the LRU.  Until reclaim
// is in the image these are the least layer in mm/page_lru.cpp: weak, so
// that reclaim's own definitions replace them.
void lru_cache_add(struct page *page) __weak;
void mark_page_accessed(struct page *page) __weak;
void deactivate_file_page(struct page *page) __weak;
void rotate_reclaimable_page(struct page *page) __weak;
int remove_mapping(struct address_space *mapping, struct page *page) __weak;
__END_DECLS

// ---- inline fast paths
static inline pgoff_t page_index(struct page *page)
{
    return page->index;
}

static inline loff_t page_offset(struct page *page)
{
    return (loff_t)page->index << PAGE_CACHE_SHIFT;
}

static inline gfp_t mapping_gfp_mask(struct address_space *mapping)
{
    return mapping->m_gfp;
}

static inline bool page_has_private(struct page *page)
{
    return (page->flags & ((1UL << PG_private) | (1UL << PG_private_2))) != 0;
}

static inline int trylock_page(struct page *page)
{
    page = compound_head(page);
    return !test_and_set_bit_lock(PG_locked, &page->flags);
}

static inline void lock_page(struct page *page)
{
    if (!trylock_page(page))
        __lock_page(page);
}

static inline int lock_page_killable(struct page *page)
{
    if (!trylock_page(page))
        return __lock_page_killable(page);
    return 0;
}

static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

static inline void wait_on_page_locked(struct page *page)
{
    if (PageLocked(page))
        wait_on_page_bit(compound_head(page), PG_locked);
}

static inline int wait_on_page_locked_killable(struct page *page)
{
    if (!PageLocked(page))
        return 0;
    return wait_on_page_bit_killable(compound_head(page), PG_locked);
}

static inline void wait_on_page_writeback(struct page *page)
{
    if (PageWriteback(page))
        wait_on_page_bit(page, PG_writeback);
}

static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
    return pagecache_get_page(mapping, offset, 0, 0);
}

static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
    return pagecache_get_page(mapping, offset, FIND_LOCK, 0);
}

static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
    return pagecache_get_page(mapping, offset, FIND_LOCK | FIND_ACCESSED | FIND_CREATE, gfp);
}

static inline struct page *grab_cache_page(struct address_space *mapping, pgoff_t index)
{
    return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}

static inline struct page *page_cache_alloc_cold(struct address_space *mapping)
{
    return alloc_pages(mapping_gfp_mask(mapping) | __GFP_COLD, 0);
}

// Speculative reference of a lock-free lookup: only a page whose count is
// not zero (not being freed) may be taken.
static inline bool page_cache_get_speculative(struct page *page)
{
    int c = atomic_read(&page->_refcount);
    while (c != 0) {
        int old = atomic_cmpxchg(&page->_refcount, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}
