#pragma once
// The slab allocator: named caches of equal-sized objects carved from page
// blocks, and kmalloc, which serves variable sizes from the power-of-two
// classes "kmalloc-node" (128 bytes, every request up to 128) to
// "kmalloc-4194304".  Larger requests fail.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

// Cache flags, as kmem_cache_create takes them.
#define CF_CONSISTENCY 0x00000100u // accepted, no effect
#define CF_REDZONE 0x00000400u     // accepted, no effect; never merged
#define CF_POISON 0x00000800u      // accepted, no effect; never merged
#define CF_HWALIGN 0x00002000u     // objects aligned to the cache line
#define CF_DMA 0x00004000u         // slab pages from GFP_DMA memory
#define CF_STORE_USER 0x00010000u  // accepted, no effect; never merged
#define CF_RECLAIMABLE 0x00020000u // slab pages counted as reclaimable
#define CF_PANIC 0x00040000u       // failing to create the cache halts
#define CF_RCU_FREE 0x00080000u    // slab pages return after an RCU-sched grace period
#define CF_SPREAD 0x00100000u      // accepted, no effect on one node
#define CF_TRACE 0x00200000u       // accepted, no effect; never merged
#define CF_NOLEAKTRACE 0x00800000u // the free-index array never lives off the slab
#define CF_ACCOUNT 0x04000000u     // objects charged to the allocating memory cgroup
// Placement of a slab's free-index array, chosen at creation.
#define CF_OBJ_INDEX 0x40000000u   // inside a free object of the slab
#define CF_OFF_SLAB 0x80000000u    // an object of the cache's index_cache

// What kmalloc(0) answers: no object, yet not null.  kfree, kzfree and
// ksize take every address up to it as no object.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// The kmalloc classes are 2^7 .. 2^22 bytes.
#define KMALLOC_SHIFT_LOW 7
#define KMALLOC_SHIFT_HIGH 22
#define KMALLOC_MIN_SIZE (1 << KMALLOC_SHIFT_LOW)
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MAX_CACHE_SIZE KMALLOC_MAX_SIZE
// The smallest alignment of a kmalloc object: DMA needs whole 128-byte lines.
#define ARCH_KMALLOC_MINALIGN 128
#define ARCH_SLAB_MINALIGN 8

struct kmem_cache;
struct mem_cgroup;

__BEGIN_DECLS

extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

void kmem_cache_init(void);
void kmem_cache_init_late(void);
// Whether the slab allocator works yet; weak for the boot code that runs
// in images without it.
bool slab_is_available(void) __weak;

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, slab_flags_t flags,
                                     void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cachep, void *objp);
// n when all n objects were stored, 0 with none kept.
[[nodiscard]] int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p);
int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p);
void __kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p);

void *__kmalloc(size_t size, gfp_t flags);
// Charges the allocation to `caller` rather than to the function calling this.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *objp);
void kzfree(const void *objp);
size_t ksize(const void *objp);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);

// Child caches of memory control groups (the accounting code calls these).
void memcg_create_kmem_cache(struct mem_cgroup *memcg, struct kmem_cache *root_cache);
void memcg_deactivate_kmem_caches(struct mem_cgroup *memcg);
void memcg_destroy_kmem_caches(struct mem_cgroup *memcg);
int memcg_update_all_caches(int num_memcgs);

__END_DECLS

// Every size goes through the class lookup: the tests of code that only
// needs an allocator stand in for __kmalloc alone.
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
    return __kmalloc(size, flags);
}

#define kmalloc_track_caller(size, flags) \
    __kmalloc_track_caller(size, flags, (unsigned long)__builtin_return_address(0))

static inline void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}

// One memory node: the node only travels along.
static inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
    return kmalloc(size, flags);
}

static inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
    return kmalloc(size, flags | __GFP_ZERO);
}

static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    if (size != 0 && n > (size_t)-1 / size)
        return nullptr;
    return __kmalloc(n * size, flags);
}

static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | __GFP_ZERO);
}

static inline void *kmem_cache_zalloc(struct kmem_cache *k, gfp_t flags)
{
    return kmem_cache_alloc(k, flags | __GFP_ZERO);
}
