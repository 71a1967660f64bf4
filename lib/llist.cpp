// Lock-free list operations.  The compare-and-exchange is the processor's
// load-linked/store-conditional loop (interrupts off on a core without it),
// which this core orders against the producer's earlier stores to its node.
#include <asm/barrier.h>
#include <karvo/atomic.h>
#include <karvo/llist.h>

extern "C" {

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head)
{
    struct llist_node *first = READ_ONCE(head->first);

    // A failed exchange hands back the new first node; the chain is
    // re-pointed at it each time.
    for (;;) {
        new_last->next = first;
        struct llist_node *seen = cmpxchg(&head->first, first, new_first);
        if (seen == first)
            return !first;
        first = seen;
    }
}

// Serialised consumers only: with a second consumer, the node read as `entry`
// could be taken, freed and re-added between the read of its `next` and the
// exchange, which would then install a stale `next`.
struct llist_node *llist_del_first(struct llist_head *head)
{
    struct llist_node *entry = READ_ONCE(head->first);

    for (;;) {
        if (!entry)
            return nullptr;
        // The producer's stores to the node before it was pushed.
        smp_rmb();
        struct llist_node *next = READ_ONCE(entry->next);
        struct llist_node *seen = cmpxchg(&head->first, entry, next);
        if (seen == entry)
            return entry;
        entry = seen;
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
