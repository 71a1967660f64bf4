// The boot allocator: a bitmap with one bit per page frame, set while the
// frame is reserved or allocated.  The board frees its RAM into it, reserves
// what is in use, early users allocate from it, and mem_init hands every
// free frame to the buddy allocator.  Boot only, on one CPU.
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/memblock.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <asm/bitops.h>

extern "C" {

// init_bootmem sets max_low_pfn to its page count and min_low_pfn to the map's first frame.
unsigned long max_low_pfn;
unsigned long min_low_pfn;
unsigned long max_pfn;
unsigned long long max_possible_pfn;

// One descriptor per node. bdata_nid recovers the node number from a descriptor's place in this
// array.
bootmem_data_t bootmem_node_data[MAX_NUMNODES];

// Holds every node with a map, in order of min_pfn. mark_bootmem and alloc_bootmem_core rely on
// that order.
static LIST_HEAD(bdata_list);
static int bootmem_debug;
// Set once the zones' managed counts have been zeroed, so a second call cannot wipe the counts
// built since.
static int reset_managed_pages_done;

} // extern "C"

// Prints with the caller's function name, and only after the bootmem_debug boot parameter is
// given.
#define bdebug(fmt, ...)                                                        \
    do {                                                                        \
        if (unlikely(bootmem_debug))                                            \
            printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__);      \
    } while (0)

static inline bool slab_ready(void)
{
    return slab_is_available && slab_is_available();
}

static inline ptrdiff_t bdata_nid(const bootmem_data_t *bdata)
{
    return bdata - bootmem_node_data;
}

// One bit per frame, rounded up to whole bytes and then to a long for the bit operations. 100
// frames need 13 bytes, stored in 16 on a 64-bit machine.
static unsigned long bootmap_bytes(unsigned long pages)
{
    unsigned long bytes = DIV_ROUND_UP(pages, 8);
    return ALIGN(bytes, sizeof(long));
}

static unsigned long *bootmem_map(bootmem_data_t *bdata)
{
    return (unsigned long *)bdata->map;
}

extern "C" {

// Pages the map fills. With 4 KiB pages, 32768 frames need 4096 bytes, which is 1 page.
unsigned long __init bootmem_bootmap_pages(unsigned long pages)
{
    unsigned long bytes = bootmap_bytes(pages);
    return PAGE_ALIGN(bytes) >> PAGE_SHIFT;
}

// bdata_list stays sorted by first frame.
static void __init link_bootmem(bootmem_data_t *bdata)
{
    bootmem_data_t *ent;

    list_for_each_entry(ent, &bdata_list, list) {
        if (bdata->min_pfn < ent->min_pfn) {
            // list_add_tail before ent inserts ahead of the first node that starts later, keeping
            // the order.
            list_add_tail(&bdata->list, &ent->list);
            return;
        }
    }
    list_add_tail(&bdata->list, &bdata_list);
}

static unsigned long __init init_bootmem_core(bootmem_data_t *bdata, unsigned long mapstart,
                                              unsigned long start, unsigned long end)
{
    // The limits may narrow start and end, so the map is sized from the values after that.
    mminit_validate_memmodel_limits(&start, &end);
    bdata->map = __va(PFN_PHYS(mapstart));
    bdata->min_pfn = start;
    bdata->low_pfn = end;
    link_bootmem(bdata);

    // Everything is reserved until the board frees its RAM.
    unsigned long mapsize = bootmap_bytes(end - start);
    // Setting every byte also sets the padding bits past the last frame. Those stay reserved and
    // are never searched or handed over.
    memset(bdata->map, 0xff, mapsize);

    bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", bdata_nid(bdata), start, mapstart, end,
           mapsize);
    // Returns the map's size in bytes, padding included.
    return mapsize;
}

unsigned long __init init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
                                       unsigned long endpfn)
{
    return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

unsigned long __init init_bootmem(unsigned long start, unsigned long pages)
{
    max_low_pfn = pages;
    min_low_pfn = start;
    // Node 0 covers frames 0 up to pages, and its map begins at frame start.
    return init_bootmem_core(NODE_DATA(0)->bdata, start, 0, pages);
}

// ------------------------------------------------------------ marking
static int __init __reserve(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx, int flags);

static void __init __free(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx)
{
    bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), sidx + bdata->min_pfn, eidx + bdata->min_pfn);

    if (WARN_ON(!bdata->map))
        return;
    // Lowering the hint makes the next search start at or before the frames just freed.
    if (bdata->hint_idx > sidx)
        bdata->hint_idx = sidx;
    // Each frame must be marked; freeing a free frame stops the system.
    for (unsigned long idx = sidx; idx < eidx; idx++)
        if (!test_and_clear_bit(idx, bootmem_map(bdata)))
            BUG();
}

static int __init __reserve(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx, int flags)
{
    bool exclusive = flags & BOOTMEM_EXCLUSIVE;

    bdebug("nid=%td start=%lx end=%lx flags=%x\n", bdata_nid(bdata), sidx + bdata->min_pfn,
           eidx + bdata->min_pfn, flags);

    if (WARN_ON(!bdata->map))
        return 0;
    for (unsigned long idx = sidx; idx < eidx; idx++) {
        // An exclusive reserve of indexes 10 to 14 that finds 12 already taken frees 10 and 11 and
        // returns -EBUSY. Frame 12 keeps its earlier reservation.
        if (test_and_set_bit(idx, bootmem_map(bdata))) {
            if (exclusive) {
                __free(bdata, sidx, idx);
                return -EBUSY;
            }
            bdebug("silent double reserve of PFN %lx\n", idx + bdata->min_pfn);
        }
    }
    return 0;
}

static int __init mark_bootmem_node(bootmem_data_t *bdata, unsigned long start, unsigned long end,
                                    int reserve, int flags)
{
    bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", bdata_nid(bdata), start, end, reserve, flags);

    // The range must lie inside this node's frames.
    BUG_ON(start < bdata->min_pfn);
    BUG_ON(end > bdata->low_pfn);

    unsigned long sidx = start - bdata->min_pfn;
    unsigned long eidx = end - bdata->min_pfn;
    if (reserve)
        return __reserve(bdata, sidx, eidx, flags);
    __free(bdata, sidx, eidx);
    return 0;
}

static int __init mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags)
{
    unsigned long pos = start;
    bootmem_data_t *bdata;

    list_for_each_entry(bdata, &bdata_list, list) {
        // Nodes before the one holding start are skipped. Once marking has begun, a gap between
        // nodes stops the system.
        if (pos < bdata->min_pfn || pos >= bdata->low_pfn) {
            BUG_ON(pos != start);
            continue;
        }
        // The range is cut at this node's end, and the next pass goes on from the next node's
        // first frame.
        unsigned long max = min(bdata->low_pfn, end);
        int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
        if (reserve && err) {
            // Frees what earlier nodes reserved, from start up to pos. The failing node already
            // undid its own part.
            mark_bootmem(start, pos, 0, 0);
            return err;
        }
        if (max == end)
            return 0;
        pos = bdata->low_pfn;
    }
    // The list ended before end was reached, so part of the range lies in no node.
    BUG();
}

// Freeing rounds the range inwards, reserving outwards.
void __init free_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size)
{
    // Frees only whole pages inside the range. With 4 KiB pages, 0x1800 plus 0x2000 frees frame 2,
    // while a reserve of the same range takes frames 1 to 3.
    unsigned long start = PFN_UP(physaddr);
    unsigned long end = PFN_DOWN(physaddr + size);
    mark_bootmem_node(pgdat->bdata, start, end, 0, 0);
}

void __init free_bootmem(unsigned long physaddr, unsigned long size)
{
    unsigned long start = PFN_UP(physaddr);
    unsigned long end = PFN_DOWN(physaddr + size);
    mark_bootmem(start, end, 0, 0);
}

int __init reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size, int flags)
{
    unsigned long start = PFN_DOWN(physaddr);
    unsigned long end = PFN_UP(physaddr + size);
    return mark_bootmem_node(pgdat->bdata, start, end, 1, flags);
}

int __init reserve_bootmem(unsigned long addr, unsigned long size, int flags)
{
    unsigned long start = PFN_DOWN(addr);
    unsigned long end = PFN_UP(addr + size);
    return mark_bootmem(start, end, 1, flags);
}

void __init free_bootmem_with_active_regions(int nid, unsigned long max_low)
{
    unsigned long start_pfn, end_pfn;
    int i;

    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        // Clipping to max_low frees only the part of each region below it. Regions wholly above it
        // are skipped.
        start_pfn = min(start_pfn, max_low);
        end_pfn = min(end_pfn, max_low);
        if (start_pfn < end_pfn)
            free_bootmem_node(NODE_DATA(nid), PFN_PHYS(start_pfn), (end_pfn - start_pfn) << PAGE_SHIFT);
    }
}

// ---------------------------------------------------------------- search
// Alignment is of absolute frames and offsets, not of map indexes.
static unsigned long align_idx(bootmem_data_t *bdata, unsigned long idx, unsigned long step)
{
    unsigned long base = bdata->min_pfn;
    // Aligns the absolute frame, not the index. With min_pfn 3, index 0 and step 4, frame 3 rounds
    // up to 4 and the result is index 1.
    return ALIGN(base + idx, step) - base;
}

static unsigned long align_off(bootmem_data_t *bdata, unsigned long off, unsigned long align)
{
    unsigned long base = PFN_PHYS(bdata->min_pfn);
    return ALIGN(base + off, align) - base;
}

static void *__init bootmem_search(bootmem_data_t *bdata, unsigned long sidx, unsigned long midx,
                                   unsigned long step, unsigned long size, unsigned long align)
{
    for (;;) {
        // Jumps to the next free frame and aligns it. Alignment can land on a taken frame, which
        // the loop below catches.
        sidx = find_next_zero_bit(bootmem_map(bdata), midx, sidx);
        sidx = align_idx(bdata, sidx, step);
        unsigned long eidx = sidx + PFN_UP(size);
        // The whole run of PFN_UP(size) frames must end at or before midx.
        if (sidx >= midx || eidx > midx)
            return nullptr;

        bool busy = false;
        for (unsigned long i = sidx; i < eidx; i++) {
            if (test_bit(i, bootmem_map(bdata))) {
                // Restarts at the first aligned index at or past the taken frame. If that frame is
                // itself aligned, it restarts one step further on.
                sidx = align_idx(bdata, i, step);
                if (sidx == i)
                    sidx += step;
                busy = true;
                break;
            }
        }
        if (busy)
            continue;

        // Small allocations share the partial page the last one ended in.
        unsigned long start_off;
        // last_end_off ends mid-page in the page just before sidx. With last_end_off 0x1200, sidx
        // 2 and align 8, the allocation starts at offset 0x1200.
        if ((bdata->last_end_off & (PAGE_SIZE - 1)) && PFN_DOWN(bdata->last_end_off) + 1 == sidx)
            start_off = align_off(bdata, bdata->last_end_off, align);
        else
            start_off = PFN_PHYS(sidx);

        // merge is 1 when the start lies in the earlier partial page. That page is already
        // reserved, so reserving begins one page later; a 0x100 byte allocation at 0x1200 reserves
        // nothing new.
        unsigned long merge = PFN_DOWN(start_off) < sidx;
        unsigned long end_off = start_off + size;

        bdata->last_end_off = end_off;
        // The next search starts at the first page after this allocation.
        bdata->hint_idx = PFN_UP(end_off);

        // The frames were just checked as free, so an exclusive reserve failing here stops the
        // system.
        if (__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE))
            BUG();

        void *region = __va(PFN_PHYS(bdata->min_pfn) + start_off);
        // Bootmem memory is always returned zeroed.
        memset(region, 0, size);
        return region;
    }
}

static void *__init alloc_bootmem_bdata(bootmem_data_t *bdata, unsigned long size, unsigned long align,
                                        unsigned long goal, unsigned long limit)
{
    bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", bdata_nid(bdata), size,
           PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);

    // Size must be nonzero, align a power of two or zero, and a limit must leave room for goal
    // plus size.
    BUG_ON(!size);
    BUG_ON(align & (align - 1));
    BUG_ON(limit && goal + size > limit);

    if (!bdata->map)
        return nullptr;

    unsigned long min_pfn = bdata->min_pfn;
    unsigned long max_pfn_ = bdata->low_pfn;

    // From here on goal and limit are frame numbers, and a limit caps the node's end.
    goal >>= PAGE_SHIFT;
    limit >>= PAGE_SHIFT;
    if (limit && max_pfn_ > limit)
        max_pfn_ = limit;
    if (max_pfn_ <= min_pfn)
        return nullptr;

    // Alignment in frames, at least 1. With 4 KiB pages, an alignment of 0x10000 gives a step of
    // 16 frames.
    unsigned long step = max(align >> PAGE_SHIFT, 1UL);
    unsigned long start;
    // A goal is used only when it lies inside the node; otherwise the search starts at the node's
    // first frame.
    if (goal && min_pfn < goal && goal < max_pfn_)
        start = ALIGN(goal, step);
    else
        start = ALIGN(min_pfn, step);

    unsigned long sidx = start - bdata->min_pfn;
    unsigned long midx = max_pfn_ - bdata->min_pfn;
    unsigned long fallback = 0;

    if (bdata->hint_idx > sidx) {
        // Start where the last allocation ended, and look below it only when that fails.
        fallback = sidx + 1;
        sidx = align_idx(bdata, bdata->hint_idx, step);
    }

    void *region = bootmem_search(bdata, sidx, midx, step, size, align);
    // The second pass starts again at the original start, so frames below the hint are also tried.
    if (!region && fallback)
        region = bootmem_search(bdata, align_idx(bdata, fallback - 1, step), midx, step, size, align);
    return region;
}

static void *__init alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal,
                                       unsigned long limit)
{
    bootmem_data_t *bdata;

    // Once the slab allocator is up, this warns once and uses kzalloc instead.
    if (WARN_ON_ONCE(slab_ready()))
        return kzalloc(size, GFP_NOWAIT);

    list_for_each_entry(bdata, &bdata_list, list) {
        // Skips nodes that end at or before the goal's frame.
        if (goal && bdata->low_pfn <= PFN_DOWN(goal))
            continue;
        // The list is sorted, so once a node starts at or above the limit no later node can serve.
        if (limit && bdata->min_pfn >= PFN_DOWN(limit))
            break;
        void *region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
        if (region)
            return region;
    }
    return nullptr;
}

static void *__init ___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
                                             unsigned long limit)
{
    for (;;) {
        void *ptr = alloc_bootmem_core(size, align, goal, limit);
        if (ptr)
            return ptr;
        // After one failure with a goal, it tries once more from the lowest frames; a second
        // failure returns null.
        if (!goal)
            return nullptr;
        goal = 0;
    }
}

void *__init __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

// Prints the size, then panics, so callers never get null.
static __noreturn void __init bootmem_out_of_memory(unsigned long size)
{
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
    panic("Out of memory");
}

static void *__init ___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
                                     unsigned long limit)
{
    void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
    if (mem)
        return mem;
    bootmem_out_of_memory(size);
}

void *__init __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem(size, align, goal, 0);
}

void *__init __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem(size, align, goal, BOOTMEM_LOW_LIMIT);
}

void *__init __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return ___alloc_bootmem_nopanic(size, align, goal, BOOTMEM_LOW_LIMIT);
}

static void *__init ___alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
                                                  unsigned long align, unsigned long goal,
                                                  unsigned long limit)
{
    if (WARN_ON_ONCE(slab_ready()))
        return kzalloc(size, GFP_NOWAIT);

    for (;;) {
        // A limit the goal cannot meet would stop the system in the search.
        if (limit && goal + size > limit)
            limit = 0;
        // Tries the requested node, then every node, then both again with the goal dropped.
        void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, goal, limit);
        if (ptr)
            return ptr;
        ptr = alloc_bootmem_core(size, align, goal, limit);
        if (ptr)
            return ptr;
        if (!goal)
            return nullptr;
        goal = 0;
    }
}

void *__init __alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                          unsigned long goal)
{
    return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

static void *__init ___alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                          unsigned long goal, unsigned long limit)
{
    void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);
    if (ptr)
        return ptr;
    bootmem_out_of_memory(size);
}

void *__init __alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                  unsigned long goal)
{
    return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

// There is no high memory: "high" only says where the caller would rather be.
void *__init __alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                       unsigned long goal)
{
    return __alloc_bootmem_node(pgdat, size, align, goal);
}

void *__init __alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                      unsigned long goal)
{
    return ___alloc_bootmem_node(pgdat, size, align, goal, BOOTMEM_LOW_LIMIT);
}

// ---------------------------------------------------------------- hand-over
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
    // Every page of the block loses its reserved mark and gets count 0. The zone's managed count
    // grows by the block's size.
    unsigned int nr_pages = 1u << order;
    struct page *p = page;

    for (unsigned int loop = 0; loop < nr_pages; loop++, p++) {
        __ClearPageReserved(p);
        set_page_count(p, 0);
    }
    page_zone(page)->managed += nr_pages;
    // The head's count is set to 1 so that __free_pages releases the whole block to the free
    // lists.
    set_page_refcounted(page);
    __free_pages(page, order);
}

static unsigned long __init free_all_bootmem_core(bootmem_data_t *bdata)
{
    unsigned long start, end, count = 0;

    if (!bdata->map)
        return 0;

    start = bdata->min_pfn;
    end = bdata->low_pfn;

    bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), start, end);

    while (start < end) {
        unsigned long *map = bootmem_map(bdata);
        unsigned long idx = start - bdata->min_pfn;
        unsigned int shift = idx & (BITS_PER_LONG - 1);
        // Free frames as set bits, starting at bit 0.
        unsigned long vec = ~map[idx / BITS_PER_LONG];

        // When start is not word-aligned, the bits are shifted down so bit 0 is start. The top is
        // filled from the next word; with 64-bit longs and index 70, bits 6 to 63 of word 1 are
        // joined by the low bits of word 2.
        if (shift) {
            vec >>= shift;
            // The next word is read only when at least a word of frames is left.
            if (end - start >= BITS_PER_LONG)
                vec |= ~map[idx / BITS_PER_LONG + 1] << (BITS_PER_LONG - shift);
        }

        // A section whose memory map could not be allocated never serves.
        if (!pfn_valid(start)) {
            // Skips to the next word boundary.
            start = ALIGN(start + 1, BITS_PER_LONG);
            continue;
        }

        // An aligned word of free frames is released as one block.
        if (IS_ALIGNED(start, BITS_PER_LONG) && vec == ~0UL) {
            __free_pages_bootmem(pfn_to_page(start), start, 5);
            count += BITS_PER_LONG;
            start += BITS_PER_LONG;
        } else {
            unsigned long cur = start;

            // Otherwise frees frame by frame up to the next word boundary, stopping early once no
            // free bits are left.
            start = ALIGN(start + 1, BITS_PER_LONG);
            while (vec && cur != start) {
                if (vec & 1) {
                    __free_pages_bootmem(pfn_to_page(cur), cur, 0);
                    count++;
                }
                vec >>= 1;
                ++cur;
            }
        }
    }

    // The map itself goes last: the walk above reads it.
    unsigned long cur = bdata->min_pfn;
    // The map's own pages are released and counted too.
    struct page *page = virt_to_page(bdata->map);
    unsigned long pages = bootmem_bootmap_pages(bdata->low_pfn - bdata->min_pfn);
    count += pages;
    while (pages--)
        __free_pages_bootmem(page++, cur++, 0);
    // With the map gone, allocations from this node return null, and a second hand-over returns 0.
    bdata->map = nullptr;

    bdebug("nid=%td released=%lx\n", bdata_nid(bdata), count);
    return count;
}

void reset_node_managed_pages(struct pglist_data *pgdat)
{
    // Zeroing first lets __free_pages_bootmem rebuild each zone's managed count from nothing.
    for (struct zone *z = pgdat->zones; z < pgdat->zones + MAX_NR_ZONES; z++)
        z->managed = 0;
}

void __init reset_all_zones_managed_pages(void)
{
    struct pglist_data *pgdat;

    if (reset_managed_pages_done)
        return;
    for_each_online_pgdat(pgdat)
        reset_node_managed_pages(pgdat);
    reset_managed_pages_done = 1;
}

unsigned long __init free_all_bootmem(void)
{
    unsigned long total_pages = 0;
    bootmem_data_t *bdata;

    // Zeroes the managed counts once before the first node is handed over.
    reset_all_zones_managed_pages();
    list_for_each_entry(bdata, &bdata_list, list)
        total_pages += free_all_bootmem_core(bdata);
    // Every frame handed over, map pages included, counts toward totalram_pages.
    totalram_pages += total_pages;
    return total_pages;
}

void free_bootmem_late(unsigned long physaddr, unsigned long size)
{
    // For use after the hand-over: it rounds inwards like free_bootmem but bypasses the bitmap and
    // frees each page to the buddy allocator directly.
    unsigned long cursor = PFN_UP(physaddr);
    unsigned long end = PFN_DOWN(physaddr + size);

    for (; cursor < end; cursor++) {
        __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
        totalram_pages++;
    }
}

static int __init bootmem_debug_setup(char *buf)
{
    // Turns on the bdebug messages. Any argument is ignored.
    bootmem_debug = 1;
    return 0;
}

} // extern "C"

early_param("bootmem_debug", bootmem_debug_setup);
