#pragma once
// Sleeping and waking.  Only what the library and the kernel core use so far
// is declared here; the scheduler and task-record entry points are weak until
// their code is linked in.
#include <asm/barrier.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <karvo/compiler.h>
#include <karvo/spinlock.h>

struct mm_struct;

// Only the members used so far are declared; the run state stays first.
struct task_struct {
    volatile long state;
    struct mm_struct *mm;
    // The task lock: holding it keeps `mm` from going away under an exit.
    spinlock_t alloc_lock;
    struct thread_struct thread;
};

#define STATE_RUNNING 0
#define STATE_INTERRUPTIBLE 1
#define STATE_UNINTERRUPTIBLE 2
#define STATE_WAKEKILL 0x80
#define STATE_KILLABLE (STATE_WAKEKILL | STATE_UNINTERRUPTIBLE)

// Time-outs in jiffies; this one means "no limit".
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

__BEGIN_DECLS
void schedule(void) __weak;
long schedule_timeout(long timeout) __weak;
int wake_up_process(struct task_struct *p) __weak;
int _cond_resched(void) __weak;
// Task references and the SIGKILL test belong to the task record's code.
void get_task_struct(struct task_struct *t) __weak;
void put_task_struct(struct task_struct *t) __weak;
int __fatal_signal_pending(struct task_struct *p) __weak;
__END_DECLS

// The run state is the first word of task_struct.  The barrier orders the
// state store before the caller's re-check of its wake-up condition, which
// pairs with the waker's store of that condition before wake_up_process.
#define __set_current_state(state) WRITE_ONCE(*(volatile long *)current, (long)(state))
#define set_current_state(state)                                 \
    do {                                                         \
        __set_current_state(state);                              \
        smp_mb();                                                \
    } while (0)

static __always_inline int signal_pending(struct task_struct *p)
{
    // Only the current task's flags are at hand without the task record.
    return test_thread_flag(TIF_SIGPENDING);
}

static __always_inline int fatal_signal_pending(struct task_struct *p)
{
    return signal_pending(p) && __fatal_signal_pending(p);
}

// A sleep in `state` is cut short by a signal: any signal for an
// interruptible sleep, only SIGKILL for a killable one.
static __always_inline int signal_pending_state(long state, struct task_struct *p)
{
    if (!(state & (STATE_INTERRUPTIBLE | STATE_WAKEKILL)))
        return 0;
    if (!signal_pending(p))
        return 0;
    return (state & STATE_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

static __always_inline int need_resched(void)
{
    return test_thread_flag(TIF_NEED_RESCHED);
}

// Rescheduling is only ever asked for once the scheduler runs, so the flag
// test keeps early boot away from it.
static __always_inline int cond_resched(void)
{
    return need_resched() ? _cond_resched() : 0;
}

static inline void task_lock(struct task_struct *p) __acquires(p->alloc_lock) __no_thread_safety_analysis
{
    spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p) __releases(p->alloc_lock) __no_thread_safety_analysis
{
    spin_unlock(&p->alloc_lock);
}
