#pragma once
// Allocation flags: what an allocator may do to satisfy a request.
#include <karvo/types.h>

#define GFP_DMA 0x1u
#define __GFP_HIGHMEM 0x2u
#define GFP_DMA32 0x4u
#define __GFP_MOVABLE 0x8u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_MEMALLOC 0x2000u
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u
#define __GFP_NOMEMALLOC 0x10000u
#define __GFP_HARDWALL 0x20000u
#define __GFP_THISNODE 0x40000u
#define __GFP_ATOMIC 0x80000u
#define __GFP_ACCOUNT 0x100000u
#define __GFP_NOTRACK 0x200000u
#define __GFP_DIRECT_RECLAIM 0x400000u
#define __GFP_WRITE 0x800000u
#define __GFP_KSWAPD_RECLAIM 0x1000000u
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_TEMPORARY (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)

static_assert(GFP_KERNEL == 0x14000C0u && GFP_ATOMIC == 0x1080020u && GFP_USER == 0x14200C0u &&
                  GFP_NOFS == 0x1400040u && GFP_TEMPORARY == 0x14000D0u &&
                  GFP_KERNEL_ACCOUNT == 0x15000C0u && GFP_HIGHUSER_MOVABLE == 0x14200CAu,
              "the combinations are the allocator's documented values");

#define __GFP_BITS_SHIFT 25
#define __GFP_BITS_MASK ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

// The zone bits, and the highest usable zone for each of their 16
// combinations, one bit each: only __GFP_HIGHMEM with __GFP_MOVABLE may use
// the Movable zone.
#define GFP_ZONEMASK (GFP_DMA | __GFP_HIGHMEM | GFP_DMA32 | __GFP_MOVABLE)
#define GFP_ZONE_TABLE 0x400u
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3

// What a boot-time mask keeps: no reclaim, no I/O, no filesystem calls.
#define GFP_BOOT_MASK (__GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS))
static_assert(GFP_BOOT_MASK == 0xBFFF3Fu);

struct page;
struct zonelist;
struct zone;
struct page_frag_cache;

#include <karvo/mmzone.h>
#include <karvo/nodemask.h>

__BEGIN_DECLS

extern gfp_t gfp_allowed_mask;
extern int page_group_by_mobility_disabled;

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                    nodemask_t *nodemask);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_hot_cold_page(struct page *page, bool cold);
void free_hot_cold_page_list(struct list_head *list, bool cold);

void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);

void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
__printf(2, 3) void warn_alloc(gfp_t gfp_mask, const char *fmt, ...);

void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);

void page_alloc_init(void);
void page_alloc_init_late(void);
void setup_per_cpu_pageset(void);

__END_DECLS

static inline int gfp_zone(gfp_t flags)
{
    return (int)((GFP_ZONE_TABLE >> (flags & GFP_ZONEMASK)) & 1);
}

static inline int gfpflags_to_migratetype(gfp_t gfp_flags)
{
    if (unlikely(page_group_by_mobility_disabled))
        return 0; // Unmovable
    return (int)((gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

static inline bool gfpflags_allow_blocking(gfp_t gfp_flags)
{
    return (gfp_flags & __GFP_DIRECT_RECLAIM) != 0;
}

static inline struct page *__alloc_pages(gfp_t gfp_mask, unsigned int order, int nid)
{
    return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
}

static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages(gfp_mask, order, 0);
}

static inline struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages(gfp_mask, order, nid);
}

#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
