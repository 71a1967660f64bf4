// DMA mapping for devices that do not snoop the caches: every mapping writes
// back or invalidates the data cache for its direction, every completion seen
// by the CPU invalidates the SoC's read-ahead cache, bus addresses are
// physical addresses, and coherent buffers are used through an uncached
// mapping of the board's window.
#include <karvo/bug.h>
#include <karvo/dma-mapping.h>
#include <karvo/init.h>
#include <karvo/mm.h>
#include <karvo/scatterlist.h>
#include <karvo/string.h>
#include <asm/cacheflush.h>
#include <asm/dma-coherence.h>
#include <asm/page.h>

static unsigned long dma_addr_to_virt(dma_addr_t dma_addr)
{
    // Bus addresses are physical addresses, so __va gives the linear kernel address.
    return (unsigned long)__va(dma_addr);
}

// The cache rule of a direction for a kernel range.
static void __dma_sync_virtual(void *addr, size_t size, enum dma_data_direction direction)
{
    // To the device: write back. From the device: invalidate. Bidirectional: both. Any other
    // direction stops the kernel.
    switch (direction) {
    case DMA_TO_DEVICE:
        _dma_cache_wback((unsigned long)addr, size);
        break;
    case DMA_FROM_DEVICE:
        _dma_cache_inv((unsigned long)addr, size);
        break;
    case DMA_BIDIRECTIONAL:
        _dma_cache_wback_inv((unsigned long)addr, size);
        break;
    default:
        BUG();
    }
}

static void __dma_sync(struct page *page, unsigned long offset, size_t size, enum dma_data_direction direction)
{
    // The page must have a linear kernel address for page_address.
    __dma_sync_virtual((char *)page_address(page) + offset, size, direction);
}

// What the CPU sees after a transfer may still sit in the read-ahead cache.
extern "C" void plat_unmap_dma_mem(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction direction)
{
    // A transfer to the device leaves memory unchanged, so the read-ahead cache only needs
    // invalidating for the other directions.
    if (direction != DMA_TO_DEVICE)
        orvn_inv_prefetch(dma_addr, size);
}

static void *mips_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                                     unsigned long attrs)
{
    // Zone flags are dropped and the allocation is told not to retry hard.
    gfp = (gfp & ~(GFP_DMA | __GFP_HIGHMEM | GFP_DMA32)) | __GFP_NORETRY;
    unsigned int order = (unsigned int)get_order(size);

    // Cached linear pages are returned as they are; the caller keeps them coherent with
    // dma_cache_sync.
    if (attrs & DMA_ATTR_NON_CONSISTENT) {
        void *ret = (void *)__get_free_pages(gfp, order);
        if (ret) {
            memset(ret, 0, size);
            *dma_handle = (dma_addr_t)__pa(ret);
        }
        return ret;
    }

    struct page *page = alloc_pages(gfp, order);
    if (!page)
        return nullptr;

    void *ret = page_address(page);
    memset(ret, 0, size);
    *dma_handle = (dma_addr_t)page_to_phys(page);
    // The zeroes are written back and the cached lines dropped before the buffer is used through
    // the uncached mapping.
    _dma_cache_wback_inv((unsigned long)ret, size);

    void *uncached;
    // A nonzero return means failure: the pages are freed and null is returned.
    if (orvn_map_coherent(dev, ret, PAGE_ALIGN(size), &uncached, gfp)) {
        __free_pages(page, order);
        return nullptr;
    }
    return uncached;
}

static void mips_dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
                                   unsigned long attrs)
{
    unsigned int order = (unsigned int)get_order(size);

    // Drops any read-ahead of the buffer before its pages are freed.
    plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);

    if (attrs & DMA_ATTR_NON_CONSISTENT) {
        if (vaddr)
            free_pages((unsigned long)vaddr, order);
        return;
    }
    // The uncached mapping is of the pages at the bus (physical) address.
    orvn_unmap_coherent(vaddr);
    // The pages are found from the bus address, since vaddr is the uncached alias.
    __free_pages(virt_to_page(__va(dma_handle)), order);
}

static dma_addr_t mips_dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                                    enum dma_data_direction direction, unsigned long attrs)
{
    // Syncs unless told to skip, and returns the physical address plus offset.
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC))
        __dma_sync(page, offset, size, direction);
    return (dma_addr_t)page_to_phys(page) + offset;
}

static void mips_dma_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size,
                                enum dma_data_direction direction, unsigned long attrs)
{
    plat_unmap_dma_mem(dev, dma_addr, size, direction);
}

static int mips_dma_map_sg(struct device *dev, struct scatterlist *sglist, int nents,
                           enum dma_data_direction direction, unsigned long attrs)
{
    struct scatterlist *sg;
    int i;

    // Each entry is synced and given its physical address. Entries are never merged, so nents is
    // returned unchanged.
    for_each_sg(sglist, sg, nents, i) {
        if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC))
            __dma_sync(sg_page(sg), sg->offset, sg->length, direction);
        sg->dma_address = (dma_addr_t)page_to_phys(sg_page(sg)) + sg->offset;
    }
    return nents;
}

static void mips_dma_unmap_sg(struct device *dev, struct scatterlist *sglist, int nhwentries,
                              enum dma_data_direction direction, unsigned long attrs)
{
    struct scatterlist *sg;
    int i;

    for_each_sg(sglist, sg, nhwentries, i) {
        // Only device-written data are re-invalidated in the data cache. plat_unmap_dma_mem runs
        // for every entry and itself skips transfers to the device.
        if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC) && direction != DMA_TO_DEVICE)
            __dma_sync(sg_page(sg), sg->offset, sg->length, direction);
        plat_unmap_dma_mem(dev, sg->dma_address, sg->length, direction);
    }
}

// Replaced at boot by the board's, which invalidates the read-ahead cache.
static void mips_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
                                         enum dma_data_direction direction)
{
}

static void mips_dma_sync_single_for_device(struct device *dev, dma_addr_t dma_handle, size_t size,
                                            enum dma_data_direction direction)
{
    // Converts the bus address to a page through the linear address; the low bits give the offset.
    __dma_sync(virt_to_page((void *)dma_addr_to_virt(dma_handle)), dma_handle & ~PAGE_MASK, size, direction);
}

static void mips_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sglist, int nelems,
                                     enum dma_data_direction direction)
{
}

static void mips_dma_sync_sg_for_device(struct device *dev, struct scatterlist *sglist, int nelems,
                                        enum dma_data_direction direction)
{
    struct scatterlist *sg;
    int i;

    for_each_sg(sglist, sg, nelems, i)
        __dma_sync(sg_page(sg), sg->offset, sg->length, direction);
}

// Every mapping succeeds: bus addresses are physical addresses.
static int mips_dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    return 0;
}

static int mips_dma_supported(struct device *dev, u64 mask)
{
    // Accepts any mask covering at least the low 24 address bits.
    return mask >= 0x00ffffffULL;
}

static void orvn_dma_sync_single_for_cpu(struct device *dev, dma_addr_t dma_handle, size_t size,
                                         enum dma_data_direction direction)
{
    // The board's CPU-side sync: it invalidates only the read-ahead cache.
    plat_unmap_dma_mem(dev, dma_handle, size, direction);
}

static void orvn_dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sglist, int nelems,
                                     enum dma_data_direction direction)
{
    struct scatterlist *sg;
    int i;

    for_each_sg(sglist, sg, nelems, i)
        plat_unmap_dma_mem(dev, sg->dma_address, sg->length, direction);
}

void dma_cache_sync(struct device *dev, void *vaddr, size_t size, enum dma_data_direction direction)
{
    // DMA_NONE is rejected here, before __dma_sync_virtual.
    BUG_ON(direction == DMA_NONE);
    __dma_sync_virtual(vaddr, size, direction);
}

extern "C" {
// sync_single_for_cpu and sync_sg_for_cpu are replaced by orvn_setup_dma_ops at core_initcall
// time.
struct dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .map_resource = nullptr,
    .unmap_resource = nullptr,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
    .set_dma_mask = nullptr,
    .is_phys = 0,
};

const struct dma_map_ops *mips_dma_map_ops = &mips_default_dma_map_ops;
}

// Before any driver maps memory: the CPU-side syncs become the board's.
extern "C" int __init orvn_setup_dma_ops(void)
{
    // Writes through the const pointer into mips_default_dma_map_ops; this works because that
    // object is not itself const.
    struct dma_map_ops *ops = const_cast<struct dma_map_ops *>(mips_dma_map_ops);
    ops->sync_single_for_cpu = orvn_dma_sync_single_for_cpu;
    ops->sync_sg_for_cpu = orvn_dma_sync_sg_for_cpu;
    return 0;
}
core_initcall(orvn_setup_dma_ops);

extern "C" int __init mips_dma_init(void)
{
    return 0;
}
fs_initcall(mips_dma_init);
