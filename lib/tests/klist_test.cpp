// Reference-counted lists: order, callbacks, and walks that survive deletion.
#include <karvo/klist.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>

namespace {

struct dev {
    int id;
    int gets, puts;
    struct klist_node knode;
};

dev *to_dev(struct klist_node *n)
{
    return container_of(n, dev, knode);
}

void dev_get(struct klist_node *n)
{
    to_dev(n)->gets++;
}

void dev_put(struct klist_node *n)
{
    to_dev(n)->puts++;
}

// Ids of the live members as a number, front to back: 1, 2, 3 gives 123.
int walk_digits(struct klist *k)
{
    int v = 0;
    for (dev *d : klist_entries(k, &dev::knode))
        v = v * 10 + d->id;
    return v;
}

int walk_back_digits(struct klist *k)
{
    struct klist_iter it;
    int v = 0;
    klist_iter_init(k, &it);
    while (struct klist_node *n = klist_prev(&it))
        v = v * 10 + to_dev(n)->id;
    klist_iter_exit(&it);
    return v;
}

struct fixture {
    struct klist k;
    dev d[5];

    void init(int n)
    {
        klist_init(&k, dev_get, dev_put);
        for (int i = 0; i < n; i++) {
            d[i] = dev{ i + 1, 0, 0, {} };
            klist_add_tail(&d[i].knode, &k);
        }
    }
};

} // namespace

static void adds_place_nodes_and_call_get(struct ktest *t)
{
    fixture f;
    f.init(2);                                        // 1 2
    dev a{ 7, 0, 0, {} }, b{ 8, 0, 0, {} }, c{ 9, 0, 0, {} };
    klist_add_head(&a.knode, &f.k);                   // 7 1 2
    klist_add_behind(&b.knode, &f.d[0].knode);        // 7 1 8 2
    klist_add_before(&c.knode, &a.knode);             // 9 7 1 8 2
    KTEST_EXPECT_EQ(t, walk_digits(&f.k), 97182);
    KTEST_EXPECT_EQ(t, walk_back_digits(&f.k), 28179);
    KTEST_EXPECT_EQ(t, a.gets + b.gets + c.gets + f.d[0].gets + f.d[1].gets, 5);
    KTEST_EXPECT_TRUE(t, klist_node_attached(&b.knode));
    // A finished walk leaves only the list's own reference.
    KTEST_EXPECT_EQ(t, b.knode.ref.counter, 1);
    KTEST_EXPECT_EQ(t, b.puts, 0);
}

static void del_without_walkers_releases_at_once(struct ktest *t)
{
    fixture f;
    f.init(3);
    klist_del(&f.d[1].knode);
    KTEST_EXPECT_EQ(t, f.d[1].puts, 1);
    KTEST_EXPECT_FALSE(t, klist_node_attached(&f.d[1].knode));
    KTEST_EXPECT_EQ(t, (uintptr_t)f.d[1].knode.link.next, 0x100u);
    KTEST_EXPECT_EQ(t, walk_digits(&f.k), 13);
}

// A node deleted while an iterator stands on it stays linked, dead, until
// the iterator moves on; other walks no longer see it.
static void walk_survives_deletion(struct ktest *t)
{
    fixture f;
    f.init(4);
    struct klist_iter it;
    klist_iter_init(&f.k, &it);
    KTEST_ASSERT_TRUE(t, klist_next(&it) == &f.d[0].knode);
    KTEST_ASSERT_TRUE(t, klist_next(&it) == &f.d[1].knode);

    klist_del(&f.d[2].knode);      // ahead of the iterator: gone now
    klist_del(&f.d[1].knode);      // under the iterator: deferred
    KTEST_EXPECT_EQ(t, f.d[2].puts, 1);
    KTEST_EXPECT_EQ(t, f.d[1].puts, 0);
    KTEST_EXPECT_TRUE(t, klist_node_attached(&f.d[1].knode));
    KTEST_EXPECT_EQ(t, walk_digits(&f.k), 14);

    // Moving on skips the node deleted ahead and releases the one behind.
    KTEST_EXPECT_TRUE(t, klist_next(&it) == &f.d[3].knode);
    KTEST_EXPECT_EQ(t, f.d[1].puts, 1);
    KTEST_EXPECT_FALSE(t, klist_node_attached(&f.d[1].knode));
    KTEST_EXPECT_NULL(t, klist_next(&it));
    KTEST_EXPECT_NULL(t, it.cur);
    klist_iter_exit(&it);

    // Backwards the same: deletion under a reverse walker is deferred too.
    klist_iter_init(&f.k, &it);
    KTEST_ASSERT_TRUE(t, klist_prev(&it) == &f.d[3].knode);
    klist_del(&f.d[3].knode);
    KTEST_EXPECT_EQ(t, f.d[3].puts, 0);
    KTEST_EXPECT_TRUE(t, klist_prev(&it) == &f.d[0].knode);
    KTEST_EXPECT_EQ(t, f.d[3].puts, 1);
    // Leaving early drops the reference without killing the node.
    klist_iter_exit(&it);
    KTEST_EXPECT_EQ(t, f.d[0].knode.ref.counter, 1);
    KTEST_EXPECT_EQ(t, walk_digits(&f.k), 1);
}

static void iteration_from_a_node(struct ktest *t)
{
    fixture f;
    f.init(3);
    struct klist_iter it;

    klist_iter_init_node(&f.k, &it, &f.d[1].knode);
    KTEST_EXPECT_TRUE(t, it.cur == &f.d[1].knode);
    KTEST_EXPECT_EQ(t, f.d[1].knode.ref.counter, 2);
    KTEST_EXPECT_TRUE(t, klist_next(&it) == &f.d[2].knode);
    klist_iter_exit(&it);

    // A node whose count already reached zero is being released: the
    // iterator does not take it and starts from the front.
    f.d[1].knode.ref.counter = 0;
    klist_iter_init_node(&f.k, &it, &f.d[1].knode);
    KTEST_EXPECT_NULL(t, it.cur);
    KTEST_EXPECT_TRUE(t, klist_next(&it) == &f.d[0].knode);
    klist_iter_exit(&it);
    f.d[1].knode.ref.counter = 1;
}

static void range_walk_releases_on_break(struct ktest *t)
{
    fixture f;
    f.init(3);
    for (dev *d : klist_entries(&f.k, &dev::knode)) {
        if (d->id == 2) {
            klist_del(&d->knode);   // deferred: the walk holds it
            KTEST_EXPECT_EQ(t, d->puts, 0);
            break;
        }
    }
    KTEST_EXPECT_EQ(t, f.d[1].puts, 1);
    KTEST_EXPECT_EQ(t, f.d[0].knode.ref.counter, 1);
    KTEST_EXPECT_EQ(t, walk_digits(&f.k), 13);
}

static void remove_returns_once_unlinked(struct ktest *t)
{
    if (!schedule || !wake_up_process) {
        ktest_skip(t, "scheduler not linked in");
        return;
    }
    fixture f;
    f.init(2);
    klist_remove(&f.d[0].knode);
    KTEST_EXPECT_FALSE(t, klist_node_attached(&f.d[0].knode));
    KTEST_EXPECT_EQ(t, f.d[0].puts, 1);
    KTEST_EXPECT_TRUE(t, list_empty(&klist_remove_waiters));
    KTEST_EXPECT_EQ(t, walk_digits(&f.k), 2);
}

static const struct ktest_case klist_cases[] = {
    KTEST_CASE(adds_place_nodes_and_call_get),
    KTEST_CASE(del_without_walkers_releases_at_once),
    KTEST_CASE(walk_survives_deletion),
    KTEST_CASE(iteration_from_a_node),
    KTEST_CASE(range_walk_releases_on_break),
    KTEST_CASE(remove_returns_once_unlinked),
    {},
};
KTEST_SUITE(klist, klist_cases);
