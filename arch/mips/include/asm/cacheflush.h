#pragma once
// Cache maintenance.  The routines are slots that the cache set-up fills for
// the probed caches; only the slots used so far are declared here.
#include <karvo/compiler.h>

__BEGIN_DECLS
// Makes freshly written instructions at a user address visible to fetch.
extern void (*flush_cache_sigtramp)(unsigned long addr);
__END_DECLS

__BEGIN_DECLS
// The whole data cache of this CPU, for kernel ranges newly mapped or about
// to be unmapped (the data cache may alias).
extern void (*__flush_cache_vmap)(void);
extern void (*__flush_cache_vunmap)(void);
// Data-cache maintenance of a kernel range for DMA.
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);
// Flushes a page-cache page before its entry at address goes in.
void __update_cache(unsigned long address, unsigned long pte);
// Invalidates the SoC's whole read-ahead cache; the range is not used.
void orvn_inv_prefetch(unsigned long addr, unsigned long size);
__END_DECLS

static inline void flush_cache_vmap(unsigned long start, unsigned long end)
{
    __flush_cache_vmap();
}

static inline void flush_cache_vunmap(unsigned long start, unsigned long end)
{
    __flush_cache_vunmap();
}
