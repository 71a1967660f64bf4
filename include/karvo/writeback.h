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
