// Priority-sorted lists.
#include <karvo/bug.h>
#include <karvo/plist.h>

extern "C" {

void plist_add(struct plist_node *node, struct plist_head *head)
{
    struct list_head *node_next = &head->all_nodes;

    // Linking a node that is still on a list would tear both lists apart:
    // report the caller's mistake and leave everything as it is.
    if (WARN_ON(!plist_node_empty(node)) || WARN_ON(!list_empty(&node->run_heads)))
        return;

    if (!plist_head_empty(head)) {
        struct plist_node *first, *iter, *prev = nullptr;

        first = iter = plist_first(head);
        do {
            if (node->priority < iter->priority) {
                node_next = &iter->all_nodes;
                break;
            }
            prev = iter;
            iter = list_entry(iter->run_heads.next, struct plist_node, run_heads);
        } while (iter != first);

        // A new priority starts its own run, placed before the first larger
        // run (or, when none is larger, at the end of the ring before first).
        if (!prev || prev->priority != node->priority)
            list_add_tail(&node->run_heads, &iter->run_heads);
    }
    list_add_tail(&node->all_nodes, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
    if (!list_empty(&node->run_heads)) {
        // The run keeps a head: the next node of the same priority, if any.
        if (node->all_nodes.next != &head->all_nodes) {
            struct plist_node *next = list_entry(node->all_nodes.next, struct plist_node, all_nodes);
            if (list_empty(&next->run_heads))
                list_add(&next->run_heads, &node->run_heads);
        }
        list_del_init(&node->run_heads);
    }
    list_del_init(&node->all_nodes);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));

    if (node == plist_last(head))
        return;
    struct plist_node *iter = plist_next(node);
    if (node->priority != iter->priority)
        return;

    plist_del(node, head);

    struct list_head *node_next = &head->all_nodes;
    plist_for_each_continue(iter, head) {
        if (node->priority != iter->priority) {
            node_next = &iter->all_nodes;
            break;
        }
    }
    list_add_tail(&node->all_nodes, node_next);
}

} // extern "C"
