// Associative arrays.  Readers walk under RCU; a change is prepared as an
// edit that allocates everything it needs and publishes nothing, then
// applied under the owner's lock as ordered stores.  Records an edit
// replaces are freed after an RCU-sched grace period.
#include <asm/barrier.h>
#include <karvo/assoc_array_priv.h>
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include "rcu_defer.h"

namespace {

// Every bit set. The mask ~(chunk_all << n) keeps only the low n bits of a chunk, and it is used
// to cut a key prefix off at a level that falls inside a chunk.
constexpr unsigned long chunk_all = ~0UL;

// Rounds a level up to the next chunk boundary and leaves a boundary as it is. With 64-bit chunks,
// 70 gives 128 and 64 stays 64. Shifted right by the chunk shift, the result is the number of
// prefix words needed to reach that level.
int round_up_chunk(int level)
{
    return (level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
}

// The 4-bit segment of a chunk at a level.
unsigned int segment_of(unsigned long chunk, int level)
{
    // The level's offset within its chunk is the shift, so the levels of one chunk read successive
    // segments of the same word.
    return (unsigned int)(chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

struct assoc_array_node *new_node()
{
    // Zeroed, so every slot starts empty, the parent pointer starts null and the leaf count starts
    // at zero.
    return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

struct assoc_array_shortcut *new_shortcut(int target_level)
{
    // key_prefix needs one word for each chunk up to the target level. With 64-bit chunks, a
    // target of 72 needs two words.
    size_t chunks = (size_t)(round_up_chunk(target_level) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT);
    return (struct assoc_array_shortcut *)kzalloc(sizeof(struct assoc_array_shortcut) +
                                                      chunks * sizeof(unsigned long),
                                                  GFP_KERNEL);
}

// The link that points at a record with this parent and parent slot.
struct assoc_array_ptr **parent_link(struct assoc_array *array, struct assoc_array_ptr *parent, int slot)
{
    // A null parent means the record is the root, so its link is the array's root pointer.
    if (!parent)
        return &array->root;
    // A node parent holds the record in one of its slots. A shortcut parent holds it in next_node,
    // and the slot argument is ignored.
    if (assoc_array_ptr_is_node(parent))
        return &assoc_array_ptr_to_node(parent)->slots[slot];
    return &assoc_array_ptr_to_shortcut(parent)->next_node;
}

// tree_empty means there is no root. terminal_node means the key's slot in a node holds a leaf or
// nothing. wrong_shortcut means the key breaks off a shortcut's prefix.
enum class walk_status { tree_empty, terminal_node, wrong_shortcut };

// Only the member that matches the returned status is filled in.
struct walk_result {
    struct {
        struct assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        struct assoc_array_shortcut *shortcut;
        int level;
        // The level at which the mismatching prefix word was compared.
        int sc_level;
        unsigned long sc_segments;
        // The key chunk XORed with the prefix word, with bits past the target masked off. Its
        // lowest set bit is where the key first differs.
        unsigned long dissimilarity;
    } wrong_shortcut;
};

// Follows the key's segments to the node where its leaf is or would go,
// or to the first shortcut whose prefix the key leaves.
walk_status assoc_array_walk(const struct assoc_array *array, const struct assoc_array_ops *ops,
                             const void *index_key, struct walk_result *result)
{
    // Each link is read once through READ_ONCE because an applied edit may swap it while this walk
    // runs.
    struct assoc_array_ptr *cursor = READ_ONCE(array->root);
    if (!cursor)
        return walk_status::tree_empty;

    int level = 0;
    // The chunk that holds the key bits for the current level. It is fetched again only when the
    // level crosses a chunk boundary.
    unsigned long chunk = ops->get_key_chunk(index_key, level);

    for (;;) {
        if (!assoc_array_ptr_is_shortcut(cursor)) {
            struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
            int slot = (int)segment_of(chunk, level);
            struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

            // A null slot is not metadata either, so the walk ends at a node whose slot for the
            // key is empty or holds a leaf. The caller decides whether that leaf matches.
            if (!assoc_array_ptr_is_meta(ptr)) {
                result->terminal_node = {node, level, slot};
                return walk_status::terminal_node;
            }
            cursor = ptr;
            // Only entering a node advances the level. A shortcut advances the level itself,
            // below.
            if (assoc_array_ptr_is_node(ptr)) {
                level += ASSOC_ARRAY_LEVEL_STEP;
                if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
                    chunk = ops->get_key_chunk(index_key, level);
            }
            continue;
        }

        // A shortcut (in a slot of the node at `level`, or the root): the
        // key must carry its whole prefix.
        struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        int target = shortcut->target_level;
        // The prefix is checked from the level after the node that holds the shortcut.
        int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
        BUG_ON(sc_level > target);

        do {
            if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
                chunk = ops->get_key_chunk(index_key, sc_level);
            unsigned long sc_segments = shortcut->key_prefix[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
            unsigned long dissimilarity = chunk ^ sc_segments;
            int next_sc_level;

            // The prefix ends in this chunk when the next chunk boundary lies past the target.
            if (round_up_chunk(sc_level + 1) > target) {
                // The prefix ends inside this chunk: bits beyond it don't count.
                int shift = target & ASSOC_ARRAY_KEY_CHUNK_MASK;
                if (shift)
                    dissimilarity &= ~(chunk_all << shift);
                next_sc_level = target;
            } else {
                // Otherwise the next round compares the following chunk, starting at its boundary.
                next_sc_level = (sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE) & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
            }

            // Bits below the level were matched on the way here.
            if (dissimilarity != 0) {
                result->wrong_shortcut = {shortcut, level, sc_level, sc_segments, dissimilarity};
                return walk_status::wrong_shortcut;
            }
            sc_level = next_sc_level;
        } while (sc_level < target);

        // The node behind the shortcut sits at the target level. The chunk is fetched again only
        // if the target lies in a different chunk from the level the walk entered at.
        cursor = READ_ONCE(shortcut->next_node);
        bool new_chunk = ((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0;
        level = sc_level;
        if (new_chunk)
            chunk = ops->get_key_chunk(index_key, level);
    }
}

// Leaves of a node first, then its metadata slots; after a node, on in its
// parent at the slot behind it.  A change under the walk can make a leaf
// show up twice, never vanish.
int assoc_array_subtree_iterate(struct assoc_array_ptr *root, const struct assoc_array_ptr *stop,
                                int (*iterator)(const void *leaf, void *data), void *data)
{
    // A callback's nonzero return ends the walk and is passed back to the caller.
    struct assoc_array_ptr *cursor = root;
    struct assoc_array_node *node;
    int slot = 0;
    bool descend = true;

    for (;;) {
        if (descend) {
            if (assoc_array_ptr_is_shortcut(cursor))
                cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
            node = assoc_array_ptr_to_node(cursor);

            unsigned long has_meta = 0;
            for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
                struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
                // ORing every slot pointer sets the metadata type bit if any slot holds a node or
                // a shortcut.
                has_meta |= (unsigned long)ptr;
                if (ptr && assoc_array_ptr_is_leaf(ptr)) {
                    int ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
                    if (ret)
                        return ret;
                }
            }
            // With no metadata, slot jumps to the fan-out, so the scan for children finds nothing
            // and the walk climbs at once.
            slot = (has_meta & ASSOC_ARRAY_PTR_META_TYPE) ? 0 : ASSOC_ARRAY_FAN_OUT;
        }

        // After a climb, cursor is the parent node and slot is the one just behind the finished
        // child.
        node = assoc_array_ptr_to_node(cursor);
        descend = false;
        for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
            if (assoc_array_ptr_is_meta(ptr)) {
                cursor = ptr;
                descend = true;
                break;
            }
        }
        if (descend)
            continue;

        // Up to the parent, over a shortcut if there is one.
        struct assoc_array_ptr *parent = READ_ONCE(node->parent_ptr);
        slot = node->slot_in_parent;
        // stop is the parent of the subtree's root, so the walk ends when it climbs back to it. A
        // null stop covers the whole tree.
        if (parent == stop)
            return 0;
        if (assoc_array_ptr_is_shortcut(parent)) {
            struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
            parent = READ_ONCE(shortcut->parent_ptr);
            slot = shortcut->slot_in_parent;
            if (parent == stop)
                return 0;
        }
        cursor = parent;
        // The walk resumes in the parent at the slot after the child it has just finished.
        slot++;
    }
}

// Frees every node and shortcut of a subtree, and with ops every object.
void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
    struct assoc_array_ptr *cursor = root, *parent = nullptr;
    // A slot of -1 means there is no expected slot to check, which is the case for the subtree
    // root and for the node behind a shortcut.
    int slot = -1;

    if (!cursor)
        return;

    for (;;) {
        // Descend into cursor.
        if (assoc_array_ptr_is_shortcut(cursor)) {
            struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
            // Back pointers must match the way down, or the tree is corrupt.
            BUG_ON(shortcut->parent_ptr != parent);
            BUG_ON(slot != -1 && shortcut->slot_in_parent != slot);
            parent = cursor;
            cursor = shortcut->next_node;
            slot = -1;
            BUG_ON(!assoc_array_ptr_is_node(cursor));
        }
        struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
        BUG_ON(node->parent_ptr != parent);
        BUG_ON(slot != -1 && node->slot_in_parent != slot);
        slot = 0;

    continue_node:
        for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            struct assoc_array_ptr *ptr = node->slots[slot];
            if (!ptr)
                continue;
            // A child is entered before the rest of the node's slots are scanned. On return the
            // loop continues at the slot behind that child.
            if (assoc_array_ptr_is_meta(ptr))
                break;
            if (ops)
                ops->free_object(assoc_array_ptr_to_leaf(ptr));
        }
        if (slot < ASSOC_ARRAY_FAN_OUT) {
            parent = cursor;
            cursor = node->slots[slot];
            continue;
        }

        // The node's own parent and slot are read before it is freed, because the climb needs
        // them.
        parent = node->parent_ptr;
        slot = node->slot_in_parent;
        kfree(node);
        // A null parent ends the walk. For this reason the cleanup clears the subtree root's back
        // pointer before calling here.
        if (!parent)
            return;

        // A shortcut above the node is freed as well, and the walk continues in that shortcut's
        // parent.
        if (assoc_array_ptr_is_shortcut(parent)) {
            struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
            BUG_ON(shortcut->next_node != cursor);
            cursor = parent;
            parent = shortcut->parent_ptr;
            slot = shortcut->slot_in_parent;
            kfree(shortcut);
            if (!parent)
                return;
            BUG_ON(!assoc_array_ptr_is_node(parent));
        }

        cursor = parent;
        node = assoc_array_ptr_to_node(cursor);
        parent = node->parent_ptr;
        slot++;
        goto continue_node;
    }
}

struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_ops *ops, int delta)
{
    // Zeroed, so every store, back-pointer slot, byte store and record list starts null, which
    // means unused.
    struct assoc_array_edit *edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
    if (!edit)
        return nullptr;
    edit->array = array;
    edit->ops = ops;
    edit->count_delta = delta;
    return edit;
}

bool insert_in_empty_tree(struct assoc_array_edit *edit)
{
    struct assoc_array_node *n0 = new_node();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    // The leaf goes into slot 0 of a fresh root node. count_node receives the edit's +1 when the
    // edit is applied.
    edit->leaf_slot = &n0->slots[0];
    edit->count_node = n0;
    edit->stores[0].ptr = &edit->array->root;
    edit->stores[0].to = assoc_array_node_to_ptr(n0);
    return true;
}

// Splits a full node into n0, which takes its place, and n1 under n0's
// slot for the first segment that occurs twice among the old leaves and
// the new key.
void split_node(struct assoc_array_edit *edit, struct assoc_array_node *node, struct assoc_array_node *n0,
                struct assoc_array_node *n1)
{
    u8 *seg = edit->segments;
    int i, j, slot = -1;

    n0->leaf_count = node->leaf_count;
    n1->leaf_count = 0;

    // segments holds one entry per old slot, plus the new key's entry at index FAN_OUT. 0xff marks
    // metadata and matches nothing. The first value that appears twice becomes n1's slot; for
    // example, segments 5, 9, 5, ... give slot 5.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT && slot < 0; i++) {
        if (seg[i] == 0xff)
            continue;
        for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++) {
            if (seg[j] == seg[i]) {
                slot = seg[i];
                break;
            }
        }
    }
    BUG_ON(slot < 0 || slot >= ASSOC_ARRAY_FAN_OUT);
    n1->slot_in_parent = (u8)slot;

    // Metadata keeps its slots.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    // The chosen slot must not hold metadata that n0 keeps.
    BUG_ON(n0->slots[slot] != nullptr);
    n0->slots[slot] = assoc_array_node_to_ptr(n1);

    // Leaves of the chosen segment pack into n1 from slot 0. The other leaves fill n0's empty
    // slots in order, lowest first.
    int free_slot = -1, next_slot = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (assoc_array_ptr_is_meta(node->slots[i]))
            continue;
        if (seg[i] == slot) {
            n1->slots[next_slot++] = node->slots[i];
            n1->leaf_count++;
        } else {
            do {
                free_slot++;
            } while (n0->slots[free_slot] != nullptr);
            n0->slots[free_slot] = node->slots[i];
        }
    }
    // The new key joins whichever node its segment picks, and the count increment starts from that
    // node.
    if (seg[ASSOC_ARRAY_FAN_OUT] == slot) {
        edit->leaf_slot = &n1->slots[next_slot++];
        edit->count_node = n1;
    } else {
        do {
            free_slot++;
        } while (n0->slots[free_slot] != nullptr);
        edit->leaf_slot = &n0->slots[free_slot];
        edit->count_node = n0;
    }
    // n1 must receive at least two entries, counting the new leaf.
    BUG_ON(next_slot <= 1);

    // Children moved into n0 must point back at it. The apply step stores these back pointers
    // before the link that publishes n0.
    edit->parent_ptr_value = assoc_array_node_to_ptr(n0);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        struct assoc_array_ptr *ptr = node->slots[i];
        if (!assoc_array_ptr_is_meta(ptr))
            continue;
        if (assoc_array_ptr_is_node(ptr))
            edit->parent_ptr_slots[i] = &assoc_array_ptr_to_node(ptr)->parent_ptr;
        else
            edit->parent_ptr_slots[i] = &assoc_array_ptr_to_shortcut(ptr)->parent_ptr;
    }
}

bool insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
                               const void *index_key, const struct walk_result *result)
{
    struct assoc_array_node *node = result->terminal_node.node;
    int level = result->terminal_node.level;
    int free_slot = -1;
    int i;

    // The slot the walk picked for the key, which is the key's segment at this level.
    edit->segments[ASSOC_ARRAY_FAN_OUT] = (u8)result->terminal_node.slot;

    // An object with the key is replaced in place; else the highest empty
    // slot takes the new one.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        struct assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        // A matching key is replaced: the old leaf is freed after the grace period. A delta of
        // zero with no count_node leaves every count unchanged.
        if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            edit->leaf_slot = &node->slots[i];
            edit->freed_object = ptr;
            edit->count_delta = 0;
            return true;
        }
    }
    // The loop ran past every empty slot, so free_slot is the highest one. count_node makes the +1
    // rise from this node to the root.
    if (free_slot >= 0) {
        edit->leaf_slot = &node->slots[free_slot];
        edit->count_node = node;
        return true;
    }

    // Full: two new nodes.
    struct assoc_array_node *n0 = new_node();
    // On failure the caller cancels the edit, and the cancel frees whatever new_meta already
    // holds.
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    struct assoc_array_node *n1 = new_node();
    if (!n1)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(n1);

    bool has_meta = false;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        struct assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            // 0xff keeps metadata out of split_node's search for a shared segment.
            edit->segments[i] = 0xff;
            has_meta = true;
            continue;
        }
        edit->segments[i] = (u8)segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level);
    }

    // n0, or the shortcut built below, replaces the full node in its parent's link. The old node
    // is freed after the grace period.
    edit->stores[0].ptr = parent_link(edit->array, node->parent_ptr, node->slot_in_parent);
    edit->stores[0].to = assoc_array_node_to_ptr(n0);
    edit->old_record[0] = assoc_array_node_to_ptr(node);

    // Any two old leaves with different segments leave bits set in the low segment mask.
    unsigned int dissimilarity = 0;
    u8 base_seg = edit->segments[0];
    for (i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
        dissimilarity |= edit->segments[i] ^ base_seg;

    // Metadata or differing leaves allow a split at this same level.
    if (has_meta || (dissimilarity & ASSOC_ARRAY_FAN_MASK)) {
        n0->parent_ptr = node->parent_ptr;
        n0->slot_in_parent = node->slot_in_parent;
        n1->parent_ptr = assoc_array_node_to_ptr(n0);
        split_node(edit, node, n0, n1);
        return true;
    }

    if (edit->segments[ASSOC_ARRAY_FAN_OUT] != base_seg) {
        // The old leaves share one segment, the new key another: n0 takes
        // the node's place, n1 all the old leaves in n0's slot for them.
        n0->parent_ptr = node->parent_ptr;
        n0->slot_in_parent = node->slot_in_parent;
        n0->leaf_count = node->leaf_count;
        n1->parent_ptr = assoc_array_node_to_ptr(n0);
        n1->slot_in_parent = base_seg;
        n1->leaf_count = node->leaf_count;
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            n1->slots[i] = node->slots[i];
        n0->slots[base_seg] = assoc_array_node_to_ptr(n1);
        // The key's segment differs from base_seg, so its slot in n0 is still empty.
        edit->leaf_slot = &n0->slots[edit->segments[ASSOC_ARRAY_FAN_OUT]];
        edit->count_node = n0;
        return true;
    }

    // All seventeen keys share the segment: a shortcut skips to the first
    // level where any of them differs, and the split happens there.
    int diff = 0x7fffffff;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
        if (x < diff) {
            BUG_ON(x < 0);
            diff = x;
        }
    }
    // Every old key matched the new one at this level, so the first difference must lie deeper.
    BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

    // Rounded down to a level boundary. With 4-bit segments, a first difference at bit 9 gives a
    // target of 8.
    int target = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    struct assoc_array_shortcut *s0 = new_shortcut(target);
    if (!s0)
        return false;
    // The shortcut takes the node's place in the parent link instead of n0.
    edit->new_meta[2] = assoc_array_shortcut_to_ptr(s0);
    edit->stores[0].to = assoc_array_shortcut_to_ptr(s0);
    s0->parent_ptr = node->parent_ptr;
    s0->slot_in_parent = node->slot_in_parent;
    s0->next_node = assoc_array_node_to_ptr(n0);
    s0->target_level = target;
    n0->parent_ptr = assoc_array_shortcut_to_ptr(s0);
    n0->slot_in_parent = 0;
    n1->parent_ptr = assoc_array_node_to_ptr(n0);

    // The prefix is built from the new key's chunks starting at level 0, so it covers every level
    // above the target. The last word keeps only the bits below the target.
    int chunks = round_up_chunk(target) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
    for (i = 0; i < chunks; i++)
        s0->key_prefix[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    if (target & ASSOC_ARRAY_KEY_CHUNK_MASK)
        s0->key_prefix[chunks - 1] &= ~(chunk_all << (target & ASSOC_ARRAY_KEY_CHUNK_MASK));

    // The segments are recomputed at the target level, where at least one old key differs from the
    // new one, so split_node finds a shared segment there.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        edit->segments[i] =
            (u8)segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), target), target);
    edit->segments[ASSOC_ARRAY_FAN_OUT] = (u8)segment_of(ops->get_key_chunk(index_key, target), target);
    split_node(edit, node, n0, n1);
    return true;
}

// The key leaves a shortcut at the first differing 4-bit level: a new node
// goes there, with what is left of the shortcut before and after it.
bool insert_mid_shortcut(struct assoc_array_edit *edit, const struct walk_result *result)
{
    struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    unsigned long sc_segments = result->wrong_shortcut.sc_segments;
    unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

    // The lowest set bit of the dissimilarity is the first differing bit within the chunk. It is
    // rounded down to a level and moved to the chunk's base. With 64-bit chunks, an sc_level of 68
    // and a lowest differing bit of 13 give 12 + 64 = 76.
    int diff = __builtin_ctzl(dissimilarity);
    diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

    // A shortcut is always followed by a node.
    BUG_ON(shortcut->parent_ptr && assoc_array_ptr_is_shortcut(shortcut->parent_ptr));
    // The new top record replaces the old shortcut in its parent. The old shortcut is freed after
    // the grace period.
    edit->stores[0].ptr = parent_link(edit->array, shortcut->parent_ptr, shortcut->slot_in_parent);
    edit->old_record[0] = assoc_array_shortcut_to_ptr(shortcut);

    struct assoc_array_node *n0 = new_node();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    // n0 will hold the new leaf, so the count increment starts there.
    edit->count_node = n0;

    // Below a node the shortcut starts at the level behind the node's; a
    // root shortcut stands for the root node's level too, so a key that
    // leaves it at level 4 still needs a shortcut to place the new node at
    // that level.
    level = shortcut->parent_ptr ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
    // A leading shortcut is needed only when n0's level lies past the first level the old shortcut
    // covered.
    if (diff > level) {
        struct assoc_array_shortcut *s0 = new_shortcut(diff);
        if (!s0)
            return false;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(s0);
        edit->stores[0].to = assoc_array_shortcut_to_ptr(s0);
        s0->parent_ptr = shortcut->parent_ptr;
        s0->slot_in_parent = shortcut->slot_in_parent;
        s0->next_node = assoc_array_node_to_ptr(n0);
        s0->target_level = diff;
        n0->parent_ptr = assoc_array_shortcut_to_ptr(s0);
        n0->slot_in_parent = 0;
        int chunks = round_up_chunk(diff) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        // The old prefix is reused up to diff. Below diff the key and the prefix agree.
        memcpy(s0->key_prefix, shortcut->key_prefix, (size_t)chunks * sizeof(unsigned long));
        if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
            s0->key_prefix[chunks - 1] &= ~(chunk_all << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));
    } else {
        edit->stores[0].to = assoc_array_node_to_ptr(n0);
        n0->parent_ptr = shortcut->parent_ptr;
        n0->slot_in_parent = (u8)shortcut->slot_in_parent;
    }

    struct assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
    // n0 starts with the count of the subtree it adopts. The new leaf's +1 is added when the edit
    // is applied.
    n0->leaf_count = side->leaf_count;

    // n0's slot for the old path is the old prefix's segment at diff.
    int sc_slot = (int)segment_of(sc_segments, diff);

    level = diff + ASSOC_ARRAY_LEVEL_STEP;
    // A trailing shortcut is needed when levels remain between n0's children and the old target.
    if (level < shortcut->target_level) {
        struct assoc_array_shortcut *s1 = new_shortcut(shortcut->target_level);
        if (!s1)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(s1);
        s1->parent_ptr = assoc_array_node_to_ptr(n0);
        s1->slot_in_parent = sc_slot;
        s1->next_node = shortcut->next_node;
        s1->target_level = shortcut->target_level;
        // The whole old prefix is copied and the old target kept, so walks past n0 compare the
        // same bits as before.
        int chunks = round_up_chunk(shortcut->target_level) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        memcpy(s1->key_prefix, shortcut->key_prefix, (size_t)chunks * sizeof(unsigned long));
        // The adopted node's back pointer now names the trailing shortcut.
        edit->stores[1].ptr = &side->parent_ptr;
        edit->stores[1].to = assoc_array_shortcut_to_ptr(s1);
        n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(s1);
    } else {
        // The old target hangs in n0 directly: its parent slot changes
        // before its back pointer, which the old shortcut no longer reads.
        n0->slots[sc_slot] = shortcut->next_node;
        edit->slot_byte_store[0].p = &side->slot_in_parent;
        edit->slot_byte_store[0].to = (u8)sc_slot;
        edit->stores[1].ptr = &side->parent_ptr;
        edit->stores[1].to = assoc_array_node_to_ptr(n0);
    }

    // n0's only child sits at sc_slot, so slot 0 or slot 1 is free. Any free slot will do, because
    // find scans every slot of the terminal node.
    edit->leaf_slot = &n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

void assoc_array_rcu_cleanup(struct rcu_head *head)
{
    // This runs after the RCU-sched grace period, when no reader that saw the old records can
    // still be walking them.
    struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

    // A replaced or deleted object is freed only now.
    if (edit->freed_object)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->freed_object));
    for (struct assoc_array_ptr *old : edit->old_record)
        if (old)
            kfree(assoc_array_ptr_to_node(old));
    // The old subtree's root back pointer is cleared, so destroy_subtree's checks accept it and
    // its climb stops there.
    if (edit->old_subtree) {
        BUG_ON(assoc_array_ptr_is_leaf(edit->old_subtree));
        if (assoc_array_ptr_is_node(edit->old_subtree))
            assoc_array_ptr_to_node(edit->old_subtree)->parent_ptr = nullptr;
        else
            assoc_array_ptr_to_shortcut(edit->old_subtree)->parent_ptr = nullptr;
        // When no ops are set, only nodes and shortcuts are freed, and the objects live on in the
        // new records.
        assoc_array_destroy_subtree(edit->old_subtree, edit->old_subtree_ops);
    }
    kfree(edit);
}

// The stores of an edit, in the order that keeps readers safe.
void assoc_array_do_stores(struct assoc_array_edit *edit)
{
    // Everything set up in the new records must be visible before the leaf lands in its slot.
    smp_wmb();
    if (edit->leaf_slot)
        *edit->leaf_slot = edit->leaf;

    // Slot numbers change before the back pointers that use them.
    smp_wmb();
    for (auto &b : edit->slot_byte_store)
        if (b.p)
            *b.p = b.to;

    // Back pointers are updated before the links that publish new records.
    smp_wmb();
    for (struct assoc_array_ptr **p : edit->parent_ptr_slots)
        if (p)
            *p = edit->parent_ptr_value;

    // These stores make the edit visible to readers.
    smp_wmb();
    for (auto &s : edit->stores)
        if (s.ptr)
            *s.ptr = s.to;

    // The root is null after deleting the last leaf or after a clear, so the total is simply
    // reset.
    if (!edit->array->root) {
        edit->array->total_leaves = 0;
    } else if (edit->count_node) {
        struct assoc_array_node *node = edit->count_node;
        for (;;) {
            // The delta goes through long, so a -1 wraps around and subtracts. Shortcuts carry no
            // count and are stepped over on the way up.
            node->leaf_count += (unsigned long)(long)edit->count_delta;
            struct assoc_array_ptr *ptr = node->parent_ptr;
            if (!ptr)
                break;
            if (assoc_array_ptr_is_shortcut(ptr)) {
                ptr = assoc_array_ptr_to_shortcut(ptr)->parent_ptr;
                if (!ptr)
                    break;
            }
            BUG_ON(!assoc_array_ptr_is_node(ptr));
            node = assoc_array_ptr_to_node(ptr);
        }
        edit->array->total_leaves += (unsigned long)(long)edit->count_delta;
    }
}

// The state for copying all leaves of a subtree, except the one being deleted, into one node. slot
// is the next free index in that node.
struct delete_collapse {
    struct assoc_array_node *node;
    const void *skip_leaf;
    int slot;
};

int delete_collapse_iterator(const void *leaf, void *data)
{
    struct delete_collapse *collapse = (struct delete_collapse *)data;

    if (leaf == collapse->skip_leaf)
        return 0;
    BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
    collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
    return 0;
}

} // namespace

extern "C" {

int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *data),
                        void *data)
{
    struct assoc_array_ptr *root = READ_ONCE(array->root);

    if (!root)
        return 0;
    return assoc_array_subtree_iterate(root, nullptr, iterator, data);
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key)
{
    struct walk_result result;

    // An empty tree, or a key that breaks off a shortcut, means the key is not present.
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
        return nullptr;

    struct assoc_array_node *node = result.terminal_node.node;
    // Every slot is scanned, because splits and collapses pack leaves into any free slot rather
    // than the slot of their segment.
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            return assoc_array_ptr_to_leaf(ptr);
    }
    return nullptr;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    // Frees everything at once, with no grace period, unlike an applied edit.
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->total_leaves = 0;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object)
{
    struct walk_result result;

    // The low bits of a leaf pointer carry its type.
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

    // The delta is +1. It becomes 0 if the key turns out to be present and is replaced.
    struct assoc_array_edit *edit = new_edit(array, ops, 1);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);

    bool ok = false;
    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty:
        ok = insert_in_empty_tree(edit);
        break;
    case walk_status::terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_status::wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    }
    // Records allocated before the failure are freed by the cancel. Nothing was published.
    if (!ok) {
        assoc_array_cancel_edit(edit);
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    // Nothing is visible yet. The caller either applies the edit or cancels it.
    return edit;
}

// Swaps the object the edit will store. A null object is rejected.
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key)
{
    struct walk_result result;
    struct assoc_array_ptr *ptr = nullptr;
    struct assoc_array_node *node;
    int slot;

    // A null return means the key is absent, which is distinct from the ERR_PTR returned on
    // allocation failure.
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
        return nullptr;
    node = result.terminal_node.node;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            break;
    }
    if (slot == ASSOC_ARRAY_FAN_OUT)
        return nullptr;

    struct assoc_array_edit *edit = new_edit(array, ops, -1);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);

    BUG_ON(array->total_leaves == 0);
    edit->freed_object = ptr;
    // Clearing the slot is the first store.
    edit->stores[0].ptr = &node->slots[slot];
    edit->stores[0].to = nullptr;
    edit->count_node = node;

    // The last leaf takes the whole tree with it.
    if (array->total_leaves == 1) {
        // The second store drops the root. The apply step then sees a null root and zeroes the
        // total.
        edit->stores[1].ptr = &array->root;
        edit->stores[1].to = nullptr;
        edit->count_node = nullptr;
        edit->old_subtree = array->root;
        edit->old_subtree_ops = ops;
        return edit;
    }

    // A node of at most 17 leaves (the one going included) is worth
    // folding, with its ancestors as far as they are as small.
    if (node->leaf_count <= ASSOC_ARRAY_FAN_OUT + 1) {
        bool has_meta = false;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            if (assoc_array_ptr_is_meta(node->slots[i]))
                has_meta = true;

        // Climbs while each ancestor, stepping over shortcuts, still holds at most FAN_OUT + 1
        // leaves.
        struct assoc_array_node *top = node;
        for (;;) {
            struct assoc_array_ptr *up = top->parent_ptr;
            if (up && assoc_array_ptr_is_shortcut(up))
                up = assoc_array_ptr_to_shortcut(up)->parent_ptr;
            if (!up)
                break;
            struct assoc_array_node *grandparent = assoc_array_ptr_to_node(up);
            if (grandparent->leaf_count > ASSOC_ARRAY_FAN_OUT + 1)
                break;
            top = grandparent;
        }

        // Folding happens only when the node has children or an ancestor qualifies. Otherwise
        // clearing the slot is enough.
        if (has_meta || top != node) {
            struct assoc_array_node *n0 = new_node();
            if (!n0) {
                assoc_array_cancel_edit(edit);
                return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
            }
            edit->new_meta[0] = assoc_array_node_to_ptr(n0);
            n0->parent_ptr = top->parent_ptr;
            n0->slot_in_parent = top->slot_in_parent;
            // The count starts from top's. The -1 is applied from n0 upward.
            n0->leaf_count = top->leaf_count;
            edit->count_node = n0;

            // Walks top's subtree, stopping at top's parent, and skips the leaf being deleted.
            struct delete_collapse collapse = {n0, assoc_array_ptr_to_leaf(ptr), 0};
            (void)assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->parent_ptr,
                                              delete_collapse_iterator, &collapse);
            // Every other leaf must have been copied. For example, if top holds 12 leaves, 11 land
            // in n0.
            BUG_ON((unsigned long)collapse.slot != n0->leaf_count - 1);

            edit->stores[1].ptr = parent_link(array, top->parent_ptr, top->slot_in_parent);
            edit->stores[1].to = assoc_array_node_to_ptr(n0);
            // old_subtree_ops stays null, so the old records are freed without their objects,
            // which now sit in n0. The deleted object goes through freed_object.
            edit->old_subtree = assoc_array_node_to_ptr(top);
        }
    }
    return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    // An empty array needs no edit, and the function returns nullptr.
    if (!array->root)
        return nullptr;

    // The delta is zero. After the root is cleared, the apply step zeroes the total.
    struct assoc_array_edit *edit = new_edit(array, ops, 0);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->stores[1].ptr = &array->root;
    edit->stores[1].to = nullptr;
    edit->old_subtree = array->root;
    // The objects are freed with the old records after the grace period.
    edit->old_subtree_ops = ops;
    return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
    // The stores happen now. Old records are reclaimed by the callback once the grace period ends.
    assoc_array_do_stores(edit);
    lib_call_rcu_sched(&edit->rcu, assoc_array_rcu_cleanup);
}

// Copies the tree depth first, keeping the leaves the iterator chooses,
// folding children that fit into their parent and dropping shortcuts that
// no longer skip anything; the copy replaces the tree through one edit.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *data), void *data)
{
    struct assoc_array_shortcut *shortcut, *new_s;
    struct assoc_array_node *node, *new_n;
    struct assoc_array_edit *edit;
    struct assoc_array_ptr *cursor, *ptr;
    struct assoc_array_ptr *new_root, *new_parent, **new_ptr_pp;
    unsigned long total_leaves;
    int nr_free, next_slot, slot;

    if (!array->root)
        return 0;

    edit = new_edit(array, ops, 0);
    if (!edit)
        return -ENOMEM;
    // The new root is filled in when the copy is done.
    edit->stores[0].ptr = &array->root;
    edit->old_subtree = array->root;
    edit->old_subtree_ops = ops;

    new_root = new_parent = nullptr;
    // new_ptr_pp is where the next copied record gets linked: the new root first, then a
    // shortcut's next_node or a node slot.
    new_ptr_pp = &new_root;
    cursor = array->root;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        shortcut = assoc_array_ptr_to_shortcut(cursor);
        size_t bytes = sizeof(*shortcut) + (size_t)(round_up_chunk(shortcut->target_level) >>
                                                     ASSOC_ARRAY_KEY_CHUNK_SHIFT) * sizeof(unsigned long);
        new_s = (struct assoc_array_shortcut *)kmalloc(bytes, GFP_KERNEL);
        if (!new_s)
            goto enomem;
        // The whole shortcut, prefix included, is copied. Only the back pointer changes.
        memcpy(new_s, shortcut, bytes);
        new_s->parent_ptr = new_parent;
        *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }

    node = assoc_array_ptr_to_node(cursor);
    new_n = new_node();
    if (!new_n)
        goto enomem;
    new_n->parent_ptr = new_parent;
    // The copy keeps the old slot numbers, so each child sits in the same slot of its copied
    // parent.
    new_n->slot_in_parent = node->slot_in_parent;
    *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            // A leaf is kept in its old slot only when the iterator returns true.
            if (iterator(assoc_array_ptr_to_leaf(ptr), data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        // The child is entered by jumping back to descend. The climb later resumes this node at
        // the slot behind the child.
        goto descend;
    }

    // The copy of this node is complete: count it, then fold in children
    // whose leaves fit into its free slots plus the child's own.
    new_n->leaf_count = 0;
    nr_free = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = new_n->slots[slot];
        if (!ptr)
            nr_free++;
        else if (assoc_array_ptr_is_leaf(ptr))
            new_n->leaf_count++;
    }

    next_slot = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = new_n->slots[slot];
        if (!ptr || assoc_array_ptr_is_leaf(ptr))
            continue;
        struct assoc_array_shortcut *s = nullptr;
        if (assoc_array_ptr_is_shortcut(ptr)) {
            s = assoc_array_ptr_to_shortcut(ptr);
            ptr = s->next_node;
        }
        struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
        new_n->leaf_count += child->leaf_count;
        // The child's own slot frees up, so it fits when its leaves need at most nr_free + 1
        // slots. For example, 3 free slots take a child of 4 leaves.
        if (child->leaf_count <= (unsigned long)nr_free + 1) {
            // A small child below a shortcut lost the shortcut already.
            BUG_ON(s);
            new_n->slots[slot] = nullptr;
            nr_free++;
            // next_slot moves back when the freed slot is lower, so the lowest empty slots fill
            // first.
            if (slot < next_slot)
                next_slot = slot;
            for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
                struct assoc_array_ptr *p = child->slots[i];
                if (!p)
                    continue;
                BUG_ON(assoc_array_ptr_is_meta(p));
                while (new_n->slots[next_slot])
                    next_slot++;
                BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                new_n->slots[next_slot++] = p;
                nr_free--;
            }
            // Only the unpublished copy of the child is freed.
            kfree(child);
        }
    }
    // The value computed for the top-level copy is what the array's total ends up as.
    total_leaves = new_n->leaf_count;

    // A node holding nothing but one shortcut gives way to the shortcut,
    // and so does a shortcut in front of it.
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
            if ((ptr = new_n->slots[slot]))
                break;
        if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
            new_s = assoc_array_ptr_to_shortcut(ptr);
            new_parent = new_n->parent_ptr;
            slot = new_n->slot_in_parent;
            // The node was never published, so it can be freed at once.
            kfree(new_n);
            if (!new_parent) {
                new_s->parent_ptr = nullptr;
                new_s->slot_in_parent = 0;
                new_root = ptr;
                goto gc_complete;
            }
            // A shortcut in front of the dropped node merges into the child shortcut. The child's
            // prefix already covers every level from 0 up to its target.
            if (assoc_array_ptr_is_shortcut(new_parent)) {
                struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
                new_parent = new_s->parent_ptr = s->parent_ptr;
                slot = new_s->slot_in_parent = s->slot_in_parent;
                kfree(s);
                if (!new_parent) {
                    new_s->parent_ptr = nullptr;
                    new_s->slot_in_parent = 0;
                    new_root = ptr;
                    goto gc_complete;
                }
            }
            new_s->parent_ptr = new_parent;
            new_s->slot_in_parent = slot;
            new_n = assoc_array_ptr_to_node(new_parent);
            new_n->slots[slot] = ptr;
            // new_n now points at the parent copy, so the climb skips the usual lookup of the
            // parent.
            goto ascend_old_tree;
        }
    }

    // A shortcut in front of a node of at most 16 leaves skips nothing
    // worth keeping.
    ptr = new_n->parent_ptr;
    if (!ptr)
        goto gc_complete;
    if (assoc_array_ptr_is_shortcut(ptr)) {
        new_s = assoc_array_ptr_to_shortcut(ptr);
        new_parent = new_s->parent_ptr;
        slot = new_s->slot_in_parent;
        // A node of at most FAN_OUT leaves takes the shortcut's place, in the grandparent slot or
        // as the new root.
        if (new_n->leaf_count <= ASSOC_ARRAY_FAN_OUT) {
            new_n->parent_ptr = new_parent;
            new_n->slot_in_parent = (u8)slot;
            kfree(new_s);
            if (!new_parent) {
                new_root = assoc_array_node_to_ptr(new_n);
                goto gc_complete;
            }
            assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
        }
    } else {
        new_parent = ptr;
    }
    // The copy of the node being climbed into. The loop resumes filling it.
    new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
    // On with the next slot of the old node's parent.
    ptr = node->parent_ptr;
    // In the old tree the climb steps over a shortcut to its parent node and slot. A shortcut at
    // the root means the copy is complete.
    if (assoc_array_ptr_is_shortcut(ptr)) {
        shortcut = assoc_array_ptr_to_shortcut(ptr);
        slot = shortcut->slot_in_parent;
        cursor = shortcut->parent_ptr;
        if (!cursor)
            goto gc_complete;
    } else {
        slot = node->slot_in_parent;
        cursor = ptr;
    }
    BUG_ON(!cursor);
    node = assoc_array_ptr_to_node(cursor);
    // The old node continues at the slot after the child just copied.
    slot++;
    goto continue_node;

gc_complete:
    // Publishes the copy. The old tree goes through the cleanup after the grace period.
    edit->stores[0].to = new_root;
    assoc_array_apply_edit(edit);
    // Set after the apply, because the edit has no count_node and its stores leave the total
    // alone.
    array->total_leaves = total_leaves;
    return 0;

enomem:
    // The kept objects' references go with the partial copy.
    assoc_array_destroy_subtree(new_root, edit->old_subtree_ops);
    kfree(edit);
    return -ENOMEM;
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
    // Only records this edit allocated are freed, since none of them was published.
    for (struct assoc_array_ptr *p : edit->new_meta)
        if (p)
            kfree(assoc_array_ptr_to_node(p));
    kfree(edit);
}

} // extern "C"

