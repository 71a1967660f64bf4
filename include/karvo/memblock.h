/*
 * Boot-time physical memory bookkeeping, held in one global memblock with two region arrays:
 * "memory" for ranges that exist and "reserved" for ranges already taken. The range functions act
 * on one array at a time, and the wrappers and allocators work on the global pair. The iterator
 * macros keep a cursor and call a __next_* function for each step. The free-range walks pass
 * memory as the first array and reserved as the second, so each step yields memory that no
 * reservation covers. The regions can be dumped, but only when memblock_debug is non-zero.
 */
#pragma once
// Boot-time memory ranges: which physical ranges are memory and which of them
// are taken, each a sorted array of non-overlapping regions.  Boot only.
#include <karvo/compiler.h>
#include <karvo/init.h>
#include <karvo/mmzone.h>
#include <karvo/types.h>

#define INIT_MEMBLOCK_REGIONS 128
// The node number that means "any node".
#define MEMBLOCK_ANY_NODE MAX_NUMNODES
// The end of the physical address space: no limit.
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0

// Each flag is a separate bit, so a region's flags field can hold several ORed together.
// MEMBLOCK_NONE means no flag is set.
enum memblock_flags {
    MEMBLOCK_NONE = 0x0,
    MEMBLOCK_HOTPLUG = 0x1,
    MEMBLOCK_MIRROR = 0x2,
    MEMBLOCK_NOMAP = 0x4,
};

// One region covers size bytes starting at base. nid is its node, and MEMBLOCK_ANY_NODE stands for
// any node. flags holds memblock_flags bits.
struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    unsigned long flags;
    int nid;
};

// Sorted by base, never overlapping; touching neighbours with the same node
// and flags are merged.  An empty array holds one zero-sized region.
struct memblock_type {
    // The number of regions in use. for_each_memblock visits regions[0] through regions[cnt - 1].
    unsigned long cnt;
    unsigned long max;
    phys_addr_t total_size;
    struct memblock_region *regions;
};

// The single global instance is memblock, declared below. The wrapper functions and the iterator
// macros reach it directly rather than taking it as an argument.
struct memblock {
    bool bottom_up;
    // Set and read through memblock_set_current_limit and memblock_get_current_limit.
    phys_addr_t current_limit;
    struct memblock_type memory;
    struct memblock_type reserved;
};

__BEGIN_DECLS

extern struct memblock memblock;
// A non-zero value makes memblock_dump_all print the regions. At zero the dump is skipped.
extern int memblock_debug;

// Takes flags as memblock_flags bits and nid as a node number. The target array must keep its
// sorted, non-overlapping and merged form.
int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned long flags);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                           int *start_rgn, int *end_rgn);
int memblock_search(struct memblock_type *type, phys_addr_t addr);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);

// Steps a cursor through type_a's ranges minus type_b's and writes the next range to the out
// pointers. A walk starts with *idx at 0 and is over once the call leaves *idx at ULLONG_MAX.
void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid);
// Walks in the opposite direction. The same ULLONG_MAX value both starts and ends the walk, so the
// first call has to move *idx off it before the loop test runs.
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                          int *out_nid);
// The frame-number walk uses an int cursor instead. It starts at -1, and the walk ends once the
// call leaves the cursor negative.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                 phys_addr_t end, unsigned long flags);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
void memblock_enforce_memory_limit(phys_addr_t memory_limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);
void __memblock_dump_all(void);

__END_DECLS

static inline void memblock_dump_all(void)
{
    // Testing the flag here means nothing is built for the dump unless debugging is on.
    if (memblock_debug)
        __memblock_dump_all();
}

// Every "memory" region with a whole page inside, as frames [start, end).
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)         \
    for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); \
         i >= 0; __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// The free ranges: memory that no "reserved" region covers, bottom up.
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                      \
    for (i = 0, __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved,     \
                                 p_start, p_end, p_nid);                                   \
         i != (u64)ULLONG_MAX;                                                             \
         __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start,   \
                          p_end, p_nid))

// i starts at ULLONG_MAX, the same value that ends the loop. The loop only runs if the first
// __next_mem_range_rev call moves it to a real index.
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)              \
    for (i = (u64)ULLONG_MAX, __next_mem_range_rev(&i, nid, flags, &memblock.memory,       \
                                                   &memblock.reserved, p_start, p_end,     \
                                                   p_nid);                                 \
         i != (u64)ULLONG_MAX;                                                             \
         __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved,        \
                              p_start, p_end, p_nid))

// memblock_type must be a field name, memory or reserved, because the macro pastes it after
// "memblock.". The walk therefore covers only the global instance. region must be a struct
// memblock_region pointer, and it ends one past the last region in use.
#define for_each_memblock(memblock_type, region)                                           \
    for (region = memblock.memblock_type.regions;                                          \
         region < (memblock.memblock_type.regions + memblock.memblock_type.cnt); region++)
