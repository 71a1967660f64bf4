#pragma once
// The slab cache record and its per-CPU and per-node parts, as the memory
// control group code and the slab allocator share them.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/percpu.h>
#include <karvo/reciprocal_div.h>
#include <karvo/slab.h>
#include <karvo/spinlock_types.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

// A stack of object pointers: this CPU's, or the node's shared one.  The
// most recently freed object is handed out first.
struct cpu_array {
    unsigned int count;
    unsigned int limit;
    unsigned int batchcount;
    unsigned int used; // 1 after an allocation since the reaper last looked
    void *entries[];
};

// The batchcount word of a shared array; it is never used.
#define SHARED_ARRAY_BATCH 0xBAADF00Du

// The child caches of a root, by memory-cgroup cache id; replaced under RCU.
struct memcg_cache_array {
    struct rcu_head rcu;
    struct kmem_cache *entries[];
};

struct slab_node;

struct kmem_cache {
    struct cpu_array __percpu *cpu_arrays;
    unsigned int batchcount;
    unsigned int limit;
    unsigned int sharedfactor;
    unsigned int slot_size; // object stride in a slab
    struct reciprocal_value slot_divisor;
    slab_flags_t flags;
    unsigned int objperslab;
    unsigned int order;
    gfp_t page_gfp;
    unsigned int colours;
    unsigned int colour_step;
    struct kmem_cache *index_cache; // CF_OFF_SLAB: where the free-index arrays come from
    unsigned int index_size;
    void (*constructor)(void *obj);
    const char *name;
    struct list_head link; // in slab_caches, newest first
    int users;             // -1: a boot cache that is never merged
    int obj_size;          // cleared by __GFP_ZERO, reported by ksize
    int alignment;
    bool is_root;
    // A root's list of children, or a child's link in its root's list.
    struct list_head children;
    union {
        struct memcg_cache_array *child_array; // root
        struct mem_cgroup *owner_group;        // child
    };
    struct kmem_cache *parent_cache; // child
    struct slab_node *node_rec;
};
static_assert(offsetof(struct kmem_cache, slot_divisor) == 20 && offsetof(struct kmem_cache, link) == 68 &&
                  offsetof(struct kmem_cache, node_rec) == 108 && sizeof(struct kmem_cache) == 112,
              "the cache record as the accounting code reads it");
