// Priority lists: order, run heads, deletion and round-robin requeue.
#include <karvo/ktest.h>
#include <karvo/plist.h>

#include "xorshift.h"

namespace {

struct waiter {
    int seq;   // order of addition
    struct plist_node pn;
};

// The invariants: all_nodes ascending with equal priorities by `seq` (when
// fifo is set), and the run_heads ring holding exactly the first node of each
// run.  The ring has no head of its own: with a single run its one member is
// self-linked.
bool plist_ok(struct ktest *t, struct plist_head *head, int want_count, bool fifo)
{
    const waiter *prev = nullptr;
    int count = 0, runs = 0;
    for (waiter *w : plist_entries(head, &waiter::pn)) {
        count++;
        if (prev && prev->pn.priority > w->pn.priority) {
            KTEST_FAIL(t, "priorities out of order");
            return false;
        }
        if (fifo && prev && prev->pn.priority == w->pn.priority && prev->seq > w->seq) {
            KTEST_FAIL(t, "equal priorities out of insertion order");
            return false;
        }
        runs += !prev || prev->pn.priority != w->pn.priority;
        prev = w;
    }
    if (count != want_count) {
        KTEST_FAIL(t, "node count differs");
        return false;
    }
    prev = nullptr;
    for (waiter *w : plist_entries(head, &waiter::pn)) {
        bool starts_run = !prev || prev->pn.priority != w->pn.priority;
        if (list_empty(&w->pn.run_heads) != (!starts_run || runs == 1)) {
            KTEST_FAIL(t, "run_heads membership wrong at priority");
            ktest_log_s64(t, w->pn.priority);
            return false;
        }
        prev = w;
    }
    if (runs < 2)
        return true;
    // The ring, from the first node, visits the run heads in ascending order.
    struct plist_node *first = plist_first(head), *r = first;
    int ring = 0;
    do {
        struct plist_node *next = list_entry(r->run_heads.next, struct plist_node, run_heads);
        if (next != first && next->priority <= r->priority) {
            KTEST_FAIL(t, "run_heads ring out of order");
            return false;
        }
        r = next;
        ring++;
    } while (r != first && ring <= runs);
    if (ring != runs) {
        KTEST_FAIL(t, "run_heads ring has the wrong length");
        return false;
    }
    return true;
}

int order_digits(struct plist_head *head)
{
    int v = 0;
    for (waiter *w : plist_entries(head, &waiter::pn))
        v = v * 10 + w->seq;
    return v;
}

} // namespace

static void adds_sort_by_priority_then_arrival(struct ktest *t)
{
    PLIST_HEAD(head);
    waiter w[4];
    const int prio[] = { 5, 3, 5, 1 };
    for (int i = 0; i < 4; i++) {
        w[i].seq = i + 1;
        plist_node_init(&w[i].pn, prio[i]);
        plist_add(&w[i].pn, &head);
    }
    // 1, 3, the first 5, the second 5; three runs.
    KTEST_EXPECT_EQ(t, order_digits(&head), 4213);
    KTEST_EXPECT_TRUE(t, plist_ok(t, &head, 4, true));
    KTEST_EXPECT_TRUE(t, list_empty(&w[2].pn.run_heads));
    KTEST_EXPECT_TRUE(t, plist_first(&head) == &w[3].pn);
    KTEST_EXPECT_TRUE(t, plist_last(&head) == &w[2].pn);
    KTEST_EXPECT_TRUE(t, plist_first_entry(&head, waiter, pn) == &w[3]);

    // Deleting the first 5 makes the second one head of the run.
    plist_del(&w[0].pn, &head);
    KTEST_EXPECT_TRUE(t, w[2].pn.run_heads.next == &w[3].pn.run_heads);
    KTEST_EXPECT_TRUE(t, plist_node_empty(&w[0].pn) && list_empty(&w[0].pn.run_heads));
    KTEST_EXPECT_TRUE(t, plist_ok(t, &head, 3, true));
    KTEST_EXPECT_EQ(t, order_digits(&head), 423);

    // Deleting the last node of a run removes the run.
    plist_del(&w[1].pn, &head);
    KTEST_EXPECT_TRUE(t, plist_ok(t, &head, 2, true));
    plist_del(&w[2].pn, &head);
    plist_del(&w[3].pn, &head);
    KTEST_EXPECT_TRUE(t, plist_head_empty(&head));
}

static void requeue_rotates_equal_priorities(struct ktest *t)
{
    PLIST_HEAD(head);
    waiter w[5];
    const int prio[] = { 2, 5, 5, 5, 9 };
    for (int i = 0; i < 5; i++) {
        w[i].seq = i + 1;
        plist_node_init(&w[i].pn, prio[i]);
        plist_add(&w[i].pn, &head);
    }
    plist_requeue(&w[1].pn, &head);          // first of three 5s goes behind them
    KTEST_EXPECT_EQ(t, order_digits(&head), 13425);
    KTEST_EXPECT_TRUE(t, plist_ok(t, &head, 5, false));
    KTEST_EXPECT_FALSE(t, list_empty(&w[2].pn.run_heads));

    plist_requeue(&w[0].pn, &head);          // alone in its run: stays
    plist_requeue(&w[4].pn, &head);          // last node: stays
    plist_requeue(&w[1].pn, &head);          // last of its run: stays
    KTEST_EXPECT_EQ(t, order_digits(&head), 13425);

    // Of two equal nodes, requeueing the first swaps them.
    PLIST_HEAD(two);
    waiter a, b;
    a.seq = 1;
    b.seq = 2;
    plist_node_init(&a.pn, 5);
    plist_node_init(&b.pn, 5);
    plist_add(&a.pn, &two);
    plist_add(&b.pn, &two);
    plist_requeue(&a.pn, &two);
    KTEST_EXPECT_EQ(t, order_digits(&two), 21);
    KTEST_EXPECT_TRUE(t, plist_ok(t, &two, 2, false));
}

static void random_operations_keep_invariants(struct ktest *t)
{
    enum { N = 48 };
    static waiter w[N];
    bool on[N] = {};
    int count = 0, seq = 0;
    bool fifo = true;
    PLIST_HEAD(head);
    u32 seed = 777;

    for (int step = 0; step < 3000; step++) {
        int k = (int)(xorshift(&seed) % N);
        u32 op = xorshift(&seed) % 8;
        if (!on[k]) {
            // Few distinct priorities, negative ones included.
            plist_node_init(&w[k].pn, (int)(xorshift(&seed) % 7) - 3);
            w[k].seq = seq++;
            plist_add(&w[k].pn, &head);
            on[k] = true;
            count++;
        } else if (op == 0) {
            plist_requeue(&w[k].pn, &head);
            fifo = false;   // requeue reorders equal priorities on purpose
        } else {
            plist_del(&w[k].pn, &head);
            on[k] = false;
            count--;
        }
        if (!plist_ok(t, &head, count, fifo)) {
            ktest_log_str(t, " after step ");
            ktest_log_s64(t, step);
            return;
        }
        if (count && plist_first(&head)->priority > plist_last(&head)->priority) {
            KTEST_FAIL(t, "first is not the highest priority");
            return;
        }
    }
}

static const struct ktest_case plist_cases[] = {
    KTEST_CASE(adds_sort_by_priority_then_arrival),
    KTEST_CASE(requeue_rotates_equal_priorities),
    KTEST_CASE(random_operations_keep_invariants),
    {},
};
KTEST_SUITE(plist, plist_cases);
