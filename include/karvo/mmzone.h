#pragma once
// The memory model: one node, its two zones, the free areas of the buddy
// allocator, the per-CPU page sets, migrate types and pageblocks, and the
// sparse section table that turns page frames into descriptors and back.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/mm_types.h>
#include <karvo/nodemask.h>
#include <karvo/page-flags.h>
#include <karvo/percpu.h>
#include <karvo/spinlock_types.h>
#include <karvo/stddef.h>
#include <karvo/types.h>
#include <karvo/wait.h>
#include <asm/page.h>

// Blocks of 2^0 to 2^10 pages.
#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))

// Pages of one migrate type are kept together in pageblocks of 4 MiB.
#define pageblock_order (MAX_ORDER - 1)
#define pageblock_nr_pages (1UL << pageblock_order)

#define NUMA_NO_NODE (-1)

enum migratetype {
    MIGRATE_UNMOVABLE,
    MIGRATE_MOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_PCPTYPES, // the types with per-CPU lists
    MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
    MIGRATE_TYPES,
};

enum zone_type {
    ZONE_NORMAL,
    ZONE_MOVABLE,
    __MAX_NR_ZONES,
};
#define MAX_NR_ZONES 2
static_assert(__MAX_NR_ZONES == MAX_NR_ZONES);

// Zone counters (per zone and global), in the order of vmstat_text.
enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_LRU_BASE, // the zone's share of each LRU list follows, list by list
    NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
    NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_UNEVICTABLE,
    NR_ZONE_WRITE_PENDING,
    NR_MLOCK,
    NR_SLAB_RECLAIMABLE,
    NR_SLAB_UNRECLAIMABLE,
    NR_PAGETABLE,
    NR_KERNEL_STACK_KB,
    NR_BOUNCE,
    NR_ZSPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 15 && NR_ZONE_WRITE_PENDING == 6 && NR_SLAB_RECLAIMABLE == 8);

// Node counters, in the order of vmstat_text.
enum node_stat_item {
    NR_LRU_BASE,
    NR_INACTIVE_ANON = NR_LRU_BASE,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    NR_PAGES_SCANNED,
    WORKINGSET_REFAULT,
    WORKINGSET_ACTIVATE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_SHMEM_THPS,
    NR_SHMEM_PMDMAPPED,
    NR_ANON_THPS,
    NR_UNSTABLE_NFS,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_VM_NODE_STAT_ITEMS,
};
static_assert(NR_VM_NODE_STAT_ITEMS == 26);

// The five LRU lists; list n is node counter n and zone counter n + 1.
enum lru_list {
    LRU_INACTIVE_ANON,
    LRU_ACTIVE_ANON,
    LRU_INACTIVE_FILE,
    LRU_ACTIVE_FILE,
    LRU_UNEVICTABLE,
    NR_LRU_LISTS,
};

struct pglist_data;

struct lruvec {
    struct list_head lists[NR_LRU_LISTS];
    u32 reclaim_rotated[2];
    u32 reclaim_scanned[2];
    atomic_t inactive_clock;
    struct pglist_data *node;
};

struct free_area {
    struct list_head free_list[MIGRATE_TYPES];
    unsigned long free_count; // blocks of this order on all four lists
};

// One CPU's free single pages of one zone, and its pending counter changes.
struct per_cpu_pageset {
    int count;   // pages on the three lists
    int high;    // a free that brings count here sends a batch back
    int batch;   // pages per refill or bulk free, at least 1
    struct list_head lists[MIGRATE_PCPTYPES];
    s8 stat_threshold;
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct per_cpu_nodestat {
    s8 stat_threshold;
    s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

enum zone_watermarks {
    WMARK_MIN,
    WMARK_LOW,
    WMARK_HIGH,
    NR_WMARK,
};

struct zone {
    unsigned long watermark[NR_WMARK];
    // Pages in HighAtomic pageblocks: whole pageblocks.
    unsigned long highatomic_reserved;
    // Pages to keep free against a request whose highest usable zone is the index.
    long lowmem_reserve[MAX_NR_ZONES];
    struct pglist_data *node;
    struct per_cpu_pageset __percpu *pageset;
    unsigned long start_pfn;
    // Pages the buddy allocator owns; changed under managed_page_count_lock.
    unsigned long managed;
    unsigned long spanned;
    unsigned long present;
    const char *name;
    int initialized;

    struct free_area free_area[MAX_ORDER];
    unsigned long flags;
    // Guards free_area, highatomic_reserved, pageblock types as blocks move
    // between lists, and the watermarks while they are recomputed.  Always
    // taken with interrupts off.
    spinlock_t lock;

    // Below this many free pages, exact watermark tests add the per-CPU deltas.
    unsigned long drift_mark;
    bool contiguous;
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
    struct zone *zone; // null ends the list
    int zone_idx;
};

// The node's zones that have memory, highest first, then a terminator.
struct zonelist {
    struct zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct bootmem_data;

// The node record.  There is one node: contig_page_data.
struct pglist_data {
    struct zone zones[MAX_NR_ZONES];
    struct zonelist zonelist;
    int zone_count; // one past the last zone with a span
    struct bootmem_data *bdata;
    unsigned long node_first_frame;
    unsigned long node_present;
    unsigned long node_spanned;
    int node_id;
    struct wait_queue_head kswapd_wait;
    struct wait_queue_head pfmemalloc_wait;
    struct task_struct *kswapd;
    int kswapd_wake_order;
    int kswapd_zone;
    unsigned long totalreserve_pages;
    spinlock_t lru_lock;
    struct lruvec lruvec;
    unsigned int inactive_ratio;
    unsigned long flags; // PGDAT_* bits, changed atomically
    struct per_cpu_nodestat __percpu *per_cpu_nodestats;
    atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};
typedef struct pglist_data pg_data_t;

// Reclaim state of a node, in its flags word.
enum pgdat_flags {
    PGDAT_CONGESTED,
    PGDAT_DIRTY,
    PGDAT_WRITEBACK,
};

// ---------------------------------------------------------------- sections
// 128 sections of 65536 frames (256 MiB) cover frames below 0x800000.
#define SECTION_SIZE_BITS 28
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define SECTIONS_SHIFT 7
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define MAX_PHYSMEM_PFN (NR_MEM_SECTIONS << PFN_SECTION_SHIFT)

// The coded map word holds the address of the section's first descriptor
// minus (section number x 65536) descriptors, so that adding a frame number
// gives its descriptor; its two low bits are flags.
struct mem_section {
    unsigned long section_mem_map;
    unsigned long *pageblock_flags;
};
static_assert(sizeof(struct mem_section) == 8);

#define SECTION_MARKED_PRESENT 0x1UL
#define SECTION_HAS_MEM_MAP 0x2UL
#define SECTION_MAP_LAST_BIT 2
#define SECTION_MAP_MASK (~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT 2

// Pageblock bits: four per pageblock, the lower three the migrate type.
#define NR_PAGEBLOCK_BITS 4
#define PB_migrate_end 2
#define MIGRATETYPE_MASK 7UL

// Where the page flags word keeps the zone and the section.
#define ZONES_PGSHIFT 24
#define ZONES_MASK 1UL
#define SECTIONS_PGSHIFT 25
#define SECTIONS_MASK ((1UL << SECTIONS_SHIFT) - 1)

__BEGIN_DECLS

extern struct pglist_data contig_page_data;
extern struct mem_section mem_section[NR_MEM_SECTIONS];
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;
extern int movable_zone;

// Node masks: possible, online, has normal memory, has a CPU.
enum node_states {
    N_POSSIBLE,
    N_ONLINE,
    N_NORMAL_MEMORY,
    N_CPU,
    NR_NODE_STATES,
};
extern nodemask_t node_states[NR_NODE_STATES];

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                      nodemask_t *nodes);
void lruvec_init(struct lruvec *lruvec);

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);

void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);

unsigned long __section_nr(struct mem_section *ms);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long usemap_size(void);

__END_DECLS

#define NODE_DATA(nid) (&contig_page_data)
#define for_each_online_pgdat(pgdat) \
    for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
    for (zone = contig_page_data.zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)   \
    for (zone = contig_page_data.zones; zone; zone = next_zone(zone)) \
        if (!populated_zone(zone))      \
            ; /* skip */                \
        else

static inline bool populated_zone(const struct zone *zone)
{
    return zone->present != 0;
}

static inline bool managed_zone(const struct zone *zone)
{
    return zone->managed != 0;
}

static inline int zone_to_nid(const struct zone *zone)
{
    return 0;
}

static inline int zone_idx(const struct zone *zone)
{
    return (int)(zone - zone->node->zones);
}

static inline unsigned long zone_end_pfn(const struct zone *zone)
{
    return zone->start_pfn + zone->spanned;
}

static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
    return zone->start_pfn <= pfn && pfn < zone_end_pfn(zone);
}

static inline unsigned long pgdat_end_pfn(const struct pglist_data *pgdat)
{
    return pgdat->node_first_frame + pgdat->node_spanned;
}

static inline unsigned long pfn_to_section_nr(unsigned long pfn)
{
    return pfn >> PFN_SECTION_SHIFT;
}

static inline unsigned long section_nr_to_pfn(unsigned long sec)
{
    return sec << PFN_SECTION_SHIFT;
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
    return nr < NR_MEM_SECTIONS ? &mem_section[nr] : nullptr;
}

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
    return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline struct page *__section_mem_map_addr(const struct mem_section *section)
{
    return (struct page *)(section->section_mem_map & SECTION_MAP_MASK);
}

static inline bool present_section(const struct mem_section *section)
{
    return section && (section->section_mem_map & SECTION_MARKED_PRESENT);
}

static inline bool valid_section(const struct mem_section *section)
{
    return section && (section->section_mem_map & SECTION_HAS_MEM_MAP);
}

static inline bool pfn_valid(unsigned long pfn)
{
    return pfn < MAX_PHYSMEM_PFN && valid_section(__pfn_to_section(pfn));
}

static inline bool pfn_present(unsigned long pfn)
{
    return pfn < MAX_PHYSMEM_PFN && present_section(__pfn_to_section(pfn));
}

// The coded base plus the frame: the arithmetic wraps on purpose, so it is
// done on integers, not on pointers.
static inline struct page *pfn_to_page(unsigned long pfn)
{
    return (struct page *)((unsigned long)__section_mem_map_addr(__pfn_to_section(pfn)) +
                           pfn * sizeof(struct page));
}

static inline unsigned long page_to_section(const struct page *page)
{
    return (page->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}

static inline unsigned long page_to_pfn(const struct page *page)
{
    unsigned long base = (unsigned long)__section_mem_map_addr(__nr_to_section(page_to_section(page)));
    return ((unsigned long)page - base) / sizeof(struct page);
}

static inline enum zone_type page_zonenum(const struct page *page)
{
    return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline struct zone *page_zone(const struct page *page)
{
    return &contig_page_data.zones[page_zonenum(page)];
}

static inline struct pglist_data *page_pgdat(const struct page *page)
{
    return &contig_page_data;
}

static inline int page_to_nid(const struct page *page)
{
    return 0;
}

static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long pfn)
{
    page->flags &= ~((ZONES_MASK << ZONES_PGSHIFT) | (SECTIONS_MASK << SECTIONS_PGSHIFT));
    page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
    page->flags |= (pfn_to_section_nr(pfn) & SECTIONS_MASK) << SECTIONS_PGSHIFT;
}

// Each section has 64 pageblocks of four bits, eight to a word, the first
// pageblock of a word in its most significant bits.
static inline unsigned long *pfn_to_bitmap(unsigned long pfn)
{
    return __pfn_to_section(pfn)->pageblock_flags;
}

static inline unsigned long pfn_to_bitidx(unsigned long pfn)
{
    return ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// Inline for the free path, which reads a page's block type on every free.
static inline unsigned long __get_pfnblock_flags_mask(unsigned long pfn, unsigned long end_bitidx,
                                                      unsigned long mask)
{
    unsigned long *bitmap = pfn_to_bitmap(pfn);
    unsigned long bitidx = pfn_to_bitidx(pfn);
    unsigned long word = READ_ONCE(bitmap[bitidx / BITS_PER_LONG]);
    bitidx &= BITS_PER_LONG - 1;
    return (word >> (BITS_PER_LONG - bitidx - end_bitidx - 1)) & mask;
}

static inline int get_pfnblock_migratetype(struct page *page, unsigned long pfn)
{
    return (int)__get_pfnblock_flags_mask(pfn, PB_migrate_end, MIGRATETYPE_MASK);
}

static inline int get_pageblock_migratetype(struct page *page)
{
    return get_pfnblock_migratetype(page, page_to_pfn(page));
}

static inline bool is_migrate_highatomic(int migratetype)
{
    return migratetype == MIGRATE_HIGHATOMIC;
}

// ------------------------------------------------------------- zone lists
static inline struct zone *zonelist_zone(struct zoneref *zoneref)
{
    return zoneref->zone;
}

static inline int zonelist_zone_idx(struct zoneref *zoneref)
{
    return zoneref->zone_idx;
}

static inline struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                                  nodemask_t *nodes)
{
    if (likely(!nodes && zonelist_zone_idx(z) <= highest_zoneidx))
        return z;
    return __next_zones_zonelist(z, highest_zoneidx, nodes);
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
                                                   enum zone_type highest_zoneidx, nodemask_t *nodes)
{
    return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}

// Walks the zones of a zone list up to a highest zone index.
#define for_next_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)             \
    for (zone = z->zone; zone; z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)             \
    for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z);  \
         zone; z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist(zone, z, zlist, highidx) \
    for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
    return &NODE_DATA(nid)->zonelist;
}
