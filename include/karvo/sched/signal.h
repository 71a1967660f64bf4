#pragma once
// The handler table a thread group shares, and the job-control word of a
// task.  Included by <karvo/sched.h>.
#include <karvo/atomic.h>
#include <karvo/signal_types.h>
#include <karvo/spinlock_types.h>
#include <karvo/wait.h>

// Lock order: tasklist_lock before siglock, never the reverse.
struct sighand_struct {
    atomic_t count;
    struct k_sigaction action[_NSIG]; // entry n - 1 for signal n
    // Guards every signal field of the tasks sharing the table: blocked,
    // real_blocked, pending, jobctl, and the group's shared_pending and its
    // stop and exit fields.  Taken with interrupts disabled.
    spinlock_t siglock;
    wait_queue_head_t signalfd_wqh;
};

// The job-control word (task_struct.jobctl), guarded by siglock.
#define JOB_STOP_SIGMASK 0xffffu        // the signal that started the group stop
#define JOB_STOP_DEQUEUED_BIT 16
#define JOB_STOP_PENDING_BIT 17
#define JOB_STOP_CONSUME_BIT 18
#define JOB_TRAP_STOP_BIT 19
#define JOB_TRAP_NOTIFY_BIT 20
#define JOB_TRAPPING_BIT 21
#define JOB_LISTENING_BIT 22

#define JOB_STOP_DEQUEUED (1u << JOB_STOP_DEQUEUED_BIT)
#define JOB_STOP_PENDING (1u << JOB_STOP_PENDING_BIT)
#define JOB_STOP_CONSUME (1u << JOB_STOP_CONSUME_BIT)
#define JOB_TRAP_STOP (1u << JOB_TRAP_STOP_BIT)
#define JOB_TRAP_NOTIFY (1u << JOB_TRAP_NOTIFY_BIT)
#define JOB_TRAPPING (1u << JOB_TRAPPING_BIT)
#define JOB_LISTENING (1u << JOB_LISTENING_BIT)

#define JOB_TRAP_MASK (JOB_TRAP_STOP | JOB_TRAP_NOTIFY)
#define JOB_PENDING_MASK (JOB_STOP_PENDING | JOB_TRAP_MASK)

// The task states of a stop: wake-killable, so SIGKILL ends them.
#define STATE_STOPPED 0x4
#define TASK_STOPPED (STATE_WAKEKILL | STATE_STOPPED)
#define TASK_TRACED (STATE_WAKEKILL | STATE_TRACED)
