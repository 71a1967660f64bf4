/*
 * Defines single-bit allocation flags and named unions of them, passed to allocators as one
 * unsigned mask; a flag is tested with & and dropped with & ~.
 */
#pragma once
// Allocation flags: what an allocator may do to satisfy a request.
#include <karvo/types.h>

// Every flag below is a distinct power of two, so no two share a bit.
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
// GFP_NOIO is only the two reclaim bits, GFP_NOFS adds __GFP_IO, and GFP_KERNEL adds __GFP_FS,
// each the previous plus one bit.
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_TEMPORARY (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)

// Pins each union to a fixed number, e.g. GFP_KERNEL is 0x400000 | 0x1000000 | 0x40 | 0x80 =
// 0x14000C0, so renumbering any bit breaks the build.
static_assert(GFP_KERNEL == 0x14000C0u && GFP_ATOMIC == 0x1080020u && GFP_USER == 0x14200C0u &&
                  GFP_NOFS == 0x1400040u && GFP_TEMPORARY == 0x14000D0u &&
                  GFP_KERNEL_ACCOUNT == 0x15000C0u && GFP_HIGHUSER_MOVABLE == 0x14200CAu,
              "the combinations are the allocator's documented values");
