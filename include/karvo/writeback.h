#pragma once
// Dirty-page limits and write congestion, as the allocator consults them.
// Weak until the address-space code is linked in: without it nothing is
// dirty and no device is congested.
#include <karvo/compiler.h>

struct pglist_data;

__BEGIN_DECLS
bool node_dirty_ok(struct pglist_data *pgdat) __weak;
long congestion_wait(int sync, long timeout) __weak;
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
