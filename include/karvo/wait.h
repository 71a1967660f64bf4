#pragma once
// Wait queues.  Only what the kernel core and the FPU emulator use so far is
// declared here; the entry points are the scheduler's and stay weak until it
// is linked in.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/sched.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);

// Usually on the sleeper's stack; not queued when `node` links to itself.
struct wait_queue_entry {
    unsigned int flags;
    void *private_data; // the task to wake, for the standard wake functions
    wait_queue_func_t wake_fn;
    struct list_head node;
};

// Non-exclusive waiters at the front, exclusive ones at the back.
struct wait_queue_head {
    spinlock_t lock;
    struct list_head waiters;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).waiters) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// Wake-up modes: the task states that may be woken.
#define TASK_NORMAL (STATE_INTERRUPTIBLE | STATE_UNINTERRUPTIBLE)
#define WAKE_MODE_INTERRUPTIBLE STATE_INTERRUPTIBLE
#define WAKE_MODE_NORMAL TASK_NORMAL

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

// An entry for the given task, woken by default_wake_function.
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
