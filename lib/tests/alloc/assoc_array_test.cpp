// Associative arrays over 64-bit keys (two 32-bit chunks): slot choice in a
// node, replacement, the two ways a full node splits, shortcuts and keys
// that leave them, deletion with folding, random edits against a reference
// set, garbage collection, clearing and destruction.
#include <karvo/assoc_array.h>
#include <karvo/assoc_array_priv.h>
#include <karvo/err.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

#include "lib_env.h"

namespace {

// A leaf object: key is its index key, and freed counts the free_object calls made on it, so the
// tests can expect 0 or 1 per object.
struct obj {
    u64 key;
    int freed;
} __attribute__((aligned(8)));

// Levels 0 to 31 read the key unshifted and levels 32 to 63 read it shifted down 32 bits; the cast
// to unsigned long keeps what of that fits, so level 40 of key 5 | 1 << 41 reads 0x200.
unsigned long chunk_of(u64 key, int level)
{
    return (unsigned long)(key >> (32 * (level / 32)));
}

unsigned long get_key_chunk(const void *index_key, int level)
{
    return chunk_of(*(const u64 *)index_key, level);
}

unsigned long get_object_key_chunk(const void *object, int level)
{
    return chunk_of(((const struct obj *)object)->key, level);
}

bool compare_object(const void *object, const void *index_key)
{
    return ((const struct obj *)object)->key == *(const u64 *)index_key;
}

// Gives the index of the lowest bit where the two keys differ, or 64 when they are equal: 0x5
// against 0x5 | 1 << 20 XORs to 1 << 20 and gives 20.
int diff_objects(const void *object, const void *index_key)
{
    u64 x = ((const struct obj *)object)->key ^ *(const u64 *)index_key;
    return x ? __builtin_ctzll(x) : 64;
}

// Counts every free_object call across objects; each case zeroes it just before the step whose
// releases it measures.
int frees;
void free_object(void *object)
{
    ((struct obj *)object)->freed++;
    frees++;
}

// Positional initialiser: the order must match the fields of struct assoc_array_ops.
const struct assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects,
                                    free_object};

bool insert(struct assoc_array *a, struct obj *o)
{
    struct assoc_array_edit *edit = assoc_array_insert(a, &ops, &o->key, o);
    if (IS_ERR(edit))
        return false;
    assoc_array_apply_edit(edit);
    return true;
}

// assoc_array_delete gives nullptr for an absent key, as the empty-array check in
// slots_and_replacement expects, so both absence and an error pointer come back as false.
bool erase(struct assoc_array *a, u64 key)
{
    struct assoc_array_edit *edit = assoc_array_delete(a, &ops, &key);
    if (IS_ERR_OR_NULL(edit))
        return false;
    assoc_array_apply_edit(edit);
    return true;
}

struct obj *find(struct assoc_array *a, u64 key)
{
    return (struct obj *)assoc_array_find(a, &ops, &key);
}

int count_leaf(const void *, void *data)
{
    (*(int *)data)++;
    return 0;
}

int count_leaves(struct assoc_array *a)
{
    int n = 0;
    (void)assoc_array_iterate(a, count_leaf, &n);
    return n;
}

// Returns nullptr when the root is empty or is not a node, such as a shortcut.
struct assoc_array_node *root_node(struct assoc_array *a)
{
    return assoc_array_ptr_is_node(a->root) ? assoc_array_ptr_to_node(a->root) : nullptr;
}

constexpr int pool_size = 160;
// Shared by every case; each case rewrites the entries it uses before inserting them.
struct obj pool[pool_size];

void slots_and_replacement(struct ktest *t)
{
    lib_test_boot boot;
    struct assoc_array a;
    assoc_array_init(&a);
    KTEST_EXPECT_TRUE(t, find(&a, 1) == nullptr);
    // An empty array has nothing to delete, so no edit comes back.
    KTEST_EXPECT_TRUE(t, assoc_array_delete(&a, &ops, &pool[0].key) == nullptr);

    for (int i = 0; i < 3; i++)
        pool[i] = {(u64)(i + 1), 0};
    KTEST_ASSERT_TRUE(t, insert(&a, &pool[0]));
    struct assoc_array_node *root = root_node(&a);
    KTEST_ASSERT_TRUE(t, root != nullptr);
    KTEST_EXPECT_EQ(t, assoc_array_ptr_to_leaf(root->slots[0]), (void *)&pool[0]);
    KTEST_ASSERT_TRUE(t, insert(&a, &pool[1]));
    KTEST_EXPECT_EQ(t, assoc_array_ptr_to_leaf(root->slots[15]), (void *)&pool[1]);
    KTEST_ASSERT_TRUE(t, insert(&a, &pool[2]));
    KTEST_EXPECT_EQ(t, assoc_array_ptr_to_leaf(root->slots[14]), (void *)&pool[2]);
    KTEST_EXPECT_EQ(t, a.total_leaves, 3ul);
    KTEST_EXPECT_EQ(t, root->leaf_count, 3ul);

    // The same key replaces the object; the old one goes after a grace period.
    struct obj twin = {2, 0};
    // Zeroed here so the check below counts only the release of the replaced object.
    frees = 0;
    KTEST_ASSERT_TRUE(t, insert(&a, &twin));
    KTEST_EXPECT_EQ(t, find(&a, 2), &twin);
    KTEST_EXPECT_EQ(t, a.total_leaves, 3ul);
    KTEST_EXPECT_EQ(t, root->leaf_count, 3ul);
    // pool[1] is only released after this grace period, which is why its count is read afterwards.
    lib_grace_period();
    KTEST_EXPECT_EQ(t, pool[1].freed, 1);
    KTEST_EXPECT_EQ(t, frees, 1);

    // The object an insertion installs can be changed before it applies.
    struct obj other = {9, 0}, swapped = {9, 0};
    struct assoc_array_edit *edit = assoc_array_insert(&a, &ops, &other.key, &other);
    KTEST_ASSERT_FALSE(t, IS_ERR(edit));
    assoc_array_insert_set_object(edit, &swapped);
    assoc_array_apply_edit(edit);
    KTEST_EXPECT_EQ(t, find(&a, 9), &swapped);
    // A cancelled edit changes nothing.
    struct obj never = {10, 0};
    edit = assoc_array_insert(&a, &ops, &never.key, &never);
    KTEST_ASSERT_FALSE(t, IS_ERR(edit));
    assoc_array_cancel_edit(edit);
    KTEST_EXPECT_TRUE(t, find(&a, 10) == nullptr);
    // The three original keys plus key 9; the cancelled key 10 adds nothing.
    KTEST_EXPECT_EQ(t, a.total_leaves, 4ul);
    assoc_array_destroy(&a, &ops);
    KTEST_EXPECT_TRUE(t, a.root == nullptr);
    lib_grace_period();
}

// Sixteen leaves share segment 3 at level 0; the new key's is 7.
void full_node_with_one_cluster(struct ktest *t)
{
    lib_test_boot boot;
    struct assoc_array a;
    assoc_array_init(&a);
    for (int i = 0; i < 16; i++) {
        // Key (i << 4) | 3 keeps 3 in the low nibble for all sixteen and puts i in the next one,
        // so i = 15 gives 0xf3.
        pool[i] = {((u64)i << 4) | 3, 0};
        KTEST_ASSERT_TRUE(t, insert(&a, &pool[i]));
    }
    struct assoc_array_node *old_root = root_node(&a);
    pool[16] = {7, 0};
    // The seventeenth leaf does not fit in the full node: a new root is expected, with the cluster
    // moved into a child at slot 3 and the new key at slot 7.
    KTEST_ASSERT_TRUE(t, insert(&a, &pool[16]));
    struct assoc_array_node *root = root_node(&a);
    KTEST_ASSERT_TRUE(t, root != nullptr && root != old_root);
    KTEST_EXPECT_EQ(t, assoc_array_ptr_to_leaf(root->slots[7]), (void *)&pool[16]);
    KTEST_ASSERT_TRUE(t, assoc_array_ptr_is_meta(root->slots[3]) && assoc_array_ptr_is_node(root->slots[3]));
    struct assoc_array_node *child = assoc_array_ptr_to_node(root->slots[3]);
    KTEST_EXPECT_EQ(t, child->leaf_count, 16ul);
    KTEST_EXPECT_EQ(t, child->slot_in_parent, 3);
    KTEST_EXPECT_EQ(t, child->parent_ptr, a.root);
    // A node's leaf_count covers every leaf below it: 16 in the child plus 1.
    KTEST_EXPECT_EQ(t, root->leaf_count, 17ul);
    for (int i = 0; i < 17; i++)
        KTEST_EXPECT_EQ(t, find(&a, pool[i].key), &pool[i]);
    KTEST_EXPECT_EQ(t, count_leaves(&a), 17);
    lib_grace_period();
    assoc_array_destroy(&a, nullptr);
}

// All seventeen keys agree up to bit 41: a shortcut skips to level 40,
// across the first chunk, with two nodes below it.
void shortcuts_and_keys_that_leave_them(struct ktest *t)
{
    lib_test_boot boot;
    struct assoc_array a;
    assoc_array_init(&a);
    for (int i = 0; i < 17; i++) {
        // Key (i << 41) | 5 is the same in bits 0 to 40 for all seventeen, and the shortcut is
        // expected to stop at level 40, just below the first difference.
        pool[i] = {((u64)i << 41) | 0x5, 0};
        KTEST_ASSERT_TRUE(t, insert(&a, &pool[i]));
    }
    // The shortcut takes the full root node's place.
    struct assoc_array_ptr *sc = a.root;
    KTEST_ASSERT_TRUE(t, assoc_array_ptr_is_meta(sc) && assoc_array_ptr_is_shortcut(sc));
    struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(sc);
    KTEST_EXPECT_EQ(t, shortcut->target_level, 40);
    // The prefix holds the low chunk, 5, and the high chunk's bits below level 40, which are all
    // 0.
    KTEST_EXPECT_EQ(t, shortcut->key_prefix[0], 5ul);
    KTEST_EXPECT_EQ(t, shortcut->key_prefix[1], 0ul);
    struct assoc_array_node *n0 = assoc_array_ptr_to_node(shortcut->next_node);
    KTEST_EXPECT_EQ(t, n0->leaf_count, 17ul);
    // Segment 0 at level 40 is shared by keys 0, 8 and 16.
    KTEST_ASSERT_TRUE(t, assoc_array_ptr_is_meta(n0->slots[0]));
    KTEST_EXPECT_EQ(t, assoc_array_ptr_to_node(n0->slots[0])->leaf_count, 3ul);
    for (int i = 0; i < 17; i++)
        KTEST_EXPECT_EQ(t, find(&a, pool[i].key), &pool[i]);
    // Bits 36 and 37 fall inside the skipped range, so this key has to be turned away by the
    // prefix comparison rather than by an empty slot.
    KTEST_EXPECT_TRUE(t, find(&a, ((u64)3 << 36) | 0x5) == nullptr);

    // Keys that leave the prefix early, late and in the second chunk.
    const u64 leavers[] = {0x5 | (1ULL << 20), 0x5 | (1ULL << 4), 0x5 | (1ULL << 36), 0x5 | (1ULL << 33)};
    // Against pool[0], diff_objects gives 20, 4, 36 and 33 for the four leavers in order.
    int n = 17;
    for (u64 key : leavers) {
        pool[n] = {key, 0};
        KTEST_ASSERT_TRUE(t, insert(&a, &pool[n]));
        n++;
        bool all = true;
        for (int i = 0; i < n; i++)
            all &= find(&a, pool[i].key) == &pool[i];
        KTEST_EXPECT_TRUE(t, all);
        KTEST_EXPECT_EQ(t, count_leaves(&a), n);
        KTEST_EXPECT_EQ(t, a.total_leaves, (unsigned long)n);
    }
    lib_grace_period();

    // Deleting back down folds the branches again.
    for (int i = n - 1; i > 0; i--) {
        // After pool[i] is erased, objects 0 to i-1 remain, so at i = 20 there are 20 leaves.
        KTEST_ASSERT_TRUE(t, erase(&a, pool[i].key));
        KTEST_EXPECT_TRUE(t, find(&a, pool[i].key) == nullptr);
        KTEST_EXPECT_EQ(t, a.total_leaves, (unsigned long)i);
        KTEST_EXPECT_EQ(t, count_leaves(&a), i);
    }
    lib_grace_period();
    KTEST_EXPECT_EQ(t, find(&a, pool[0].key), &pool[0]);
    // Deletion folds nodes, not shortcuts: the root may still be one.
    KTEST_EXPECT_EQ(t, count_leaves(&a), 1);
    // The last object empties the array.
    frees = 0;
    KTEST_ASSERT_TRUE(t, erase(&a, pool[0].key));
    KTEST_EXPECT_TRUE(t, a.root == nullptr);
    KTEST_EXPECT_EQ(t, a.total_leaves, 0ul);
    lib_grace_period();
    // The emptied tree holds no object: only the deleted one is freed.
    KTEST_EXPECT_EQ(t, frees, 1);
}

// Random inserts and deletes over clustered keys, checked against a
// reference of which objects are in.
void edits_against_a_reference_set(struct ktest *t)
{
    lib_test_boot boot;
    struct assoc_array a;
    assoc_array_init(&a);
    // Being static keeps the flags off the stack but also keeps them between runs, hence the
    // memset.
    static bool in[pool_size];
    memset(in, 0, sizeof(in));
    u64 seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < pool_size; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Few distinct low and high parts: long shared prefixes.
        u64 key = (seed & 0x0000000f000000ffULL) | ((u64)(i & 7) << 40) | ((u64)i << 52);
        // i << 52 alone makes every key unique, since i < 160 fits in bits 52 to 59; the random
        // bits only shape the shared prefixes.
        pool[i] = {key, 0};
    }
    int present = 0;
    bool ok = true;
    // Because of the && ok, the loop ends after the first failed edit or check.
    for (int round = 0; round < 1200 && ok; round++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Toggles object i: it is erased if the reference says it is in, and inserted otherwise.
        int i = (int)(seed % pool_size);
        if (in[i]) {
            ok &= erase(&a, pool[i].key);
            in[i] = false;
            present--;
        } else {
            ok &= insert(&a, &pool[i]);
            in[i] = true;
            present++;
        }
        // Every eighth round, starting at round 0, compares all 160 lookups and both leaf counts
        // with the reference, then lets deferred frees run.
        if (round % 8 == 0) {
            for (int k = 0; k < pool_size; k++)
                ok &= (find(&a, pool[k].key) == &pool[k]) == in[k];
            ok &= count_leaves(&a) == present;
            ok &= a.total_leaves == (unsigned long)present;
            lib_grace_period();
        }
    }
    KTEST_EXPECT_TRUE(t, ok);
    // A node root's leaf_count must equal present; a shortcut root has no such count, so
    // total_leaves is compared instead.
    if (a.root)
        KTEST_EXPECT_EQ(t, assoc_array_ptr_is_node(a.root) ? root_node(&a)->leaf_count : a.total_leaves,
                        (unsigned long)present);
    lib_grace_period();
    assoc_array_destroy(&a, nullptr);
}

bool keep_odd(void *object, void *data)
{
    struct obj *o = (struct obj *)object;
    (*(int *)data)++;
    // The old tree's destruction frees every object: a kept one gets a
    // reference (here: a free credited back) first.
    if (o->key & 1) {
        o->freed--;
        return true;
    }
    return false;
}

bool keep_none(void *, void *)
{
    return false;
}

void garbage_collection(struct ktest *t)
{
    lib_test_boot boot;
    struct assoc_array a;
    assoc_array_init(&a);
    for (int i = 0; i < 100; i++) {
        // (i * 7) & 0xff has the parity of i because 7 is odd, so the fifty odd i are the ones
        // keep_odd keeps; i << 37 keeps the keys distinct.
        pool[i] = {((u64)i << 37) | ((u64)(i * 7) & 0xff), 0};
        KTEST_ASSERT_TRUE(t, insert(&a, &pool[i]));
    }
    int visited = 0;
    KTEST_ASSERT_EQ(t, assoc_array_gc(&a, &ops, keep_odd, &visited), 0);
    // keep_odd runs once for each of the 100 objects.
    KTEST_EXPECT_EQ(t, visited, 100);
    int kept = 0;
    for (int i = 0; i < 100; i++)
        kept += pool[i].key & 1;
    KTEST_EXPECT_EQ(t, a.total_leaves, (unsigned long)kept);
    KTEST_EXPECT_EQ(t, count_leaves(&a), kept);
    bool right = true;
    for (int i = 0; i < 100; i++)
        right &= (find(&a, pool[i].key) == &pool[i]) == (bool)(pool[i].key & 1);
    KTEST_EXPECT_TRUE(t, right);
    lib_grace_period();
    // After the grace period, a discarded object has been freed once, and a kept one has been
    // freed once and credited back once.
    bool balanced = true;
    for (int i = 0; i < 100; i++)
        balanced &= pool[i].freed == ((pool[i].key & 1) ? 0 : 1);
    KTEST_EXPECT_TRUE(t, balanced);

    // Keeping nothing leaves an empty node.
    KTEST_ASSERT_EQ(t, assoc_array_gc(&a, &ops, keep_none, nullptr), 0);
    // The root stays allocated even with nothing kept.
    KTEST_ASSERT_TRUE(t, a.root != nullptr);
    KTEST_EXPECT_EQ(t, a.total_leaves, 0ul);
    KTEST_EXPECT_EQ(t, count_leaves(&a), 0);
    KTEST_EXPECT_EQ(t, root_node(&a)->leaf_count, 0ul);
    lib_grace_period();
    assoc_array_destroy(&a, nullptr);
}

void clearing_and_destruction(struct ktest *t)
{
    lib_test_boot boot;
    struct assoc_array a;
    assoc_array_init(&a);
    // An empty array needs no edit, so clear returns nullptr.
    KTEST_EXPECT_TRUE(t, assoc_array_clear(&a, &ops) == nullptr);
    for (int i = 0; i < 40; i++) {
        // i * 0x10001 puts i in both 16-bit halves, which gives distinct keys for i from 0 to 39.
        pool[i] = {(u64)i * 0x10001, 0};
        KTEST_ASSERT_TRUE(t, insert(&a, &pool[i]));
    }
    struct assoc_array_edit *edit = assoc_array_clear(&a, &ops);
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(edit));
    frees = 0;
    assoc_array_apply_edit(edit);
    KTEST_EXPECT_TRUE(t, a.root == nullptr);
    KTEST_EXPECT_EQ(t, a.total_leaves, 0ul);
    lib_grace_period();
    // Read after the grace period that follows apply, by which time all 40 cleared objects must
    // have been released.
    KTEST_EXPECT_EQ(t, frees, 40);

    for (int i = 0; i < 40; i++) {
        // Each object's count is reset before it goes back in.
        pool[i].freed = 0;
        KTEST_ASSERT_TRUE(t, insert(&a, &pool[i]));
    }
    lib_grace_period();
    frees = 0;
    assoc_array_destroy(&a, &ops);
    // Read straight after destroy, with no grace period in between.
    KTEST_EXPECT_EQ(t, frees, 40);
    KTEST_EXPECT_TRUE(t, a.root == nullptr);
}

// The empty entry ends the list.
struct ktest_case assoc_array_cases[] = {
    KTEST_CASE(slots_and_replacement),
    KTEST_CASE(full_node_with_one_cluster),
    KTEST_CASE(shortcuts_and_keys_that_leave_them),
    KTEST_CASE(edits_against_a_reference_set),
    KTEST_CASE(garbage_collection),
    KTEST_CASE(clearing_and_destruction),
    {},
};

} // namespace

KTEST_SUITE(assoc_array, assoc_array_cases);
