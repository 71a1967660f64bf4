// Priority-inheritance mutexes.
//
// `owner` changes by compare-and-exchange only while the has-waiters bit is
// clear; with the bit set it changes only under wait_lock.  A lock's top
// waiter is also queued on the owner's pi_waiters, whose top entry gives the
// owner's effective priority.  The chain walk holds at most one task's
// pi_lock and one lock's wait_lock at a time, takes the wait_lock second
// only by trylock, and keeps each task of the chain alive by a reference
// while its locks are dropped.
#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/current.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rbtree.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>

extern "C" {
int max_lock_depth = 1024;
// The timer code's; a timed lock in an image without it times out at once.
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode) __weak;
int hrtimer_cancel(struct hrtimer *timer) __weak;
}

namespace {

enum class chain_walk { minimal, full };

inline bool dl_prio(int prio)
{
    return prio < 0;
}

inline struct task_struct *owner_of(struct rt_mutex *lock)
{
    return (struct task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}

inline bool has_waiters(struct rt_mutex *lock)
{
    return !RB_EMPTY_ROOT(&lock->waiters);
}

inline struct rt_mutex_waiter *top_waiter(struct rt_mutex *lock)
{
    return rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
}

inline bool task_has_pi_waiters(struct task_struct *p)
{
    return !RB_EMPTY_ROOT(&p->pi_waiters);
}

inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
    return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

inline struct rt_mutex *task_blocked_on_lock(struct task_struct *p)
{
    return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

inline bool owner_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *val)
{
    return cmpxchg(&lock->owner, old, val) == old;
}

// Set with the has-waiters bit exactly when waiters remain.
void set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
    unsigned long val = (unsigned long)owner;
    if (has_waiters(lock))
        val |= RT_MUTEX_HAS_WAITERS;
    WRITE_ONCE(lock->owner, (struct task_struct *)val);
}

// From here on no fast path can change `owner`.
void mark_waiters(struct rt_mutex *lock)
{
    for (;;) {
        struct task_struct *owner = READ_ONCE(lock->owner);
        auto *val = (struct task_struct *)((unsigned long)owner | RT_MUTEX_HAS_WAITERS);
        if (owner_cmpxchg(lock, owner, val))
            return;
    }
}

inline void clear_waiters_bit(struct rt_mutex *lock)
{
    WRITE_ONCE(lock->owner, (struct task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS));
}

// A waiter that gave up may leave the bit set with nobody queued.
void fixup_waiters_bit(struct rt_mutex *lock)
{
    unsigned long owner = (unsigned long)READ_ONCE(lock->owner);
    if (!has_waiters(lock) && (owner & RT_MUTEX_HAS_WAITERS))
        clear_waiters_bit(lock);
}

// Lower priority numbers go left; two deadline waiters by earlier deadline.
// Equal waiters keep their arrival order: a new one goes right.
bool waiter_less(struct rt_mutex_waiter *a, struct rt_mutex_waiter *b)
{
    if (a->prio < b->prio)
        return true;
    if (dl_prio(a->prio) && a->prio == b->prio)
        return (s64)(a->task->dl.deadline - b->task->dl.deadline) < 0;
    return false;
}

// `pi`: the tree is a task's pi_waiters, linked through pi_tree_entry.
inline struct rt_mutex_waiter *node_waiter(struct rb_node *n, bool pi)
{
    return pi ? rb_entry(n, struct rt_mutex_waiter, pi_tree_entry) : rb_entry(n, struct rt_mutex_waiter, tree_entry);
}

void tree_insert(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *w, bool pi)
{
    struct rb_node *node = pi ? &w->pi_tree_entry : &w->tree_entry;
    struct rb_node **link = &root->node, *parent = nullptr;
    bool left = true;
    while (*link) {
        parent = *link;
        if (waiter_less(w, node_waiter(parent, pi))) {
            link = &parent->left;
        } else {
            link = &parent->right;
            left = false;
        }
    }
    if (left)
        *leftmost = node;
    rb_link_node(node, parent, link);
    rb_insert_color(node, root);
}

void tree_remove(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return;
    if (*leftmost == node)
        *leftmost = rb_next(node);
    rb_erase(node, root);
    RB_CLEAR_NODE(node);
}

void enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *w)
{
    tree_insert(&lock->waiters, &lock->waiters_leftmost, w, false);
}

void dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *w)
{
    tree_remove(&lock->waiters, &lock->waiters_leftmost, &w->tree_entry);
}

void enqueue_pi(struct task_struct *p, struct rt_mutex_waiter *w)
{
    tree_insert(&p->pi_waiters, &p->pi_waiters_leftmost, w, true);
}

void dequeue_pi(struct task_struct *p, struct rt_mutex_waiter *w)
{
    tree_remove(&p->pi_waiters, &p->pi_waiters_leftmost, &w->pi_tree_entry);
}

// The priority rule, with p's pi_lock held.  A negative (deadline) priority
// is always passed on: the donor's deadline may need refreshing.
void adjust_prio_locked(struct task_struct *p)
{
    int prio = rt_mutex_getprio(p);
    if (p->prio == prio && !dl_prio(prio))
        return;
    if (likely(rt_mutex_setprio))
        rt_mutex_setprio(p, prio);
    else
        pr_warn_once("rtmutex: rt_mutex_setprio is not in this image yet, no boost\n");
}

inline void task_get(struct task_struct *p)
{
    if (get_task_struct)
        get_task_struct(p);
}

inline void task_put(struct task_struct *p)
{
    if (put_task_struct)
        put_task_struct(p);
}

inline void wake_task(struct task_struct *p)
{
    if (likely(wake_up_process))
        (void)wake_up_process(p);
    else
        pr_warn_once("rtmutex: wake_up_process is not in this image yet, wake-up dropped\n");
}

void depth_warning(struct task_struct *top_task)
{
    // Once for each value of the limit.
    static int warned_for;
    if (warned_for == max_lock_depth)
        return;
    warned_for = max_lock_depth;
    printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
           task_pid_nr ? task_pid_nr(top_task) : top_task->pid);
}

// Walks from `task`, which holds `orig_lock` or is blocked towards it, along
// the locks the owners wait for, requeueing each waiter at its task's new
// priority and boosting or de-boosting the next owner.  The caller's
// reference on `task` is dropped here.
int adjust_prio_chain(struct task_struct *task, chain_walk mode, struct rt_mutex *orig_lock,
                      struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter,
                      struct task_struct *top_task) __no_thread_safety_analysis
{
    struct rt_mutex_waiter *known_top = orig_waiter;
    bool detect = mode == chain_walk::full;
    bool requeue = true;
    int depth = 0;
    int ret = 0;

again:
    if (++depth > max_lock_depth) {
        depth_warning(top_task);
        task_put(task);
        return -EDEADLK;
    }
retry:
    raw_spin_lock_irq(&task->pi_lock);
    {
        struct rt_mutex_waiter *waiter = task->pi_blocked_on;
        if (!waiter)
            goto out_unlock_pi;
        // The lock we started from was released meanwhile: nothing to do.
        if (orig_waiter && !owner_of(orig_lock))
            goto out_unlock_pi;
        // The task moved on to another lock since the previous step.
        if (next_lock != waiter->lock)
            goto out_unlock_pi;
        if (known_top) {
            if (!task_has_pi_waiters(task))
                goto out_unlock_pi;
            if (known_top != task_top_pi_waiter(task)) {
                if (!detect)
                    goto out_unlock_pi;
                requeue = false;
                goto take_lock;
            }
        }
        if (waiter->prio == task->prio) {
            if (!detect)
                goto out_unlock_pi;
            requeue = false;
        }

    take_lock:
        struct rt_mutex *lock = waiter->lock;
        if (!raw_spin_trylock(&lock->wait_lock)) {
            raw_spin_unlock_irq(&task->pi_lock);
            barrier();
            goto retry;
        }

        if (lock == orig_lock || owner_of(lock) == top_task) {
            raw_spin_unlock(&lock->wait_lock);
            ret = -EDEADLK;
            goto out_unlock_pi;
        }

        if (!requeue) {
            raw_spin_unlock(&task->pi_lock);
            task_put(task);
            if (!owner_of(lock)) {
                raw_spin_unlock_irq(&lock->wait_lock);
                return 0;
            }
            task = owner_of(lock);
            task_get(task);
            raw_spin_lock(&task->pi_lock);
            next_lock = task_blocked_on_lock(task);
            known_top = top_waiter(lock);
            raw_spin_unlock(&task->pi_lock);
            raw_spin_unlock_irq(&lock->wait_lock);
            if (!next_lock)
                goto out_put_task;
            goto again;
        }

        struct rt_mutex_waiter *prerequeue_top = top_waiter(lock);
        dequeue(lock, waiter);
        waiter->prio = task->prio;
        enqueue(lock, waiter);
        raw_spin_unlock(&task->pi_lock);
        task_put(task);

        if (!owner_of(lock)) {
            // Released to a woken top waiter: if the top changed, the new
            // one must compete for it.
            if (prerequeue_top != top_waiter(lock))
                wake_task(top_waiter(lock)->task);
            raw_spin_unlock_irq(&lock->wait_lock);
            return 0;
        }

        task = owner_of(lock);
        task_get(task);
        raw_spin_lock(&task->pi_lock);
        if (waiter == top_waiter(lock)) {
            // The requeued waiter is the top now: boost.
            dequeue_pi(task, prerequeue_top);
            enqueue_pi(task, waiter);
            adjust_prio_locked(task);
        } else if (prerequeue_top == waiter) {
            // It was the top and is no more: de-boost, and carry the new
            // top waiter on down the chain.
            dequeue_pi(task, waiter);
            waiter = top_waiter(lock);
            enqueue_pi(task, waiter);
            adjust_prio_locked(task);
        }
        next_lock = task_blocked_on_lock(task);
        known_top = top_waiter(lock);
        raw_spin_unlock(&task->pi_lock);
        raw_spin_unlock_irq(&lock->wait_lock);

        if (!next_lock)
            goto out_put_task;
        if (!detect && waiter != known_top)
            goto out_put_task;
        goto again;
    }

out_unlock_pi:
    raw_spin_unlock_irq(&task->pi_lock);
out_put_task:
    task_put(task);
    return ret;
}

// With wait_lock held.  Without a waiter the task may steal the lock from a
// woken top waiter only with a strictly higher priority.
bool try_to_take(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
    __no_thread_safety_analysis
{
    mark_waiters(lock);
    if (owner_of(lock))
        return false;
    if (waiter) {
        if (waiter != top_waiter(lock))
            return false;
        dequeue(lock, waiter);
    } else if (has_waiters(lock)) {
        if (task->prio >= top_waiter(lock)->prio)
            return false;
    } else {
        set_owner(lock, task);
        return true;
    }
    raw_spin_lock(&task->pi_lock);
    task->pi_blocked_on = nullptr;
    if (has_waiters(lock))
        enqueue_pi(task, top_waiter(lock));
    raw_spin_unlock(&task->pi_lock);
    set_owner(lock, task);
    return true;
}

// With wait_lock held and interrupts off; it may drop and retake both for
// the chain walk.
int task_blocks_on(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
                   chain_walk mode) __no_thread_safety_analysis
{
    struct task_struct *owner = owner_of(lock);
    if (owner == task)
        return -EDEADLK;

    raw_spin_lock(&task->pi_lock);
    adjust_prio_locked(task);
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    struct rt_mutex_waiter *prev_top = has_waiters(lock) ? top_waiter(lock) : waiter;
    enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    raw_spin_unlock(&task->pi_lock);

    if (!owner)
        return 0;

    bool walk = false;
    raw_spin_lock(&owner->pi_lock);
    if (waiter == top_waiter(lock)) {
        dequeue_pi(owner, prev_top);
        enqueue_pi(owner, waiter);
        adjust_prio_locked(owner);
        if (owner->pi_blocked_on)
            walk = true;
    } else if (mode == chain_walk::full) {
        walk = true;
    }
    struct rt_mutex *next_lock = task_blocked_on_lock(owner);
    raw_spin_unlock(&owner->pi_lock);

    if (!walk || !next_lock)
        return 0;

    task_get(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    int res = adjust_prio_chain(owner, mode, lock, next_lock, waiter, task);
    raw_spin_lock_irq(&lock->wait_lock);
    return res;
}

// With wait_lock held and interrupts off.
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) __no_thread_safety_analysis
{
    bool was_top = waiter == top_waiter(lock);
    struct task_struct *owner = owner_of(lock);

    raw_spin_lock(&waiter->task->pi_lock);
    dequeue(lock, waiter);
    waiter->task->pi_blocked_on = nullptr;
    raw_spin_unlock(&waiter->task->pi_lock);

    if (!owner || !was_top)
        return;

    raw_spin_lock(&owner->pi_lock);
    dequeue_pi(owner, waiter);
    if (has_waiters(lock))
        enqueue_pi(owner, top_waiter(lock));
    adjust_prio_locked(owner);
    struct rt_mutex *next_lock = task_blocked_on_lock(owner);
    raw_spin_unlock(&owner->pi_lock);

    if (!next_lock)
        return;
    task_get(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    (void)adjust_prio_chain(owner, chain_walk::minimal, lock, next_lock, nullptr, current);
    raw_spin_lock_irq(&lock->wait_lock);
}

void sleep_once(void)
{
    if (likely(schedule)) {
        schedule();
        return;
    }
    pr_warn_once("rtmutex: schedule is not in this image yet, contended locks spin\n");
    __set_current_state(STATE_RUNNING);
}

// A sleeper's expiry clears its task.  Without the timer code it can never
// fire, so a timed wait that would sleep counts as timed out.
bool timed_out(struct hrtimer_sleeper *timeout)
{
    if (likely(hrtimer_start_range_ns))
        return !READ_ONCE(timeout->task);
    pr_warn_once("rtmutex: the timers are not in this image yet, timed locks time out\n");
    return true;
}

// The wait loop, entered with wait_lock held, interrupts off and the task
// state set; returns the same way with the task running.  A time-out wins
// over a signal when both are there.
int slowlock_wait(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
                  struct rt_mutex_waiter *waiter) __no_thread_safety_analysis
{
    int ret = 0;
    for (;;) {
        if (try_to_take(lock, current, waiter))
            break;
        if (state == STATE_INTERRUPTIBLE) {
            if (timeout && timed_out(timeout)) {
                ret = -ETIMEDOUT;
                break;
            }
            if (signal_pending(current)) {
                ret = -EINTR;
                break;
            }
        }
        raw_spin_unlock_irq(&lock->wait_lock);
        sleep_once();
        raw_spin_lock_irq(&lock->wait_lock);
        set_current_state(state);
    }
    __set_current_state(STATE_RUNNING);
    return ret;
}

int slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout, chain_walk mode)
    __no_thread_safety_analysis
{
    struct rt_mutex_waiter waiter = {};
    RB_CLEAR_NODE(&waiter.tree_entry);
    RB_CLEAR_NODE(&waiter.pi_tree_entry);

    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    if (try_to_take(lock, current, nullptr)) {
        raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
        return 0;
    }
    set_current_state(state);
    // The sleeper carries its absolute expiry range; the lock arms it.
    if (timeout && hrtimer_start_range_ns)
        hrtimer_start_range_ns(&timeout->timer, hrtimer_get_softexpires(&timeout->timer),
                               (u64)(hrtimer_get_expires(&timeout->timer) - hrtimer_get_softexpires(&timeout->timer)),
                               HRTIMER_MODE_ABS);
    int ret = task_blocks_on(lock, &waiter, current, mode);
    if (likely(!ret))
        ret = slowlock_wait(lock, state, timeout, &waiter);
    if (unlikely(ret)) {
        __set_current_state(STATE_RUNNING);
        if (has_waiters(lock))
            remove_waiter(lock, &waiter);
    }
    fixup_waiters_bit(lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (timeout && hrtimer_cancel)
        hrtimer_cancel(&timeout->timer);
    return ret;
}

// rt_mutex_lock has no result to report a deadlock with, and must not
// return as if it held the lock: it says so once, with the chain of owners
// it found, and stays blocked for good.
__noreturn void deadlock_stop(struct rt_mutex *lock) __no_thread_safety_analysis
{
    static bool reported;
    if (!reported) {
        reported = true;
        WARN(1, "rtmutex deadlock detected\n");
        printk(KERN_WARNING "%s/%d is blocked on lock %p for good; the lock chain:\n", current->comm,
               current->pid, lock);
        struct rt_mutex *l = lock;
        for (int i = 0; l && i < 16; i++) {
            unsigned long flags;
            raw_spin_lock_irqsave(&l->wait_lock, flags);
            struct task_struct *owner = owner_of(l);
            struct rt_mutex *next = nullptr;
            if (owner) {
                task_get(owner);
                raw_spin_lock(&owner->pi_lock);
                next = task_blocked_on_lock(owner);
                raw_spin_unlock(&owner->pi_lock);
            }
            raw_spin_unlock_irqrestore(&l->wait_lock, flags);
            if (!owner) {
                printk(KERN_WARNING "  lock %p has no owner\n", l);
                break;
            }
            printk(KERN_WARNING "  lock %p is held by %s/%d%s\n", l, owner->comm, owner->pid,
                   next ? ", which waits for" : "");
            task_put(owner);
            if (next == lock) {
                printk(KERN_WARNING "  lock %p: the chain is a cycle\n", next);
                break;
            }
            l = next;
        }
    }
    for (;;) {
        set_current_state(STATE_UNINTERRUPTIBLE);
        sleep_once();
    }
}

inline bool fast_lock(struct rt_mutex *lock)
{
    if (owner_cmpxchg(lock, nullptr, current)) {
        smp_llsc_mb();
        return true;
    }
    return false;
}

inline bool fast_unlock(struct rt_mutex *lock)
{
    smp_mb__before_llsc();
    return owner_cmpxchg(lock, current, nullptr);
}

// Returns true when a waiter was handed the lock and the caller must drop
// its boost after waking the queue.
bool slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q) __no_thread_safety_analysis
{
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    while (!has_waiters(lock)) {
        clear_waiters_bit(lock);
        raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
        // A waiter arriving now sets the bit again and fails this.
        if (owner_cmpxchg(lock, current, nullptr))
            return false;
        raw_spin_lock_irqsave(&lock->wait_lock, flags);
    }
    raw_spin_lock(&current->pi_lock);
    struct rt_mutex_waiter *w = top_waiter(lock);
    dequeue_pi(current, w);
    // Free but reserved: fast lockers fail and compete in the slow path,
    // where the woken top waiter wins unless a strictly higher task comes.
    WRITE_ONCE(lock->owner, (struct task_struct *)RT_MUTEX_HAS_WAITERS);
    raw_spin_unlock(&current->pi_lock);
    if (likely(wake_q_add))
        wake_q_add(wake_q, w->task);
    else
        pr_warn_once("rtmutex: the wake queues are not in this image yet, wake-up dropped\n");
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return true;
}

void adjust_prio(struct task_struct *p) __no_thread_safety_analysis
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    adjust_prio_locked(p);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

} // namespace

extern "C" {

void __rt_mutex_init(struct rt_mutex *lock, const char *name)
{
    raw_spin_lock_init(&lock->wait_lock);
    lock->waiters = RB_ROOT;
    lock->waiters_leftmost = nullptr;
    lock->owner = nullptr;
}

void rt_mutex_destroy(struct rt_mutex *lock)
{
    WARN_ON(READ_ONCE(lock->owner) != nullptr);
}

void rt_mutex_lock(struct rt_mutex *lock)
{
    if (likely(fast_lock(lock)))
        return;
    if (unlikely(slowlock(lock, STATE_UNINTERRUPTIBLE, nullptr, chain_walk::minimal) == -EDEADLK))
        deadlock_stop(lock);
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
    if (likely(fast_lock(lock)))
        return 0;
    return slowlock(lock, STATE_INTERRUPTIBLE, nullptr, chain_walk::minimal);
}

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
    if (likely(fast_lock(lock)))
        return 0;
    return slowlock(lock, STATE_INTERRUPTIBLE, timeout, chain_walk::minimal);
}

int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
    return slowlock(lock, STATE_INTERRUPTIBLE, timeout, chain_walk::full);
}

int rt_mutex_trylock(struct rt_mutex *lock) __no_thread_safety_analysis
{
    if (WARN_ON_ONCE(in_irq() || in_nmi() || in_serving_softirq()))
        return 0;
    if (likely(fast_lock(lock)))
        return 1;
    if (owner_of(lock))
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    bool ret = try_to_take(lock, current, nullptr);
    fixup_waiters_bit(lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
    if (likely(fast_unlock(lock)))
        return;
    DEFINE_WAKE_Q(wake_q);
    bool deboost = slowunlock(lock, &wake_q);
    if (likely(wake_up_q))
        wake_up_q(&wake_q);
    if (deboost)
        adjust_prio(current);
}

bool rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wqh)
{
    if (likely(fast_unlock(lock)))
        return false;
    return slowunlock(lock, wqh);
}

int rt_mutex_getprio(struct task_struct *task)
{
    if (likely(!task_has_pi_waiters(task)))
        return task->normal_prio;
    int top = task_top_pi_waiter(task)->prio;
    return top < task->normal_prio ? top : task->normal_prio;
}

int rt_mutex_get_effective_prio(struct task_struct *task, int newprio)
{
    if (!task_has_pi_waiters(task))
        return newprio;
    int top = task_top_pi_waiter(task)->task->prio;
    return top <= newprio ? top : newprio;
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task)
{
    if (likely(!task_has_pi_waiters(task)))
        return nullptr;
    return task_top_pi_waiter(task)->task;
}

void rt_mutex_adjust_prio(struct task_struct *task)
{
    adjust_prio(task);
}

void rt_mutex_adjust_pi(struct task_struct *task) __no_thread_safety_analysis
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    struct rt_mutex_waiter *waiter = task->pi_blocked_on;
    if (!waiter || (waiter->prio == task->prio && !dl_prio(task->prio))) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    struct rt_mutex *next_lock = waiter->lock;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    task_get(task);
    (void)adjust_prio_chain(task, chain_walk::minimal, nullptr, next_lock, nullptr, task);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
    __rt_mutex_init(lock, nullptr);
    set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
    WRITE_ONCE(lock->owner, (struct task_struct *)(has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0));
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                              struct task_struct *task) __no_thread_safety_analysis
{
    raw_spin_lock_irq(&lock->wait_lock);
    if (try_to_take(lock, task, nullptr)) {
        raw_spin_unlock_irq(&lock->wait_lock);
        return 1;
    }
    int ret = task_blocks_on(lock, waiter, task, chain_walk::full);
    // The lock lost its owner meanwhile: the waiter will be woken for it.
    if (ret && !owner_of(lock))
        ret = 0;
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    raw_spin_unlock_irq(&lock->wait_lock);
    return ret;
}

int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
                               struct rt_mutex_waiter *waiter) __no_thread_safety_analysis
{
    raw_spin_lock_irq(&lock->wait_lock);
    set_current_state(STATE_INTERRUPTIBLE);
    int ret = slowlock_wait(lock, STATE_INTERRUPTIBLE, to, waiter);
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    fixup_waiters_bit(lock);
    raw_spin_unlock_irq(&lock->wait_lock);
    return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
    if (!has_waiters(lock))
        return nullptr;
    return top_waiter(lock)->task;
}

} // extern "C"
