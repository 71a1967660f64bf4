#pragma once
// Memory pools: allocations that must not fail under memory pressure fall
// back on a reserve of preallocated elements, and sleepers wait for returns.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

typedef struct mempool {
    spinlock_t lock; // guards reserve_count and reserve; taken with interrupts off
    int reserve_target;
    int reserve_count;
    void **reserve; // a stack of elements
    void *cb_arg;
    mempool_alloc_t *alloc_cb;
    mempool_free_t *free_cb;
    struct wait_queue_head waiters;
} mempool_t;

__BEGIN_DECLS
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data, gfp_t gfp_mask, int nid);
[[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr);
void mempool_destroy(mempool_t *pool);
// Null only for callers that cannot sleep; the others wait and retry.
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

// Elements from a slab cache (pool_data is the cache).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
// kmalloc buffers (pool_data is the byte count).
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
// Page blocks (pool_data is the order).
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
__END_DECLS

static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)kc);
}

static inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}

static inline mempool_t *mempool_create_page_pool(int min_nr, int order)
{
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}
