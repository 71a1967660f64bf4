// Lock-free lists: stack order, batches, detaching and reversing.
#include <karvo/ktest.h>
#include <karvo/llist.h>

namespace {

// Test entry whose embedded lnode is what the list links; llist_entries and llist_entry map a node
// back to its job.
struct job {
    int id;
    struct llist_node lnode;
};

// Ids along a detached chain, as a number: 1 -> 2 -> 3 gives 123.
int chain_digits(struct llist_node *first)
{
    // Each id is appended as one decimal digit, so ids must stay single-digit and chains short
    // enough for int: 3 -> 2 -> 1 gives (3*10+2)*10+1 = 321.
    int v = 0;
    for (job *j : llist_entries(first, &job::lnode))
        v = v * 10 + j->id;
    return v;
}

} // namespace

static void add_reports_an_empty_list(struct ktest *t)
{
    LLIST_HEAD(head);
    job j[3] = { { 1, {} }, { 2, {} }, { 3, {} } };

    KTEST_EXPECT_TRUE(t, llist_empty(&head));
    // llist_add returns true only when the list was empty before the add, so the first add reports
    // true and the next two false.
    KTEST_EXPECT_TRUE(t, llist_add(&j[0].lnode, &head));
    KTEST_EXPECT_FALSE(t, llist_add(&j[1].lnode, &head));
    KTEST_EXPECT_FALSE(t, llist_add(&j[2].lnode, &head));
    KTEST_EXPECT_FALSE(t, llist_empty(&head));
    KTEST_EXPECT_EQ(t, chain_digits(head.first), 321);   // newest first
}

static void del_first_pops_newest(struct ktest *t)
{
    LLIST_HEAD(head);
    job j[3] = { { 1, {} }, { 2, {} }, { 3, {} } };

    // Deleting from an empty list returns null rather than failing.
    KTEST_EXPECT_NULL(t, llist_del_first(&head));
    for (job &x : j)
        llist_add(&x.lnode, &head);
    // Adds push on top, so pops come back newest first: 3, 2, 1.
    for (int want = 3; want >= 1; want--) {
        struct llist_node *n = llist_del_first(&head);
        // The assert ends the case on null so llist_entry below never works on a null node.
        KTEST_ASSERT_NOT_NULL(t, n);
        KTEST_EXPECT_EQ(t, llist_entry(n, job, lnode)->id, want);
    }
    KTEST_EXPECT_NULL(t, llist_del_first(&head));
    KTEST_EXPECT_TRUE(t, llist_empty(&head));
}

static void batches_keep_their_order(struct ktest *t)
{
    LLIST_HEAD(head);
    job j[5] = { { 1, {} }, { 2, {} }, { 3, {} }, { 4, {} }, { 5, {} } };

    // A prepared chain 3 -> 4 -> 5 goes on top as a whole.
    j[2].lnode.next = &j[3].lnode;
    j[3].lnode.next = &j[4].lnode;
    // llist_add_batch takes the first and last node of a chain already linked through next; it
    // reports true here because the head was empty.
    KTEST_EXPECT_TRUE(t, llist_add_batch(&j[2].lnode, &j[4].lnode, &head));
    j[0].lnode.next = &j[1].lnode;
    // The second batch 1 -> 2 goes in front of 3 -> 4 -> 5 and reports false because the list was
    // not empty.
    KTEST_EXPECT_FALSE(t, llist_add_batch(&j[0].lnode, &j[1].lnode, &head));
    KTEST_EXPECT_EQ(t, chain_digits(head.first), 12345);

    // llist_del_all hands back the whole chain and leaves the head empty, so a second call returns
    // null.
    struct llist_node *all = llist_del_all(&head);
    KTEST_EXPECT_TRUE(t, llist_empty(&head));
    KTEST_EXPECT_NULL(t, llist_del_all(&head));
    KTEST_EXPECT_EQ(t, chain_digits(all), 12345);

    // Reversal returns the new first node; null gives null.
    all = llist_reverse_order(all);
    KTEST_EXPECT_EQ(t, chain_digits(all), 54321);
    KTEST_EXPECT_NULL(t, llist_reverse_order(nullptr));
    // Makes j[0] a chain of one node, which reverses to itself.
    j[0].lnode.next = nullptr;
    KTEST_EXPECT_TRUE(t, llist_reverse_order(&j[0].lnode) == &j[0].lnode);
}

static void walks_over_a_detached_chain(struct ktest *t)
{
    LLIST_HEAD(head);
    LLIST_HEAD(again);
    job j[4] = { { 1, {} }, { 2, {} }, { 3, {} }, { 4, {} } };
    for (job &x : j)
        llist_add(&x.lnode, &head);

    // The safe walk may re-queue the current node elsewhere.
    for (job *x : llist_entries_safe(llist_del_all(&head), &job::lnode))
        llist_add(&x->lnode, &again);
    // The detached chain is 4 -> 3 -> 2 -> 1; pushing each onto again in that order rebuilds 1 ->
    // 2 -> 3 -> 4.
    KTEST_EXPECT_EQ(t, chain_digits(again.first), 1234);

    job *pos, *n;
    int v = 0;
    // Walks again in place without detaching it.
    llist_for_each_entry(pos, again.first, lnode)
        v = v * 10 + pos->id;
    KTEST_EXPECT_EQ(t, v, 1234);
    v = 0;
    // The safe form keeps the next node in n, so clearing pos->lnode.next in the body does not cut
    // the walk short.
    llist_for_each_entry_safe(pos, n, llist_del_all(&again), lnode) {
        pos->lnode.next = nullptr;
        v = v * 10 + pos->id;
    }
    KTEST_EXPECT_EQ(t, v, 1234);
}

// The empty entry ends the table.
static const struct ktest_case llist_cases[] = {
    KTEST_CASE(add_reports_an_empty_list),
    KTEST_CASE(del_first_pops_newest),
    KTEST_CASE(batches_keep_their_order),
    KTEST_CASE(walks_over_a_detached_chain),
    {},
};
KTEST_SUITE(llist, llist_cases);
