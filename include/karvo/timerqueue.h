#pragma once
// Expiry-ordered queue of 64-bit times with its earliest entry cached, for the
// high-resolution timer and alarm bases.  The owner's lock serialises it.
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/rbtree.h>

struct timerqueue_node {
    struct rb_node node;
    ktime_t expires;
};

struct timerqueue_head {
    struct rb_root head;
    struct timerqueue_node *next;   // earliest expiry, NULL when empty
};

__BEGIN_DECLS
// True when `node` became the earliest.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
// True while the queue still holds a node.
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
__END_DECLS

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
    return head->next;
}

static inline void timerqueue_init(struct timerqueue_node *node)
{
    RB_CLEAR_NODE(&node->node);
}

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
    head->head = RB_ROOT;
    head->next = nullptr;
}
