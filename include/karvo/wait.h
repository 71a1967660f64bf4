#pragma once
// Wait queues.  Only what the kernel core uses so far is declared here; the
// wake-up entry points are the scheduler's and stay weak until it lands.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);

struct wait_queue_entry {
    unsigned int flags;
    void *private_data;
    wait_queue_func_t wake_fn;
    struct list_head node;
};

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

__BEGIN_DECLS
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr, void *key) __weak;
void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry) __weak;
void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry) __weak;
int default_wake_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key) __weak;
void init_wait_entry(struct wait_queue_entry *entry, int flags) __weak;
// Queues the waiter and sets the task state; nonzero (-ERESTARTSYS) when a
// signal the state lets through ends the wait.
long prepare_to_wait_event(struct wait_queue_head *q, struct wait_queue_entry *entry, int state) __weak;
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry) __weak;
__END_DECLS

// An entry for the current task, woken by default_wake_function.
#define DECLARE_WAITQUEUE(name, tsk) \
    struct wait_queue_entry name = {0, (tsk), default_wake_function, {&(name).node, &(name).node}}

// Lock-free peek: the caller has ordered its condition store before it.
static inline int waitqueue_active(struct wait_queue_head *q)
{
    return !list_empty(&q->waiters);
}

#define wake_up(q) __wake_up(q, WAKE_MODE_NORMAL, 1, nullptr)
#define wake_up_all(q) __wake_up(q, WAKE_MODE_NORMAL, 0, nullptr)
#define wake_up_interruptible(q) __wake_up(q, WAKE_MODE_INTERRUPTIBLE, 1, nullptr)

static inline void init_waitqueue_head(struct wait_queue_head *q)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->waiters);
}

__BEGIN_DECLS
// Waits in `mode` until *val is 0, calling action between the checks; the
// action's non-zero answer ends the wait with it.
int out_of_line_wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned int mode) __weak;
__END_DECLS
