// Doubly linked lists and hash chains: ring integrity, poison, splices, and
// the typed walks.
#include <karvo/ktest.h>
#include <karvo/list.h>

#include "xorshift.h"

namespace {

// A record that can sit on a list ring through link and on a hash chain through hnode at the same
// time; the checkers compare only id.
struct item {
    int id;
    struct list_head link;
    struct hlist_node hnode;
};

// Walks the ring both ways and compares it with the expected ids; every
// member's neighbours must point back at it.
bool ring_is(struct ktest *t, struct list_head *head, const int *ids, int n)
{
    int i = 0;
    struct list_head *pos;
    // In the forward pass each member's neighbours must point back at it and its id must match
    // ids[i]; i >= n catches a ring longer than the table, and the i != n test after the loop
    // catches a shorter one.
    for (pos = head->next; pos != head; pos = pos->next, i++) {
        if (pos->next->prev != pos || pos->prev->next != pos) {
            KTEST_FAIL(t, "ring links disagree");
            return false;
        }
        if (i >= n || list_entry(pos, item, link)->id != ids[i]) {
            KTEST_FAIL(t, "forward walk differs at");
            ktest_log_s64(t, i);
            return false;
        }
    }
    if (i != n) {
        KTEST_FAIL(t, "forward walk too short");
        return false;
    }
    // The backward pass counts i back down from n, so the prev links must give the same ids in
    // reverse.
    for (pos = head->prev; pos != head; pos = pos->prev) {
        if (list_entry(pos, item, link)->id != ids[--i]) {
            KTEST_FAIL(t, "backward walk differs");
            return false;
        }
    }
    // Last, the head's own neighbours must point back at it; for an empty ring, where n is 0, this
    // is the only check.
    return head->next->prev == head && head->prev->next == head;
}

// Sets consecutive ids from first_id and nothing else; the links stay unset until a list call
// writes them.
void fill(item *items, int n, int first_id)
{
    for (int i = 0; i < n; i++)
        items[i].id = first_id + i;
}

} // namespace

static void deletion_poisons_or_reinitialises(struct ktest *t)
{
    LIST_HEAD(head);
    item a, b;
    list_add_tail(&a.link, &head);
    list_add_tail(&b.link, &head);

    // list_del leaves the removed node's next and prev at 0x100 and 0x200, while list_del_init
    // points it back at itself so that list_empty on it holds.
    list_del(&a.link);
    KTEST_EXPECT_EQ(t, (uintptr_t)a.link.next, 0x100u);
    KTEST_EXPECT_EQ(t, (uintptr_t)a.link.prev, 0x200u);
    KTEST_EXPECT_TRUE(t, head.next == &b.link && b.link.prev == &head);

    list_del_init(&b.link);
    KTEST_EXPECT_TRUE(t, b.link.next == &b.link && b.link.prev == &b.link);
    KTEST_EXPECT_TRUE(t, list_empty(&b.link));
    KTEST_EXPECT_TRUE(t, list_empty(&head));
    KTEST_EXPECT_TRUE(t, list_empty_careful(&head));
}

static void add_positions_and_queries(struct ktest *t)
{
    LIST_HEAD(head);
    item it[4];
    fill(it, 4, 1);

    list_add(&it[1].link, &head);          // 2
    list_add(&it[0].link, &head);          // 1 2
    list_add_tail(&it[3].link, &head);     // 1 2 4
    // Adding after a member rather than after the head inserts the new node right behind that
    // member.
    list_add(&it[2].link, &it[1].link);    // after a member: 1 2 3 4
    static const int want[] = { 1, 2, 3, 4 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, want, 4));

    KTEST_EXPECT_TRUE(t, list_is_first(&it[0].link, &head));
    KTEST_EXPECT_TRUE(t, list_is_last(&it[3].link, &head));
    KTEST_EXPECT_FALSE(t, list_is_last(&it[2].link, &head));
    KTEST_EXPECT_FALSE(t, list_is_singular(&head));
    KTEST_EXPECT_EQ(t, list_first_entry(&head, item, link)->id, 1);
    KTEST_EXPECT_EQ(t, list_last_entry(&head, item, link)->id, 4);
    KTEST_EXPECT_EQ(t, list_next_entry(&it[1], link)->id, 3);
    KTEST_EXPECT_EQ(t, list_prev_entry(&it[1], link)->id, 1);

    // Rotating left moves the first member to the tail.
    list_rotate_left(&head);
    static const int rotated[] = { 2, 3, 4, 1 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, rotated, 4));

    LIST_HEAD(one);
    item solo;
    solo.id = 9;
    KTEST_EXPECT_NULL(t, list_first_entry_or_null(&one, item, link));
    list_add(&solo.link, &one);
    KTEST_EXPECT_TRUE(t, list_is_singular(&one));
    KTEST_EXPECT_TRUE(t, list_first_entry_or_null(&one, item, link) == &solo);
}

static void replace_and_move(struct ktest *t)
{
    LIST_HEAD(a);
    LIST_HEAD(b);
    item it[4];
    fill(it, 4, 1);
    for (item &i : it)
        list_add_tail(&i.link, &a);

    item r;
    r.id = 7;
    // The replaced node is reinitialised, so it reads as empty, and r takes its place in the ring.
    list_replace_init(&it[1].link, &r.link);
    static const int replaced[] = { 1, 7, 3, 4 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &a, replaced, 4));
    KTEST_EXPECT_TRUE(t, list_empty(&it[1].link));

    // list_move puts a member at the front of the new list and list_move_tail at the back, so b
    // reads 4 1.
    list_move(&it[3].link, &b);
    list_move_tail(&it[0].link, &b);
    static const int rest[] = { 7, 3 };
    static const int moved[] = { 4, 1 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &a, rest, 2));
    KTEST_EXPECT_TRUE(t, ring_is(t, &b, moved, 2));
}

static void splices(struct ktest *t)
{
    item it[6];
    fill(it, 6, 1);

    struct {
        const char *name;
        void (*splice)(struct list_head *list, struct list_head *head);
        bool reinit;
        int want[6];
    } const cases[] = {
        { "splice", [](struct list_head *l, struct list_head *h) { list_splice(l, h); },
          false, { 4, 5, 6, 1, 2, 3 } },
        { "splice_tail", list_splice_tail, false, { 1, 2, 3, 4, 5, 6 } },
        { "splice_init", list_splice_init, true, { 4, 5, 6, 1, 2, 3 } },
        { "splice_tail_init", list_splice_tail_init, true, { 1, 2, 3, 4, 5, 6 } },
    };
    // Each case rebuilds dst as 1 2 3 and src as 4 5 6 from the same six items; list_add_tail
    // rewrites both links, so whatever the previous case left them linked to does not matter. The
    // plain forms put src's members before dst's, and the tail forms after. Only the _init forms
    // are checked for an empty src afterwards.
    for (const auto &c : cases) {
        LIST_HEAD(dst);
        LIST_HEAD(src);
        for (int i = 0; i < 3; i++) {
            list_add_tail(&it[i].link, &dst);
            list_add_tail(&it[i + 3].link, &src);
        }
        c.splice(&src, &dst);
        // ring_is has already logged the fault; the name adds which splice it was.
        if (!ring_is(t, &dst, c.want, 6))
            ktest_log_str(t, c.name);
        if (c.reinit)
            KTEST_EXPECT_TRUE(t, list_empty(&src));
    }

    // An empty list spliced changes nothing, also not the emptied head.
    LIST_HEAD(dst);
    LIST_HEAD(empty);
    list_add_tail(&it[0].link, &dst);
    list_splice_init(&empty, &dst);
    static const int just1[] = { 1 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &dst, just1, 1));
    KTEST_EXPECT_TRUE(t, list_empty(&empty));
}

static void cut_position(struct ktest *t)
{
    LIST_HEAD(head);
    LIST_HEAD(cut);
    item it[5];
    fill(it, 5, 1);
    for (item &i : it)
        list_add_tail(&i.link, &head);

    // Everything from the first member up to and including it[1] moves to cut in order, so 1 2 go
    // to cut and 3 4 5 stay.
    list_cut_position(&cut, &head, &it[1].link);
    static const int front[] = { 1, 2 };
    static const int back[] = { 3, 4, 5 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &cut, front, 2));
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, back, 3));

    // Cutting at the head itself takes nothing.
    LIST_HEAD(none);
    list_cut_position(&none, &head, &head);
    KTEST_EXPECT_TRUE(t, list_empty(&none));
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, back, 3));
}

static void typed_walks(struct ktest *t)
{
    LIST_HEAD(head);
    item it[5];
    fill(it, 5, 10);
    for (item &i : it)
        list_add_tail(&i.link, &head);

    int sum = 0, n = 0;
    for (item *i : list_entries(&head, &item::link))
        sum += i->id * ++n;        // position-weighted: catches a wrong order
    // Ids 10 to 14 weighted 1 to 5 sum to 190; swapping any two ids at positions p and q changes
    // the total by their difference times q - p.
    KTEST_EXPECT_EQ(t, sum, 10 * 1 + 11 * 2 + 12 * 3 + 13 * 4 + 14 * 5);

    sum = n = 0;
    for (item *i : list_entries_reverse(&head, &item::link))
        sum += i->id * ++n;
    KTEST_EXPECT_EQ(t, sum, 14 * 1 + 13 * 2 + 12 * 3 + 11 * 4 + 10 * 5);

    // The safe walk survives deleting the current record.
    for (item *i : list_entries_safe(&head, &item::link))
        if (i->id % 2 == 0)
            list_del(&i->link);
    // The even ids 10, 12 and 14 are gone, leaving 11 13.
    static const int odd[] = { 11, 13 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, odd, 2));

    // The reverse safe walk may delete its current record too; list_del_init leaves each one
    // self-linked.
    for (item *i : list_entries_safe_reverse(&head, &item::link))
        list_del_init(&i->link);
    KTEST_EXPECT_TRUE(t, list_empty(&head));

    // The C walks agree with the typed ones.
    for (item &i : it)
        list_add_tail(&i.link, &head);
    item *pos, *nx;
    // The _safe macro needs nx to hold the next entry before the body deletes pos; the items
    // poisoned above are re-added fine, since list_add_tail writes both links.
    n = 0;
    list_for_each_entry(pos, &head, link)
        KTEST_EXPECT_EQ(t, pos->id, 10 + n++);
    KTEST_EXPECT_EQ(t, n, 5);
    list_for_each_entry_safe(pos, nx, &head, link)
        list_del(&pos->link);
    KTEST_EXPECT_TRUE(t, list_empty(&head));

    // On an empty list the first lookup gives nullptr; from the last member, the next lookup gives
    // nullptr as well.
    KTEST_EXPECT_NULL(t, list_first_or_null(&head, &item::link));
    list_add(&it[2].link, &head);
    list_add_tail(&it[4].link, &head);
    KTEST_EXPECT_TRUE(t, list_first_or_null(&head, &item::link) == &it[2]);
    KTEST_EXPECT_TRUE(t, list_last_or_null(&head, &item::link) == &it[4]);
    KTEST_EXPECT_TRUE(t, list_next_or_null(&it[2], &head, &item::link) == &it[4]);
    KTEST_EXPECT_NULL(t, list_next_or_null(&it[4], &head, &item::link));
}

static void rcu_forms(struct ktest *t)
{
    LIST_HEAD(head);
    item it[3];
    fill(it, 3, 1);
    // The _rcu adds give the same order as the plain ones: 1 2 3.
    list_add_rcu(&it[1].link, &head);
    list_add_rcu(&it[0].link, &head);
    list_add_tail_rcu(&it[2].link, &head);
    static const int all[] = { 1, 2, 3 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, all, 3));

    // A reader standing on the deleted member still reaches the rest.
    list_del_rcu(&it[1].link);
    KTEST_EXPECT_TRUE(t, it[1].link.next == &it[2].link);
    // Only next is kept; prev is set to 0x200, as list_del sets it.
    KTEST_EXPECT_EQ(t, (uintptr_t)it[1].link.prev, 0x200u);
    static const int two[] = { 1, 3 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, two, 2));

    item r;
    r.id = 5;
    // The replaced node also keeps its next, so a reader on it still reaches it[2]; the ring reads
    // 5 3, and the RCU walk below sums them to 8.
    list_replace_rcu(&it[0].link, &r.link);
    KTEST_EXPECT_TRUE(t, it[0].link.next == &it[2].link);
    static const int replaced[] = { 5, 3 };
    KTEST_EXPECT_TRUE(t, ring_is(t, &head, replaced, 2));

    int n = 0;
    item *pos;
    list_for_each_entry_rcu(pos, &head, link)
        n += pos->id;
    KTEST_EXPECT_EQ(t, n, 8);
}

// Random additions, deletions and moves against an array model.
static void random_operations_keep_the_ring(struct ktest *t)
{
    // model holds the ids in ring order and on[] records which items are linked; after every step
    // ring_is compares the real ring with model in both directions.
    enum { N = 32 };
    item it[N];
    bool on[N] = {};
    int model[N], len = 0;
    LIST_HEAD(head);
    fill(it, N, 0);
    u32 seed = 0x2545f491;

    for (int step = 0; step < 3000; step++) {
        // k picks an item and op an action. An unlinked item is added at the head for odd op and
        // at the tail for even op, with model shifted to match.
        int k = (int)(xorshift(&seed) % N);
        int op = (int)(xorshift(&seed) % 4);
        if (!on[k]) {
            if (op & 1) {
                list_add(&it[k].link, &head);
                for (int i = len; i > 0; i--)
                    model[i] = model[i - 1];
                model[0] = k;
            } else {
                list_add_tail(&it[k].link, &head);
                model[len] = k;
            }
            len++;
            on[k] = true;
        } else {
            // A linked item is first taken out of model. Op 0 then moves it to the tail, op 1
            // deletes it with list_del, and ops 2 and 3 delete it with list_del_init. A poisoned
            // item can be added again later, because list_add writes both of its links.
            int at = 0;
            while (model[at] != k)
                at++;
            for (int i = at; i < len - 1; i++)
                model[i] = model[i + 1];
            len--;
            if (op == 0) {
                list_move_tail(&it[k].link, &head);
                model[len++] = k;
            } else {
                if (op == 1)
                    list_del(&it[k].link);
                else
                    list_del_init(&it[k].link);
                on[k] = false;
            }
        }
        // ring_is has already logged the mismatch; the step number is appended and the case stops
        // at the first bad step.
        if (!ring_is(t, &head, model, len)) {
            ktest_log_str(t, " at step ");
            ktest_log_s64(t, step);
            return;
        }
    }
}

static void hlist_chains(struct ktest *t)
{
    HLIST_HEAD(h);
    item it[4];
    fill(it, 4, 1);
    for (item &i : it)
        INIT_HLIST_NODE(&i.hnode);
    KTEST_EXPECT_TRUE(t, hlist_empty(&h));
    KTEST_EXPECT_TRUE(t, hlist_unhashed(&it[0].hnode));

    hlist_add_head(&it[2].hnode, &h);               // 3
    hlist_add_head(&it[0].hnode, &h);               // 1 3
    hlist_add_behind(&it[1].hnode, &it[0].hnode);   // 1 2 3
    hlist_add_behind(&it[3].hnode, &it[2].hnode);   // 1 2 3 4 (behind the last)

    // Besides the ids, chain_is checks that each node's prev_link points at the link that reached
    // it: head->first for the first node and the previous node's next for the rest.
    auto chain_is = [&](struct hlist_head *head, const int *ids, int n) {
        struct hlist_node **link = &head->first;
        int i = 0;
        for (item *e : hlist_entries(head, &item::hnode)) {
            if (i >= n || e->id != ids[i] || e->hnode.prev_link != link)
                return false;
            link = &e->hnode.next;
            i++;
        }
        return i == n;
    };
    static const int all[] = { 1, 2, 3, 4 };
    KTEST_EXPECT_TRUE(t, chain_is(&h, all, 4));

    // hlist_del sets next to 0x100 and prev_link to 0x200; hlist_add_before then rewrites both,
    // putting it[0] back in front of it[1].
    hlist_del(&it[0].hnode);
    KTEST_EXPECT_EQ(t, (uintptr_t)it[0].hnode.next, 0x100u);
    KTEST_EXPECT_EQ(t, (uintptr_t)it[0].hnode.prev_link, 0x200u);
    hlist_add_before(&it[0].hnode, &it[1].hnode);   // back at the front
    KTEST_EXPECT_TRUE(t, chain_is(&h, all, 4));

    // RCU deletion keeps the forward link for readers still on the node.
    hlist_del_rcu(&it[1].hnode);
    KTEST_EXPECT_TRUE(t, it[1].hnode.next == &it[2].hnode);
    // As with the ring, only the back link, prev_link, is set to 0x200.
    KTEST_EXPECT_EQ(t, (uintptr_t)it[1].hnode.prev_link, 0x200u);
    static const int three[] = { 1, 3, 4 };
    KTEST_EXPECT_TRUE(t, chain_is(&h, three, 3));

    hlist_del_init(&it[3].hnode);
    KTEST_EXPECT_TRUE(t, hlist_unhashed(&it[3].hnode));
    hlist_del_init(&it[3].hnode);                   // a second time is harmless
    static const int two[] = { 1, 3 };
    KTEST_EXPECT_TRUE(t, chain_is(&h, two, 2));

    HLIST_HEAD(other);
    // Moving the chain empties h, and the first node's prev_link must now point at other.first,
    // which chain_is checks.
    hlist_move_list(&h, &other);
    KTEST_EXPECT_TRUE(t, hlist_empty(&h));
    KTEST_EXPECT_TRUE(t, chain_is(&other, two, 2));

    item r;
    r.id = 8;
    hlist_replace_rcu(&it[0].hnode, &r.hnode);
    static const int replaced[] = { 8, 3 };
    KTEST_EXPECT_TRUE(t, chain_is(&other, replaced, 2));

    // The safe walk reads the next node before the body unlinks the current one.
    for (item *e : hlist_entries_safe(&other, &item::hnode))
        hlist_del_init(&e->hnode);
    KTEST_EXPECT_TRUE(t, hlist_empty(&other));

    // Rebuilt with the _rcu adds: it[2] alone, then it[0] before it and it[3] behind it, giving 1
    // 3 4, so the RCU walk sums to 8.
    hlist_add_head_rcu(&it[2].hnode, &other);
    hlist_add_before_rcu(&it[0].hnode, &it[2].hnode);
    hlist_add_behind_rcu(&it[3].hnode, &it[2].hnode);
    static const int again[] = { 1, 3, 4 };
    KTEST_EXPECT_TRUE(t, chain_is(&other, again, 3));
    int sum = 0;
    item *pos;
    hlist_for_each_entry_rcu(pos, &other, hnode)
        sum += pos->id;
    KTEST_EXPECT_EQ(t, sum, 8);
}

static const struct ktest_case list_cases[] = {
    KTEST_CASE(deletion_poisons_or_reinitialises),
    KTEST_CASE(add_positions_and_queries),
    KTEST_CASE(replace_and_move),
    KTEST_CASE(splices),
    KTEST_CASE(cut_position),
    KTEST_CASE(typed_walks),
    KTEST_CASE(rcu_forms),
    KTEST_CASE(random_operations_keep_the_ring),
    KTEST_CASE(hlist_chains),
    {},
};
KTEST_SUITE(list, list_cases);
