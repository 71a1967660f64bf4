#pragma once
// Wait queues: a task sleeps on a queue head until the condition it waits for
// holds; whoever changes the condition wakes the queue.  Each entry carries
// its own wake function, so the one walk over a queue serves plain wake-ups,
// entries that remove themselves, poll callbacks and filtered bit waits.
//
// Sleep protocol: queue the entry and set the task state (the prepare calls
// do both, with a full barrier), test the condition, sleep, repeat; the waker
// stores the condition first and wakes after.  Either the sleeper sees the
// condition or the waker finds it queued with its state set.
#include <asm/barrier.h>
#include <asm/current.h>
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct task_struct;
struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);

// Counted against the budget of a wake-up.
#define WAIT_FLAG_EXCLUSIVE 0x01
// Set by woken_wake_function, consumed by wait_woken.
#define WAIT_FLAG_WOKEN 0x02

// Usually on the sleeper's stack.  An entry that is not queued has `node`
// linked to itself both ways; that is the only test for being queued.
struct wait_queue_entry {
    unsigned int flags;
    void *private_data; // the task to wake, for every wake function of this file
    wait_queue_func_t wake_fn;
    struct list_head node;
};
typedef struct wait_queue_entry wait_queue_entry_t;

// Non-exclusive entries go in at the front, exclusive ones at the back, so a
// walk from the front meets every non-exclusive waiter first.  The lock is
// taken with interrupts saved and disabled: queues are woken from interrupts.
struct wait_queue_head {
    spinlock_t lock;
    struct list_head waiters;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).waiters) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// Wake-up modes: the task states that may be woken.
#define WAKE_MODE_INTERRUPTIBLE 1
#define WAKE_MODE_NORMAL 3
#define TASK_NORMAL WAKE_MODE_NORMAL

// Wake flag: the waker is about to sleep.
#define WAKE_SYNC 0x01

struct lock_class_key;

// The declarations marked weak are called by code that also runs in images
// without the wait-queue code (bare test images of other subsystems).
__BEGIN_DECLS
void __init_waitqueue_head(struct wait_queue_head *q, const char *name, struct lock_class_key *key) __weak;

void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry) __weak;
void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry);
// Leaves the links poisoned: initialise the entry again before reusing it.
void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry) __weak;
void init_wait_entry(struct wait_queue_entry *entry, int flags) __weak;

void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) __weak;
void __wake_up_locked(struct wait_queue_head *q, unsigned int mode, int nr_exclusive)
    __requires(q->lock);
void __wake_up_locked_key(struct wait_queue_head *q, unsigned int mode, void *key) __requires(q->lock);
void __wake_up_sync_key(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr_exclusive);
// The walk itself, for callers holding the lock; the number of budget left.
int __wake_up_common(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, int wake_flags,
                     void *key) __requires(q->lock);

void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, int state);
void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry, int state);
// Queues the entry and sets the task state; -ERESTARTSYS, with the entry
// unqueued and the state unchanged, when a signal the state lets through is
// pending.
long prepare_to_wait_event(struct wait_queue_head *q, struct wait_queue_entry *entry, int state) __weak;
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry) __weak;
long wait_woken(struct wait_queue_entry *entry, unsigned mode, long timeout);

int autoremove_wake_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);
int woken_wake_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);
// The scheduler's: wakes entry->private_data.
int default_wake_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key) __weak;

// The pending-signal test of a sleep in `state`: any signal for an
// interruptible sleep, only SIGKILL for a killable one, none otherwise.
int wait_signal_pending(long state);

// The sleeps of the waiting loops.  They stand in for the scheduler's
// entries while the scheduler or the timers are not in the image: a missing
// sleep is named once and returns at once, a timed one as timed out.
void wait_schedule(void);
long wait_schedule_timeout(long timeout);
long wait_io_schedule_timeout(long timeout);
__END_DECLS

static inline void init_waitqueue_head(struct wait_queue_head *q)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->waiters);
}

// An entry for `tsk`, woken by default_wake_function.
#define __WAITQUEUE_INITIALIZER(name, tsk) {0, (tsk), default_wake_function, {&(name).node, &(name).node}}
#define DECLARE_WAITQUEUE(name, tsk) struct wait_queue_entry name = __WAITQUEUE_INITIALIZER(name, tsk)

// An entry for the current task that leaves the queue when it is woken.
#define DEFINE_WAIT_FUNC(name, function) \
    struct wait_queue_entry name = {0, current, function, {&(name).node, &(name).node}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

static inline void init_waitqueue_entry(struct wait_queue_entry *entry, struct task_struct *p)
{
    entry->flags = 0;
    entry->private_data = p;
    entry->wake_fn = default_wake_function;
    INIT_LIST_HEAD(&entry->node);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *entry, wait_queue_func_t fn)
{
    entry->flags = 0;
    entry->private_data = nullptr;
    entry->wake_fn = fn;
    INIT_LIST_HEAD(&entry->node);
}

// Lock-free peek: the caller has ordered its condition store before it.
static inline int waitqueue_active(struct wait_queue_head *q)
{
    return !list_empty(&q->waiters);
}

static inline bool wq_has_sleeper(struct wait_queue_head *q)
{
    smp_mb();
    return waitqueue_active(q);
}

// Unlocked list changes for callers that hold q->lock.
static inline void __add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    list_add(&entry->node, &q->waiters);
}

static inline void __add_wait_queue_entry_tail(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    list_add_tail(&entry->node, &q->waiters);
}

static inline void __remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    list_del(&entry->node);
}

#define wake_up(q) __wake_up(q, WAKE_MODE_NORMAL, 1, nullptr)
#define wake_up_nr(q, nr) __wake_up(q, WAKE_MODE_NORMAL, nr, nullptr)
#define wake_up_all(q) __wake_up(q, WAKE_MODE_NORMAL, 0, nullptr)
#define wake_up_locked(q) __wake_up_locked((q), WAKE_MODE_NORMAL, 1)
#define wake_up_all_locked(q) __wake_up_locked((q), WAKE_MODE_NORMAL, 0)
#define wake_up_interruptible(q) __wake_up(q, WAKE_MODE_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(q, nr) __wake_up(q, WAKE_MODE_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(q) __wake_up(q, WAKE_MODE_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(q) __wake_up_sync((q), WAKE_MODE_INTERRUPTIBLE, 1)
// Poll wake-ups carry the event mask as the key.
#define wake_up_poll(q, m) __wake_up(q, WAKE_MODE_NORMAL, 1, (void *)(uintptr_t)(m))
#define wake_up_locked_poll(q, m) __wake_up_locked_key((q), WAKE_MODE_NORMAL, (void *)(uintptr_t)(m))
#define wake_up_interruptible_poll(q, m) __wake_up(q, WAKE_MODE_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))
#define wake_up_interruptible_sync_poll(q, m) \
    __wake_up_sync_key((q), WAKE_MODE_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))

// ---- the wait_event family -------------------------------------------------
//
// One loop: state, exclusive or not, an optional time-out and the sleep call
// `cmd`.  The timed forms keep the time left in __ret; their condition test
// turns a met condition at time-out 0 into 1, so that the result tells a met
// condition (at least 1) from a time-out (0).

#define ___wait_is_interruptible(state) \
    (!__builtin_constant_p(state) || ((state) & (1 /* INTERRUPTIBLE */ | 0x80 /* WAKEKILL */)))

#define ___wait_cond_timeout(condition)              \
    ({                                               \
        bool __cond = (condition);                   \
        if (__cond && !__ret)                        \
            __ret = 1;                               \
        __cond || !__ret;                            \
    })

#define ___wait_event(wq, condition, state, exclusive, ret, cmd)                  \
    ({                                                                            \
        long __ret = ret;                                                         \
        bool __signalled = false;                                                 \
        struct wait_queue_entry __wq_entry;                                       \
        init_wait_entry(&__wq_entry, (exclusive) ? WAIT_FLAG_EXCLUSIVE : 0);      \
        for (;;) {                                                                \
            long __int = prepare_to_wait_event(&(wq), &__wq_entry, state);        \
            if (condition)                                                        \
                break;                                                            \
            if (___wait_is_interruptible(state) && __int) {                       \
                __ret = __int;                                                    \
                __signalled = true;                                               \
                break;                                                            \
            }                                                                     \
            cmd;                                                                  \
        }                                                                         \
        if (!__signalled)                                                         \
            finish_wait(&(wq), &__wq_entry);                                      \
        __ret;                                                                    \
    })

#define wait_event(wq, condition)                                                         \
    do {                                                                                  \
        if (condition)                                                                    \
            break;                                                                        \
        (void)___wait_event(wq, condition, 2 /* UNINTERRUPTIBLE */, 0, 0, wait_schedule()); \
    } while (0)

#define io_wait_event(wq, condition)                                                    \
    do {                                                                                \
        if (condition)                                                                  \
            break;                                                                      \
        (void)___wait_event(wq, condition, 2, 0, 0,                                     \
                            (void)wait_io_schedule_timeout(0x7fffffffL));               \
    } while (0)

#define wait_event_exclusive(wq, condition)                                             \
    do {                                                                                \
        if (condition)                                                                  \
            break;                                                                      \
        (void)___wait_event(wq, condition, 2, 1, 0, wait_schedule());                   \
    } while (0)

#define __wait_event_timeout(wq, condition, state, timeout)                             \
    ___wait_event(wq, ___wait_cond_timeout(condition), state, 0, timeout,               \
                  __ret = wait_schedule_timeout(__ret))

// 0 after a time-out with the condition false, else the time left (at least 1).
#define wait_event_timeout(wq, condition, timeout)                                      \
    ({                                                                                  \
        long __r = timeout;                                                             \
        if (!___wait_cond_timeout_outer(condition, __r))                                \
            __r = __wait_event_timeout(wq, condition, 2, timeout);                      \
        __r;                                                                            \
    })

#define ___wait_cond_timeout_outer(condition, r)     \
    ({                                               \
        bool __c = (condition);                      \
        if (__c && !(r))                             \
            (r) = 1;                                 \
        __c || !(r);                                 \
    })

#define wait_event_interruptible(wq, condition)                                         \
    ({                                                                                  \
        int __r = 0;                                                                    \
        if (!(condition))                                                               \
            __r = (int)___wait_event(wq, condition, 1, 0, 0, wait_schedule());          \
        __r;                                                                            \
    })

#define wait_event_interruptible_exclusive(wq, condition)                               \
    ({                                                                                  \
        int __r = 0;                                                                    \
        if (!(condition))                                                               \
            __r = (int)___wait_event(wq, condition, 1, 1, 0, wait_schedule());          \
        __r;                                                                            \
    })

// -ERESTARTSYS on a signal, 0 after a time-out, else the time left.
#define wait_event_interruptible_timeout(wq, condition, timeout)                        \
    ({                                                                                  \
        long __r = timeout;                                                             \
        if (!___wait_cond_timeout_outer(condition, __r))                                \
            __r = __wait_event_timeout(wq, condition, 1, timeout);                      \
        __r;                                                                            \
    })

#define wait_event_killable(wq, condition)                                              \
    ({                                                                                  \
        int __r = 0;                                                                    \
        if (!(condition))                                                               \
            __r = (int)___wait_event(wq, condition, 0x82, 0, 0, wait_schedule());       \
        __r;                                                                            \
    })

#define wait_event_killable_timeout(wq, condition, timeout)                             \
    ({                                                                                  \
        long __r = timeout;                                                             \
        if (!___wait_cond_timeout_outer(condition, __r))                                \
            __r = __wait_event_timeout(wq, condition, 0x82, timeout);                   \
        __r;                                                                            \
    })

// The sleep drops and retakes the caller's spinlock, held around the test.
#define wait_event_lock_irq(wq, condition, lock)                                        \
    do {                                                                                \
        if (condition)                                                                  \
            break;                                                                      \
        (void)___wait_event(wq, condition, 2, 0, 0,                                     \
                            spin_unlock_irq(&(lock)); wait_schedule(); spin_lock_irq(&(lock))); \
    } while (0)

#define wait_event_interruptible_lock_irq(wq, condition, lock)                          \
    ({                                                                                  \
        int __r = 0;                                                                    \
        if (!(condition))                                                               \
            __r = (int)___wait_event(wq, condition, 1, 0, 0,                            \
                                     spin_unlock_irq(&(lock)); wait_schedule();         \
                                     spin_lock_irq(&(lock)));                           \
        __r;                                                                            \
    })

__BEGIN_DECLS
// Waits in `mode` until *val is 0, calling action between the checks; the
// action's non-zero answer ends the wait with it.
int out_of_line_wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned int mode) __weak;
void wake_up_atomic_t(atomic_t *val);
__END_DECLS
