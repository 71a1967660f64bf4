// Lock-free list operations.  The compare-and-exchange is the processor's
// load-linked/store-conditional loop, with full barriers on both sides, so a
// producer's stores to its node are visible before the node is.
#include <karvo/llist.h>

static inline bool llist_cmpxchg(struct llist_node **slot, struct llist_node **expected,
                                 struct llist_node *desired)
{
    return __atomic_compare_exchange_n(slot, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

extern "C" {

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head)
{
    struct llist_node *first = READ_ONCE(head->first);

    // A failed exchange reloads `first`; the chain is re-pointed each time.
    do
        new_last->next = first;
    while (!llist_cmpxchg(&head->first, &first, new_first));

    return !first;
}

// Serialised consumers only: with a second consumer, the node read as `entry`
// could be taken, freed and re-added between the read of its `next` and the
// exchange, which would then install a stale `next`.
struct llist_node *llist_del_first(struct llist_head *head)
{
    struct llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);

    for (;;) {
        if (!entry)
            return nullptr;
        struct llist_node *next = READ_ONCE(entry->next);
        if (llist_cmpxchg(&head->first, &entry, next))
            return entry;
    }
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
    struct llist_node *new_head = nullptr;

    while (head) {
        struct llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}

} // extern "C"
