// Sparse memory: the sections that hold memory get their page descriptors
// (65536 each, 2.25 MiB) and pageblock bitmaps from the boot allocator.
#include <karvo/bootmem.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/memblock.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>

extern "C" {

void __init mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
    // Ranges are clamped to the last frame sparse memory can describe; each warning is printed
    // once per boot.
    unsigned long max_sparsemem_pfn = MAX_PHYSMEM_PFN;

    if (*start_pfn > max_sparsemem_pfn) {
        static bool warned_start __initdata;
        if (!warned_start) {
            warned_start = true;
            printk(KERN_WARNING "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
                   *end_pfn, max_sparsemem_pfn);
        }
        *start_pfn = max_sparsemem_pfn;
        *end_pfn = max_sparsemem_pfn;
    } else if (*end_pfn > max_sparsemem_pfn) {
        static bool warned_end __initdata;
        if (!warned_end) {
            warned_end = true;
            printk(KERN_WARNING "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn,
                   *end_pfn, max_sparsemem_pfn);
        }
        *end_pfn = max_sparsemem_pfn;
    }
}

static inline unsigned long sparse_encode_early_nid(int nid)
{
    // Until a section has its map, its word holds only the node id, stored above
    // SECTION_NID_SHIFT.
    return (unsigned long)nid << SECTION_NID_SHIFT;
}

static inline int sparse_early_nid(struct mem_section *section)
{
    return (int)(section->section_mem_map >> SECTION_NID_SHIFT);
}

void __init memory_present(int nid, unsigned long start, unsigned long end)
{
    mminit_validate_memmodel_limits(&start, &end);
    // The start is rounded down to a section boundary. A section already marked keeps its first
    // node id.
    for (unsigned long pfn = start & PAGE_SECTION_MASK; pfn < end; pfn += PAGES_PER_SECTION) {
        struct mem_section *ms = __pfn_to_section(pfn);
        if (!ms->section_mem_map)
            ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_MARKED_PRESENT;
    }
}

void __init sparse_memory_present_with_active_regions(int nid)
{
    unsigned long start_pfn, end_pfn;
    int i, this_nid;

    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
        memory_present(this_nid, start_pfn, end_pfn);
}

unsigned long __init node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
    unsigned long nr_pages = 0;

    mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
    // Only present sections whose early node id is nid are counted; for example, two such sections
    // give 2 * 65536 * sizeof(struct page) bytes.
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
        if (nid != sparse_early_nid(__pfn_to_section(pfn)))
            continue;
        if (pfn_present(pfn))
            nr_pages += PAGES_PER_SECTION;
    }
    return nr_pages * sizeof(struct page);
}

// The coded word: the map minus the section's first frame in descriptors, so
// that adding any frame of the section gives its descriptor.
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
    // For section 2, the word is the map minus 131072 descriptors, so frame 131077 plus the word
    // lands on map[5].
    return (unsigned long)mem_map - section_nr_to_pfn(pnum) * sizeof(struct page);
}

static void __init sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
                                           struct page *mem_map, unsigned long *pageblock_bitmap)
{
    // The map bits are cleared before the coded map is written in; the presence bit is kept.
    ms->section_mem_map &= ~SECTION_MAP_MASK;
    ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
    ms->pageblock_flags = pageblock_bitmap;
}

static void __init sparse_early_usemaps_alloc_node(unsigned long **usemap_map, unsigned long pnum_begin,
                                                   unsigned long pnum_end, unsigned long usemap_count,
                                                   int nodeid)
{
    unsigned long size = usemap_size();
    // One block for the whole run, with 64-byte alignment, split into usemap_size() pieces in
    // section order.
    unsigned long *usemap = (unsigned long *)__alloc_bootmem_node_nopanic(
        NODE_DATA(nodeid), size * usemap_count, 64, BOOTMEM_DEFAULT_GOAL);
    if (!usemap) {
        // On failure the run gets no bitmaps, and sparse_init() then skips those sections.
        printk(KERN_WARNING "%s: allocation failed\n", __func__);
        return;
    }
    for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
        if (!present_section(__nr_to_section(pnum)))
            continue;
        usemap_map[pnum] = usemap;
        usemap += size / sizeof(unsigned long);
    }
}

static struct page *__init sparse_mem_map_populate(unsigned long pnum, int nid)
{
    unsigned long size = PAGES_PER_SECTION * sizeof(struct page);
    // One section's descriptors, page aligned, from the given node.
    return (struct page *)__alloc_bootmem_node_high(NODE_DATA(nid), size, PAGE_SIZE, BOOTMEM_DEFAULT_GOAL);
}

static struct page *__init sparse_early_mem_map_alloc(unsigned long pnum)
{
    struct mem_section *ms = __nr_to_section(pnum);
    int nid = sparse_early_nid(ms);
    struct page *map = sparse_mem_map_populate(pnum, nid);
    if (map)
        return map;
    printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available\n",
           __func__);
    // Clearing the word drops the section from the present set, so later loops skip it.
    ms->section_mem_map = 0;
    return nullptr;
}

// Kept for callers that allocate a run of maps as one block; nothing here does.
void __init sparse_mem_maps_populate_node(struct page **map_map, unsigned long pnum_begin,
                                          unsigned long pnum_end, unsigned long map_count, int nodeid)
{
    unsigned long size = PAGES_PER_SECTION * sizeof(struct page);
    // First a single block for all map_count maps; if that fails, each section is tried alone.
    void *map = __alloc_bootmem_node_nopanic(NODE_DATA(nodeid), size * map_count, PAGE_SIZE,
                                             BOOTMEM_DEFAULT_GOAL);
    if (map) {
        for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
            if (!present_section(__nr_to_section(pnum)))
                continue;
            map_map[pnum] = (struct page *)map;
            map = (char *)map + size;
        }
        return;
    }

    for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
        struct mem_section *ms = __nr_to_section(pnum);
        if (!present_section(ms))
            continue;
        map_map[pnum] = sparse_mem_map_populate(pnum, nodeid);
        if (map_map[pnum])
            continue;
        printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available\n",
               __func__);
        // A section whose map cannot be allocated is cleared and no longer counts as present.
        ms->section_mem_map = 0;
    }
}

void __init sparse_init(void)
{
    unsigned long size = sizeof(unsigned long *) * NR_MEM_SECTIONS;
    // A temporary table of bitmap pointers, indexed by section number and freed at the end.
    unsigned long **usemap_map =
        (unsigned long **)__alloc_bootmem(size, 64, BOOTMEM_DEFAULT_GOAL);
    if (!usemap_map)
        panic("can not allocate usemap_map\n");

    // Bitmaps are handed out per run of present sections of one node.
    unsigned long pnum_begin = NR_MEM_SECTIONS, usemap_count = 0;
    int nodeid_begin = 0;
    for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
        struct mem_section *ms = __nr_to_section(pnum);
        if (!present_section(ms))
            continue;
        // NR_MEM_SECTIONS in pnum_begin means no run is open yet.
        if (pnum_begin == NR_MEM_SECTIONS) {
            pnum_begin = pnum;
            nodeid_begin = sparse_early_nid(ms);
            usemap_count = 1;
            continue;
        }
        int nodeid = sparse_early_nid(ms);
        if (nodeid == nodeid_begin) {
            usemap_count++;
            continue;
        }
        // A change of node closes the run. For example, sections 0 and 1 on node 0 followed by
        // section 2 on node 1 give node 0 a block for 2 bitmaps, and a new run starts at 2.
        sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, pnum, usemap_count, nodeid_begin);
        nodeid_begin = nodeid;
        pnum_begin = pnum;
        usemap_count = 1;
    }
    // The last open run ends at NR_MEM_SECTIONS; the allocator skips sections that are not
    // present.
    if (pnum_begin != NR_MEM_SECTIONS)
        sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, NR_MEM_SECTIONS, usemap_count,
                                        nodeid_begin);

    for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
        if (!present_section(__nr_to_section(pnum)))
            continue;
        unsigned long *usemap = usemap_map[pnum];
        if (!usemap)
            continue;
        // A section gets its map only if it got a bitmap.
        struct page *map = sparse_early_mem_map_alloc(pnum);
        if (!map)
            continue;
        sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
    }

    // Only the pointer table is freed: the bitmaps it pointed to are now held by their sections.
    free_bootmem(__pa(usemap_map), size);
}

} // extern "C"
