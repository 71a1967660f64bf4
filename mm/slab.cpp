// The slab engine: per-CPU object arrays in front of one node's slab lists.
//
// Almost every allocation and free is a pop or push on this CPU's array with
// interrupts off and no lock.  An empty array refills from the node's shared
// array, then from partially used slabs, then from free slabs, and finally
// from a new slab; a full array hands its oldest objects to the shared array
// or back to their slabs.  Free slabs beyond the node's free ceiling go back
// to the page allocator at once; the reaper trims idle arrays and free slabs.
//
// A slab is 2^order pages: an optional colour gap, objperslab slots of
// slot_size bytes, and a free-index array of one byte per slot that lives at
// the end of the block, in a separate object (CF_OFF_SLAB) or inside a free
// object of the slab itself (CF_OBJ_INDEX).  Its head page records the first
// slot (mapping), the index array (index), the objects in use (_mapcount),
// the cache (private_data) and its place on a list (lru).
//
// Locks: slab_mutex, then a node's lock (always with interrupts off).
#include "slab.h"

#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/memcontrol.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/swap.h>
#include <karvo/vmstat.h>
#include <karvo/workqueue.h>
#include <net/sock.h>

#include "boot_mutex.h"

// An array not used since the reaper last looked refills at most this many.
#define BATCHREFILL_LIMIT 16
// Free-index entries are bytes.
#define SLAB_OBJ_MAX_NUM 255
#define SLAB_OBJ_MIN_SIZE 16
#define SLAB_MAX_ORDER 10
// More than 32 MiB of memory lets slabs be two pages.
#define SLAB_MAX_ORDER_HI 1
#define REAPTIMEOUT_AC (2 * HZ)
#define REAPTIMEOUT_NODE (4 * HZ)
#define BOOT_CPUCACHE_ENTRIES 1

// Bits a slab request may never carry, and those it keeps of its caller's.
#define GFP_SLAB_BUG_MASK (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK)
#define GFP_SLAB_KEEP_MASK                                                                         \
    (__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | \
     __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE | __GFP_ATOMIC |          \
     __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

extern "C" {
int slab_max_order;
bool slab_max_order_set;
int use_alien_caches = 1;

// The nodes of "kmem_cache" and "kmalloc-node" before kmalloc can make any.
struct slab_node init_kmem_cache_node[2];
struct kmem_cache kmem_cache_boot;

DEFINE_PER_CPU(struct delayed_work, slab_reap_work);
}

#define INIT_NODE_KMEM_CACHE 0
#define INIT_NODE_KMALLOC_NODE 1
#define KMALLOC_NODE_INDEX KMALLOC_SHIFT_LOW

// ------------------------------------------------------------ slab pages

static inline void *slab_first_slot(const struct page *page)
{
    return (void *)page->mapping;
}

static inline u8 *slab_index_array(const struct page *page)
{
    return (u8 *)page->index;
}

static inline void set_slab_index_array(struct page *page, void *array)
{
    page->index = (unsigned long)array;
}

static inline unsigned int slab_taken(const struct page *page)
{
    return (unsigned int)page->_mapcount.counter;
}

static inline void set_slab_taken(struct page *page, unsigned int taken)
{
    page->_mapcount.counter = (int)taken;
}

static inline struct kmem_cache *slab_cache(const struct page *page)
{
    return (struct kmem_cache *)page->private_data;
}

// The reserve marker: the block came from the emergency reserves.
static inline bool slab_is_reserve(const struct page *page)
{
    return PageActive(page);
}

static inline struct kmem_cache *virt_to_cache(const void *obj)
{
    return slab_cache(virt_to_head_page(obj));
}

static inline void *index_to_obj(const struct kmem_cache *cache, const struct page *page, unsigned int idx)
{
    return (char *)slab_first_slot(page) + cache->slot_size * idx;
}

static inline unsigned int obj_to_index(const struct kmem_cache *cache, const struct page *page, const void *obj)
{
    u32 offset = (u32)((const char *)obj - (const char *)slab_first_slot(page));
    return reciprocal_divide(offset, cache->slot_divisor);
}

static inline bool obj_index_slab(const struct kmem_cache *cache)
{
    return cache->flags & CF_OBJ_INDEX;
}

static inline bool off_slab(const struct kmem_cache *cache)
{
    return cache->flags & CF_OFF_SLAB;
}

static inline struct cpu_array *cpu_array_get(struct kmem_cache *cachep)
{
    return this_cpu_ptr(cachep->cpu_arrays);
}

// --------------------------------------------------------- node records

static void slab_node_init(struct slab_node *n)
{
    spin_lock_init(&n->lock);
    INIT_LIST_HEAD(&n->partial_list);
    INIT_LIST_HEAD(&n->full_list);
    INIT_LIST_HEAD(&n->free_list);
    n->nr_slabs = 0;
    n->nr_free_slabs = 0;
    n->nr_free_objects = 0;
    n->free_ceiling = 0;
    n->next_colour = 0;
    n->shared_array = nullptr;
    n->remote_arrays = nullptr;
    n->reap_due = 0;
    n->free_list_used = 0;
}

// Caches are spread over the node reap period by their record's address.
static unsigned long first_reap_due(const struct kmem_cache *cachep)
{
    return jiffies_or_zero() + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
}

static unsigned int node_free_ceiling(const struct kmem_cache *cachep)
{
    return (1 + num_online_cpus()) * cachep->batchcount + cachep->objperslab;
}

static void init_cpu_array(struct cpu_array *ac, unsigned int limit, unsigned int batch)
{
    ac->count = 0;
    ac->limit = limit;
    ac->batchcount = batch;
    ac->used = 0;
}

static struct cpu_array __percpu *alloc_cpu_arrays(unsigned int entries, unsigned int batchcount)
{
    size_t size = sizeof(void *) * entries + sizeof(struct cpu_array);
    struct cpu_array __percpu *arrays = (struct cpu_array __percpu *)__alloc_percpu(size, sizeof(void *));
    unsigned int cpu;

    if (!arrays)
        return nullptr;
    for_each_possible_cpu(cpu)
        init_cpu_array(per_cpu_ptr(arrays, cpu), entries, batchcount);
    return arrays;
}

static struct cpu_array *alloc_shared_array(unsigned int entries, gfp_t gfp)
{
    struct cpu_array *ac = (struct cpu_array *)kmalloc(sizeof(*ac) + entries * sizeof(void *), gfp);
    if (ac)
        init_cpu_array(ac, entries, SHARED_ARRAY_BATCH);
    return ac;
}

// ------------------------------------------------- the slab page blocks

// Calls that stand for later subsystems: until their code is linked in, the
// boot CPU is the only one online, and that is what each fallback relies on.
static void slab_kick_all_cpus(void)
{
    if (kick_all_cpus_sync)
        kick_all_cpus_sync();
    else
        BUG_ON(num_online_cpus() > 1);
}

static void slab_synchronize_sched(void)
{
    if (synchronize_sched)
        synchronize_sched();
    else
        BUG_ON(num_online_cpus() > 1);
}

static void slab_on_each_cpu(smp_call_func_t func, void *info)
{
    if (on_each_cpu) {
        on_each_cpu(func, info, 1);
        return;
    }
    BUG_ON(num_online_cpus() > 1);
    local_irq_save_guard irqs_off;
    func(info);
}

static struct page *kmem_getpages(struct kmem_cache *cachep, gfp_t flags)
{
    flags |= cachep->page_gfp;
    if (cachep->flags & CF_RECLAIMABLE)
        flags |= __GFP_RECLAIMABLE;

    struct page *page = alloc_pages(flags | __GFP_NOTRACK, cachep->order);
    if (!page)
        return nullptr;

    if (kmem_accounting_on() && !is_root_cache(cachep) &&
        memcg_kmem_charge_memcg(page, flags, (int)cachep->order, cachep->owner_group)) {
        __free_pages(page, cachep->order);
        return nullptr;
    }

    long nr_pages = 1L << cachep->order;
    mod_zone_page_state(page_zone(page), (cachep->flags & CF_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                        nr_pages);
    __SetPageSlab(page);
    if (sk_memalloc_socks() && page_is_pfmemalloc(page))
        SetPageActive(page);
    return page;
}

static void kmem_freepages(struct kmem_cache *cachep, struct page *page)
{
    unsigned int order = cachep->order;
    long nr_freed = 1L << order;

    mod_zone_page_state(page_zone(page), (cachep->flags & CF_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                        -nr_freed);
    BUG_ON(!PageSlab(page));
    __ClearPageActive(page);
    __ClearPageSlab(page);
    page_mapcount_reset(page);
    page->mapping = nullptr;

    // Before the process code is in the image the boot thread has no task.
    struct task_struct *tsk = current;
    if (tsk && tsk->reclaim_state)
        tsk->reclaim_state->reclaimed_slab += nr_freed;

    if (kmem_accounting_on() && !is_root_cache(cachep))
        memcg_kmem_uncharge(page, (int)order);
    __free_pages(page, order);
}

// The slab is no longer a slab of this cache once a grace period has passed,
// so lockless readers never see another type there.
static void kmem_rcu_free(struct rcu_head *head)
{
    struct page *page = container_of((struct list_head *)head, struct page, lru);
    kmem_freepages(slab_cache(page), page);
}

static void slab_destroy(struct kmem_cache *cachep, struct page *page)
{
    void *index_array = slab_index_array(page);

    if (unlikely(cachep->flags & CF_RCU_FREE) && call_rcu_sched) {
        call_rcu_sched((struct rcu_head *)&page->lru, kmem_rcu_free);
    } else {
        // Without the RCU code there are no grace periods to wait for: the
        // slab goes at once, which holds only while the cache's lockless
        // readers cannot race with its frees (until RCU is in the image).
        if (cachep->flags & CF_RCU_FREE)
            call_missing("call_rcu_sched: an RCU-freed slab");
        kmem_freepages(cachep, page);
    }

    if (off_slab(cachep))
        kmem_cache_free(cachep->index_cache, index_array);
}

static void slabs_destroy(struct kmem_cache *cachep, struct list_head *list)
{
    for (struct page *page : list_entries_safe(list, &page::lru)) {
        list_del(&page->lru);
        slab_destroy(cachep, page);
    }
}

// ---------------------------------------------------------- object moves

static void *slab_get_obj(struct kmem_cache *cachep, struct page *page)
{
    unsigned int taken = slab_taken(page);
    void *objp = index_to_obj(cachep, page, slab_index_array(page)[taken]);
    set_slab_taken(page, taken + 1);
    return objp;
}

static void slab_put_obj(struct kmem_cache *cachep, struct page *page, void *objp)
{
    unsigned int objnr = obj_to_index(cachep, page, objp);
    unsigned int taken = slab_taken(page) - 1;

    set_slab_taken(page, taken);
    // A full slab with its array in an object has none: the object freed
    // first becomes it, and is handed out last.
    if (!slab_index_array(page))
        set_slab_index_array(page, objp);
    slab_index_array(page)[taken] = (u8)objnr;
}

static void fixup_slab_list(struct kmem_cache *cachep, struct slab_node *n, struct page *page)
{
    list_del(&page->lru);
    if (slab_taken(page) == cachep->objperslab) {
        list_add(&page->lru, &n->full_list);
        if (obj_index_slab(cachep))
            set_slab_index_array(page, nullptr);
    } else {
        list_add(&page->lru, &n->partial_list);
    }
}

// Skips reserve slabs for ordinary requests; see get_first_slab.
static struct page *get_valid_first_slab(struct slab_node *n, struct page *page, bool use_reserves)
{
    if (!page || use_reserves || !slab_is_reserve(page))
        return page;

    // Enough free objects around: the slab is ordinary again.
    if (n->nr_free_objects > n->free_ceiling) {
        ClearPageActive(page);
        return page;
    }

    list_del(&page->lru);
    if (!slab_taken(page)) {
        list_add_tail(&page->lru, &n->free_list);
        n->nr_free_slabs++;
    } else {
        list_add_tail(&page->lru, &n->partial_list);
    }

    for (struct page *p : list_entries(&n->partial_list, &page::lru)) {
        if (!slab_is_reserve(p))
            return p;
    }
    n->free_list_used = 1;
    for (struct page *p : list_entries(&n->free_list, &page::lru)) {
        if (!slab_is_reserve(p)) {
            n->nr_free_slabs--;
            return p;
        }
    }
    return nullptr;
}

// The slab the next objects come from: a partial one, else a free one.
static struct page *get_first_slab(struct slab_node *n, bool use_reserves)
{
    struct page *page = list_first_entry_or_null(&n->partial_list, struct page, lru);
    if (!page) {
        n->free_list_used = 1;
        page = list_first_entry_or_null(&n->free_list, struct page, lru);
        if (page)
            n->nr_free_slabs--;
    }
    if (sk_memalloc_socks())
        page = get_valid_first_slab(n, page, use_reserves);
    return page;
}

// Returns n objects to their slabs; wholly free slabs beyond the ceiling
// move to list for the caller to destroy once the lock is dropped.
static void free_block(struct kmem_cache *cachep, struct slab_node *n, void **objpp, int nr_objects,
                       struct list_head *list) __requires(n->lock)
{
    n->nr_free_objects += nr_objects;
    for (int i = 0; i < nr_objects; i++) {
        void *objp = objpp[i];
        struct page *page = virt_to_head_page(objp);

        list_del(&page->lru);
        slab_put_obj(cachep, page, objp);
        if (slab_taken(page) == 0) {
            list_add(&page->lru, &n->free_list);
            n->nr_free_slabs++;
        } else {
            // To the back: it collects more frees before it is used again.
            list_add_tail(&page->lru, &n->partial_list);
        }
    }

    while (n->nr_free_objects > n->free_ceiling && !list_empty(&n->free_list)) {
        struct page *page = list_last_entry(&n->free_list, struct page, lru);
        n->nr_free_objects -= cachep->objperslab;
        list_move(&page->lru, list);
        n->nr_free_slabs--;
        n->nr_slabs--;
    }
}

static int transfer_objects(struct cpu_array *to, struct cpu_array *from, unsigned int max)
{
    unsigned int nr = min(min(from->count, max), to->limit - to->count);
    if (!nr)
        return 0;
    memcpy(to->entries + to->count, from->entries + from->count - nr, sizeof(void *) * nr);
    from->count -= nr;
    to->count += nr;
    return (int)nr;
}

static int alloc_block(struct kmem_cache *cachep, struct cpu_array *ac, struct page *page, int batchcount)
{
    BUG_ON(slab_taken(page) >= cachep->objperslab);
    while (slab_taken(page) < cachep->objperslab && batchcount > 0) {
        ac->entries[ac->count++] = slab_get_obj(cachep, page);
        batchcount--;
    }
    return batchcount;
}

// --------------------------------------------------------- growing

// A new slab, not yet linked into the node.  Interrupts are enabled around
// the page allocation when it may reclaim.
static struct page *cache_grow_begin(struct kmem_cache *cachep, gfp_t flags)
{
    if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
        gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;
        flags &= ~GFP_SLAB_BUG_MASK;
        pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid_mask,
                &invalid_mask, flags, &flags);
        dump_stack();
    }
    gfp_t local_flags = flags & GFP_SLAB_KEEP_MASK;
    bool may_sleep = gfpflags_allow_blocking(local_flags);

    if (may_sleep)
        local_irq_enable();

    struct page *page = kmem_getpages(cachep, local_flags);
    if (!page)
        goto failed;

    {
        struct slab_node *n = cachep->node_rec;
        n->next_colour++;
        if (n->next_colour >= cachep->colours)
            n->next_colour = 0;
        unsigned int offset = n->next_colour * cachep->colour_step;

        char *addr = (char *)page_address(page);
        page->mapping = (struct address_space *)(addr + offset);
        set_slab_taken(page, 0);

        void *index_array;
        if (obj_index_slab(cachep)) {
            index_array = index_to_obj(cachep, page, cachep->objperslab - 1);
        } else if (off_slab(cachep)) {
            index_array = kmem_cache_alloc(cachep->index_cache, local_flags & ~(__GFP_HARDWALL | __GFP_THISNODE));
            if (!index_array) {
                kmem_freepages(cachep, page);
                goto failed;
            }
        } else {
            index_array = addr + (PAGE_SIZE << cachep->order) - cachep->index_size;
        }

        page->private_data = (unsigned long)cachep;
        set_slab_index_array(page, index_array);

        u8 *index = (u8 *)index_array;
        for (unsigned int i = 0; i < cachep->objperslab; i++) {
            if (cachep->constructor)
                cachep->constructor(index_to_obj(cachep, page, i));
            index[i] = (u8)i;
        }
    }

    if (may_sleep)
        local_irq_disable();
    return page;

failed:
    if (may_sleep)
        local_irq_disable();
    return nullptr;
}

static void cache_grow_end(struct kmem_cache *cachep, struct page *page)
{
    struct slab_node *n = cachep->node_rec;

    if (!page)
        return;

    INIT_LIST_HEAD(&page->lru);
    spin_lock(&n->lock);
    if (!slab_taken(page)) {
        list_add_tail(&page->lru, &n->free_list);
        n->nr_free_slabs++;
    } else {
        fixup_slab_list(cachep, n, page);
    }
    n->nr_slabs++;
    n->nr_free_objects += cachep->objperslab - slab_taken(page);
    spin_unlock(&n->lock);
}

// ---------------------------------------------------------- allocation

// One object straight from the node's first slab, reserve or not, for a
// request that may use the reserves.
static void *cache_alloc_from_reserves(struct kmem_cache *cachep, struct slab_node *n, gfp_t flags)
{
    if (!gfp_pfmemalloc_allowed(flags))
        return nullptr;

    spin_lock(&n->lock);
    struct page *page = get_first_slab(n, true);
    if (!page) {
        spin_unlock(&n->lock);
        return nullptr;
    }
    void *obj = slab_get_obj(cachep, page);
    n->nr_free_objects--;
    fixup_slab_list(cachep, n, page);
    spin_unlock(&n->lock);
    return obj;
}

static noinline void *cache_alloc_refill(struct kmem_cache *cachep, gfp_t flags)
{
    struct cpu_array *ac = cpu_array_get(cachep);
    struct slab_node *n = cachep->node_rec;
    int batchcount = (int)ac->batchcount;

    if (!ac->used && batchcount > BATCHREFILL_LIMIT)
        batchcount = BATCHREFILL_LIMIT;
    BUG_ON(ac->count > 0 || !n);

    struct cpu_array *shared = READ_ONCE(n->shared_array);
    if (!n->nr_free_objects && (!shared || !shared->count))
        goto direct_grow;

    spin_lock(&n->lock);
    shared = READ_ONCE(n->shared_array);
    if (shared && transfer_objects(ac, shared, (unsigned int)batchcount)) {
        shared->used = 1;
        goto alloc_done;
    }

    while (batchcount > 0) {
        struct page *page = get_first_slab(n, false);
        if (!page)
            break;
        batchcount = alloc_block(cachep, ac, page, batchcount);
        fixup_slab_list(cachep, n, page);
    }
    n->nr_free_objects -= ac->count;
alloc_done:
    spin_unlock(&n->lock);

direct_grow:
    if (unlikely(!ac->count)) {
        if (sk_memalloc_socks()) {
            void *obj = cache_alloc_from_reserves(cachep, n, flags);
            if (obj)
                return obj;
        }

        struct page *page = cache_grow_begin(cachep, flags & ~__GFP_NOFAIL);
        // The thread may have slept, and woken on the other CPU.
        ac = cpu_array_get(cachep);
        if (!ac->count && page)
            alloc_block(cachep, ac, page, batchcount);
        cache_grow_end(cachep, page);

        if (!ac->count)
            return nullptr;
    }
    ac->used = 1;
    return ac->entries[--ac->count];
}

static __always_inline void *__cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    struct cpu_array *ac = cpu_array_get(cachep);
    if (likely(ac->count)) {
        ac->used = 1;
        return ac->entries[--ac->count];
    }
    return cache_alloc_refill(cachep, flags);
}

// With accounting on, or for a zeroed object: the child cache, the clear.
static noinline void *slab_alloc_full(struct kmem_cache *cachep, gfp_t flags)
{
    void *objp;
    unsigned long save_flags;

    bool accounted = kmem_accounting_on() && ((flags & __GFP_ACCOUNT) || (cachep->flags & CF_ACCOUNT));
    if (accounted) {
        cachep = memcg_kmem_get_cache(cachep);
        if (unlikely(!cachep))
            return nullptr;
    }

    local_irq_save(save_flags);
    objp = __cache_alloc(cachep, flags);
    local_irq_restore(save_flags);
    __builtin_prefetch(objp, 1);

    if (unlikely(flags & __GFP_ZERO) && objp)
        memset(objp, 0, cachep->obj_size);
    if (accounted)
        memcg_kmem_put_cache(cachep);
    return objp;
}

// An object off this CPU's array.  Anything else (an empty array, a zeroed
// object, accounting) takes the full path, which disables interrupts again.
static __always_inline void *slab_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    flags &= gfp_allowed_mask;
    // Only an image with memory cgroups can account: the full path asks
    // them, so the fast path makes no call.
    if (unlikely((flags & __GFP_ZERO) || memcg_kmem_enabled))
        return slab_alloc_full(cachep, flags);

    unsigned long save_flags;
    local_irq_save(save_flags);
    struct cpu_array *ac = cpu_array_get(cachep);
    if (unlikely(!ac->count)) {
        local_irq_restore(save_flags);
        return slab_alloc_full(cachep, flags);
    }
    ac->used = 1;
    void *objp = ac->entries[--ac->count];
    local_irq_restore(save_flags);
    __builtin_prefetch(objp, 1);
    return objp;
}

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    return slab_alloc(cachep, flags);
}

static noinline void *kmalloc_by_slab(size_t size, gfp_t flags)
{
    struct kmem_cache *cachep = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(cachep)))
        return cachep;
    return slab_alloc(cachep, flags);
}

// The small sizes are looked up here rather than through kmalloc_slab.
void *__kmalloc(size_t size, gfp_t flags)
{
    if (unlikely(size - 1 >= 192))
        return kmalloc_by_slab(size, flags);
    struct kmem_cache *cachep = kmalloc_caches[size_index[(size - 1) / 8]];
    // None yet before the kmalloc caches are made.
    if (unlikely(!cachep))
        return nullptr;
    return slab_alloc(cachep, flags);
}

// The caller is not recorded: there is no allocation tracing.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return __kmalloc(size, flags);
}

// -------------------------------------------------------------- freeing

static void cache_flusharray(struct kmem_cache *cachep, struct cpu_array *ac)
{
    struct slab_node *n = cachep->node_rec;
    unsigned int batchcount = ac->batchcount;
    LIST_HEAD(list);

    spin_lock(&n->lock);
    struct cpu_array *shared = n->shared_array;
    if (shared && shared->limit > shared->count) {
        unsigned int room = shared->limit - shared->count;
        if (batchcount > room)
            batchcount = room;
        memcpy(&shared->entries[shared->count], ac->entries, sizeof(void *) * batchcount);
        shared->count += batchcount;
    } else {
        free_block(cachep, n, ac->entries, (int)batchcount, &list);
    }
    spin_unlock(&n->lock);
    slabs_destroy(cachep, &list);

    ac->count -= batchcount;
    memmove(ac->entries, &ac->entries[batchcount], sizeof(void *) * ac->count);
}

// Reserve objects go straight back to their slab, so that ordinary requests
// never get them from an array.
static void cache_free_to_reserve(struct kmem_cache *cachep, void *objp)
{
    struct slab_node *n = cachep->node_rec;
    LIST_HEAD(list);

    spin_lock(&n->lock);
    free_block(cachep, n, &objp, 1, &list);
    spin_unlock(&n->lock);
    slabs_destroy(cachep, &list);
}

static __always_inline void __cache_free(struct kmem_cache *cachep, void *objp)
{
    struct cpu_array *ac = cpu_array_get(cachep);

    if (unlikely(ac->count >= ac->limit))
        cache_flusharray(cachep, ac);

    if (sk_memalloc_socks() && unlikely(slab_is_reserve(virt_to_head_page(objp)))) {
        cache_free_to_reserve(cachep, objp);
        return;
    }
    ac->entries[ac->count++] = objp;
}

// Interrupts off: the object onto this CPU's array when it has room and no
// reserve object can be in play; false leaves the rest to cache_free_full.
static __always_inline bool cache_free_fast(struct kmem_cache *cachep, void *objp)
{
    struct cpu_array *ac = cpu_array_get(cachep);
    if (unlikely(ac->count >= ac->limit || sk_memalloc_socks()))
        return false;
    ac->entries[ac->count++] = objp;
    return true;
}

// A full array or the reserves: with interrupts off again, as a whole.
static noinline void cache_free_full(struct kmem_cache *cachep, void *objp)
{
    unsigned long flags;
    local_irq_save(flags);
    __cache_free(cachep, objp);
    local_irq_restore(flags);
}

// The cache an object really belongs to, when children may hold it.
static struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x)
{
    if (!kmem_accounting_on())
        return s;

    struct kmem_cache *cachep = virt_to_cache(x);
    if (likely(cachep == s || (!is_root_cache(cachep) && cachep->parent_cache == s)))
        return cachep;

    pr_err("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name, cachep->name);
    WARN_ON_ONCE(1);
    return s;
}

void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
    unsigned long flags;

    cachep = cache_from_obj(cachep, objp);
    local_irq_save(flags);
    bool done = cache_free_fast(cachep, objp);
    local_irq_restore(flags);
    if (unlikely(!done))
        cache_free_full(cachep, objp);
}

void kfree(const void *objp)
{
    unsigned long flags;

    if (unlikely(ZERO_OR_NULL_PTR(objp)))
        return;
    struct kmem_cache *cachep = virt_to_cache(objp);
    local_irq_save(flags);
    bool done = cache_free_fast(cachep, (void *)objp);
    local_irq_restore(flags);
    if (unlikely(!done))
        cache_free_full(cachep, (void *)objp);
}

size_t ksize(const void *objp)
{
    BUG_ON(!objp);
    if (unlikely(ZERO_OR_NULL_PTR(objp)))
        return 0;
    return (size_t)virt_to_cache(objp)->obj_size;
}

// ----------------------------------------------------------------- bulk

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
    unsigned long irqflags;
    size_t i;

    flags &= gfp_allowed_mask;
    bool accounted = kmem_accounting_on() && ((flags & __GFP_ACCOUNT) || (s->flags & CF_ACCOUNT));
    if (accounted) {
        s = memcg_kmem_get_cache(s);
        if (!s)
            return 0;
    }

    local_irq_save(irqflags);
    for (i = 0; i < size; i++) {
        void *objp = __cache_alloc(s, flags);
        if (unlikely(!objp))
            goto error;
        p[i] = objp;
    }
    local_irq_restore(irqflags);

    if (unlikely(flags & __GFP_ZERO)) {
        for (size_t j = 0; j < size; j++)
            memset(p[j], 0, s->obj_size);
    }
    if (accounted)
        memcg_kmem_put_cache(s);
    return (int)size;

error:
    local_irq_restore(irqflags);
    __kmem_cache_free_bulk(s, i, p);
    if (accounted)
        memcg_kmem_put_cache(s);
    return 0;
}

void kmem_cache_free_bulk(struct kmem_cache *orig_s, size_t size, void **p)
{
    unsigned long flags;

    local_irq_save(flags);
    for (size_t i = 0; i < size; i++) {
        void *objp = p[i];
        struct kmem_cache *s = orig_s ? cache_from_obj(orig_s, objp) : virt_to_cache(objp);
        __cache_free(s, objp);
    }
    local_irq_restore(flags);
}

// ==================================================== sizing and set-up

// Objects per slab and the leftover bytes for a slab of 2^order pages.
static unsigned int cache_estimate(unsigned int order, size_t size, slab_flags_t flags, size_t *left_over)
{
    size_t slab_bytes = PAGE_SIZE << order;
    size_t per_object = (flags & (CF_OBJ_INDEX | CF_OFF_SLAB)) ? size : size + 1;

    *left_over = slab_bytes % per_object;
    return (unsigned int)(slab_bytes / per_object);
}

size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, slab_flags_t flags)
{
    size_t left_over = 0;

    for (unsigned int order = 0; order <= SLAB_MAX_ORDER; order++) {
        size_t remainder;
        unsigned int num = cache_estimate(order, size, flags, &remainder);

        if (!num)
            continue;
        if (num > SLAB_OBJ_MAX_NUM)
            break;

        if (flags & CF_OFF_SLAB) {
            // The index array's own cache must be on-slab, and not larger
            // than half an object, or off-slab gains nothing.
            struct kmem_cache *index_cache = kmalloc_slab(num, 0);
            if (ZERO_OR_NULL_PTR(index_cache))
                continue;
            if (off_slab(index_cache))
                continue;
            if (index_cache->slot_size > cachep->slot_size / 2)
                continue;
        }

        cachep->objperslab = num;
        cachep->order = order;
        left_over = remainder;

        if (flags & CF_RECLAIMABLE)
            break;
        if ((int)order >= slab_max_order)
            break;
        if (left_over * 8 <= (PAGE_SIZE << order))
            break;
    }
    return left_over;
}

static bool set_obj_index_placement(struct kmem_cache *cachep, size_t size, slab_flags_t flags)
{
    cachep->objperslab = 0;
    if (cachep->constructor || (flags & CF_RCU_FREE))
        return false;
    size_t left = calculate_slab_order(cachep, size, flags | CF_OBJ_INDEX);
    if (!cachep->objperslab)
        return false;
    if (cachep->objperslab > (unsigned int)cachep->obj_size)
        return false;
    cachep->colours = (unsigned int)(left / cachep->colour_step);
    return true;
}

static bool set_off_slab_placement(struct kmem_cache *cachep, size_t size, slab_flags_t flags)
{
    cachep->objperslab = 0;
    if (flags & CF_NOLEAKTRACE)
        return false;
    size_t left = calculate_slab_order(cachep, size, flags | CF_OFF_SLAB);
    if (!cachep->objperslab)
        return false;
    // Where the array would have fitted in the waste, on-slab is better.
    if (left >= cachep->objperslab)
        return false;
    cachep->colours = (unsigned int)(left / cachep->colour_step);
    return true;
}

static bool set_on_slab_placement(struct kmem_cache *cachep, size_t size, slab_flags_t flags)
{
    cachep->objperslab = 0;
    size_t left = calculate_slab_order(cachep, size, flags);
    if (!cachep->objperslab)
        return false;
    cachep->colours = (unsigned int)(left / cachep->colour_step);
    return true;
}

// The node record of a cache: new from "kmalloc-node", or its ceiling
// recomputed.
static int init_cache_node(struct kmem_cache *cachep, gfp_t gfp)
{
    struct slab_node *n = cachep->node_rec;

    if (n) {
        spin_lock_irq(&n->lock);
        n->free_ceiling = node_free_ceiling(cachep);
        spin_unlock_irq(&n->lock);
        return 0;
    }

    n = (struct slab_node *)kmalloc(sizeof(*n), gfp);
    if (!n)
        return -ENOMEM;
    slab_node_init(n);
    n->reap_due = first_reap_due(cachep);
    n->free_ceiling = node_free_ceiling(cachep);
    cachep->node_rec = n;
    return 0;
}

// Makes sure the node exists and has a shared array; with force the shared
// array is replaced by a new one of the current size.
static int setup_kmem_cache_node(struct kmem_cache *cachep, gfp_t gfp, bool force_change)
{
    struct cpu_array *old_shared = nullptr, *new_shared = nullptr;
    LIST_HEAD(list);
    int ret = -ENOMEM;

    if (cachep->sharedfactor) {
        new_shared = alloc_shared_array(cachep->sharedfactor * cachep->batchcount, gfp);
        if (!new_shared)
            goto fail;
    }

    ret = init_cache_node(cachep, gfp);
    if (ret)
        goto fail;

    {
        struct slab_node *n = cachep->node_rec;
        spin_lock_irq(&n->lock);
        if (n->shared_array && force_change) {
            free_block(cachep, n, n->shared_array->entries, (int)n->shared_array->count, &list);
            n->shared_array->count = 0;
        }
        if (!n->shared_array || force_change) {
            old_shared = n->shared_array;
            n->shared_array = new_shared;
            new_shared = nullptr;
        }
        spin_unlock_irq(&n->lock);
    }
    slabs_destroy(cachep, &list);

    // Readers use the shared array with interrupts off and without a lock.
    if (old_shared && force_change)
        slab_synchronize_sched();

fail:
    kfree(old_shared);
    kfree(new_shared);
    return ret;
}

static int __do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp)
{
    struct cpu_array __percpu *cpu_arrays = alloc_cpu_arrays((unsigned int)limit, (unsigned int)batchcount);
    unsigned int cpu;

    if (!cpu_arrays)
        return -ENOMEM;

    struct cpu_array __percpu *prev = cachep->cpu_arrays;
    cachep->cpu_arrays = cpu_arrays;
    // Afterwards no CPU can still be using an old array.
    slab_kick_all_cpus();

    cachep->batchcount = (unsigned int)batchcount;
    cachep->limit = (unsigned int)limit;
    cachep->sharedfactor = (unsigned int)shared;

    if (prev) {
        for_each_online_cpu(cpu) {
            LIST_HEAD(list);
            struct cpu_array *ac = per_cpu_ptr(prev, cpu);
            struct slab_node *n = cachep->node_rec;

            spin_lock_irq(&n->lock);
            free_block(cachep, n, ac->entries, (int)ac->count, &list);
            spin_unlock_irq(&n->lock);
            slabs_destroy(cachep, &list);
        }
        free_percpu(prev);
    }
    return setup_kmem_cache_node(cachep, gfp, true);
}

int do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp)
{
    int ret = __do_tune_cpucache(cachep, limit, batchcount, shared, gfp);

    if (slab_state < SLAB_FULL || ret < 0 || !is_root_cache(cachep))
        return ret;
    // The children follow their root; their own failures are not the root's.
    for (struct kmem_cache *c : list_entries(&cachep->children, &kmem_cache::children))
        (void)__do_tune_cpucache(c, limit, batchcount, shared, gfp);
    return ret;
}

int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp)
{
    int limit = 0, shared = 0, batchcount = 0;

    if (!is_root_cache(cachep)) {
        struct kmem_cache *root = memcg_root_cache(cachep);
        limit = (int)root->limit;
        shared = (int)root->sharedfactor;
        batchcount = (int)root->batchcount;
    }

    if (!(limit && shared && batchcount)) {
        // Fewer, larger objects need smaller arrays.
        if (cachep->slot_size > 131072)
            limit = 1;
        else if (cachep->slot_size > PAGE_SIZE)
            limit = 8;
        else if (cachep->slot_size > 1024)
            limit = 24;
        else if (cachep->slot_size > 256)
            limit = 54;
        else
            limit = 120;

        shared = 0;
        if (cachep->slot_size <= PAGE_SIZE && cpumask_weight(cpu_possible_mask) > 1)
            shared = 8;
        batchcount = (limit + 1) / 2;
    }

    int err = do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
    if (err)
        pr_err("enable_cpucache failed for %s, error %d\n", cachep->name, -err);
    return err;
}

int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp)
{
    if (slab_state >= SLAB_FULL)
        return enable_cpucache(cachep, gfp);

    cachep->cpu_arrays = alloc_cpu_arrays(BOOT_CPUCACHE_ENTRIES, 1);
    if (!cachep->cpu_arrays)
        return -ENOMEM;

    if (slab_state == SLAB_DOWN) {
        cachep->node_rec = &init_kmem_cache_node[INIT_NODE_KMEM_CACHE];
    } else if (slab_state == SLAB_PARTIAL) {
        cachep->node_rec = &init_kmem_cache_node[INIT_NODE_KMALLOC_NODE];
    } else {
        cachep->node_rec = (struct slab_node *)kmalloc(sizeof(struct slab_node), gfp);
        BUG_ON(!cachep->node_rec);
        slab_node_init(cachep->node_rec);
    }
    cachep->node_rec->reap_due = first_reap_due(cachep);

    cachep->batchcount = 1;
    cachep->limit = BOOT_CPUCACHE_ENTRIES;
    return 0;
}

int __kmem_cache_create(struct kmem_cache *cachep, slab_flags_t flags)
{
    size_t size = ALIGN((size_t)cachep->slot_size, sizeof(void *));
    gfp_t gfp;

    cachep->alignment = max(cachep->alignment, (int)sizeof(void *));
    cachep->colour_step = SLAB_CACHE_LINE;
    if (cachep->colour_step < (unsigned int)cachep->alignment)
        cachep->colour_step = (unsigned int)cachep->alignment;

    gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;

    size = ALIGN(size, (size_t)cachep->alignment);
    if (size < SLAB_OBJ_MIN_SIZE)
        size = ALIGN((size_t)SLAB_OBJ_MIN_SIZE, (size_t)cachep->alignment);

    if (set_obj_index_placement(cachep, size, flags))
        flags |= CF_OBJ_INDEX;
    else if (set_off_slab_placement(cachep, size, flags))
        flags |= CF_OFF_SLAB;
    else if (!set_on_slab_placement(cachep, size, flags))
        return -E2BIG;

    cachep->index_size = cachep->objperslab;
    cachep->flags = flags;
    cachep->page_gfp = __GFP_COMP;
    if (flags & CF_DMA)
        cachep->page_gfp |= GFP_DMA;
    cachep->slot_size = (unsigned int)size;
    cachep->slot_divisor = reciprocal_value((u32)size);

    if (off_slab(cachep))
        cachep->index_cache = kmalloc_slab(cachep->index_size, 0);

    int err = setup_cpu_cache(cachep, gfp);
    if (err) {
        __kmem_cache_release(cachep);
        return err;
    }
    return 0;
}

void __kmem_cache_release(struct kmem_cache *cachep)
{
    free_percpu(cachep->cpu_arrays);
    cachep->cpu_arrays = nullptr;

    struct slab_node *n = cachep->node_rec;
    if (n) {
        kfree(n->shared_array);
        if (n < &init_kmem_cache_node[0] || n > &init_kmem_cache_node[1])
            kfree(n);
        cachep->node_rec = nullptr;
    }
}

struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, slab_flags_t flags,
                                      void (*ctor)(void *))
{
    struct kmem_cache *cachep = find_mergeable(size, align, flags, name, ctor);
    if (cachep) {
        cachep->users++;
        // So that zeroing allocations clear the whole of the larger object.
        cachep->obj_size = max(cachep->obj_size, (int)size);
        for (struct kmem_cache *c : list_entries(&cachep->children, &kmem_cache::children))
            c->obj_size = max(c->obj_size, (int)size);
    }
    return cachep;
}

slab_flags_t kmem_cache_flags(unsigned long object_size, slab_flags_t flags, const char *name,
                              void (*ctor)(void *))
{
    return flags;
}

// ============================================================== draining

// Returns objects of an array to their slabs: all of them, or the oldest
// fifth of its limit (at most half of what it holds).
static void drain_array_locked(struct kmem_cache *cachep, struct slab_node *n, struct cpu_array *ac, bool free_all,
                               struct list_head *list) __requires(n->lock)
{
    if (!ac || !ac->count)
        return;

    unsigned int tofree = free_all ? ac->count : (ac->limit + 4) / 5;
    if (tofree > ac->count)
        tofree = (ac->count + 1) / 2;

    free_block(cachep, n, ac->entries, (int)tofree, list);
    ac->count -= tofree;
    memmove(ac->entries, &ac->entries[tofree], sizeof(void *) * ac->count);
}

// The reaper's drain: an array used since the last pass is left alone.
static void drain_array(struct kmem_cache *cachep, struct cpu_array *ac)
{
    struct slab_node *n = cachep->node_rec;
    LIST_HEAD(list);

    if (!ac || !ac->count)
        return;
    if (ac->used) {
        ac->used = 0;
        return;
    }

    spin_lock_irq(&n->lock);
    drain_array_locked(cachep, n, ac, false, &list);
    spin_unlock_irq(&n->lock);
    slabs_destroy(cachep, &list);
}

// Gives back up to tofree wholly free slabs, those free the longest first.
static int drain_freelist(struct kmem_cache *cachep, struct slab_node *n, int tofree)
{
    int nr_freed = 0;

    while (nr_freed < tofree && !list_empty(&n->free_list)) {
        spin_lock_irq(&n->lock);
        struct page *page = list_last_or_null(&n->free_list, &page::lru);
        if (!page) {
            spin_unlock_irq(&n->lock);
            break;
        }
        list_del(&page->lru);
        n->nr_free_slabs--;
        n->nr_slabs--;
        n->nr_free_objects -= cachep->objperslab;
        spin_unlock_irq(&n->lock);
        slab_destroy(cachep, page);
        nr_freed++;
    }
    return nr_freed;
}

static void do_drain(void *arg)
{
    struct kmem_cache *cachep = (struct kmem_cache *)arg;
    struct cpu_array *ac = cpu_array_get(cachep);
    struct slab_node *n = cachep->node_rec;
    LIST_HEAD(list);

    spin_lock(&n->lock);
    free_block(cachep, n, ac->entries, (int)ac->count, &list);
    spin_unlock(&n->lock);
    slabs_destroy(cachep, &list);
    ac->count = 0;
}

static void drain_cpu_caches(struct kmem_cache *cachep)
{
    struct slab_node *n = cachep->node_rec;
    LIST_HEAD(list);

    slab_on_each_cpu(do_drain, cachep);
    if (!n)
        return;
    spin_lock_irq(&n->lock);
    drain_array_locked(cachep, n, n->shared_array, true, &list);
    spin_unlock_irq(&n->lock);
    slabs_destroy(cachep, &list);
}

int __kmem_cache_shrink(struct kmem_cache *cachep)
{
    struct slab_node *n = cachep->node_rec;

    drain_cpu_caches(cachep);
    if (!n)
        return 0;
    drain_freelist(cachep, n, INT_MAX);
    return !list_empty(&n->full_list) || !list_empty(&n->partial_list);
}

int __kmem_cache_shutdown(struct kmem_cache *cachep)
{
    return __kmem_cache_shrink(cachep);
}

void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo)
{
    struct slab_node *n = cachep->node_rec;
    unsigned long nr_slabs = 0, nr_free_slabs = 0, free_objects = 0, shared_avail = 0;

    if (n) {
        spin_lock_irq(&n->lock);
        nr_slabs = n->nr_slabs;
        nr_free_slabs = n->nr_free_slabs;
        free_objects = n->nr_free_objects;
        if (n->shared_array)
            shared_avail = n->shared_array->count;
        spin_unlock_irq(&n->lock);
    }

    unsigned long num_objs = nr_slabs * cachep->objperslab;
    sinfo->active_slabs = nr_slabs - nr_free_slabs;
    sinfo->num_slabs = nr_slabs;
    sinfo->num_objs = num_objs;
    sinfo->active_objs = num_objs - free_objects;
    sinfo->shared_avail = shared_avail;
    sinfo->limit = cachep->limit;
    sinfo->batchcount = cachep->batchcount;
    sinfo->shared = cachep->sharedfactor;
    sinfo->objects_per_slab = cachep->objperslab;
    sinfo->cache_order = cachep->order;
}

// Applies "name limit batchcount sharedfactor" from a write to slabinfo.
long slabinfo_tune(const char *text, size_t count)
{
    char kbuf[128 + 1];
    int limit, batchcount, shared;

    if (count > 128)
        return -EINVAL;
    memcpy(kbuf, text, count);
    kbuf[count] = '\0';

    char *tmp = strchr(kbuf, ' ');
    if (!tmp)
        return -EINVAL;
    *tmp++ = '\0';
    if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
        return -EINVAL;

    long res = -EINVAL;
    mm_mutex_lock(&slab_mutex);
    for (struct kmem_cache *cachep : list_entries(&slab_caches, &kmem_cache::link)) {
        if (strcmp(cachep->name, kbuf))
            continue;
        if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
            res = 0;
        else
            res = do_tune_cpucache(cachep, limit, batchcount, shared, GFP_KERNEL);
        break;
    }
    mm_mutex_unlock(&slab_mutex);
    return res < 0 ? res : (long)count;
}

// ============================================================ the reaper

static void cache_reap(struct work_struct *w) __no_thread_safety_analysis
{
    struct delayed_work *work = container_of(w, struct delayed_work, work);

    if (mm_mutex_trylock(&slab_mutex)) {
        for (struct kmem_cache *searchp : list_entries(&slab_caches, &kmem_cache::link)) {
            struct slab_node *n = searchp->node_rec;

            drain_array(searchp, cpu_array_get(searchp));
            if (!time_after(n->reap_due, jiffies)) {
                n->reap_due = jiffies + REAPTIMEOUT_NODE;
                drain_array(searchp, n->shared_array);
                if (n->free_list_used) {
                    n->free_list_used = 0;
                } else {
                    unsigned int per_pass = 5 * searchp->objperslab;
                    (void)drain_freelist(searchp, n, (int)((n->free_ceiling + per_pass - 1) / per_pass));
                }
            }
            cond_resched();
        }
        mm_mutex_unlock(&slab_mutex);
    }
    schedule_delayed_work_on(smp_processor_id(), work, round_jiffies_relative(REAPTIMEOUT_AC));
}

// ------------------------------------------------------- CPU hot-plug

static void cpuup_canceled(unsigned int cpu)
{
    for (struct kmem_cache *cachep : list_entries(&slab_caches, &kmem_cache::link)) {
        struct slab_node *n = cachep->node_rec;
        struct cpu_array *shared = nullptr;
        LIST_HEAD(list);

        if (!n)
            continue;

        spin_lock_irq(&n->lock);
        n->free_ceiling -= cachep->batchcount;
        struct cpu_array *nc = per_cpu_ptr(cachep->cpu_arrays, cpu);
        if (nc) {
            free_block(cachep, n, nc->entries, (int)nc->count, &list);
            nc->count = 0;
        }
        // The shared array goes only with the last CPU.
        if (!num_online_cpus()) {
            shared = n->shared_array;
            if (shared) {
                free_block(cachep, n, shared->entries, (int)shared->count, &list);
                n->shared_array = nullptr;
            }
        }
        spin_unlock_irq(&n->lock);
        kfree(shared);
        slabs_destroy(cachep, &list);
    }

    for (struct kmem_cache *cachep : list_entries(&slab_caches, &kmem_cache::link)) {
        if (cachep->node_rec)
            (void)drain_freelist(cachep, cachep->node_rec, INT_MAX);
    }
}

static int cpuup_prepare(unsigned int cpu)
{
    for (struct kmem_cache *cachep : list_entries(&slab_caches, &kmem_cache::link)) {
        if (init_cache_node(cachep, GFP_KERNEL))
            goto bad;
    }
    for (struct kmem_cache *cachep : list_entries(&slab_caches, &kmem_cache::link)) {
        if (setup_kmem_cache_node(cachep, GFP_KERNEL, false))
            goto bad;
    }
    return 0;
bad:
    cpuup_canceled(cpu);
    return -ENOMEM;
}

int slab_prepare_cpu(unsigned int cpu)
{
    mm_mutex_guard guard(&slab_mutex);
    return cpuup_prepare(cpu);
}

int slab_dead_cpu(unsigned int cpu)
{
    mm_mutex_guard guard(&slab_mutex);
    cpuup_canceled(cpu);
    return 0;
}

int slab_online_cpu(unsigned int cpu)
{
    struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);

    if (!queue_delayed_work_on || !&jiffies) {
        call_missing("the work queues and the tick: the slab reaper");
        return 0;
    }
    if (!reap_work->work.func) {
        INIT_DEFERRABLE_WORK(reap_work, cache_reap);
        schedule_delayed_work_on((int)cpu, reap_work, __round_jiffies_relative(HZ, (int)cpu));
    }
    return 0;
}

int slab_offline_cpu(unsigned int cpu)
{
    struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);

    cancel_delayed_work_sync(reap_work);
    reap_work->work.func = nullptr;
    return 0;
}

// The reaper runs on every online CPU; without the hot-plug code there is
// nothing to register with, and the reaper stays off.
int __init cpucache_init(void)
{
    if (__cpuhp_setup_state) {
        int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "SLAB online", slab_online_cpu, slab_offline_cpu);
        WARN_ON(ret < 0);
    }
    slab_state = SLAB_FULL;
    return 0;
}
device_initcall(cpucache_init);

// =============================================================== bring-up

// Moves a boot cache from its static node record to one from kmalloc-node.
static void __init init_list(struct kmem_cache *cachep, struct slab_node *list)
{
    struct slab_node *ptr = (struct slab_node *)kmalloc(sizeof(struct slab_node), GFP_NOWAIT);
    BUG_ON(!ptr);

    memcpy(ptr, list, sizeof(struct slab_node));
    spin_lock_init(&ptr->lock);
    INIT_LIST_HEAD(&ptr->partial_list);
    INIT_LIST_HEAD(&ptr->full_list);
    INIT_LIST_HEAD(&ptr->free_list);
    list_splice(&list->partial_list, &ptr->partial_list);
    list_splice(&list->full_list, &ptr->full_list);
    list_splice(&list->free_list, &ptr->free_list);
    cachep->node_rec = ptr;
}

void __init kmem_cache_init(void)
{
    kmem_cache = &kmem_cache_boot;
    use_alien_caches = 0;
    for (auto &n : init_kmem_cache_node)
        slab_node_init(&n);

    if (!slab_max_order_set && totalram_pages > (32UL << 20) >> PAGE_SHIFT)
        slab_max_order = SLAB_MAX_ORDER_HI;

    create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), CF_HWALIGN);
    list_add(&kmem_cache->link, &slab_caches);
    slab_state = SLAB_PARTIAL;

    kmalloc_caches[KMALLOC_NODE_INDEX] = create_kmalloc_cache("kmalloc-node", KMALLOC_MIN_SIZE, CF_HWALIGN);
    slab_state = SLAB_PARTIAL_NODE;
    setup_kmalloc_cache_index_table();

    init_list(kmem_cache, &init_kmem_cache_node[INIT_NODE_KMEM_CACHE]);
    init_list(kmalloc_caches[KMALLOC_NODE_INDEX], &init_kmem_cache_node[INIT_NODE_KMALLOC_NODE]);

    create_kmalloc_caches(CF_HWALIGN);
}

void __init kmem_cache_init_late(void)
{
    slab_state = SLAB_UP;

    mm_mutex_lock(&slab_mutex);
    for (struct kmem_cache *cachep : list_entries(&slab_caches, &kmem_cache::link)) {
        if (enable_cpucache(cachep, GFP_NOWAIT))
            BUG();
    }
    mm_mutex_unlock(&slab_mutex);

    slab_state = SLAB_FULL;
}

static int __init slab_max_order_setup(char *str)
{
    get_option(&str, &slab_max_order);
    slab_max_order = clamp_t(int, slab_max_order, 0, SLAB_MAX_ORDER);
    slab_max_order_set = true;
    return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

static int __init noaliencache_setup(char *s)
{
    use_alien_caches = 0;
    return 1;
}
__setup("noaliencache", noaliencache_setup);
