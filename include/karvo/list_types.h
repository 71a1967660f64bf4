#pragma once
// The link records that nearly every other record embeds.  Kept apart from
// list.h so that headers declaring records need not pull in the operations.

struct list_head {
    struct list_head *next, *prev;
};

struct hlist_head {
    struct hlist_node *first;
};

// prev_link points at whatever points at this node: the previous node's
// `next` or the head's `first`; NULL while the node is on no chain.
struct hlist_node {
    struct hlist_node *next, **prev_link;
};

#ifdef __cplusplus
static_assert(sizeof(struct list_head) == 2 * sizeof(void *));
static_assert(sizeof(struct hlist_head) == sizeof(void *));
static_assert(sizeof(struct hlist_node) == 2 * sizeof(void *));
#endif
