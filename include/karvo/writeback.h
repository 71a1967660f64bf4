#pragma once
// Dirty-page limits, write congestion and the requests that write dirty
// pages back.
#include <karvo/compiler.h>

struct pglist_data;

__BEGIN_DECLS
bool node_dirty_ok(struct pglist_data *pgdat);
long congestion_wait(int sync, long timeout);
// Pages of block-device buffers (the block-device code).
unsigned long nr_blockdev_pages(void) __weak;
__END_DECLS

#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1

// A request to write back pages, built on the caller's stack: how many pages
// it may write (the budget counts down), which bytes of the file, and
// whether every dirty page of the range must be written and waited for
// (integrity) or a best-effort pass will do.
enum writeback_sync_modes {
    WB_SYNC_NONE = 0,
    WB_SYNC_ALL = 1,
};

struct writeback_control {
    long nr_to_write;
    long pages_skipped;
    long long range_start;
    long long range_end;
    enum writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;       // periodic write-back of old data
    unsigned for_background : 1;
    unsigned tagged_writepages : 1; // tag the range to-write first
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;      // resume where the last pass stopped
};

#include <karvo/flex_proportions.h>
#include <karvo/spinlock.h>
#include <karvo/timer.h>

struct address_space;
struct backing_dev_info;
struct bdi_writeback;
struct page;

// The one dirty-limit domain: the devices' recent writeout proportions,
// aged every period, and a slowly following copy of the dirty threshold.
struct wb_domain {
    spinlock_t lock; // dirty_limit and dirty_limit_time
    struct fprop_global writeouts;
    struct timer_list period_timer;
    unsigned long period_end; // 0: the timer is idle
    unsigned long dirty_limit_time;
    unsigned long dirty_limit;
};

typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);

__BEGIN_DECLS
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern int ratelimit_pages;
extern unsigned int bdi_min_ratio;
extern struct wb_domain global_wb_domain;

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
int wb_domain_init(struct wb_domain *dom, gfp_t gfp);
void writeback_set_ratelimit(void);
void page_writeback_init(void);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void dirty_throttle_task_exit(struct task_struct *tsk);

void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
void account_page_cleaned(struct page *page, struct address_space *mapping, struct bdi_writeback *wb);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
void cancel_dirty_page(struct page *page);
int clear_page_dirty_for_io(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
int test_clear_page_writeback(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
                      void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);
void wait_for_stable_page(struct page *page);
bool mapping_tagged(struct address_space *mapping, int tag);
__END_DECLS

static inline void set_page_writeback(struct page *page)
{
    (void)__test_set_page_writeback(page, false);
}

static inline void set_page_writeback_keepwrite(struct page *page)
{
    (void)__test_set_page_writeback(page, true);
}
