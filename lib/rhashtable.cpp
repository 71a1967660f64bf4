// Resizable hash tables: table allocation, insertion with the chain budget
// and the rehash it triggers, removal, the deferred resize worker that moves
// entries bucket by bucket, walkers, and destruction.
//
// Lock order: a bucket lock of the older table, then one of the newer (the
// mover and an insertion redirected by a pending table nest them so).
#include <asm/barrier.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/jhash.h>
#include <karvo/kernel.h>
#include <karvo/log2.h>
#include <karvo/missing.h>
#include <karvo/random.h>
#include <karvo/rhashtable.h>
#include <karvo/slab.h>
#include <karvo/vmalloc.h>
#include <karvo/workqueue.h>
#include "rcu_defer.h"

namespace {

// Tables of at most this many bytes, and every allocation that may not sleep, try kzalloc first;
// larger GFP_KERNEL tables go straight to vzalloc.
constexpr size_t rht_kmalloc_limit = 32 * 1024;

// Default key hash when key_len is not a multiple of four bytes; length is then counted in bytes.
u32 rht_jhash(const void *key, u32 length, u32 seed)
{
    return jhash(key, length, seed);
}

// Tables and lock arrays may come from kmalloc or, after a GFP_KERNEL fallback, from vmalloc, so
// the address picks the matching free.
void rht_kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

// Integer threshold on the shared entry count: with 64 buckets, 64 / 4 * 3 = 48, so the 49th entry
// trips it; a max_size of 0 puts no cap on growth.
bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    unsigned int n = (unsigned int)atomic_read(&ht->entry_count);
    return n > (tbl->size / 4 * 3) && (!ht->params.max_size || tbl->size < ht->params.max_size);
}

// With 64 buckets, 64 * 3 / 10 = 19, so 18 or fewer entries qualify; a table already at min_size
// never shrinks.
bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    unsigned int n = (unsigned int)atomic_read(&ht->entry_count);
    return n < (tbl->size * 3 / 10) && tbl->size > ht->params.min_size;
}

// More entries than buckets makes rhashtable_insert_one answer -EAGAIN, which leads to
// rhashtable_insert_rehash and a retry of the insertion.
bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    unsigned int n = (unsigned int)atomic_read(&ht->entry_count);
    return n > tbl->size && (!ht->params.max_size || tbl->size < ht->params.max_size);
}

// A max_entries of 0 means no limit; rhashtable_init sets it to twice max_size when not given,
// which is 0 again when max_size is 0.
bool rht_grow_above_max(const struct rhashtable *ht)
{
    return ht->params.max_entries && (unsigned int)atomic_read(&ht->entry_count) >= ht->params.max_entries;
}

// The worker and destruction exclude each other; an image without the
// mutex code has no scheduler, so no worker runs beside a caller.
void rht_mutex_lock(struct rhashtable *ht) __no_thread_safety_analysis
{
    // The address of mutex_lock is null when the mutex code is not in the image; locking is then
    // skipped.
    if (mutex_lock)
        mutex_lock(&ht->mutex);
}

void rht_mutex_unlock(struct rhashtable *ht) __no_thread_safety_analysis
{
    if (mutex_unlock)
        mutex_unlock(&ht->mutex);
}

void rht_schedule_resize(struct rhashtable *ht)
{
    // Without the work queues call_missing is told and no resize work is queued, so the table
    // keeps its size.
    if (!queue_work_on || !&system_wq) {
        call_missing("the work queues: a hash table's deferred resize");
        return;
    }
    schedule_work(&ht->resize_work);
}

void bucket_table_free(struct bucket_table *tbl)
{
    // A table whose lock array failed to allocate still has locks null from the zeroing
    // allocation.
    if (tbl)
        rht_kvfree(tbl->locks);
    rht_kvfree(tbl);
}

void bucket_table_free_rcu(struct rcu_head *head)
{
    // RCU callback: the table is found again from the rcu_head embedded in it once readers are
    // past it.
    bucket_table_free(container_of(head, struct bucket_table, rcu));
}

int alloc_bucket_locks(const struct rhashtable *ht, struct bucket_table *tbl, gfp_t gfp)
{
    // CPUs count at most 64; e.g. 8 CPUs with 2 locks per CPU give 16 locks, and a 16-bucket table
    // then cuts that to 8.
    unsigned int nr_pcpus = min(num_possible_cpus(), 64u);
    unsigned int size = (unsigned int)roundup_pow_of_two(nr_pcpus * ht->params.locks_per_cpu);

    // At most one lock for every two buckets.
    size = min(size, tbl->size >> 1);
    // A one-bucket table gives 0 after the halving; one lock is the least.
    if (!size)
        size = 1;

    // Callers that may not sleep fail fast without a warning; only GFP_KERNEL falls back to
    // vmalloc, which can sleep.
    if (gfp != GFP_KERNEL)
        gfp |= __GFP_NOWARN | __GFP_NORETRY;
    tbl->locks = (spinlock_t *)kmalloc_array(size, sizeof(spinlock_t), gfp);
    if (!tbl->locks && gfp == GFP_KERNEL)
        tbl->locks = (spinlock_t *)vmalloc(size * sizeof(spinlock_t));
    if (!tbl->locks)
        return -ENOMEM;
    for (unsigned int i = 0; i < size; i++)
        spin_lock_init(&tbl->locks[i]);
    // When the bucket count is a power of two the lock count is one too, so a hash picks its lock
    // with a single AND against this mask.
    tbl->lock_mask = size - 1;
    return 0;
}

// Every table gets its own seed, so a same-size rehash spreads the entries differently; without
// get_random_bytes the weaker prandom_u32 is used and call_missing is told.
u32 rht_new_seed()
{
    u32 seed;

    if (get_random_bytes) {
        get_random_bytes(&seed, sizeof(seed));
        return seed;
    }
    call_missing("get_random_bytes: hash table seeds from the weak generator");
    return prandom_u32();
}

struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
    struct bucket_table *tbl = nullptr;
    // Header and one bucket pointer per bucket in one block.
    size_t size = sizeof(*tbl) + nbuckets * sizeof(tbl->buckets[0]);

    if (size <= rht_kmalloc_limit || gfp != GFP_KERNEL)
        tbl = (struct bucket_table *)kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY);
    if (!tbl && gfp == GFP_KERNEL)
        tbl = (struct bucket_table *)vzalloc(size);
    if (!tbl)
        return nullptr;

    // Must be set before alloc_bucket_locks, which caps the lock count by the bucket count.
    tbl->size = (unsigned int)nbuckets;
    if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
        bucket_table_free(tbl);
        return nullptr;
    }

    INIT_LIST_HEAD(&tbl->parked_walkers);
    tbl->seed = rht_new_seed();
    // Empty buckets hold an end marker made from ht and the bucket index, not null; every chain
    // walk stops at rht_is_end_marker.
    for (unsigned int i = 0; i < nbuckets; i++)
        tbl->buckets[i] = rht_end_marker(ht, i);
    return tbl;
}

// Follows next_table to the newest table; with no resize pending that is tbl itself.
struct bucket_table *rhashtable_last_table(struct bucket_table *tbl)
{
    struct bucket_table *new_tbl;

    do {
        new_tbl = tbl;
        tbl = READ_ONCE(tbl->next_table);
    } while (tbl);
    return new_tbl;
}

// Moves the last entry of an old bucket to the newest table: the entries
// in front of it stay reachable from the old bucket for readers.
int rhashtable_rehash_one(struct rhashtable *ht, unsigned int old_hash)
{
    struct bucket_table *old_tbl = ht->tbl;
    struct bucket_table *new_tbl = rhashtable_last_table(old_tbl->next_table);
    struct rhash_link **pprev = &old_tbl->buckets[old_hash];
    struct rhash_link *entry = nullptr, *next = nullptr;

    // Walks to the chain's last entry, leaving pprev at the link pointing to it; entry stays null
    // for an empty bucket, which ends rhashtable_rehash_chain's loop.
    for (struct rhash_link *he = old_tbl->buckets[old_hash]; !rht_is_end_marker(he); he = he->next) {
        entry = he;
        next = he->next;
        if (rht_is_end_marker(next))
            break;
        pprev = &he->next;
    }
    if (!entry)
        return -ENOENT;

    // The newer table may differ in size and seed, so the bucket is recomputed there; the caller
    // already holds the old bucket's lock, giving the old-then-new order.
    unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
    spinlock_t *new_bucket_lock = rht_bucket_lock(new_tbl, new_hash);

    spin_lock(new_bucket_lock);
    // The entry joins the new chain before it leaves the old one, so it is reachable from some
    // table at every moment.
    entry->next = new_tbl->buckets[new_hash];
    rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
    spin_unlock(new_bucket_lock);

    // Cut from the old chain: its predecessor now ends there.
    rcu_assign_pointer(*pprev, next);
    return 0;
}

void rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
    struct bucket_table *old_tbl = ht->tbl;
    spinlock_t *old_bucket_lock = rht_bucket_lock(old_tbl, old_hash);

    // Buckets are emptied in index order, so moved_buckets ends up counting exactly the emptied
    // ones; rhashtable_try_insert reads it under this same bucket lock.
    spin_lock_bh(old_bucket_lock);
    while (!rhashtable_rehash_one(ht, old_hash))
        ;
    old_tbl->moved_buckets++;
    spin_unlock_bh(old_bucket_lock);
}

// Publishes new_tbl behind old_tbl under the old table's first bucket lock.
int rhashtable_rehash_attach(struct bucket_table *old_tbl, struct bucket_table *new_tbl)
{
    // -EEXIST when a successor is already attached: a table has at most one pending successor.
    spin_lock_bh(&old_tbl->locks[0]);
    if (old_tbl->next_table) {
        spin_unlock_bh(&old_tbl->locks[0]);
        return -EEXIST;
    }
    // Insertions go to the new, empty table at once; removals and lookups
    // try both until the move is done.
    rcu_assign_pointer(old_tbl->next_table, new_tbl);
    spin_unlock_bh(&old_tbl->locks[0]);
    return 0;
}

int rhashtable_rehash_table(struct rhashtable *ht)
{
    struct bucket_table *old_tbl = ht->tbl;
    struct bucket_table *new_tbl = old_tbl->next_table;

    if (!new_tbl)
        return 0;

    // Run by the worker under the mutex; every old bucket is emptied before ht->tbl moves on.
    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++)
        rhashtable_rehash_chain(ht, old_hash);

    // Published only after all old buckets are empty, so readers starting here find every entry in
    // new_tbl or behind it.
    rcu_assign_pointer(ht->tbl, new_tbl);

    spin_lock(&ht->lock);
    // Walkers parked on the old table get park.tbl null, which rhashtable_walk_start turns into
    // -EAGAIN and a walk on the current table.
    for (struct list_head *pos = old_tbl->parked_walkers.next; pos != &old_tbl->parked_walkers; pos = pos->next)
        container_of(pos, struct rhashtable_walker, park.list)->park.tbl = nullptr;
    spin_unlock(&ht->lock);

    lib_call_rcu_sched(&old_tbl->rcu, bucket_table_free_rcu);

    // -EAGAIN when yet another table was attached meanwhile; the worker then queues itself again
    // to move into it.
    return READ_ONCE(new_tbl->next_table) ? -EAGAIN : 0;
}

int rhashtable_expand(struct rhashtable *ht)
{
    // Doubles the newest table, not ht->tbl; attaching fails with -EEXIST when that table already
    // has a successor.
    struct bucket_table *old_tbl = rhashtable_last_table(ht->tbl);
    struct bucket_table *new_tbl = bucket_table_alloc(ht, old_tbl->size * 2, GFP_KERNEL);

    if (!new_tbl)
        return -ENOMEM;
    int err = rhashtable_rehash_attach(old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

int rhashtable_shrink(struct rhashtable *ht)
{
    struct bucket_table *old_tbl = ht->tbl;
    unsigned int nelems = (unsigned int)atomic_read(&ht->entry_count);
    // Aims at two-thirds full at most: 40 entries give 40 * 3 / 2 = 60, rounded up to 64; an empty
    // table goes to min_size.
    unsigned int size = nelems ? (unsigned int)roundup_pow_of_two(nelems * 3 / 2) : 0;

    if (size < ht->params.min_size)
        size = ht->params.min_size;
    // Only a strict shrink goes ahead; a table already at or below the target is left as it is.
    if (old_tbl->size <= size)
        return 0;
    // Unlike expansion this works on ht->tbl and gives up while any table is pending.
    if (old_tbl->next_table)
        return -EEXIST;

    struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    int err = rhashtable_rehash_attach(old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

// Under the bucket lock of tbl.  The existing object under the key, null
// when the list variant linked obj in front of it, or an error pointer:
// -ENOENT (not there, go on), -EAGAIN (chain too long).
void *rhashtable_lookup_one(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash, const void *key,
                            struct rhash_link *obj)
{
    struct rhash_link **pprev = &tbl->buckets[hash];
    // Each entry passed costs one unit: with a chain_limit of 16, a chain of 16 or more entries
    // without the key gives -EAGAIN.
    int budget = (int)ht->chain_limit;

    for (struct rhash_link *head = tbl->buckets[hash]; !rht_is_end_marker(head); head = head->next) {
        budget--;
        // A null key never matches, so the walk then only counts the chain; a nonzero rht_compare
        // means the keys differ.
        if (!key || rht_compare(ht, key, rht_obj(ht, head))) {
            pprev = &head->next;
            continue;
        }
        // The plain table reports the existing object, which rhashtable_insert_one turns into
        // -EEXIST.
        if (!ht->is_list)
            return rht_obj(ht, head);

        struct rhlist_link *list = container_of(obj, struct rhlist_link, chain);
        struct rhlist_link *plist = container_of(head, struct rhlist_link, chain);

        // obj takes head's place in the chain with head as its first same-key follower; its links
        // are set before the one store that publishes it.
        list->next = plist;
        list->chain.next = head->next;
        rcu_assign_pointer(*pprev, obj);
        // Every object counts, as every removal uncounts one: counting only
        // chain entries would let the count run below zero.
        atomic_inc(&ht->entry_count);
        return nullptr;
    }

    // A table without a chain limit never finds its chains too long.
    if (ht->chain_limit && budget <= 0)
        return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

// Under the bucket lock of tbl, after rhashtable_lookup_one gave data.
// Null when done, the next table to retry in, or an error pointer (-EEXIST
// for an existing object).
struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash,
                                           struct rhash_link *obj, void *data)
{
    // A real object means the key is already present.
    if (!IS_ERR_OR_NULL(data))
        return (struct bucket_table *)ERR_PTR(-EEXIST);
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
        return (struct bucket_table *)data;

    // With a table pending, insertion moves on there, also after -EAGAIN: the caller locks that
    // bucket and tries again.
    struct bucket_table *new_tbl = READ_ONCE(tbl->next_table);
    if (new_tbl)
        return new_tbl;

    // Left here: -EAGAIN for a long chain with no table pending, which the caller answers by
    // rehashing.
    if (PTR_ERR(data) != -ENOENT)
        return (struct bucket_table *)data;
    if (unlikely(rht_grow_above_max(ht)))
        return (struct bucket_table *)ERR_PTR(-E2BIG);
    if (unlikely(rht_grow_above_100(ht, tbl)))
        return (struct bucket_table *)ERR_PTR(-EAGAIN);

    // New objects go to the head of the chain; in the list variant they start a same-key list of
    // one.
    obj->next = tbl->buckets[hash];
    if (ht->is_list)
        container_of(obj, struct rhlist_link, chain)->next = nullptr;
    rcu_assign_pointer(tbl->buckets[hash], obj);

    // The count rises before the 75 % test, so the entry that crosses the threshold queues the
    // resize itself.
    atomic_inc(&ht->entry_count);
    if (rht_grow_above_75(ht, tbl))
        rht_schedule_resize(ht);
    return nullptr;
}

// A table twice the size when tbl is above 75 %, else one of the same size
// with a new seed; 0 when a table now waits behind tbl.
int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
    struct bucket_table *old_tbl = rcu_dereference(ht->tbl);
    unsigned int size = tbl->size;
    int err = -EBUSY;

    // A crowded table doubles; an uncrowded one gets a same-size table with a new seed, and only
    // when tbl is ht->tbl.
    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl)
        goto fail; // one rehash at a time

    {
        err = -ENOMEM;
        // GFP_ATOMIC, since the caller is inside an RCU read section and may not sleep.
        struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
        if (!new_tbl)
            goto fail;

        err = rhashtable_rehash_attach(tbl, new_tbl);
        if (err) {
            bucket_table_free(new_tbl);
            // Losing the race to attach counts as success: the retry finds the other table.
            if (err == -EEXIST)
                err = 0;
        } else
            rht_schedule_resize(ht);
        return err;
    }

fail:
    // Someone else attached a table: the insertion retries there.
    if (likely(READ_ONCE(tbl->next_table)))
        return 0;
    // The worker retries the allocation where it may sleep.
    if (err == -ENOMEM)
        rht_schedule_resize(ht);
    return err;
}

void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_link *obj)
{
    struct bucket_table *tbl = rcu_dereference(ht->tbl);
    struct bucket_table *new_tbl;
    unsigned int hash;
    spinlock_t *lock;
    void *data;

    // The oldest table still holding the bucket takes the insertion.
    for (;;) {
        // Buckets below moved_buckets are already emptied into the next table; the test is made
        // under the bucket lock, which the mover needs to empty this bucket.
        hash = rht_head_hashfn(ht, tbl, obj);
        lock = rht_bucket_lock(tbl, hash);
        spin_lock_bh(lock);
        if (tbl->moved_buckets <= hash)
            break;
        spin_unlock_bh(lock);
        tbl = rcu_dereference(tbl->next_table);
    }

    data = rhashtable_lookup_one(ht, tbl, hash, key, obj);
    new_tbl = rhashtable_insert_one(ht, tbl, hash, obj, data);
    // On -EEXIST data keeps the existing object, which is returned; every other result replaces
    // it.
    if (PTR_ERR(new_tbl) != -EEXIST)
        data = new_tbl;

    // Each pending table is tried in turn, its bucket lock nested inside the outer one; the outer
    // lock is held until all are done.
    while (!IS_ERR_OR_NULL(new_tbl)) {
        tbl = new_tbl;
        hash = rht_head_hashfn(ht, tbl, obj);
        spinlock_t *inner = rht_bucket_lock(tbl, hash);
        spin_lock(inner);

        data = rhashtable_lookup_one(ht, tbl, hash, key, obj);
        new_tbl = rhashtable_insert_one(ht, tbl, hash, obj, data);
        if (PTR_ERR(new_tbl) != -EEXIST)
            data = new_tbl;

        spin_unlock(inner);
    }

    spin_unlock_bh(lock);

    // Long chain or overfull table: a bigger or reseeded table is attached and -EAGAIN makes
    // rhashtable_insert_slow retry; a real rehash error is returned instead.
    if (PTR_ERR(data) == -EAGAIN) {
        int err = rhashtable_insert_rehash(ht, tbl);
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

// Unlinks obj from one table; -ENOENT when that table does not hold it.
int rhashtable_remove_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_link *obj)
{
    unsigned int hash = rht_head_hashfn(ht, tbl, obj);
    spinlock_t *lock = rht_bucket_lock(tbl, hash);
    struct rhash_link **pprev = &tbl->buckets[hash];
    int err = -ENOENT;

    spin_lock_bh(lock);
    for (struct rhash_link *he = tbl->buckets[hash]; !rht_is_end_marker(he); he = he->next) {
        // In the list variant each chain entry heads a list of same-key objects through
        // rhlist_link::next; obj may be such a head or further down.
        if (ht->is_list) {
            struct rhlist_link *list = container_of(he, struct rhlist_link, chain);
            struct rhlist_link **lpprev = &list->next;

            if (he != obj) {
                // Further down the same-key list?
                for (struct rhlist_link *l = list->next; l; lpprev = &l->next, l = l->next) {
                    if (&l->chain == obj) {
                        rcu_assign_pointer(*lpprev, l->next);
                        err = 0;
                        break;
                    }
                }
                if (!err)
                    break;
                pprev = &he->next;
                continue;
            }
            // obj heads its list: the next same-key object takes its place.
            struct rhlist_link *next = list->next;
            // The follower takes over the head's chain link before the store that puts it in the
            // chain.
            if (next) {
                next->chain.next = he->next;
                rcu_assign_pointer(*pprev, &next->chain);
            } else
                rcu_assign_pointer(*pprev, he->next);
            err = 0;
            break;
        }
        if (he != obj) {
            pprev = &he->next;
            continue;
        }
        rcu_assign_pointer(*pprev, obj->next);
        err = 0;
        break;
    }
    spin_unlock_bh(lock);

    // Only the table where obj was found is checked for shrinking, and only with
    // shrink_when_sparse set.
    if (!err) {
        atomic_dec(&ht->entry_count);
        if (ht->params.shrink_when_sparse && rht_shrink_below_30(ht, tbl))
            rht_schedule_resize(ht);
    }
    return err;
}

} // namespace

extern "C" {

// Used when key_len is a multiple of four bytes; rhashtable_init has then turned key_len into a
// count of 32-bit words.
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
    return jhash2((const u32 *)key, length, seed);
}

int __rhashtable_remove(struct rhashtable *ht, struct rhash_link *obj)
{
    int err = -ENOENT;

    rcu_read_lock();
    // The object may have moved on while a resize runs.
    for (struct bucket_table *tbl = rcu_dereference(ht->tbl); tbl && err == -ENOENT;
         tbl = rcu_dereference(tbl->next_table)) {
        err = rhashtable_remove_one(ht, tbl, obj);
        // Keeps this table's bucket reads ahead of the read of next_table that follows.
        smp_rmb();
    }
    rcu_read_unlock();
    return err;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_link *obj)
{
    void *data;

    // Every try is its own RCU read section; only -EAGAIN repeats it, and each repeat starts from
    // ht->tbl.
    do {
        rcu_read_lock();
        data = rhashtable_try_insert(ht, key, obj);
        rcu_read_unlock();
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

void rht_deferred_worker(struct work_struct *work)
{
    struct rhashtable *ht = container_of(work, struct rhashtable, resize_work);
    int err;

    rht_mutex_lock(ht);

    // Growth and shrinking are judged on the newest table, where new insertions land.
    struct bucket_table *tbl = rhashtable_last_table(ht->tbl);
    // A failed allocation or a lost race to attach is retried next time.
    if (rht_grow_above_75(ht, tbl))
        (void)rhashtable_expand(ht);
    else if (ht->params.shrink_when_sparse && rht_shrink_below_30(ht, tbl))
        (void)rhashtable_shrink(ht);

    // Runs even when nothing was started here, to finish moving into a table attached by an
    // insertion.
    err = rhashtable_rehash_table(ht);

    rht_mutex_unlock(ht);

    // Queued again while further tables wait.
    if (err)
        rht_schedule_resize(ht);
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
    unsigned int size = RHT_DEFAULT_SIZE;

    // Keys need a fixed length or an object hash, and an object hash needs an object compare.
    if ((!params->key_len && !params->object_hash) || (params->object_hash && !params->object_compare))
        return -EINVAL;
    if (params->end_marker_base && params->end_marker_base < (1U << RHT_BASE_SHIFT))
        return -EINVAL;

    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->mutex);
    spin_lock_init(&ht->lock);
    ht->params = *params;

    // Sizes become powers of two, the minimum rounded up and the maximum down: 100 gives 128, 1000
    // gives 512.
    if (params->min_size)
        ht->params.min_size = (unsigned int)roundup_pow_of_two(params->min_size);
    if (params->max_size)
        ht->params.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
    if (params->max_entries)
        ht->params.max_entries = (unsigned int)rounddown_pow_of_two(params->max_entries);
    else
        ht->params.max_entries = ht->params.max_size * 2;
    ht->params.min_size = max(ht->params.min_size, RHT_MIN_SIZE);

    // Room for the expected entries at 75 %: 96 expected give 96 * 4 / 3 = 128, already a power of
    // two.
    if (params->expected_entries)
        size = max((unsigned int)roundup_pow_of_two(params->expected_entries * 4u / 3), ht->params.min_size);

    if (!params->no_chain_limit)
        ht->chain_limit = RHT_CHAIN_LIMIT;

    if (params->locks_per_cpu)
        ht->params.locks_per_cpu = (u8)roundup_pow_of_two(params->locks_per_cpu);
    else
        ht->params.locks_per_cpu = RHT_LOCKS_PER_CPU;

    ht->key_len = ht->params.key_len;
    if (!params->key_hash) {
        ht->params.key_hash = rht_jhash;
        // A 12-byte key becomes 3 words hashed by jhash2; a 10-byte key stays in bytes for jhash.
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->params.key_hash = rhashtable_jhash2;
        }
    }

    struct bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!tbl)
        return -ENOMEM;

    // Count, table and worker are set only after allocation succeeded; on -ENOMEM no table is
    // published.
    atomic_set(&ht->entry_count, 0);
    rcu_assign_pointer(ht->tbl, tbl);
    INIT_WORK(&ht->resize_work, rht_deferred_worker);
    return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
    // A chain's end marker would not tell the list variant's ends apart.
    if (params->end_marker_base)
        return -EINVAL;
    int err = rhashtable_init(&hlt->ht, params);
    // Set after rhashtable_init, whose memset would clear it; it is set even when err reports a
    // failure.
    hlt->ht.is_list = true;
    return err;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_walker *iter)
{
    iter->ht = ht;
    iter->cur = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->list = nullptr;

    // Parked on the current table, so that rhashtable_rehash_table can clear park.tbl when it
    // retires that table.
    spin_lock(&ht->lock);
    iter->park.tbl = ht->tbl;
    list_add(&iter->park.list, &iter->park.tbl->parked_walkers);
    spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_walker *iter)
{
    spin_lock(&iter->ht->lock);
    if (iter->park.tbl)
        list_del(&iter->park.list);
    spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start(struct rhashtable_walker *iter)
{
    struct rhashtable *ht = iter->ht;

    rcu_read_lock();

    spin_lock(&ht->lock);
    // Off the parked list while walking: inside the RCU read section the table stays allocated.
    if (iter->park.tbl)
        list_del(&iter->park.list);
    spin_unlock(&ht->lock);

    // park.tbl was cleared because the table was retired while parked: the walk moves to the
    // current table and -EAGAIN tells the caller.
    if (!iter->park.tbl) {
        iter->park.tbl = rcu_dereference(ht->tbl);
        return -EAGAIN;
    }
    return 0;
}

void *rhashtable_walk_next(struct rhashtable_walker *iter)
{
    struct bucket_table *tbl = iter->park.tbl;
    struct rhashtable *ht = iter->ht;
    bool is_list = ht->is_list;
    struct rhash_link *p = iter->cur;
    struct rhlist_link *list = iter->list;

    if (p) {
        // After the current object: its next same-key element, else the
        // next chain entry.
        if (is_list && list && (list = rcu_dereference(list->next)))
            goto found;
        p = rcu_dereference(p->next);
        list = container_of(p, struct rhlist_link, chain);
        if (!rht_is_end_marker(p))
            goto found;
        iter->skip = 0;
        iter->slot++;
    }

    for (; iter->slot < tbl->size; iter->slot++) {
        // skip counts objects of this bucket already returned; after a stop the walk resumes by
        // counting them again from the bucket head.
        unsigned int skip = iter->skip;

        for (p = rcu_dereference(tbl->buckets[iter->slot]); !rht_is_end_marker(p); p = rcu_dereference(p->next)) {
            if (is_list) {
                // In the list variant every same-key object counts toward skip.
                for (list = container_of(p, struct rhlist_link, chain); list; list = rcu_dereference(list->next)) {
                    if (!skip)
                        goto found;
                    skip--;
                }
                continue;
            }
            if (!skip)
                goto found;
            skip--;
        }
        iter->skip = 0;
    }

    iter->cur = nullptr;
    iter->list = nullptr;

    // A table attached before the end is seen after it.
    smp_rmb();
    iter->park.tbl = rcu_dereference(tbl->next_table);
    if (iter->park.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        // The walk goes on in the newer table from its first bucket, so objects already moved
        // there may be returned twice.
        return ERR_PTR(-EAGAIN);
    }
    // Stays on the table it finished, for the next stop to park on.
    iter->park.tbl = tbl;
    return nullptr;

found:
    // Counts the object being returned, so a stop and start resumes after it.
    iter->skip++;
    iter->cur = p;
    iter->list = is_list ? list : nullptr;
    return rht_obj(ht, is_list ? &list->chain : p);
}

void rhashtable_walk_stop(struct rhashtable_walker *iter)
{
    struct bucket_table *tbl = iter->park.tbl;

    if (tbl) {
        struct rhashtable *ht = iter->ht;

        spin_lock(&ht->lock);
        // A table with every bucket moved is not parked on; park.tbl becomes null and the next
        // start moves to the current table.
        if (tbl->moved_buckets < tbl->size)
            list_add(&iter->park.list, &tbl->parked_walkers);
        else
            iter->park.tbl = nullptr;
        spin_unlock(&ht->lock);
    }
    iter->cur = nullptr;
    rcu_read_unlock();
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    // Waits for queued or running resize work; with work queues but without cancel_work_sync
    // call_missing is told instead.
    if (cancel_work_sync)
        cancel_work_sync(&ht->resize_work);
    else if (queue_work_on)
        call_missing("cancel_work_sync: a hash table's resize work is not waited for");

    rht_mutex_lock(ht);
    // Only ht->tbl is walked and freed.
    struct bucket_table *tbl = ht->tbl;
    if (free_fn) {
        for (unsigned int i = 0; i < tbl->size; i++) {
            struct rhash_link *pos, *next;

            for (pos = tbl->buckets[i]; !rht_is_end_marker(pos); pos = next) {
                next = pos->next;
                if (ht->is_list) {
                    struct rhlist_link *list = container_of(pos, struct rhlist_link, chain);
                    while (list) {
                        // The next link is read before free_fn, which may free the object.
                        struct rhlist_link *lnext = list->next;
                        free_fn(rht_obj(ht, &list->chain), arg);
                        list = lnext;
                    }
                } else
                    free_fn(rht_obj(ht, pos), arg);
            }
        }
    }
    bucket_table_free(tbl);
    ht->tbl = nullptr;
    rht_mutex_unlock(ht);
}

void rhashtable_destroy(struct rhashtable *ht)
{
    rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

} // extern "C"
