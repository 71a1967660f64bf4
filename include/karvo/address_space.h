#pragma once
// The page cache of one inode: its index of cached pages, the regions that
// map it, its sticky write errors and the filesystem's page operations.  The
// record is embedded in the inode; the inode cache initialises it once.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/radix-tree.h>
#include <karvo/rbtree.h>
#include <karvo/rwsem.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct file;
struct inode;
struct iov_iter;
struct kiocb;
struct page;
struct swap_info_struct;
struct writeback_control;

// Bits of `m_flags`, changed with atomic bit operations.
enum {
    MAPPING_EIO = 0,         // an asynchronous write failed with -EIO since the last check
    MAPPING_ENOSPC = 1,      // ... or with -ENOSPC
    MAPPING_ALL_LOCKS = 2,   // taken by the take-all-locks pass of an address space
    MAPPING_UNEVICTABLE = 3, // reclaim never evicts its pages
    MAPPING_EXITING = 4,     // the final truncation of an evicted inode has begun
    MAPPING_NO_WB_TAGS = 5,  // the writeback and to-write tags are not kept
};

// Index tags, propagated up the tree.
#define TAG_DIRTY 0
#define TAG_WRITEBACK 1
#define TAG_TOWRITE 2

// Lookup flags of pagecache_get_page.
#define FIND_ACCESSED 0x01
#define FIND_LOCK 0x02
#define FIND_CREATE 0x04
#define FIND_WRITE 0x08
#define FIND_NOFS 0x10
#define FIND_NOWAIT 0x20

// Results a page operation may give instead of 0 or an error.
#define PAGE_OP_ACTIVATE 0x80000  // writepage: left locked, keep the page active
#define PAGE_OP_TRUNCATED 0x80001 // readpage: truncated meanwhile, look it up again

// write_begin flags.
#define WRITE_BEGIN_UNINTERRUPTIBLE 0x1 // the source is not a user iovec
#define WRITE_BEGIN_NOFS 0x4

struct address_space_operations {
    int (*writepage)(struct page *page, struct writeback_control *wbc);
    int (*readpage)(struct file *file, struct page *page);
    int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
    int (*set_page_dirty)(struct page *page);
    int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
                     unsigned int nr_pages);
    int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                       unsigned int flags, struct page **pagep, void **fsdata);
    int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int copied, struct page *page, void *fsdata);
    sector_t (*bmap)(struct address_space *mapping, sector_t block);
    void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
    int (*releasepage)(struct page *page, gfp_t gfp);
    void (*freepage)(struct page *page);
    ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
    void *unused13, *unused14, *unused15; // no instance and no caller
    int (*launder_page)(struct page *page);
    int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
    void (*check_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
    int (*error_remove_page)(struct address_space *mapping, struct page *page);
    int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
    void (*swap_deactivate)(struct file *file);
};

struct address_space {
    struct inode *m_host;
    struct radix_tree_root m_pages;  // page index -> page, shadow or retry entry
    spinlock_t m_tree_lock;          // always with interrupts off: completion runs in interrupts
    atomic_t m_writable_maps;        // shared writable mappings of the file
    struct rb_root m_vma_tree;       // interval tree of the regions that map it
    struct rw_semaphore i_mmap_rwsem;
    unsigned long m_nr_pages;
    unsigned long m_nr_shadows;
    unsigned long m_writeback_index; // where the next cyclic writeback pass resumes
    const struct address_space_operations *m_ops;
    unsigned long m_flags;           // MAPPING_* bits
    spinlock_t m_private_lock;       // for the owner (the buffer list)
    gfp_t m_gfp;                     // allocation mask for the file's new pages
    struct list_head m_private_list;
    void *m_private_data;
};
