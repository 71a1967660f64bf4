#pragma once
// Priority-inheritance mutexes.  While a task waits for one, the owner runs
// at least at the waiter's priority (or with its deadline), and the boost
// follows the chain of owners that are blocked on further such locks.
// Waiters are served by priority, equal ones in arrival order.
//
// Lock order: a lock's wait_lock, then tasks' pi_lock, one at a time (the
// waiter's task, then the owner).  Both are taken with interrupts off.
#include <karvo/compiler.h>
#include <karvo/rbtree.h>
#include <karvo/sched.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

// `owner` bit 0: waiters exist or one is about to queue, so a release must
// take the slow path.  `owner` == 1 (no task, bit set): free, reserved for
// the woken top waiter.
#define RT_MUTEX_HAS_WAITERS 1ul

struct rt_mutex {
    raw_spinlock_t wait_lock;
    struct rb_root waiters;                // rt_mutex_waiter records by priority
    struct rb_node *waiters_leftmost;      // the top waiter's node
    struct task_struct *owner;             // with RT_MUTEX_HAS_WAITERS in bit 0
};

// On the waiting task's stack, or in the futex code's records.  An empty
// node has its parent pointing at itself.
struct rt_mutex_waiter {
    struct rb_node tree_entry;    // in the lock's waiters
    struct rb_node pi_tree_entry; // in the owner's pi_waiters while the lock's top waiter
    struct task_struct *task;
    struct rt_mutex *lock;
    int prio;                     // the task's priority when (re)queued
};

#define __RT_MUTEX_INITIALIZER(name) { __RAW_SPIN_LOCK_UNLOCKED, RB_ROOT, nullptr, nullptr }
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

__BEGIN_DECLS
// The chain walk's limit; the "max_lock_depth" tunable.
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
void rt_mutex_destroy(struct rt_mutex *lock);

void rt_mutex_lock(struct rt_mutex *lock);
// 0, -EINTR or -EDEADLK.
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
// 0, -EINTR, -ETIMEDOUT or -EDEADLK; `timeout` is armed by the call (null: none).
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
// 1 taken, 0 not.
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

// What the scheduler reads for effective priorities.
int rt_mutex_getprio(struct task_struct *task);
int rt_mutex_get_effective_prio(struct task_struct *task, int newprio);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
void rt_mutex_adjust_prio(struct task_struct *task);
// Propagates a blocked task's changed priority along its chain.
void rt_mutex_adjust_pi(struct task_struct *task);

// Proxy locking for the priority-inheritance futexes.
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                              struct task_struct *task);
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
                               struct rt_mutex_waiter *waiter);
int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
// 1 when the caller must drop its boost after waking the queue.
bool rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wqh);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);
__END_DECLS

static inline void rt_mutex_init(struct rt_mutex *lock)
{
    __rt_mutex_init(lock, nullptr);
}

// The owning task without the has-waiters bit; null when free (or
// reserved for a woken top waiter).
static inline struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
    return (struct task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_is_locked(struct rt_mutex *lock)
{
    return READ_ONCE(lock->owner) != nullptr;
}

// A new task owns no rt_mutex and waits for none, whatever its parent does.
static inline void rt_mutex_init_task(struct task_struct *p)
{
    raw_spin_lock_init(&p->pi_lock);
    p->pi_waiters = RB_ROOT;
    p->pi_waiters_leftmost = nullptr;
    p->pi_blocked_on = nullptr;
}
