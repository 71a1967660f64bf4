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
struct reclaim_state;

#define TASK_COMM_LEN 16

// Only the members used so far are declared; the run state stays first.
struct task_struct {
    volatile long state;
    struct mm_struct *mm;
    // The task lock: holding it keeps `mm` from going away under an exit.
    spinlock_t alloc_lock;
    void *stack;                   // the kernel stack, thread_info at its bottom
    unsigned int flags;            // PF_*
    struct mm_struct *active_mm;   // the address space in use, borrowed by kernel threads
    int pagefault_disabled;        // faults are fixed up only, never handled
    int pid;
    unsigned long min_flt, maj_flt;
    int __user *set_child_tid;
    int __user *clear_child_tid;
    unsigned int personality;
    char comm[TASK_COMM_LEN];
    struct thread_struct thread;
    int prio;                            // real-time below MAX_RT_PRIO
    struct reclaim_state *reclaim_state; // what the running reclaim freed
};

// Task flags.
#define PF_EXITING 0x00000004
#define PF_WQ_WORKER 0x00000020
#define PF_DUMPCORE 0x00000200
#define PF_MEMALLOC 0x00000800       // may use reserves; never recurses into reclaim
#define PF_USED_MATH 0x00002000
#define PF_KSWAPD 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000  // allocations must not start I/O or filesystem calls
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000
#define PF_SWAPWRITE 0x00800000

#define MAX_RT_PRIO 100

static inline int rt_prio(int prio)
{
    return prio < MAX_RT_PRIO;
}

#define task_thread_info(task) ((struct thread_info *)(task)->stack)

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
// Drops the lock, reschedules and retakes it when a reschedule is due or the
// lock is contended; 1 when it did.
int __cond_resched_lock(spinlock_t *lock) __weak;
// Sleeps as I/O wait for at most timeout jiffies; the time left.
long io_schedule_timeout(long timeout) __weak;
// The call trace of task (NULL: the current one) from sp (NULL: here); the
// processor code's unwinder.
void show_stack(struct task_struct *task, unsigned long *sp);
// Fields of the task record, read through the process code.
int task_pid_nr(struct task_struct *tsk) __weak;
char *get_task_comm(char *buf, struct task_struct *tsk) __weak;
// The work-queue worker description of a task (the work-queue code).
void print_worker_info(const char *log_lvl, struct task_struct *task) __weak;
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
