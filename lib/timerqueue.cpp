// Timer queue: a red-black tree by expiry with the earliest node cached.
#include <karvo/bug.h>
#include <karvo/timerqueue.h>

extern "C" {

// Walks down from the root comparing expiries and keeps the last node visited as parent, so that
// rb_link_node can hang the new node at the empty link the walk ends on before rebalancing.
// Returns true only when the node became the new earliest.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
    struct rb_node **link = &head->head.node;
    struct rb_node *parent = nullptr;

    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

    // Equal expiries go right, so they leave in the order they came.
    while (*link) {
        parent = *link;
        struct timerqueue_node *ptr = rb_entry(parent, struct timerqueue_node, node);
        link = node->expires < ptr->expires ? &parent->left : &parent->right;
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &head->head);

    // A node whose expiry equals the cached earliest one went right of it in the walk, so it does
    // not replace the cache.
    if (!head->next || node->expires < head->next->expires) {
        head->next = node;
        return true;
    }
    return false;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
    WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));

    // The successor must be found before rb_erase, while the node is still linked; it becomes the
    // new earliest, or nullptr when the queue empties.
    if (head->next == node) {
        struct rb_node *rbn = rb_next(&node->node);
        head->next = rbn ? rb_entry(rbn, struct timerqueue_node, node) : nullptr;
    }
    rb_erase(&node->node, &head->head);
    // Marking the node detached keeps the empty-node warnings in add and del accurate when the
    // node is added again.
    RB_CLEAR_NODE(&node->node);
    return head->next != nullptr;
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
    if (!node)
        return nullptr;
    struct rb_node *next = rb_next(&node->node);
    return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}

} // extern "C"
