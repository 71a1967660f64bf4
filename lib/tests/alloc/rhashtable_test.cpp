// Resizable hash tables: parameter checks, inserts, lookups and removals
// against a reference set, growth past 75 % and shrinking below 30 % through
// the deferred worker (run here directly), the chain limit's rehash into a
// pending table, walkers across a resize, the list variant and destruction.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/jhash.h>
#include <karvo/ktest.h>
#include <karvo/rhashtable.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "lib_env.h"

#ifdef KARVO_BARE
unsigned int alloc_works_queued(void);
#endif

namespace {

struct item {
    u32 key;
    struct rhash_link node;
    int walked;
};

u32 one_bucket(const void *, u32, u32)
{
    return 0;
}

struct rhashtable_params plain_params()
{
    struct rhashtable_params p = {};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(struct item, key);
    p.head_offset = offsetof(struct item, node);
    return p;
}

constexpr int nitems = 200;
struct item items[nitems];

void reset_items()
{
    for (int i = 0; i < nitems; i++) {
        items[i].key = (u32)(i * 7919 + 3);
        items[i].walked = 0;
    }
}

struct item *find(struct rhashtable *ht, u32 key)
{
    return (struct item *)rhashtable_lookup_fast(ht, &key);
}

// Every item marked present is found, every other is not.
bool matches_reference(struct rhashtable *ht, const bool *present)
{
    for (int i = 0; i < nitems; i++)
        if ((find(ht, items[i].key) == &items[i]) != present[i])
            return false;
    return true;
}

void parameters(struct ktest *t)
{
    lib_test_boot boot;
    struct rhashtable ht;
    struct rhashtable_params p = plain_params();

    p.end_marker_base = 1;
    KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
    p.end_marker_base = 1u << 27;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    rhashtable_destroy(&ht);

    p = plain_params();
    p.key_len = 0;
    KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
    p.object_hash = one_bucket;
    KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);

    // An 8-byte key without a hash function: the word hash over 2 words.
    p = plain_params();
    p.key_len = 8;
    p.expected_entries = 48;
    p.min_size = 3;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    KTEST_EXPECT_TRUE(t, ht.params.key_hash == rhashtable_jhash2);
    KTEST_EXPECT_EQ(t, ht.key_len, 2u);
    KTEST_EXPECT_EQ(t, ht.tbl->size, 64u);
    KTEST_EXPECT_EQ(t, ht.params.min_size, 4u);
    KTEST_EXPECT_EQ(t, ht.chain_limit, 16u);
    KTEST_EXPECT_EQ(t, ht.params.locks_per_cpu, 32);
    // Locks: 32 per possible CPU, at most one per two buckets.
    KTEST_EXPECT_EQ(t, ht.tbl->lock_mask + 1, 32u);
    KTEST_EXPECT_TRUE(t, rht_is_end_marker(ht.tbl->buckets[5]));
    rhashtable_destroy(&ht);

    // A key of 3 bytes: the byte hash.
    p.key_len = 3;
    p.expected_entries = 1000;
    p.max_size = 1000;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    KTEST_EXPECT_EQ(t, ht.key_len, 3u);
    KTEST_EXPECT_EQ(t, ht.tbl->size, 2048u);
    KTEST_EXPECT_EQ(t, ht.params.max_size, 512u);
    KTEST_EXPECT_EQ(t, ht.params.max_entries, 1024u);
    u32 key = 0x00abcdef;
    KTEST_EXPECT_EQ(t, ht.params.key_hash(&key, 3, 77), jhash(&key, 3, 77));
    rhashtable_destroy(&ht);

    struct rhltable hlt;
    p = plain_params();
    p.end_marker_base = 1u << 28;
    KTEST_EXPECT_EQ(t, rhltable_init(&hlt, &p), -EINVAL);
}

void against_a_reference_set(struct ktest *t)
{
    lib_test_boot boot;
    reset_items();
    struct rhashtable ht;
    struct rhashtable_params p = plain_params();
    p.expected_entries = 150;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    static bool present[nitems];
    memset(present, 0, sizeof(present));

    unsigned long seed = 11;
    for (int round = 0; round < 600; round++) {
        seed = seed * 1103515245u + 12345u;
        int i = (int)((seed >> 16) % nitems);
        if (present[i]) {
            KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &items[i].node), 0);
            present[i] = false;
        } else {
            KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[i].node), 0);
            present[i] = true;
        }
    }
    KTEST_EXPECT_TRUE(t, matches_reference(&ht, present));
    int count = 0;
    for (bool b : present)
        count += b;
    KTEST_EXPECT_EQ(t, atomic_read(&ht.entry_count), count);

    // A key already there: the stored object comes back, nothing counted.
    int there = 0;
    while (!present[there])
        there++;
    struct item dup = items[there];
    KTEST_EXPECT_EQ(t, rhashtable_insert_slow(&ht, &dup.key, &dup.node), (void *)&items[there]);
    KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &dup.node), -EEXIST);
    KTEST_EXPECT_EQ(t, atomic_read(&ht.entry_count), count);
    // Removing what is not there.
    struct item stranger = {0xdead, {}, 0};
    KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &stranger.node), -ENOENT);
    rhashtable_destroy(&ht);
}

#ifdef KARVO_BARE
// The worker runs here only when the case calls it: the work queue of this
// image only counts what it is given.
void grows_and_shrinks(struct ktest *t)
{
    lib_test_boot boot;
    reset_items();
    struct rhashtable ht;
    struct rhashtable_params p = plain_params();
    p.shrink_when_sparse = true;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    KTEST_EXPECT_EQ(t, ht.tbl->size, 64u);
    static bool present[nitems];
    memset(present, 0, sizeof(present));

    unsigned int queued = alloc_works_queued();
    for (int i = 0; i < 48; i++) {
        KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[i].node), 0);
        present[i] = true;
    }
    KTEST_EXPECT_EQ(t, alloc_works_queued(), queued);
    // The 49th passes 75 %: growth is scheduled, to 128.
    KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[48].node), 0);
    present[48] = true;
    KTEST_EXPECT_GT(t, alloc_works_queued(), queued);
    struct bucket_table *old = ht.tbl;
    rht_deferred_worker(&ht.resize_work);
    KTEST_EXPECT_EQ(t, ht.tbl->size, 128u);
    KTEST_EXPECT_TRUE(t, ht.tbl != old);
    KTEST_EXPECT_TRUE(t, ht.tbl->next_table == nullptr);
    KTEST_EXPECT_TRUE(t, matches_reference(&ht, present));
    lib_grace_period();

    // Below 30 % of 128 (38): shrink to the power of two at or above 1.5 x n.
    for (int i = 0; i < 49 - 20; i++) {
        KTEST_ASSERT_EQ(t, rhashtable_remove_fast(&ht, &items[i].node), 0);
        present[i] = false;
    }
    KTEST_EXPECT_EQ(t, atomic_read(&ht.entry_count), 20);
    rht_deferred_worker(&ht.resize_work);
    KTEST_EXPECT_EQ(t, ht.tbl->size, 32u);
    KTEST_EXPECT_TRUE(t, matches_reference(&ht, present));
    lib_grace_period();

    // Nothing to do: the worker leaves the table alone.
    old = ht.tbl;
    rht_deferred_worker(&ht.resize_work);
    KTEST_EXPECT_EQ(t, ht.tbl, old);
    rhashtable_destroy(&ht);
    lib_grace_period();
}

// Sixteen entries in one bucket make the next insertion attach a table of
// the same size (new seed) and go there; lookups and walks see both tables.
void long_chains_rehash(struct ktest *t)
{
    lib_test_boot boot;
    reset_items();
    struct rhashtable ht;
    struct rhashtable_params p = plain_params();
    p.key_hash = one_bucket;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    for (int i = 0; i < 16; i++)
        KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[i].node), 0);
    KTEST_EXPECT_TRUE(t, ht.tbl->next_table == nullptr);

    struct rhashtable_walker iter;
    rhashtable_walk_enter(&ht, &iter);
    KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
    for (int i = 0; i < 3; i++)
        KTEST_EXPECT_FALSE(t, IS_ERR_OR_NULL(rhashtable_walk_next(&iter)));
    rhashtable_walk_stop(&iter);

    KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[16].node), 0);
    struct bucket_table *next = ht.tbl->next_table;
    KTEST_ASSERT_TRUE(t, next != nullptr);
    KTEST_EXPECT_EQ(t, next->size, 64u);
    KTEST_EXPECT_EQ(t, next->buckets[0], &items[16].node);
    KTEST_EXPECT_EQ(t, find(&ht, items[16].key), &items[16]);
    KTEST_EXPECT_EQ(t, find(&ht, items[3].key), &items[3]);
    KTEST_EXPECT_EQ(t, atomic_read(&ht.entry_count), 17);

    // The walker goes on in the old table, then is sent to the new one.
    KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
    void *obj;
    int seen = 3;
    while (!IS_ERR_OR_NULL(obj = rhashtable_walk_next(&iter)))
        seen++;
    KTEST_EXPECT_EQ(t, seen, 16);
    KTEST_EXPECT_EQ(t, obj, ERR_PTR(-EAGAIN));
    KTEST_EXPECT_EQ(t, iter.slot, 0u);
    KTEST_EXPECT_EQ(t, rhashtable_walk_next(&iter), (void *)&items[16]);
    KTEST_EXPECT_TRUE(t, rhashtable_walk_next(&iter) == nullptr);
    rhashtable_walk_stop(&iter);

    // Removal finds an entry in either table.
    KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &items[16].node), 0);
    KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &items[15].node), 0);
    KTEST_EXPECT_TRUE(t, find(&ht, items[16].key) == nullptr);

    // The worker moves the rest over; the walker already stands on the
    // table that stays.
    rht_deferred_worker(&ht.resize_work);
    KTEST_EXPECT_EQ(t, ht.tbl, next);
    KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    for (int i = 0; i < 15; i++)
        KTEST_EXPECT_EQ(t, find(&ht, items[i].key), &items[i]);
    rhashtable_destroy(&ht);
    lib_grace_period();
}

// A walker stopped while a resize completes restarts with -EAGAIN and
// still meets every object.
void walkers_across_a_resize(struct ktest *t)
{
    lib_test_boot boot;
    reset_items();
    struct rhashtable ht;
    struct rhashtable_params p = plain_params();
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    for (int i = 0; i < 60; i++)
        KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[i].node), 0);

    struct rhashtable_walker iter;
    rhashtable_walk_enter(&ht, &iter);
    KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
    for (int i = 0; i < 25; i++) {
        struct item *it = (struct item *)rhashtable_walk_next(&iter);
        KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(it));
        it->walked++;
    }
    rhashtable_walk_stop(&iter);

    rht_deferred_worker(&ht.resize_work);
    KTEST_EXPECT_EQ(t, ht.tbl->size, 128u);

    KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), -EAGAIN);
    KTEST_EXPECT_EQ(t, iter.park.tbl, ht.tbl);
    // A walker that must see everything starts over on the new table.
    iter.slot = 0;
    iter.skip = 0;
    for (int i = 0; i < 60; i++)
        items[i].walked = 0;
    void *obj;
    while ((obj = rhashtable_walk_next(&iter)) != nullptr) {
        KTEST_ASSERT_FALSE(t, IS_ERR(obj));
        ((struct item *)obj)->walked++;
    }
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    bool once = true;
    for (int i = 0; i < 60; i++)
        once &= items[i].walked == 1;
    KTEST_EXPECT_TRUE(t, once);
    rhashtable_destroy(&ht);
    lib_grace_period();
}

#else
// In the booted kernel the work queue runs the resizes.
void the_work_queue_resizes(struct ktest *t)
{
    lib_test_boot boot;
    if (!flush_work || !queue_work_on) {
        ktest_skip(t, "no work queues in this image");
        return;
    }
    reset_items();
    struct rhashtable ht;
    struct rhashtable_params p = plain_params();
    p.shrink_when_sparse = true;
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
    static bool present[nitems];
    memset(present, 0, sizeof(present));
    for (int i = 0; i < nitems; i++) {
        KTEST_ASSERT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[i].node), 0);
        present[i] = true;
    }
    // Every table the worker attached is moved to by the time it is idle.
    for (int i = 0; i < 8 && (ht.tbl->next_table || atomic_read(&ht.entry_count) > (int)(ht.tbl->size / 4 * 3)); i++)
        flush_work(&ht.resize_work);
    KTEST_EXPECT_GE(t, ht.tbl->size, 256u);
    KTEST_EXPECT_TRUE(t, ht.tbl->next_table == nullptr);
    KTEST_EXPECT_TRUE(t, matches_reference(&ht, present));

    for (int i = 0; i < nitems - 10; i++) {
        KTEST_ASSERT_EQ(t, rhashtable_remove_fast(&ht, &items[i].node), 0);
        present[i] = false;
    }
    for (int i = 0; i < 8 && (ht.tbl->next_table || ht.tbl->size > 64); i++)
        flush_work(&ht.resize_work);
    KTEST_EXPECT_LT(t, ht.tbl->size, 256u);
    KTEST_EXPECT_TRUE(t, matches_reference(&ht, present));
    rhashtable_destroy(&ht);
    lib_grace_period();
}
#endif

struct multi {
    u32 key;
    struct rhlist_link node;
};

int freed_count;
void count_free(void *, void *arg)
{
    freed_count += *(int *)arg;
}

void same_key_lists_and_limits(struct ktest *t)
{
    lib_test_boot boot;
    struct rhltable hlt;
    struct rhashtable_params p = {};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(struct multi, key);
    p.head_offset = offsetof(struct multi, node);
    KTEST_ASSERT_EQ(t, rhltable_init(&hlt, &p), 0);
    KTEST_EXPECT_TRUE(t, hlt.ht.is_list);

    struct multi a = {5, {}}, b = {5, {}}, c = {6, {}};
    KTEST_ASSERT_EQ(t, rhltable_insert(&hlt, &a.node), 0);
    KTEST_ASSERT_EQ(t, rhltable_insert(&hlt, &b.node), 0);
    KTEST_ASSERT_EQ(t, rhltable_insert(&hlt, &c.node), 0);
    u32 five = 5;
    struct rhlist_link *l = rhltable_lookup(&hlt, &five);
    KTEST_ASSERT_TRUE(t, l != nullptr);
    KTEST_EXPECT_EQ(t, l, &b.node); // the newer first
    KTEST_EXPECT_EQ(t, l->next, &a.node);
    KTEST_EXPECT_TRUE(t, a.node.next == nullptr);
    KTEST_EXPECT_EQ(t, atomic_read(&hlt.ht.entry_count), 3);

    struct rhashtable_walker iter;
    rhashtable_walk_enter(&hlt.ht, &iter);
    (void)rhashtable_walk_start(&iter);
    int seen = 0;
    while (!IS_ERR_OR_NULL(rhashtable_walk_next(&iter)))
        seen++;
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    KTEST_EXPECT_EQ(t, seen, 3);

    // Removing the head of a list leaves the rest in its place.
    KTEST_EXPECT_EQ(t, rhltable_remove(&hlt, &b.node), 0);
    KTEST_EXPECT_EQ(t, rhltable_lookup(&hlt, &five), &a.node);
    KTEST_EXPECT_EQ(t, rhltable_insert(&hlt, &b.node), 0);
    KTEST_EXPECT_EQ(t, rhltable_remove(&hlt, &a.node), 0);
    KTEST_EXPECT_EQ(t, rhltable_lookup(&hlt, &five), &b.node);
    KTEST_EXPECT_TRUE(t, b.node.next == nullptr);
    KTEST_EXPECT_EQ(t, rhltable_remove(&hlt, &a.node), -ENOENT);
    KTEST_EXPECT_EQ(t, atomic_read(&hlt.ht.entry_count), 2);

    freed_count = 0;
    int one = 1;
    rhashtable_free_and_destroy(&hlt.ht, count_free, &one);
    KTEST_EXPECT_EQ(t, freed_count, 2);

    // At most max_entries objects.
    reset_items();
    struct rhashtable ht;
    struct rhashtable_params q = plain_params();
    q.max_entries = 5; // rounded down to 4
    KTEST_ASSERT_EQ(t, rhashtable_init(&ht, &q), 0);
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[i].node), 0);
    KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &items[4].node), -E2BIG);
    rhashtable_destroy(&ht);
}

struct ktest_case rhashtable_cases[] = {
    KTEST_CASE(parameters),
    KTEST_CASE(against_a_reference_set),
#ifdef KARVO_BARE
    KTEST_CASE(grows_and_shrinks),
    KTEST_CASE(long_chains_rehash),
    KTEST_CASE(walkers_across_a_resize),
#else
    KTEST_CASE(the_work_queue_resizes),
#endif
    KTEST_CASE(same_key_lists_and_limits),
    {},
};

} // namespace

KTEST_SUITE(rhashtable, rhashtable_cases);
