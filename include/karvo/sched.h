#pragma once
// Sleeping and waking.  Only what the library and the kernel core use so far
// is declared here; the scheduler and task-record entry points are weak until
// their code is linked in.
#include <asm/barrier.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <karvo/compiler.h>
#include <karvo/list.h>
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
    struct signal_struct *signal;        // shared by the thread group
    struct task_struct *group_leader;
    struct list_head tasks;              // every process, from init_task; RCU-read
    struct list_head thread_node;        // on signal->thread_head; RCU-read
};

// The thread group's shared record; only the members used so far.
struct signal_struct {
    atomic_t live;                 // threads that have not exited
    struct list_head thread_head;  // the group's threads, by thread_node
};

__BEGIN_DECLS
extern struct task_struct init_task __weak;
__END_DECLS

// Every process but the initial task, and every thread of one process.
// Readers hold rcu_read_lock.
#define for_each_process(p) \
    list_for_each_entry_rcu(p, &init_task.tasks, tasks)
#define for_each_thread(p, t) \
    list_for_each_entry_rcu(t, &(p)->signal->thread_head, thread_node)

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

// The user registers a task saved when it last entered the kernel: the frame
// at the top of its kernel stack, 32 bytes below the end.
#define task_pt_regs(task) \
    ((struct pt_regs *)((unsigned long)(task)->stack + THREAD_SIZE - 32 - sizeof(struct pt_regs)))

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
// Waits until p is off every CPU while still in `match_state` (0: any);
// returns a nonzero switch count, or 0 when its state changed first.
unsigned long wait_task_inactive(struct task_struct *p, long match_state) __weak;
// Whether addr lies in the scheduler's own code (a sleeping task's wait
// location is its first caller outside it).
int in_sched_functions(unsigned long addr) __weak;
// The next thread of p's thread group, round the ring back to p.
struct task_struct *next_thread(const struct task_struct *p) __weak;
// Where a blocked task stands in a system call: 0, -EINVAL for more than six
// arguments, -EAGAIN when it is running or ran meanwhile.
bool current_is_single_threaded(void);
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
                         unsigned int maxargs, unsigned long *sp, unsigned long *pc);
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
