#pragma once
// Priority-sorted lists.  all_nodes holds every node in ascending priority
// (a smaller value sorts first; equal priorities in insertion order); the
// run_heads ring links only the first node of each distinct priority, so an
// insertion costs one step per distinct priority and the first node is the
// one of highest priority.  The owner serialises all changes.
#include <karvo/compiler.h>
#include <karvo/list.h>

struct plist_head {
    struct list_head all_nodes;
};

struct plist_node {
    int priority;
    struct list_head run_heads;   // self-linked unless the node heads its run
    struct list_head all_nodes;
};

#define PLIST_HEAD_INIT(head) { LIST_HEAD_INIT((head).all_nodes) }
#define PLIST_HEAD(head) struct plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, prio) \
    { (prio), LIST_HEAD_INIT((node).run_heads), LIST_HEAD_INIT((node).all_nodes) }

static inline void plist_head_init(struct plist_head *head)
{
    INIT_LIST_HEAD(&head->all_nodes);
}

static inline void plist_node_init(struct plist_node *node, int prio)
{
    node->priority = prio;
    INIT_LIST_HEAD(&node->run_heads);
    INIT_LIST_HEAD(&node->all_nodes);
}

__BEGIN_DECLS
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
// Moves `node` behind the other nodes of its priority (round robin).
void plist_requeue(struct plist_node *node, struct plist_head *head);
__END_DECLS

static inline bool plist_head_empty(const struct plist_head *head)
{
    return list_empty(&head->all_nodes);
}

static inline bool plist_node_empty(const struct plist_node *node)
{
    return list_empty(&node->all_nodes);
}

// Only on a non-empty head.
static inline struct plist_node *plist_first(const struct plist_head *head)
{
    return list_entry(head->all_nodes.next, struct plist_node, all_nodes);
}

static inline struct plist_node *plist_last(const struct plist_head *head)
{
    return list_entry(head->all_nodes.prev, struct plist_node, all_nodes);
}

#define plist_next(pos) list_next_entry(pos, all_nodes)
#define plist_prev(pos) list_prev_entry(pos, all_nodes)
#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_last_entry(head, type, member) container_of(plist_last(head), type, member)

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->all_nodes, all_nodes)
#define plist_for_each_continue(pos, head) \
    list_for_each_entry_continue(pos, &(head)->all_nodes, all_nodes)
#define plist_for_each_safe(pos, n, head) \
    list_for_each_entry_safe(pos, n, &(head)->all_nodes, all_nodes)
#define plist_for_each_entry(pos, head, mem) \
    list_for_each_entry(pos, &(head)->all_nodes, mem.all_nodes)
#define plist_for_each_entry_safe(pos, n, head, m) \
    list_for_each_entry_safe(pos, n, &(head)->all_nodes, m.all_nodes)

#ifdef __cplusplus

// The records of a plist in priority order.
template <typename T>
static inline list_entry_range<T> plist_entries(struct plist_head *head, struct plist_node T::*member)
{
    return { &head->all_nodes, member_offset(member) + __builtin_offsetof(plist_node, all_nodes) };
}

#endif
