#pragma once
// The per-CPU allocator's chunks and geometry, shared with its tests.
#include <karvo/compiler.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/percpu.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>
#include <karvo/workqueue.h>
#include <asm/page.h>

struct vm_struct;

#ifndef offset_in_page
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#endif
#ifndef PAGE_ALIGNED
#define PAGE_ALIGNED(addr) IS_ALIGNED((unsigned long)(addr), PAGE_SIZE)
#endif

// One chunk: the same range in every CPU's unit.  The area map is sorted by
// offset; entry i covers [map[i] & ~1, map[i + 1] & ~1) and is in use when
// bit 0 is set.  Entry map_count is the sentinel, the unit size | 1, so every
// offset is even and every allocation at least 2-aligned.
struct pcpu_chunk {
    struct list_head slot_link;   // in one of pcpu_slot[]; the reserved chunk in none
    int free_bytes;
    int largest_free;             // upper bound of the largest free area
    void *base_addr;              // CPU c's copy of offset o: base + unit offset of c + o
    int map_count;                // entries in use, the sentinel excluded
    int map_capacity;
    int *area_map;
    struct list_head extend_link; // in pcpu_map_extend_chunks
    struct vm_struct **vm_areas;  // one per group; null for the first chunks
    int scan_start;               // no free area below this index
    bool fixed;                   // the first chunks: always fully populated
    int pages_populated;
    unsigned long populated_map[]; // a bit per unit page, set when mapped for every CPU
};

// Spare map entries a request needs before it may allocate from a chunk; an
// atomic request that finds fewer than the early margin asks the balance work
// to grow the map, since it cannot itself.
#define PCPU_ATOMIC_MAP_MARGIN 3
#define PCPU_MAP_MARGIN 64
#define PCPU_EARLY_EXTEND_MARGIN 32
#define PCPU_DFL_MAP_ALLOC 16
// The balance work keeps this many populated pages without allocations.
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4

__BEGIN_DECLS
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern const int *pcpu_unit_map;
extern const unsigned long *pcpu_unit_offsets;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern size_t *pcpu_group_sizes;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern spinlock_t pcpu_lock;
extern struct mutex pcpu_alloc_mutex;
extern struct list_head *pcpu_slot;
extern struct list_head pcpu_map_extend_chunks;
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;
extern struct work_struct pcpu_balance_work;

void pcpu_balance_workfn(struct work_struct *work);
int percpu_enable_async(void);
void *pcpu_mem_zalloc(size_t size);
__END_DECLS
