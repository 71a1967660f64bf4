#pragma once
// Wait queues.  Only what is used so far is declared here; the entry points
// are the scheduler's and stay weak until it is linked in.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_WAKEKILL 0x0080
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL 0x0003   // interruptible and uninterruptible sleepers

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

struct wait_queue_entry {
    unsigned int flags;
    void *task;
    wait_queue_func_t func;
    struct list_head entry;
};

struct wait_queue_head {
    struct raw_spinlock lock;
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
