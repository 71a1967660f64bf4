#pragma once
// The boot-time allocator: one bit per page frame of the node, set when the
// frame is reserved or allocated.  It serves from the memory set-up of
// start-up until mem_init hands every free frame to the page allocator.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/mmzone.h>
#include <karvo/types.h>

// Fail rather than tolerate frames that are already reserved.
#define BOOTMEM_DEFAULT 0
#define BOOTMEM_EXCLUSIVE (1 << 0)

// Goals and limits of the allocation calls are physical addresses.
#define BOOTMEM_LOW_LIMIT 0xFFFFFFFFUL
// Allocations that a later large one should not fragment prefer this goal.
#define BOOTMEM_DEFAULT_GOAL 0x1000000UL

typedef struct bootmem_data {
    unsigned long min_pfn;
    unsigned long low_pfn;   // one past the last frame covered
    void *map;               // null before set-up and after the hand-over
    unsigned long last_end_off;
    unsigned long hint_idx;
    struct list_head list;   // bdata_list, sorted by min_pfn
} bootmem_data_t;

// Last range of frames and node found, so consecutive lookups are cheap.
struct mminit_pfnnid_cache {
    unsigned long last_start;
    unsigned long last_end;
    int last_nid;
};

__BEGIN_DECLS

extern bootmem_data_t bootmem_node_data[MAX_NUMNODES];
// Weak so that start-up can tell a kernel without the memory code.
extern unsigned long max_low_pfn __weak;
extern unsigned long min_low_pfn __weak;
extern unsigned long max_pfn __weak;
extern unsigned long long max_possible_pfn;

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn) __weak;
unsigned long init_bootmem(unsigned long start, unsigned long pages);

unsigned long free_all_bootmem(void);
void reset_node_managed_pages(struct pglist_data *pgdat);
void reset_all_zones_managed_pages(void);

void free_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size);
void free_bootmem(unsigned long physaddr, unsigned long size) __weak;
void free_bootmem_late(unsigned long physaddr, unsigned long size);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);

__must_check int reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size,
                                      int flags);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags) __weak;

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) __weak;
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) __weak;
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                           unsigned long goal);
void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
                               unsigned long goal);

void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order);

// The memory map, the sections it lives in and the zone set-up.
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_memory_present_with_active_regions(int nid);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
void sparse_init(void);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size);
void free_area_init(unsigned long *zones_size);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      int context);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) __weak;
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                      unsigned long range_end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
unsigned long node_map_pfn_alignment(void);
int __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state);
int early_pfn_to_nid(unsigned long pfn);
void set_dma_reserve(unsigned long new_dma_reserve);
void set_pageblock_order(void);

extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;

// Hash tables sized from the amount of memory at boot.
#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift,
                              unsigned int *_hash_mask, unsigned long low_limit,
                              unsigned long high_limit);

__END_DECLS

#define alloc_bootmem(x) __alloc_bootmem((x), 64, BOOTMEM_DEFAULT_GOAL)
#define alloc_bootmem_nopanic(x) __alloc_bootmem_nopanic((x), 64, BOOTMEM_DEFAULT_GOAL)
#define alloc_bootmem_pages(x) __alloc_bootmem((x), PAGE_SIZE, BOOTMEM_DEFAULT_GOAL)
#define alloc_bootmem_node(pgdat, x) __alloc_bootmem_node((pgdat), (x), 64, BOOTMEM_DEFAULT_GOAL)
