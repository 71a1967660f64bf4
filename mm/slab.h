#pragma once
// What the slab engine (slab.cpp) and the cache layer above it
// (slab_common.cpp) share, and their tests.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/seq_file.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/mutex.h>
#include <karvo/slab.h>
#include <karvo/slab_def.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

// The cache's slabs on its one node.
struct slab_node {
    spinlock_t lock; // guards everything below and the shared array
    struct list_head partial_list;
    struct list_head full_list;
    struct list_head free_list;
    unsigned long nr_slabs;
    unsigned long nr_free_slabs;
    unsigned long nr_free_objects; // in slabs; objects held in arrays are not free here
    unsigned int free_ceiling;     // above it, wholly free slabs go back at once
    unsigned int next_colour;
    struct cpu_array *shared_array;
    struct cpu_array **remote_arrays; // always null: one node
    unsigned long reap_due;
    int free_list_used; // a slab came off free_list since the reaper's last pass
};
static_assert(sizeof(struct slab_node) <= KMALLOC_MIN_SIZE, "node records come from kmalloc-node");

// The allocator's boot progress.
enum slab_state {
    SLAB_DOWN,         // nothing
    SLAB_PARTIAL,      // "kmem_cache" exists
    SLAB_PARTIAL_NODE, // "kmalloc-node" exists
    SLAB_UP,           // the kmalloc classes exist
    SLAB_FULL,         // per-CPU arrays sized; reaping possible
};

// The flags a creator may pass, the ones kept, and those that decide merging.
#define CF_PERMITTED_FLAGS                                                                          \
    (CF_CONSISTENCY | CF_REDZONE | CF_POISON | CF_HWALIGN | CF_DMA | CF_STORE_USER | CF_RECLAIMABLE | \
     CF_PANIC | CF_RCU_FREE | CF_SPREAD | CF_TRACE | CF_NOLEAKTRACE | CF_ACCOUNT)
#define CF_CREATE_MASK                                                                              \
    (CF_HWALIGN | CF_DMA | CF_RECLAIMABLE | CF_PANIC | CF_RCU_FREE | CF_SPREAD | CF_NOLEAKTRACE | CF_ACCOUNT)
#define CF_NEVER_MERGE (CF_REDZONE | CF_POISON | CF_STORE_USER | CF_RCU_FREE | CF_TRACE | CF_NOLEAKTRACE)
#define CF_MERGE_SAME (CF_DMA | CF_RECLAIMABLE | CF_ACCOUNT)
static_assert(CF_NEVER_MERGE == 0xA90C00u && CF_MERGE_SAME == 0x4024000u && CF_CREATE_MASK == 0x49E6000u);

// The cache line every colour step and hardware alignment is measured in.
#define SLAB_CACHE_LINE 64

struct kmalloc_info_struct {
    const char *name;
    unsigned long size;
};

// What /proc/slabinfo shows for one cache.
struct slabinfo {
    unsigned long active_objs;
    unsigned long num_objs;
    unsigned long active_slabs;
    unsigned long num_slabs;
    unsigned long shared_avail;
    unsigned int limit;
    unsigned int batchcount;
    unsigned int shared;
    unsigned int objects_per_slab;
    unsigned int cache_order;
};

__BEGIN_DECLS

extern enum slab_state slab_state;
extern struct list_head slab_caches;
extern struct mutex slab_mutex;
extern struct kmem_cache *kmem_cache;
extern int slab_nomerge;
extern int slab_max_order;
extern bool slab_max_order_set;
extern int use_alien_caches;
extern const struct kmalloc_info_struct kmalloc_info[27];
extern u8 size_index[24];

// The engine's side of creation, shrinking and release.
[[nodiscard]] int __kmem_cache_create(struct kmem_cache *cachep, slab_flags_t flags);
int __kmem_cache_shrink(struct kmem_cache *cachep);
int __kmem_cache_shutdown(struct kmem_cache *cachep);
void __kmem_cache_release(struct kmem_cache *cachep);
struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, slab_flags_t flags,
                                      void (*ctor)(void *));
slab_flags_t kmem_cache_flags(unsigned long object_size, slab_flags_t flags, const char *name,
                              void (*ctor)(void *));
size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, slab_flags_t flags);
[[nodiscard]] int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp);
[[nodiscard]] int do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp);
[[nodiscard]] int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp);

void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo);
long slabinfo_tune(const char *text, size_t count);
ssize_t slabinfo_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos);
extern const struct seq_operations slabinfo_op;

void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, slab_flags_t flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, slab_flags_t flags);
void create_kmalloc_caches(slab_flags_t flags);
void setup_kmalloc_cache_index_table(void);
void slab_init_memcg_params(struct kmem_cache *s);

unsigned long calculate_alignment(slab_flags_t flags, unsigned long align, unsigned long size);
struct kmem_cache *find_mergeable(size_t size, size_t align, slab_flags_t flags, const char *name,
                                  void (*ctor)(void *));
int slab_unmergeable(struct kmem_cache *s);

// The hot-plug steps "slab:prepare" (with the dead step as its teardown) and
// "SLAB online".
int slab_prepare_cpu(unsigned int cpu);
int slab_dead_cpu(unsigned int cpu);
int slab_online_cpu(unsigned int cpu);
int slab_offline_cpu(unsigned int cpu);
int cpucache_init(void);

__END_DECLS

static inline bool is_root_cache(const struct kmem_cache *s)
{
    return s->is_root;
}

// The cache a child serves on behalf of, or the cache itself.
static inline struct kmem_cache *memcg_root_cache(struct kmem_cache *s)
{
    return is_root_cache(s) ? s : s->parent_cache;
}
