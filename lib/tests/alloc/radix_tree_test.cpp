// The radix tree against a reference set: growth and collapse, tags and
// their summaries, gang lookups, the chunk iterator, replacement, and the
// per-CPU preload reserve when the allocator runs dry.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>
#include <karvo/list.h>
#include <karvo/percpu.h>
#include <karvo/radix-tree.h>
#include <karvo/sort.h>
#include <karvo/string.h>

#include "lib_env.h"

namespace {

// Items are the addresses of these words: 4-byte aligned, never null.
u32 objs[4096];

void *item(unsigned int n)
{
    return &objs[n % 4096];
}

struct radix_tree_node *top_node(const struct radix_tree_root *root)
{
    if (!radix_tree_is_internal_node(root->top))
        return nullptr;
    return (struct radix_tree_node *)((unsigned long)root->top & ~RADIX_TREE_INTERNAL_NODE);
}

struct radix_tree_node *as_node(void *entry)
{
    return (struct radix_tree_node *)((unsigned long)entry & ~RADIX_TREE_INTERNAL_NODE);
}


// A reference map: indexes kept sorted, item n for the n-th index.
struct ref_map {
    unsigned long idx[600];
    unsigned int n = 0;

    void build(const unsigned long *src, unsigned int count)
    {
        n = 0;
        for (unsigned int i = 0; i < count; i++) {
            bool dup = false;
            for (unsigned int j = 0; j < n; j++)
                dup |= idx[j] == src[i];
            if (!dup)
                idx[n++] = src[i];
        }
        // Insertion sort: the sets are small.
        for (unsigned int i = 1; i < n; i++)
            for (unsigned int j = i; j > 0 && idx[j - 1] > idx[j]; j--) {
                unsigned long tmp = idx[j];
                idx[j] = idx[j - 1];
                idx[j - 1] = tmp;
            }
    }
    int find(unsigned long index) const
    {
        for (unsigned int i = 0; i < n; i++)
            if (idx[i] == index)
                return (int)i;
        return -1;
    }
    // Tag t on the entry at position i of the map: a fixed pattern.
    static bool tagged(unsigned int i, unsigned int t) { return (i + t) % (t + 2) == 0; }
};

// What a failing check was looking at: two numbers after a word.
void note(struct ktest *t, const char *what, unsigned long a, unsigned long b)
{
    ktest_log_str(t, what);
    ktest_log_str(t, " ");
    ktest_log_hex(t, a);
    ktest_log_str(t, " ");
    ktest_log_hex(t, b);
    ktest_log_str(t, "\n");
}

unsigned long lcg(unsigned long &state)
{
    state = state * 1103515245u + 12345u;
    return state;
}

// Index sets: dense from 0, dense across a node boundary, and sparse ones
// reaching the top of the index space.
unsigned int make_set(unsigned int which, unsigned long *out)
{
    unsigned int n = 0;
    unsigned long seed = 77;
    switch (which) {
    case 0:
        for (unsigned long i = 0; i < 300; i++)
            out[n++] = i;
        break;
    case 1:
        for (unsigned long i = 4000; i < 4200; i++)
            out[n++] = i;
        break;
    case 2: {
        static const unsigned long edges[] = {0, 1, 63, 64, 65, 4095, 4096, 262143, 262144, 0x12345678,
                                              0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
        for (unsigned long e : edges)
            out[n++] = e;
        for (unsigned int i = 0; i < 150; i++)
            out[n++] = lcg(seed);
        break;
    }
    default:
        for (unsigned int i = 0; i < 200; i++)
            out[n++] = lcg(seed) & 0xfffff;
        break;
    }
    return n;
}

void empty_tree_and_the_root_word(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    void *results[4];
    struct radix_tree_iter iter;
    radix_tree_iter_init(&iter, 0);
    KTEST_EXPECT_NULL(t, radix_tree_lookup(&root, 0));
    KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 0, 4), 0u);
    KTEST_EXPECT_NULL(t, radix_tree_next_chunk(&root, &iter, 0));
    KTEST_EXPECT_NULL(t, radix_tree_delete(&root, 0));
    KTEST_EXPECT_NULL(t, radix_tree_tag_clear(&root, 5, 0));

    // Index 0 lives in the root's own word.
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 0, item(0)), 0);
    KTEST_EXPECT_TRUE(t, root.top == item(0));
    KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0, item(1)), -EEXIST);
    KTEST_EXPECT_NULL(t, radix_tree_lookup(&root, 1));
    radix_tree_iter_init(&iter, 0);
    void **slot = radix_tree_next_chunk(&root, &iter, 0);
    KTEST_EXPECT_TRUE(t, slot == (void **)&root.top);
    KTEST_EXPECT_EQ(t, iter.next_index, 1ul);
    KTEST_EXPECT_NULL(t, iter.node);

    // Index 1 needs one leaf holding both.
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 1, item(1)), 0);
    struct radix_tree_node *leaf = top_node(&root);
    KTEST_ASSERT_NOT_NULL(t, leaf);
    KTEST_EXPECT_EQ(t, leaf->shift, 0);
    KTEST_EXPECT_EQ(t, leaf->count, 2);
    KTEST_EXPECT_TRUE(t, leaf->slots[0] == item(0) && leaf->slots[1] == item(1));
    KTEST_EXPECT_NULL(t, leaf->parent);
}

#ifdef KARVO_BARE
void growth_to_64_and_the_collapse_back(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 0, item(0)), 0);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 64, item(64)), 0);

    struct radix_tree_node *top = top_node(&root);
    KTEST_ASSERT_NOT_NULL(t, top);
    KTEST_EXPECT_EQ(t, top->shift, 6);
    KTEST_EXPECT_EQ(t, top->count, 2);
    KTEST_ASSERT_TRUE(t, radix_tree_is_internal_node(top->slots[0]) && radix_tree_is_internal_node(top->slots[1]));
    struct radix_tree_node *first = as_node(top->slots[0]), *second = as_node(top->slots[1]);
    KTEST_EXPECT_TRUE(t, first->slots[0] == item(0) && first->shift == 0 && first->parent == top);
    KTEST_EXPECT_TRUE(t, second->slots[0] == item(64) && second->offset == 1 && second->parent == top);
    KTEST_EXPECT_EQ(t, first->count, 1);
    KTEST_EXPECT_TRUE(t, radix_tree_lookup(&root, 64) == item(64));
    KTEST_EXPECT_NULL(t, radix_tree_lookup(&root, 128));

    // The second leaf goes, then the top, then the first leaf: the item is
    // back in the root and readers still in that leaf find the retry marker.
    unsigned int pending = alloc_rcu_pending();
    KTEST_EXPECT_TRUE(t, radix_tree_delete(&root, 64) == item(64));
    KTEST_EXPECT_TRUE(t, root.top == item(0));
    KTEST_EXPECT_EQ(t, alloc_rcu_pending(), pending + 3);
    KTEST_EXPECT_TRUE(t, first->slots[0] == RADIX_TREE_RETRY);
    KTEST_EXPECT_EQ(t, first->count, 0);
    KTEST_EXPECT_TRUE(t, radix_tree_lookup(&root, 0) == item(0));

    // After the grace period the nodes are back in constructed state.
    alloc_rcu_grace_period();
    KTEST_EXPECT_EQ(t, alloc_rcu_pending(), 0u);
    KTEST_EXPECT_NULL(t, first->slots[0]);
    KTEST_EXPECT_TRUE(t, list_empty(&first->user_list));

    KTEST_EXPECT_TRUE(t, radix_tree_delete(&root, 0) == item(0));
    KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
}

#endif

void the_top_of_the_index_space(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 0xffffffffUL, item(1)), 0);
    struct radix_tree_node *top = top_node(&root);
    KTEST_ASSERT_NOT_NULL(t, top);
    KTEST_EXPECT_EQ(t, top->shift, 30);
    // Six levels down to the leaf.
    unsigned int depth = 0;
    for (void *e = root.top; radix_tree_is_internal_node(e); depth++)
        e = as_node(e)->slots[63 & (0xffffffffUL >> as_node(e)->shift)];
    KTEST_EXPECT_EQ(t, depth, 6u);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 5, item(0)), 0);
    KTEST_EXPECT_TRUE(t, radix_tree_lookup(&root, 0xffffffffUL) == item(1));

    // The walk ends after the last index instead of wrapping to 0.
    struct radix_tree_iter iter;
    void **slot;
    unsigned int seen = 0;
    unsigned long last = 0;
    radix_tree_for_each_slot(slot, &root, &iter, 0) {
        seen++;
        last = iter.index;
        if (seen > 4)
            break;
    }
    KTEST_EXPECT_EQ(t, seen, 2u);
    KTEST_EXPECT_EQ(t, last, 0xffffffffUL);
    // Resuming after the last index also ends the walk.
    seen = 0;
    radix_tree_for_each_slot(slot, &root, &iter, 0xffffffffUL) {
        seen++;
        slot = radix_tree_iter_resume(slot, &iter);
        if (seen > 4)
            break;
    }
    KTEST_EXPECT_EQ(t, seen, 1u);

    KTEST_EXPECT_TRUE(t, radix_tree_delete(&root, 0xffffffffUL) == item(1));
    KTEST_EXPECT_TRUE(t, radix_tree_delete(&root, 5) == item(0));
    KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
}

// Everything the tree answers for one index set, against the reference.
void check_against(struct ktest *t, const struct radix_tree_root *root, const ref_map &ref, const bool *present,
                   unsigned int set)
{
    static void *results[600];
    for (unsigned int i = 0; i < ref.n; i++) {
        unsigned long index = ref.idx[i];
        void *want = present[i] ? item(i) : nullptr;
        if (radix_tree_lookup(root, index) != want) {
            note(t, "set, index:", set, index);
            KTEST_FAIL(t, "lookup disagrees with the reference");
            return;
        }
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (radix_tree_tag_get(root, index, tag) != (present[i] && ref_map::tagged(i, tag))) {
                note(t, "tag, index:", tag, index);
                KTEST_FAIL(t, "tag disagrees with the reference");
                return;
            }
        // The neighbours that are not in the set are empty.
        if (index + 1 && ref.find(index + 1) < 0 && radix_tree_lookup(root, index + 1)) {
            KTEST_FAIL(t, "a neighbour is not empty");
            return;
        }
    }
    for (unsigned int tag = 0; tag <= RADIX_TREE_MAX_TAGS; tag++) {
        // tag 3 stands for the untagged gang lookup.
        unsigned int got = tag == RADIX_TREE_MAX_TAGS ? radix_tree_gang_lookup(root, results, 0, 600)
                                                      : radix_tree_gang_lookup_tag(root, results, 0, 600, tag);
        unsigned int want = 0;
        bool any = false;
        for (unsigned int i = 0; i < ref.n; i++) {
            if (!present[i] || (tag < RADIX_TREE_MAX_TAGS && !ref_map::tagged(i, tag)))
                continue;
            any = true;
            if (want >= got || results[want] != item(i)) {
                note(t, "tag, index:", tag, ref.idx[i]);
                KTEST_FAIL(t, "gang lookup disagrees with the reference");
                return;
            }
            want++;
        }
        KTEST_EXPECT_EQ(t, got, want);
        if (tag < RADIX_TREE_MAX_TAGS)
            KTEST_EXPECT_EQ(t, !!radix_tree_tagged(root, tag), any);
    }
}

void index_sets_against_a_reference(struct ktest *t)
{
    lib_test_boot b;
    static unsigned long src[600];
    static ref_map ref;
    static bool present[600];
    for (unsigned int set = 0; set < 4; set++) {
        RADIX_TREE(root, GFP_KERNEL);
        ref.build(src, make_set(set, src));
        for (unsigned int i = 0; i < ref.n; i++) {
            KTEST_ASSERT_EQ(t, radix_tree_insert(&root, ref.idx[i], item(i)), 0);
            present[i] = true;
        }
        for (unsigned int i = 0; i < ref.n; i++) {
            KTEST_ASSERT_EQ(t, radix_tree_insert(&root, ref.idx[i], item(i + 1)), -EEXIST);
            for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (ref_map::tagged(i, tag))
                    KTEST_ASSERT_TRUE(t, radix_tree_tag_set(&root, ref.idx[i], tag) == item(i));
        }
        check_against(t, &root, ref, present, set);

        // Every other entry goes; its tags go with it.
        for (unsigned int i = 0; i < ref.n; i += 2) {
            KTEST_ASSERT_TRUE(t, radix_tree_delete(&root, ref.idx[i]) == item(i));
            KTEST_ASSERT_TRUE(t, radix_tree_delete(&root, ref.idx[i]) == nullptr);
            present[i] = false;
        }
        // Deleting with the wrong item changes nothing.
        if (ref.n > 1)
            KTEST_EXPECT_NULL(t, radix_tree_delete_item(&root, ref.idx[1], item(0)));
        check_against(t, &root, ref, present, set);

        // Clearing a tag on an absent index is a no-op; on a present one it
        // clears only that entry's bit.
        for (unsigned int i = 1; i < ref.n; i += 2)
            if (ref_map::tagged(i, 1)) {
                KTEST_EXPECT_TRUE(t, radix_tree_tag_clear(&root, ref.idx[i], 1) == item(i));
                KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, ref.idx[i], 1), 0);
            }
        KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 1));
        for (unsigned int i = 0; i < ref.n; i++)
            if (present[i])
                KTEST_ASSERT_TRUE(t, radix_tree_delete(&root, ref.idx[i]) == item(i));
        // Shrunk back to nothing, root tags cleared.
        KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
        KTEST_EXPECT_EQ(t, root.gfp_mask, (gfp_t)GFP_KERNEL);
        lib_grace_period();
    }
}

void tags_summarise_upwards(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    static const unsigned long indexes[] = {0, 70, 71, 5000};
    for (unsigned long index : indexes)
        KTEST_ASSERT_EQ(t, radix_tree_insert(&root, index, item((unsigned)index)), 0);
    struct radix_tree_node *top = top_node(&root);
    KTEST_ASSERT_NOT_NULL(t, top);
    KTEST_ASSERT_EQ(t, top->shift, 12);
    struct radix_tree_node *mid = as_node(top->slots[0]);
    struct radix_tree_node *leaf = as_node(mid->slots[1]);

    KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 1));
    radix_tree_tag_set(&root, 70, 1);
    KTEST_EXPECT_TRUE(t, radix_tree_tagged(&root, 1));
    KTEST_EXPECT_TRUE(t, test_bit(0, top->tags[1]) && test_bit(1, mid->tags[1]) && test_bit(6, leaf->tags[1]));
    KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 0) || radix_tree_tagged(&root, 2));

    // A sibling in the same leaf keeps the ancestors' bits.
    radix_tree_tag_set(&root, 71, 1);
    radix_tree_tag_clear(&root, 70, 1);
    KTEST_EXPECT_TRUE(t, test_bit(1, mid->tags[1]) && test_bit(0, top->tags[1]));
    KTEST_EXPECT_FALSE(t, test_bit(6, leaf->tags[1]));
    // The last one clears the whole path and the root bit.
    radix_tree_tag_clear(&root, 71, 1);
    KTEST_EXPECT_FALSE(t, test_bit(1, mid->tags[1]) || test_bit(0, top->tags[1]));
    KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 1));
    KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 71, 1), 0);

    // Clearing every tag of a slot, and tagging through an iterator.
    radix_tree_tag_set(&root, 5000, 0);
    radix_tree_tag_set(&root, 5000, 2);
    struct radix_tree_node *node;
    void **slot;
    __radix_tree_lookup(&root, 5000, &node, &slot);
    radix_tree_clear_tags(&root, node, slot);
    KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 0) || radix_tree_tagged(&root, 2));
    struct radix_tree_iter iter;
    radix_tree_for_each_slot(slot, &root, &iter, 71) {
        radix_tree_iter_tag_set(&root, &iter, 2);
        break;
    }
    KTEST_EXPECT_EQ(t, iter.index, 71ul);
    KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 71, 2), 1);
    KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 70, 2), 0);

    // A growing tree carries its root tags into the new top.
    radix_tree_tag_set(&root, 0, 0);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 1ul << 20, item(9)), 0);
    struct radix_tree_node *newtop = top_node(&root);
    KTEST_EXPECT_EQ(t, newtop->shift, 18);
    KTEST_EXPECT_TRUE(t, test_bit(0, newtop->tags[0]) && test_bit(0, newtop->tags[2]));
    KTEST_EXPECT_FALSE(t, test_bit(0, newtop->tags[1]));
    KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 0), 1);
    KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 1ul << 20, 0), 0);
}

// A walk that resumes after every entry, as a caller that drops its lock
// does, sees exactly the entries from its start on, in order.
void chunk_walks_resume_at_every_index(struct ktest *t)
{
    lib_test_boot b;
    static unsigned long src[600];
    static ref_map ref;
    static const unsigned int sets[] = {1, 2};
    for (unsigned int set : sets) {
        RADIX_TREE(root, GFP_KERNEL);
        ref.build(src, make_set(set, src));
        for (unsigned int i = 0; i < ref.n; i++) {
            KTEST_ASSERT_EQ(t, radix_tree_insert(&root, ref.idx[i], item(i)), 0);
            if (ref_map::tagged(i, 0))
                radix_tree_tag_set(&root, ref.idx[i], 0);
        }
        for (unsigned int s = 0; s < ref.n; s++) {
            for (unsigned long delta = 0; delta < 2; delta++) {
                unsigned long start = ref.idx[s] + delta;
                if (!start && delta)
                    continue;
                for (int tagged = 0; tagged < 2; tagged++) {
                    unsigned int pos = 0;
                    while (pos < ref.n && ref.idx[pos] < start)
                        pos++;
                    struct radix_tree_iter iter;
                    void **slot;
                    bool resume = (s & 1) != 0;
                    for (slot = radix_tree_iter_init(&iter, start);
                         slot || (slot = radix_tree_next_chunk(&root, &iter, tagged ? RADIX_TREE_ITER_TAGGED : 0));
                         slot = radix_tree_next_slot(slot, &iter, tagged ? RADIX_TREE_ITER_TAGGED : 0)) {
                        while (pos < ref.n && tagged && !ref_map::tagged(pos, 0))
                            pos++;
                        if (pos >= ref.n || iter.index != ref.idx[pos] || *slot != item(pos)) {
                            note(t, "start, got:", start, iter.index);
                            KTEST_FAIL(t, "the walk strays from the reference");
                            return;
                        }
                        pos++;
                        if (resume)
                            slot = radix_tree_iter_resume(slot, &iter);
                    }
                    while (pos < ref.n && tagged && !ref_map::tagged(pos, 0))
                        pos++;
                    if (pos != ref.n) {
                        note(t, "start, missing:", start, ref.idx[pos]);
                        KTEST_FAIL(t, "the walk ends early");
                        return;
                    }
                }
            }
        }
    }

    // A contiguous walk stops at the first hole.
    RADIX_TREE(root, GFP_KERNEL);
    for (unsigned long i = 60; i < 70; i++)
        KTEST_ASSERT_EQ(t, radix_tree_insert(&root, i, item((unsigned)i)), 0);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 71, item(71)), 0);
    struct radix_tree_iter iter;
    void **slot;
    unsigned int run = 0;
    radix_tree_for_each_contig(slot, &root, &iter, 62) {
        KTEST_EXPECT_EQ(t, iter.index, 62ul + run);
        run++;
    }
    KTEST_EXPECT_EQ(t, run, 8u);
    run = 0;
    radix_tree_for_each_contig(slot, &root, &iter, 70) run++;
    KTEST_EXPECT_EQ(t, run, 0u);
}

#ifdef KARVO_BARE
// A reader that got a slot of a leaf that a shrink then collapsed finds the
// retry marker there and, restarting at the same index, sees the entry once.
void readers_retry_after_a_shrink(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 0, item(0)), 0);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 1, item(1)), 0);

    struct radix_tree_iter iter;
    void **slot = radix_tree_iter_init(&iter, 0);
    slot = radix_tree_next_chunk(&root, &iter, 0);
    KTEST_ASSERT_NOT_NULL(t, slot);
    KTEST_ASSERT_NOT_NULL(t, iter.node);
    // The writer runs between the reader's chunk and its load.
    KTEST_ASSERT_TRUE(t, radix_tree_delete(&root, 1) == item(1));
    void *entry = radix_tree_deref_slot(slot);
    KTEST_ASSERT_TRUE(t, radix_tree_deref_retry(entry));

    void *seen[4];
    unsigned int n = 0;
    slot = radix_tree_iter_retry(&iter);
    for (; slot || (slot = radix_tree_next_chunk(&root, &iter, 0)); slot = radix_tree_next_slot(slot, &iter, 0)) {
        if (n < 4)
            seen[n] = *slot;
        n++;
    }
    KTEST_EXPECT_EQ(t, n, 1u);
    KTEST_EXPECT_TRUE(t, seen[0] == item(0));
    KTEST_EXPECT_EQ(t, iter.index, 0ul);

    // A lookup that starts in the old leaf restarts from the root as well.
    alloc_rcu_grace_period();
    KTEST_EXPECT_TRUE(t, radix_tree_lookup(&root, 0) == item(0));
}

void update_node_counter(struct radix_tree_node *node, void *priv)
{
    (*(int *)priv)++;
}

void replacement_and_its_accounting(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    void *shadow = (void *)((0x1234ul << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 10, item(10)), 0);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 11, shadow), 0);
    struct radix_tree_node *leaf = top_node(&root);
    KTEST_EXPECT_EQ(t, leaf->count, 2);
    KTEST_EXPECT_EQ(t, leaf->exceptional_count, 1);

    // Shadow to item through the accounted path, with the user's callback.
    struct radix_tree_node *node;
    void **slot;
    int updates = 0;
    KTEST_ASSERT_TRUE(t, __radix_tree_lookup(&root, 11, &node, &slot) == shadow);
    __radix_tree_replace(&root, node, slot, item(11), update_node_counter, &updates);
    KTEST_EXPECT_EQ(t, updates, 1);
    KTEST_EXPECT_EQ(t, leaf->exceptional_count, 0);
    KTEST_EXPECT_EQ(t, leaf->count, 2);

    // Same kind through the unaccounted path: no warning.
    unsigned int warnings = mm_warnings();
    slot = radix_tree_lookup_slot(&root, 10);
    KTEST_ASSERT_NOT_NULL(t, slot);
    radix_tree_replace_slot(&root, slot, item(20));
    KTEST_EXPECT_TRUE(t, radix_tree_lookup(&root, 10) == item(20));
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings);
    KTEST_EXPECT_NULL(t, radix_tree_lookup_slot(&root, 12));

    // An item to nothing through it warns (once).
    radix_tree_replace_slot(&root, slot, nullptr);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    radix_tree_replace_slot(&root, slot, item(20));
    radix_tree_replace_slot(&root, slot, nullptr);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    radix_tree_replace_slot(&root, slot, item(20));

    // Emptying the last slot through the accounted path frees the node.
    KTEST_ASSERT_TRUE(t, radix_tree_delete(&root, 10) == item(20));
    KTEST_ASSERT_TRUE(t, __radix_tree_lookup(&root, 11, &node, &slot) == item(11));
    __radix_tree_replace(&root, node, slot, nullptr, nullptr, nullptr);
    KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));

    // The typed front end.
    typed_radix_tree<u32> typed(GFP_KERNEL);
    KTEST_EXPECT_EQ(t, typed.insert(300, &objs[3]), 0);
    KTEST_EXPECT_EQ(t, typed.insert(300, &objs[4]), -EEXIST);
    KTEST_EXPECT_TRUE(t, typed.lookup(300) == &objs[3]);
    KTEST_EXPECT_TRUE(t, typed.remove(300) == &objs[3]);
    KTEST_EXPECT_TRUE(t, typed.empty());
}

void node_removal_for_the_user(struct ktest *t)
{
    lib_test_boot b;
    RADIX_TREE(root, GFP_KERNEL);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 5, item(5)), 0);
    KTEST_ASSERT_EQ(t, radix_tree_insert(&root, 6, item(6)), 0);
    struct radix_tree_node *leaf = top_node(&root);

    // A node still in use is left alone.
    KTEST_EXPECT_FALSE(t, __radix_tree_delete_node(&root, leaf, nullptr, nullptr));
    KTEST_EXPECT_TRUE(t, top_node(&root) == leaf);

    // The user emptied it under its own accounting, and forgot to take it
    // off its list: it goes, with one warning.
    struct list_head user_nodes;
    INIT_LIST_HEAD(&user_nodes);
    list_add(&leaf->user_list, &user_nodes);
    leaf->slots[5] = leaf->slots[6] = nullptr;
    leaf->count = 0;
    unsigned int warnings = mm_warnings();
    KTEST_EXPECT_TRUE(t, __radix_tree_delete_node(&root, leaf, nullptr, nullptr));
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
    INIT_LIST_HEAD(&user_nodes);
    alloc_rcu_grace_period();
    KTEST_EXPECT_TRUE(t, list_empty(&leaf->user_list));
}

void preload_sizes(struct ktest *t)
{
    lib_test_boot b;
    struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, 0);
    KTEST_EXPECT_EQ(t, height_to_maxnodes[0], 0ul);
    KTEST_EXPECT_EQ(t, height_to_maxnodes[3], 4161ul);
    KTEST_EXPECT_EQ(t, height_to_maxnodes[6], 1090785345ul);

    KTEST_EXPECT_EQ(t, rtp->nr, 0u);
    // Without direct reclaim the maybe-forms do nothing.
    KTEST_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_ATOMIC), 0);
    KTEST_EXPECT_EQ(t, radix_tree_maybe_preload_order(GFP_NOWAIT, 12), 0);
    KTEST_EXPECT_EQ(t, rtp->nr, 0u);
    for (int order = 0; order <= 6; order++) {
        KTEST_ASSERT_EQ(t, radix_tree_maybe_preload_order(GFP_KERNEL, order), 0);
        KTEST_EXPECT_EQ(t, rtp->nr, 11u);
    }
    KTEST_ASSERT_EQ(t, radix_tree_maybe_preload_order(GFP_KERNEL, 12), 0);
    KTEST_EXPECT_EQ(t, rtp->nr, 74u);
    // The reserve only grows; the plain preload keeps it.
    KTEST_ASSERT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, rtp->nr, 74u);
    unsigned int chained = 0;
    for (struct radix_tree_node *n = rtp->nodes; n; n = (struct radix_tree_node *)n->user_data)
        chained++;
    KTEST_EXPECT_EQ(t, chained, 74u);

    // A preload without direct reclaim warns once.
    unsigned int warnings = mm_warnings();
    KTEST_EXPECT_EQ(t, radix_tree_preload(GFP_ATOMIC), 0);
    KTEST_EXPECT_EQ(t, radix_tree_preload(GFP_ATOMIC), 0);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);

    // A dead CPU's reserve goes back to the cache.
    KTEST_EXPECT_EQ(t, radix_tree_cpu_dead(0), 0);
    KTEST_EXPECT_EQ(t, rtp->nr, 0u);
    KTEST_EXPECT_NULL(t, rtp->nodes);
}

// With the page allocator dry, an atomic tree's insertions live on the
// reserve: untouched while the cache still gives nodes, spent to the last
// node, then -ENOMEM with the tree intact.
void preload_carries_insertions_when_memory_runs_out(struct ktest *t)
{
    lib_test_boot b;
    struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, 0);
    RADIX_TREE(root, GFP_ATOMIC);
    KTEST_ASSERT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
    KTEST_ASSERT_EQ(t, rtp->nr, 11u);

    struct list_head park;
    mm_park_all(normal_zone(), &park);
    unsigned int inserted = 0, from_reserve_start = 0;
    int err = 0;
    // One new leaf per insertion: indexes a node apart.
    for (unsigned int i = 0; i < 100000; i++) {
        unsigned int before = rtp->nr;
        err = radix_tree_insert(&root, (unsigned long)i << 6, item(i));
        if (err)
            break;
        if (rtp->nr < before && !from_reserve_start)
            from_reserve_start = i + 1;
        if (rtp->nr == 11u)
            KTEST_ASSERT_EQ(t, from_reserve_start, 0u);
        inserted++;
    }
    KTEST_EXPECT_EQ(t, err, -ENOMEM);
    KTEST_EXPECT_EQ(t, rtp->nr, 0u);
    KTEST_EXPECT_NE(t, from_reserve_start, 0u);
    for (unsigned int i = 0; i < inserted; i++)
        if (radix_tree_lookup(&root, (unsigned long)i << 6) != item(i)) {
            KTEST_FAIL(t, "an entry went missing");
            break;
        }
    KTEST_EXPECT_NULL(t, radix_tree_lookup(&root, (unsigned long)inserted << 6));

    // Memory back: the reserve refills and the insertion goes through.
    mm_unpark_all(normal_zone(), &park);
    KTEST_ASSERT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, rtp->nr, 11u);
    KTEST_EXPECT_EQ(t, radix_tree_insert(&root, (unsigned long)inserted << 6, item(inserted)), 0);
}

#endif

struct ktest_case radix_tree_cases[] = {
    KTEST_CASE(empty_tree_and_the_root_word),
#ifdef KARVO_BARE
    KTEST_CASE(growth_to_64_and_the_collapse_back),
#endif
    KTEST_CASE(the_top_of_the_index_space),
    KTEST_CASE(index_sets_against_a_reference),
    KTEST_CASE(tags_summarise_upwards),
    KTEST_CASE(chunk_walks_resume_at_every_index),
#ifdef KARVO_BARE
    KTEST_CASE(readers_retry_after_a_shrink),
    KTEST_CASE(replacement_and_its_accounting),
    KTEST_CASE(node_removal_for_the_user),
    KTEST_CASE(preload_sizes),
    KTEST_CASE(preload_carries_insertions_when_memory_runs_out),
#endif
    {},
};

} // namespace

KTEST_SUITE(radix_tree, radix_tree_cases);
