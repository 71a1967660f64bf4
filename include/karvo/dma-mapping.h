/*
 * Coherent allocation for a device tries two sources in order: first the device's declared
 * coherent memory, then the alloc hook of an operations table that get_dma_ops picks on each call.
 * dma_free_attrs keeps the same order, so the declared region is offered the buffer first and
 * anything it refuses reaches the table's free hook. The _coherent wrappers are the attribute-free
 * forms of the two calls.
 */
#pragma once
// DMA mapping: buffers handed to devices, and memory coherent between a
// device and the CPU, through the device's DMA operations table.
#include <karvo/compiler.h>
#include <karvo/device.h>
#include <karvo/gfp.h>
#include <asm/page.h>
#include <karvo/types.h>

struct page;
struct scatterlist;

enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Attribute bits of the mapping calls.
#define DMA_ATTR_NON_CONSISTENT (1UL << 3)
#define DMA_ATTR_SKIP_CPU_SYNC (1UL << 5)

// Every hook takes the device first. The inline helpers below test alloc and free for null before
// calling them, so a table may leave those two empty.
struct dma_map_ops {
    void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
    void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
    int (*mmap)(struct device *dev, void *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                unsigned long attrs);
    int (*get_sgtable)(struct device *dev, void *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                       unsigned long attrs);
    dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset, size_t size,
                           enum dma_data_direction dir, unsigned long attrs);
    void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
                       unsigned long attrs);
    int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                  unsigned long attrs);
    void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                     unsigned long attrs);
    dma_addr_t (*map_resource)(struct device *dev, phys_addr_t phys_addr, size_t size,
                               enum dma_data_direction dir, unsigned long attrs);
    void (*unmap_resource)(struct device *dev, dma_addr_t dma_handle, size_t size,
                           enum dma_data_direction dir, unsigned long attrs);
    void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                enum dma_data_direction dir);
    void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                   enum dma_data_direction dir);
    void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir);
    void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
                               enum dma_data_direction dir);
    int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
    int (*dma_supported)(struct device *dev, u64 mask);
    int (*set_dma_mask)(struct device *dev, u64 mask);
    int is_phys;
};
// Seventeen function pointers and one int, each four bytes on this 32-bit target, make 72 bytes,
// so adding a member breaks this check.
static_assert(sizeof(struct dma_map_ops) == 18 * 4, "the operations table is 18 words");

__BEGIN_DECLS
// The architecture's table, for devices without one of their own.
extern const struct dma_map_ops *mips_dma_map_ops;

void dma_cache_sync(struct device *dev, void *vaddr, size_t size, enum dma_data_direction direction);

// The device's declared coherent memory (the device core's, weak until it
// is linked in): 1 when the region handled the request.
int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret) __weak;
int dma_release_from_coherent(struct device *dev, int order, void *vaddr) __weak;
__END_DECLS

static inline const struct dma_map_ops *get_dma_ops(struct device *dev)
{
    // A null dev is accepted and gets the architecture's table, and so does a device whose dma_ops
    // is unset.
    if (dev && dev->dma_ops)
        return dev->dma_ops;
    return mips_dma_map_ops;
}

static inline void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag,
                                    unsigned long attrs)
{
    void *cpu_addr;

    // Being weak, dma_alloc_from_coherent has a null address when the device core is not linked
    // in, so the address is tested before the call. Any nonzero return makes cpu_addr the result
    // and skips the table.
    if (dma_alloc_from_coherent && dma_alloc_from_coherent(dev, (ssize_t)size, dma_handle, &cpu_addr))
        return cpu_addr;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    // With no alloc hook the request fails with nullptr instead of calling through null.
    if (!ops->alloc)
        return nullptr;
    return ops->alloc(dev, size, dma_handle, flag, attrs);
}

static inline void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle,
                                  unsigned long attrs)
{
    // The region is released by page order, which get_order derives from size: with 4096-byte
    // pages, 5000 bytes gives order 1, two pages. A nonzero return means the region took vaddr
    // back, and the table's free hook must not also see it.
    if (dma_release_from_coherent && dma_release_from_coherent(dev, get_order(size), cpu_addr))
        return;
    const struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops->free)
        ops->free(dev, size, cpu_addr, dma_handle, attrs);
}

// Zero attributes are passed, so no DMA_ATTR_ bit reaches the hooks.
static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag)
{
    return dma_alloc_attrs(dev, size, dma_handle, flag, 0);
}

static inline void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
    dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}
