// Per-CPU memory: the first chunk embedded in boot memory, and chunks in the
// vmalloc window for everything allocated later.
//
// A per-CPU pointer names an offset inside a chunk; CPU c reaches its copy by
// adding __per_cpu_offset[c].  Chunks are kept in slots by their free space,
// fullest suitable chunk first, and describe their areas with a sorted map of
// offsets (see percpu-internal.h).
//
// Locks: pcpu_alloc_mutex (sleeping) serialises everything that may sleep,
// chunk creation, map growth, population and the balance work; pcpu_lock
// (interrupts off) guards the maps, slots, population bitmaps and counters.
// Nothing is freed under pcpu_lock: freeing vmalloc memory takes locks that
// are not interrupt-safe.
#include "percpu-internal.h"

#include <karvo/bitmap.h>
#include <karvo/bitops.h>
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "boot_mutex.h"

#ifndef cpu_possible
// Defined here only when no header provides it: a CPU is possible when its bit is set in
// cpu_possible_mask.
#define cpu_possible(cpu) cpumask_test_cpu((cpu), cpu_possible_mask)
#endif

// Boot-memory allocations prefer memory above what DMA-limited devices need.
#define PCPU_BOOT_GOAL 0x1000000UL
#define PCPU_BOOT_ALIGN 64

extern "C" {
// setup_per_cpu_areas fills this: CPU c's entry is the distance from the link-time static section
// to c's unit in the first chunk, so adding it to a per-CPU pointer gives c's copy.
unsigned long __per_cpu_offset[NR_CPUS];

// Geometry fixed by pcpu_setup_first_chunk: a unit is pcpu_unit_pages pages (pcpu_unit_size
// bytes), and every chunk holds pcpu_nr_units units, counting the padding units that no CPU owns.
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
// The CPUs whose units lie lowest and highest within a chunk; the span from the first one's page 0
// to the end of the second one's unit bounds every cache and TLB flush of a chunk.
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
// The address of the first chunk's lowest area; pcpu_addr_to_ptr and pcpu_ptr_to_addr move between
// it and the __per_cpu_start frame that per-CPU pointers use.
void *pcpu_base_addr;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
size_t *pcpu_group_sizes;

// When a reserve was asked for, the reserved chunk is the static chunk and serves only reserved
// requests; pcpu_reserved_chunk_limit is the end offset of the reserve, so a first-chunk address
// below it belongs to the reserved chunk.
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;

DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);

// pcpu_nr_slots lists indexed by pcpu_chunk_slot; the last holds the chunks with nothing
// allocated.
struct list_head *pcpu_slot;
LIST_HEAD(pcpu_map_extend_chunks);
// Populated pages holding no allocation, over every chunk except the reserved one; pcpu_alloc and
// free_percpu adjust it and the balance work tops it up.
int pcpu_nr_empty_pop_pages;
// Set by a failed atomic request so that the next balance pass populates the full
// PCPU_EMPTY_POP_PAGES_HIGH pages whatever the counter says.
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
}

// The maps of the first chunks until percpu_init_late gives them slab memory.
static int pcpu_early_static_map[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
// Each holds PERCPU_DYNAMIC_EARLY_SLOTS entries, the map_capacity that pcpu_make_first_chunk gives
// the first chunks.
static int pcpu_early_dyn_map[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;

static unsigned int pcpu_possible_cpus(void)
{
    return cpumask_weight(cpu_possible_mask);
}

// Zero is rejected here; pcpu_alloc raises any align below 2 to 2 before the test, so align 3 or 6
// fails but 1 becomes 2 and passes.
static bool is_power_of_two(unsigned long n)
{
    return n && !(n & (n - 1));
}

// ------------------------------------------------------------ addresses

static void __percpu *pcpu_addr_to_ptr(void *addr)
{
    // Inverse of pcpu_ptr_to_addr: an address measured from pcpu_base_addr becomes the same offset
    // from __per_cpu_start, which __per_cpu_offset[c] then turns into CPU c's copy.
    return (void __percpu *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
                             (unsigned long)__per_cpu_start);
}

static void *pcpu_ptr_to_addr(void __percpu *ptr)
{
    return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start);
}

static int pcpu_page_idx(unsigned int cpu, int page_idx)
{
    // Index into the array of pcpu_get_pages: units follow one another with pcpu_unit_pages
    // entries each, so with 8 pages per unit, page 3 of unit 2 is entry 19.
    return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

static unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    // CPU cpu's copy of page page_idx: the chunk base plus the CPU's unit offset plus the page's
    // byte offset.
    return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

// The chunk of a dynamically mapped page lives in the page's index word.
static void pcpu_set_page_chunk(struct page *page, struct pcpu_chunk *chunk)
{
    // Set by pcpu_map_pages on every page it maps, so that pcpu_chunk_addr_search can go from a
    // window address to its chunk.
    page->index = (unsigned long)chunk;
}

static struct pcpu_chunk *pcpu_get_page_chunk(struct page *page)
{
    return (struct pcpu_chunk *)page->index;
}

// ---------------------------------------------------------- slot keeping

static int pcpu_bytes_to_slot(int size)
{
    // Slot is fls(size) minus 3, never below 1: 16 bytes has fls 5 and lands in slot 2, 4096 in
    // slot 10, which leaves slot 0 to chunks with no usable room.
    return max(fls((unsigned int)size) - 3, 1);
}

static int pcpu_size_to_slot(int size)
{
    // A wholly free chunk goes to the extra last slot, above every size class;
    // pcpu_setup_first_chunk sets pcpu_nr_slots one past the unit size's class to make room for
    // it.
    if (size == pcpu_unit_size)
        return pcpu_nr_slots - 1;
    return pcpu_bytes_to_slot(size);
}

static int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
    // Less than an int free, or no free area that large, counts as full: slot 0, which the
    // allocation scan never visits because pcpu_bytes_to_slot never answers below 1.
    if (chunk->free_bytes < (int)sizeof(int) || chunk->largest_free < (int)sizeof(int))
        return 0;
    return pcpu_size_to_slot(chunk->free_bytes);
}

// Puts a chunk whose free space changed into its slot: at the head when it
// moves up (it has room now), at the tail when it moves down.
static void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot) __requires(pcpu_lock)
{
    int nslot = pcpu_chunk_slot(chunk);
    // The reserved chunk is kept off every slot list so that ordinary requests never take from it;
    // an oslot of -1, used for a new chunk, is below every slot and so always inserts at the head.
    if (chunk == pcpu_reserved_chunk || oslot == nslot)
        return;
    if (oslot < nslot)
        list_move(&chunk->slot_link, &pcpu_slot[nslot]);
    else
        list_move_tail(&chunk->slot_link, &pcpu_slot[nslot]);
}

// --------------------------------------------------------- population map

// The next run [*rs, *re) of unpopulated (or populated) pages below end.
static void pcpu_next_unpop(const struct pcpu_chunk *chunk, int *rs, int *re, int end)
{
    *rs = (int)find_next_zero_bit(chunk->populated_map, end, *rs);
    *re = (int)find_next_bit(chunk->populated_map, end, *rs + 1);
}

static void pcpu_next_pop(const struct pcpu_chunk *chunk, int *rs, int *re, int end)
{
    *rs = (int)find_next_bit(chunk->populated_map, end, *rs);
    *re = (int)find_next_zero_bit(chunk->populated_map, end, *rs + 1);
}

// Visits each maximal run [rs, re) of unpopulated pages in [start, end); the next search starts at
// re + 1 since page re is populated or is end. With pages 2, 3 and 6 of 8 unpopulated the runs are
// [2, 4) and [6, 7).
#define pcpu_for_each_unpop_region(chunk, rs, re, start, end)                           \
    for ((rs) = (start), pcpu_next_unpop((chunk), &(rs), &(re), (end)); (rs) < (re);   \
         (rs) = (re) + 1, pcpu_next_unpop((chunk), &(rs), &(re), (end)))

// The same walk over runs of populated pages, which the balance work uses to depopulate a chunk
// before destroying it.
#define pcpu_for_each_pop_region(chunk, rs, re, start, end)                             \
    for ((rs) = (start), pcpu_next_pop((chunk), &(rs), &(re), (end)); (rs) < (re);     \
         (rs) = (re) + 1, pcpu_next_pop((chunk), &(rs), &(re), (end)))

static void pcpu_chunk_populated(struct pcpu_chunk *chunk, int rs, int re) __requires(pcpu_lock)
{
    int nr = re - rs;
    // Newly populated pages count as empty; pcpu_alloc then subtracts the pages its area occupies,
    // so the counter only holds populated pages without allocations.
    bitmap_set(chunk->populated_map, rs, nr);
    chunk->pages_populated += nr;
    pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int rs, int re) __requires(pcpu_lock)
{
    int nr = re - rs;
    bitmap_clear(chunk->populated_map, rs, nr);
    chunk->pages_populated -= nr;
    pcpu_nr_empty_pop_pages -= nr;
}

// ------------------------------------------------------------- memory

void *pcpu_mem_zalloc(size_t size)
{
    // Before slab is up the first chunks run on the init-data maps and boot memory, so a call this
    // early is a misuse and gets nothing.
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    // A page or less comes from kmalloc and anything larger from vzalloc, both zeroed;
    // pcpu_mem_free tells the two apart by address.
    if (size <= PAGE_SIZE)
        return kmalloc(size, GFP_KERNEL | __GFP_ZERO);
    return vzalloc(size);
}

static void pcpu_mem_free(void *ptr)
{
    if (is_vmalloc_addr(ptr))
        vfree(ptr);
    else
        kfree(ptr);
}

static bool pcpu_map_is_early(const int *map)
{
    return map == pcpu_early_static_map || map == pcpu_early_dyn_map;
}

// ------------------------------------------------------------ area map

// Whole pages of area i that the area's allocation filled (or its free left
// empty): a partial page at either end counts when its other part belongs to
// a free neighbour.
static int pcpu_count_occupied_pages(const struct pcpu_chunk *chunk, int i)
{
    // Area i's bounds with the in-use bit masked off; entry i + 1 always exists because the
    // sentinel follows the last area.
    int off = chunk->area_map[i] & ~1;
    int end = chunk->area_map[i + 1] & ~1;

    // Page 4096 bytes, area [5000, 13000), a free previous area starting at or below 4096: off
    // rounds down to 4096; with a busy next area end stays 13000, so PFN_DOWN 3 minus PFN_UP 1
    // gives pages 1 and 2.
    if (!PAGE_ALIGNED(off) && i > 0) {
        int prev = chunk->area_map[i - 1];
        if (!(prev & 1) && prev <= (int)round_down((unsigned int)off, PAGE_SIZE))
            off = (int)round_down((unsigned int)off, PAGE_SIZE);
    }
    if (!PAGE_ALIGNED(end) && i + 1 < chunk->map_count) {
        int next = chunk->area_map[i + 1];
        int nend = chunk->area_map[i + 2] & ~1;
        if (!(next & 1) && nend >= (int)round_up((unsigned int)end, PAGE_SIZE))
            end = (int)round_up((unsigned int)end, PAGE_SIZE);
    }
    // An area that fills no whole page gives a negative difference: [5000, 6000) with busy
    // neighbours is PFN_DOWN 1 minus PFN_UP 2, clamped to 0.
    return max((int)PFN_DOWN((unsigned int)end) - (int)PFN_UP((unsigned int)off), 0);
}

// The head (bytes to skip) at which size bytes aligned to align fit in the
// free area [off, off + len), or -1.  With only_populated the candidate moves
// past every unpopulated page it would touch.
static int pcpu_fit_in_area(const struct pcpu_chunk *chunk, int off, int len, int size, int align,
                            bool only_populated)
{
    // Off 0, len 16384, size 100, page 0 unpopulated: head 0 touches page 0, so the candidate
    // moves to 4096; head 4096 then touches only page 1 and is returned when page 1 is populated.
    int cand = off;
    for (;;) {
        int head = ALIGN(cand, align) - off;
        if (len < head + size)
            return -1;
        if (!only_populated)
            return head;

        int first_page = (int)PFN_DOWN((unsigned int)(off + head));
        int last_page = (int)PFN_UP((unsigned int)(off + head + size));
        int rs = first_page, re;
        // The search stops at the free area's last page, so unpopulated pages beyond the area
        // never hold the candidate back.
        pcpu_next_unpop(chunk, &rs, &re, (int)PFN_UP((unsigned int)(off + len)));
        if (rs >= last_page)
            return head;
        cand = re << PAGE_SHIFT;
    }
}

// Takes size bytes aligned to align from the chunk, or answers -1 when no
// free area fits (the hints then say so).  *occ_pages receives the pages the
// area made occupied.
static int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool only_populated,
                           int *occ_pages) __requires(pcpu_lock)
{
    // The slot before any change, so that pcpu_chunk_relocate can tell whether the chunk moved up
    // or down.
    int oslot = pcpu_chunk_slot(chunk);
    // largest_seen gathers the lengths of free areas the scan passes or creates, to refresh the
    // largest_free hint at the end.
    int largest_seen = 0;
    bool seen_free = false;

    for (int i = chunk->scan_start; i < chunk->map_count; i++) {
        int *p = &chunk->area_map[i];
        int off = *p;
        if (off & 1)
            continue;

        int len = (p[1] & ~1) - off;
        int head = pcpu_fit_in_area(chunk, off, len, size, align, only_populated);
        // The first free area the scan meets becomes scan_start, keeping the rule that no free
        // area lies below that index.
        if (head < 0) {
            if (!seen_free) {
                chunk->scan_start = i;
                seen_free = true;
            }
            largest_seen = max(len, largest_seen);
            continue;
        }

        // A head too small to be worth an entry, or one next to a free
        // area, goes to the previous area.  There is none before entry 0.
        if (head && i > 0 && (head < (int)sizeof(int) || !(p[-1] & 1))) {
            *p = off += head;
            // Bytes given to a busy neighbour can no longer be allocated, so they leave
            // free_bytes; bytes given to a free neighbour just widen it and count towards
            // largest_seen.
            if (p[-1] & 1)
                chunk->free_bytes -= head;
            else
                largest_seen = max(*p - p[-1], largest_seen);
            len -= head;
            head = 0;
        }

        // A tail shorter than an int could never be allocated, so it is folded into the allocation
        // and free_bytes later drops by the whole remaining length.
        int tail = len - head - size;
        if (tail < (int)sizeof(int)) {
            tail = 0;
            size = len - head;
        }

        if (head || tail) {
            int extra = !!head + !!tail;
            // Opens one slot per new entry by shifting entries i + 1 through the sentinel. From
            // {0, 32768|1}, 16 bytes at align 8 leaves a tail of 32752 and gives {1, 16, 32768|1},
            // map_count 2.
            memmove(p + extra + 1, p + 1, sizeof(chunk->area_map[0]) * (chunk->map_count - i));
            chunk->map_count += extra;
            if (head) {
                if (!seen_free) {
                    chunk->scan_start = i;
                    seen_free = true;
                }
                *++p = off += head;
                // The allocated area is the entry after the new head entry; i follows p so that
                // the occupied-page count and scan_start use the right index.
                ++i;
                largest_seen = max(head, largest_seen);
            }
            if (tail) {
                p[1] = off + size;
                largest_seen = max(tail, largest_seen);
            }
        }

        // No free area below this one, so the next scan may begin just past it.
        if (!seen_free)
            chunk->scan_start = i + 1;

        // Only a walk to the end of the map sees every free area.
        if (i + 1 == chunk->map_count)
            chunk->largest_free = largest_seen;
        else
            chunk->largest_free = max(chunk->largest_free, largest_seen);

        // size here includes any folded tail, so free_bytes drops by everything the entry now
        // covers.
        chunk->free_bytes -= size;
        *p |= 1;

        *occ_pages = pcpu_count_occupied_pages(chunk, i);
        pcpu_chunk_relocate(chunk, oslot);
        return off;
    }

    // No fit from scan_start to the sentinel, so largest_seen covers every free area there; later
    // requests larger than it skip the chunk without scanning.
    chunk->largest_free = largest_seen;
    pcpu_chunk_relocate(chunk, oslot);
    return -1;
}

// Frees the area at offset off; a chunk without one there is corrupt.
// *occ_pages receives the pages the free left empty.
static void pcpu_free_area(struct pcpu_chunk *chunk, int off, int *occ_pages) __requires(pcpu_lock)
{
    int oslot = pcpu_chunk_slot(chunk);
    // Binary search over entries 0 to map_count - 1, the sentinel excluded, for the in-use entry
    // off | 1; the map stays sorted with bit 0 included because offsets are even.
    int lo = 0, hi = chunk->map_count, i = -1;
    int key = off | 1;

    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (chunk->area_map[mid] < key) {
            lo = mid + 1;
        } else if (chunk->area_map[mid] > key) {
            hi = mid;
        } else {
            i = mid;
            break;
        }
    }
    // A miss means off is not an in-use area of this chunk, for instance one already freed.
    BUG_ON(i < 0);

    // The freed area may now be the lowest free one, so scanning must reach it.
    if (i < chunk->scan_start)
        chunk->scan_start = i;

    int *p = &chunk->area_map[i];
    *p = off &= ~1;
    // The area's own length returns to free_bytes before any merge; merging with free neighbours
    // moves no bytes between free and used.
    chunk->free_bytes += (p[1] & ~1) - off;
    *occ_pages = pcpu_count_occupied_pages(chunk, i);

    int to_remove = 0;
    if (!(p[1] & 1))
        to_remove++; // the next area is free: it becomes part of this one
    if (i > 0 && !(p[-1] & 1)) {
        to_remove++; // the previous area is free: this one becomes part of it
        i--;
        p--;
    }
    if (to_remove) {
        chunk->map_count -= to_remove;
        // Shifts the following entries, sentinel included, down over the merged ones. Freeing 16
        // in {1, 16|1, 48, 32768|1} merges with the free area at 48 and leaves {1, 16, 32768|1}.
        memmove(p + 1, p + 1 + to_remove, (chunk->map_count - i) * sizeof(chunk->area_map[0]));
    }

    // largest_free is an upper bound, so a free only ever raises it, to the merged area's length
    // when that is larger.
    chunk->largest_free = max((p[1] & ~1) - *p, chunk->largest_free);
    pcpu_chunk_relocate(chunk, oslot);
}

// Without the work queues in the image nothing refills: atomic requests
// then see only what non-atomic ones populated.
static void pcpu_schedule_balance_work(void)
{
    if (pcpu_async_enabled && queue_work_on)
        schedule_work(&pcpu_balance_work);
}

// The map capacity a request needs before it may use the chunk, 0 when it
// has enough.  Atomic requests that run short ask the balance work for more.
static int pcpu_need_to_extend(struct pcpu_chunk *chunk, bool is_atomic) __requires(pcpu_lock)
{
    int margin;

    if (is_atomic) {
        margin = PCPU_ATOMIC_MAP_MARGIN;
        // Atomic requests look ahead with the larger early margin since they cannot grow the map
        // themselves; the chunk is queued once, thanks to the list_empty test on its link, and the
        // balance work grows it.
        if (chunk->map_capacity < chunk->map_count + PCPU_EARLY_EXTEND_MARGIN && pcpu_async_enabled) {
            if (list_empty(&chunk->extend_link))
                list_add_tail(&chunk->extend_link, &pcpu_map_extend_chunks);
            pcpu_schedule_balance_work();
        }
    } else {
        margin = PCPU_MAP_MARGIN;
    }

    if (chunk->map_capacity >= chunk->map_count + margin)
        return 0;

    int capacity = PCPU_DFL_MAP_ALLOC;
    // Doubles from PCPU_DFL_MAP_ALLOC until the margin fits: map_count 20 with margin 64 needs 84,
    // giving 16, 32, 64 and then 128.
    while (capacity < chunk->map_count + margin)
        capacity *= 2;
    return capacity;
}

// Grows the chunk's map to capacity entries; called without pcpu_lock.
[[nodiscard]] static int pcpu_extend_area_map(struct pcpu_chunk *chunk, int capacity)
{
    int *old = nullptr;
    size_t old_size = 0, new_size = capacity * sizeof(int);
    unsigned long flags;

    // Allocated before taking pcpu_lock because the allocation may sleep; the check under the lock
    // decides whether it is used.
    int *map = (int *)pcpu_mem_zalloc(new_size);
    if (!map)
        return -ENOMEM;

    spin_lock_irqsave(&pcpu_lock, flags);
    if (capacity <= chunk->map_capacity)
        goto out_unlock; // another request grew it meanwhile

    old_size = chunk->map_capacity * sizeof(chunk->area_map[0]);
    old = chunk->area_map;
    // Copies every entry of the old capacity; entries past it stay zero from the zeroed
    // allocation.
    memcpy(map, old, old_size);
    chunk->map_capacity = capacity;
    chunk->area_map = map;
    map = nullptr;

out_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    // The early maps are init data, not slab memory.
    if (old && !pcpu_map_is_early(old))
        pcpu_mem_free(old);
    if (map)
        pcpu_mem_free(map);
    // Also 0 when another request already grew the map enough; callers then find capacity
    // sufficient on their next check.
    return 0;
}

// -------------------------------------------------- chunks in the window

static struct pcpu_chunk *pcpu_alloc_chunk(void)
{
    // pcpu_chunk_struct_size includes the populated_map bitmap, which the zeroing leaves with no
    // page populated.
    struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size);
    if (!chunk)
        return nullptr;

    chunk->area_map = (int *)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->area_map[0]));
    if (!chunk->area_map) {
        pcpu_mem_free(chunk);
        return nullptr;
    }
    chunk->map_capacity = PCPU_DFL_MAP_ALLOC;
    // One free area [0, unit_size) followed by the in-use sentinel.
    chunk->area_map[0] = 0;
    chunk->area_map[1] = pcpu_unit_size | 1;
    chunk->map_count = 1;

    INIT_LIST_HEAD(&chunk->slot_link);
    INIT_LIST_HEAD(&chunk->extend_link);
    chunk->free_bytes = pcpu_unit_size;
    chunk->largest_free = pcpu_unit_size;
    return chunk;
}

static void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    pcpu_mem_free(chunk->area_map);
    pcpu_mem_free(chunk);
}

static struct pcpu_chunk *pcpu_create_chunk(void)
{
    struct pcpu_chunk *chunk = pcpu_alloc_chunk();
    if (!chunk)
        return nullptr;

    struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
                                               pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->vm_areas = vms;
    // vms[0] is group 0's area in the window; subtracting group 0's offset gives the base to which
    // pcpu_chunk_addr adds unit offsets, the same layout as the first chunk.
    chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
    return chunk;
}

static void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
    if (chunk && chunk->vm_areas)
        pcpu_free_vm_areas(chunk->vm_areas, pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}

// The page array shared by population and depopulation, made once; both run
// under pcpu_alloc_mutex.
static struct page **pcpu_get_pages(void)
{
    // Kept after the first call; it has an entry per page of every unit, so 4 units of 8 pages
    // need 32 pointers.
    static struct page **pages;
    if (!pages)
        pages = (struct page **)pcpu_mem_zalloc(sizeof(pages[0]) * pcpu_nr_units * pcpu_unit_pages);
    return pages;
}

static void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            struct page *page = pages[pcpu_page_idx(cpu, i)];
            // Entries left null are skipped, so a partly filled array can be handed in.
            if (page)
                __free_page(page);
        }
    }
}

static int pcpu_alloc_pages(struct page **pages, int page_start, int page_end)
{
    // __GFP_HIGHMEM is acceptable because these pages are only reached through the mapping that
    // pcpu_map_pages builds.
    const gfp_t gfp = GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD;
    unsigned int cpu, tcpu;

    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            struct page **pagep = &pages[pcpu_page_idx(cpu, i)];
            *pagep = alloc_pages(gfp, 0);
            if (*pagep)
                continue;
            // Give back what this call took: the earlier CPUs whole, this
            // one up to the page that failed.
            for (int j = page_start; j < i; j++)
                __free_page(pages[pcpu_page_idx(cpu, j)]);
            for_each_possible_cpu(tcpu) {
                if (tcpu == cpu)
                    break;
                for (int j = page_start; j < page_end; j++)
                    __free_page(pages[pcpu_page_idx(tcpu, j)]);
            }
            return -ENOMEM;
        }
    }
    return 0;
}

static void pcpu_unmap_pages(const struct pcpu_chunk *chunk, struct page **pages, int page_start,
                             int page_end)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            // The pages are read back from the live mapping into the array before the range is
            // unmapped, so that pcpu_free_pages can free them afterwards.
            struct page *page = vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, i));
            WARN_ON(!page);
            pages[pcpu_page_idx(cpu, i)] = page;
        }
        unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
    }
}

static int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
    unsigned int cpu, tcpu;

    for_each_possible_cpu(cpu) {
        // Maps this CPU's run from its own slice of the page array, which pcpu_page_idx places at
        // the unit's index.
        int err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                           (unsigned long)(page_end - page_start) << PAGE_SHIFT,
                                           PAGE_KERNEL, &pages[pcpu_page_idx(cpu, page_start)]);
        if (err < 0) {
            for_each_possible_cpu(tcpu) {
                if (tcpu == cpu)
                    break;
                unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
                                           (unsigned long)(page_end - page_start) << PAGE_SHIFT);
            }
            // The flush covers the whole chunk, every unit, since the failed CPU's range may be
            // partly mapped; the pages themselves are freed by the caller.
            flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, 0),
                                   pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, pcpu_unit_pages));
            return err;
        }
        // Every mapped page records its chunk for pcpu_chunk_addr_search.
        for (int i = page_start; i < page_end; i++)
            pcpu_set_page_chunk(pages[pcpu_page_idx(cpu, i)], chunk);
    }
    return 0;
}

// Allocates and maps pages [page_start, page_end) for every CPU.  The caller
// holds pcpu_alloc_mutex and marks the pages populated afterwards.
static int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    // The first chunks live in boot memory and are always fully populated, so they must never
    // reach this.
    WARN_ON(chunk->fixed);
    struct page **pages = pcpu_get_pages();
    if (!pages)
        return -ENOMEM;
    // pcpu_alloc_pages gives back what it took before failing, so only a mapping failure needs
    // freeing here.
    if (pcpu_alloc_pages(pages, page_start, page_end))
        return -ENOMEM;
    if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
        pcpu_free_pages(pages, page_start, page_end);
        return -ENOMEM;
    }
    flush_cache_vmap(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                     pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
    return 0;
}

// Unmaps and frees pages [page_start, page_end) of every CPU.  The TLB is
// flushed lazily by the vmalloc layer when the chunk's range is purged.
static void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    WARN_ON(chunk->fixed);
    struct page **pages = pcpu_get_pages();
    if (WARN_ON(!pages))
        return;
    flush_cache_vunmap(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
    pcpu_unmap_pages(chunk, pages, page_start, page_end);
    pcpu_free_pages(pages, page_start, page_end);
}

// ----------------------------------------------------------- allocation

static bool pcpu_addr_in_first_chunk(void *addr)
{
    void *first_start = pcpu_first_chunk->base_addr;
    // Addresses from pcpu_ptr_to_addr lie in the frame starting at the first chunk's base, so one
    // unit's length from there bounds the first chunk.
    return addr >= first_start && (char *)addr < (char *)first_start + pcpu_unit_size;
}

static bool pcpu_addr_in_reserved_chunk(void *addr)
{
    void *first_start = pcpu_first_chunk->base_addr;
    // The reserved chunk and the dynamic chunk share base_addr, so the reserve is the part of that
    // frame below pcpu_reserved_chunk_limit.
    return addr >= first_start && (char *)addr < (char *)first_start + pcpu_reserved_chunk_limit;
}

// The chunk of an address in unit 0's frame of reference.
static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
    if (pcpu_addr_in_first_chunk(addr)) {
        if (pcpu_reserved_chunk && pcpu_addr_in_reserved_chunk(addr))
            return pcpu_reserved_chunk;
        return pcpu_first_chunk;
    }
    // Unit 0's copy need not be mapped; this CPU's is.
    addr = (char *)addr + pcpu_unit_offsets[raw_smp_processor_id()];
    // The page's index word names its chunk, set by pcpu_map_pages.
    return pcpu_get_page_chunk(vmalloc_to_page(addr));
}

static void __percpu *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
    __no_thread_safety_analysis
{
    static int warn_limit = 10;
    // A request lacking any bit of GFP_KERNEL may not sleep and is treated as atomic.
    bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
    struct pcpu_chunk *chunk;
    const char *err;
    int slot, off = -1, capacity, occ_pages = 0;
    unsigned long flags;
    unsigned int cpu;

    // Areas are even-sized and 2-aligned because bit 0 of a map entry marks use: size 7 at align 1
    // becomes size 8 at align 2. Sizes over PCPU_MIN_UNIT_SIZE or aligns over a page are refused.
    if (align < 2)
        align = 2;
    size = ALIGN(size, 2);
    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_two(align))) {
        WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }

    // Sleeping requests hold the mutex until their pages are populated; atomic ones never take it
    // and so never grow a map, populate or create a chunk.
    if (!is_atomic)
        mm_mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);

    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        // largest_free is an upper bound of the largest free area, so a larger size cannot fit.
        if ((int)size > chunk->largest_free) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        // Growing the map drops pcpu_lock, and others may add entries meanwhile, so the need is
        // checked again after relocking.
        while ((capacity = pcpu_need_to_extend(chunk, is_atomic))) {
            spin_unlock_irqrestore(&pcpu_lock, flags);
            if (is_atomic || pcpu_extend_area_map(chunk, capacity) < 0) {
                err = "failed to extend area map of reserved chunk";
                goto fail;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
        }
        // The last argument is is_atomic: atomic requests only take areas whose pages are all
        // populated.
        off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
        if (off >= 0)
            goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }

restart:
    // Starts at the size's own slot: chunks in lower slots have fewer free bytes than the request.
    for (slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
        // A failed attempt may move the chunk to another slot: the next one
        // is read first.
        for (struct pcpu_chunk *c : list_entries_safe(&pcpu_slot[slot], &pcpu_chunk::slot_link)) {
            if ((int)size > c->largest_free)
                continue;
            capacity = pcpu_need_to_extend(c, is_atomic);
            if (capacity) {
                if (is_atomic)
                    continue;
                spin_unlock_irqrestore(&pcpu_lock, flags);
                if (pcpu_extend_area_map(c, capacity) < 0) {
                    err = "failed to extend area map";
                    goto fail;
                }
                spin_lock_irqsave(&pcpu_lock, flags);
                // The slot lists may have changed while the lock was dropped, so the scan begins
                // again from the first slot.
                goto restart;
            }
            off = pcpu_alloc_area(c, (int)size, (int)align, is_atomic, &occ_pages);
            if (off >= 0) {
                chunk = c;
                goto area_found;
            }
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);

    // Only a request that may sleep can make a chunk.
    if (is_atomic) {
        err = "atomic alloc failed, no space left";
        goto fail;
    }
    // A chunk in the last slot has nothing allocated, so the restart finds room in it; a new chunk
    // is made only when that slot is empty.
    if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
        chunk = pcpu_create_chunk();
        if (!chunk) {
            err = "failed to allocate new chunk";
            goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_chunk_relocate(chunk, -1);
    } else {
        spin_lock_irqsave(&pcpu_lock, flags);
    }
    goto restart;

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);

    // Atomic requests only ever get populated pages.
    if (!is_atomic) {
        // The pages the area touches: off 4000 with size 200 covers pages 0 and 1 (PFN_DOWN 0,
        // PFN_UP 2).
        int page_start = (int)PFN_DOWN((unsigned long)off);
        int page_end = (int)PFN_UP((unsigned long)off + size);
        int rs, re;

        pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
            // Runs without pcpu_lock, since populating allocates and maps pages; pcpu_alloc_mutex
            // keeps other populators out.
            int ret = pcpu_populate_chunk(chunk, rs, re);
            spin_lock_irqsave(&pcpu_lock, flags);
            if (ret) {
                int freed;
                // The area goes back to the chunk; the occupied-page count is dropped because none
                // of these pages were subtracted yet.
                pcpu_free_area(chunk, off, &freed);
                err = "failed to populate";
                goto fail_unlock;
            }
            pcpu_chunk_populated(chunk, rs, re);
            spin_unlock_irqrestore(&pcpu_lock, flags);
        }
        mm_mutex_unlock(&pcpu_alloc_mutex);
    }

    if (chunk != pcpu_reserved_chunk) {
        spin_lock_irqsave(&pcpu_lock, flags);
        // The pages this area occupied are no longer empty; the reserved chunk's pages were never
        // counted, so it is left out.
        pcpu_nr_empty_pop_pages -= occ_pages;
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    // Running low on empty populated pages asks the balance work to refill them for later atomic
    // requests.
    if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
        pcpu_schedule_balance_work();

    // Every possible CPU's copy starts zeroed; the pages are populated for every unit, either just
    // now or, for atomic requests, beforehand.
    for_each_possible_cpu(cpu)
        memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + off), 0, size);

    // Turns the address in the first-chunk frame into a per-CPU pointer relative to
    // __per_cpu_start.
    return pcpu_addr_to_ptr((char *)chunk->base_addr + off);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
    // Only sleeping requests print, and only ten times over the kernel's life; atomic failures
    // just raise the flag below.
    if (!is_atomic && warn_limit) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic,
                err);
        dump_stack();
        if (!--warn_limit)
            pr_info("percpu: limit reached, disable warning\n");
    }
    if (is_atomic) {
        pcpu_atomic_alloc_failed = true;
        pcpu_schedule_balance_work();
    } else {
        // Releases the mutex that sleeping requests take at entry.
        mm_mutex_unlock(&pcpu_alloc_mutex);
    }
    return nullptr;
}

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    return pcpu_alloc(size, align, false, gfp);
}

void __percpu *__alloc_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, false, GFP_KERNEL);
}

void __percpu *__alloc_reserved_percpu(size_t size, size_t align)
{
    // Falls through to the ordinary chunks when no reserved chunk exists, since pcpu_alloc tests
    // for one.
    return pcpu_alloc(size, align, true, GFP_KERNEL);
}

void free_percpu(void __percpu *ptr)
{
    unsigned long flags;
    int occ_pages;

    // A null pointer frees nothing.
    if (!ptr)
        return;

    void *addr = pcpu_ptr_to_addr(ptr);
    spin_lock_irqsave(&pcpu_lock, flags);

    struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    // The area's offset within its chunk, measured in the same frame as the chunk's base.
    int off = (int)((char *)addr - (char *)chunk->base_addr);
    pcpu_free_area(chunk, off, &occ_pages);
    if (chunk != pcpu_reserved_chunk)
        pcpu_nr_empty_pop_pages += occ_pages;

    // One wholly free chunk is kept; a second is the balance work's to free.
    if (chunk->free_bytes == pcpu_unit_size) {
        // The freed chunk is itself in the last slot now, so the work is scheduled only when
        // another chunk sits there too.
        for (struct pcpu_chunk *pos : list_entries(&pcpu_slot[pcpu_nr_slots - 1], &pcpu_chunk::slot_link)) {
            if (pos != chunk) {
                pcpu_schedule_balance_work();
                break;
            }
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

bool is_kernel_percpu_address(unsigned long addr)
{
    // Only the static section of each CPU's unit counts; reserved and dynamic areas are not
    // recognised.
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    void __percpu *base = pcpu_addr_to_ptr(pcpu_base_addr);
    unsigned int cpu;

    for_each_possible_cpu(cpu) {
        unsigned long start = (unsigned long)per_cpu_ptr(base, cpu);
        if (addr >= start && addr < start + static_size)
            return true;
    }
    return false;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
    void __percpu *base = pcpu_addr_to_ptr(pcpu_base_addr);
    unsigned long a = (unsigned long)addr;
    bool in_first_chunk = false;
    unsigned int cpu;

    // The first chunk's units lie in the direct map, except where a unit
    // was mapped in the window; everything else is found through its page.
    unsigned long first_low = pcpu_chunk_addr(pcpu_first_chunk, pcpu_low_unit_cpu, 0);
    unsigned long first_high = pcpu_chunk_addr(pcpu_first_chunk, pcpu_high_unit_cpu, pcpu_unit_pages);
    // A cheap bounds test over the whole first chunk before the per-CPU unit test.
    if (a >= first_low && a < first_high) {
        for_each_possible_cpu(cpu) {
            unsigned long start = (unsigned long)per_cpu_ptr(base, cpu);
            if (a >= start && a < start + pcpu_unit_size) {
                in_first_chunk = true;
                break;
            }
        }
    }

    if (in_first_chunk && !is_vmalloc_addr(addr))
        return __pa(addr);
    // Any other address is translated through its vmalloc page plus its offset within the page.
    return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(addr);
}

// ----------------------------------------------------------- balance work

// Frees all but one wholly free chunk, grows the maps that atomic requests
// found short, and keeps PCPU_EMPTY_POP_PAGES_HIGH populated pages ready for
// atomic requests.
void pcpu_balance_workfn(struct work_struct *work) __no_thread_safety_analysis
{
    LIST_HEAD(to_free);
    struct list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
    struct pcpu_chunk *chunk;
    int rs, re, slot, nr_to_pop, capacity;

    mm_mutex_lock(&pcpu_alloc_mutex);

    spin_lock_irq(&pcpu_lock);
    // Every chunk in the last slot but the first is moved to a private list under the lock, so no
    // allocation can pick it while it is depopulated with the lock dropped.
    for (struct pcpu_chunk *c : list_entries_safe(free_head, &pcpu_chunk::slot_link)) {
        WARN_ON(c->fixed);
        if (c == list_first_entry(free_head, struct pcpu_chunk, slot_link))
            continue;
        // Taken off the extend list too, so the map-growing step below never touches a destroyed
        // chunk.
        list_del_init(&c->extend_link);
        list_move(&c->slot_link, &to_free);
    }
    spin_unlock_irq(&pcpu_lock);

    for (struct pcpu_chunk *c : list_entries_safe(&to_free, &pcpu_chunk::slot_link)) {
        pcpu_for_each_pop_region(c, rs, re, 0, pcpu_unit_pages) {
            pcpu_depopulate_chunk(c, rs, re);
            spin_lock_irq(&pcpu_lock);
            pcpu_chunk_depopulated(c, rs, re);
            spin_unlock_irq(&pcpu_lock);
        }
        list_del(&c->slot_link);
        pcpu_destroy_chunk(c);
    }

    for (;;) {
        capacity = 0;
        spin_lock_irq(&pcpu_lock);
        chunk = list_first_entry_or_null(&pcpu_map_extend_chunks, struct pcpu_chunk, extend_link);
        if (chunk) {
            list_del_init(&chunk->extend_link);
            // Asked with is_atomic false, so the map grows to the non-atomic margin, well past
            // what atomic requests need.
            capacity = pcpu_need_to_extend(chunk, false);
        }
        spin_unlock_irq(&pcpu_lock);
        if (!chunk)
            break;
        if (capacity && pcpu_extend_area_map(chunk, capacity) < 0)
            continue; // the next atomic request asks again
    }

retry_pop:
    if (pcpu_atomic_alloc_failed) {
        nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
        pcpu_atomic_alloc_failed = false;
    } else {
        // One empty populated page means three to populate; five or more means none.
        nr_to_pop = clamp_t(int, PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
    }

    // Starts at the slot for a page: those chunks have at least a page free, which is worth
    // populating.
    for (slot = pcpu_size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
        struct pcpu_chunk *found = nullptr;

        spin_lock_irq(&pcpu_lock);
        for (struct pcpu_chunk *c : list_entries(&pcpu_slot[slot], &pcpu_chunk::slot_link)) {
            if (c->pages_populated < pcpu_unit_pages) {
                found = c;
                break;
            }
        }
        spin_unlock_irq(&pcpu_lock);
        if (!found)
            continue;

        pcpu_for_each_unpop_region(found, rs, re, 0, pcpu_unit_pages) {
            int nr = min(re - rs, nr_to_pop);
            // Populates at most nr_to_pop pages of this run for every CPU.
            if (pcpu_populate_chunk(found, rs, rs + nr)) {
                nr_to_pop = 0; // no memory: the next pass tries again
            } else {
                nr_to_pop -= nr;
                spin_lock_irq(&pcpu_lock);
                pcpu_chunk_populated(found, rs, rs + nr);
                spin_unlock_irq(&pcpu_lock);
            }
            if (!nr_to_pop)
                break;
        }
    }

    // No chunk had unpopulated pages to spare; a new chunk brings a whole unit of them, and the
    // retry recomputes the need from the counter.
    if (nr_to_pop) {
        chunk = pcpu_create_chunk();
        if (chunk) {
            spin_lock_irq(&pcpu_lock);
            pcpu_chunk_relocate(chunk, -1);
            spin_unlock_irq(&pcpu_lock);
            goto retry_pop;
        }
    }

    mm_mutex_unlock(&pcpu_alloc_mutex);
}

// Until the work queues run, nothing may be queued on them.
int __init percpu_enable_async(void)
{
    // Before subsys initcalls run, pcpu_need_to_extend and pcpu_schedule_balance_work queue
    // nothing.
    pcpu_async_enabled = true;
    return 0;
}
subsys_initcall(percpu_enable_async);

// ----------------------------------------------------- the first chunk

struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    // The block holds the info, its group array, then a unit-to-CPU array for every unit, which
    // groups[0] points at and pcpu_build_alloc_info divides among the groups.
    size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + nr_groups * sizeof(struct pcpu_group_info),
                             __alignof__(unsigned int));
    size_t ai_size = base_size + nr_units * sizeof(unsigned int);

    char *ptr = (char *)__alloc_bootmem_nopanic(PFN_ALIGN(ai_size), PCPU_BOOT_ALIGN, PCPU_BOOT_GOAL);
    if (!ptr)
        return nullptr;

    struct pcpu_alloc_info *ai = (struct pcpu_alloc_info *)ptr;
    ai->groups[0].unit_cpus = (unsigned int *)(ptr + base_size);
    // NR_CPUS marks a unit that no CPU owns; units the build leaves unfilled keep it.
    for (int unit = 0; unit < nr_units; unit++)
        ai->groups[0].unit_cpus[unit] = NR_CPUS;
    ai->nr_groups = nr_groups;
    // The page-aligned size, which pcpu_free_alloc_info hands back to free_bootmem.
    ai->info_bytes = PFN_ALIGN(ai_size);
    return ai;
}

void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
    free_bootmem(__pa(ai), ai->info_bytes);
}

static int decimal_width(int v)
{
    // Digits of v: 0 and 9 give 1, 10 gives 2, 123 gives 3.
    int width = 1;
    while (v /= 10)
        width++;
    return width;
}

void __init pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
    char empty_str[] = "--------";
    int group_width = decimal_width(ai->nr_groups);
    int cpu_width = decimal_width((int)pcpu_possible_cpus());
    int alloc = 0, alloc_end = 0;

    // The dash string shown for an empty unit is cut to one CPU number's width, at most eight.
    empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

    int upa = (int)(ai->alloc_span / ai->unit_size);
    int width = upa * (cpu_width + 1) + group_width + 3;
    // Allocations per line, rounded down to a power of two: one unit per allocation, one-digit
    // CPUs and one group give width 6, 60 / 6 = 10, and so 8 per line.
    int per_line = 1 << (fls((unsigned int)max(60 / width, 1)) - 1);

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_bytes,
           ai->dyn_size, ai->unit_size, ai->alloc_span / ai->atom_bytes, ai->atom_bytes);

    for (int group = 0; group < ai->nr_groups; group++) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        int unit = 0, unit_end = 0;

        // Each group must hold whole allocations of upa units.
        BUG_ON(gi->unit_count % upa);
        for (alloc_end += gi->unit_count / upa; alloc < alloc_end; alloc++) {
            if (!(alloc % per_line)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (unit_end += upa; unit < unit_end; unit++) {
                if (gi->unit_cpus[unit] != NR_CPUS)
                    pr_cont("%0*d ", cpu_width, gi->unit_cpus[unit]);
                else
                    pr_cont("%s ", empty_str);
            }
        }
    }
    pr_cont("\n");
}

static __noreturn void __init pcpu_setup_failed(const struct pcpu_alloc_info *ai, const char *what)
{
    pr_emerg("percpu: failed to initialize, %s\n", what);
    pr_emerg("percpu: cpu_possible_mask=%*pb\n", nr_cpu_ids, cpumask_bits(cpu_possible_mask));
    pcpu_dump_alloc_info(KERN_EMERG, ai);
    BUG();
}

// Expects ai in scope and reports the failing condition's text before the BUG.
#define PCPU_SETUP_BUG_ON(cond)                  \
    do {                                         \
        if (unlikely(cond))                      \
            pcpu_setup_failed(ai, #cond);        \
    } while (0)

static void *__init pcpu_boot_alloc(size_t size)
{
    return __alloc_bootmem(size, PCPU_BOOT_ALIGN, PCPU_BOOT_GOAL);
}

// A fully populated chunk that never gains or loses pages, over base_addr,
// with the map {0 in use, start free, (start + free) | 1}.
static struct pcpu_chunk *__init pcpu_make_first_chunk(void *base_addr, int *map, int start, int free)
{
    struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_boot_alloc(pcpu_chunk_struct_size);
    INIT_LIST_HEAD(&chunk->slot_link);
    INIT_LIST_HEAD(&chunk->extend_link);
    chunk->base_addr = base_addr;
    chunk->area_map = map;
    chunk->map_capacity = PERCPU_DYNAMIC_EARLY_SLOTS;
    chunk->fixed = true;
    // First chunks are fully populated from the start and never gain or lose pages.
    bitmap_fill(chunk->populated_map, pcpu_unit_pages);
    chunk->pages_populated = pcpu_unit_pages;
    chunk->free_bytes = free;
    chunk->largest_free = free;

    // Entry 0 marks [0, start) in use: the static section, or for the dynamic chunk the static
    // section and reserve, which belong to the other chunk.
    chunk->area_map[0] = 1;
    chunk->area_map[1] = start;
    chunk->map_count = 1;
    // With nothing free the map is just {1, start | 1}: one busy area and the sentinel at start.
    if (free)
        chunk->area_map[++chunk->map_count] = start + free;
    chunk->area_map[chunk->map_count] |= 1;
    return chunk;
}

int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
    size_t dyn_size = ai->dyn_size;
    size_t size_sum = ai->static_size + ai->reserved_bytes + dyn_size;
    unsigned int cpu;
    int group, unit, i;

    // Each failed check panics through pcpu_setup_failed with the info dumped; the unit size must
    // be page-aligned and large enough for all three sections.
    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start));
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

    unsigned long *group_offsets = (unsigned long *)pcpu_boot_alloc(ai->nr_groups * sizeof(group_offsets[0]));
    size_t *group_sizes = (size_t *)pcpu_boot_alloc(ai->nr_groups * sizeof(group_sizes[0]));
    unsigned int *unit_map = (unsigned int *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unit_map[0]));
    unsigned long *unit_off = (unsigned long *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unit_off[0]));

    // UINT_MAX marks a CPU without a unit, so a CPU given twice, or a possible CPU given none, is
    // caught below.
    for (cpu = 0; cpu < nr_cpu_ids; cpu++)
        unit_map[cpu] = UINT_MAX;

    pcpu_low_unit_cpu = NR_CPUS;
    pcpu_high_unit_cpu = NR_CPUS;

    // After the inner loop i equals the group's unit count, so unit advances by every unit of the
    // group, empty ones included.
    for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
        const struct pcpu_group_info *gi = &ai->groups[group];

        group_offsets[group] = gi->group_offset;
        group_sizes[group] = gi->unit_count * ai->unit_size;

        for (i = 0; i < gi->unit_count; i++) {
            cpu = gi->unit_cpus[i];
            if (cpu == NR_CPUS)
                continue;

            PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
            PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
            PCPU_SETUP_BUG_ON(unit_map[cpu] != UINT_MAX);

            unit_map[cpu] = unit + i;
            unit_off[cpu] = gi->group_offset + i * ai->unit_size;

            // Track the CPUs with the lowest and highest unit offsets for the flush ranges.
            if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
    }
    pcpu_nr_units = unit;

    for_each_possible_cpu(cpu)
        PCPU_SETUP_BUG_ON(unit_map[cpu] == UINT_MAX);

    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = (const int *)unit_map;
    pcpu_unit_offsets = unit_off;

    pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = (int)ai->atom_bytes;
    // The chunk struct's size includes its trailing population bitmap of one bit per unit page.
    pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    // One more than the unit size's class: 32768 bytes gives slot 13 and 15 slots, the last for
    // wholly free chunks.
    pcpu_nr_slots = pcpu_bytes_to_slot(pcpu_unit_size) + 2;
    pcpu_slot = (struct list_head *)pcpu_boot_alloc(pcpu_nr_slots * sizeof(pcpu_slot[0]));
    for (i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_slot[i]);

    // Area offsets are even (bit 0 of a map entry marks use): an odd static
    // section gives a byte of the reserve and of its end to the padding.
    int static_end = ALIGN((int)ai->static_size, 2);
    // Static 1001, reserve 8192, dynamic 20480 give static_end 1002, reserved_end 9192 and dyn_end
    // 29672.
    int reserved_end = (int)(ai->static_size + ai->reserved_bytes) & ~1;
    int dyn_end = (int)(ai->static_size + ai->reserved_bytes + dyn_size) & ~1;

    // The static chunk serves the reserve when there is one, else the
    // dynamic area too.
    int static_free;
    if (ai->reserved_bytes) {
        // With a reserve the static chunk's free area is the reserve alone; without one it runs to
        // dyn_end and no separate dynamic chunk is made.
        static_free = reserved_end - static_end;
    } else {
        static_free = dyn_end - static_end;
        dyn_size = 0;
    }
    struct pcpu_chunk *schunk = pcpu_make_first_chunk(base_addr, pcpu_early_static_map, static_end, static_free);
    if (ai->reserved_bytes) {
        pcpu_reserved_chunk = schunk;
        pcpu_reserved_chunk_limit = reserved_end;
    }

    struct pcpu_chunk *dchunk = nullptr;
    if (dyn_size)
        dchunk = pcpu_make_first_chunk(base_addr, pcpu_early_dyn_map, reserved_end, dyn_end - reserved_end);

    pcpu_first_chunk = dchunk ? dchunk : schunk;
    // Only entry 1, the free area, counts; the reserved chunk's pages stay out of the counter.
    pcpu_nr_empty_pop_pages += pcpu_count_occupied_pages(pcpu_first_chunk, 1);
    // Interrupts are still off at this point of the boot and must stay so.
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
    spin_unlock_irqrestore(&pcpu_lock, flags);

    pcpu_base_addr = base_addr;
    return 0;
}

// Units per allocation, CPU groups and sizes for the first chunk.
static struct pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
                                                             size_t atom_size,
                                                             pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
    // Static init data reused on each call, hence the clearing below.
    static int group_map[NR_CPUS] __initdata;
    static int group_cnt[NR_CPUS] __initdata;
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    int nr_groups = 1, nr_units = 0;
    int upa, max_upa, best_upa = 1;
    unsigned int cpu, tcpu;

    memset(group_map, 0, sizeof(group_map));
    memset(group_cnt, 0, sizeof(group_cnt));

    // Static 9000, reserve 8192, dynamic 20480 sum to 37672, rounded to 40960 with 4096-byte
    // pages; the rounding's 3288 bytes go to the dynamic area, making it 23768.
    size_t size_sum = PFN_ALIGN(static_size + reserved_size + max_t(size_t, dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
    dyn_size = size_sum - static_size - reserved_size;

    // The largest number of units per allocation that divides it into
    // page-aligned units.
    size_t min_unit_size = max_t(size_t, size_sum, PCPU_MIN_UNIT_SIZE);
    size_t alloc_size = roundup(min_unit_size, atom_size);
    // The most units an allocation can hold, lowered until units are page-aligned and divide it:
    // with a 2 MiB atom and a 40960-byte minimum unit, 51 falls to 32, giving 65536-byte units.
    upa = (int)(alloc_size / min_unit_size);
    while (alloc_size % upa || offset_in_page(alloc_size / upa))
        upa--;
    max_upa = upa;

    // A CPU joins the first group holding no CPU farther than local.
    for_each_possible_cpu(cpu) {
        // Compares with each earlier CPU: a CPU in the candidate group farther than 10 either way
        // moves the search to the next group. Without a distance function every CPU lands in group
        // 0.
        int group = 0;
    next_group:
        for_each_possible_cpu(tcpu) {
            if (cpu == tcpu)
                break;
            if (group_map[tcpu] == group && cpu_distance_fn &&
                (cpu_distance_fn(cpu, tcpu) > 10 || cpu_distance_fn(tcpu, cpu) > 10)) {
                group++;
                nr_groups = max(nr_groups, group + 1);
                goto next_group;
            }
        }
        group_map[cpu] = group;
        group_cnt[group]++;
    }

    // Fewer units per allocation waste fewer units; stop before the
    // allocations would grow in number.
    int last_allocs = INT_MAX;
    // Four CPUs in one group with max_upa 32: every upa down to 5 wastes more units than 4 / 3
    // allows, 4 wastes none in one allocation, and 2 would need two, which ends the search at 4.
    for (upa = max_upa; upa; upa--) {
        int allocs = 0, wasted = 0;

        if (alloc_size % upa || offset_in_page(alloc_size / upa))
            continue;
        for (int group = 0; group < nr_groups; group++) {
            int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
            allocs += this_allocs;
            wasted += this_allocs * upa - group_cnt[group];
        }
        if (wasted > (int)pcpu_possible_cpus() / 3)
            continue;
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    upa = best_upa;

    // Each group's units round up to whole allocations; the extra units stay empty.
    for (int group = 0; group < nr_groups; group++)
        nr_units += roundup(group_cnt[group], upa);

    struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
    if (!ai)
        return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);

    // Each group takes its own stretch of the shared unit-to-CPU array.
    unsigned int *cpu_map = ai->groups[0].unit_cpus;
    for (int group = 0; group < nr_groups; group++) {
        ai->groups[group].unit_cpus = cpu_map;
        cpu_map += roundup(group_cnt[group], upa);
    }

    ai->static_size = static_size;
    ai->reserved_bytes = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size / upa;
    ai->atom_bytes = atom_size;
    ai->alloc_span = alloc_size;

    int unit = 0;
    for (int group = 0; group < nr_groups && group_cnt[group]; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];

        // As if the groups lay back to back; embedding corrects it.
        gi->group_offset = unit * ai->unit_size;
        for_each_possible_cpu(cpu) {
            if (group_map[cpu] == group)
                gi->unit_cpus[gi->unit_count++] = cpu;
        }
        // Padding up to a whole allocation keeps the NR_CPUS markers in the added units.
        gi->unit_count = roundup(gi->unit_count, upa);
        unit += gi->unit_count;
    }
    BUG_ON(unit != nr_units);
    return ai;
}

int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                  pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
                                  pcpu_fc_free_fn_t free_fn)
{
    // Starts at the highest address so that the first area lowers it.
    void *base = (void *)ULONG_MAX;
    unsigned long max_distance;
    int group, i, highest_group = 0, rc;

    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);

    size_t size_sum = ai->static_size + ai->reserved_bytes + ai->dyn_size;
    size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));

    void **areas = (void **)__alloc_bootmem_nopanic(areas_size, PCPU_BOOT_ALIGN, PCPU_BOOT_GOAL);
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    for (group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        unsigned int cpu = NR_CPUS;

        // The group's first real CPU is passed to alloc_fn, which may place the memory near it.
        for (i = 0; i < gi->unit_count && cpu == NR_CPUS; i++)
            cpu = gi->unit_cpus[i];
        BUG_ON(cpu == NR_CPUS);

        void *ptr = alloc_fn(cpu, gi->unit_count * ai->unit_size, atom_size);
        if (!ptr) {
            rc = -ENOMEM;
            goto out_free_areas;
        }
        areas[group] = ptr;
        if (ptr < base)
            base = ptr;
    }

    for (group = 0; group < ai->nr_groups; group++) {
        if (areas[group] > areas[highest_group])
            highest_group = group;
    }
    // From the lowest area to the end of the highest group; pcpu_create_chunk asks the window for
    // areas at these same group offsets and sizes, so a spread near the window's size leaves
    // little room for later chunks.
    max_distance = (unsigned long)((char *)areas[highest_group] - (char *)base) +
                   ai->unit_size * ai->groups[highest_group].unit_count;
    if (max_distance > VMALLOC_TOTAL * 3 / 4)
        pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
                (unsigned long)VMALLOC_TOTAL);

    // Each unit keeps the static section's copy and its reserve and dynamic
    // area; the rest of the unit and every empty unit go back.
    for (group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        char *ptr = (char *)areas[group];

        for (i = 0; i < gi->unit_count; i++, ptr += ai->unit_size) {
            if (gi->unit_cpus[i] == NR_CPUS) {
                // A unit no CPU owns is returned whole.
                free_fn(ptr, ai->unit_size);
                continue;
            }
            // Every used unit starts with its own copy of the static section's initial contents.
            memcpy(ptr, __per_cpu_load, ai->static_size);
            if (ai->unit_size > size_sum)
                free_fn(ptr + size_sum, ai->unit_size - size_sum);
        }
    }

    // Group offsets were computed as if groups lay back to back; they now become distances from
    // the real base.
    for (group = 0; group < ai->nr_groups; group++)
        ai->groups[group].group_offset = (unsigned long)((char *)areas[group] - (char *)base);

    pr_info("percpu: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", PFN_DOWN(size_sum), base,
            ai->static_size, ai->reserved_bytes, ai->dyn_size, ai->unit_size);

    // Success also ends at out_free: the setup copied what it keeps into its own boot allocations,
    // so the info block and area list go back.
    rc = pcpu_setup_first_chunk(ai, base);
    goto out_free;

out_free_areas:
    for (group = 0; group < ai->nr_groups; group++) {
        if (areas[group])
            free_fn(areas[group], ai->groups[group].unit_count * ai->unit_size);
    }
out_free:
    pcpu_free_alloc_info(ai);
    if (areas)
        free_bootmem(__pa(areas), areas_size);
    return rc;
}

static void *__init pcpu_dfl_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
    return __alloc_bootmem_nopanic(size, align, PCPU_BOOT_GOAL);
}

static void __init pcpu_dfl_fc_free(void *ptr, size_t size)
{
    free_bootmem(__pa(ptr), size);
}

void __init setup_per_cpu_areas(void)
{
    unsigned int cpu;

    // A page-sized atom and no distance function give a single group with one unit per allocation.
    int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr,
                                    pcpu_dfl_fc_alloc, pcpu_dfl_fc_free);
    if (rc < 0)
        panic("Failed to initialize percpu areas.");

    // Per-CPU pointers are named relative to __per_cpu_start, so each CPU's offset moves them into
    // its own unit of the first chunk.
    unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    for_each_possible_cpu(cpu)
        __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

// The first chunks' maps move to slab memory so that they can grow.
void __init percpu_init_late(void)
{
    struct pcpu_chunk *target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk, nullptr};
    const size_t size = PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(int);
    static_assert(size <= PAGE_SIZE);
    unsigned long flags;

    for (int i = 0; target_chunks[i]; i++) {
        struct pcpu_chunk *chunk = target_chunks[i];
        // Every map has the early capacity, so the same size serves both chunks; a failure this
        // late panics.
        int *map = (int *)pcpu_mem_zalloc(size);
        BUG_ON(!map);

        spin_lock_irqsave(&pcpu_lock, flags);
        memcpy(map, chunk->area_map, size);
        // The early map is init data and is not freed; map_capacity stays the same, and later
        // growth goes through pcpu_extend_area_map.
        chunk->area_map = map;
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
}

// Embedding is the only way this kernel builds the first chunk.
static int __init percpu_alloc_setup(char *str)
{
    if (!str)
        return -EINVAL;
    // Every value given is just reported and ignored; the embedded first chunk is built
    // regardless.
    pr_warn("percpu: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
