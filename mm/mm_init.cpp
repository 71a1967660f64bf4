// Zone set-up at boot: the node's frames are divided between the Normal and
// the Movable zone, every page descriptor is initialised and every pageblock
// starts Movable.  Then the zone list, the memory summary, boot-time hash
// tables and the page allocator's start-up hooks.
#include "internal.h"

#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpuset.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kobject.h>
#include <karvo/math64.h>
#include <karvo/memblock.h>
#include <karvo/mutex.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sections.h>
#include <karvo/stop_machine.h>
#include <karvo/vmstat.h>

// Builds the boot-time zone layout from the memblock ranges. free_area_init_nodes fills the
// per-zone pfn bounds, places the Movable start on each node from the kernelcore and movablecore
// options, and then calls free_area_init_node. That call runs calculate_node_totalpages for spans
// and present counts, then free_area_init_core, which sets up every zone and its page descriptors.
// build_all_zonelists has to come next so the zone list and the per-cpu boot sets exist.
// alloc_large_system_hash sizes itself from nr_kernel_pages and nr_all_pages, so it needs
// free_area_init_core to have run first.
#define MEMMAP_EARLY 0

extern "C" {

// Per-zone pfn bounds set by free_area_init_nodes; equal low and high mean an empty zone, and the
// ZONE_MOVABLE slot is skipped there and so stays zero.
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
// First Movable pfn of each node, rounded up to MAX_ORDER_NR_PAGES; zero means the node has no
// Movable zone, and adjust_zone_range_for_zone_movable returns early on it.
static unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
// Page count from kernelcore=, raised by movablecore=, and used up as
// find_zone_movable_pfns_for_nodes hands frames to the kernel.
static unsigned long required_kernelcore __initdata;
static unsigned long required_movablecore __initdata;
static bool mirrored_kernelcore __initdata;
// Pages taken from the free size of zone 0 only, and only when that zone has more than this left.
static unsigned long dma_reserve __initdata;
// Last range that early_pfn_to_nid matched; shared, so early_pfn_lock guards it.
static struct mminit_pfnnid_cache early_pfnnid_cache __initdata;

// Index of the highest non-Movable zone with a non-empty range, or -1 when every such zone is
// empty.
int movable_zone;
// Both counters add up the same per-zone free size in free_area_init_core, and they are never
// reset.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
// Largest pfn that memmap_init_zone has ever covered; it only grows across calls.
unsigned long highest_memmap_pfn;

// ---------------------------------------------------------- memblock walks
void __init get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
    // Takes the lowest start and highest end over the node's ranges, so holes between ranges fall
    // inside the span; a node with no ranges gets 0..0.
    unsigned long this_start_pfn, this_end_pfn;
    int i;

    *start_pfn = ~0UL;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr) {
        *start_pfn = min(*start_pfn, this_start_pfn);
        *end_pfn = max(*end_pfn, this_end_pfn);
    }
    // ~0UL survives only when the loop saw no range.
    if (*start_pfn == ~0UL)
        *start_pfn = 0;
}

unsigned long __init __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                             unsigned long range_end_pfn)
{
    // Starts from the full window width and subtracts each range clipped to the window. Example:
    // window 100-200 with ranges 50-120 and 150-300 clips to 100-120 and 150-200, so 200-100-20-50
    // = 30 absent frames. Ranges outside the window clamp to zero width.
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i;

    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
        end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}

unsigned long __init absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
    // MAX_NUMNODES as the node id walks the ranges of every node.
    return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

static unsigned long __init find_min_pfn_for_node(int nid)
{
    unsigned long min_pfn = ~0UL;
    unsigned long start_pfn;
    int i;

    for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
        min_pfn = min(min_pfn, start_pfn);
    // No range at all: warn and treat pfn 0 as the start.
    if (min_pfn == ~0UL) {
        printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
        return 0;
    }
    return min_pfn;
}

unsigned long __init find_min_pfn_with_active_regions(void)
{
    return find_min_pfn_for_node(MAX_NUMNODES);
}

// The largest power-of-two alignment that keeps the ranges of different
// nodes apart; with one node there is nothing to separate.
unsigned long __init node_map_pfn_alignment(void)
{
    // For each range that begins a new node, take its start's alignment and double it while the
    // coarser boundary still lies at or above the previous node's end. The result is the smallest
    // such alignment, taken from the lowest bit left in accl_mask. Example: node 0 ends at 0x8000
    // and node 1 starts at 0x8000; __ffs gives 15 and doubling fails, so the result is 0x8000.
    // With no node change accl_mask stays 0 and ~0+1 gives 0.
    unsigned long accl_mask = 0, last_end = 0;
    unsigned long start, end, mask;
    int last_nid = -1;
    int i, nid;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
        if (!start || last_nid < 0 || last_nid == nid) {
            last_nid = nid;
            last_end = end;
            continue;
        }
        mask = ~((1UL << __ffs(start)) - 1);
        while (mask && last_end <= (start & (mask << 1)))
            mask <<= 1;
        accl_mask |= mask;
    }
    return ~accl_mask + 1;
}

int __init __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state)
{
    unsigned long start_pfn, end_pfn;

    // A pfn inside the cached range returns without searching; only a successful search updates
    // the cache, so -1 never gets cached.
    if (state->last_start <= pfn && pfn < state->last_end)
        return state->last_nid;
    int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
    if (nid != -1) {
        state->last_start = start_pfn;
        state->last_end = end_pfn;
        state->last_nid = nid;
    }
    return nid;
}

int __init early_pfn_to_nid(unsigned long pfn)
{
    static DEFINE_SPINLOCK(early_pfn_lock);
    spin_lock(&early_pfn_lock);
    int nid = __early_pfn_to_nid(pfn, &early_pfnnid_cache);
    // An unknown pfn is put on node 0 instead of returning an error.
    if (nid < 0)
        nid = 0;
    spin_unlock(&early_pfn_lock);
    return nid;
}

void __init set_dma_reserve(unsigned long new_dma_reserve)
{
    dma_reserve = new_dma_reserve;
}

// Fixed at 10: nothing to compute.
void __init set_pageblock_order(void)
{
}

// ------------------------------------------------------ the Movable zone
static void __init find_usable_zone_for_movable(void)
{
    // Walks from the highest zone down, skips Movable, and stops at the first zone whose range is
    // not empty. The arch_zone bounds must already be filled in. If no zone qualifies, the loop
    // leaves -1.
    int zone_index;
    for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
        if (zone_index == ZONE_MOVABLE)
            continue;
        if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
            break;
    }
    movable_zone = zone_index;
}

static unsigned long __init early_calculate_totalpages(void)
{
    unsigned long totalpages = 0;
    unsigned long start_pfn, end_pfn;
    int i, nid;

    // Sums the width of every range on every node, so it counts present frames, not the span with
    // its holes.
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        totalpages += end_pfn - start_pfn;
    return totalpages;
}

static void __init find_zone_movable_pfns_for_nodes(void)
{
    unsigned long totalpages = early_calculate_totalpages();
    // Starting at 1 gives the first pass the whole request per node; the decrement after that pass
    // brings it to 0, so the restart is not taken.
    int usable_nodes = 1;
    unsigned long usable_startpfn;

    find_usable_zone_for_movable();

    // In mirror mode the Movable starts stay at the zeros the caller stored, and rounding keeps
    // them at zero, so no node gets a Movable zone; the only thing done here is a warning about
    // any region without MEMBLOCK_MIRROR.
    if (mirrored_kernelcore) {
        // All memory lies below 4 GiB, so the kernel keeps every frame.
        struct memblock_region *r;
        for_each_memblock(memory, r) {
            if (!(r->flags & MEMBLOCK_MIRROR)) {
                printk(KERN_WARNING "This configuration results in unmirrored kernel memory.");
                break;
            }
        }
        goto out2;
    }

    if (required_movablecore) {
        // Example: 100000 total pages, movablecore of 30000 and MAX_ORDER_NR_PAGES of 1024 round
        // to 30720, which leaves 69280 pages that kernelcore must at least cover.
        required_movablecore = roundup(required_movablecore, MAX_ORDER_NR_PAGES);
        required_movablecore = min(totalpages, required_movablecore);
        unsigned long corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }

    // Nothing requested, or a request covering all memory, returns before the rounding loop, so
    // every node keeps a zero Movable start.
    if (!required_kernelcore || required_kernelcore >= totalpages)
        return;

    // Frames below the lowest pfn of movable_zone can never become Movable.
    usable_startpfn = movable_zone >= 0 ? arch_zone_lowest_possible_pfn[movable_zone] : 0;

restart:
    {
        unsigned long kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
        for (int nid = 0; nid < MAX_NUMNODES; nid++) {
            unsigned long start_pfn, end_pfn;
            int i;

            // Shrinks this node's share once less is left overall than one share.
            if (required_kernelcore < kernelcore_node)
                kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
            unsigned long kernelcore_remaining = kernelcore_node;

            for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
                // Resumes after the part of the range that earlier passes gave to the kernel.
                start_pfn = max(start_pfn, zone_movable_pfn[nid]);
                if (start_pfn >= end_pfn)
                    continue;

                // Frames below the usable zone only count against the kernel's share.
                if (start_pfn < usable_startpfn) {
                    unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
                    kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
                    required_kernelcore -= min(kernel_pages, required_kernelcore);
                    if (end_pfn <= usable_startpfn) {
                        // The whole range lies below the usable zone, so the Movable start moves
                        // past it.
                        zone_movable_pfn[nid] = end_pfn;
                        continue;
                    }
                    start_pfn = usable_startpfn;
                }

                // Gives the kernel as much of this range as its share allows, and Movable starts
                // right after. Example: range 0x1000-0x9000 with 0x3000 remaining puts the start
                // at 0x4000.
                unsigned long size_pages = end_pfn - start_pfn;
                if (size_pages > kernelcore_remaining)
                    size_pages = kernelcore_remaining;
                zone_movable_pfn[nid] = start_pfn + size_pages;
                required_kernelcore -= min(required_kernelcore, size_pages);
                kernelcore_remaining -= size_pages;
                if (!kernelcore_remaining)
                    break;
            }
        }
        usable_nodes--;
        if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
            goto restart;
    }

out2:
    // Aligns each start up to MAX_ORDER_NR_PAGES so Movable begins on a max-order boundary; zero
    // stays zero.
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        zone_movable_pfn[nid] = roundup(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
}

static void __init adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
                                                      unsigned long node_start_pfn,
                                                      unsigned long node_end_pfn,
                                                      unsigned long *zone_start_pfn,
                                                      unsigned long *zone_end_pfn)
{
    // A node with no Movable start keeps its arch bounds as they are.
    if (!zone_movable_pfn[nid])
        return;
    // Movable runs from the node's start up to the node end, capped by movable_zone's high bound.
    // A lower zone that straddles the start is cut at it, except in mirror mode. A zone lying
    // wholly above the start becomes empty because its start is set to its end.
    if (zone_type == ZONE_MOVABLE) {
        *zone_start_pfn = zone_movable_pfn[nid];
        *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
    } else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
               *zone_end_pfn > zone_movable_pfn[nid]) {
        *zone_end_pfn = zone_movable_pfn[nid];
    } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
        *zone_start_pfn = *zone_end_pfn;
    }
}

static unsigned long __init zone_spanned_pages_in_node(int nid, unsigned long zone_type,
                                                       unsigned long node_start_pfn,
                                                       unsigned long node_end_pfn,
                                                       unsigned long *zone_start_pfn,
                                                       unsigned long *zone_end_pfn)
{
    // A node with no memory spans nothing in any zone.
    if (!node_start_pfn && !node_end_pfn)
        return 0;

    *zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
    *zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
    adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, zone_start_pfn,
                                       zone_end_pfn);

    // Disjoint from the node gives 0; otherwise the range is clipped to the node, and a zone that
    // only touches the node edge also ends up at 0.
    if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
        return 0;
    *zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
    *zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
    return *zone_end_pfn - *zone_start_pfn;
}

static void __init calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
                                             unsigned long node_end_pfn)
{
    unsigned long realtotalpages = 0, totalpages = 0;

    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = pgdat->zones + i;
        unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
        unsigned long size = zone_spanned_pages_in_node(pgdat->node_id, (unsigned long)i, node_start_pfn,
                                                        node_end_pfn, &zone_start_pfn, &zone_end_pfn);
        // Present frames are the span minus its holes; an empty zone skips the walk and records
        // start 0.
        unsigned long real_size =
            size ? size - __absent_pages_in_range(pgdat->node_id, zone_start_pfn, zone_end_pfn) : 0;

        zone->start_pfn = size ? zone_start_pfn : 0;
        zone->spanned = size;
        zone->present = real_size;
        totalpages += size;
        realtotalpages += real_size;
    }
    pgdat->node_spanned = totalpages;
    pgdat->node_present = realtotalpages;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// A zone with large holes is charged only for the descriptors of its present frames.
static unsigned long __init calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
    unsigned long pages = spanned_pages;
    // A span larger than present plus a sixteenth counts only the present frames. Example: span
    // 1000 and present 900 give 900+56 = 956 < 1000, so 900 descriptors are charged. The byte
    // total is rounded up to whole pages.
    if (spanned_pages > present_pages + (present_pages >> 4))
        pages = present_pages;
    return PAGE_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

static void zone_init_free_lists(struct zone *zone)
{
    // Empties the list for each order and migratetype and clears the count, so the zone starts
    // with no free blocks.
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
        zone->free_area[order].free_count = 0;
    }
}

int __init init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
    struct pglist_data *pgdat = zone->node;
    // free_area_init_core visits zones in ascending order, so the last spanned zone leaves
    // zone_count at its index plus one.
    pgdat->zone_count = zone_idx(zone) + 1;
    zone->start_pfn = zone_start_pfn;
    zone_init_free_lists(zone);
    zone->initialized = 1;
    // It always returns 0, so the BUG_ON around its call never fires.
    return 0;
}

static void __init init_single_page(struct page *page, unsigned long pfn, unsigned long zone)
{
    set_page_links(page, (enum zone_type)zone, pfn);
    // Each descriptor starts with one reference and an empty lru, linked to its zone and pfn.
    set_page_count(page, 1);
    page_mapcount_reset(page);
    INIT_LIST_HEAD(&page->lru);
}

void __init memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                             int context)
{
    unsigned long end_pfn = start_pfn + size;

    // end_pfn - 1 is the last pfn of this zone.
    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;

    // MEMMAP_EARLY skips pfns that have no descriptor. For any other context the loop assumes
    // every pfn is valid.
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        // A section without a memory map has no descriptors to set up.
        if (context == MEMMAP_EARLY && !pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        init_single_page(page, pfn, zone);
        // Every pageblock starts Movable: boot allocations are few, and
        // movable ones then never have to steal.
        if (!(pfn & (pageblock_nr_pages - 1)))
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
    }
}

static void __init init_waitqueue(struct wait_queue_head *q)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->waiters);
}

static void __init free_area_init_core(struct pglist_data *pgdat)
{
    int nid = pgdat->node_id;

    // Initialises both wait queues and the node's lru list and lock before any zone is touched.
    init_waitqueue(&pgdat->kswapd_wait);
    init_waitqueue(&pgdat->pfmemalloc_wait);
    spin_lock_init(&pgdat->lru_lock);
    lruvec_init(&pgdat->lruvec);
    pgdat->lruvec.node = pgdat;

    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = pgdat->zones + j;
        unsigned long size = zone->spanned;
        unsigned long freesize = zone->present;

        // Example: span 1000 and present 900; with a 64-byte descriptor and 4096-byte pages, 900
        // descriptors need 57600 bytes, which round up to 15 pages, leaving 885.
        unsigned long memmap_pages = calc_memmap_size(size, freesize);
        // When the memmap cost exceeds the present count, freesize is left as it is and only a
        // warning is printed.
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
        } else {
            printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
                   freesize);
        }

        // The DMA reserve comes off zone 0 only, and only when it is strictly smaller.
        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }

        nr_kernel_pages += freesize;
        nr_all_pages += freesize;

        // An estimate: the hand-over to the buddy allocator counts it again.
        zone->managed = freesize;
        zone->name = zone_names[j];
        zone->node = pgdat;
        spin_lock_init(&zone->lock);
        // Every zone points at the same boot_pageset here.
        zone->pageset = &boot_pageset;
        if (zone->present)
            printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], zone->present,
                   (unsigned int)zone_batchsize(zone));

        // A zone with no span gets no free lists and no descriptors.
        if (!size)
            continue;
        set_pageblock_order();
        BUG_ON(init_currently_empty_zone(zone, zone->start_pfn, size));
        memmap_init_zone(size, nid, (unsigned long)j, zone->start_pfn, MEMMAP_EARLY);
    }
}

void __init free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                                unsigned long *zholes_size)
{
    struct pglist_data *pgdat = NODE_DATA(nid);
    unsigned long start_pfn = 0, end_pfn = 0;

    // A node whose zones were already set up has a non-zero zone_count, so a second call on it
    // warns.
    WARN_ON(pgdat->zone_count || pgdat->kswapd_zone);
    pgdat->node_id = nid;
    pgdat->node_first_frame = node_start_pfn;
    pgdat->per_cpu_nodestats = nullptr;

    get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);
    // The end is printed as the last byte, or 0 for an empty node.
    printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
           end_pfn ? ((u64)end_pfn << PAGE_SHIFT) - 1 : 0);

    calculate_node_totalpages(pgdat, start_pfn, end_pfn);
    free_area_init_core(pgdat);
}

void __init free_area_init(unsigned long *zones_size)
{
    free_area_init_node(0, zones_size, 0, nullptr);
}

void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
    unsigned long start_pfn, end_pfn;
    int i, nid;

    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

    start_pfn = find_min_pfn_with_active_regions();
    for (i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        // Zones are laid end to end in index order, each starting where the one before ended. max
        // keeps a zone whose limit lies below the running start empty instead of inverted.
        // Example: start 0x100 and limits 0x1000, 0x1000 give 0x100-0x1000 and then an empty
        // 0x1000-0x1000.
        end_pfn = max(max_zone_pfn[i], start_pfn);
        arch_zone_lowest_possible_pfn[i] = start_pfn;
        arch_zone_highest_possible_pfn[i] = end_pfn;
        start_pfn = end_pfn;
    }

    // Must be cleared before the search, which reads these values as resume points and as the
    // no-Movable marker.
    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    find_zone_movable_pfns_for_nodes();

    printk(KERN_INFO "Zone ranges:\n");
    for (i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        printk(KERN_INFO "  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            printk(KERN_CONT "empty\n");
        else
            printk(KERN_CONT "[mem %#018Lx-%#018Lx]\n", (u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
                   ((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
    }

    printk(KERN_INFO "Movable zone start for each node\n");
    for (i = 0; i < MAX_NUMNODES; i++)
        if (zone_movable_pfn[i])
            printk(KERN_INFO "  Node %d: %#018Lx\n", i, (u64)zone_movable_pfn[i] << PAGE_SHIFT);

    printk(KERN_INFO "Early memory node ranges\n");
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        printk(KERN_INFO "  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
               ((u64)end_pfn << PAGE_SHIFT) - 1);

    // Only node 0 is set up, starting from its lowest range.
    free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

void __init reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
    // Rounding start down and end up marks any page the region partly covers; pfns without a
    // descriptor are skipped.
    unsigned long start_pfn = PFN_DOWN(start);
    unsigned long end_pfn = PFN_UP(end);

    for (; start_pfn < end_pfn; start_pfn++) {
        if (pfn_valid(start_pfn)) {
            struct page *page = pfn_to_page(start_pfn);
            INIT_LIST_HEAD(&page->lru);
            SetPageReserved(page);
        }
    }
}

static int __init cmdline_parse_core(char *p, unsigned long *core)
{
    if (!p)
        return -EINVAL;
    // memparse reads a number with an optional size suffix; shifting by PAGE_SHIFT turns bytes
    // into pages and drops any remainder. Example: 512M with 4 KiB pages gives 131072. The warning
    // fires when the page count would not fit in unsigned long.
    unsigned long long coremem = memparse(p, &p);
    WARN_ON(coremem >= (1ULL << (BITS_PER_LONG + PAGE_SHIFT)));
    *core = (unsigned long)(coremem >> PAGE_SHIFT);
    return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
    // "mirror" sets the flag and leaves required_kernelcore as it was.
    if (p && parse_option_str(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return cmdline_parse_core(p, &required_kernelcore);
}

static int __init cmdline_parse_movablecore(char *p)
{
    return cmdline_parse_core(p, &required_movablecore);
}

// ------------------------------------------------------------- zone lists
int current_zonelist_order = 2;
// Indexed by current_zonelist_order; the value 2 prints "Zone".
static const char *const zonelist_order_name[3] = {"Default", "Node", "Zone"};
unsigned long vm_total_pages;
DEFINE_MUTEX(zonelists_mutex);
// Default value until mm_compute_batch_init recomputes it.
int vm_committed_as_batch = 32;
struct kobject *mm_kobj;

static void build_zonelists(struct pglist_data *pgdat)
{
    // Lists managed zones from the highest index down and ends with a null entry, so the array
    // needs room for MAX_NR_ZONES+1 entries.
    struct zoneref *zonerefs = pgdat->zonelist._zonerefs;
    int nr = 0;

    for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
        struct zone *zone = pgdat->zones + zone_type;
        if (managed_zone(zone)) {
            zonerefs[nr].zone = zone;
            zonerefs[nr].zone_idx = zone_type;
            nr++;
        }
    }
    zonerefs[nr].zone = nullptr;
    zonerefs[nr].zone_idx = 0;
}

static void setup_boot_pageset(struct per_cpu_pageset *p)
{
    // Zeroed, with empty lists, high 0 and batch 1.
    memset(p, 0, sizeof(*p));
    for (int t = 0; t < MIGRATE_PCPTYPES; t++)
        INIT_LIST_HEAD(&p->lists[t]);
    p->high = 0;
    p->batch = 1;
}

static int __build_all_zonelists(void *data)
{
    struct pglist_data *self = (struct pglist_data *)data;
    unsigned int cpu;

    // data names one more node to rebuild besides node 0. Every possible CPU's boot set is also
    // reset, which is why the rebuild runs under stop_machine after boot.
    if (self && self != NODE_DATA(0))
        build_zonelists(self);
    build_zonelists(NODE_DATA(0));

    for_each_possible_cpu(cpu)
        setup_boot_pageset(per_cpu_ptr(&boot_pageset, cpu));
    return 0;
}

static void __init build_all_zonelists_init(void)
{
    __build_all_zonelists(nullptr);
    // The cpuset hook runs only when it is linked.
    if (cpuset_init_current_mems_allowed)
        cpuset_init_current_mems_allowed();
}

void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone)
{
    current_zonelist_order = 2;
    // Builds directly while booting or when stop_machine is absent; otherwise the rebuild runs
    // with all other CPUs stopped.
    if (system_state == SYSTEM_BOOTING || !stop_machine)
        build_all_zonelists_init();
    else
        stop_machine(__build_all_zonelists, pgdat, nullptr);

    vm_total_pages = nr_free_pagecache_pages();
    // Grouping by mobility needs a pageblock of each type to be worth it.
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

    printk(KERN_INFO "Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
           zonelist_order_name[current_zonelist_order], page_group_by_mobility_disabled ? "off" : "on",
           (long)vm_total_pages);
}

void __init page_alloc_init(void)
{
    // Without the CPU-hotplug core nothing is registered; the nocalls form registers the teardown
    // callback without running it for CPUs already online.
    if (!__cpuhp_setup_state)
        return;
    int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", nullptr,
                                        page_alloc_cpu_dead);
    WARN_ON(ret < 0);
}

void __init page_alloc_init_late(void)
{
    struct zone *zone;
    // Checks each populated zone for contiguity once all of boot memory is known.
    for_each_populated_zone(zone)
        set_zone_contiguous(zone);
}

// The image's regions, as the linker script bounds them.
extern char __start_rodata[], __end_rodata[];

void __init mem_init_print_info(const char *str)
{
    unsigned long physpages = get_num_physpages();
    unsigned long codesize = (unsigned long)(_etext - _stext);
    unsigned long datasize = (unsigned long)(_edata - _sdata);
    unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
    unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
    unsigned long init_size = (unsigned long)(__init_end - __init_begin);
    unsigned long totalcma_pages = 0;

    // Shifting pages by PAGE_SHIFT-10 gives KiB. Reserved is physical pages minus totalram and
    // CMA, and CMA is always 0 here.
    printk(KERN_INFO "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
                     "%luK bss, %luK reserved, %luK cma-reserved%s%s)\n",
           global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
           codesize >> 10, datasize >> 10, rosize >> 10, init_size >> 10, bss_size >> 10,
           (physpages - totalram_pages - totalcma_pages) << (PAGE_SHIFT - 10),
           totalcma_pages << (PAGE_SHIFT - 10), str ? ", " : "", str ? str : "");
}

// -------------------------------------------------------- boot-time hashes
void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                                     int scale, int flags, unsigned int *_hash_shift,
                                     unsigned int *_hash_mask, unsigned long low_limit,
                                     unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void *table = nullptr;

    // One bucket per 2^scale bytes of memory the kernel may use.
    if (!numentries) {
        // Example: 262144 kernel pages, PAGE_SHIFT 12 and scale 14 are already a whole number of
        // MiB, and shifting right by 2 gives 65536 buckets.
        numentries = nr_kernel_pages;
        numentries = round_up(numentries, (1UL << 20) / PAGE_SIZE);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);

        // With HASH_SMALL the caller's *_hash_shift is a floor: a count below 2^shift is raised to
        // 2^shift.
        if (unlikely(flags & HASH_SMALL)) {
            WARN_ON(!(flags & HASH_EARLY));
            if (!(numentries >> *_hash_shift)) {
                numentries = 1UL << *_hash_shift;
                BUG_ON(!numentries);
            }
        } else if (unlikely(numentries * bucketsize < PAGE_SIZE)) {
            // Otherwise the table is given at least one page of buckets.
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    // Rounds up to a power of two. Example: 5000 has fls 13, giving 8192.
    if (numentries & (numentries - 1))
        numentries = 1UL << fls_long(numentries);

    // At most a sixteenth of memory by default.
    if (max == 0) {
        // Default cap: a sixteenth of all free memory in bytes, divided by the bucket size; either
        // way the cap is held at 0x80000000 entries.
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
        max = div_u64(max, (u32)bucketsize);
    }
    max = min(max, 0x80000000ULL);

    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;

    // Takes floor log2, so a count that low_limit or max made into a non-power of two is rounded
    // down.
    log2qty = numentries ? __fls(numentries) : 0;
    // Each failure halves the table, stopping at one page or at log2qty 0. A size of order
    // MAX_ORDER or more leaves table null without trying, so it also halves.
    do {
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY)
            table = __alloc_bootmem_nopanic(size, 64, BOOTMEM_DEFAULT_GOAL);
        else if (get_order(size) < MAX_ORDER)
            table = alloc_pages_exact(size, GFP_ATOMIC);
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);

    printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1L << log2qty,
           (int)__fls(size) - PAGE_SHIFT, size);

    // Both outputs are optional.
    if (_hash_shift)
        *_hash_shift = (unsigned int)log2qty;
    if (_hash_mask)
        *_hash_mask = (1u << log2qty) - 1;
    return table;
}

// ---------------------------------------------------------------- hooks
static int __init mm_compute_batch_init(void)
{
    long nr = (long)num_present_cpus();
    if (nr < 1)
        nr = 1;
    // Example: 4 CPUs and 1048576 pages give 1048576/4/256 = 1024, which beats max(8, 32) = 32, so
    // the batch is 1024.
    long batch = max(nr * 2, 32L);
    u64 memsized_batch = min((u64)(totalram_pages / (unsigned long)nr) / 256, (u64)0x7fffffff);
    vm_committed_as_batch = (int)max((long)memsized_batch, batch);
    return 0;
}

static int __init mm_sysfs_init(void)
{
    // Creates the kernel/mm object only when the kobject call is linked; if it is not created, the
    // result is -ENOMEM.
    if (kobject_create_and_add && &kernel_kobj)
        mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    if (!mm_kobj)
        return -ENOMEM;
    return 0;
}

} // extern "C"

// Parsed early, before free_area_init_nodes reads required_kernelcore and required_movablecore.
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);
postcore_initcall(mm_sysfs_init);
// Runs as a device initcall, after totalram_pages is known.
device_initcall(mm_compute_batch_init);
