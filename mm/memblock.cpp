// Boot-time memory ranges.  The board records RAM here before any allocator
// exists; the zone set-up and the boot allocator's hand-over walk it.  The
// arrays never grow in this system (nothing allows resizing), so adding more
// than 128 regions fails.
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/memblock.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Prints only when memblock_debug is set, which early_memblock does for a memblock= argument
// containing debug.
#define memblock_dbg(fmt, ...)                           \
    do {                                                 \
        if (memblock_debug)                              \
            printk(KERN_INFO fmt, ##__VA_ARGS__);        \
    } while (0)

// Each array starts with one empty entry, so a type always has cnt of at least 1, and a regions[0]
// of size 0 marks the type empty.
static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {
    {0, 0, 0, MEMBLOCK_ANY_NODE}};
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {
    {0, 0, 0, MEMBLOCK_ANY_NODE}};

extern "C" {

// Both types start on the static arrays with cnt 1 and no total size.
struct memblock memblock __initdata = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
    .reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};

int memblock_debug __initdata;
// Set only by memblock_allow_resize. Until then memblock_double_array fails, and a full array
// makes adds return -ENOMEM.
static int memblock_can_resize __initdata;
// Whether the current array came from kmalloc, which decides how the next doubling frees it.
static int memblock_memory_in_slab __initdata;
static int memblock_reserved_in_slab __initdata;
// Set by memblock_mark_mirror; the allocators then try mirrored memory first and fall back to any
// memory.
static bool system_has_some_mirror __initdata;

// The slab allocator's readiness (its own code says when).
bool slab_is_available(void);

static __init const char *memblock_type_name(struct memblock_type *type)
{
    if (type == &memblock.memory)
        return "memory";
    if (type == &memblock.reserved)
        return "reserved";
    return "unknown";
}

// base + size never passes the top of the address space.
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
    // Example: base PHYS_ADDR_MAX - 0xfff and size 0x2000 shrink size to 0xfff. The clamped size
    // is both returned and written back.
    return *size = min(*size, PHYS_ADDR_MAX - base);
}

// Shifts later entries down over r. Removing the last one puts back the empty placeholder, keeping
// cnt at least 1 as memblock_merge_regions and memblock_add_range require.
static __init void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
    type->cnt--;

    if (type->cnt == 0) {
        WARN_ON(type->total_size != 0);
        type->cnt = 1;
        type->regions[0] = (struct memblock_region){0, 0, 0, MEMBLOCK_ANY_NODE};
    }
}

// The caller chooses idx so the array stays sorted, and must have made room first: a full array
// stops with BUG.
static __init void memblock_insert_region(struct memblock_type *type, int idx, phys_addr_t base,
                                          phys_addr_t size, int nid, unsigned long flags)
{
    struct memblock_region *rgn = &type->regions[idx];

    BUG_ON(type->cnt >= type->max);
    memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
    rgn->base = base;
    rgn->size = size;
    rgn->flags = flags;
    rgn->nid = nid;
    type->cnt++;
    type->total_size += size;
}

// Joins neighbours that touch and share node and flags. i stays put after a join, so a third
// matching neighbour is joined too. Overlapping neighbours break the sorted, disjoint order and
// stop with BUG.
static __init void memblock_merge_regions(struct memblock_type *type)
{
    unsigned long i = 0;

    while (i < type->cnt - 1) {
        struct memblock_region *this_rgn = &type->regions[i];
        struct memblock_region *next = &type->regions[i + 1];

        if (this_rgn->base + this_rgn->size != next->base || this_rgn->nid != next->nid ||
            this_rgn->flags != next->flags) {
            BUG_ON(this_rgn->base + this_rgn->size > next->base);
            i++;
            continue;
        }
        this_rgn->size += next->size;
        memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
        type->cnt--;
    }
}

// Doubles a type's array, taking slab memory once slab is up and boot memory before that. Returns
// -1 on failure and leaves the old array in place.
static __init int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
                                        phys_addr_t new_area_size)
{
    if (!memblock_can_resize)
        return -1;

    phys_addr_t old_size = type->max * sizeof(struct memblock_region);
    phys_addr_t new_size = old_size << 1;
    phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
    int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
    bool use_slab = slab_is_available();
    struct memblock_region *new_array, *old_array = type->regions;
    phys_addr_t addr = 0;

    // Only the reserved array must avoid the range being added.
    if (type != &memblock.reserved)
        new_area_start = new_area_size = 0;

    if (use_slab) {
        new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
        addr = new_array ? __pa(new_array) : 0;
    } else {
        // Looks above the range being added first and then below it, so the new array cannot land
        // on memory that is about to be reserved.
        addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
                                      new_alloc_size, PAGE_SIZE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
                                          new_alloc_size, PAGE_SIZE);
        new_array = addr ? (struct memblock_region *)__va(addr) : nullptr;
    }
    if (!addr) {
        printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n",
               memblock_type_name(type), (long)type->max, (long)type->max * 2);
        return -1;
    }

    memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", memblock_type_name(type),
                 (long)type->max * 2, (unsigned long long)addr,
                 (unsigned long long)addr + new_size - 1);

    // The old entries are copied and the new upper half is zeroed; cnt is unchanged.
    memcpy(new_array, type->regions, old_size);
    memset(new_array + type->max, 0, old_size);
    type->regions = new_array;
    type->max <<= 1;

    // A slab array is freed with kfree and an earlier doubled boot array with memblock_free; the
    // static arrays are kept.
    if (*in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(__pa(old_array), PAGE_ALIGN(old_size));

    // Reserving the new array can recurse into doubling; with room already
    // made that cannot fail.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));

    *in_slab = use_slab;
    return 0;
}

// Adds [base, base + size) to type, filling only the parts not already covered. Example: with
// [0x1000, 0x2000) and [0x3000, 0x4000) present, adding [0, 0x5000) counts three pieces: [0,
// 0x1000), [0x2000, 0x3000) and [0x4000, 0x5000). It inserts them, and merging then leaves one
// region [0, 0x5000) if node and flags match.
int __init memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                              unsigned long flags)
{
    bool insert = false;
    phys_addr_t obase = base;
    phys_addr_t end = base + memblock_cap_size(base, &size);
    int idx, nr_new;
    struct memblock_region *rgn;

    if (!size)
        return 0;

    // The empty placeholder is filled in place, with no insert.
    if (type->regions[0].size == 0) {
        WARN_ON(type->cnt != 1 || type->total_size);
        type->regions[0].base = base;
        type->regions[0].size = size;
        type->regions[0].flags = flags;
        type->regions[0].nid = nid;
        type->total_size = size;
        return 0;
    }

    // The first pass counts the new pieces, so that the array can be made
    // large enough before the second pass inserts them.
repeat:
    base = obase;
    nr_new = 0;

    for (idx = 0; idx < (int)type->cnt; idx++) {
        rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = rbase + rgn->size;

        // Regions are sorted, so one starting at or past end ends the scan.
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        // The uncovered gap below this region becomes a piece.
        if (rbase > base) {
            WARN_ON(nid != rgn->nid || flags != rgn->flags);
            nr_new++;
            // idx++ steps over the inserted piece, so idx still names the region being looked at.
            if (insert)
                memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
        }
        // Covered parts are skipped, so existing regions keep their own node and flags there.
        base = min(rend, end);
    }

    // Whatever lies above the last overlapping region is the final piece.
    if (base < end) {
        nr_new++;
        if (insert)
            memblock_insert_region(type, idx, base, end - base, nid, flags);
    }

    if (!nr_new)
        return 0;

    if (!insert) {
        // Passing the range being added lets a doubling of the reserved array avoid it.
        while (type->cnt + nr_new > type->max)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
        insert = true;
        goto repeat;
    }
    memblock_merge_regions(type);
    return 0;
}

int __init memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
    return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

int __init memblock_add(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
                 (unsigned long long)base + size - 1, 0UL, (void *)_RET_IP_);
    return memblock_add_range(&memblock.memory, base, size, MEMBLOCK_ANY_NODE, 0);
}

int __init memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
                 (unsigned long long)base + size - 1, 0UL, (void *)_RET_IP_);
    return memblock_add_range(&memblock.reserved, base, size, MEMBLOCK_ANY_NODE, 0);
}

// Splits regions that straddle base or end, so [base, end) is made of whole regions start_rgn to
// end_rgn - 1. At most two splits are needed, hence room for two more entries first. An empty size
// or no overlap leaves both indices 0.
int __init memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                                  int *start_rgn, int *end_rgn)
{
    phys_addr_t end = base + memblock_cap_size(base, &size);

    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;

    while (type->cnt + 2 > type->max)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    for (int idx = 0; idx < (int)type->cnt; idx++) {
        struct memblock_region *rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = rbase + rgn->size;

        if (rbase >= end)
            break;
        if (rend <= base)
            continue;

        // Example: region [0, 0x4000) and range [0x1000, 0x2000). This branch puts [0, 0x1000) at
        // idx. The next pass meets [0x1000, 0x4000), and the next branch splits off [0x1000,
        // 0x2000) and revisits it. That piece lands in the last branch, giving start_rgn 1 and
        // end_rgn 2.
        if (rbase < base) {
            // The lower part goes in front; the walk goes on with the upper part.
            rgn->base = base;
            rgn->size -= base - rbase;
            type->total_size -= base - rbase;
            memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
        } else if (rend > end) {
            // The lower part goes in front and is looked at again.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_size -= end - rbase;
            memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
        } else {
            // end_rgn 0 means no region inside the range has been seen yet, so this one is the
            // first.
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

int __init memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    // Removing from the back keeps the lower indices valid.
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        memblock_remove_region(type, i);
    return 0;
}

int __init memblock_remove(phys_addr_t base, phys_addr_t size)
{
    return memblock_remove_range(&memblock.memory, base, size);
}

int __init memblock_free(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
                 (unsigned long long)base + size - 1, (void *)_RET_IP_);
    return memblock_remove_range(&memblock.reserved, base, size);
}

// Flag changes apply only to memory regions. After isolation the range is made of whole regions,
// and merging rejoins those that now match their neighbours.
static int __init memblock_setclr_flag(phys_addr_t base, phys_addr_t size, int set, unsigned long flag)
{
    struct memblock_type *type = &memblock.memory;
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++) {
        if (set)
            type->regions[i].flags |= flag;
        else
            type->regions[i].flags &= ~flag;
    }
    memblock_merge_regions(type);
    return 0;
}

int __init memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_HOTPLUG);
}

int __init memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 0, MEMBLOCK_HOTPLUG);
}

int __init memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
    // Set before the flag change and kept even if the change fails.
    system_has_some_mirror = true;
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_MIRROR);
}

int __init memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_NOMAP);
}

int __init memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++)
        type->regions[i].nid = nid;
    memblock_merge_regions(type);
    return 0;
}

// Binary search over the sorted, disjoint regions; returns the index holding addr, or -1 for a
// gap. The empty placeholder has no addresses and never matches.
int __init memblock_search(struct memblock_type *type, phys_addr_t addr)
{
    unsigned int left = 0, right = (unsigned int)type->cnt;

    while (left < right) {
        unsigned int mid = (right + left) / 2;
        if (addr < type->regions[mid].base)
            right = mid;
        else if (addr >= type->regions[mid].base + type->regions[mid].size)
            left = mid + 1;
        else
            return (int)mid;
    }
    return -1;
}

bool __init memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    for (unsigned long i = 0; i < type->cnt; i++) {
        phys_addr_t rbase = type->regions[i].base;
        phys_addr_t rsize = type->regions[i].size;
        // Half-open overlap test: ranges that only touch do not overlap.
        if (base < rbase + rsize && rbase < base + size)
            return true;
    }
    return false;
}

// --------------------------------------------------------------- iteration
static __init bool memblock_any_node(int nid)
{
    // MAX_NUMNODES is still accepted as any node, with one warning per boot; NUMA_NO_NODE is the
    // plain any-node value.
    if (nid == MAX_NUMNODES) {
        static bool warned __initdata;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
        }
        return true;
    }
    return nid == NUMA_NO_NODE;
}

// Skip a memory region that the walk's node or flags leave out.
static __init bool skip_region(struct memblock_region *m, int nid, bool any, unsigned long flags)
{
    // A walk asking for mirrored memory skips regions without the mirror flag. NOMAP regions are
    // skipped unless the walk asks for them.
    if (!any && nid != m->nid)
        return true;
    if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
        return true;
    if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
        return true;
    return false;
}

// Gap k of a type runs from the end of its region k - 1 to the base of
// region k: gap 0 starts at 0 and gap cnt ends at the top.
static phys_addr_t __init gap_start(const struct memblock_type *type, unsigned long k)
{
    // Example: reserved [0x1000, 0x2000) and [0x5000, 0x6000) give gap 0 [0, 0x1000), gap 1
    // [0x2000, 0x5000) and gap 2 [0x6000, PHYS_ADDR_MAX). With only the empty placeholder, gap 1
    // is the whole space.
    return k ? type->regions[k - 1].base + type->regions[k - 1].size : 0;
}

static phys_addr_t __init gap_end(const struct memblock_type *type, unsigned long k)
{
    return k < type->cnt ? type->regions[k].base : PHYS_ADDR_MAX;
}

// Hands out what the caller asked for of the range found.
static void __init put_range(phys_addr_t start, phys_addr_t end, int nid, phys_addr_t *out_start,
                             phys_addr_t *out_end, int *out_nid)
{
    if (out_start)
        *out_start = start;
    if (out_end)
        *out_end = end;
    if (out_nid)
        *out_nid = nid;
}

// The index holds the position in A in its low half and in B in its high half.
void __init __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                             struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                             int *out_nid)
{
    // Between calls the two halves say where to resume; ULLONG_MAX marks the end of the walk.
    unsigned long idx_a = (unsigned long)(*idx & 0xffffffff);
    unsigned long idx_b = (unsigned long)(*idx >> 32);
    bool any = memblock_any_node(nid);

    for (; idx_a < type_a->cnt; idx_a++) {
        struct memblock_region *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;
        int m_nid = m->nid;

        if (skip_region(m, nid, any, flags))
            continue;

        // With no second type, each region that is not skipped is returned whole.
        if (!type_b) {
            put_range(m_start, m_end, m_nid, out_start, out_end, out_nid);
            idx_a++;
            *idx = (u32)idx_a | (u64)idx_b << 32;
            return;
        }

        // Returns the first intersection of m with a gap of type_b, that is, memory not covered by
        // type_b, then advances whichever of the two ends first. Example: memory [0, 0x8000) and
        // reserved [0x1000, 0x2000). The first call returns [0, 0x1000) and moves to gap 1. The
        // next returns [0x2000, 0x8000) and moves to the next memory region.
        for (; idx_b < type_b->cnt + 1; idx_b++) {
            phys_addr_t r_start = gap_start(type_b, idx_b);
            phys_addr_t r_end = gap_end(type_b, idx_b);

            // Gaps from here on lie above m, so the walk moves to the next memory region and keeps
            // idx_b.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                put_range(max(m_start, r_start), min(m_end, r_end), m_nid, out_start, out_end, out_nid);
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = (u32)idx_a | (u64)idx_b << 32;
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __init __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                                 struct memblock_type *type_b, phys_addr_t *out_start,
                                 phys_addr_t *out_end, int *out_nid)
{
    long idx_a = (long)(u32)(*idx & 0xffffffff);
    long idx_b = (long)(u32)(*idx >> 32);
    bool any = memblock_any_node(nid);

    // ULLONG_MAX starts the reverse walk at the last region and at the last gap, index cnt.
    if (*idx == ULLONG_MAX) {
        idx_a = (long)type_a->cnt - 1;
        idx_b = type_b ? (long)type_b->cnt : 0;
    }

    for (; idx_a >= 0; idx_a--) {
        struct memblock_region *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;
        int m_nid = m->nid;

        if (skip_region(m, nid, any, flags))
            continue;

        if (!type_b) {
            put_range(m_start, m_end, m_nid, out_start, out_end, out_nid);
            idx_a--;
            *idx = (u32)idx_a | (u64)(u32)idx_b << 32;
            return;
        }

        for (; idx_b >= 0; idx_b--) {
            phys_addr_t r_start = gap_start(type_b, (unsigned long)idx_b);
            phys_addr_t r_end = gap_end(type_b, (unsigned long)idx_b);

            // This gap ends at or below m, and so do all earlier gaps: go to the previous memory
            // region.
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                put_range(max(m_start, r_start), min(m_end, r_end), m_nid, out_start, out_end, out_nid);
                // If m starts inside the gap, the region is finished. Otherwise only the gap is,
                // and the same region is looked at again on the next call.
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = (u32)idx_a | (u64)(u32)idx_b << 32;
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

// Steps *idx to the next memory region that holds at least one whole page, rounding its ends
// inward to page numbers; -1 means no more. Example with 4 KiB pages: base 0x1800 and size 0x2000
// give pfns [2, 3).
void __init __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                                 unsigned long *out_end_pfn, int *out_nid)
{
    struct memblock_type *type = &memblock.memory;
    struct memblock_region *r;

    while (++*idx < (int)type->cnt) {
        r = &type->regions[*idx];
        if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
            continue;
        // MAX_NUMNODES matches every node.
        if (nid == MAX_NUMNODES || nid == r->nid)
            break;
    }
    if (*idx >= (int)type->cnt) {
        *idx = -1;
        return;
    }
    if (out_start_pfn)
        *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn)
        *out_end_pfn = PFN_DOWN(r->base + r->size);
    if (out_nid)
        *out_nid = r->nid;
}

void __init __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end)
{
    struct memblock_type *type = &memblock.reserved;

    // The end given out is inclusive, one below the region's end.
    if (*idx < type->cnt) {
        struct memblock_region *r = &type->regions[*idx];
        if (out_start)
            *out_start = r->base;
        if (out_end)
            *out_end = r->base + r->size - 1;
        *idx += 1;
        return;
    }
    *idx = ULLONG_MAX;
}

// ---------------------------------------------------------------- search
phys_addr_t __init memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                               phys_addr_t end, int nid, unsigned long flags)
{
    // Searches free memory from the top down and returns the highest aligned address where size
    // bytes fit in [start, end), or 0 when none does. Example: free [0x10000, 0x20000), size
    // 0x3000 and align 0x1000 give 0x1d000.
    phys_addr_t this_start, this_end, cand;
    u64 i;

    // MEMBLOCK_ALLOC_ACCESSIBLE means up to current_limit.
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
        end = memblock.current_limit;
    // The first page is never handed out.
    start = max(start, (phys_addr_t)PAGE_SIZE);
    // Keeps end at or above start, so the clamps below stay ordered.
    end = max(start, end);

    for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        // Guards this_end - size against wrapping below zero.
        if (this_end < size)
            continue;
        cand = round_down(this_end - size, align);
        // round_down can take cand below this_start; then the range is too small once aligned.
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

phys_addr_t __init memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                          phys_addr_t align)
{
    // When some memory is mirrored, mirrored ranges are tried first, with a warning before the
    // retry over all memory.
    unsigned long flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
again:
    phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
    if (!ret && (flags & MEMBLOCK_MIRROR)) {
        printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
        flags &= ~MEMBLOCK_MIRROR;
        goto again;
    }
    return ret;
}

phys_addr_t __init memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                            phys_addr_t end, int nid, unsigned long flags)
{
    // An alignment of 0 means 64 bytes.
    if (!align)
        align = 64;
    phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
    // A found address counts only if it can also be reserved; otherwise the result is 0.
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

phys_addr_t __init memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, unsigned long flags)
{
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

phys_addr_t __init __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
    return memblock_alloc_range_nid(size, align, 0, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

phys_addr_t __init memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
    // Panics instead of returning 0.
    phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
    if (alloc == 0)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (unsigned long long)size,
              (unsigned long long)max_addr);
    return alloc;
}

phys_addr_t __init memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t __init memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    // Tries the node, mirrored memory first when any mirror exists, and returns 0 if neither pass
    // finds room.
    unsigned long flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
again:
    phys_addr_t ret = memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
    if (!ret && (flags & MEMBLOCK_MIRROR)) {
        flags &= ~MEMBLOCK_MIRROR;
        goto again;
    }
    return ret;
}

phys_addr_t __init memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    // Falls back to any node, and panics if that fails too.
    phys_addr_t res = memblock_alloc_nid(size, align, nid);
    if (res)
        return res;
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

// Tries in turn the given node within [min_addr, max_addr], then any node there, then both again
// from address 0, then everything without the mirror requirement. The memory found is reserved and
// zeroed; nullptr means every try failed.
static __init void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                                 phys_addr_t max_addr, int nid)
{
    unsigned long flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
    phys_addr_t alloc;

    // MAX_NUMNODES is turned into NUMA_NO_NODE after its one-time warning.
    if (nid == MAX_NUMNODES) {
        memblock_any_node(nid);
        nid = NUMA_NO_NODE;
    }

    // Past the hand-over the boot ranges are stale: take slab memory.
    if (WARN_ON_ONCE(slab_is_available()))
        return kmalloc(size, GFP_NOWAIT | __GFP_ZERO);

    if (!align)
        align = 64;
    // Nothing is handed out above current_limit.
    if (max_addr > memblock.current_limit)
        max_addr = memblock.current_limit;

again:
    alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
    if (alloc && !memblock_reserve(alloc, size))
        goto done;

    if (nid != NUMA_NO_NODE) {
        alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE, flags);
        if (alloc && !memblock_reserve(alloc, size))
            goto done;
    }

    // min_addr is a preference: the next pass drops it.
    if (min_addr) {
        min_addr = 0;
        goto again;
    }

    if (flags & MEMBLOCK_MIRROR) {
        flags &= ~MEMBLOCK_MIRROR;
        printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
        goto again;
    }
    return nullptr;

done:
    void *ptr = __va(alloc);
    memset(ptr, 0, size);
    return ptr;
}

// Returns nullptr on failure instead of panicking.
void *__init memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                                 phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
                 (unsigned long long)max_addr, (void *)_RET_IP_);
    return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *__init memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                         phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
                 (unsigned long long)max_addr, (void *)_RET_IP_);
    void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
    if (ptr)
        return ptr;
    panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
          (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
          (unsigned long long)max_addr);
}

// Only drops the range from the reserved list; the pages are not given to the page allocator here.
void __init __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
                 (unsigned long long)base + size - 1, (void *)_RET_IP_);
    memblock_remove_range(&memblock.reserved, base, size);
}

// Hands each whole page inside the range straight to the page allocator and counts it in
// totalram_pages. Partial pages at either end are kept, and the reserved list is not changed.
void __init __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
                 (unsigned long long)base + size - 1, (void *)_RET_IP_);
    unsigned long cursor = PFN_UP(base);
    unsigned long end = PFN_DOWN(base + size);
    for (; cursor < end; cursor++) {
        __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
        totalram_pages++;
    }
}

// ----------------------------------------------------------------- queries
phys_addr_t __init memblock_phys_mem_size(void)
{
    return memblock.memory.total_size;
}

phys_addr_t __init memblock_reserved_size(void)
{
    return memblock.reserved.total_size;
}

// Sums memory pages below limit_pfn. Both ends are clamped, so a range wholly above the limit adds
// 0.
phys_addr_t __init memblock_mem_size(unsigned long limit_pfn)
{
    unsigned long pages = 0, start_pfn, end_pfn;
    int i;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
        start_pfn = min_t(unsigned long, start_pfn, limit_pfn);
        end_pfn = min_t(unsigned long, end_pfn, limit_pfn);
        pages += end_pfn - start_pfn;
    }
    return PFN_PHYS(pages);
}

phys_addr_t __init memblock_start_of_DRAM(void)
{
    // Regions are sorted, so the first has the lowest base; with no memory added this is the
    // placeholder's 0.
    return memblock.memory.regions[0].base;
}

phys_addr_t __init memblock_end_of_DRAM(void)
{
    int idx = (int)memblock.memory.cnt - 1;
    return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

// The address below which the first `limit` bytes of memory lie, or no limit.
static phys_addr_t __init __find_max_addr(phys_addr_t limit)
{
    // Walks the regions in order, subtracting their sizes. Example: regions [0, 0x4000) and
    // [0x10000, 0x18000) with limit 0x6000; the first leaves 0x2000, so the result is 0x12000. A
    // limit past all memory returns PHYS_ADDR_MAX.
    phys_addr_t max_addr = PHYS_ADDR_MAX;
    struct memblock_region *r;

    for_each_memblock(memory, r) {
        if (limit <= r->size) {
            max_addr = r->base + limit;
            break;
        }
        limit -= r->size;
    }
    return max_addr;
}

void __init memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = __find_max_addr(limit);
    // All memory already lies within the limit.
    if (max_addr == PHYS_ADDR_MAX)
        return;
    // A size of PHYS_ADDR_MAX is capped to the top of the address space, so everything from
    // max_addr up is removed from both memory and reserved.
    memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

// Works like memblock_enforce_memory_limit, but NOMAP memory regions above the limit stay.
void __init memblock_mem_limit_remove_map(phys_addr_t limit)
{
    struct memblock_type *type = &memblock.memory;
    int start_rgn, end_rgn;

    if (!limit)
        return;
    phys_addr_t max_addr = __find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    // Isolation first, so only whole regions above max_addr are looked at one by one.
    if (memblock_isolate_range(type, max_addr, PHYS_ADDR_MAX, &start_rgn, &end_rgn))
        return;
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        if (!(type->regions[i].flags & MEMBLOCK_NOMAP))
            memblock_remove_region(type, i);
    memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

bool __init memblock_is_memory(phys_addr_t addr)
{
    return memblock_search(&memblock.memory, addr) != -1;
}

bool __init memblock_is_map_memory(phys_addr_t addr)
{
    int i = memblock_search(&memblock.memory, addr);
    if (i == -1)
        return false;
    return !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}

bool __init memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    int idx = memblock_search(&memblock.memory, base);
    phys_addr_t end = base + memblock_cap_size(base, &size);

    if (idx == -1)
        return false;
    // True only when one region covers the whole range; a range spanning two regions gives false.
    return memblock.memory.regions[idx].base <= base &&
           memblock.memory.regions[idx].base + memblock.memory.regions[idx].size >= end;
}

bool __init memblock_is_reserved(phys_addr_t addr)
{
    return memblock_search(&memblock.reserved, addr) != -1;
}

bool __init memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    return memblock_overlaps_region(&memblock.reserved, base, size);
}

int __init memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    struct memblock_type *type = &memblock.memory;
    // The region's bounds are rounded down to page numbers; the result is its node, or -1 outside
    // memory.
    int mid = memblock_search(type, PFN_PHYS(pfn));

    if (mid == -1)
        return -1;
    *start_pfn = PFN_DOWN(type->regions[mid].base);
    *end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
    return type->regions[mid].nid;
}

// Rounds each memory region inward to align; a region left with nothing is removed.
void __init memblock_trim_memory(phys_addr_t align)
{
    struct memblock_region *r;

    for_each_memblock(memory, r) {
        phys_addr_t orig_start = r->base;
        phys_addr_t orig_end = r->base + r->size;
        phys_addr_t start = round_up(orig_start, align);
        phys_addr_t end = round_down(orig_end, align);

        if (start == orig_start && end == orig_end)
            continue;
        if (start < end) {
            r->base = start;
            r->size = end - start;
        } else {
            memblock_remove_region(&memblock.memory, (unsigned long)(r - memblock.memory.regions));
            // Removal shifts the next region into r's slot, so r steps back for the loop to look
            // at it.
            r--;
        }
    }
}

// Caps allocations made with MEMBLOCK_ALLOC_ACCESSIBLE, as well as memblock_virt_alloc_internal's
// max_addr.
void __init memblock_set_current_limit(phys_addr_t limit)
{
    memblock.current_limit = limit;
}

phys_addr_t __init memblock_get_current_limit(void)
{
    return memblock.current_limit;
}

void __init memblock_allow_resize(void)
{
    // From here on memblock_double_array may grow full arrays.
    memblock_can_resize = 1;
}

phys_addr_t __init get_allocated_memblock_reserved_regions_info(phys_addr_t *addr)
{
    // Returns 0 while the static array is in use. Otherwise it returns the doubled array's
    // physical address and page-aligned size, so a caller can release it.
    if (memblock.reserved.regions == memblock_reserved_init_regions)
        return 0;
    *addr = __pa(memblock.reserved.regions);
    return PAGE_ALIGN(sizeof(struct memblock_region) * memblock.reserved.max);
}

phys_addr_t __init get_allocated_memblock_memory_regions_info(phys_addr_t *addr)
{
    if (memblock.memory.regions == memblock_memory_init_regions)
        return 0;
    *addr = __pa(memblock.memory.regions);
    return PAGE_ALIGN(sizeof(struct memblock_region) * memblock.memory.max);
}

static void __init memblock_dump(struct memblock_type *type, const char *name)
{
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
        struct memblock_region *rgn = &type->regions[i];
        char nid_buf[32] = "";
        phys_addr_t base = rgn->base;
        phys_addr_t size = rgn->size;
        phys_addr_t end = base + size - 1;
        // Regions with MAX_NUMNODES print no node.
        if (rgn->nid != MAX_NUMNODES)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
        printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name, (unsigned)i,
               (unsigned long long)base, (unsigned long long)end, (unsigned long long)size, nid_buf,
               rgn->flags);
    }
}

void __init __memblock_dump_all(void)
{
    printk(KERN_INFO "MEMBLOCK configuration:\n");
    printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n",
           (unsigned long long)memblock.memory.total_size, (unsigned long long)memblock.reserved.total_size);
    memblock_dump(&memblock.memory, "memory");
    memblock_dump(&memblock.reserved, "reserved");
}

static int __init early_memblock(char *p)
{
    // Any argument containing debug turns the debug prints on.
    if (p && strstr(p, "debug"))
        memblock_debug = 1;
    return 0;
}

} // extern "C"

// Registers early_memblock for the memblock= boot argument.
early_param("memblock", early_memblock);
