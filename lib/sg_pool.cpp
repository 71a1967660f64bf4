// Pooled scatter-list chunks in five size classes, each backed by a reserve
// of two chunks, so that tables can be built where sleeping is not allowed.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/mempool.h>
#include <karvo/printk.h>
#include <karvo/scatterlist.h>
#include <karvo/slab.h>

namespace {

// One size class: size is the number of scatterlist entries per chunk. slab and pool stay null
// until sg_pool_init creates them, and go back to null on teardown.
struct sg_pool {
    size_t size;
    const char *name;
    struct kmem_cache *slab;
    mempool_t *pool;
};

// The name stringizes the entry count, so SP(8) gives an 8-entry class named "sgpool-8".
#define SP(x) {x, "sgpool-" #x, nullptr, nullptr}
struct sg_pool sg_pools[] = {SP(8), SP(16), SP(32), SP(64), SP(128)};
#undef SP

constexpr unsigned int sg_pool_count = sizeof(sg_pools) / sizeof(sg_pools[0]);
// Each mempool keeps this many elements preallocated, so an atomic allocation can still succeed
// when the slab has none to give.
constexpr int sg_pool_reserve = 2;

// 1-8 entries: class 0; else the class of the next power of two.
unsigned int sg_pool_index(unsigned int nents)
{
    BUG_ON(nents > SG_CHUNK_SIZE);
    if (nents <= 8)
        return 0;
    // Rounds up to a power of two and subtracts 3 for the 8-entry base class. For nents 9, nents −
    // 1 is 8 and clz is 28, so 4 − 3 gives class 1 (16 entries). For nents 17, nents − 1 is 16 and
    // clz is 27, giving class 2 (32 entries).
    return (unsigned int)(32 - __builtin_clz(nents - 1)) - 3;
}

void sg_pool_destroy_all()
{
    for (unsigned int i = 0; i < sg_pool_count; i++) {
        struct sg_pool *sgp = &sg_pools[i];

        // The null checks let this undo a partly finished sg_pool_init. The pool is destroyed
        // before the slab it draws from.
        if (sgp->pool)
            mempool_destroy(sgp->pool);
        if (sgp->slab)
            kmem_cache_destroy(sgp->slab);
        sgp->pool = nullptr;
        sgp->slab = nullptr;
    }
}

} // namespace

extern "C" {

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp)
{
    struct sg_pool *sgp = &sg_pools[sg_pool_index(nents)];
    return (struct scatterlist *)mempool_alloc(sgp->pool, gfp);
}

// nents must match the value used at allocation, so the chunk goes back to the pool it came from.
void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
    struct sg_pool *sgp = &sg_pools[sg_pool_index(nents)];
    mempool_free(sgl, sgp->pool);
}

void sg_free_table_chained(struct sg_table *table, bool first_chunk)
{
    // With the caller's first chunk and no more than one chunk of entries, nothing was taken from
    // the pools.
    if (first_chunk && table->orig_nents <= SG_CHUNK_SIZE)
        return;
    __sg_free_table(table, SG_CHUNK_SIZE, first_chunk, sg_pool_free);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk)
{
    BUG_ON(!nents);

    // The table fits in the caller's chunk, so there is no pool allocation; only the counts and
    // entries are set up.
    if (first_chunk && nents <= (int)SG_CHUNK_SIZE) {
        table->nents = table->orig_nents = (unsigned int)nents;
        sg_init_table(table->sgl, (unsigned int)nents);
        return 0;
    }

    // GFP_ATOMIC keeps the allocation from sleeping, and the pool reserves cover short slab
    // shortages.
    int ret = __sg_alloc_table(table, (unsigned int)nents, SG_CHUNK_SIZE, first_chunk, GFP_ATOMIC,
                               sg_pool_alloc);
    // Releases the chunks that were chained before the failure.
    if (unlikely(ret))
        sg_free_table_chained(table, (bool)first_chunk);
    return ret;
}

int __init sg_pool_init(void)
{
    for (unsigned int i = 0; i < sg_pool_count; i++) {
        struct sg_pool *sgp = &sg_pools[i];
        size_t size = sgp->size * sizeof(struct scatterlist);

        sgp->slab = kmem_cache_create(sgp->name, size, 0, CF_HWALIGN, nullptr);
        if (!sgp->slab) {
            printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp->name);
            // Any failure tears down every class, including those already created.
            goto cleanup_sdb;
        }
        sgp->pool = mempool_create_slab_pool(sg_pool_reserve, sgp->slab);
        if (!sgp->pool) {
            printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp->name);
            goto cleanup_sdb;
        }
    }
    return 0;

cleanup_sdb:
    sg_pool_destroy_all();
    return -ENOMEM;
}

void sg_pool_exit(void)
{
    sg_pool_destroy_all();
}

} // extern "C"

device_initcall(sg_pool_init);
