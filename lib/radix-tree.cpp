// The radix tree.  Writers hold the owner's lock; readers hold only RCU, so
// every store that makes a node or an item reachable is a release, nodes go
// back to their cache only after a grace period, and a shrink leaves the
// retry marker behind for readers still standing in the old top.
#include <karvo/bug.h>
#include <karvo/cpuhotplug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/container_of.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/radix-tree.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "rcu_defer.h"

extern "C" {
// Per-CPU reserve of nodes, kept as a stack linked through each node's user_data with its depth in
// nr; filled by the preload calls, drawn by radix_tree_node_alloc and emptied by
// radix_tree_cpu_dead.
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);
// Entry h is the node count of a full subtree h levels high, filled by radix_tree_init as h[0] = 0
// and h[n] = h[n-1] * RADIX_TREE_MAP_SIZE + 1, so h[1] = 1 and h[2] = RADIX_TREE_MAP_SIZE + 1.
unsigned long height_to_maxnodes[RADIX_TREE_MAX_PATH + 1];
}

// Cache every tree node comes from; created in radix_tree_init, and nodes return to it only
// through radix_tree_node_rcu_free or the preload paths.
static struct kmem_cache *radix_tree_node_cachep;

namespace {

// ---------------------------------------------------------------- entries

inline struct radix_tree_node *entry_to_node(const void *ptr)
{
    // A slot or the root word holds either an item or a node pointer with RADIX_TREE_INTERNAL_NODE
    // set; clearing that bit recovers the node address.
    return (struct radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}

inline void *node_to_entry(const struct radix_tree_node *node)
{
    return (void *)((unsigned long)node | RADIX_TREE_INTERNAL_NODE);
}

// The largest index under a node of this shift, in 32-bit arithmetic: a
// shift of 30 wraps to cover every index.
inline unsigned long shift_maxindex(unsigned int shift)
{
    // With a map shift of 6, a shift-0 node spans indices 0 to 63 and a shift-6 node spans 0 to
    // 4095.
    return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

inline unsigned long node_maxindex(const struct radix_tree_node *node)
{
    return shift_maxindex(node->shift);
}

inline unsigned int get_slot_offset(const struct radix_tree_node *parent, void **slot)
{
    return (unsigned int)(slot - parent->slots);
}

inline unsigned int radix_tree_descend(const struct radix_tree_node *parent, void **childp, unsigned long index)
{
    // The child's offset is the group of index bits at the parent's shift. With a map shift of 6,
    // index 200 under a shift-6 parent gives (200 >> 6) & 63 = 3.
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *childp = rcu_dereference_raw(parent->slots[offset]);
    return offset;
}

// The top entry (in *nodep), the largest index the tree holds, and the
// shift a walk from the root starts with.
unsigned int radix_tree_load_root(const struct radix_tree_root *root, void **nodep, unsigned long *maxindex)
{
    void *node = rcu_dereference_raw(root->top);
    *nodep = node;
    if (likely(radix_tree_is_internal_node(node))) {
        struct radix_tree_node *n = entry_to_node(node);
        *maxindex = node_maxindex(n);
        // The returned shift is one level above the top node, because walkers subtract
        // RADIX_TREE_MAP_SHIFT before each descent.
        return n->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    // An item or nothing in the root word: only index 0 can be held, and no level remains to walk.
    return 0;
}

// ------------------------------------------------------------------- tags

inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    __set_bit(offset, node->tags[tag]);
}

inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    __clear_bit(offset, node->tags[tag]);
}

inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    return test_bit(offset, node->tags[tag]);
}

inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
    for (unsigned int i = 0; i < RADIX_TREE_TAG_LONGS; i++)
        if (node->tags[tag][i])
            return true;
    return false;
}

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
    return root->gfp_mask & __GFP_BITS_MASK;
}

inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
    // Root tags live in the bits of gfp_mask above ROOT_TAG_SHIFT, so the word carries both
    // allocation flags and one bit per tag.
    root->gfp_mask |= (gfp_t)(1u << (tag + ROOT_TAG_SHIFT));
}

inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
    root->gfp_mask &= (gfp_t) ~(1u << (tag + ROOT_TAG_SHIFT));
}

inline void root_tag_clear_all(struct radix_tree_root *root)
{
    // Keeps only the allocation flags, dropping every root tag at once.
    root->gfp_mask &= __GFP_BITS_MASK;
}

inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
    return root->gfp_mask & (1u << (tag + ROOT_TAG_SHIFT));
}

inline unsigned int root_tags_get(const struct radix_tree_root *root)
{
    return root->gfp_mask >> ROOT_TAG_SHIFT;
}

// Sets the tag from a slot upwards, stopping where it is already set.
void node_tag_set(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
                  unsigned int offset)
{
    while (node) {
        // The tree keeps a slot's tag bit set only when something below it is tagged, so an
        // ancestor whose bit is already set needs no change further up.
        if (tag_get(node, tag, offset))
            return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    // Reached only when the walk passes the top node, so the root bit is set exactly when the top
    // node carries the tag.
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
}

// Clears the tag from a slot upwards as long as no sibling keeps it set.
void node_tag_clear(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
                    unsigned int offset)
{
    while (node) {
        if (!tag_get(node, tag, offset))
            return;
        tag_clear(node, tag, offset);
        // Any other tagged slot in this node keeps the parent's bit set, so the walk upwards ends
        // here.
        if (any_tag_set(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    // Reached when the top node lost its last tagged slot, or when node was nullptr for an item
    // held in the root word.
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
}

// ------------------------------------------------------------------ nodes

void radix_tree_node_ctor(void *arg)
{
    struct radix_tree_node *node = (struct radix_tree_node *)arg;
    // Only slots, tags and the list need this state; parent, shift, offset and counts are set by
    // radix_tree_node_alloc on every allocation.
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->user_list);
}

// Back to constructed state before the node returns to its cache.
void radix_tree_node_rcu_free(struct rcu_head *head)
{
    struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);
    // Restores what radix_tree_node_ctor gives, so a reused node starts with no slots and no tags.
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->tags, 0, sizeof(node->tags));
    INIT_LIST_HEAD(&node->user_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_free(struct radix_tree_node *node)
{
    // The node goes back to its cache only after the grace period, since lock-free readers may
    // still be walking through it.
    lib_call_rcu_sched(&node->rcu_head, radix_tree_node_rcu_free);
}

struct radix_tree_node *radix_tree_node_alloc(struct radix_tree_root *root, struct radix_tree_node *parent,
                                              unsigned int shift, unsigned int offset, unsigned int count,
                                              unsigned int exceptional)
{
    gfp_t gfp = root_gfp_mask(root);
    struct radix_tree_node *ret;

    // Blocking callers and callers in interrupt context go straight to the cache; only a
    // non-blocking caller in process context may use the per-CPU reserve.
    if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
        // Try the cache first, so that the node is charged to this context;
        // the reserve is the fall-back that makes a preloaded insertion sure.
        ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
        if (!ret) {
            struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
            if (rtp->nr) {
                ret = rtp->nodes;
                // Pops the top of the reserve stack and clears the link so the node leaves with
                // user_data empty.
                rtp->nodes = (struct radix_tree_node *)ret->user_data;
                ret->user_data = nullptr;
                rtp->nr--;
            }
        }
    } else {
        ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
    }
    // On failure nullptr goes back, and callers turn it into -ENOMEM.
    if (ret) {
        ret->parent = parent;
        ret->shift = (unsigned char)shift;
        ret->offset = (unsigned char)offset;
        ret->count = (unsigned char)count;
        ret->exceptional_count = 0;
        (void)exceptional;
    }
    return ret;
}

int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
    // Reserve nodes are handed to whoever inserts next: charge nobody.
    gfp_mask &= ~__GFP_ACCOUNT;
    struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
    // Fills this CPU's reserve up to nr nodes; nodes already there count, so a second call needs
    // no allocation.
    while (rtp->nr < nr) {
        struct radix_tree_node *node =
            (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
        if (!node)
            return -ENOMEM;
        // Checked again after the allocation, which may block; a node no longer needed goes
        // straight back to the cache.
        if (rtp->nr < nr) {
            node->user_data = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

// ------------------------------------------------------- growing, shrinking

// Adds levels on top until the tree holds index; the shift a walk from the
// root then starts with.
int radix_tree_extend(struct radix_tree_root *root, unsigned long index, unsigned int shift)
{
    unsigned int maxshift = shift;
    // Finds the smallest top shift, stepping by RADIX_TREE_MAP_SHIFT, whose span covers index.
    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void *entry = rcu_dereference_raw(root->top);
    // An empty tree needs no levels now: __radix_tree_create builds the path down from the
    // returned shift.
    if (!entry)
        goto out;

    do {
        BUG_ON(shift > RADIX_TREE_INDEX_BITS);
        // Each new top node starts with a count of 1 for the old top it takes in slot 0.
        struct radix_tree_node *node = radix_tree_node_alloc(root, nullptr, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;
        // The old top's whole subtree sits in slot 0, so every root tag becomes a tag on slot 0 of
        // the new node.
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag))
                tag_set(node, tag, 0);
        // An old top that was a node gets its parent set; an item in the root word keeps its
        // exceptional count in the new node.
        if (radix_tree_is_internal_node(entry))
            entry_to_node(entry)->parent = node;
        else if (radix_tree_exceptional_entry(entry))
            node->exceptional_count = 1;
        // The new node is filled in before rcu_assign_pointer publishes it, so a reader that sees
        // the new top also sees slot 0.
        node->slots[0] = entry;
        entry = node_to_entry(node);
        rcu_assign_pointer(root->top, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
out:
    // The shift one level above the new top, in the form radix_tree_load_root returns for walkers.
    return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

bool radix_tree_shrink(struct radix_tree_root *root, radix_tree_update_node_t update_node, void *priv)
{
    bool shrunk = false;
    for (;;) {
        void *top = root->top;
        if (!radix_tree_is_internal_node(top))
            break;
        struct radix_tree_node *node = entry_to_node(top);
        // Only a top with exactly one used slot can be replaced by its child; slot 0 is the one
        // whose index range the tree keeps.
        if (node->count != 1)
            break;
        void *child = node->slots[0];
        if (!child)
            break;
        // An item can only become the top from the leaf level.
        if (!radix_tree_is_internal_node(child) && node->shift)
            break;
        if (radix_tree_is_internal_node(child))
            entry_to_node(child)->parent = nullptr;

        // Readers may still stand in the old top: the child stays reachable
        // through it until the grace period ends, except that an item there
        // would be found at the wrong index when the top is reloaded
        // elsewhere; those readers get the retry marker instead.
        root->top = child;
        // The old top is left with a count of 0 before its grace-period free.
        node->count = 0;
        if (!radix_tree_is_internal_node(child)) {
            // The marker makes readers still in the old top restart from the root, where index 0
            // now maps to the item in the root word.
            node->slots[0] = RADIX_TREE_RETRY;
            if (update_node)
                update_node(node, priv);
        }
        WARN_ON_ONCE(!list_empty(&node->user_list));
        radix_tree_node_free(node);
        shrunk = true;
    }
    return shrunk;
}

bool delete_node(struct radix_tree_root *root, struct radix_tree_node *node, radix_tree_update_node_t update_node,
                 void *priv)
{
    bool deleted = false;
    do {
        // A node still holding entries stops the walk; if it is the top, the tree may now shrink
        // by one or more levels.
        if (node->count) {
            if (node_to_entry(node) == root->top)
                deleted |= radix_tree_shrink(root, update_node, priv);
            return deleted;
        }
        // An empty node is unlinked from its parent, whose count falls by one, and the loop then
        // checks the parent the same way.
        struct radix_tree_node *parent = node->parent;
        if (parent) {
            parent->slots[node->offset] = nullptr;
            parent->count--;
        } else {
            // The empty top leaves an empty tree, so root tags cannot stay.
            root_tag_clear_all(root);
            root->top = nullptr;
        }
        WARN_ON_ONCE(!list_empty(&node->user_list));
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

// count and exceptional are deltas: +1 when a slot gets filled, -1 when it is emptied, 0 when one
// entry replaces another.
void replace_slot(void **slot, void *item, struct radix_tree_node *node, int count, int exceptional)
{
    if (node) {
        // Counters change before the store publishes the new entry.
        node->count = (unsigned char)(node->count + count);
        node->exceptional_count = (unsigned char)(node->exceptional_count + exceptional);
    }
    rcu_assign_pointer(*slot, item);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- preload

int radix_tree_preload(gfp_t gfp_mask)
{
    // Only a caller that may sleep can wait for memory here.
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
    // Fills this CPU's reserve with RADIX_TREE_PRELOAD_SIZE nodes; -ENOMEM if the cache cannot
    // supply them.
    return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    // A non-blocking mask returns 0 without touching the reserve.
    if (gfpflags_allow_blocking(gfp_mask))
        return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
    return 0;
}

int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order)
{
    if (!gfpflags_allow_blocking(gfp_mask))
        return 0;
    // The path down to the subtrees, then every node of S full subtrees of
    // height H.
    unsigned long nr_subtrees = 1UL << order;
    unsigned int subtree_height = 0;
    while (nr_subtrees > RADIX_TREE_MAP_SIZE) {
        nr_subtrees >>= RADIX_TREE_MAP_SHIFT;
        subtree_height++;
    }
    unsigned long nr_nodes = RADIX_TREE_MAX_PATH + (RADIX_TREE_MAX_PATH - subtree_height) - 1 +
                             nr_subtrees * height_to_maxnodes[subtree_height];
    return __radix_tree_preload(gfp_mask, (unsigned int)nr_nodes);
}

int radix_tree_cpu_dead(unsigned int cpu)
{
    // Returns every reserve node of the CPU that went away to the cache, walking the stack through
    // user_data.
    struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, cpu);
    while (rtp->nr) {
        struct radix_tree_node *node = rtp->nodes;
        rtp->nodes = (struct radix_tree_node *)node->user_data;
        node->user_data = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        rtp->nr--;
    }
    return 0;
}

void __init radix_tree_init(void)
{
    // Tag bits are stored above the allocation flags in the 32-bit gfp_mask, so both must fit.
    static_assert(RADIX_TREE_MAX_TAGS + __GFP_BITS_SHIFT <= 32, "root tags fit above the allocation flags");
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
                                               CF_PANIC | CF_RECLAIMABLE, radix_tree_node_ctor);
    height_to_maxnodes[0] = 0;
    for (unsigned int h = 1; h <= RADIX_TREE_MAX_PATH; h++)
        height_to_maxnodes[h] = height_to_maxnodes[h - 1] * RADIX_TREE_MAP_SIZE + 1;
    // Without the hot-plug setup routine in the image, init stops here and radix_tree_cpu_dead is
    // not registered.
    if (!__cpuhp_setup_state) {
        printk(KERN_DEBUG "radix-tree: no CPU hot-plug steps in this image, lib/radix:dead not registered\n");
        return;
    }
    int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead);
    WARN_ON(ret < 0);
}

// ---------------------------------------------------- creation, insertion

int __radix_tree_create(struct radix_tree_root *root, unsigned long index, unsigned int order,
                        struct radix_tree_node **nodep, void ***slotp)
{
    struct radix_tree_node *node = nullptr;
    void *child;
    // The walk starts from the root word, so an entry stored without passing a node lands in
    // root->top.
    void **slot = (void **)&root->top;
    unsigned long maxindex;
    unsigned int shift = radix_tree_load_root(root, &child, &maxindex);
    // max is the last index of the 2^order block. Example: index 8, order 2 gives 8 | 3 = 11.
    unsigned long max = index | ((1UL << order) - 1);
    unsigned int offset = 0;

    // A block starting at index 0 would otherwise fit exactly under the current top and be stored
    // in the root word itself; raising max forces an extra level so the block lands in a node
    // slot.
    if (order > 0 && max == ((1UL << order) - 1))
        max++;
    // Grows the tree first, so that every level above the insertion point exists before the walk
    // down.
    if (max > maxindex) {
        int error = radix_tree_extend(root, max, shift);
        if (error < 0)
            return error;
        // A non-negative result from radix_tree_extend is the walk's starting shift.
        shift = (unsigned int)error;
        child = root->top;
    }

    // Descends until the slot's level covers the whole 2^order block; with order 0 this ends at a
    // shift-0 node's slot.
    while (shift > order) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            // A missing node on the path is created with count 0 and only gains a count when its
            // own child is linked under it.
            child = radix_tree_node_alloc(root, node, shift, offset, 0, 0);
            if (!child)
                return -ENOMEM;
            child = node_to_entry((struct radix_tree_node *)child);
            // Linked only after allocation has set parent, shift and offset, so readers never see
            // a half-set node.
            rcu_assign_pointer(*slot, child);
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            // An item sits where a node is needed: the walk stops with slot pointing at it, and
            // __radix_tree_insert then returns -EEXIST.
            break;
        }
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }

    if (nodep)
        *nodep = node;
    if (slotp)
        *slotp = slot;
    return 0;
}

int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned int order, void *item)
{
    struct radix_tree_node *node;
    void **slot;

    // An item with RADIX_TREE_INTERNAL_NODE set would be mistaken for a node pointer by every
    // walker.
    BUG_ON(radix_tree_is_internal_node(item));
    int error = __radix_tree_create(root, index, order, &node, &slot);
    if (error)
        return error;
    // A taken slot leaves the tree unchanged apart from any levels or empty nodes the create step
    // added.
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);

    // Counts change only for a slot inside a node; an item in the root word has no counter.
    if (node) {
        unsigned int offset = get_slot_offset(node, slot);
        node->count++;
        if (radix_tree_exceptional_entry(item))
            node->exceptional_count++;
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            BUG_ON(tag_get(node, tag, offset));
    } else {
        // An item stored in the root word needs root tags clear for the same reason.
        BUG_ON(root_tags_get(root));
    }
    return 0;
}

// ----------------------------------------------------------------- lookup

void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index, struct radix_tree_node **nodep,
                          void ***slotp)
{
    struct radix_tree_node *parent;
    void *node;
    void **slot;
    unsigned long maxindex;

restart:
    parent = nullptr;
    slot = (void **)&root->top;
    radix_tree_load_root(root, &node, &maxindex);
    // Out of range, the call returns nullptr and leaves *nodep and *slotp unset.
    if (index > maxindex)
        return nullptr;

    while (radix_tree_is_internal_node(node)) {
        // A shrink left this marker in an old top; the walk starts again from the current root.
        if (node == RADIX_TREE_RETRY)
            goto restart;
        parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        slot = &parent->slots[offset];
    }

    // parent is nullptr when the entry is in the root word, and then *slotp is &root->top.
    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
    void **slot;
    // Returns nullptr for an empty slot as well as for an index out of range.
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

// ------------------------------------------------------------ replacement

void __radix_tree_replace(struct radix_tree_root *root, struct radix_tree_node *node, void **slot, void *item,
                          radix_tree_update_node_t update_node, void *priv)
{
    void *old = rcu_dereference_raw(*slot);
    // Example: clearing a filled slot gives 0 - 1 = -1; swapping one item for another gives 0.
    int count = !!item - !!old;
    int exceptional = (int)radix_tree_exceptional_entry(item) - (int)radix_tree_exceptional_entry(old);

    WARN_ON_ONCE(radix_tree_is_internal_node(item));
    // Without a node only the root's own word may change kind.
    WARN_ON_ONCE(!node && slot != (void **)&root->top && (count || exceptional));
    // A write to the root word passes no node, so no counter changes and no node can be freed.
    replace_slot(slot, item, node, count, exceptional);
    if (!node)
        return;
    if (update_node)
        update_node(node, priv);
    // A slot emptied here may leave its node with a count of 0; delete_node then frees it and any
    // ancestors left empty, and may shrink the tree.
    delete_node(root, node, update_node, priv);
}

void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item)
{
    void *old = rcu_dereference_raw(*slot);
    int count = !!item - !!old;
    int exceptional = (int)radix_tree_exceptional_entry(item) - (int)radix_tree_exceptional_entry(old);

    WARN_ON_ONCE(radix_tree_is_internal_node(item));
    // No accounting here: only an item of the same kind may replace one.
    WARN_ON_ONCE(count || exceptional);
    replace_slot(slot, item, nullptr, 0, 0);
}

void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void **slot,
                             void *item)
{
    // Takes the node from the iterator, so an emptied slot can free its node and shrink the tree.
    __radix_tree_replace(root, iter->node, slot, item, nullptr, nullptr);
}

// --------------------------------------------------------------- deletion

bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node,
                              radix_tree_update_node_t update_node, void *priv)
{
    return delete_node(root, node, update_node, priv);
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
    struct radix_tree_node *node;
    void **slot;
    // The lookup supplies the node and slot that the tag clearing and replacement below need.
    void *entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!entry)
        return nullptr;
    // With item given, only that exact entry is deleted; any other entry at the index stays and
    // nullptr is returned.
    if (item && entry != item)
        return nullptr;

    // An entry in the root word has no node to update: emptying the root word and its tags removes
    // it.
    if (!node) {
        root_tag_clear_all(root);
        root->top = nullptr;
        return entry;
    }
    unsigned int offset = get_slot_offset(node, slot);
    // Tags are cleared before the slot empties, while the path to the root still exists for
    // node_tag_clear to walk.
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        node_tag_clear(root, node, tag, offset);
    __radix_tree_replace(root, node, slot, nullptr, nullptr, nullptr);
    return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

// ------------------------------------------------------------------- tags

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    // The index must be present: setting a tag on an absent entry hits BUG_ON instead of returning
    // an error.
    BUG_ON(index > maxindex);

    while (radix_tree_is_internal_node(node)) {
        struct radix_tree_node *parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        BUG_ON(!node);
        // Tags are set from the top down along the path, so each ancestor of the entry ends up
        // tagged.
        if (!tag_get(parent, tag, offset))
            tag_set(parent, tag, offset);
    }
    BUG_ON(!node);
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return node;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    // An index out of range has no entry and no tag, so nullptr comes back with nothing changed.
    if (index > maxindex)
        return nullptr;

    struct radix_tree_node *parent = nullptr;
    unsigned int offset = 0;
    while (radix_tree_is_internal_node(node)) {
        parent = entry_to_node(node);
        offset = radix_tree_descend(parent, &node, index);
    }
    // For an item in the root word parent is nullptr, and node_tag_clear then clears only the root
    // tag.
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    // The root bit is clear when no entry carries the tag, so most lookups for an unused tag stop
    // here.
    if (!root_tag_get(root, tag))
        return 0;
    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;
    while (radix_tree_is_internal_node(node)) {
        struct radix_tree_node *parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        // Any untagged slot on the path means the entry is untagged.
        if (!tag_get(parent, tag, offset))
            return 0;
        // Readers in a shrunk old top find this marker; the tag on its slot is taken as the
        // answer.
        if (node == RADIX_TREE_RETRY)
            break;
    }
    return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
    return root_tag_get(root, tag);
}

void radix_tree_clear_tags(struct radix_tree_root *root, struct radix_tree_node *node, void **slot)
{
    // The root word has no per-slot tags, so clearing all root tags clears its entry's tags.
    if (!node) {
        root_tag_clear_all(root);
        return;
    }
    unsigned int offset = get_slot_offset(node, slot);
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        node_tag_clear(root, node, tag, offset);
}

void radix_tree_iter_tag_set(struct radix_tree_root *root, const struct radix_tree_iter *iter, unsigned int tag)
{
    // The slot offset comes from the iterator's index at the node's shift; with no node the entry
    // is in the root word at offset 0.
    unsigned int offset = iter->node ? (iter->index >> iter->node->shift) & RADIX_TREE_MAP_MASK : 0;
    node_tag_set(root, iter->node, tag, offset);
}

// -------------------------------------------------------------- iteration

void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    struct radix_tree_node *node;
    void *child;
    unsigned long index, maxindex;
    unsigned int offset;

    // A clear root bit means no entry has the tag, so a tagged walk ends at once.
    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    // next_index 0 after a chunk that ended at the top of the index space.
    index = iter->next_index;
    // A fresh iterator has index 0 and next_index 0, so it starts at index 0 instead of ending.
    if (!index && iter->index)
        return nullptr;

restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex || !child)
        return nullptr;

    if (!radix_tree_is_internal_node(child)) {
        // The single entry at index 0, held in the root itself.
        iter->index = index;
        // One past the largest index, 0 here, so the next call finds nothing.
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return (void **)&root->top;
    }

    do {
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, index);

        // A tagged walk skips slots without the tag; a plain walk skips empty slots.
        if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                // find_next_bit returns RADIX_TREE_MAP_SIZE when no later slot is tagged.
                offset = (unsigned int)find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (rcu_dereference_raw(node->slots[offset]))
                        break;
            }
            // Moves index to the start of the found slot's range. Example with a map shift of 6:
            // node shift 6, index 200, next slot 5 gives (200 & ~4095) + (5 << 6) = 320.
            index &= ~node_maxindex(node);
            index += (unsigned long)offset << node->shift;
            // Past the top of the index space.
            if (!index)
                return nullptr;
            // No later slot in this node: index now starts the range after the node, which is
            // searched again from the top.
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = rcu_dereference_raw(node->slots[offset]);
        }

        // Emptied or moved under a lock-free reader: look again from the top.
        if (!child)
            goto restart;
        // The marker is handed back as the chunk's slot; callers see it as internal and call
        // radix_tree_iter_retry.
        if (child == RADIX_TREE_RETRY)
            break;
    } while (radix_tree_is_internal_node(child));

    // Example with a map shift of 6: leaf node, index 70, offset 6 gives (70 & ~63) | 6 = 70.
    iter->index = (index & ~node_maxindex(node)) | ((unsigned long)offset << node->shift);
    // The chunk ends with the node: for index 70 in a leaf, (70 | 63) + 1 = 128.
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;

    if (flags & RADIX_TREE_ITER_TAGGED) {
        unsigned int tag_long = offset / BITS_PER_LONG, tag_bit = offset % BITS_PER_LONG;
        // Shifted so that bit 0 of iter->tags is the tag of the returned slot.
        iter->tags = node->tags[tag][tag_long] >> tag_bit;
        if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
            if (tag_bit)
                iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
            // A tagged chunk covers one word of tag bits, so it ends BITS_PER_LONG indices on; in
            // the node's last word it ends with the node.
            iter->next_index = iter->index + BITS_PER_LONG;
        }
    }
    return &node->slots[offset];
}

void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter)
{
    // Resumption starts one past the current index, with no cached tags, so the next call walks
    // from the root.
    unsigned long next = iter->index + 1;
    iter->tags = 0;
    if (!next) {
        // The last index of the space: the walk is over, not restarted at 0.
        iter->next_index = 0;
        return nullptr;
    }
    iter->index = next;
    iter->next_index = next;
    return nullptr;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    // A zero max_items returns 0 before any walk of the tree.
    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = rcu_dereference_raw(*slot);
        // An entry emptied since the chunk was found is skipped without being counted.
        if (!results[ret])
            continue;
        // A node pointer or the retry marker in a slot means the tree changed under the walk: the
        // chunk is looked up again.
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_slot(const struct radix_tree_root *root, void ***results,
                                         unsigned long *indices, unsigned long first_index, unsigned int max_items)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        void *entry = rcu_dereference_raw(*slot);
        if (radix_tree_is_internal_node(entry)) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        // Slots are returned as found; the caller reads each slot's current entry itself.
        results[ret] = slot;
        if (indices)
            indices[ret] = iter.index;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = rcu_dereference_raw(*slot);
        if (!results[ret])
            continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        // Slots are stored without reading their entries.
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

} // extern "C"
