// Stable merge sort of a list_head list.  The ring is opened into a singly
// linked chain; runs of 2^k elements wait in slot k until a run of the same
// length arrives, so the sort needs only a fixed array on the stack.
#include <karvo/kernel.h>
#include <karvo/list_sort.h>
#include <karvo/printk.h>
#include <karvo/string.h>

#define MAX_LIST_LENGTH_BITS 20

using cmp_fn = int (*)(void *priv, struct list_head *a, struct list_head *b);

// Merges two NULL-terminated chains; on ties a's element comes first.
static struct list_head *merge(void *priv, cmp_fn cmp, struct list_head *a, struct list_head *b)
{
    struct list_head head, *tail = &head;

    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// The final merge also rebuilds the prev links and closes the ring at head.
static void merge_and_restore_back_links(void *priv, cmp_fn cmp, struct list_head *head,
                                         struct list_head *a, struct list_head *b)
{
    struct list_head *tail = head;
    u8 count = 0;

    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            a = a->next;
        } else {
            tail->next = b;
            b->prev = tail;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;

    do {
        // A long leftover run is walked without comparisons; calling cmp
        // every 256 elements gives the caller a chance to reschedule.
        if (unlikely(!++count))
            cmp(priv, tail->next, tail->next);
        tail->next->prev = tail;
        tail = tail->next;
    } while (tail->next);

    tail->next = head;
    head->prev = tail;
}

extern "C" void list_sort(void *priv, struct list_head *head, cmp_fn cmp)
{
    struct list_head *part[MAX_LIST_LENGTH_BITS + 1];
    int max_lev = 0;
    static bool warned;

    if (head->next == head)
        return;

    memset(part, 0, sizeof(part));
    head->prev->next = nullptr;
    struct list_head *list = head->next;

    while (list) {
        struct list_head *cur = list;
        list = list->next;
        cur->next = nullptr;

        int lev;
        for (lev = 0; part[lev]; lev++) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = nullptr;
        }
        if (lev > max_lev) {
            if (unlikely(lev >= (int)ARRAY_SIZE(part) - 1)) {
                if (!warned) {
                    warned = true;
                    printk(KERN_DEBUG "list too long for efficiency\n");
                }
                lev--;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }

    for (int lev = 0; lev < max_lev; lev++)
        if (part[lev])
            list = merge(priv, cmp, part[lev], list);

    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
