#pragma once
// Wait queues.  Only what is used so far is declared here; the entry points
// are the scheduler's and stay weak until it is linked in.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/sched.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

// Wake-up mode of the normal wake-ups: every sleeper, interruptible or not.
#define TASK_NORMAL (STATE_INTERRUPTIBLE | STATE_UNINTERRUPTIBLE)

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

struct wait_queue_entry {
    unsigned int flags;
    void *task;
    wait_queue_func_t func;
    struct list_head entry;
};

struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
};

__BEGIN_DECLS
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags) __weak;
// Queues the waiter and sets the task state; nonzero (-ERESTARTSYS) when a
// signal the state lets through ends the wait.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state) __weak;
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) __weak;
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key) __weak;
__END_DECLS
