// Red-black trees, their augmented form and timer queues, checked against the
// tree invariants after every change.
#include <karvo/ktest.h>
#include <karvo/rbtree_augmented.h>
#include <karvo/timerqueue.h>

#include "xorshift.h"

namespace {

// Exercises the red-black tree library, its augmented form and the timer queue built on it, using
// a checker that walks a whole tree and verifies parent links, the colour word, search order, the
// no-red-red rule, equal black heights and the node count. Trees are built by a plain descent that
// links the new leaf and then calls the library's rebalancing. The augmented variant also keeps a
// subtree maximum of val in max through callbacks generated from compute_max. The randomised cases
// draw from xorshift with fixed seeds, so each run replays the same sequence of operations.
struct thing {
    struct rb_node rb;
    int key;
    int val;       // augmented trees: the subtree maximum of val is kept in max
    int max;
};

// A null child counts as black, and a set bit 0 of the parent word means black.
bool is_black(const struct rb_node *n)
{
    return !n || (n->parent_color & 1);
}

// The parent pointer shares its word with the colour, so the low two bits are masked off; node
// alignment keeps them free.
struct rb_node *parent_of(const struct rb_node *n)
{
    return (struct rb_node *)(n->parent_color & ~3ul);
}

// Black height of the subtree, or -1 after logging what is broken.
int check_subtree(struct ktest *t, const struct rb_node *n, const struct rb_node *parent,
                  const int *lo, const int *hi, int *count)
{
    // Null leaves count as one black level, so a lone black leaf returns 1 + 1 = 2.
    if (!n)
        return 1;
    const thing *e = rb_entry(n, thing, rb);
    if (parent_of(n) != parent) {
        KTEST_FAIL(t, "parent pointer wrong at key");
        ktest_log_s64(t, e->key);
        return -1;
    }
    if (n->parent_color & 2) {
        KTEST_FAIL(t, "bit 1 of the parent word is set");
        return -1;
    }
    // lo and hi come from the ancestors and are inclusive, because equal keys are allowed and
    // rotations can leave an equal key on either side.
    if ((lo && e->key < *lo) || (hi && e->key > *hi)) {
        KTEST_FAIL(t, "search order broken at key");
        ktest_log_s64(t, e->key);
        return -1;
    }
    if (!is_black(n) && (!is_black(n->left) || !is_black(n->right))) {
        KTEST_FAIL(t, "red node with a red child at key");
        ktest_log_s64(t, e->key);
        return -1;
    }
    // The count is taken before recursing, so tree_ok can compare it with the number of members
    // the caller expects.
    ++*count;
    // The left subtree is bounded above by this key and the right one below, narrowing the range
    // at each level.
    int l = check_subtree(t, n->left, n, lo, &e->key, count);
    int r = check_subtree(t, n->right, n, &e->key, hi, count);
    if (l < 0 || r < 0)
        return -1;
    if (l != r) {
        KTEST_FAIL(t, "black heights differ below key");
        ktest_log_s64(t, e->key);
        return -1;
    }
    return l + is_black(n);
}

bool tree_ok(struct ktest *t, const struct rb_root *root, int want_count)
{
    int count = 0;
    // An empty root passes these checks and then only has to match a count of zero.
    if (root->node && !is_black(root->node)) {
        KTEST_FAIL(t, "top node is red");
        return false;
    }
    if (root->node && parent_of(root->node)) {
        KTEST_FAIL(t, "top node has a parent");
        return false;
    }
    if (check_subtree(t, root->node, nullptr, nullptr, nullptr, &count) < 0)
        return false;
    if (count != want_count) {
        KTEST_FAIL(t, "node count differs");
        return false;
    }
    return true;
}

void insert(struct rb_root *root, thing *n)
{
    // Equal keys take the right branch, so duplicates end up after the earlier ones in an in-order
    // walk.
    struct rb_node **link = &root->node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = n->key < rb_entry(parent, thing, rb)->key ? &parent->left : &parent->right;
    }
    // The node is linked as a leaf first; rb_insert_color then recolours and rotates from it, so
    // the two calls must come in this order.
    rb_link_node(&n->rb, parent, link);
    rb_insert_color(&n->rb, root);
}

// --- the augmented tree: max of val over the subtree

int compute_max(thing *n)
{
    // The children's max fields are assumed current; this recomputes one node only.
    int m = n->val;
    if (n->rb.left && rb_entry(n->rb.left, thing, rb)->max > m)
        m = rb_entry(n->rb.left, thing, rb)->max;
    if (n->rb.right && rb_entry(n->rb.right, thing, rb)->max > m)
        m = rb_entry(n->rb.right, thing, rb)->max;
    return m;
}

// Generates the propagate, copy and rotate callbacks that rb_insert_augmented and
// rb_erase_augmented use to refresh max through compute_max.
RB_DECLARE_CALLBACKS(static, max_callbacks, thing, rb, int, max, compute_max);

void insert_augmented(struct rb_root *root, thing *n)
{
    struct rb_node **link = &root->node, *parent = nullptr;
    n->max = n->val;
    while (*link) {
        parent = *link;
        thing *p = rb_entry(parent, thing, rb);
        // The rotation callbacks only recompute nodes that move, so ancestors left in place need
        // the value pushed down here.
        if (p->max < n->val)
            p->max = n->val;   // the new leaf raises every summary on its path
        link = n->key < p->key ? &parent->left : &parent->right;
    }
    rb_link_node(&n->rb, parent, link);
    rb_insert_augmented(&n->rb, root, &max_callbacks);
}

// Recomputes every summary from scratch and compares.
int true_max(struct ktest *t, const struct rb_node *n, bool *ok)
{
    // An empty subtree yields -1, below every val the test draws (0 to 99999).
    if (!n)
        return -1;
    const thing *e = rb_entry(n, thing, rb);
    int m = e->val;
    int l = true_max(t, n->left, ok), r = true_max(t, n->right, ok);
    m = l > m ? l : m;
    m = r > m ? r : m;
    // Only the first stale node is logged; once ok is false later mismatches stay quiet.
    if (m != e->max && *ok) {
        KTEST_FAIL(t, "stale summary at key");
        ktest_log_s64(t, e->key);
        *ok = false;
    }
    return m;
}

} // namespace

static void ascending_inserts_give_the_known_shape(struct ktest *t)
{
    struct rb_root root = RB_ROOT;
    // Ascending keys 1 to 7 force rotations on almost every insert, which produces the fixed shape
    // checked below.
    thing n[7];
    for (int i = 0; i < 7; i++) {
        n[i].key = i + 1;
        insert(&root, &n[i]);
    }
    KTEST_ASSERT_TRUE(t, tree_ok(t, &root, 7));

    // Top 2 (black) with 1 (black) and 4 (red); 4 has 3 and 6 (black);
    // 6 has 5 and 7 (red).
    struct {
        int key, left, right;
        bool black;
    } const shape[] = {
        { 2, 1, 4, true }, { 1, 0, 0, true }, { 4, 3, 6, false }, { 3, 0, 0, true },
        { 6, 5, 7, true }, { 5, 0, 0, false }, { 7, 0, 0, false },
    };
    // The top node is key 2, held in n[1].
    KTEST_EXPECT_TRUE(t, root.node == &n[1].rb);
    for (const auto &s : shape) {
        const struct rb_node *x = &n[s.key - 1].rb;
        KTEST_EXPECT_EQ(t, is_black(x), s.black);
        KTEST_EXPECT_EQ(t, x->left ? rb_entry(x->left, thing, rb)->key : 0, s.left);
        KTEST_EXPECT_EQ(t, x->right ? rb_entry(x->right, thing, rb)->key : 0, s.right);
    }

    int want = 1;
    for (thing *e : rb_entries(&root, &thing::rb))
        KTEST_EXPECT_EQ(t, e->key, want++);
    // want ends at 8 only if the walk yielded exactly the seven keys in order.
    KTEST_EXPECT_EQ(t, want, 8);
    want = 7;
    for (struct rb_node *x = rb_last(&root); x; x = rb_prev(x))
        KTEST_EXPECT_EQ(t, rb_entry(x, thing, rb)->key, want--);
    KTEST_EXPECT_NULL(t, rb_prev(rb_first(&root)));
    KTEST_EXPECT_NULL(t, rb_next(rb_last(&root)));
}

static void small_edge_cases(struct ktest *t)
{
    struct rb_root root = RB_ROOT;
    KTEST_EXPECT_NULL(t, rb_first(&root));
    KTEST_EXPECT_NULL(t, rb_last(&root));
    KTEST_EXPECT_NULL(t, rb_first_postorder(&root));

    thing a;
    a.key = 1;
    insert(&root, &a);
    KTEST_EXPECT_TRUE(t, tree_ok(t, &root, 1));
    // Erasing the only node must leave the root empty.
    rb_erase(&a.rb, &root);
    KTEST_EXPECT_TRUE(t, RB_EMPTY_ROOT(&root));

    // A node marked empty has no neighbours, whatever its links say.
    RB_CLEAR_NODE(&a.rb);
    KTEST_EXPECT_TRUE(t, RB_EMPTY_NODE(&a.rb));
    KTEST_EXPECT_NULL(t, rb_next(&a.rb));
    KTEST_EXPECT_NULL(t, rb_prev(&a.rb));

    // Erasing a red leaf recolours and moves nothing else.
    thing n[3];
    // Keys 10, 20 and 30 inserted in order give 20 black at the top with both leaves red.
    for (int i = 0; i < 3; i++) {
        n[i].key = (i + 1) * 10;
        insert(&root, &n[i]);
    }
    KTEST_ASSERT_FALSE(t, is_black(&n[2].rb));
    rb_erase(&n[2].rb, &root);
    KTEST_EXPECT_TRUE(t, tree_ok(t, &root, 2));
    KTEST_EXPECT_TRUE(t, root.node == &n[1].rb && n[1].rb.left == &n[0].rb && !n[1].rb.right);
    KTEST_EXPECT_FALSE(t, is_black(&n[0].rb));

    // Post-order over three nodes: left leaf, right leaf, top.
    insert(&root, &n[2]);
    const struct rb_node *order[] = { &n[0].rb, &n[2].rb, &n[1].rb };
    const struct rb_node *x = rb_first_postorder(&root);
    for (const struct rb_node *want : order) {
        KTEST_EXPECT_TRUE(t, x == want);
        x = rb_next_postorder(x);
    }
    KTEST_EXPECT_NULL(t, x);
    // A null position ends a post-order walk.
    KTEST_EXPECT_NULL(t, rb_next_postorder(nullptr));
}

// Random inserts and erases of a key set; the invariants, the in-order walk
// and the key set are checked after every step.
static void random_insert_erase_keeps_invariants(struct ktest *t)
{
    enum { N = 128 };
    static thing n[N];
    bool in[N] = {};
    int count = 0;
    struct rb_root root = RB_ROOT;
    u32 seed = 12345;

    // Keys fall in 0 to 999, so 128 nodes can repeat keys and exercise equal-key placement.
    for (int i = 0; i < N; i++)
        n[i].key = (int)(xorshift(&seed) % 1000);   // duplicates included

    for (int step = 0; step < 4000; step++) {
        // Each step toggles node k, so in and count always mirror tree membership.
        int k = (int)(xorshift(&seed) % N);
        if (in[k]) {
            rb_erase(&n[k].rb, &root);
            in[k] = false;
            count--;
        } else {
            insert(&root, &n[k]);
            in[k] = true;
            count++;
        }
        if (!tree_ok(t, &root, count)) {
            ktest_log_str(t, " after step ");
            ktest_log_s64(t, step);
            return;
        }
    }

    // The in-order walk visits exactly the members, in key order.
    bool seen[N] = {};
    int prev = -1, visited = 0;
    for (thing *e : rb_entries(&root, &thing::rb)) {
        // Non-decreasing rather than increasing, because duplicate keys are present.
        KTEST_ASSERT_GE(t, e->key, prev);
        prev = e->key;
        // The node index is recovered by pointer difference, which works because every node lives
        // in the array n.
        int idx = (int)(e - n);
        KTEST_ASSERT_TRUE(t, in[idx] && !seen[idx]);
        seen[idx] = true;
        visited++;
    }
    KTEST_EXPECT_EQ(t, visited, count);

    // Post-order: each node after both its children, every node once.
    int post = 0;
    thing *pos, *nx;
    // The safe variant lets pos be changed during the walk. The static array starts val at zero,
    // so -7 marks only nodes already visited, and each child must carry it before its parent does.
    rbtree_postorder_for_each_entry_safe(pos, nx, &root, rb) {
        KTEST_EXPECT_TRUE(t, !pos->rb.left || rb_entry(pos->rb.left, thing, rb)->val == -7);
        KTEST_EXPECT_TRUE(t, !pos->rb.right || rb_entry(pos->rb.right, thing, rb)->val == -7);
        pos->val = -7;   // visited
        post++;
    }
    KTEST_EXPECT_EQ(t, post, count);
}

static void replace_keeps_place_and_colour(struct ktest *t)
{
    struct rb_root root = RB_ROOT;
    thing n[9], r[2];
    for (int i = 0; i < 9; i++) {
        n[i].key = i;
        insert(&root, &n[i]);
    }

    // Index 0 replaces through rb_replace_node and index 1 through rb_replace_node_rcu, so each
    // variant handles one of the two victims.
    void (*const replace[])(struct rb_node *, struct rb_node *, struct rb_root *) = {
        rb_replace_node, rb_replace_node_rcu,
    };
    // An inner node and the top, so that both the child links and the
    // root pointer get re-pointed.
    KTEST_ASSERT_TRUE(t, n[1].rb.left && n[1].rb.right && root.node != &n[1].rb);
    thing *victims[] = { &n[1], rb_entry(root.node, thing, rb) };
    for (int i = 0; i < 2; i++) {
        thing *v = victims[i];
        r[i].key = v->key;
        // The colour is read before the call, since the victim's word is no longer looked at
        // afterwards.
        unsigned long colour = v->rb.parent_color & 1;
        replace[i](&v->rb, &r[i].rb, &root);
        KTEST_EXPECT_EQ(t, r[i].rb.parent_color & 1, colour);
        KTEST_EXPECT_TRUE(t, tree_ok(t, &root, 9));
    }
    int want = 0;
    for (thing *e : rb_entries(&root, &thing::rb))
        KTEST_EXPECT_EQ(t, e->key, want++);
    // r[1] took the place of the top node, so the root pointer must now name it.
    KTEST_EXPECT_TRUE(t, root.node == &r[1].rb);
}

// The rotate, copy and propagate callbacks keep a subtree maximum current.
static void augmented_callbacks_keep_summaries(struct ktest *t)
{
    enum { N = 96 };
    static thing n[N];
    bool in[N] = {};
    int count = 0;
    struct rb_root root = RB_ROOT;
    u32 seed = 0xc0ffee;

    for (int i = 0; i < N; i++) {
        n[i].key = (int)(xorshift(&seed) % 500);
        n[i].val = (int)(xorshift(&seed) % 100000);
    }
    for (int step = 0; step < 3000; step++) {
        int k = (int)(xorshift(&seed) % N);
        if (in[k]) {
            rb_erase_augmented(&n[k].rb, &root, &max_callbacks);
            count--;
        } else {
            insert_augmented(&root, &n[k]);
            count++;
        }
        // Membership flips after the operation, whichever branch ran.
        in[k] = !in[k];
        bool ok = true;
        // Summaries are checked before the structure, and both must hold at every step.
        true_max(t, root.node, &ok);
        if (!ok || !tree_ok(t, &root, count)) {
            ktest_log_str(t, " after step ");
            ktest_log_s64(t, step);
            return;
        }
    }
}

namespace {

struct timer {
    struct timerqueue_node node;
    // Equals the array index, so a lower index means added earlier.
    int order;   // insertion order among equal expiries
};

} // namespace

static void timerqueue_orders_by_expiry(struct ktest *t)
{
    struct timerqueue_head head;
    timerqueue_init_head(&head);
    KTEST_EXPECT_NULL(t, timerqueue_getnext(&head));

    enum { N = 64 };
    static timer tm[N];
    u32 seed = 99;
    ktime_t earliest = 0;
    for (int i = 0; i < N; i++) {
        timerqueue_init(&tm[i].node);
        // Few distinct values, negative ones and values beyond 32 bits.
        tm[i].node.expires = ((ktime_t)(xorshift(&seed) % 9) - 4) * 0x100000000ll;
        tm[i].order = i;
        // timerqueue_add reports a new earliest only on strictly smaller expiry; an equal one
        // queues behind the existing node. The first add is always earliest.
        bool earlier = i == 0 || tm[i].node.expires < earliest;
        KTEST_EXPECT_EQ(t, timerqueue_add(&head, &tm[i].node), earlier);
        if (earlier)
            earliest = tm[i].node.expires;
        KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head)->expires == earliest);
    }

    // Non-decreasing expiry; equal expiries in the order they were added.
    int visited = 0;
    struct timerqueue_node *prev = nullptr;
    for (struct timerqueue_node *x = timerqueue_getnext(&head); x; x = timerqueue_iterate_next(x)) {
        if (prev) {
            KTEST_ASSERT_TRUE(t, prev->expires <= x->expires);
            if (prev->expires == x->expires)
                KTEST_ASSERT_LT(t, container_of(prev, timer, node)->order,
                                container_of(x, timer, node)->order);
        }
        prev = x;
        visited++;
    }
    KTEST_EXPECT_EQ(t, visited, N);
    KTEST_EXPECT_NULL(t, timerqueue_iterate_next(nullptr));

    // Deleting in random order keeps `next` the earliest remaining node.
    bool in[N];
    for (bool &b : in)
        b = true;
    for (int left = N; left > 0; left--) {
        int k;
        do
            k = (int)(xorshift(&seed) % N);
        while (!in[k]);
        in[k] = false;
        // The result is true while anything remains queued, so only the last delete returns false.
        KTEST_EXPECT_EQ(t, timerqueue_del(&head, &tm[k].node), left > 1);
        KTEST_EXPECT_TRUE(t, RB_EMPTY_NODE(&tm[k].node.node));
        struct timerqueue_node *want = nullptr;
        // The strict comparison keeps the lowest index among equal expiries, which is the one
        // added first and so the one the queue should return.
        for (int i = 0; i < N; i++)
            if (in[i] && (!want || tm[i].node.expires < want->expires))
                want = &tm[i].node;
        KTEST_ASSERT_TRUE(t, timerqueue_getnext(&head) == want);
    }
    KTEST_EXPECT_TRUE(t, RB_EMPTY_ROOT(&head.head));
}

static void timerqueue_equal_expiries(struct ktest *t)
{
    struct timerqueue_head head;
    timer a, b;
    timerqueue_init_head(&head);
    timerqueue_init(&a.node);
    timerqueue_init(&b.node);
    a.node.expires = b.node.expires = 5000;

    KTEST_EXPECT_TRUE(t, timerqueue_add(&head, &a.node));
    // b equals a's expiry, so it is not a new earliest and goes after a.
    KTEST_EXPECT_FALSE(t, timerqueue_add(&head, &b.node));
    KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == &a.node);
    KTEST_EXPECT_TRUE(t, timerqueue_iterate_next(&a.node) == &b.node);

    // Deleting a still leaves b, hence true.
    KTEST_EXPECT_TRUE(t, timerqueue_del(&head, &a.node));
    KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == &b.node);
    KTEST_EXPECT_FALSE(t, timerqueue_del(&head, &b.node));
    KTEST_EXPECT_NULL(t, timerqueue_getnext(&head));
}

// The empty entry ends the case list.
static const struct ktest_case rbtree_cases[] = {
    KTEST_CASE(ascending_inserts_give_the_known_shape),
    KTEST_CASE(small_edge_cases),
    KTEST_CASE(random_insert_erase_keeps_invariants),
    KTEST_CASE(replace_keeps_place_and_colour),
    KTEST_CASE(augmented_callbacks_keep_summaries),
    KTEST_CASE(timerqueue_orders_by_expiry),
    KTEST_CASE(timerqueue_equal_expiries),
    {},
};
KTEST_SUITE(rbtree, rbtree_cases);
