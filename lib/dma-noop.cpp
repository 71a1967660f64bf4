// Identity DMA operations: bus addresses are physical addresses, so mapping
// is arithmetic and nothing ever fails.  Direction and attributes play no
// part.
#include <asm/page.h>
#include <karvo/bug.h>
#include <karvo/dma-mapping.h>
#include <karvo/dma-noop.h>
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/scatterlist.h>

extern "C" {

// Allocates whole pages: get_order rounds size up to a power-of-two number of pages. The handle is
// the physical address of the first page. On failure, null is returned and *dma_handle is left
// untouched.
void *dma_noop_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    void *ret = (void *)__get_free_pages(gfp, (unsigned int)get_order(size));
    if (ret)
        *dma_handle = (dma_addr_t)__pa(ret);
    return ret;
}

void dma_noop_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
    // size must match the one given to dma_noop_alloc, so that get_order yields the same order
    // that was allocated.
    free_pages((unsigned long)cpu_addr, (unsigned int)get_order(size));
}

dma_addr_t dma_noop_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                             enum dma_data_direction dir, unsigned long attrs)
{
    // The bus address is the page's physical address plus offset. size plays no part.
    return (dma_addr_t)page_to_phys(page) + offset;
}

int dma_noop_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
                    unsigned long attrs)
{
    struct scatterlist *sg;
    int i;

    for_each_sg(sgl, sg, nents, i) {
        // Every entry must have a page. Only dma_address is written, and all nents entries are
        // reported as mapped.
        BUG_ON(!sg_page(sg));
        sg->dma_address = (dma_addr_t)page_to_phys(sg_page(sg)) + sg->offset;
    }
    return nents;
}

int dma_noop_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    // Always 0, since no mapping here can fail.
    return 0;
}

int dma_noop_supported(struct device *dev, u64 mask)
{
    // Every mask is accepted, whatever its width.
    return 1;
}

const struct dma_map_ops dma_noop_ops = {
    .alloc = dma_noop_alloc,
    .free = dma_noop_free,
    .map_page = dma_noop_map_page,
    .map_sg = dma_noop_map_sg,
    .mapping_error = dma_noop_mapping_error,
    .dma_supported = dma_noop_supported,
};

} // extern "C"
