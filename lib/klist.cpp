// Reference-counted lists.  A node's reference count starts at 1, the list's
// own reference; iterators add one while they stand on it.  Deleting marks
// the node dead and drops the list's reference; whoever drops the last one
// unlinks the node, wakes its removers and calls the list's put callback.
//
// Lock order: a klist's lock, then klist_remove_lock (taken with interrupts
// off).  The get and put callbacks run with neither held.
#include <asm/barrier.h>
#include <karvo/atomic.h>
#include <karvo/bug.h>
#include <karvo/klist.h>
#include <karvo/sched.h>

extern "C" {
DEFINE_SPINLOCK(klist_remove_lock);
LIST_HEAD(klist_remove_waiters);
}

namespace {

constexpr uintptr_t KNODE_DEAD = 1;

inline struct klist *knode_klist(const struct klist_node *n)
{
    return (struct klist *)((uintptr_t)n->owner & ~KNODE_DEAD);
}

inline bool knode_dead(const struct klist_node *n)
{
    return (uintptr_t)n->owner & KNODE_DEAD;
}

inline void knode_set_klist(struct klist_node *n, struct klist *k)
{
    n->owner = k;
    // The mark shares the pointer's low bit: a klist must be aligned.
    WARN_ON(knode_dead(n));
}

inline void knode_kill(struct klist_node *n)
{
    // Killing twice would drop the list's reference twice.
    WARN_ON(knode_dead(n));
    n->owner = (void *)((uintptr_t)n->owner | KNODE_DEAD);
}

inline struct klist_node *to_klist_node(struct list_head *link)
{
    return container_of(link, struct klist_node, link);
}

inline void ref_get(struct klist_node *n)
{
    int now = atomic_inc_return(&n->ref);
    WARN_ON_ONCE(now < 2);
}

// Takes a reference unless the count already reached zero (the node is
// being released): iterators start here without the list's lock.
inline bool ref_get_unless_zero(struct klist_node *n)
{
    int old = atomic_read(&n->ref);
    for (;;) {
        if (old == 0)
            return false;
        int seen = atomic_cmpxchg(&n->ref, old, old + 1);
        if (seen == old)
            return true;
        old = seen;
    }
}

void wake_removers(struct klist_node *n)
{
    unsigned long flags;
    spin_lock_irqsave(&klist_remove_lock, flags);
    for (struct klist_waiter *w : list_entries_safe(&klist_remove_waiters, &klist_waiter::list)) {
        if (w->node != n)
            continue;
        // Once woken is set the waiter may return and its record (on its
        // stack) be reused: nothing of it is read afterwards.
        struct task_struct *task = w->task;
        list_del(&w->list);
        WRITE_ONCE(w->woken, 1);
        smp_mb();
        wake_up_process(task);
    }
    spin_unlock_irqrestore(&klist_remove_lock, flags);
}

// Drops one reference with the klist's lock held; true when it was the last
// and the node is now off the list.
bool put_locked(struct klist_node *n)
{
    if (!atomic_dec_and_test(&n->ref))
        return false;
    WARN_ON(!knode_dead(n));
    list_del(&n->link);
    wake_removers(n);
    n->owner = nullptr;
    return true;
}

void klist_put(struct klist_node *n, bool kill)
{
    struct klist *k = knode_klist(n);
    void (*put)(struct klist_node *) = k->put;

    spin_lock(&k->lock);
    if (kill)
        knode_kill(n);
    if (!put_locked(n))
        put = nullptr;
    spin_unlock(&k->lock);
    if (put)
        put(n);
}

void klist_node_init(struct klist *k, struct klist_node *n)
{
    INIT_LIST_HEAD(&n->link);
    atomic_set(&n->ref, 1);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

enum class direction { forward, backward };

struct klist_node *step(struct klist_iter *i, direction dir)
{
    struct klist *k = i->klist;
    struct list_head *const head = &k->list;
    struct klist_node *last = i->cur;
    void (*put)(struct klist_node *) = k->put;
    struct list_head *pos;

    spin_lock(&k->lock);

    if (last) {
        // Read the neighbour first: dropping the reference may unlink `last`.
        pos = dir == direction::forward ? last->link.next : last->link.prev;
        if (!put_locked(last))
            put = nullptr;
    } else {
        pos = dir == direction::forward ? head->next : head->prev;
    }

    i->cur = nullptr;
    for (; pos != head; pos = dir == direction::forward ? pos->next : pos->prev) {
        struct klist_node *n = to_klist_node(pos);
        if (knode_dead(n))
            continue;
        ref_get(n);
        i->cur = n;
        break;
    }

    spin_unlock(&k->lock);

    if (put && last)
        put(last);
    return i->cur;
}

} // namespace

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->lock);
    k->get = get;
    k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    spin_lock(&k->lock);
    list_add(&n->link, &k->list);
    spin_unlock(&k->lock);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    spin_lock(&k->lock);
    list_add_tail(&n->link, &k->list);
    spin_unlock(&k->lock);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);

    klist_node_init(k, n);
    spin_lock(&k->lock);
    list_add(&n->link, &pos->link);
    spin_unlock(&k->lock);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);

    klist_node_init(k, n);
    spin_lock(&k->lock);
    list_add_tail(&n->link, &pos->link);
    spin_unlock(&k->lock);
}

void klist_del(struct klist_node *n)
{
    klist_put(n, true);
}

void klist_remove(struct klist_node *n)
{
    struct klist_waiter waiter;

    waiter.node = n;
    waiter.task = current;
    waiter.woken = 0;

    unsigned long flags;
    spin_lock_irqsave(&klist_remove_lock, flags);
    list_add(&waiter.list, &klist_remove_waiters);
    spin_unlock_irqrestore(&klist_remove_lock, flags);

    klist_del(n);

    // The state is set before woken is tested, so a wake-up between the two
    // makes schedule return at once instead of being lost.
    for (;;) {
        set_current_state(STATE_UNINTERRUPTIBLE);
        if (READ_ONCE(waiter.woken))
            break;
        schedule();
    }
    __set_current_state(STATE_RUNNING);
}

bool klist_node_attached(struct klist_node *n)
{
    return n->owner != nullptr;
}

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
    i->klist = k;
    i->cur = nullptr;
    if (n && ref_get_unless_zero(n))
        i->cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i)
{
    klist_iter_init_node(k, i, nullptr);
}

void klist_iter_exit(struct klist_iter *i)
{
    if (i->cur) {
        klist_put(i->cur, false);
        i->cur = nullptr;
    }
}

struct klist_node *klist_next(struct klist_iter *i)
{
    return step(i, direction::forward);
}

struct klist_node *klist_prev(struct klist_iter *i)
{
    return step(i, direction::backward);
}

} // extern "C"
