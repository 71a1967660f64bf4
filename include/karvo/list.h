/*
 * Implements circular doubly linked lists, where an empty head points to itself both ways, and
 * hlist chains, whose head holds only a first pointer and whose nodes each hold prev_link, the
 * address of the pointer that points at them, so any node unlinks itself without knowing the head.
 * The _rcu forms set a new node's own links before publishing it with rcu_assign_pointer, and on
 * removal leave its next intact, so a concurrent forward reader never meets a half-built node.
 * Removal poisons links unless an _init form reinitialises them. The C macros and the C++ ranges
 * both reach records by subtracting the member's offset from the link address.
 */
#pragma once
// Circular doubly linked lists (list_head) and single-pointer-headed hash
// chains (hlist).  Intrusive: the link is a member of the linked record and
// the operations never allocate.  Writers are serialised by the list's owner;
// lock-free readers may only walk lists changed through the _rcu forms.
//
// C++ callers walk the records, not the links:
//
//     for (inode *i : list_entries(&sb->s_inodes, &inode::i_sb_list))
//         ...
//     for (inode *i : list_entries_safe(&sb->s_inodes, &inode::i_sb_list))
//         list_del(&i->i_sb_list);     // the current record may go
#include <karvo/compiler.h>
#include <karvo/container_of.h>
#include <karvo/list_types.h>
#include <karvo/poison.h>
#include <karvo/rcupdate.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

/* ------------------------------------------------------------------ list_head */

#define LIST_HEAD_INIT(name) { &(name), &(name) }
// Defines a head whose links point at itself, the empty state list_empty tests.
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    // next is stored with WRITE_ONCE because list_empty reads it with READ_ONCE without a lock.
    WRITE_ONCE(list->next, list);
    list->prev = list;
}

// Links entry between two adjacent nodes. On an empty head H, list_add(E, H) calls __list_add(E,
// H, H) and leaves H->next, H->prev, E->next and E->prev as E, H, H, H respectively.
static inline void __list_add(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    WRITE_ONCE(prev->next, entry);
}

// After `head` (stack order).
static inline void list_add(struct list_head *entry, struct list_head *head)
{
    __list_add(entry, head, head->next);
}

// Before `head`: at the tail when `head` is the list head (queue order).
static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
    __list_add(entry, head->prev, head);
}

// Joins the two neighbours of a removed node; the node's own links are left untouched.
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
}

static inline void list_del(struct list_head *entry)
{
    __list_del_entry(entry);
    // Poisoned links make later use of a deleted entry fault on the poison values instead of
    // walking back into a list it has left.
    entry->next = (struct list_head *)LIST_POISON1;
    entry->prev = (struct list_head *)LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
    // The entry becomes an empty one-node ring, so list_empty on it is true and it can be deleted
    // or added again.
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// `entry` takes `old`'s place; `old` keeps stale links.
static inline void list_replace(struct list_head *old, struct list_head *entry)
{
    // Works when old is the only member: the head's next and prev then both become entry.
    entry->next = old->next;
    entry->next->prev = entry;
    entry->prev = old->prev;
    entry->prev->next = entry;
}

static inline void list_replace_init(struct list_head *old, struct list_head *entry)
{
    list_replace(old, entry);
    INIT_LIST_HEAD(old);
}

static inline void list_move(struct list_head *entry, struct list_head *head)
{
    // No poisoning is needed because the entry is relinked at once.
    __list_del_entry(entry);
    list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
    __list_del_entry(entry);
    list_add_tail(entry, head);
}

static inline bool list_is_first(const struct list_head *entry, const struct list_head *head)
{
    return entry->prev == head;
}

static inline bool list_is_last(const struct list_head *entry, const struct list_head *head)
{
    return entry->next == head;
}

static inline bool list_empty(const struct list_head *head)
{
    return READ_ONCE(head->next) == head;
}

// Empty and not half-way through a change by another CPU (both links agree).
static inline bool list_empty_careful(const struct list_head *head)
{
    // Plain reads of both links; a head whose next and prev disagree, as when another CPU has
    // stored one and not yet the other, is reported non-empty.
    struct list_head *next = head->next;
    return next == head && next == head->prev;
}

static inline bool list_is_singular(const struct list_head *head)
{
    // With one member both links of the head point at it; the empty head, whose links both point
    // at itself, is ruled out first.
    return !list_empty(head) && head->next == head->prev;
}

// The first member becomes the last.
static inline void list_rotate_left(struct list_head *head)
{
    // A, B, C becomes B, C, A.
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

// Inserts the chain first..last between prev and next with four stores; list's own links are not
// changed and still point at first and last.
static inline void __list_splice(const struct list_head *list, struct list_head *prev,
                                 struct list_head *next)
{
    struct list_head *first = list->next;
    struct list_head *last = list->prev;

    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// The members of `list` go after `head`; `list` itself is left stale.
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
    // The check is needed: on an empty list first and last would be the list head itself, which
    // would be linked into the target.
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}

// Reinitialising the source leaves it a valid empty list that can be used again.
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

// Moves the members from the first up to and including `entry` to `list`,
// which must be empty (its old contents are overwritten).
static inline void list_cut_position(struct list_head *list, struct list_head *head,
                                     struct list_head *entry)
{
    // Nothing moves from an empty head.
    if (list_empty(head))
        return;
    // A one-member head with an entry that is neither that member nor the head: the entry is not
    // on this list, so nothing changes.
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    // Cutting up to the head itself leaves head as it was and list empty.
    if (entry == head) {
        INIT_LIST_HEAD(list);
        return;
    }
    // Example: head H holding A, B, C and entry B ends with list holding A, B and H holding C.
    struct list_head *first = head->next;
    list->next = first;
    first->prev = list;
    list->prev = entry;
    head->next = entry->next;
    entry->next->prev = head;
    entry->next = list;
}

/* RCU forms: readers walking concurrently see either the old or the new ring. */

static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev,
                                  struct list_head *next)
{
    // Entry's links are set before rcu_assign_pointer publishes it in prev->next, so a reader that
    // reaches it by next finds them valid; next->prev is written afterwards because readers only
    // walk forward.
    entry->next = next;
    entry->prev = prev;
    rcu_assign_pointer(prev->next, entry);
    next->prev = entry;
}

static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
    __list_add_rcu(entry, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
    __list_add_rcu(entry, head->prev, head);
}

// A reader standing on `entry` can still step forward; the entry may be freed
// only after a grace period.
static inline void list_del_rcu(struct list_head *entry)
{
    // Only prev is poisoned; next still leads into the list for a reader standing on the entry.
    __list_del_entry(entry);
    entry->prev = (struct list_head *)LIST_POISON2;
}

static inline void list_replace_rcu(struct list_head *old, struct list_head *entry)
{
    entry->next = old->next;
    entry->prev = old->prev;
    // Published only after both of entry's links are set; old keeps its next for readers still on
    // it.
    rcu_assign_pointer(entry->prev->next, entry);
    entry->next->prev = entry;
    old->prev = (struct list_head *)LIST_POISON2;
}

#define list_next_rcu(list) (READ_ONCE((list)->next))

/* Record accessors and walks in the C form: (pointer, record type, member name). */

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
// head->next is read once so the end test and the record come from the same value.
#define list_first_entry_or_null(ptr, type, member)                                   \
    ({                                                                                \
        struct list_head *__head = (ptr);                                             \
        struct list_head *__pos = READ_ONCE(__head->next);                            \
        __pos != __head ? list_entry(__pos, type, member) : (type *)nullptr;          \
    })
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
// n is fetched before the body, so the body may delete pos.
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head) \
    for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

// The loop stops when pos is the fake record computed from the head itself; only its member
// address is compared, never its other fields.
#define list_for_each_entry(pos, head, member)                                        \
    for (pos = list_first_entry(head, __typeof__(*pos), member);                      \
         &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                                \
    for (pos = list_last_entry(head, __typeof__(*pos), member);                       \
         &pos->member != (head); pos = list_prev_entry(pos, member))
// Continues after `pos` (which must be a member or, cast, the head).
#define list_for_each_entry_continue(pos, head, member)                               \
    for (pos = list_next_entry(pos, member); &pos->member != (head);                 \
         pos = list_next_entry(pos, member))
// Walks backwards from the record before pos, stopping at the head.
#define list_for_each_entry_continue_reverse(pos, head, member)                       \
    for (pos = list_prev_entry(pos, member); &pos->member != (head);                 \
         pos = list_prev_entry(pos, member))
// Starts at `pos` itself.
#define list_for_each_entry_from(pos, head, member) \
    for (; &pos->member != (head); pos = list_next_entry(pos, member))
// Both the current and the next record are taken before the body, so the body may delete pos but
// not n.
#define list_for_each_entry_safe(pos, n, head, member)                                \
    for (pos = list_first_entry(head, __typeof__(*pos), member),                      \
        n = list_next_entry(pos, member);                                             \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                        \
    for (pos = list_last_entry(head, __typeof__(*pos), member),                       \
        n = list_prev_entry(pos, member);                                             \
         &pos->member != (head); pos = n, n = list_prev_entry(n, member))
// Refetches n from pos, for a body that may have removed the record n held.
#define list_safe_reset_next(pos, n, member) n = list_next_entry(pos, member)
// Every step reads the next link with READ_ONCE, pairing with rcu_assign_pointer in the writers.
#define list_for_each_entry_rcu(pos, head, member)                                    \
    for (pos = list_entry(list_next_rcu(head), __typeof__(*pos), member);             \
         &pos->member != (head);                                                      \
         pos = list_entry(list_next_rcu(&pos->member), __typeof__(*pos), member))

/* ---------------------------------------------------------------------- hlist */

#define HLIST_HEAD_INIT { nullptr }
// An hlist head is just a null first pointer when empty.
#define HLIST_HEAD(name) struct hlist_head name = { nullptr }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

// A null prev_link is the unhashed state hlist_unhashed tests.
static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
    h->next = nullptr;
    h->prev_link = nullptr;
}

static inline bool hlist_unhashed(const struct hlist_node *h)
{
    // Tests prev_link only; hlist_del leaves it poisoned, not null, so only the _init forms make
    // this true again.
    return !h->prev_link;
}

static inline bool hlist_empty(const struct hlist_head *h)
{
    return !READ_ONCE(h->first);
}

// prev_link is either &head->first or the previous node's &next, so the same store unlinks a first
// node and a middle one.
static inline void __hlist_del(struct hlist_node *n)
{
    struct hlist_node *next = n->next;
    struct hlist_node **prev_link = n->prev_link;

    WRITE_ONCE(*prev_link, next);
    if (next)
        next->prev_link = prev_link;
}

static inline void hlist_del(struct hlist_node *n)
{
    __hlist_del(n);
    n->next = (struct hlist_node *)LIST_POISON1;
    n->prev_link = (struct hlist_node **)LIST_POISON2;
}

// An unhashed node is left alone, so calling this twice is harmless.
static inline void hlist_del_init(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

// Example: with chain A on head H, adding N gives H->first == N, N->next == A, A->prev_link ==
// &N->next and N->prev_link == &H->first.
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;

    n->next = first;
    if (first)
        first->prev_link = &n->next;
    WRITE_ONCE(h->first, n);
    n->prev_link = &h->first;
}

// `n` goes in front of `next`, which must be on a chain.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
    // n takes over next's prev_link, then stores itself through it, into either the head's first
    // or the previous node's next.
    n->prev_link = next->prev_link;
    n->next = next;
    next->prev_link = &n->next;
    WRITE_ONCE(*n->prev_link, n);
}

static inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
    // n->next may be null when prev was last, hence the check before updating its prev_link.
    n->next = prev->next;
    WRITE_ONCE(prev->next, n);
    n->prev_link = &prev->next;
    if (n->next)
        n->next->prev_link = &n->next;
}

// A node that looks hashed to hlist_unhashed but is on no chain.
static inline void hlist_add_fake(struct hlist_node *n)
{
    // prev_link points at the node's own next: non-null, so hlist_unhashed is false, yet no chain
    // reaches it; hlist_fake detects this.
    n->prev_link = &n->next;
}

static inline bool hlist_fake(struct hlist_node *h)
{
    return h->prev_link == &h->next;
}

// The whole chain of `old` moves to `h`; `old` becomes empty.
static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *h)
{
    // h's earlier contents are overwritten. The first node's prev_link pointed at old->first and
    // must be moved to &h->first.
    h->first = old->first;
    if (h->first)
        h->first->prev_link = &h->first;
    old->first = nullptr;
}

// n is fully linked before rcu_assign_pointer makes it visible; first's prev_link is updated
// afterwards because readers only follow next.
static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;

    n->next = first;
    n->prev_link = &h->first;
    rcu_assign_pointer(h->first, n);
    if (first)
        first->prev_link = &n->next;
}

static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
    n->prev_link = next->prev_link;
    n->next = next;
    rcu_assign_pointer(*n->prev_link, n);
    next->prev_link = &n->next;
}

static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    n->prev_link = &prev->next;
    rcu_assign_pointer(prev->next, n);
    if (n->next)
        n->next->prev_link = &n->next;
}

// Readers on `n` keep walking through its `next`.
static inline void hlist_del_rcu(struct hlist_node *n)
{
    // next is kept so a reader standing on n can still step forward.
    __hlist_del(n);
    n->prev_link = (struct hlist_node **)LIST_POISON2;
}

// Readers may still follow n's next; setting prev_link to null marks it unhashed without
// poisoning.
static inline void hlist_del_init_rcu(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        n->prev_link = nullptr;
    }
}

// n is linked and published in old's place; old keeps next for readers already on it.
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
    struct hlist_node *next = old->next;

    n->next = next;
    n->prev_link = old->prev_link;
    rcu_assign_pointer(*n->prev_link, n);
    if (next)
        next->prev_link = &n->next;
    old->prev_link = (struct hlist_node **)LIST_POISON2;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// A null node gives a null record; container_of on null would yield a non-null address when the
// member is not at offset zero.
#define hlist_entry_safe(ptr, type, member)                                           \
    ({                                                                                \
        __typeof__(ptr) __p = (ptr);                                                  \
        __p ? hlist_entry(__p, type, member) : (type *)nullptr;                       \
    })
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
// The statement expression saves next and yields true, so the condition both tests pos and saves
// its successor before the body runs.
#define hlist_for_each_safe(pos, n, head) \
    for (pos = (head)->first; pos && ({ n = pos->next; true; }); pos = n)
#define hlist_for_each_entry(pos, head, member)                                       \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;      \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                               \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);             \
         pos && ({ n = pos->member.next; true; });                                    \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))
// Each step reads with READ_ONCE for readers running alongside _rcu writers.
#define hlist_for_each_entry_rcu(pos, head, member)                                   \
    for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*(pos)), member); \
         pos;                                                                         \
         pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))

/* ------------------------------------------------------------ typed C++ walks */

#ifdef __cplusplus

// Range over the records of a list.  The link after the current one is read
// before the loop body runs only in the _safe form; the plain form follows the
// current record's link after the body.
template <typename T, bool Reverse = false> struct list_entry_range {
    // head is the list head and offset the byte offset of the link within T.
    struct list_head *head;
    size_t offset;

    struct iterator {
        struct list_head *pos;
        size_t offset;
        // The record is found by stepping back offset bytes from its link.
        T *operator*() const { return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - offset); }
        iterator &operator++()
        {
            // Reads the current link after the body, so the body must not delete the current
            // record.
            pos = Reverse ? pos->prev : pos->next;
            return *this;
        }
        // Only != is defined, which is all a range-based for loop needs.
        bool operator!=(const iterator &o) const { return pos != o.pos; }
    };

    // On an empty list begin and end are both the head, so the loop body never runs.
    iterator begin() const { return { Reverse ? head->prev : head->next, offset }; }
    iterator end() const { return { head, offset }; }
};

template <typename T, bool Reverse = false> struct list_entry_range_safe {
    struct list_head *head;
    size_t offset;

    struct iterator {
        struct list_head *pos, *n;
        size_t offset;
        T *operator*() const { return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - offset); }
        iterator &operator++()
        {
            // Moves to the saved link and reads its successor now, before the next body runs, so
            // the body may unlink the current record.
            pos = n;
            n = Reverse ? pos->prev : pos->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos != o.pos; }
    };

    iterator begin() const
    {
        struct list_head *first = Reverse ? head->prev : head->next;
        // On an empty list first is the head, which also ends the loop before any record is
        // reached.
        return { first, Reverse ? first->prev : first->next, offset };
    }
    // Iterators compare only pos, so end's null n is never read.
    iterator end() const { return { head, nullptr, offset }; }
};

template <typename T> static inline list_entry_range<T> list_entries(struct list_head *head,
                                                                     struct list_head T::*member)
{
    // member_offset turns the member pointer into the byte offset the range subtracts.
    return { head, member_offset(member) };
}

template <typename T>
static inline list_entry_range<T, true> list_entries_reverse(struct list_head *head,
                                                             struct list_head T::*member)
{
    return { head, member_offset(member) };
}

template <typename T>
static inline list_entry_range_safe<T> list_entries_safe(struct list_head *head,
                                                         struct list_head T::*member)
{
    return { head, member_offset(member) };
}

template <typename T>
static inline list_entry_range_safe<T, true> list_entries_safe_reverse(struct list_head *head,
                                                                       struct list_head T::*member)
{
    return { head, member_offset(member) };
}

template <typename T>
static inline T *list_first_or_null(struct list_head *head, struct list_head T::*member)
{
    struct list_head *pos = READ_ONCE(head->next);
    // READ_ONCE pairs with the WRITE_ONCE stores of next in the writers.
    return pos != head ? container_of_member(pos, member) : nullptr;
}

template <typename T>
static inline T *list_last_or_null(struct list_head *head, struct list_head T::*member)
{
    // Plain read of prev; unlike next, prev is not written with WRITE_ONCE here.
    struct list_head *pos = head->prev;
    return pos != head ? container_of_member(pos, member) : nullptr;
}

// The record after `obj` on the list headed by `head`, or nullptr at the end.
template <typename T>
static inline T *list_next_or_null(T *obj, struct list_head *head, struct list_head T::*member)
{
    // obj must be on the list headed by head; a next equal to head means obj was the last record.
    struct list_head *pos = (obj->*member).next;
    return pos != head ? container_of_member(pos, member) : nullptr;
}

template <typename T>
static inline chain_entry_range<struct hlist_node, T, false> hlist_entries(struct hlist_head *head,
                                                        struct hlist_node T::*member)
{
    // The range starts from the chain's first node; an empty chain gives a null start.
    return { head->first, member_offset(member) };
}

template <typename T>
static inline chain_entry_range<struct hlist_node, T, true> hlist_entries_safe(struct hlist_head *head,
                                                            struct hlist_node T::*member)
{
    return { head->first, member_offset(member) };
}

#endif
