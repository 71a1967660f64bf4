#pragma once
// Sparse arrays from an unsigned 32-bit index to a pointer-sized entry: a
// tree of 64-way nodes whose height follows the largest index stored, with
// three tags per entry summarised up the tree.  Lookups run under RCU alone;
// every change runs under the owner's lock, and nodes are freed after an
// RCU-sched grace period.
//
// The low two bits of a slot: 00 an item (4-byte aligned), bit 0 an internal
// entry (a node pointer; the value 1 alone is the retry marker, which sends a
// lock-free reader back to the root), bit 1 an exceptional entry (a value
// that is no pointer).
#include <karvo/bitops.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/list.h>
#include <karvo/percpu.h>
#include <karvo/rcupdate.h>
#include <karvo/types.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_LONGS (RADIX_TREE_MAP_SIZE / BITS_PER_LONG)
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
// Enough for the deepest path twice, less the top that both would share.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
static_assert(RADIX_TREE_MAX_PATH == 6 && RADIX_TREE_PRELOAD_SIZE == 11 && RADIX_TREE_TAG_LONGS == 2,
              "6 levels of 64 slots cover a 32-bit index");

#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 1UL
#define RADIX_TREE_EXCEPTIONAL_ENTRY 2UL
#define RADIX_TREE_EXCEPTIONAL_SHIFT 2
#define RADIX_TREE_RETRY ((void *)RADIX_TREE_INTERNAL_NODE)

// The root tag bits sit in gfp_mask above the allocation flags.
#define ROOT_TAG_SHIFT __GFP_BITS_SHIFT

struct radix_tree_node {
    unsigned char shift;  // index bits below this node
    unsigned char offset; // slot in the parent
    unsigned char count;  // non-empty slots
    unsigned char exceptional_count;
    struct radix_tree_node *parent;
    void *user_data; // the user's; chains a preload reserve while the node sits in one
    union {
        struct list_head user_list; // the user's; self-linked when the node is freed
        struct rcu_head rcu_head;
    };
    void *slots[RADIX_TREE_MAP_SIZE];
    unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree_root {
    gfp_t gfp_mask; // node allocations, and the root tag bits from bit 25
    void *top;
};

#define RADIX_TREE_INIT(mask) { (mask), nullptr }
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask) \
    do {                            \
        (root)->gfp_mask = (mask);  \
        (root)->top = nullptr;      \
    } while (0)

// A CPU's reserve of nodes, chained through user_data.
struct radix_tree_preload {
    unsigned int nr;
    struct radix_tree_node *nodes;
};

// The iteration cursor: the current index, one past the current chunk (0
// after wrapping past the top), the chunk's tag bits from the current slot
// on (tagged walks only), and the node holding the chunk (null for a tree
// holding only index 0).
struct radix_tree_iter {
    unsigned long index;
    unsigned long next_index;
    unsigned long tags;
    struct radix_tree_node *node;
};

#define RADIX_TREE_ITER_TAG_MASK 0x00FFu
#define RADIX_TREE_ITER_TAGGED 0x0100u
#define RADIX_TREE_ITER_CONTIG 0x0200u

typedef void (*radix_tree_update_node_t)(struct radix_tree_node *node, void *priv);

__BEGIN_DECLS
DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);
// Entry h: the nodes of a full tree of height h.
extern unsigned long height_to_maxnodes[RADIX_TREE_MAX_PATH + 1];

void radix_tree_init(void);
int radix_tree_cpu_dead(unsigned int cpu);

// Fill this CPU's reserve so that the next insertion cannot fail for memory;
// the caller then stays on the CPU (does not sleep) until it has inserted.
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order);

int __radix_tree_create(struct radix_tree_root *root, unsigned long index, unsigned int order,
                        struct radix_tree_node **nodep, void ***slotp);
// 0, -EEXIST when the index is occupied, or -ENOMEM.
int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned int order, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
                          struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct radix_tree_node *node, void **slot, void *item,
                          radix_tree_update_node_t update_node, void *priv);
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void **slot,
                             void *item);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node,
                              radix_tree_update_node_t update_node, void *priv);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void radix_tree_clear_tags(struct radix_tree_root *root, struct radix_tree_node *node, void **slot);
void radix_tree_iter_tag_set(struct radix_tree_root *root, const struct radix_tree_iter *iter, unsigned int tag);

void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter);

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(const struct radix_tree_root *root, void ***results,
                                         unsigned long *indices, unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag);
__END_DECLS

static inline int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
    return __radix_tree_insert(root, index, 0, item);
}

// The kernel is not preemptible: a preload stays this CPU's without more.
static inline void radix_tree_preload_end(void) {}

static inline bool radix_tree_empty(const struct radix_tree_root *root)
{
    return root->top == nullptr;
}

static inline bool radix_tree_is_internal_node(const void *ptr)
{
    return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

static inline bool radix_tree_exceptional_entry(const void *arg)
{
    return (unsigned long)arg & RADIX_TREE_EXCEPTIONAL_ENTRY;
}

static inline bool radix_tree_exception(const void *arg)
{
    return unlikely((unsigned long)arg & RADIX_TREE_ENTRY_MASK);
}

// Under RCU: the entry in a slot, and whether a reader must restart.
static inline void *radix_tree_deref_slot(void **slot)
{
    return rcu_dereference(*slot);
}

static inline void *radix_tree_deref_slot_protected(void **slot)
{
    return *slot;
}

static inline bool radix_tree_deref_retry(const void *arg)
{
    return unlikely(radix_tree_is_internal_node(arg));
}

// ------------------------------------------------------------- iteration
//
// A walk takes one chunk of slots of one node at a time from
// radix_tree_next_chunk and steps through it here.

static inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
    // index 0 with next_index 0 is a fresh walk, not a wrapped one.
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

// The walk looks the current index up afresh (after a retry marker).
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

static inline long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
    return (long)(iter->next_index - iter->index);
}

static inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (unlikely(!iter->tags))
            return nullptr;
        if (likely(iter->tags & 1UL)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG)) {
            unsigned offset = (unsigned)__ffs(iter->tags);
            iter->tags >>= offset;
            iter->index += offset + 1;
            return slot + offset + 1;
        }
    } else {
        long count = radix_tree_chunk_size(iter);
        while (--count > 0) {
            slot++;
            iter->index++;
            if (likely(*slot))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                // A hole ends a contiguous walk.
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                           \
    for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                        \
    for (slot = radix_tree_iter_init(iter, start);                                                 \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));               \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                            \
    for (slot = radix_tree_iter_init(iter, start);                                                          \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag)));                \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

#ifdef __cplusplus
// A tree of T pointers: the casts between T * and the tree's entries live
// here, and an item that is not 4-byte aligned cannot be stored by mistake
// (the low bits would turn it into an internal or exceptional entry).
template <typename T>
class typed_radix_tree {
    static_assert(alignof(T) >= 4, "radix-tree items leave the low two bits to the tree");

public:
    explicit constexpr typed_radix_tree(gfp_t gfp) : root_(RADIX_TREE_INIT(gfp)) {}

    [[nodiscard]] int insert(unsigned long index, T *item) { return radix_tree_insert(&root_, index, item); }
    T *lookup(unsigned long index) const { return static_cast<T *>(radix_tree_lookup(&root_, index)); }
    T *remove(unsigned long index) { return static_cast<T *>(radix_tree_delete(&root_, index)); }
    T *tag_set(unsigned long index, unsigned int tag) { return static_cast<T *>(radix_tree_tag_set(&root_, index, tag)); }
    T *tag_clear(unsigned long index, unsigned int tag)
    {
        return static_cast<T *>(radix_tree_tag_clear(&root_, index, tag));
    }
    bool tag_get(unsigned long index, unsigned int tag) const { return radix_tree_tag_get(&root_, index, tag); }
    unsigned int gang_lookup(T **results, unsigned long first, unsigned int max) const
    {
        return radix_tree_gang_lookup(&root_, reinterpret_cast<void **>(results), first, max);
    }
    bool empty() const { return radix_tree_empty(&root_); }
    struct radix_tree_root *root() { return &root_; }

private:
    struct radix_tree_root root_;
};
#endif
