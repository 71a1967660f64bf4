/*
 * Tags each slot pointer in its low two bits so that one word can hold a leaf, a node or a
 * shortcut, and defines the records behind them. The converters add or strip those bits, so nodes
 * and shortcuts need at least 4-byte alignment and a leaf's address must have bit 0 clear. An edit
 * gathers the new records, the pending stores and the old records in one place.
 */
#pragma once
// The inside of an associative array, for code that walks it itself.
#include <karvo/assoc_array.h>
#include <karvo/types.h>

// Each level takes 4 key bits to pick one of 16 slots, and keys are read in 32-bit chunks, so bit
// 36 is bit 4 of chunk 1.
#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

// Bit 0 set: metadata; then bit 1 set: a shortcut, clear: a node.
#define ASSOC_ARRAY_PTR_META_TYPE 0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK 0x2UL
#define ASSOC_ARRAY_PTR_NODE_SUBTYPE 0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE 0x2UL

struct assoc_array_node {
    struct assoc_array_ptr *parent_ptr;
    u8 slot_in_parent;
    struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long leaf_count;
};

struct assoc_array_shortcut {
    struct assoc_array_ptr *parent_ptr;
    int slot_in_parent;
    int target_level;
    struct assoc_array_ptr *next_node;
    unsigned long key_prefix[];
};

struct assoc_array_edit {
    struct rcu_head rcu;
    struct assoc_array *array;
    const struct assoc_array_ops *ops;
    const struct assoc_array_ops *old_subtree_ops;
    struct assoc_array_ptr *leaf;
    struct assoc_array_ptr **leaf_slot;
    struct assoc_array_ptr *freed_object;
    struct assoc_array_ptr *new_meta[3];
    struct assoc_array_ptr *old_record[1];
    struct assoc_array_ptr *old_subtree;
    struct assoc_array_ptr **parent_ptr_slots[ASSOC_ARRAY_FAN_OUT];
    struct assoc_array_ptr *parent_ptr_value;
    struct assoc_array_node *count_node;
    int count_delta;
    struct {
        struct assoc_array_ptr **ptr;
        struct assoc_array_ptr *to;
    } stores[2];
    struct {
        u8 *p;
        u8 to;
    } slot_byte_store[1];
    u8 segments[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
    return (unsigned long)x & ASSOC_ARRAY_PTR_META_TYPE;
}

static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_meta(x);
}

static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
    // Tests bit 1 alone, so the answer only means something for a pointer already known to be
    // metadata.
    return (unsigned long)x & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}

static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_shortcut(x);
}

static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
    return (void *)x;
}

static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
    // Masking off both tag bits recovers the record address, whichever subtype the pointer
    // carries.
    return (struct assoc_array_node *)((unsigned long)x & ~3UL);
}

static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_shortcut *)((unsigned long)x & ~3UL);
}

static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
    return (struct assoc_array_ptr *)p;
}

static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
    // The node subtype is 0, so only bit 0 is set: a node at 0x1000 becomes 0x1001, and a shortcut
    // there becomes 0x1003.
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}

static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
                                      ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}
