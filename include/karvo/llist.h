#pragma once
// Lock-free singly linked lists, used as stacks (newest first).  Any number
// of producers may add at once, from any context, without a lock; consumers
// that take single nodes with llist_del_first must be serialised among
// themselves, while taking everything (llist_del_all) needs no serialisation.
//
// A consumer usually takes the whole list and walks it oldest first:
//
//     struct llist_node *batch = llist_reverse_order(llist_del_all(&q->items));
//     for (item *i : llist_entries_safe(batch, &item::lnode))
//         run(i);     // may free i
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/container_of.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

struct llist_node {
    struct llist_node *next;   // NULL ends the chain
};

struct llist_head {
    struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
    list->first = nullptr;
}

__BEGIN_DECLS
// Pushes the chain new_first ... new_last; true when the list was empty.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
struct llist_node *llist_reverse_order(struct llist_node *head);
__END_DECLS

static inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
    return llist_add_batch(node, node, head);
}

// Detaches the whole chain, newest first.
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
    return xchg(&head->first, (struct llist_node *)nullptr);
}

static inline bool llist_empty(const struct llist_head *head)
{
    return READ_ONCE(head->first) == nullptr;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
    return node->next;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

// These walk a detached chain (from llist_del_all), not a live head.
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
    for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_entry_safe(ptr, type, member)                                            \
    ({                                                                                 \
        struct llist_node *__ln = (ptr);                                               \
        __ln ? llist_entry(__ln, type, member) : (type *)nullptr;                      \
    })
#define llist_for_each_entry(pos, node, member)                                        \
    for ((pos) = llist_entry_safe((node), __typeof__(*(pos)), member); pos;            \
         (pos) = llist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                                \
    for ((pos) = llist_entry_safe((node), __typeof__(*(pos)), member);                 \
         (pos) && ((n) = llist_entry_safe((pos)->member.next, __typeof__(*(pos)), member), true); \
         (pos) = (n))

#ifdef __cplusplus

template <typename T>
static inline chain_entry_range<struct llist_node, T, false> llist_entries(struct llist_node *first,
                                                        struct llist_node T::*member)
{
    return { first, member_offset(member) };
}

// The body may free or re-queue the current record.
template <typename T>
static inline chain_entry_range<struct llist_node, T, true> llist_entries_safe(struct llist_node *first,
                                                            struct llist_node T::*member)
{
    return { first, member_offset(member) };
}

#endif
