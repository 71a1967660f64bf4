// Named caches as their users see them: creation with merging into a
// compatible existing cache, destruction, the kmalloc size classes, the
// reallocation calls, and the child caches of memory control groups.
//
// Every cache, root or child, is on slab_caches, newest first, under
// slab_mutex; the lock order is the CPU hot-plug read lock, the memory-cgroup
// cache-id lock, then slab_mutex.
#include "slab.h"

#include <karvo/bug.h>
#include <karvo/cpu.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/memcontrol.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/proc_fs.h>
#include <karvo/rcupdate.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>

#include "boot_mutex.h"

extern "C" {
// Boot progress of the allocator, compared in order: slab_is_available() holds once it reaches
// SLAB_UP, which create_kmalloc_caches() sets.
enum slab_state slab_state;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
struct kmem_cache *kmem_cache;
int slab_nomerge;

// The kmalloc size classes, indexed by class: kmalloc_slab() maps a request size to an index here,
// and create_kmalloc_caches() fills indexes KMALLOC_SHIFT_LOW through KMALLOC_SHIFT_HIGH from
// kmalloc_info at the same index.
struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

// Entry i names the class at that index of kmalloc_caches; its size is read at creation only, as
// the __initconst placement implies.
const struct kmalloc_info_struct kmalloc_info[27] __initconst = {
    {nullptr, 0},
    {"kmalloc-96", 96},
    {"kmalloc-192", 192},
    {"kmalloc-8", 8},
    {"kmalloc-16", 16},
    {"kmalloc-32", 32},
    {"kmalloc-64", 64},
    {"kmalloc-128", 128},
    {"kmalloc-256", 256},
    {"kmalloc-512", 512},
    {"kmalloc-1024", 1024},
    {"kmalloc-2048", 2048},
    {"kmalloc-4096", 4096},
    {"kmalloc-8192", 8192},
    {"kmalloc-16384", 16384},
    {"kmalloc-32768", 32768},
    {"kmalloc-65536", 65536},
    {"kmalloc-131072", 131072},
    {"kmalloc-262144", 262144},
    {"kmalloc-524288", 524288},
    {"kmalloc-1048576", 1048576},
    {"kmalloc-2097152", 2097152},
    {"kmalloc-4194304", 4194304},
    {"kmalloc-8388608", 8388608},
    {"kmalloc-16777216", 16777216},
    {"kmalloc-33554432", 33554432},
    {"kmalloc-67108864", 67108864},
};

// The class of sizes 1 to 192 by (size - 1) / 8.
u8 size_index[24] = {
    3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};
}

// Until their code is linked in, only the boot CPU runs and no control
// group exists: there is nothing to hold stable.
static void slab_get_online_cpus(void)
{
    // The hot-plug calls are tested by address, so a kernel without them links and these wrappers
    // do nothing.
    if (get_online_cpus)
        get_online_cpus();
}

static void slab_put_online_cpus(void)
{
    if (put_online_cpus)
        put_online_cpus();
}

static void slab_get_cache_ids(void)
{
    if (memcg_get_cache_ids)
        memcg_get_cache_ids();
}

static void slab_put_cache_ids(void)
{
    if (memcg_put_cache_ids)
        memcg_put_cache_ids();
}

static int nr_cache_ids(void)
{
    // The variable's address is zero when it is not linked in, and then there are no cache ids and
    // no child arrays.
    return &memcg_nr_cache_ids ? memcg_nr_cache_ids : 0;
}

bool slab_is_available(void)
{
    return slab_state >= SLAB_UP;
}

static int __init setup_slab_nomerge(char *str)
{
    // Returning 1 marks the boot option as consumed; every later merge check then refuses.
    slab_nomerge = 1;
    return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);

unsigned int kmem_cache_size(struct kmem_cache *s)
{
    // The object size the creator asked for, not the padded slot size.
    return (unsigned int)s->obj_size;
}

// ---------------------------------------------------------- merging

int slab_unmergeable(struct kmem_cache *s)
{
    // Checking flags, child caches, constructors and boot caches (users below zero) each rule out
    // sharing.
    if (slab_nomerge || (s->flags & CF_NEVER_MERGE))
        return 1;
    if (!is_root_cache(s))
        return 1;
    if (s->constructor)
        return 1;
    // Boot caches that may not take aliases.
    if (s->users < 0)
        return 1;
    return 0;
}

unsigned long calculate_alignment(slab_flags_t flags, unsigned long align, unsigned long size)
{
    // Small objects share a line: halve the line while they fit in half.
    if (flags & CF_HWALIGN) {
        // With CF_HWALIGN and size 20: 20 <= 32 halves 64 to 32, then 20 > 16 stops the loop, so
        // align becomes at least 32, before the architecture minimum is applied.
        unsigned long ralign = SLAB_CACHE_LINE;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    if (align < ARCH_SLAB_MINALIGN)
        align = ARCH_SLAB_MINALIGN;
    return ALIGN(align, sizeof(void *));
}

struct kmem_cache *find_mergeable(size_t size, size_t align, slab_flags_t flags, const char *name,
                                  void (*ctor)(void *))
{
    if (slab_nomerge || (flags & CF_NEVER_MERGE) || ctor)
        return nullptr;

    // The request is rounded the way a new cache would round it, so it can be compared with the
    // slot sizes of existing caches.
    size = ALIGN(size, sizeof(void *));
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    // Flags are passed through kmem_cache_flags() so that they match the flags stored on existing
    // caches.
    flags = kmem_cache_flags(size, flags, name, nullptr);

    // Oldest first.
    for (struct kmem_cache *s : list_entries_reverse(&slab_caches, &kmem_cache::link)) {
        if (slab_unmergeable(s))
            continue;
        // A cache qualifies only if its slot holds the request, keeps the same DMA, reclaim and
        // accounting flags, and has a slot size that is a multiple of the new alignment.
        if (size > s->slot_size)
            continue;
        if ((flags & CF_MERGE_SAME) != (s->flags & CF_MERGE_SAME))
            continue;
        if ((s->slot_size & ~(align - 1)) != s->slot_size)
            continue;
        // Only when the slots are as good as the size asked for.
        if (s->slot_size - size >= sizeof(void *))
            continue;
        // The cache's own alignment must be at least the one asked for and a multiple of it; for
        // example, 64 serves a request for 32, but 48 does not.
        if (align && (align > (size_t)s->alignment || s->alignment % align))
            continue;
        return s;
    }
    return nullptr;
}

// ------------------------------------------------------------- creation

void slab_init_memcg_params(struct kmem_cache *s)
{
    // A root cache starts with no child array; init_memcg_params() adds one only when cache ids
    // exist.
    s->is_root = true;
    INIT_LIST_HEAD(&s->children);
    s->child_array = nullptr;
}

static int init_memcg_params(struct kmem_cache *s, struct mem_cgroup *memcg, struct kmem_cache *root_cache)
{
    if (root_cache) {
        // A child keeps no array of its own: its children list head becomes its link on the root's
        // children list.
        s->is_root = false;
        s->parent_cache = root_cache;
        s->owner_group = memcg;
        INIT_LIST_HEAD(&s->children);
        return 0;
    }

    slab_init_memcg_params(s);
    int ids = nr_cache_ids();
    if (!ids)
        return 0;

    struct memcg_cache_array *arr =
        (struct memcg_cache_array *)kzalloc(sizeof(*arr) + ids * sizeof(void *), GFP_KERNEL);
    if (!arr)
        return -ENOMEM;
    s->child_array = arr;
    return 0;
}

static void destroy_memcg_params(struct kmem_cache *s)
{
    if (is_root_cache(s))
        kfree(s->child_array);
}

static struct kmem_cache *create_cache(const char *name, size_t object_size, size_t size, size_t align,
                                       slab_flags_t flags, void (*ctor)(void *), struct mem_cgroup *memcg,
                                       struct kmem_cache *root_cache)
{
    // ENOMEM is also the error when the cache record itself cannot be allocated.
    int err = -ENOMEM;

    struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
    if (!s)
        return (struct kmem_cache *)ERR_PTR(err);

    s->name = name;
    s->obj_size = (int)object_size;
    s->slot_size = (unsigned int)size;
    s->alignment = (int)align;
    s->constructor = ctor;

    err = init_memcg_params(s, memcg, root_cache);
    if (err)
        goto out_free_cache;
    // The engine sets up the slabs, so name, sizes, alignment and the group fields must already be
    // filled in.
    err = __kmem_cache_create(s, flags);
    if (err)
        goto out_free_cache;

    // The cache becomes visible on slab_caches only after it is fully built, and at the head, so
    // the list runs newest first.
    s->users = 1;
    list_add(&s->link, &slab_caches);
    return s;

out_free_cache:
    destroy_memcg_params(s);
    // The name is not freed here; each caller frees the name it allocated.
    kmem_cache_free(kmem_cache, s);
    return (struct kmem_cache *)ERR_PTR(err);
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, slab_flags_t flags,
                                     void (*ctor)(void *)) __no_thread_safety_analysis
{
    struct kmem_cache *s = nullptr;
    const char *cache_name;
    slab_flags_t never_merge;
    int err = 0;

    // The lock order is hot-plug read lock, cache ids, then slab_mutex. All three are dropped in
    // reverse at out_unlock.
    slab_get_online_cpus();
    slab_get_cache_ids();
    mm_mutex_lock(&slab_mutex);

    if (flags & ~CF_PERMITTED_FLAGS) {
        err = -EINVAL;
        goto out_unlock;
    }
    // The checking flags go with the reduction but still keep the cache
    // apart: whoever asked for them expects a cache of their own.
    never_merge = flags & CF_NEVER_MERGE;
    // CF_PANIC survives the mask, so a failure can still panic below.
    flags &= CF_CREATE_MASK;

    if (!never_merge) {
        // A merge returns the existing cache with err still 0, so the caller gets that cache and
        // no new one is built.
        s = __kmem_cache_alias(name, size, align, flags, ctor);
        if (s)
            goto out_unlock;
    }

    // The name is duplicated, so the caller's string need not outlive the call; release_caches()
    // frees it with kfree_const().
    cache_name = kstrdup_const(name, GFP_KERNEL);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }

    s = create_cache(cache_name, size, size, calculate_alignment(flags, align, size), flags, ctor, nullptr,
                     nullptr);
    if (IS_ERR(s)) {
        err = (int)PTR_ERR(s);
        s = nullptr;
        // create_cache() has freed the record but not the name.
        kfree_const(cache_name);
    }

out_unlock:
    mm_mutex_unlock(&slab_mutex);
    slab_put_cache_ids();
    slab_put_online_cpus();

    // err is set only on a failed path; a successful merge or a successful creation returns s.
    if (err) {
        if (flags & CF_PANIC)
            panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
        pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

// ---------------------------------------------------------- destruction

// Drains a cache; an empty one moves to the release list.
static int shutdown_cache(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier)
{
    // Fails while the engine still holds objects; the cache then stays on every list it was on.
    if (__kmem_cache_shutdown(s) != 0)
        return -EBUSY;
    if (s->flags & CF_RCU_FREE)
        *need_rcu_barrier = true;
    if (!is_root_cache(s))
        list_del(&s->children);
    // Moved under slab_mutex but freed later by release_caches(), after the mutex is dropped.
    list_move(&s->link, release);
    return 0;
}

static int shutdown_memcg_caches(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier)
{
    // Children that could not be shut down wait here, so the walk of the children list below skips
    // them.
    LIST_HEAD(busy);

    BUG_ON(!is_root_cache(s));

    struct memcg_cache_array *arr = s->child_array;
    int ids = nr_cache_ids();
    for (int i = 0; arr && i < ids; i++) {
        struct kmem_cache *c = arr->entries[i];
        if (!c)
            continue;
        if (shutdown_cache(c, release, need_rcu_barrier))
            list_move(&c->children, &busy);
        else
            arr->entries[i] = nullptr;
    }

    // Children of groups that went offline are only on the list.
    for (struct kmem_cache *c : list_entries_safe(&s->children, &kmem_cache::children))
        (void)shutdown_cache(c, release, need_rcu_barrier);

    list_splice(&busy, &s->children);
    // Any busy child left makes the root busy too, and the caller then leaves the root in place.
    return list_empty(&s->children) ? 0 : -EBUSY;
}

static void release_caches(struct list_head *release, bool need_rcu_barrier)
{
    // Objects of CF_RCU_FREE caches can still be waiting for an RCU grace period; rcu_barrier()
    // waits for them before the cache memory goes.
    if (need_rcu_barrier)
        rcu_barrier();

    for (struct kmem_cache *s : list_entries_safe(release, &kmem_cache::link)) {
        __kmem_cache_release(s);
        destroy_memcg_params(s);
        kfree_const(s->name);
        kmem_cache_free(kmem_cache, s);
    }
}

void kmem_cache_destroy(struct kmem_cache *s) __no_thread_safety_analysis
{
    LIST_HEAD(release);
    bool need_rcu_barrier = false;

    if (unlikely(!s))
        return;

    slab_get_online_cpus();
    mm_mutex_lock(&slab_mutex);

    // Every creator and every merge shares one count, and only the drop to zero shuts the cache
    // down. Boot caches sit at -1 and never reach zero.
    s->users--;
    if (!s->users) {
        // Children go first: the root is shut down only when none is left.
        int err = shutdown_memcg_caches(s, &release, &need_rcu_barrier);
        if (!err)
            err = shutdown_cache(s, &release, &need_rcu_barrier);
        if (err) {
            pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
            dump_stack();
        }
    }

    mm_mutex_unlock(&slab_mutex);
    slab_put_online_cpus();

    // The release happens outside slab_mutex, because rcu_barrier() may block for a long time.
    release_caches(&release, need_rcu_barrier);
}

int kmem_cache_shrink(struct kmem_cache *cachep) __no_thread_safety_analysis
{
    slab_get_online_cpus();
    int ret = __kmem_cache_shrink(cachep);
    slab_put_online_cpus();
    return ret;
}

// ------------------------------------------------------- memcg children

void memcg_create_kmem_cache(struct mem_cgroup *memcg, struct kmem_cache *root_cache)
    __no_thread_safety_analysis
{
    static char memcg_name_buf[256];
    // idx picks this group's slot in each root's child array.
    int idx = memcg_cache_id(memcg);

    slab_get_online_cpus();
    mm_mutex_lock(&slab_mutex);

    // The group may have gone offline, or another request made the child.
    if (!mem_cgroup_online(memcg))
        goto out_unlock;
    if (root_cache->child_array->entries[idx])
        goto out_unlock;

    {
        // The static buffer is shared across calls, and it is written only under slab_mutex.
        mem_cgroup_name(memcg, memcg_name_buf, sizeof(memcg_name_buf));
        char *cache_name = kasprintf(GFP_KERNEL, "%s(%llu:%s)", root_cache->name,
                                     (unsigned long long)mem_cgroup_serial_nr(memcg), memcg_name_buf);
        if (!cache_name)
            goto out_unlock;

        struct kmem_cache *s =
            create_cache(cache_name, (size_t)root_cache->obj_size, root_cache->slot_size,
                         (size_t)root_cache->alignment, root_cache->flags & CF_CREATE_MASK,
                         root_cache->constructor, memcg, root_cache);
        // Allocations keep going to the root.
        if (IS_ERR(s)) {
            kfree(cache_name);
            goto out_unlock;
        }

        // create_cache() has already put the child on slab_caches; this also links it into the
        // root's children, which cache_show() and shutdown_memcg_caches() walk.
        list_add(&s->children, &root_cache->children);
        // Lockless readers of the array must find the child complete.
        smp_wmb();
        root_cache->child_array->entries[idx] = s;
    }

out_unlock:
    mm_mutex_unlock(&slab_mutex);
    slab_put_online_cpus();
}

void memcg_deactivate_kmem_caches(struct mem_cgroup *memcg) __no_thread_safety_analysis
{
    int idx = memcg_cache_id(memcg);

    slab_get_online_cpus();
    mm_mutex_lock(&slab_mutex);
    for (struct kmem_cache *s : list_entries(&slab_caches, &kmem_cache::link)) {
        if (!is_root_cache(s))
            continue;
        // The child is shrunk and dropped from the array, so no new allocation finds it. It stays
        // on both lists until memcg_destroy_kmem_caches() releases it.
        struct kmem_cache *c = s->child_array->entries[idx];
        if (!c)
            continue;
        (void)__kmem_cache_shrink(c);
        s->child_array->entries[idx] = nullptr;
    }
    mm_mutex_unlock(&slab_mutex);
    slab_put_online_cpus();
}

void memcg_destroy_kmem_caches(struct mem_cgroup *memcg) __no_thread_safety_analysis
{
    LIST_HEAD(release);
    bool need_rcu_barrier = false;

    slab_get_online_cpus();
    mm_mutex_lock(&slab_mutex);
    // The safe walk is needed because shutdown_cache() moves each match from slab_caches onto
    // release.
    for (struct kmem_cache *s : list_entries_safe(&slab_caches, &kmem_cache::link)) {
        if (is_root_cache(s) || s->owner_group != memcg)
            continue;
        // An offline group's child has given its objects back.
        BUG_ON(shutdown_cache(s, &release, &need_rcu_barrier));
    }
    mm_mutex_unlock(&slab_mutex);
    slab_put_online_cpus();

    release_caches(&release, need_rcu_barrier);
}

static void free_memcg_cache_array(struct rcu_head *head)
{
    kfree(container_of(head, struct memcg_cache_array, rcu));
}

int memcg_update_all_caches(int num_memcgs) __no_thread_safety_analysis
{
    int ret = 0;

    mm_mutex_lock(&slab_mutex);
    for (struct kmem_cache *s : list_entries(&slab_caches, &kmem_cache::link)) {
        if (!is_root_cache(s))
            continue;

        struct memcg_cache_array *old = s->child_array;
        // Each root gets a new zeroed array with num_memcgs slots, and the old entries are copied
        // in.
        struct memcg_cache_array *arr =
            (struct memcg_cache_array *)kzalloc(sizeof(*arr) + num_memcgs * sizeof(void *), GFP_KERNEL);
        if (!arr) {
            ret = -ENOMEM;
            // Caches already updated keep their larger arrays; the rest keep the old ones.
            break;
        }
        if (old)
            memcpy(arr->entries, old->entries, sizeof(void *) * nr_cache_ids());
        // The copied entries must be visible before the new pointer is. The old array is freed
        // only after an RCU-sched grace period, so readers still using it can finish.
        smp_wmb();
        s->child_array = arr;
        if (old)
            call_rcu_sched(&old->rcu, free_memcg_cache_array);
    }
    mm_mutex_unlock(&slab_mutex);
    return ret;
}

// ---------------------------------------------------------- kmalloc

void __init setup_kmalloc_cache_index_table(void)
{
    // Nothing is smaller than 128 bytes: every size up to it is class 7.
    for (int i = 0; i < 16; i++)
        size_index[i] = KMALLOC_SHIFT_LOW;
    // Entries 16 to 23 cover sizes 129 to 192: for example, size 150 gives (150 - 1) / 8 = 18, and
    // so class KMALLOC_SHIFT_LOW + 1.
    for (int i = 16; i < 24; i++)
        size_index[i] = KMALLOC_SHIFT_LOW + 1;
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    unsigned int index;

    if (unlikely(size > KMALLOC_MAX_SIZE)) {
        // Oversized requests fail with null and one warning, unless the caller passed
        // __GFP_NOWARN.
        WARN_ON_ONCE(!(flags & __GFP_NOWARN));
        return nullptr;
    }
    if (size <= 192) {
        // A zero size gets ZERO_SIZE_PTR, a marker that is not null and is not a real allocation.
        if (!size)
            return (struct kmem_cache *)ZERO_SIZE_PTR;
        index = size_index[(size - 1) / 8];
    } else {
        // Above 192 the class is the next power of two: size 300 gives fls(299) = 9, which is the
        // kmalloc-512 cache.
        index = (unsigned int)fls((unsigned int)(size - 1));
    }
    return kmalloc_caches[index];
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
    // __GFP_COMP makes the pages one compound unit, so the whole order can later be found from the
    // first page.
    struct page *page = alloc_pages(flags | __GFP_COMP, order);
    return page ? page_address(page) : nullptr;
}

void __init create_boot_cache(struct kmem_cache *s, const char *name, size_t size, slab_flags_t flags)
{
    s->name = name;
    s->slot_size = (unsigned int)size;
    s->obj_size = (int)size;
    // Boot caches get at least the kmalloc minimum alignment.
    s->alignment = (int)calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size);
    slab_init_memcg_params(s);

    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
    // A negative user count makes slab_unmergeable() refuse this cache as a merge target.
    s->users = -1;
}

struct kmem_cache *__init create_kmalloc_cache(const char *name, size_t size, slab_flags_t flags)
{
    // GFP_NOWAIT is used because these caches are created during boot.
    struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
    if (!s)
        panic("Out of memory when creating slab %s\n", name);

    create_boot_cache(s, name, size, flags);
    list_add(&s->link, &slab_caches);
    // kmalloc classes take aliases.
    s->users = 1;
    return s;
}

void __init create_kmalloc_caches(slab_flags_t flags)
{
    for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
        // Classes already created earlier in boot are kept.
        if (!kmalloc_caches[i])
            kmalloc_caches[i] = create_kmalloc_cache(kmalloc_info[i].name, kmalloc_info[i].size, flags);
    }
    slab_state = SLAB_UP;
}

// -------------------------------------------------------- reallocation

static __always_inline void *__do_krealloc(const void *p, size_t new_size, gfp_t flags)
{
    // ksize() is the usable size of the block, which can be larger than the size first asked for.
    size_t ks = p ? ksize(p) : 0;

    // When the block already holds new_size, it is returned unchanged and nothing is copied.
    if (ks >= new_size)
        return (void *)p;

    void *ret = kmalloc_track_caller(new_size, flags);
    if (ret && p)
        memcpy(ret, p, ks);
    return ret;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
    // Unlike krealloc(), the old block is never freed here, not even for a zero size.
    if (unlikely(!new_size))
        return ZERO_SIZE_PTR;
    return __do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }

    void *ret = __do_krealloc(p, new_size, flags);
    // The old block is freed only once a new one exists; on failure the caller keeps p and gets
    // null.
    if (ret && p != ret)
        kfree(p);
    return ret;
}

void kzfree(const void *p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    // The whole usable size is cleared, not just the size first asked for.
    memset((void *)p, 0, ksize(p));
    kfree(p);
}

// ----------------------------------------------------------------- bulk

void __kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p)
{
    for (size_t i = 0; i < nr; i++) {
        // A null cache means the objects came from kmalloc.
        if (s)
            kmem_cache_free(s, p[i]);
        else
            kfree(p[i]);
    }
}

int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p)
{
    size_t i;

    for (i = 0; i < nr; i++) {
        void *x = p[i] = kmem_cache_alloc(s, flags);
        if (!x) {
            // All or nothing: the i objects already taken are given back, and 0 reports the
            // failure.
            __kmem_cache_free_bulk(s, i, p);
            return 0;
        }
    }
    return (int)i;
}

// ------------------------------------------------------ /proc/slabinfo

static void print_slabinfo_header(struct seq_file *m)
{
    seq_puts(m, "slabinfo - version: 2.1\n");
    seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
    seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
    seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
    seq_putc(m, '\n');
}

// A root's line counts its children's objects and slabs too.
static void cache_show(struct kmem_cache *s, struct seq_file *m)
{
    struct slabinfo sinfo;

    get_slabinfo(s, &sinfo);
    for (struct kmem_cache *c : list_entries(&s->children, &kmem_cache::children)) {
        struct slabinfo child;
        get_slabinfo(c, &child);
        sinfo.active_slabs += child.active_slabs;
        sinfo.num_slabs += child.num_slabs;
        sinfo.shared_avail += child.shared_avail;
        sinfo.active_objs += child.active_objs;
        sinfo.num_objs += child.num_objs;
    }

    seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->slot_size,
               sinfo.objects_per_slab, 1 << sinfo.cache_order);
    seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
    seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
    seq_putc(m, '\n');
}

static void *slab_start(struct seq_file *m, loff_t *pos) __no_thread_safety_analysis
{
    // slab_mutex is held across the whole walk, from start until slab_stop(), so the list cannot
    // change between show calls.
    mm_mutex_lock(&slab_mutex);
    return seq_list_start(&slab_caches, *pos);
}

static void *slab_next(struct seq_file *m, void *p, loff_t *pos)
{
    return seq_list_next(p, &slab_caches, pos);
}

static void slab_stop(struct seq_file *m, void *p) __no_thread_safety_analysis
{
    mm_mutex_unlock(&slab_mutex);
}

// Children get no line of their own.
static int slab_show(struct seq_file *m, void *p)
{
    struct kmem_cache *s = list_entry((struct list_head *)p, struct kmem_cache, link);

    // The header is printed only before the first list entry.
    if (p == slab_caches.next)
        print_slabinfo_header(m);
    if (is_root_cache(s))
        cache_show(s, m);
    return 0;
}

extern "C" {
const struct seq_operations slabinfo_op = {
    .start = slab_start,
    .stop = slab_stop,
    .next = slab_next,
    .show = slab_show,
};
}

static int slabinfo_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &slabinfo_op);
}

// "name limit batchcount sharedfactor" retunes a cache.
ssize_t slabinfo_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
    char kbuf[128];

    // At most 128 bytes are taken, and slabinfo_tune() gets the byte count along with the buffer.
    if (count > sizeof(kbuf))
        return -EINVAL;
    if (copy_from_user(kbuf, buffer, count))
        return -EFAULT;
    return slabinfo_tune(kbuf, count);
}

extern "C" {
const struct file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write,
    .open = slabinfo_open,
    .release = seq_release,
};
}

// Without procfs in the image there is no file to make.
static int __init slab_proc_init(void)
{
    // proc_create is tested by address. The file is readable and writable by its owner only.
    if (proc_create)
        proc_create("slabinfo", 0600, nullptr, &proc_slabinfo_operations);
    return 0;
}
device_initcall(slab_proc_init);
