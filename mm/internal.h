#pragma once
// What the page allocator's files share: the allocation context and mode
// bits, and the buddy steps that run under the zone lock.
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/spinlock.h>

// Allocation mode bits.
enum : unsigned int {
    mode_mark_index = 0x03,   // which mark to test: WMARK_MIN, WMARK_LOW, WMARK_HIGH
    mode_ignore_marks = 0x04, // take pages without any watermark test
    mode_dip_deeper = 0x10,   // a quarter below the mark, and the HighAtomic reserve
    mode_urgent = 0x20,       // half below the mark
    mode_cpuset = 0x40,       // filter zones by the current task's cpuset
};
static_assert(mode_urgent == __GFP_HIGH, "the urgent bit is taken straight from the mask");

// One request, built on the caller's stack.
struct alloc_request {
    struct zonelist *zonelist;
    nodemask_t *nodemask;
    struct zoneref *first_usable_ref; // its index is the class zone index
    int migratetype;
    enum zone_type highest_zone;
    bool spread_dirty;
};

static inline unsigned int page_order(const struct page *page)
{
    return (unsigned int)page_private(page);
}

static inline void set_page_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}

static inline void rmv_page_order(struct page *page)
{
    __ClearPageBuddy(page);
    set_page_private(page, 0);
}

// While a page sits on a per-CPU list, index holds the type it was freed with.
static inline int get_pcppage_migratetype(const struct page *page)
{
    return (int)page->index;
}

static inline void set_pcppage_migratetype(struct page *page, int migratetype)
{
    page->index = (pgoff_t)migratetype;
}

static inline unsigned long min_wmark_pages(const struct zone *z) { return z->watermark[WMARK_MIN]; }
static inline unsigned long low_wmark_pages(const struct zone *z) { return z->watermark[WMARK_LOW]; }
static inline unsigned long high_wmark_pages(const struct zone *z) { return z->watermark[WMARK_HIGH]; }

__BEGIN_DECLS

extern struct per_cpu_pageset boot_pageset __section(PER_CPU_BASE_SECTION);
extern const int fallbacks[MIGRATE_TYPES][4];
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int percpu_pagelist_fraction;

// The buddy steps; the zone lock is held with interrupts off.
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype) __requires(zone->lock);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
    __requires(zone->lock);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype) __requires(zone->lock);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype)
    __requires(zone->lock);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype) __requires(zone->lock);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
                           bool only_stealable, bool *can_steal);
unsigned long __isolate_free_page(struct page *page, unsigned int order);

void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int order);
bool unreserve_highatomic_pageblock(const struct alloc_request *ac, bool force);

void __free_pages_ok(struct page *page, unsigned int order);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pageset *pcp);
void drain_pages(unsigned int cpu);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void free_pages_check_bad(struct page *page);
// True (after reporting) when a page may not be freed, or a block handed out.
bool free_pages_check(struct page *page);
bool check_new_pages(struct page *page, unsigned int order);
void check_new_page_bad(struct page *page);
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);
bool is_free_buddy_page(struct page *page);
void mark_free_pages(struct zone *zone);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(struct page *page);
void set_zone_contiguous(struct zone *zone);
void clear_zone_contiguous(struct zone *zone);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                    const struct alloc_request *ac);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx);
void wake_all_kswapds(unsigned int order, const struct alloc_request *ac);

int zone_batchsize(struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp);
void zone_pcp_reset(struct zone *zone);
int page_alloc_cpu_dead(unsigned int cpu);

int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
int refresh_cpu_vm_stats(void);
void __setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
unsigned long nr_free_zone_pages(int offset);

__END_DECLS
