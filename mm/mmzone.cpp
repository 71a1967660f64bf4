// The node record, walks over its zones and zone list, the pageblock bits
// and the compound-page layout.
#include <karvo/atomic.h>
#include <karvo/bootmem.h>
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/string.h>

extern "C" {

struct pglist_data contig_page_data = {.bdata = &bootmem_node_data[0]};
struct mem_section mem_section[NR_MEM_SECTIONS];

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

// Possible, online, has normal memory, has a CPU: node 0 in each.
nodemask_t node_states[NR_NODE_STATES] = {{{1UL}}, {{1UL}}, {{1UL}}, {{1UL}}};

struct pglist_data *first_online_pgdat(void)
{
    return &contig_page_data;
}

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
    return nullptr;
}

// Unpopulated zones are returned too: callers that want memory skip them.
struct zone *next_zone(struct zone *zone)
{
    struct pglist_data *pgdat = zone->node ? zone->node : &contig_page_data;
    if (zone < pgdat->zones + MAX_NR_ZONES - 1)
        return zone + 1;
    return nullptr;
}

// With one node the mask never removes a zone; the terminator's index is 0,
// so it always ends the walk.
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                      nodemask_t *nodes)
{
    while (zonelist_zone_idx(z) > highest_zoneidx)
        z++;
    return z;
}

void lruvec_init(struct lruvec *lruvec)
{
    memset(lruvec, 0, sizeof(*lruvec));
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        INIT_LIST_HEAD(&lruvec->lists[lru]);
}

// ------------------------------------------------------------ pageblocks
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask)
{
    return __get_pfnblock_flags_mask(pfn, end_bitidx, mask);
}

// Other pageblocks share the word, and their writers do not take our lock.
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask)
{
    unsigned long *bitmap = pfn_to_bitmap(pfn);
    unsigned long bitidx = pfn_to_bitidx(pfn);
    unsigned long *wordp = &bitmap[bitidx / BITS_PER_LONG];
    bitidx &= BITS_PER_LONG - 1;
    unsigned long shift = BITS_PER_LONG - bitidx - end_bitidx - 1;
    mask <<= shift;
    flags <<= shift;

    unsigned long word = READ_ONCE(*wordp);
    for (;;) {
        unsigned long old = cmpxchg(wordp, word, (word & ~mask) | flags);
        if (old == word)
            break;
        word = old;
    }
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
    if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end,
                            MIGRATETYPE_MASK);
}

// ------------------------------------------------------------- sections
unsigned long __section_nr(struct mem_section *ms)
{
    return (unsigned long)(ms - mem_section);
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
    return (struct page *)((coded_mem_map & SECTION_MAP_MASK) +
                           section_nr_to_pfn(pnum) * sizeof(struct page));
}

unsigned long usemap_size(void)
{
    return PAGES_PER_SECTION / pageblock_nr_pages * NR_PAGEBLOCK_BITS / 8;
}

// ------------------------------------------------------------ compound pages
void prep_compound_page(struct page *page, unsigned int order)
{
    unsigned long nr_pages = 1UL << order;

    __SetPageHead(page);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page *p = page + i;
        set_page_count(p, 0);
        p->mapping = TAIL_MAPPING;
        set_compound_head(p, page);
    }
    set_compound_page_dtor(page, COMPOUND_PAGE_DTOR);
    set_compound_order(page, order);
    atomic_set(compound_mapcount_ptr(page), -1);
}

// The block's first page already holds the allocation's reference.
void split_page(struct page *page, unsigned int order)
{
    for (unsigned long i = 1; i < (1UL << order); i++)
        set_page_count(page + i, 1);
}

void post_alloc_hook(struct page *page)
{
    __post_alloc_hook(page);
}

} // extern "C"
