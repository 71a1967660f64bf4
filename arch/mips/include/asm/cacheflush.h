#pragma once
// Cache maintenance.  The routines are slots that the cache set-up fills for
// the probed caches; callers go through the slots.
#include <karvo/compiler.h>

struct mm_struct;
struct vm_area_struct;
struct page;

__BEGIN_DECLS
extern void (*flush_cache_all)(void);
extern void (*__flush_cache_all)(void);
extern void (*flush_cache_mm)(struct mm_struct *mm);
extern void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
// Makes freshly written instructions in a kernel range visible to fetch.
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*__flush_cache_vmap)(void);
extern void (*__flush_cache_vunmap)(void);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
// Makes freshly written instructions at a user address visible to fetch.
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)(void);
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*flush_data_cache_page)(unsigned long addr);
// Data-cache maintenance of a kernel range for DMA.
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

void cpu_cache_init(void);
void r4k_cache_init(void);

// Page-cache coherence through the D-cache-dirty mark.
void __flush_dcache_page(struct page *page);
void __flush_anon_page(struct page *page, unsigned long vmaddr);
void __update_cache(unsigned long address, unsigned long pte);

// Temporary kernel mappings at a user address's colour.
void *kmap_coherent(struct page *page, unsigned long addr);
void kunmap_coherent(void);

extern unsigned long shm_align_mask;
extern unsigned long icache_size, dcache_size, scache_size;

// What the board's sysfs attributes report of the caches.
struct orvn_cache_info {
    int max_writeback;
    int max_writethrough;
    int prefetch_enabled;
};
void orvn_get_cache_info(struct orvn_cache_info *info);

// The SoC's read-ahead cache in front of memory: always the whole of it.
void orvn_inv_prefetch(unsigned long addr, unsigned long size);
int orvn_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
__END_DECLS

static inline void flush_cache_vmap(unsigned long start, unsigned long end)
{
    __flush_cache_vmap();
}

static inline void flush_cache_vunmap(unsigned long start, unsigned long end)
{
    __flush_cache_vunmap();
}
