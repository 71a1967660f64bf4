// Memory pools: a reserve of reserve_target elements that is handed out only
// when the element allocator fails, and refilled by the frees that find it
// short.  Sleeping allocators wait for such a free, but try the allocator
// again at least every five seconds: they never give up.
#include <karvo/mempool.h>

#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/wait.h>
#include <asm/barrier.h>

static void add_element(mempool_t *pool, void *element) __requires(pool->lock)
{
    BUG_ON(pool->reserve_count >= pool->reserve_target);
    pool->reserve[pool->reserve_count++] = element;
}

static void *remove_element(mempool_t *pool) __requires(pool->lock)
{
    BUG_ON(pool->reserve_count <= 0);
    return pool->reserve[--pool->reserve_count];
}

void mempool_destroy(mempool_t *pool) __no_thread_safety_analysis
{
    if (unlikely(!pool))
        return;
    while (pool->reserve_count) {
        void *element = remove_element(pool);
        pool->free_cb(element, pool->cb_arg);
    }
    kfree(pool->reserve);
    kfree(pool);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                               gfp_t gfp_mask, int node_id) __no_thread_safety_analysis
{
    mempool_t *pool = (mempool_t *)kzalloc_node(sizeof(*pool), gfp_mask, node_id);
    if (!pool)
        return nullptr;

    pool->reserve = (void **)kmalloc_array(min_nr, sizeof(void *), gfp_mask);
    if (!pool->reserve) {
        kfree(pool);
        return nullptr;
    }
    spin_lock_init(&pool->lock);
    init_waitqueue_head(&pool->waiters);
    pool->reserve_target = min_nr;
    pool->cb_arg = pool_data;
    pool->alloc_cb = alloc_fn;
    pool->free_cb = free_fn;

    while (pool->reserve_count < pool->reserve_target) {
        void *element = pool->alloc_cb(gfp_mask, pool->cb_arg);
        if (unlikely(!element)) {
            mempool_destroy(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
    unsigned long flags;

    BUG_ON(new_min_nr <= 0);

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->reserve_target) {
        while (new_min_nr < pool->reserve_count) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free_cb(element, pool->cb_arg);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->reserve_target = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    void **new_reserve = (void **)kmalloc_array(new_min_nr, sizeof(void *), GFP_KERNEL);
    if (!new_reserve)
        return -ENOMEM;

    spin_lock_irqsave(&pool->lock, flags);
    if (unlikely(new_min_nr <= pool->reserve_target)) {
        // Another resize got there first.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_reserve);
        return 0;
    }
    memcpy(new_reserve, pool->reserve, pool->reserve_count * sizeof(void *));
    kfree(pool->reserve);
    pool->reserve = new_reserve;
    pool->reserve_target = new_min_nr;

    while (pool->reserve_count < pool->reserve_target) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc_cb(GFP_KERNEL, pool->cb_arg);
        if (!element)
            return 0; // later frees fill the reserve up
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->reserve_count < pool->reserve_target) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free_cb(element, pool->cb_arg);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    unsigned long flags;

    // Never the emergency reserves, no retry loops, no failure reports: the
    // pool's own reserve is the fallback.
    gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

    for (;;) {
        void *element = pool->alloc_cb(gfp_temp, pool->cb_arg);
        if (likely(element))
            return element;

        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->reserve_count)) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Pairs with the read barrier in mempool_free.
            smp_wmb();
            return element;
        }

        // The reserve is empty: first try the allocator with every bit.
        if (gfp_temp != gfp_mask) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp_mask;
            continue;
        }

        if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }

        // A free refills the reserve and wakes us; or the allocator may
        // work again after a while.
        struct wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait_event(&pool->waiters, &wait, STATE_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(5 * HZ);
        finish_wait(&pool->waiters, &wait);
    }
}

void mempool_free(void *element, mempool_t *pool)
{
    unsigned long flags;

    if (unlikely(!element))
        return;

    // Pairs with the write barrier in mempool_alloc: a CPU that emptied the
    // reserve is seen to have done so.
    smp_rmb();
    if (unlikely(pool->reserve_count < pool->reserve_target)) {
        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->reserve_count < pool->reserve_target)) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Without the scheduler nobody can be sleeping here.
            if (__wake_up)
                wake_up(&pool->waiters);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free_cb(element, pool->cb_arg);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free((struct kmem_cache *)pool_data, element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
    return kmalloc((size_t)pool_data, gfp_mask);
}

void mempool_kfree(void *element, void *pool_data)
{
    kfree(element);
}

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}

void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages((struct page *)element, (unsigned int)(long)pool_data);
}
