#pragma once
// Sleeping and waking.  Only what the library uses so far is declared here;
// the scheduler entry points are weak until the scheduler is linked in.
#include <asm/current.h>
#include <asm/processor.h>
#include <karvo/compiler.h>
#include <karvo/spinlock.h>

struct mm_struct;

// Only the members used so far are declared; the run state stays first.
struct task_struct {
    volatile long state;
    struct mm_struct *mm;
    // The task lock: holding it keeps `mm` from going away under an exit.
    struct raw_spinlock alloc_lock;
    struct thread_struct thread;
};

#define STATE_RUNNING 0
#define STATE_INTERRUPTIBLE 1
#define STATE_UNINTERRUPTIBLE 2

__BEGIN_DECLS
void schedule(void) __weak;
// The voluntary rescheduling point of long loops; 1 when it rescheduled.
int _cond_resched(void) __weak;
int wake_up_process(struct task_struct *p) __weak;
__END_DECLS

// The run state is the first word of task_struct.  The barrier orders the
// state store before the caller's re-check of its wake-up condition, which
// pairs with the waker's store of that condition before wake_up_process.
#define __set_current_state(state) WRITE_ONCE(*(volatile long *)current, (long)(state))
#define set_current_state(state)                                 \
    do {                                                         \
        __set_current_state(state);                              \
        __atomic_thread_fence(__ATOMIC_SEQ_CST);                 \
    } while (0)

static inline void task_lock(struct task_struct *p)
{
    _raw_spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p)
{
    _raw_spin_unlock(&p->alloc_lock);
}
