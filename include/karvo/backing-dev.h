#pragma once
// Backing devices: what stores the pages of a set of inodes, how their dirty
// pages are counted and written back, and each device's one writeback
// context with its dirty inodes, queued work, bandwidth estimates and
// dirty counters.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/irqflags.h>
#include <karvo/list.h>
#include <karvo/log2.h>
#include <karvo/percpu_counter.h>
#include <karvo/flex_proportions.h>
#include <karvo/spinlock.h>
#include <karvo/timer.h>
#include <karvo/types.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

struct address_space;
struct backing_dev_info;
struct dentry;
struct device;
struct inode;
struct page;
struct pglist_data;
struct writeback_control;

// Capability bits.
#define BDI_CAP_NO_DIRTY_ACCOUNTING 0x01u     // dirty pages are not counted nor throttled
#define BDI_CAP_NO_WRITEBACK 0x02u            // dirty pages are never written back
#define BDI_CAP_NO_WRITEBACK_ACCOUNTING 0x04u // writeback is not counted per device
#define BDI_CAP_STABLE_WRITES 0x08u           // pages must not change under writeback
#define BDI_CAP_STRICT_LIMIT 0x10u            // throttled on the device's own share
#define BDI_CAP_CGROUP_WRITEBACK 0x20u
#define BDI_CAP_NO_ACCT_AND_WRITEBACK \
    (BDI_CAP_NO_DIRTY_ACCOUNTING | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_WRITEBACK_ACCOUNTING)

// Bits of bdi_writeback::state.
enum {
    WB_STATE_REGISTERED = 0,        // work may be queued
    WB_STATE_WRITEBACK_RUNNING = 1, // the flusher is at work
    WB_STATE_HAS_DIRTY_IO = 2,      // the context has dirty inodes
};

enum wb_stat_item {
    WB_STAT_RECLAIMABLE,
    WB_STAT_WRITEBACK,
    WB_STAT_DIRTIED,
    WB_STAT_WRITTEN,
    NR_WB_STAT_ITEMS
};

// The folding batch of the per-device counters: 8 × (1 + log2 of the
// possible CPUs).
#define WB_STAT_BATCH (8 * (1 + ilog2(nr_cpu_ids)))

// Congestion shared by a device and its context; freed at the last reference.
struct wb_congestion {
    unsigned long state; // bit 0 asynchronous, bit 1 synchronous
    atomic_t refcount;
};

struct bdi_writeback {
    struct backing_dev_info *bdi;
    unsigned long state;
    unsigned long last_periodic_flush;
    struct list_head b_dirty;
    struct list_head b_io;
    struct list_head b_more_io;
    struct list_head b_dirty_time;
    spinlock_t list_lock; // the four lists, and the bandwidth updates
    struct percpu_counter stat[NR_WB_STAT_ITEMS];
    struct wb_congestion *congested;
    unsigned long bw_sample_time;
    unsigned long dirtied_at_sample;
    unsigned long written_at_sample;
    unsigned long write_bw;           // pages per second
    unsigned long avg_write_bw;
    unsigned long dirty_rate_limit;
    unsigned long balanced_rate_limit;
    struct fprop_local_percpu writeout_share;
    int over_dirty_limit;
    spinlock_t work_list_lock; // work_items, and the registered bit's changes
    struct list_head work_items;
    struct delayed_work flush_work;
    unsigned long last_throttle_sleep;
    struct list_head bdi_link;
};

struct backing_dev_info {
    struct list_head list_link; // on bdi_list
    unsigned long readahead_pages;
    unsigned long max_io_pages;
    int (*congested_test)(void *arg, int bits);
    void *congested_test_arg;
    const char *name;
    unsigned int capabilities;
    unsigned int min_ratio;
    unsigned int max_ratio;
    unsigned int max_share_frac; // max_ratio in 1/1024
    atomic_long_t total_write_bw;
    struct bdi_writeback wb;
    struct list_head wb_list;
    struct wb_congestion *congestion;
    struct wait_queue_head wb_waitq;
    struct device *dev;
    struct device *owner;
    struct timer_list laptop_timer;
    struct dentry *debug_dir;
    struct dentry *debug_stats_file;
};

__BEGIN_DECLS
extern struct backing_dev_info noop_backing_dev_info;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
extern struct workqueue_struct *bdi_wq;
extern atomic_t nr_wb_congested[2];

__must_check int bdi_init(struct backing_dev_info *bdi);
__must_check __printf(3, 4) int bdi_register(struct backing_dev_info *bdi, struct device *parent,
                                             const char *fmt, ...);
__must_check int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
__must_check int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner);
__must_check int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_exit(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);

void set_wb_congested(struct wb_congestion *congested, int sync);
void clear_wb_congested(struct wb_congestion *congested, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(struct pglist_data *pgdat, int sync, long timeout);
void wb_wakeup_delayed(struct bdi_writeback *wb);

struct backing_dev_info *inode_to_bdi(struct inode *inode);
struct bdi_writeback *inode_to_wb(struct inode *inode);
unsigned int inode_bdi_capabilities(struct inode *inode);

// The dirty limits.
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
bool wb_over_bg_thresh(struct bdi_writeback *wb);
void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time);
void wb_writeout_inc(struct bdi_writeback *wb);
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);

// The flusher's side (a later part of the kernel until it lands).
void wb_workfn(struct work_struct *work) __weak;
void wb_start_background_writeback(struct bdi_writeback *wb) __weak;
void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, int reason) __weak;
__END_DECLS

static inline void wb_stat_mod(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
    unsigned long flags;
    local_irq_save(flags);
    __percpu_counter_add(&wb->stat[item], amount, WB_STAT_BATCH);
    local_irq_restore(flags);
}

static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
    return percpu_counter_read_positive(&wb->stat[item]);
}

static inline s64 wb_stat_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
    return percpu_counter_sum_positive(&wb->stat[item]);
}

// The worst drift of a counter read without summing.
#define WB_STAT_ERROR ((unsigned long)WB_STAT_BATCH * nr_cpu_ids)

static inline bool bdi_cap_account_dirty(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDI_CAP_NO_DIRTY_ACCOUNTING);
}

static inline bool bdi_cap_account_writeback(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_WRITEBACK_ACCOUNTING));
}

static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
