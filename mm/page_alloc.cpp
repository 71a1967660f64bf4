// The buddy allocator: free blocks of 2^0 to 2^10 pages on one list per order
// and migrate type, merged with their buddies when freed and split when
// taken; single pages pass through per-CPU lists in batches.
#include "internal.h"

#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/cpuset.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/memcontrol.h>
#include <karvo/mm.h>
#include <karvo/mmdebug.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <karvo/suspend.h>
#include <karvo/vmstat.h>
#include <asm/bitops.h>

extern "C" {

// Every zone's page set until setup_per_cpu_pageset gives it its own: with
// high 0 and batch 1 each freed page goes straight back to the buddy lists.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

// Read by can_steal_fallback and steal_suitable_fallback: when nonzero, every fallback steal
// converts the whole pageblock, whatever the order or type.
int page_group_by_mobility_disabled;

// Where a type looks when its own lists are empty; 4 ends a row.  HighAtomic
// is a reserve and never asks.
const int fallbacks[MIGRATE_TYPES][4] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},   // Unmovable
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES}, // Movable
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},     // Reclaimable
    {MIGRATE_TYPES},                                         // HighAtomic
};

} // extern "C"

// ------------------------------------------------------------- bad pages
static const char *current_comm(void)
{
    // With no task record the printed name is the empty string, so bad_page and warn_alloc can run
    // before any task exists.
    struct task_struct *task = current;
    return task ? task->comm : "";
}

// Reports a page that failed a state check, then marks it so it stays out of circulation and
// taints the kernel. The counters live across calls: the first report of a window sets resume, and
// later reports in the same window still print until 60 have been shown.
extern "C" void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
    // At most 60 reports a minute; the rest are only counted.
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    // The 60th report leaves nr_shown at 60. A 61st before resume is only counted. After resume
    // the suppressed total is printed once, nr_shown returns to 0, and the next report opens a new
    // window.
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    // The post-increment makes this true only for the first report of a window, which alone sets
    // the deadline: with HZ 1000, 60 * 1000 jiffies is one minute.
    if (nr_shown++ == 0)
        resume = jiffies + 60 * 1000;

    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(page));
    // __dump_page, print_modules and dump_stack are tested as addresses: each output is produced
    // only when that function is present in the image.
    if (__dump_page)
        __dump_page(page, reason);
    // Only the flags that are both in the checked set and set on the page are printed. For reasons
    // not about flags, bad_flags is 0 and nothing is printed.
    bad_flags &= page->flags;
    if (bad_flags)
        printk(KERN_ALERT "bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
    if (print_modules)
        print_modules();
    if (dump_stack)
        dump_stack();
out:
    // Leave it looking in use, so no list ever takes it back.
    page_mapcount_reset(page);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// True only when the page is unmapped (mapcount at the unmapped value), has no mapping, no
// references, none of check_flags and no cgroup charge. The free path and the allocation path both
// use this test.
static bool page_expected_state(struct page *page, unsigned long check_flags)
{
    return atomic_read(&page->_mapcount) == PAGE_MAPCOUNT_UNMAPPED && !page->mapping &&
           page_ref_count(page) == 0 && !(page->flags & check_flags) && !page->mem_cgroup;
}

// The reason is the last of the checks that fails.
static void report_bad_page(struct page *page, bool at_free)
{
    const char *bad_reason = nullptr;
    // The free and allocation reports differ only in which flag set is tested and in the wording
    // of two reasons. bad_flags is nonzero only when the flag test itself fails.
    unsigned long check = at_free ? PAGE_FLAGS_CHECK_AT_FREE : PAGE_FLAGS_CHECK_AT_PREP;
    unsigned long bad_flags = 0;

    if (atomic_read(&page->_mapcount) != PAGE_MAPCOUNT_UNMAPPED)
        bad_reason = "nonzero mapcount";
    if (page->mapping)
        bad_reason = "non-NULL mapping";
    if (page_ref_count(page) != 0)
        bad_reason = at_free ? "nonzero _refcount" : "nonzero _count";
    if (page->flags & check) {
        bad_reason = at_free ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" : "PAGE_FLAGS_CHECK_AT_PREP flag set";
        bad_flags = check;
    }
    if (page->mem_cgroup)
        bad_reason = "page still charged to cgroup";
    bad_page(page, bad_reason, bad_flags);
}

extern "C" void free_pages_check_bad(struct page *page)
{
    report_bad_page(page, true);
}

extern "C" void check_new_page_bad(struct page *page)
{
    report_bad_page(page, false);
}

// Returns true for a bad page, after reporting it; callers treat true as "do not free". A clean
// page returns false without any further work.
extern "C" bool free_pages_check(struct page *page)
{
    if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
        return false;
    free_pages_check_bad(page);
    return true;
}

// The allocation-side twin of free_pages_check: true means the page was bad and has already been
// reported.
static inline bool check_new_page(struct page *page)
{
    if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP)))
        return false;
    check_new_page_bad(page);
    return true;
}

// True when some page of the block is bad: the whole block is then dropped.
extern "C" bool check_new_pages(struct page *page, unsigned int order)
{
    // Stops at the first bad page, so only that page is reported for the block even if later pages
    // are bad too.
    for (unsigned long i = 0; i < (1UL << order); i++)
        if (unlikely(check_new_page(page + i)))
            return true;
    return false;
}

// ------------------------------------------------------------- merging
static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
    // A neighbour is mergeable only when it heads a free block of exactly this order and lies in
    // the same zone. A page inside a larger free block, a free block of another order, or a page
    // across a zone edge stops the merge.
    return PageBuddy(buddy) && page_order(buddy) == order && page_zonenum(page) == page_zonenum(buddy);
}

// Returns a block to the zone's free lists and merges it upward. free_one_page holds zone->lock
// around it. page_idx is the pfn's offset inside a MAX_ORDER-aligned region, and the buddy of an
// order-k block differs from it only in bit k. Example: order 0 at index 5 has buddy 4. If 4 is
// free, they become order 1 at index 4, whose buddy is 6, and so on upward.
extern "C" void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                                int migratetype)
{
    unsigned long page_idx = pfn & ((1UL << MAX_ORDER) - 1);
    unsigned long buddy_idx, combined_idx;
    struct page *buddy;

    // Free-page counts rise by the whole block before merging, since merges only regroup pages
    // that are already counted.
    __mod_zone_freepage_state(zone, 1 << order, migratetype);

    // Merging stops at order MAX_ORDER-1, the top list, so no block ever grows beyond it.
    while (order < MAX_ORDER - 1) {
        buddy_idx = page_idx ^ (1UL << order);
        buddy = page + (buddy_idx - page_idx);
        if (!page_is_buddy(page, buddy, order))
            break;
        // The buddy leaves its list and loses its order mark, so only the merged head remains
        // marked as a free block.
        list_del(&buddy->lru);
        zone->free_area[order].free_count--;
        rmv_page_order(buddy);
        // Clearing bit `order` gives the lower of the two blocks as the new head: index 6 with
        // buddy 7 gives 6, and index 7 with buddy 6 also gives 6.
        combined_idx = buddy_idx & page_idx;
        page = page + (combined_idx - page_idx);
        page_idx = combined_idx;
        order++;
    }
    set_page_order(page, order);

    // If the block's buddy one order up is free, this one may merge with it
    // soon: keep it at the tail so that it is taken last.
    if (order < MAX_ORDER - 2) {
        // combined_idx heads the order+1 block that contains this one, and higher_buddy is that
        // block's buddy. Example: order 1 at index 4 gives combined 4 & 6 = 4 and buddy 4 ^ 4 = 0.
        // If index 0 is a free order-2 block, freeing index 6 later would merge up to order 3.
        combined_idx = page_idx & (page_idx ^ (1UL << order));
        struct page *higher_page = page + (combined_idx - page_idx);
        buddy_idx = combined_idx ^ (1UL << (order + 1));
        struct page *higher_buddy = higher_page + (buddy_idx - combined_idx);
        if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
            // Tail placement keeps this block behind blocks with no such prospect.
            // __rmqueue_smallest takes the list's first entry, so those others are taken first.
            list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
            zone->free_area[order].free_count++;
            return;
        }
    }
    list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
    zone->free_area[order].free_count++;
}

// Takes zone->lock but leaves interrupt state to the caller: __free_pages_ok disables interrupts
// around this call.
static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
                          int migratetype)
{
    spin_lock(&zone->lock);
    struct pglist_data *pgdat = zone->node;
    // Freeing pages clears the node's count of pages scanned by reclaim, by subtracting its
    // current value so the counter returns to zero.
    unsigned long nr_scanned = node_page_state(pgdat, NR_PAGES_SCANNED);
    if (nr_scanned)
        __mod_node_page_state(pgdat, NR_PAGES_SCANNED, -(long)nr_scanned);
    __free_one_page(page, pfn, zone, order, migratetype);
    spin_unlock(&zone->lock);
}

// Only pages flagged as kmem-charged are uncharged. Clearing the flag makes a second pass do
// nothing.
static void uncharge_kmem(struct page *page, unsigned int order)
{
    if (kmem_accounting_on() && PageKmemcg(page)) {
        memcg_kmem_uncharge(page, (int)order);
        __ClearPageKmemcg(page);
    }
}

// Checks every page of a block about to be freed; false when any is bad, in
// which case the whole block is leaked.
static bool free_pages_prepare(struct page *page, unsigned int order)
{
    // Counts bad pages instead of stopping at the first, so every bad tail page is reported before
    // the block is refused.
    int bad = 0;

    // Tail pages start at index 1. The head is checked last, after its tagged mapping and cgroup
    // charge have been dealt with.
    if (order) {
        bool compound = PageCompound(page);
        for (unsigned long i = 1; i < (1UL << order); i++) {
            struct page *p = page + i;
            // In a compound block the tail pages' mapping field and compound-head link are cleared
            // first, so the mapping test in free_pages_check does not flag them.
            if (compound) {
                p->mapping = nullptr;
                clear_compound_head(p);
            }
            if (unlikely(free_pages_check(p))) {
                bad++;
                continue;
            }
            // Clean pages lose their prep-checked flags, so check_new_page finds none of them set
            // when the block is next allocated.
            p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
        }
    }
    // A mapping value carrying the tag bits is cleared before the check. An untagged non-null
    // mapping is left in place and makes the head bad.
    if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
        page->mapping = nullptr;
    // The charge is dropped before free_pages_check, which rejects any page whose mem_cgroup field
    // is still set.
    uncharge_kmem(page, order);
    if (free_pages_check(page))
        bad++;
    if (bad)
        return false;
    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    return true;
}

// Frees a block of any order straight to the buddy lists, bypassing the per-CPU lists. The migrate
// type comes from the pageblock before interrupts go off. The event count and the merge run with
// interrupts disabled, and zone->lock is taken inside free_one_page.
extern "C" void __free_pages_ok(struct page *page, unsigned int order)
{
    if (!free_pages_prepare(page, order))
        return;

    unsigned long pfn = page_to_pfn(page);
    int migratetype = get_pfnblock_migratetype(page, pfn);
    unsigned long flags = arch_local_irq_save();
    __count_vm_events(PGFREE, 1L << order);
    free_one_page(page_zone(page), page, pfn, order, migratetype);
    arch_local_irq_restore(flags);
}

extern "C" void free_compound_page(struct page *page)
{
    // The order comes from the compound header, so the whole compound block is freed in one call.
    __free_pages_ok(page, compound_order(page));
}

// ------------------------------------------------------------- taking
// Halves a block of order `high` down to `low`, giving the upper halves to
// the requested type's lists whatever the pageblock's type.
static inline void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
                          struct free_area *area, int migratetype) __requires(zone->lock)
{
    // size starts at the whole block. Each round halves it and lists the upper half at the next
    // lower order. Example: low 0 and high 3 list page[4] at order 2, page[2] at order 1 and
    // page[1] at order 0, leaving page[0] for the caller. Free-page counters are left to the
    // callers.
    unsigned long size = 1UL << high;

    while (high > low) {
        // area steps down in step with high, so it always points at free_area[high]. The caller
        // must pass the area of the order it took the block from.
        area--;
        high--;
        size >>= 1;
        list_add(&page[size].lru, &area->free_list[migratetype]);
        area->free_count++;
        set_page_order(&page[size], high);
    }
}

// Takes the first block of this type from the smallest order, at or above the request, that has
// one, and splits off the rest. Returns null when no order from `order` to MAX_ORDER-1 has a block
// of the type. NR_FREE_PAGES is not touched: rmqueue_bulk and rmqueue_buddy adjust it.
extern "C" struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
    for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
        struct free_area *area = &zone->free_area[current_order];
        struct page *page = list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
        if (!page)
            continue;
        list_del(&page->lru);
        rmv_page_order(page);
        area->free_count--;
        expand(zone, page, order, current_order, area, migratetype);
        // Records the type the page was taken as; rmqueue_buddy reads it back to lower the right
        // per-type free count.
        set_pcppage_migratetype(page, migratetype);
        return page;
    }
    return nullptr;
}

// Walks the pages from start to end inclusive and moves each free block head onto the same order's
// list for migratetype. It skips a whole block at a time, and steps one page at a time past pages
// that head no free block. A block that starts in range but runs past end_page moves whole.
// free_count is kept per order, not per type, so it needs no change. Returns pages, not blocks.
extern "C" int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
                              int migratetype)
{
    int pages_moved = 0;

    for (struct page *page = start_page; page <= end_page;) {
        if (!PageBuddy(page)) {
            page++;
            continue;
        }
        unsigned int order = page_order(page);
        list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
        page += 1UL << order;
        pages_moved += 1 << order;
    }
    return pages_moved;
}

// Rounds the pfn down to its pageblock and moves the free blocks found there. Example, with
// 512-page pageblocks: pfn 1300 gives the range 1024 to 1535. If the pageblock starts before the
// zone, the walk starts at the given page instead. If it ends past the zone, nothing moves and 0
// is returned.
extern "C" int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
    unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    struct page *start_page = pfn_to_page(start_pfn);
    struct page *end_page = start_page + pageblock_nr_pages - 1;

    if (!zone_spans_pfn(zone, start_pfn))
        start_page = page;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_page, end_page, migratetype);
}

// Unmovable and reclaimable requests, and large blocks, take over the
// pageblock they steal from, so that unmovable pages gather in few pageblocks.
static bool can_steal_fallback(unsigned int order, int start_mt)
{
    // Example with pageblock_order 9: a movable request of order 4 or more takes over the
    // pageblock, while one of order 3 only borrows a block.
    return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
           start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled;
}

// HighAtomic pageblocks are never converted. A block at least a pageblock in size just has its
// pageblock's type set, and expand then lists its leftovers under start_type. A smaller block
// moves every free block of its pageblock. The pageblock's type changes only when at least half of
// it was free, or when grouping is disabled. Example: with pageblock_order 9, 256 free pages or
// more converts it.
static void steal_suitable_fallback(struct zone *zone, struct page *page, int start_type)
    __requires(zone->lock)
{
    unsigned int current_order = page_order(page);

    if (is_migrate_highatomic(get_pageblock_migratetype(page)))
        return;

    if (current_order >= pageblock_order) {
        set_pageblock_migratetype(page, start_type);
        return;
    }

    int pages = move_freepages_block(zone, page, start_type);
    if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
        set_pageblock_migratetype(page, start_type);
}

// Returns the first type in the requester's fallback row that has a free block at this order, or
// -1. An order with no free blocks returns -1 before can_steal is written, so callers read
// can_steal only after a real type. With only_stealable, a type is returned only when stealing is
// allowed.
extern "C" int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
                                      bool only_stealable, bool *can_steal)
{
    if (area->free_count == 0)
        return -1;

    *can_steal = false;
    // Each row ends with MIGRATE_TYPES, which stops the walk; empty lists are passed over.
    for (int i = 0;; i++) {
        int fallback_mt = fallbacks[migratetype][i];
        if (fallback_mt == MIGRATE_TYPES)
            break;
        if (list_empty(&area->free_list[fallback_mt]))
            continue;
        if (can_steal_fallback(order, migratetype))
            *can_steal = true;
        if (!only_stealable || *can_steal)
            return fallback_mt;
    }
    return -1;
}

// The largest blocks first: one steal then moves as much of a pageblock as it can.
static struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
    __requires(zone->lock)
{
    // Counts down from MAX_ORDER-1 to the requested order and takes the first block of the first
    // suitable fallback type. expand lists the leftovers under the requester's type whether or not
    // the pageblock was stolen.
    for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
        struct free_area *area = &zone->free_area[current_order];
        bool can_steal;
        int fallback_mt = find_suitable_fallback(area, (unsigned int)current_order, start_migratetype,
                                                 false, &can_steal);
        if (fallback_mt == -1)
            continue;

        struct page *page = list_first_entry(&area->free_list[fallback_mt], struct page, lru);
        // The steal runs while the block is still listed. move_freepages_block moves it along with
        // the rest, and the list_del below then removes it from whichever list it is on now.
        if (can_steal)
            steal_suitable_fallback(zone, page, start_migratetype);

        area->free_count--;
        list_del(&page->lru);
        rmv_page_order(page);
        expand(zone, page, order, (unsigned int)current_order, area, start_migratetype);
        set_pcppage_migratetype(page, start_migratetype);
        return page;
    }
    return nullptr;
}

// The requester's own type is tried at every order before any other type's lists are touched.
extern "C" struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
    struct page *page = __rmqueue_smallest(zone, order, migratetype);
    if (unlikely(!page))
        page = __rmqueue_fallback(zone, order, migratetype);
    return page;
}

// ------------------------------------------------------ the HighAtomic reserve
extern "C" void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int order)
{
    // Up to 1% of the zone plus one pageblock.
    unsigned long max_managed = zone->managed / 100 + pageblock_nr_pages;
    // An unlocked test first, so a full reserve costs no lock. It is repeated under the lock
    // because another CPU may have added a pageblock in the meantime. Example: 100000 managed
    // pages with 512-page pageblocks allow up to 1000 + 512 = 1512 reserved pages.
    if (zone->highatomic_reserved >= max_managed)
        return;

    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    if (zone->highatomic_reserved < max_managed) {
        int mt = get_pageblock_migratetype(page);
        // A pageblock that is already HighAtomic is not counted twice; the reserve grows by whole
        // pageblocks.
        if (mt != MIGRATE_HIGHATOMIC) {
            zone->highatomic_reserved += pageblock_nr_pages;
            set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
            move_freepages_block(zone, page, MIGRATE_HIGHATOMIC);
        }
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

// Gives one HighAtomic pageblock back to the requester's type. It takes the first HighAtomic free
// block found, from order 0 up and zone by zone. Returns true as soon as a converted pageblock
// yields moved pages. A pageblock whose move finds nothing keeps its new type, and the search goes
// on.
extern "C" bool unreserve_highatomic_pageblock(const struct alloc_request *ac, bool force)
{
    struct zoneref *z;
    struct zone *zone;

    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zone, ac->nodemask) {
        // Unless forced, a zone keeps its last reserved pageblock.
        if (!force && zone->highatomic_reserved <= pageblock_nr_pages)
            continue;

        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            struct free_area *area = &zone->free_area[order];
            struct page *page = list_first_entry_or_null(&area->free_list[MIGRATE_HIGHATOMIC], struct page, lru);
            if (!page)
                continue;

            // The free path may have put a block here after its pageblock
            // changed type; only a real HighAtomic pageblock counts.
            if (is_migrate_highatomic(get_pageblock_migratetype(page)))
                zone->highatomic_reserved -= min(pageblock_nr_pages, zone->highatomic_reserved);

            // The pageblock takes its new type before its free blocks move, so later frees into
            // it, which read the pageblock's type, land on the requester's lists.
            set_pageblock_migratetype(page, ac->migratetype);
            if (move_freepages_block(zone, page, ac->migratetype)) {
                spin_unlock_irqrestore(&zone->lock, flags);
                return true;
            }
        }
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    return false;
}

// ------------------------------------------------------ isolation and queries
extern "C" unsigned long __isolate_free_page(struct page *page, unsigned int order)
{
    // Takes a known free block off the buddy lists for use outside the allocator. Returns 0, and
    // leaves the block where it is, when free pages outside the HighAtomic reserve would not stay
    // above min + block + lowmem_reserve[0]. Example: 2000 free, 100 reserved, min 1500, order 4,
    // reserve 300: 1900 > 1816, so it proceeds.
    struct zone *zone = page_zone(page);

    long free = (long)zone_page_state(zone, NR_FREE_PAGES);
    long watermark = (long)min_wmark_pages(zone) + (1L << order) + zone->lowmem_reserve[0];
    if (free - (long)zone->highatomic_reserved <= watermark)
        return 0;

    // The per-type free count uses the pageblock's current type. Removing the order mark makes the
    // block no longer look free.
    __mod_zone_freepage_state(zone, -(1 << order), get_pageblock_migratetype(page));
    list_del(&page->lru);
    zone->free_area[order].free_count--;
    rmv_page_order(page);

    // Blocks of at least half a pageblock set every pageblock they cover, except HighAtomic ones,
    // to Movable. A half-pageblock block stays inside one pageblock, so the loop runs once.
    if (order >= pageblock_order - 1) {
        struct page *endpage = page + (1UL << order) - 1;
        for (struct page *p = page; p < endpage; p += pageblock_nr_pages)
            if (!is_migrate_highatomic(get_pageblock_migratetype(p)))
                set_pageblock_migratetype(p, MIGRATE_MOVABLE);
    }
    return 1UL << order;
}

// Tells whether the page lies inside any free block. For each order it looks at the head the page
// would have in an aligned block of that order, and stops at the first head that is free with at
// least that order. Example: pfn 13 tries heads 13, 12, 12, 8, 0 and so on. A free order-3 block
// at pfn 8 ends the search. The result tests whether the loop broke early.
extern "C" bool is_free_buddy_page(struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    unsigned long flags;
    unsigned int order;

    spin_lock_irqsave(&zone->lock, flags);
    for (order = 0; order < MAX_ORDER; order++) {
        struct page *page_head = page - (pfn & ((1UL << order) - 1));
        if (PageBuddy(page_head) && page_order(page_head) >= order)
            break;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return order < MAX_ORDER;
}

// Does nothing for an empty zone or when the swsusp marking hooks are absent. Otherwise it first
// clears the free mark on every valid page of the zone that swsusp_page_is_forbidden does not
// report. Then it sets the mark on every page of every block on the free lists. Pfns that are
// invalid or belong to another zone are skipped.
extern "C" void mark_free_pages(struct zone *zone)
{
    if (zone->spanned == 0 || !swsusp_set_page_free)
        return;

    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    unsigned long max_zone_pfn = zone_end_pfn(zone);
    for (unsigned long pfn = zone->start_pfn; pfn < max_zone_pfn; pfn++) {
        if (!pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        if (page_zone(page) != zone)
            continue;
        if (!swsusp_page_is_forbidden(page))
            swsusp_unset_page_free(page);
    }
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            struct page *page;
            list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
                unsigned long pfn = page_to_pfn(page);
                for (unsigned long i = 0; i < (1UL << order); i++)
                    swsusp_set_page_free(pfn_to_page(pfn + i));
            }
        }
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

// The skip flag is accepted for the interface; no page is ever marked poisoned.
extern "C" bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages)
{
    // True when the pageblock_nr_pages pages from `page` on hold more than count in-use pages
    // whose head is not on an LRU list. ZONE_MOVABLE zones and Movable pageblocks answer false at
    // once. Pages with no references are skipped, a whole free block at a time. Example: a free
    // order-2 block at iter 4 moves iter to 7, and the loop's increment then makes it 8.
    if (zone_idx(zone) == ZONE_MOVABLE)
        return false;
    if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
        return false;

    unsigned long pfn = page_to_pfn(page);
    int found = 0;
    for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
        struct page *p = pfn_to_page(pfn + iter);
        if (!page_ref_count(p)) {
            if (PageBuddy(p))
                iter += (1UL << page_order(p)) - 1;
            continue;
        }
        if (!PageLRU(compound_head(p)))
            found++;
        if (found > count)
            return true;
    }
    return false;
}

// False for a pfn outside the zone. With count 0, a single unmovable in-use page makes the
// pageblock unremovable.
extern "C" bool is_pageblock_removable_nolock(struct page *page)
{
    struct zone *zone = page_zone(page);
    if (!zone_spans_pfn(zone, page_to_pfn(page)))
        return false;
    return !has_unmovable_pages(zone, page, 0, true);
}

extern "C" struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
                                                struct zone *zone)
{
    // end_pfn arrives exclusive and becomes the last pfn of the range. Only the two end pages are
    // looked at: both must be valid, the first must belong to zone, and the last must have the
    // same zone number.
    end_pfn--;
    if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
        return nullptr;
    struct page *start_page = pfn_to_page(start_pfn);
    if (page_zone(start_page) != zone)
        return nullptr;
    struct page *end_page = pfn_to_page(end_pfn);
    if (page_zonenum(start_page) != page_zonenum(end_page))
        return nullptr;
    return start_page;
}

// The first range runs from start_pfn to the next pageblock boundary past it, and each later range
// covers one pageblock, cut at the zone end. Example, with 512-page pageblocks and start 1000:
// ALIGN(1001, 512) = 1024, giving 1000 to 1023, then 1024 to 1535. contiguous is set only if every
// range passes; otherwise it is left as it was.
extern "C" void set_zone_contiguous(struct zone *zone)
{
    unsigned long block_start_pfn = zone->start_pfn;
    unsigned long block_end_pfn = ALIGN(block_start_pfn + 1, pageblock_nr_pages);

    for (; block_start_pfn < zone_end_pfn(zone);
         block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
        block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
        if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
            return;
    }
    zone->contiguous = true;
}

extern "C" void clear_zone_contiguous(struct zone *zone)
{
    zone->contiguous = false;
}

// ---------------------------------------------------------- allocation paths
#include <karvo/oom.h>
#include <karvo/preempt.h>
#include <karvo/ratelimit.h>
#include <karvo/sprintf.h>
#include <karvo/swap.h>
#include <karvo/writeback.h>

// Images that carry the allocator without the dirty limits link without
// them: nothing is dirty there and no device is congested.
extern "C" bool node_dirty_ok(struct pglist_data *pgdat) __weak;
extern "C" long congestion_wait(int sync, long timeout) __weak;

// Orders above this are costly: they are not retried unless asked to.
#define PAGE_ALLOC_COSTLY_ORDER 3
// Rounds without progress after which should_reclaim_retry gives up and forces a reserve release.
// It is also the divisor that shrinks the reclaimable share each round.
#define MAX_RECLAIM_RETRIES 16
// Jiffies per second for the timeouts below: HZ / 10 is 100 jiffies, and 10 * HZ is 10000.
#define HZ 1000

extern "C" {
// Flags honoured beyond the first zone walk: alloc_pages_request and the fast path and it in
// before reclaim and accounting. pm_restrict_gfp_mask clears IO and FS in it.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
// Holds gfp_allowed_mask while suspend restricts it; zero means nothing is saved.
static gfp_t saved_gfp_mask;
}

// Limits warn_alloc's reports for both failures and stalls.
static DEFINE_RATELIMIT_STATE(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Early in boot there may be no task record yet: it has no flags.
static inline unsigned int current_flags(void)
{
    struct task_struct *task = current;
    return task ? task->flags : 0;
}

// False with no task record. Otherwise tells whether the task's priority is real-time, which lets
// gfp_to_alloc_flags grant it dipping deeper.
static inline bool current_is_rt(void)
{
    struct task_struct *task = current;
    return task && rt_prio(task->prio);
}

// Sleeps uninterruptibly for one jiffy when schedule_timeout is linked in; otherwise returns at
// once without touching the task state.
static void sleep_one_tick(void)
{
    if (!schedule_timeout)
        return;
    __set_current_state(STATE_UNINTERRUPTIBLE);
    schedule_timeout(1);
}

// Fills the empty per-CPU list from the buddy lists, in the order the pages
// come off, so that the taking end sees them in that order.
static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, struct list_head *list,
                        int migratetype, bool cold)
{
    // i counts blocks taken off the buddy lists, bad ones included. alloced counts only those put
    // on the list.
    int i, alloced = 0;

    spin_lock(&zone->lock);
    for (i = 0; i < (int)count; ++i) {
        struct page *page = __rmqueue(zone, order, migratetype);
        if (unlikely(!page))
            break;
        // A bad block is dropped: it is neither listed nor counted in alloced, but i has still
        // advanced past it.
        if (unlikely(check_new_pages(page, order)))
            continue;
        if (likely(!cold))
            list_add(&page->lru, list);
        else
            list_add_tail(&page->lru, list);
        // list moves to the page just added. Hot adds give head, p1, p2, p3. Cold adds put p3, p2,
        // p1 before the head, so taking from the tail yields p1 first.
        list = &page->lru;
        alloced++;
    }
    // Dropped bad pages left the free lists too.
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(long)(i << order));
    spin_unlock(&zone->lock);
    return alloced;
}

// The page a request takes from a non-empty per-CPU list: hot from the
// front, cold from the back.
static __always_inline struct page *pcp_page(struct list_head *list, bool cold)
{
    return cold ? list_last_entry(list, struct page, lru) : list_first_entry(list, struct page, lru);
}

// Unlinks the chosen page, lowers the list's count and counts one allocation against the page's
// zone. Both callers run it with interrupts disabled.
static __always_inline struct page *pcp_take(struct per_cpu_pageset *pcp, struct page *page)
{
    list_del(&page->lru);
    pcp->count--;
    __count_zid_vm_events(PGALLOC, page_zonenum(page), 1);
    return page;
}

// An empty per-CPU list: refill it with a batch from the buddy lists.
// Interrupts are off.
static noinline struct page *rmqueue_pcp_refill(struct zone *zone, struct per_cpu_pageset *pcp,
                                                struct list_head *list, int migratetype, bool cold)
{
    // count rises by what was actually listed, which can be less than batch when the buddy lists
    // run dry or bad pages are dropped. With boot_pageset's batch of 1, one page is fetched.
    pcp->count += rmqueue_bulk(zone, 0, (unsigned long)pcp->batch, list, migratetype, cold);
    if (unlikely(list_empty(list)))
        return nullptr;
    return pcp_page(list, cold);
}

// A single page off this CPU's list, refilled when empty.
static __always_inline struct page *rmqueue_pcp(struct zone *zone, gfp_t gfp_flags, int migratetype)
{
    // The per-CPU set is looked up only after interrupts are off, so the list, the refill and the
    // take all belong to the CPU running this code.
    bool cold = (gfp_flags & __GFP_COLD) != 0;
    unsigned long flags = arch_local_irq_save();
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    struct list_head *list = &pcp->lists[migratetype];
    struct page *page;
    if (likely(!list_empty(list)))
        page = pcp_page(list, cold);
    else
        page = rmqueue_pcp_refill(zone, pcp, list, migratetype, cold);
    if (likely(page))
        pcp_take(pcp, page);
    arch_local_irq_restore(flags);
    return page;
}

static noinline struct page *rmqueue_buddy(struct zone *zone, unsigned int order, gfp_t gfp_flags,
                                           unsigned int alloc_flags, int migratetype)
{
    unsigned long flags;
    struct page *page;

    // NOFAIL is only expected here for orders 0 and 1. Larger orders warn once and carry on.
    WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
    spin_lock_irqsave(&zone->lock, flags);
    for (;;) {
        page = nullptr;
        // Requests that may dip deeper try the HighAtomic reserve first, then their own type and
        // its fallbacks.
        if (alloc_flags & mode_dip_deeper)
            page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
        if (!page)
            page = __rmqueue(zone, order, migratetype);
        // The loop ends with no page or with a clean block. A bad block is dropped, its pages are
        // subtracted from the free counts, and the search repeats.
        if (!page || !check_new_pages(page, order))
            break;
        // The dropped block left the free lists: it is no longer free.
        __mod_zone_freepage_state(zone, -(1 << order), get_pcppage_migratetype(page));
    }
    spin_unlock(&zone->lock);
    if (!page) {
        arch_local_irq_restore(flags);
        return nullptr;
    }
    // The free counts drop by the block size under the type recorded by set_pcppage_migratetype.
    __mod_zone_freepage_state(zone, -(1 << order), get_pcppage_migratetype(page));
    __count_zid_vm_events(PGALLOC, page_zonenum(page), 1L << order);
    arch_local_irq_restore(flags);
    return page;
}

static __always_inline struct page *buffered_rmqueue(struct zone *zone, unsigned int order, gfp_t gfp_flags,
                                                     unsigned int alloc_flags, int migratetype)
{
    // Single pages go through the per-CPU lists, where alloc_flags plays no part. Larger orders go
    // to the buddy lists under zone->lock.
    if (likely(order == 0))
        return rmqueue_pcp(zone, gfp_flags, migratetype);
    return rmqueue_buddy(zone, order, gfp_flags, alloc_flags, migratetype);
}

// Generated at boot for the CPU's cache lines; until that code is in the
// image a page is cleared the plain way.
extern "C" void clear_page(void *page) __weak;

static void zero_page_contents(void *addr)
{
    if (clear_page)
        clear_page(addr);
    else
        memset(addr, 0, PAGE_SIZE);
}

// Zeroing and compound set-up: what most allocations do not ask for.
static noinline void prep_new_page_contents(struct page *page, unsigned int order, gfp_t gfp_flags)
{
    // Each page of the block is zeroed through its own address, one PAGE_SIZE at a time.
    if (gfp_flags & __GFP_ZERO)
        for (unsigned long i = 0; i < (1UL << order); i++)
            zero_page_contents(page_address(page + i));
    // Compound set-up is skipped for order 0 even when __GFP_COMP is given.
    if (order && (gfp_flags & __GFP_COMP))
        prep_compound_page(page, order);
}

static __always_inline void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
                                          unsigned int alloc_flags)
{
    __post_alloc_hook(page);
    if (unlikely(gfp_flags & (__GFP_ZERO | __GFP_COMP)))
        prep_new_page_contents(page, order, gfp_flags);
    // Pages handed out while ignoring the marks are tagged pfmemalloc. Every other allocation
    // clears the tag, so a reused page does not keep it.
    if (alloc_flags & mode_ignore_marks)
        set_page_pfmemalloc(page);
    else
        clear_page_pfmemalloc(page);
}

// Tests whether free_pages, less the part of the request beyond one page, stays above min plus
// lowmem_reserve[classzone_idx]. For order > 0 it also needs a free block of at least that order
// on a list the request may use.
extern "C" bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                                    unsigned int alloc_flags, long free_pages)
{
    long min = (long)mark;

    // All but one page of the request come off: order 2 takes 3 away from free_pages.
    free_pages -= (1L << order) - 1;
    // mode_urgent halves min, and dipping deeper then takes a quarter off what is left: min 1000
    // becomes 500, then 375.
    if (alloc_flags & mode_urgent)
        min -= min / 2;
    // Only requests that may dip deeper may count the HighAtomic reserve.
    if (likely(!(alloc_flags & mode_dip_deeper)))
        free_pages -= (long)z->highatomic_reserved;
    else
        min -= min / 4;

    // Equality fails: 1000 free pages against min 900 and a reserve of 100 is refused.
    if (free_pages <= min + z->lowmem_reserve[classzone_idx])
        return false;
    if (!order)
        return true;

    // From the request's order up, any non-empty order is enough for requests that may dip deeper.
    // Others need a block on one of the first MIGRATE_PCPTYPES type lists.
    for (unsigned int o = order; o < MAX_ORDER; o++) {
        struct free_area *area = &z->free_area[o];
        if (!area->free_count)
            continue;
        if (alloc_flags & mode_dip_deeper)
            return true;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!list_empty(&area->free_list[mt]))
                return true;
    }
    return false;
}

extern "C" bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                                  unsigned int alloc_flags)
{
    // Uses the cached counter as it stands.
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
                               (long)zone_page_state(z, NR_FREE_PAGES));
}

// Below drift_mark the summed snapshot is read instead of the cached counter. The test runs with
// no alloc_flags, so nothing is relaxed.
extern "C" bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (z->drift_mark && (unsigned long)free_pages < z->drift_mark)
        free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

// The full test, out of line: an order-0 request above its mark never needs it.
static noinline bool zone_watermark_slow(struct zone *z, unsigned int order, unsigned long mark,
                                         int classzone_idx, unsigned int alloc_flags, long free_pages)
{
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

// An order-0 request above mark plus reserve passes on the counter alone. Every other case runs
// the full test with the same free_pages value.
static __always_inline bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
                                                int classzone_idx, unsigned int alloc_flags)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (!order && free_pages > (long)mark + z->lowmem_reserve[classzone_idx])
        return true;
    return zone_watermark_slow(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

// Whether the zone is left out for a cpuset or a dirty limit: a question
// only asked when cpusets are on or the caller writes.
static noinline bool zone_skipped(struct zone *zone, gfp_t gfp_mask, unsigned int alloc_flags,
                                  const struct alloc_request *ac, struct pglist_data **last_pgdat_dirty_limit)
{
    // Only zones the cpuset allows pass, and only when the request carries the cpuset flag.
    if (cpusets_on() && (alloc_flags & mode_cpuset) && !__cpuset_zone_allowed(zone, gfp_mask))
        return true;

    // Spread dirtying writers over the nodes that are within their limit.
    if (ac->spread_dirty) {
        // Once a node fails its dirty limit, its later zones in the same walk are skipped without
        // asking again. The remembered node lives for one walk only.
        if (*last_pgdat_dirty_limit == zone->node)
            return true;
        // When node_dirty_ok is not linked in, every node counts as within its limit.
        if (node_dirty_ok && !node_dirty_ok(zone->node)) {
            *last_pgdat_dirty_limit = zone->node;
            return true;
        }
    }
    return false;
}

// One zone's attempt: its mark, then a page off its lists.
static __always_inline struct page *try_zone(struct zone *zone, gfp_t gfp_mask, unsigned int order,
                                             unsigned int alloc_flags, int classzone_idx, int migratetype)
{
    // The low bits of alloc_flags select the watermark: min, low or high, as the callers set them.
    unsigned long mark = zone->watermark[alloc_flags & mode_mark_index];
    // A failed mark is ignored for requests allowed to ignore marks.
    if (!zone_watermark_fast(zone, order, mark, classzone_idx, alloc_flags) && !(alloc_flags & mode_ignore_marks))
        return nullptr;

    struct page *page = buffered_rmqueue(zone, order, gfp_mask, alloc_flags, migratetype);
    if (page) {
        prep_new_page(page, order, gfp_mask, alloc_flags);
        // A multi-page allocation that may dip deeper turns its pageblock into reserve, so later
        // such requests find HighAtomic blocks.
        if (unlikely(order && (alloc_flags & mode_dip_deeper)))
            reserve_highatomic_pageblock(page, zone, order);
    }
    return page;
}

// The walk over the zones from z on, with the cpuset and dirty-limit filters.
static __always_inline struct page *get_page_from_zones(struct zoneref *z, gfp_t gfp_mask, unsigned int order,
                                                       unsigned int alloc_flags, const struct alloc_request *ac)
{
    struct zone *zone;
    struct pglist_data *last_pgdat_dirty_limit = nullptr;
    // classzone_idx comes from the first usable zone even when the walk resumes from a later ref,
    // so resumed and fresh walks test the same reserve.
    int classzone_idx = zonelist_zone_idx(ac->first_usable_ref);
    // Skipping is asked about only when a filter could drop a zone.
    bool filtered = ac->spread_dirty || cpusets_on();

    for_next_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zone, ac->nodemask) {
        if (filtered && zone_skipped(zone, gfp_mask, alloc_flags, ac, &last_pgdat_dirty_limit))
            continue;
        struct page *page = try_zone(zone, gfp_mask, order, alloc_flags, classzone_idx, ac->migratetype);
        if (page)
            return page;
    }
    return nullptr;
}

extern "C" struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                               const struct alloc_request *ac)
{
    // Always starts from the first usable zone, which the slow path recomputes before calling.
    return get_page_from_zones(ac->first_usable_ref, gfp_mask, order, alloc_flags, ac);
}

// The tests run in this order. NOMEMALLOC refuses and MEMALLOC grants. Softirq context follows the
// current task's PF_MEMALLOC, and other interrupt contexts refuse. Otherwise PF_MEMALLOC or
// TIF_MEMDIE grants.
extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
    if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
        return false;
    if (gfp_mask & __GFP_MEMALLOC)
        return true;
    if (in_serving_softirq())
        return (current_flags() & PF_MEMALLOC) != 0;
    if (in_interrupt())
        return false;
    return (current_flags() & PF_MEMALLOC) || unlikely(test_thread_flag(TIF_MEMDIE));
}

// Consecutive zones of one node share a single wake-up. Zones of a node separated by another
// node's zones are woken again.
extern "C" void wake_all_kswapds(unsigned int order, const struct alloc_request *ac)
{
    struct zoneref *z;
    struct zone *zone;
    struct pglist_data *last_pgdat = nullptr;

    if (!wakeup_kswapd)
        return;
    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zone, ac->nodemask) {
        if (last_pgdat != zone->node)
            wakeup_kswapd(zone, (int)order, ac->highest_zone);
        last_pgdat = zone->node;
    }
}

extern "C" void warn_alloc(gfp_t gfp_mask, const char *fmt, ...)
{
    // The node filter limits show_mem to the nodes the request may use; clearing it shows every
    // node.
    unsigned int filter = SHOW_MEM_FILTER_NODES;

    if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs))
        return;

    // Tasks that may use the reserves, and allocations from interrupts or
    // that cannot reclaim, see every node's state.
    if (!(gfp_mask & __GFP_NOMEMALLOC))
        if (test_thread_flag(TIF_MEMDIE) || (current_flags() & (PF_MEMALLOC | PF_EXITING)))
            filter &= ~SHOW_MEM_FILTER_NODES;
    if (in_interrupt() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
        filter &= ~SHOW_MEM_FILTER_NODES;

    printk(KERN_WARNING "%s: ", current_comm());
    va_list args;
    va_start(args, fmt);
    // The caller's format and arguments are printed as one nested format through %pV.
    struct nested_format vaf = {fmt, &args};
    printk(KERN_CONT "%pV", &vaf);
    va_end(args);
    printk(KERN_CONT ", mode:%#x(%pGg)\n", gfp_mask, &gfp_mask);

    if (dump_stack)
        dump_stack();
    show_mem(filter);
}

static unsigned int gfp_to_alloc_flags(gfp_t gfp_mask)
{
    // Starts at the min mark with the cpuset filter. __GFP_HIGH's bit is copied into alloc_flags
    // unchanged. Atomic requests drop the cpuset filter and dip deeper unless NOMEMALLOC is set.
    // Real-time tasks outside interrupts dip deeper too.
    unsigned int alloc_flags = (unsigned int)WMARK_MIN | mode_cpuset;

    alloc_flags |= gfp_mask & __GFP_HIGH;
    if (gfp_mask & __GFP_ATOMIC) {
        if (!(gfp_mask & __GFP_NOMEMALLOC))
            alloc_flags |= mode_dip_deeper;
        alloc_flags &= ~mode_cpuset;
    } else if (unlikely(current_is_rt()) && !in_interrupt()) {
        alloc_flags |= mode_dip_deeper;
    }
    return alloc_flags;
}

static unsigned long perform_reclaim(gfp_t gfp_mask, unsigned int order, const struct alloc_request *ac)
{
    struct reclaim_state reclaim_state;
    unsigned long progress = 0;
    // PF_MEMALLOC is set during reclaim, so the reclaimer's own allocations reach the slow path's
    // PF_MEMALLOC check and never reclaim again. reclaim_state lives on this stack and is unhooked
    // before returning. The result is 0 when try_to_free_pages is absent.
    struct task_struct *task = current;

    cond_resched();
    if (cpuset_memory_pressure_bump)
        cpuset_memory_pressure_bump();
    if (task) {
        task->flags |= PF_MEMALLOC;
        reclaim_state.reclaimed_slab = 0;
        task->reclaim_state = &reclaim_state;
    }
    if (try_to_free_pages)
        progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
    if (task) {
        task->reclaim_state = nullptr;
        task->flags &= ~PF_MEMALLOC;
    }
    cond_resched();
    return progress;
}

static struct page *alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                               const struct alloc_request *ac,
                                               unsigned long *did_some_progress)
{
    *did_some_progress = perform_reclaim(gfp_mask, order, ac);
    // No progress skips the attempt; the caller's retry logic then decides.
    if (unlikely(!*did_some_progress))
        return nullptr;

    struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
    if (!page) {
        // What reclaim freed may sit in the reserve or on per-CPU lists.
        unreserve_highatomic_pageblock(ac, false);
        drain_all_pages(nullptr);
        page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
    }
    return page;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, const struct alloc_request *ac,
                                 unsigned int alloc_flags, bool did_some_progress, int *no_progress_loops)
{
    struct zone *zone;
    struct zoneref *z;

    // Progress resets the count only for orders up to PAGE_ALLOC_COSTLY_ORDER. Costly orders count
    // every round.
    if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;

    // After more than 16 rounds, a retry happens only if a HighAtomic pageblock, even a zone's
    // last, can be released.
    if (*no_progress_loops > MAX_RECLAIM_RETRIES)
        return unreserve_highatomic_pageblock(ac, true);

    // Retry while some zone could meet its min mark if reclaim freed its
    // share of what it could, a share that shrinks with every failed round.
    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zone, ac->nodemask) {
        unsigned long reclaimable = zone_reclaimable_pages ? zone_reclaimable_pages(zone) : 0;
        unsigned long available = reclaimable;
        // Example: 1000 reclaimable pages after 4 failed rounds give 1000 - DIV_ROUND_UP(4000, 16)
        // = 750, plus the zone's free pages.
        available -= DIV_ROUND_UP((unsigned long)*no_progress_loops * available, MAX_RECLAIM_RETRIES);
        available += zone_page_state_snapshot(zone, NR_FREE_PAGES);

        if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), zonelist_zone_idx(ac->first_usable_ref),
                                alloc_flags, (long)available)) {
            if (!did_some_progress) {
                unsigned long write_pending = zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING);
                // With no progress and more than half the reclaimable pages waiting on writeback,
                // it waits up to 100 jiffies for congestion before retrying.
                if (2 * write_pending > reclaimable) {
                    if (congestion_wait)
                        congestion_wait(BLK_RW_ASYNC, HZ / 10);
                    return true;
                }
            }
            // Workqueue workers sleep a tick so other work can run; other tasks only yield if a
            // reschedule is due.
            if (current_flags() & PF_WQ_WORKER)
                sleep_one_tick();
            else
                cond_resched();
            return true;
        }
    }
    return false;
}

// Without compaction, a small order is worth another round when free
// single pages are there at all.
static bool should_order_retry(const struct alloc_request *ac, unsigned int order, unsigned int alloc_flags)
{
    struct zone *zone;
    struct zoneref *z;

    // Order 0 and costly orders get no retry from here.
    if (!order || order > PAGE_ALLOC_COSTLY_ORDER)
        return false;
    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zone, ac->nodemask)
        if (zone_watermark_ok(zone, 0, min_wmark_pages(zone), zonelist_zone_idx(ac->first_usable_ref),
                              alloc_flags))
            return true;
    return false;
}

// The lock is taken only when the killer exists, which the analysis cannot follow.
static struct page *alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const struct alloc_request *ac,
                                        unsigned long *did_some_progress) __no_thread_safety_analysis
{
    struct oom_control oc = {ac->zonelist, ac->nodemask, nullptr, gfp_mask, (int)order};
    struct page *page = nullptr;
    // Without an OOM killer there is nothing to serialise and nobody to kill.
    bool have_killer = out_of_memory && &oom_lock;

    *did_some_progress = 0;
    // Another task holding oom_lock counts as progress: the caller retries after a tick instead of
    // killing.
    if (have_killer && !mutex_trylock(&oom_lock)) {
        *did_some_progress = 1;
        sleep_one_tick();
        return nullptr;
    }

    // A parallel kill may have freed memory: ask for more than this request needs.
    page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, (unsigned int)WMARK_HIGH | mode_cpuset, ac);
    if (page)
        goto out;

    // Without NOFAIL, core-dumping tasks, costly orders, suspended storage and THISNODE requests
    // give up here without invoking the killer.
    if (!(gfp_mask & __GFP_NOFAIL)) {
        if (current_flags() & PF_DUMPCORE)
            goto out;
        if (order > PAGE_ALLOC_COSTLY_ORDER)
            goto out;
        if (pm_suspended_storage())
            goto out;
        if (gfp_mask & __GFP_THISNODE)
            goto out;
    }

    // A NOFAIL request counts as progress even when nothing is killed, and warns once.
    if ((have_killer && out_of_memory(&oc)) || WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
        *did_some_progress = 1;
        if (gfp_mask & __GFP_NOFAIL) {
            // NOFAIL then ignores the marks, first within the cpuset, then on any allowed zone.
            page = get_page_from_freelist(gfp_mask, order, mode_ignore_marks | mode_cpuset, ac);
            if (!page)
                page = get_page_from_freelist(gfp_mask, order, mode_ignore_marks, ac);
        }
    }
out:
    if (have_killer)
        mutex_unlock(&oom_lock);
    return page;
}

static unsigned int mems_allowed_begin(void)
{
    // The cookie is 0 without cpusets or the hook. mems_allowed_changed then never reports a
    // change.
    return cpusets_on() && read_mems_allowed_begin ? read_mems_allowed_begin() : 0;
}

static bool mems_allowed_changed(unsigned int cookie)
{
    return cpusets_on() && read_mems_allowed_retry && read_mems_allowed_retry(cookie);
}

// Tries the min mark with the cpuset filter once. It then loops: reserves if allowed, direct
// reclaim, the retry checks, then the OOM path. A change to the cpuset's nodes restarts everything
// from the top.
static noinline struct page *alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_request *ac)
{
    bool can_direct_reclaim = (gfp_mask & __GFP_DIRECT_RECLAIM) != 0;
    struct page *page = nullptr;
    unsigned int alloc_flags;
    unsigned long did_some_progress;
    int no_progress_loops;
    unsigned long alloc_start = jiffies;
    unsigned long stall_timeout = 10 * HZ;
    unsigned int cpuset_mems_cookie;

    // Orders of MAX_ORDER or more cannot exist in the free lists; they fail, warning once unless
    // NOWARN.
    if (order >= MAX_ORDER) {
        WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
        return nullptr;
    }
    // A request that is both atomic and allowed to reclaim directly keeps reclaim and loses
    // ATOMIC.
    if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
                     (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
        gfp_mask &= ~__GFP_ATOMIC;

retry_cpuset:
    cpuset_mems_cookie = mems_allowed_begin();
    ac->first_usable_ref = first_zones_zonelist(ac->zonelist, ac->highest_zone, ac->nodemask);
    // No usable zone for this highest zone and node mask means nothing can be allocated.
    if (!ac->first_usable_ref->zone)
        goto nopage;

    alloc_flags = gfp_to_alloc_flags(gfp_mask);
    if (gfp_mask & __GFP_KSWAPD_RECLAIM)
        wake_all_kswapds(order, ac);
    page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
    if (page)
        return page;

    no_progress_loops = 0;
retry:
    if (gfp_mask & __GFP_KSWAPD_RECLAIM)
        wake_all_kswapds(order, ac);
    // alloc_flags is replaced, not or-ed: the marks are ignored, and the cpuset filter and dipping
    // deeper are dropped.
    if (gfp_pfmemalloc_allowed(gfp_mask))
        alloc_flags = mode_ignore_marks;
    // Reserves and cpuset-less requests may look past the node mask's zones.
    if (!(alloc_flags & mode_cpuset) || (alloc_flags & mode_ignore_marks)) {
        // The zonelist of node 0 is used and the first usable zone is recomputed against it.
        ac->zonelist = node_zonelist(0, gfp_mask);
        ac->first_usable_ref = first_zones_zonelist(ac->zonelist, ac->highest_zone, ac->nodemask);
    }
    page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
    if (page)
        return page;

    if (!can_direct_reclaim) {
        WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL);
        goto nopage;
    }

    // A reclaimer that needs memory may not reclaim again.
    if (current_flags() & PF_MEMALLOC) {
        if (WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
            if (_cond_resched)
                _cond_resched();
            goto retry;
        }
        goto nopage;
    }

    // A task with TIF_MEMDIE set gives up here unless NOFAIL.
    if (test_thread_flag(TIF_MEMDIE) && !(gfp_mask & __GFP_NOFAIL))
        goto nopage;

    page = alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
    if (page)
        return page;

    if (gfp_mask & __GFP_NORETRY)
        goto nopage;
    // Costly orders fail after one reclaim round unless REPEAT is set.
    if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & __GFP_REPEAT))
        goto nopage;

    // Warns at each 10 seconds of stall: the deadline moves on by 10 * HZ after every warning.
    if (time_after(jiffies, alloc_start + stall_timeout)) {
        warn_alloc(gfp_mask, "page allocation stalls for %ums, order:%u",
                   (unsigned int)(jiffies - alloc_start), order);
        stall_timeout += 10 * HZ;
    }

    if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops))
        goto retry;
    // Progress alone is not enough: some zone must also pass its min mark for order-0 pages.
    if (did_some_progress > 0 && should_order_retry(ac, order, alloc_flags))
        goto retry;
    if (mems_allowed_changed(cpuset_mems_cookie))
        goto retry_cpuset;

    page = alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
    if (page)
        return page;
    // Progress on the OOM path resets the no-progress count before the next round.
    if (did_some_progress) {
        no_progress_loops = 0;
        goto retry;
    }

nopage:
    // A failure while the cpuset's nodes changed starts over with the new nodes rather than being
    // reported.
    if (mems_allowed_changed(cpuset_mems_cookie))
        goto retry_cpuset;
    warn_alloc(gfp_mask, "page allocation failure: order:%u", order);
    return nullptr;
}

static noinline struct page *charge_new_pages(struct page *page, gfp_t gfp_mask, unsigned int order)
{
    // A failed charge frees the pages, and the allocation fails.
    if (memcg_kmem_charge(page, gfp_mask, (int)order) != 0) {
        __free_pages(page, order);
        return nullptr;
    }
    return page;
}

// The whole request: the zone walk from resume (the first usable zone when
// null), then the slow path.  The fast path below has already tried the
// zones before resume when it gives one.
static noinline struct page *alloc_pages_request(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                                 nodemask_t *nodemask, struct zoneref *resume)
{
    struct page *page;
    // The first walk uses the low mark; the slow path starts again from min.
    unsigned int alloc_flags = (unsigned int)WMARK_LOW;
    gfp_t alloc_mask = gfp_mask;
    struct alloc_request ac = {};

    ac.zonelist = zonelist;
    ac.nodemask = nodemask;
    ac.highest_zone = (enum zone_type)gfp_zone(gfp_mask);
    ac.migratetype = gfpflags_to_migratetype(gfp_mask);

    // With cpusets on, the first walk is hardwalled and filtered, and an absent node mask takes
    // the task's allowed nodes.
    if (cpusets_on()) {
        alloc_mask |= __GFP_HARDWALL;
        alloc_flags |= mode_cpuset;
        if (!ac.nodemask && cpuset_current_mems_allowed)
            ac.nodemask = cpuset_current_mems_allowed();
    }

    // The fast attempt takes the caller's mask; reclaim and accounting only
    // what is allowed at this point of boot or suspend.
    gfp_mask &= gfp_allowed_mask;

    // An empty zonelist fails at once, before any zone is looked at.
    if (unlikely(!zonelist->_zonerefs->zone))
        return nullptr;

    ac.spread_dirty = (gfp_mask & __GFP_WRITE) != 0;
    ac.first_usable_ref = first_zones_zonelist(ac.zonelist, ac.highest_zone, ac.nodemask);
    page = nullptr;
    if (ac.first_usable_ref->zone)
        page = get_page_from_zones(resume ? resume : ac.first_usable_ref, alloc_mask, order, alloc_flags, &ac);

    if (unlikely(!page)) {
        // The slow path gets the mask narrowed by gfp_allowed_mask, and also loses IO and FS in a
        // task with PF_MEMALLOC_NOIO. The dirty spread is dropped, and the caller's node mask is
        // restored in place of the cpuset's.
        alloc_mask = gfp_mask;
        if (current_flags() & PF_MEMALLOC_NOIO)
            alloc_mask &= ~(__GFP_IO | __GFP_FS);
        ac.spread_dirty = false;
        ac.nodemask = nodemask;
        page = alloc_pages_slowpath(alloc_mask, order, &ac);
    }

    // Accounting tests the allowed mask, as the fast path does.
    if (kmem_accounting_on() && (gfp_mask & __GFP_ACCOUNT) && page)
        page = charge_new_pages(page, gfp_mask, order);
    return page;
}

// A page off this CPU's list when it has one; no refill here.
static __always_inline struct page *rmqueue_pcp_hit(struct zone *zone, gfp_t gfp_flags, int migratetype)
{
    unsigned long flags = arch_local_irq_save();
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    struct list_head *list = &pcp->lists[migratetype];
    struct page *page = nullptr;
    if (likely(!list_empty(list)))
        page = pcp_take(pcp, pcp_page(list, (gfp_flags & __GFP_COLD) != 0));
    arch_local_irq_restore(flags);
    return page;
}

// Most requests are single pages that the per-CPU list of the first usable
// zone holds, with no filter to apply and the zone well above its mark:
// that case is served here with nothing else set up.  Everything else, an
// empty list included, goes to the whole request, which starts over at the
// same zone.
extern "C" struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                               nodemask_t *nodemask)
{
    struct zoneref *z = zonelist->_zonerefs;
    // Any multi-page order, active cpusets, an allowed dirtying write or an empty zonelist go to
    // the full path from the start.
    if (unlikely(order || cpusets_on() || (gfp_mask & gfp_allowed_mask & __GFP_WRITE) || !z->zone))
        return alloc_pages_request(gfp_mask, order, zonelist, nodemask, nullptr);

    z = first_zones_zonelist(zonelist, (enum zone_type)gfp_zone(gfp_mask), nodemask);
    struct zone *zone = z->zone;
    if (unlikely(!zone))
        return alloc_pages_request(gfp_mask, order, zonelist, nodemask, nullptr);
    long free_pages = (long)zone_page_state(zone, NR_FREE_PAGES);
    // Passes only above the low mark plus the reserve of the zone's own index, the same zone the
    // full path uses for classzone_idx.
    if (unlikely(free_pages <= (long)zone->watermark[WMARK_LOW] + zone->lowmem_reserve[zonelist_zone_idx(z)]))
        return alloc_pages_request(gfp_mask, order, zonelist, nodemask, z);

    struct page *page = rmqueue_pcp_hit(zone, gfp_mask, gfpflags_to_migratetype(gfp_mask));
    if (unlikely(!page))
        return alloc_pages_request(gfp_mask, order, zonelist, nodemask, z);
    // WMARK_LOW is passed as the flags, as the full path's first walk uses.
    prep_new_page(page, 0, gfp_mask, (unsigned int)WMARK_LOW);
    // Accounting tests only the allowed mask, like alloc_pages_request after its walk.
    if (unlikely(kmem_accounting_on() && (gfp_mask & gfp_allowed_mask & __GFP_ACCOUNT)))
        return charge_new_pages(page, gfp_mask & gfp_allowed_mask, 0);
    return page;
}

// ------------------------------------------------------------- wrappers
extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    // Returns the block's kernel address, or 0 on failure.
    struct page *page = alloc_pages(gfp_mask, order);
    if (!page)
        return 0;
    return (unsigned long)page_address(page);
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

extern "C" void __free_pages(struct page *page, unsigned int order)
{
    // Only the last reference frees. Single pages go to the per-CPU path as hot, and larger blocks
    // go straight to the buddy lists.
    if (put_page_testzero(page)) {
        if (order == 0)
            free_hot_cold_page(page, false);
        else
            __free_pages_ok(page, order);
    }
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
    // Address 0 is ignored.
    if (addr != 0)
        __free_pages(virt_to_page((void *)addr), order);
}

// Splits the block into single pages and frees those past the page-rounded size. Example, with
// 4096-byte pages: size 20000 needs order 3 (8 pages), and PAGE_ALIGN gives 20480 (5 pages), so
// the last three are freed. A failed allocation (0) is passed back unchanged.
static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (addr) {
        unsigned long alloc_end = addr + (PAGE_SIZE << order);
        unsigned long used = addr + PAGE_ALIGN(size);

        split_page(virt_to_page((void *)addr), order);
        while (used < alloc_end) {
            free_page(used);
            used += PAGE_SIZE;
        }
    }
    return (void *)addr;
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
    unsigned int order = (unsigned int)get_order(size);
    unsigned long addr = __get_free_pages(gfp_mask, order);
    return make_alloc_exact(addr, order, size);
}

extern "C" void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
    return alloc_pages_exact(size, gfp_mask);
}

// Frees each page of the page-rounded size separately, as make_alloc_exact left them split.
extern "C" void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);

    while (addr < end) {
        free_page(addr);
        addr += PAGE_SIZE;
    }
}

// ------------------------------------------------------- fragment caches
static struct page *page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
    // Tries an order-3 compound block without warnings, retries or reserves, then falls back to
    // one page with the caller's flags. size records the bytes the cache may hand out: 32768 for
    // the block, 4096 for the single page.
    gfp_t gfp = gfp_mask | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    struct page *page = alloc_pages(gfp, 3);
    nc->size = page ? 32768 : 4096;
    if (unlikely(!page))
        page = alloc_pages(gfp_mask, 0);
    nc->va = page ? page_address(page) : nullptr;
    return page;
}

// Fragments are carved from the top of the block downward: offset starts at size and each request
// subtracts fragsz. Example: size 32768 and requests of 1000 then 2000 return offsets 31768 and
// 29768.
extern "C" void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
    unsigned int size;
    struct page *page;
    int offset;

    if (unlikely(!nc->va)) {
    refill:
        page = page_frag_cache_refill(nc, gfp_mask);
        if (!page)
            return nullptr;
        size = nc->size;
        // The cache holds the references of every fragment it will hand out.
        page_ref_add(page, (int)size - 1);
        nc->pfmemalloc = page_is_pfmemalloc(page);
        // pagecnt_bias counts the references the cache still holds; each fragment handed out takes
        // one of them.
        nc->pagecnt_bias = size;
        nc->offset = (u16)size;
    }

    offset = (int)nc->offset - (int)fragsz;
    // When the request does not fit, the cache drops its remaining references. If that releases
    // the last one, every fragment has come back, and the same block is reused from the top.
    if (unlikely(offset < 0)) {
        page = virt_to_page(nc->va);
        // Fragments still in use: leave the block to them and take a new one.
        if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
            goto refill;
        size = nc->size;
        // The count is reset to size with a matching bias, as after a refill.
        set_page_count(page, (int)size);
        nc->pagecnt_bias = size;
        offset = (int)size - (int)fragsz;
    }

    nc->pagecnt_bias--;
    nc->offset = (u16)offset;
    return (char *)nc->va + offset;
}

extern "C" void page_frag_free(void *addr)
{
    // Works through the head page, so a fragment's address anywhere in the compound block frees
    // the whole block once its last reference goes.
    struct page *page = virt_to_head_page(addr);
    if (unlikely(put_page_testzero(page)))
        __free_pages_ok(page, compound_order(page));
}

extern "C" void __page_frag_cache_drain(struct page *page, unsigned int count)
{
    // Drops count references at once, and frees the block by its compound order when they were the
    // last.
    if (page_ref_sub_and_test(page, (int)count)) {
        unsigned int order = compound_order(page);
        if (order == 0)
            free_hot_cold_page(page, false);
        else
            __free_pages_ok(page, order);
    }
}

// ----------------------------------------------------- suspend-time mask
extern "C" void pm_restrict_gfp_mask(void)
{
    // Must run under the suspend mutex with nothing saved yet. Clearing IO and FS takes them out
    // of every later slow-path mask.
    WARN_ON(!pm_mutex_held());
    WARN_ON(saved_gfp_mask);
    saved_gfp_mask = gfp_allowed_mask;
    gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

extern "C" void pm_restore_gfp_mask(void)
{
    WARN_ON(!pm_mutex_held());
    // Restores only if something was saved, so a second call does nothing.
    if (saved_gfp_mask) {
        gfp_allowed_mask = saved_gfp_mask;
        saved_gfp_mask = 0;
    }
}

extern "C" bool pm_suspended_storage(void)
{
    // True while either IO or FS is masked out, as between the two calls above;
    // alloc_pages_may_oom then gives up without killing.
    return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}
