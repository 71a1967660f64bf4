#pragma once
// Simple wait queues: a raw spinlock and a list of sleeping tasks, with no
// wake functions, exclusive flags or keys.  Every wake-up is a plain wake-up
// of a task, so no foreign callback ever runs under the lock.  New entries
// go in at the front and swake_up wakes the front: the latest waiter first.
#include <asm/current.h>
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>
#include <karvo/wait.h> // the sleeps and the timed-condition helpers

struct task_struct;
struct lock_class_key;

struct swait_queue_head {
    raw_spinlock_t lock;
    struct list_head waiters;
};

// On the sleeper's stack; `node` is self-linked while not queued.
struct swait_queue_entry {
    struct task_struct *task;
    struct list_head node;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) { __RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).waiters) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_SWAITQUEUE(name) struct swait_queue_entry name = {current, {&(name).node, &(name).node}}

__BEGIN_DECLS
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key);
void swake_up(struct swait_queue_head *q);
void swake_up_locked(struct swait_queue_head *q) __requires(q->lock);
// Must be called with interrupts enabled; returns with them enabled.
void swake_up_all(struct swait_queue_head *q);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue_entry *wait) __requires(q->lock);
void prepare_to_swait(struct swait_queue_head *q, struct swait_queue_entry *wait, int state);
// -ERESTARTSYS without touching the entry or the task state when a signal
// the state lets through is pending.
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue_entry *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue_entry *wait) __requires(q->lock);
void finish_swait(struct swait_queue_head *q, struct swait_queue_entry *wait);
__END_DECLS

static inline void init_swait_queue_head(struct swait_queue_head *q)
{
    __init_swait_queue_head(q, nullptr, nullptr);
}

// Lock-free peek: the caller has made its condition visible before it.
static inline int swait_active(struct swait_queue_head *q)
{
    return !list_empty(&q->waiters);
}

// The wait_event loop on a simple queue.  finish_swait runs on every path,
// the signal path included: the entry is still queued then.
#define ___swait_event(wq, condition, state, ret, cmd)                          \
    ({                                                                          \
        long __ret = ret;                                                       \
        struct swait_queue_entry __wait;                                        \
        INIT_LIST_HEAD(&__wait.node);                                           \
        for (;;) {                                                              \
            long __int = prepare_to_swait_event(&(wq), &__wait, state);         \
            if (condition)                                                      \
                break;                                                          \
            if (((state) & (1 | 0x80)) && __int) {                              \
                __ret = __int;                                                  \
                break;                                                          \
            }                                                                   \
            cmd;                                                                \
        }                                                                       \
        finish_swait(&(wq), &__wait);                                           \
        __ret;                                                                  \
    })

#define swait_event(wq, condition)                                                      \
    do {                                                                                \
        if (condition)                                                                  \
            break;                                                                      \
        (void)___swait_event(wq, condition, 2 /* UNINTERRUPTIBLE */, 0, wait_schedule()); \
    } while (0)

#define swait_event_timeout(wq, condition, timeout)                                     \
    ({                                                                                  \
        long __r = timeout;                                                             \
        if (!___wait_cond_timeout_outer(condition, __r))                                \
            __r = ___swait_event(wq, ___wait_cond_timeout(condition), 2, timeout,       \
                                 __ret = wait_schedule_timeout(__ret));                 \
        __r;                                                                            \
    })

#define swait_event_interruptible(wq, condition)                                        \
    ({                                                                                  \
        int __r = 0;                                                                    \
        if (!(condition))                                                               \
            __r = (int)___swait_event(wq, condition, 1, 0, wait_schedule());            \
        __r;                                                                            \
    })

#define swait_event_interruptible_timeout(wq, condition, timeout)                       \
    ({                                                                                  \
        long __r = timeout;                                                             \
        if (!___wait_cond_timeout_outer(condition, __r))                                \
            __r = ___swait_event(wq, ___wait_cond_timeout(condition), 1, timeout,       \
                                 __ret = wait_schedule_timeout(__ret));                 \
        __r;                                                                            \
    })
