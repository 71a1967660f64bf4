// The cache operations of DMA: the data-cache slots the cache set-up fills
// for the probed caches, and the SoC's read-ahead cache in front of memory,
// which a device's writes leave stale.
#include <karvo/types.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>

extern "C" {
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*_dma_cache_wback)(unsigned long start, unsigned long size);
void (*_dma_cache_inv)(unsigned long start, unsigned long size);

// Bit 8 of the core's first control register (at the base register's
// address bits 18-30) invalidates the whole read-ahead cache at once.
void orvn_inv_prefetch(unsigned long addr, unsigned long size)
{
    unsigned long cbr = (read_c0_qmips_cbr() & 0x7ffc0000u) | 0x80000000u;
    volatile u32 *ctrl = (volatile u32 *)cbr;
    *ctrl = *ctrl | 0x100u;
    (void)*ctrl;
}
}
