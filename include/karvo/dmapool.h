#pragma once
// DMA pools: small, equally sized blocks of coherent memory for one device,
// cut from whole coherent allocations so that no block crosses a chosen
// boundary.  The pages stay with the pool until it is destroyed.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/list.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct device;

struct dma_pool {
    struct list_head pages; // newest first
    spinlock_t lock;        // guards the pages and their free chains; interrupts off
    size_t block_size;
    struct device *device;
    size_t alloc_bytes;     // per coherent allocation: block_size, at least a page
    size_t boundary;
    char name[32];
    struct list_head device_link; // in the device's list, under pools_lock
};

__BEGIN_DECLS
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                 size_t boundary);
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                  size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
__END_DECLS

static inline void *dma_pool_zalloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
