#pragma once
// Resizable hash tables of intrusive entries.  Lookups run under RCU without
// locks; insertions and removals take one bucket lock of a striped set; the
// table grows, shrinks and re-seeds itself by attaching a next table and
// moving entries over in deferred work while readers and writers go on.
#include <asm/barrier.h>
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/err.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/rcupdate.h>
#include <karvo/spinlock.h>
#include <karvo/spinlock_types.h>
#include <karvo/string.h>
#include <karvo/types.h>
#include <karvo/workqueue.h>

// A chain's end marker has bit 0 set: ((end_marker_base + bucket) << 1) | 1.
struct rhash_link {
    struct rhash_link *next;
};

// The list variant: objects with one key hang off the chain entry.
struct rhlist_link {
    struct rhash_link chain;
    struct rhlist_link *next;
};

#define RHT_HASH_RESERVED_SPACE 5
#define RHT_BASE_SHIFT 27
#define RHT_DEFAULT_SIZE 64u
#define RHT_MIN_SIZE 4u
#define RHT_LOCKS_PER_CPU 32u
#define RHT_CHAIN_LIMIT 16u

struct bucket_table {
    unsigned int size;          // buckets, a power of two
    unsigned int moved_buckets; // buckets already moved to the next table
    u32 seed;
    unsigned int lock_mask;
    spinlock_t *locks;          // bucket b uses locks[b & lock_mask]
    struct list_head parked_walkers;
    struct rcu_head rcu;
    struct bucket_table *next_table;
    alignas(64) struct rhash_link *buckets[];
};

struct rhashtable;

struct rhashtable_compare_arg {
    struct rhashtable *ht;
    const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
    u16 expected_entries;
    u16 key_len; // bytes
    u16 key_offset;
    u16 head_offset;
    unsigned int max_entries;
    unsigned int max_size;
    unsigned int min_size;
    u32 end_marker_base;
    bool no_chain_limit;
    bool shrink_when_sparse;
    u8 locks_per_cpu;
    rht_hashfn_t key_hash;
    rht_obj_hashfn_t object_hash;
    rht_obj_cmpfn_t object_compare;
};

struct rhashtable {
    struct bucket_table *tbl;
    atomic_t entry_count;
    unsigned int key_len; // bytes, or words for the word hash
    unsigned int chain_limit;
    struct rhashtable_params params;
    bool is_list;
    struct work_struct resize_work;
    struct mutex mutex; // serialises resizes and destruction
    spinlock_t lock;    // guards the walker lists
};

struct rhltable {
    struct rhashtable ht;
};

struct rhashtable_walker {
    struct rhashtable *ht;
    struct rhash_link *cur;
    struct rhlist_link *list;
    struct {
        struct list_head list;
        struct bucket_table *tbl; // null once the table was replaced
    } park;
    unsigned int slot;
    unsigned int skip;
};

__BEGIN_DECLS
[[nodiscard]] int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
[[nodiscard]] int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_link *obj);
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_walker *iter);
void rhashtable_walk_exit(struct rhashtable_walker *iter);
int rhashtable_walk_start(struct rhashtable_walker *iter);
void *rhashtable_walk_next(struct rhashtable_walker *iter);
void rhashtable_walk_stop(struct rhashtable_walker *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
void rht_deferred_worker(struct work_struct *work);
// Unlinks obj from whichever table holds it: 0 or -ENOENT.
int __rhashtable_remove(struct rhashtable *ht, struct rhash_link *obj);
__END_DECLS

static inline bool rht_is_end_marker(const struct rhash_link *ptr)
{
    return (unsigned long)ptr & 1;
}

static inline struct rhash_link *rht_end_marker(const struct rhashtable *ht, unsigned int bucket)
{
    return (struct rhash_link *)((((unsigned long)ht->params.end_marker_base + bucket) << 1) | 1UL);
}

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_link *he)
{
    return (char *)he - ht->params.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, u32 hash)
{
    return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

static inline unsigned int rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
                                          const void *key)
{
    return rht_bucket_index(tbl, ht->params.key_hash(key, ht->key_len, tbl->seed));
}

static inline unsigned int rht_head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
                                           const struct rhash_link *he)
{
    const char *ptr = (const char *)rht_obj(ht, he);

    if (ht->params.object_hash)
        return rht_bucket_index(tbl, ht->params.object_hash(ptr, ht->params.key_len, tbl->seed));
    return rht_key_hashfn(ht, tbl, ptr + ht->params.key_offset);
}

// 0 when obj holds the key.
static inline int rht_compare(struct rhashtable *ht, const void *key, const void *obj)
{
    if (ht->params.object_compare) {
        struct rhashtable_compare_arg arg = {ht, key};
        return ht->params.object_compare(&arg, obj);
    }
    return memcmp((const char *)obj + ht->params.key_offset, key, ht->params.key_len);
}

static inline spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, unsigned int hash)
{
    return &tbl->locks[hash & tbl->lock_mask];
}

// The chain entry of the key, under RCU; null when absent.
static inline struct rhash_link *__rhashtable_lookup(struct rhashtable *ht, const void *key)
{
    struct bucket_table *tbl = rcu_dereference(ht->tbl);

    while (tbl) {
        unsigned int hash = rht_key_hashfn(ht, tbl, key);

        for (struct rhash_link *he = rcu_dereference(tbl->buckets[hash]); !rht_is_end_marker(he);
             he = rcu_dereference(he->next)) {
            if (!rht_compare(ht, key, rht_obj(ht, he)))
                return he;
        }
        // A table attached before the entry moved is seen after it.
        smp_rmb();
        tbl = rcu_dereference(tbl->next_table);
    }
    return nullptr;
}

// The object stored under key, or null.  The caller holds the RCU read
// lock if it keeps the object beyond the call.
static inline void *rhashtable_lookup(struct rhashtable *ht, const void *key)
{
    rcu_read_lock();
    struct rhash_link *he = __rhashtable_lookup(ht, key);
    rcu_read_unlock();
    return he ? rht_obj(ht, he) : nullptr;
}

static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key)
{
    return rhashtable_lookup(ht, key);
}

// 0 when inserted; -EEXIST when the key is taken; -E2BIG, -ENOMEM, -EBUSY.
static inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_link *obj)
{
    void *ret = rhashtable_insert_slow(ht, key, obj);

    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret ? -EEXIST : 0;
}

static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
    const char *key = (const char *)rht_obj(ht, obj);
    return rhashtable_lookup_insert_key(ht, key + ht->params.key_offset, obj);
}

// Without a key check: for tables whose callers keep keys unique.
static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
    void *ret = rhashtable_insert_slow(ht, nullptr, obj);
    return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_link *obj)
{
    return __rhashtable_remove(ht, obj);
}

static inline struct rhlist_link *rhltable_lookup(struct rhltable *hlt, const void *key)
{
    struct rhash_link *he = __rhashtable_lookup(&hlt->ht, key);
    return he ? (struct rhlist_link *)he : nullptr;
}

static inline int rhltable_insert_key(struct rhltable *hlt, const void *key, struct rhlist_link *list)
{
    void *ret = rhashtable_insert_slow(&hlt->ht, key, &list->chain);
    return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_link *list)
{
    const char *key = (const char *)rht_obj(&hlt->ht, &list->chain);
    return rhltable_insert_key(hlt, key + hlt->ht.params.key_offset, list);
}

static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_link *list)
{
    return __rhashtable_remove(&hlt->ht, &list->chain);
}

static inline void rhltable_destroy(struct rhltable *hlt)
{
    rhashtable_destroy(&hlt->ht);
}
