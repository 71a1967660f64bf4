#pragma once
// Sleeping and waking.  Only what the library and the kernel core use so far
// is declared here; the scheduler and task-record entry points are weak until
// their code is linked in.
#include <asm/barrier.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/hrtimer.h>
#include <karvo/list.h>
#include <karvo/llist.h>
#include <karvo/mutex.h>
#include <karvo/plist.h>
#include <karvo/posix-timers.h>
#include <karvo/rbtree.h>
#include <karvo/restart_block.h>
#include <karvo/seqlock.h>
#include <karvo/sched_core.h>
#include <karvo/sched/signal.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

struct mm_struct;
struct tty_struct;
struct reclaim_state;
struct sched_class;
struct rt_mutex_waiter;
struct blk_plug;

// A weight with its cached inverse, (2^32 - 1) / weight; 0 = not computed.
struct load_weight {
    unsigned long weight;
    u32 inv_weight;
};

// Decaying sums of runnable and running time, in periods of 1024 us.
struct sched_avg {
    u64 last_update_time; // 0: not attached to any runqueue
    u64 load_sum;
    u32 util_sum;
    u32 period_contrib;
    unsigned long load_avg;
    unsigned long util_avg;
};

struct sched_entity {
    struct load_weight load;
    struct rb_node run_node;
    struct list_head tasks_node;
    unsigned int on_rq;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 vruntime; // compared only through signed differences: it wraps
    u64 prev_sum_exec_runtime;
    u64 nr_migrations;
    struct sched_avg avg __aligned(32);
};

struct sched_rt_entity {
    struct list_head run_list;
    unsigned long timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    unsigned short on_rq;
    unsigned short on_list;
    struct sched_rt_entity *back;
};

struct sched_dl_entity {
    struct rb_node rb_node;
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;
    s64 runtime;
    u64 deadline;
    unsigned int flags;
    int dl_throttled;
    int dl_boosted;
    int dl_yielded;
    // Fires at the deadline of a throttled instance to replenish it.
    struct hrtimer dl_timer;
};

struct wake_q_node {
    struct wake_q_node *next;
};

struct prev_cputime {
    unsigned long utime;
    unsigned long stime;
    raw_spinlock_t lock;
};
struct cred;
struct pid;
struct nsproxy;
struct completion;
struct fs_struct;
struct files_struct;
struct io_context;
struct sighand_struct;

#define TASK_COMM_LEN 16

// The three ids a task is linked under: its own, its process group's and
// its session's.
enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_link {
    struct hlist_node node; // on pid->tasks[type]
    struct pid *pid;
};

// The run state stays the first member: set_current_state writes word 0.
struct pipe_inode_info;
struct robust_list_head;
struct futex_pi_state;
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
    // In a kernel thread set_child_tid holds its kthread record instead.
    int __user *set_child_tid;
    int __user *clear_child_tid;
    unsigned int personality;
    char comm[TASK_COMM_LEN];
    struct thread_struct thread;
    struct reclaim_state *reclaim_state; // what the running reclaim freed
    struct signal_struct *signal;        // shared by the thread group
    struct task_struct *group_leader;
    struct list_head tasks;              // every process, from init_task; RCU-read
    struct list_head thread_node;        // on signal->thread_head; RCU-read

    // Scheduler: placement, priorities and class state; guarded by pi_lock
    // and the task's runqueue lock unless said otherwise.
    int on_cpu;                          // picked by a CPU until switched away from
    int wake_cpu;
    int on_rq;                           // ON_RQ_*
    int prio;                            // effective, with inheritance; real-time below MAX_RT_PRIO
    int static_prio;                     // 120 + nice
    int normal_prio;
    unsigned int rt_priority;
    const struct sched_class *sched_class;
    struct sched_entity se;
    struct sched_rt_entity rt;
    struct sched_dl_entity dl;
    unsigned int policy;
    int nr_cpus_allowed;
    struct cpumask cpus_allowed;
    struct plist_node pushable_node;
    struct rb_node pushable_dl_node;
    unsigned sched_reset_on_fork : 1;
    unsigned sched_contributes_to_load : 1;
    unsigned sched_remote_wakeup : 1;
    unsigned in_iowait : 1;
    unsigned in_execve : 1;              // between an exec's open and its end
    struct llist_node wake_entry;        // on another CPU's wake_list
    struct wake_q_node wake_q;
    // Wake-up placement: how often the task changed the task it wakes.
    unsigned int wake_switches;
    unsigned long wake_switches_decay_at;
    struct task_struct *last_woken;
    struct blk_plug *plug;
    struct prev_cputime prev_cputime;    // what cputime_adjust last reported

    // Locking: the wake-up and priority-inheritance lock, taken before any
    // runqueue lock.
    raw_spinlock_t pi_lock;
    struct rt_mutex_waiter *pi_blocked_on; // the waiter of the rt_mutex the task waits for
    struct rb_root pi_waiters;             // top waiters of the rt_mutexes the task owns
    struct rb_node *pi_waiters_leftmost;   // the first of them: the inherited priority
    // Futexes: the user's robust-list head (walked at exit and exec), the
    // PI states of the futexes the task owns (under pi_lock), and one spare
    // made before any lock is taken.
    struct robust_list_head __user *robust_list;
    struct list_head pi_state_list;
    struct futex_pi_state *pi_state_cache;
    // Process members: life, family, ids, credentials.
    atomic_t usage;                      // the last put frees the record
    unsigned int ptrace;
    int exit_state;                      // EXIT_STATE_*
    int exit_code;
    int exit_signal;                     // -1 in threads that are not leaders
    int parent_death_signal;
    unsigned int jobctl;
    unsigned long atomic_flags;
    int tgid;
    struct task_struct *real_parent;     // the creator, or the reaper after reparenting
    struct task_struct *parent;          // gets the exit signal and the wait reports
    struct list_head children;           // through the children's `sibling`
    struct list_head sibling;
    struct list_head ptraced;
    struct list_head ptrace_entry;       // also the exit's release list
    struct pid_link pid_links[PIDTYPE_MAX];
    struct list_head thread_group;       // the leader's ring of threads; RCU-read
    // Completed when the task lets go of its address space; a kernel
    // thread's exit completion.
    struct completion *vfork_done;
    unsigned long utime, stime, gtime;   // in jiffies
    unsigned long nvcsw, nivcsw;
    u64 start_time;                      // monotonic ns at fork
    u64 real_start_time;                 // boot-based ns at fork
    const struct cred *ptracer_cred;
    const struct cred *real_cred;        // objective: how others see the task
    const struct cred *cred;             // subjective: how the task acts
    struct fs_struct *fs;
    struct files_struct *files;
    // The private pipe that file-to-file splices go through, made on first
    // use and kept empty between calls; never shared with a child.
    struct pipe_inode_info *splice_pipe;
    struct nsproxy *nsproxy;
    struct sighand_struct *sighand;
    // Signals, guarded by sighand->siglock; only the task itself changes
    // `blocked`, so it reads its own without the lock.
    sigset_t blocked;
    sigset_t real_blocked;               // non-empty only while sigtimedwait sleeps
    sigset_t saved_sigmask;              // valid while TIF_RESTORE_SIGMASK is set
    struct sigpending pending;
    unsigned long altstack_base;
    size_t altstack_size;
    unsigned int altstack_flags;         // SS_DISABLE until set, plus SS_AUTODISARM
    struct restart_block restart_block;
    siginfo_t *last_siginfo;             // the information of the current traced stop
    struct callback_head *task_works;    // newest first; work_exited once closed
    u32 parent_exec_id, self_exec_id;
    struct io_context *io_context;
    struct callback_head rcu;            // the delayed final put
    unsigned int nr_dirtied, nr_dirtied_pause;
    unsigned long dirty_paused_when;
    u64 timer_slack_ns, default_timer_slack_ns;
    unsigned long ptrace_message;        // what a tracer learns at an event
    // The backing device this task is writing to: reclaim lets it write
    // back pages of that device even while the device is congested.
    struct backing_dev_info *writing_bdi;
    // The last regions this task looked up, valid while the sequence number
    // equals its address space's.
    u32 vmacache_seqnum;
    struct vm_area_struct *vmacache[4];
    bool brk_randomized;                 // exec moved the heap start
    // CPU-time timers measuring this thread, one sorted list per sample
    // kind, and their earliest expiries; under sighand->siglock.
    struct list_head cpu_timers[CPUCLOCK_MAX];
    struct task_cputime_expires cputime_expires;
    // The innermost path walk the task is in, for filesystems whose links
    // move the walk to a path of their own.
    void *nameidata;
};

// A resource limit pair; 0x7fffffff is unlimited.
struct rlimit {
    unsigned long rlim_cur, rlim_max;
};

// The thread group's shared record; only the members used so far.
struct signal_struct {
    atomic_t live;                 // threads that have not exited
    struct list_head thread_head;  // the group's threads, by thread_node
    atomic_t sigcnt;               // one per thread plus other holders
    int nr_threads;
    struct task_struct *curr_target;
    struct sigpending shared_pending;   // signals sent to the whole group
    int group_stop_count;               // threads that still have to stop
    int group_exit_code;
    int notify_count;
    struct task_struct *group_exit_task;
    unsigned int flags;            // SIGF_*
    struct pid *leader_pid;
    unsigned long utime, stime, gtime;
    unsigned long nvcsw, nivcsw, min_flt, maj_flt;
    wait_queue_head_t wait_chldexit; // wait calls of the group's threads sleep here
    struct rlimit rlim[16];
    // Process life: what dead threads and reaped children used, written
    // under the siglock with stats_lock odd, read without locks.
    seqcount_t stats_lock;
    unsigned long cutime, cstime, cgtime;
    unsigned long cnvcsw, cnivcsw, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;  // pages
    u64 sum_sched_runtime;
    // Orphaned descendants go to the nearest ancestor group that asked for
    // them, instead of process 1.
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
    int leader;                     // a session leader's group
    struct pid *tty_old_pgrp;
    struct tty_struct *tty;         // a counted reference
    short oom_score_adj, oom_score_adj_min;
    // POSIX timers of the process, newest first; under siglock.
    struct list_head posix_timers;
    int next_posix_timer_id;
    // ITIMER_REAL, and the two CPU interval timers (PROF, VIRT).
    struct hrtimer real_timer;
    ktime_t it_real_incr;
    struct cpu_itimer it[2];
    // Process-wide CPU timers and the accumulator that drives them.
    struct thread_group_cputimer cputimer;
    struct task_cputime_expires cputime_expires;
    struct list_head cpu_timers[CPUCLOCK_MAX];
    // Held by an exec from its new credentials until they are installed,
    // and by whatever must not see a task change its credentials midway.
    struct mutex cred_guard_mutex;
};

#define RLIMIT_NPROC 8
#define RLIMIT_SIGPENDING 11
#define RLIM_INFINITY 0x7ffffffful

#define SIGF_STOP_STOPPED 0x01
#define SIGF_STOP_CONTINUED 0x02
#define SIGF_GROUP_EXIT 0x04
#define SIGF_GROUP_COREDUMP 0x08
#define SIGF_CLD_STOPPED 0x10   // a stop report to the parent is due
#define SIGF_CLD_CONTINUED 0x20 // a continue report is due
#define SIGF_UNKILLABLE 0x40
#define SIGF_STOP_MASK (SIGF_CLD_CONTINUED | SIGF_CLD_STOPPED | SIGF_STOP_CONTINUED | SIGF_STOP_STOPPED)

#define EXIT_STATE_DEAD 16
#define EXIT_STATE_ZOMBIE 32
#define EXIT_STATE_TRACE 48

// Clone flags.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_UNTRACED 0x00800000
#define CLONE_NEWCGROUP 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000u

__BEGIN_DECLS
extern struct task_struct init_task __weak;
// Tasks with a pid, and every successful copy_process, idle tasks included.
extern int nr_threads;
extern unsigned long total_forks;
extern int max_threads;
extern rwlock_t tasklist_lock;
__END_DECLS

// Every process but the initial task, and every thread of one process.
// Readers hold rcu_read_lock.
#define for_each_process(p) \
    list_for_each_entry_rcu(p, &init_task.tasks, tasks)
#define for_each_thread(p, t) \
    list_for_each_entry_rcu(t, &(p)->signal->thread_head, thread_node)

// Task flags.
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_FORKNOEXEC 0x00000040
#define PF_USED_ASYNC 0x00004000 // has queued asynchronous calls
#define PF_SUPERPRIV 0x00000100
#define PF_SIGNALED 0x00000400
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_NOFREEZE 0x00008000
#define PF_NO_SETAFFINITY 0x04000000
#define PF_FREEZER_SKIP 0x40000000

#define TASKF_IDLE PF_IDLE
#define TASKF_EXITING PF_EXITING
#define TASKF_EXIT_PI_DONE PF_EXITPIDONE
#define TASKF_WQ_WORKER PF_WQ_WORKER
#define TASKF_FORKED_NO_EXEC PF_FORKNOEXEC
#define TASKF_USED_PRIVILEGE PF_SUPERPRIV
#define TASKF_NPROC_EXCEEDED PF_NPROC_EXCEEDED
#define TASKF_KTHREAD PF_KTHREAD
#define TASKF_FREEZER_SKIP PF_FREEZER_SKIP
#define TASKF_SIGNALLED PF_SIGNALED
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
#define STATE_TRACED 8
#define STATE_DEAD 64
#define STATE_PARKED 0x200

// The names the process code uses for the same states.
#define TASK_STATE_RUNNING STATE_RUNNING
#define TASK_STATE_INTERRUPTIBLE STATE_INTERRUPTIBLE
#define TASK_STATE_UNINTERRUPTIBLE STATE_UNINTERRUPTIBLE
#define TASK_STATE_DEAD STATE_DEAD
#define TASK_STATE_PARKED STATE_PARKED

// The stack-end guard word, just above thread_info.
#define STACK_END_MAGIC 0x57AC6E9Du

// Time-outs in jiffies; this one means "no limit".
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

__BEGIN_DECLS
void schedule(void) __weak;
long schedule_timeout(long timeout) __weak;
int wake_up_process(struct task_struct *p) __weak;
int wake_up_state(struct task_struct *p, unsigned int state) __weak;
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags) __weak;
void schedule_preempt_disabled(void) __weak;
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

struct cpumask;

__BEGIN_DECLS
// The scheduler's side of task creation, exit and placement.
int sched_fork(unsigned long clone_flags, struct task_struct *p) __weak;
void wake_up_new_task(struct task_struct *p) __weak;
void init_idle(struct task_struct *idle, int cpu) __weak;
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask) __weak;
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) __weak;
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param) __weak;
__noreturn void do_task_dead(void) __weak;
void sched_set_stop_task(int cpu, struct task_struct *stop) __weak;
void kick_process(struct task_struct *p) __weak;
int task_curr(const struct task_struct *p) __weak;

// The task record's own code.
void set_task_stack_end_magic(struct task_struct *tsk);
void __put_task_struct(struct task_struct *t);
void free_task(struct task_struct *tsk);
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls);
long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);
__noreturn void do_exit(long code);
__noreturn void complete_and_exit(struct completion *comp, long code);
void release_task(struct task_struct *p);
bool do_notify_parent(struct task_struct *tsk, int sig);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
int nr_processes(void);
void set_task_comm(struct task_struct *tsk, const char *from);
void fork_init(void);
void proc_caches_init(void);
void __cleanup_sighand(struct sighand_struct *sighand);
void delayed_put_task_struct(struct callback_head *rhp);
__END_DECLS

static inline unsigned long *end_of_stack(const struct task_struct *p)
{
    return (unsigned long *)((struct thread_info *)p->stack + 1);
}

static inline int task_stack_end_corrupted(const struct task_struct *p)
{
    return *end_of_stack(p) != STACK_END_MAGIC;
}

static inline bool is_idle_task(const struct task_struct *p)
{
    return p->pid == 0;
}

// Bit 0 of atomic_flags: exec never grants privileges the task lacks.  Set
// once with an atomic operation and never cleared; children inherit it.
constexpr unsigned long PFA_NO_NEW_PRIVS = 0;

static inline bool task_no_new_privs(const struct task_struct *p)
{
    return READ_ONCE(p->atomic_flags) & (1ul << PFA_NO_NEW_PRIVS);
}

static inline bool thread_group_leader(const struct task_struct *p)
{
    return p->exit_signal >= 0;
}

static inline bool thread_group_empty(const struct task_struct *p)
{
    return list_empty(&p->thread_group);
}

static inline bool same_thread_group(const struct task_struct *p1, const struct task_struct *p2)
{
    return p1->signal == p2->signal;
}

// Every thread of t's group after t, round to t: do { } while_each_thread(g, t).
#define while_each_thread(g, t) \
    while ((t = list_entry(READ_ONCE((t)->thread_group.next), struct task_struct, thread_group)) != (g))

// The ids a task is linked under; the group and session ones are the
// leader's.
static inline struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    return task->pid_links[type].pid;
}

static inline struct pid *task_pgrp(struct task_struct *task)
{
    return task->group_leader->pid_links[PIDTYPE_PGID].pid;
}

static inline struct pid *task_session(struct task_struct *task)
{
    return task->group_leader->pid_links[PIDTYPE_SID].pid;
}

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
