#pragma once
// Reclaim as the page allocator sees it.  Only what the allocator calls is
// declared here; the calls are weak until reclaim is linked in, and a kernel
// without reclaim frees nothing when asked.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/mmzone.h>
#include <karvo/types.h>

// Slab pages a reclaim pass freed, counted by the slab allocator.
struct reclaim_state {
    unsigned long reclaimed_slab;
};

__BEGIN_DECLS
// Direct reclaim for an allocation; pages freed (0: no progress).
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                nodemask_t *mask) __weak;
// Wakes the node's reclaim thread for an allocation of that order that could
// use zones up to classzone_idx.
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx) __weak;
// Pages of the zone that reclaim could free.
unsigned long zone_reclaimable_pages(struct zone *zone) __weak;
// Whether reclaim can still make progress on the node.
bool pgdat_reclaimable(struct pglist_data *pgdat) __weak;
// Drains one CPU's page vectors onto the LRU lists.
void lru_add_drain_cpu(int cpu) __weak;
// The swap-cache line of the memory report.
void show_swap_cache_info(void) __weak;
__END_DECLS

// The working-set tracker: what an evicted page leaves behind in the page
// cache's index, and whether its return is a quick refault.  Weak until
// reclaim is linked in; without it nothing is evicted, so no shadow entry
// exists.
struct radix_tree_node;
struct page;
__BEGIN_DECLS
bool workingset_refault(void *shadow) __weak;
void workingset_activation(struct page *page) __weak;
void workingset_update_node(struct radix_tree_node *node, void *priv) __weak;
__END_DECLS
