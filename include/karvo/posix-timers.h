#pragma once
// POSIX clocks and timers: the clock table, the per-process timer records,
// CPU-time clocks with their timers, and the process-wide CPU accumulator.
// The record types come first: the task and thread-group records embed
// them, so this part must not need <karvo/sched.h>.
#include <karvo/alarmtimer.h>
#include <karvo/compiler.h>
#include <karvo/hrtimer.h>
#include <karvo/list_types.h>
#include <karvo/signal_types.h>
#include <karvo/spinlock_types.h>
#include <karvo/time64.h>
#include <karvo/timerqueue.h>
#include <karvo/types.h>

struct task_struct;
struct signal_struct;
struct sigqueue;
struct siginfo;
struct pid;
struct timex;
struct restart_block;

// The clock ids of the user ABI.
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9

#define TIMER_ABSTIME 0x01
// A timer operation met the expiry running on another CPU: unlock and retry.
#define TIMER_RETRY 1

#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

// The sample kinds of a CPU clock, and the number of timer lists per owner.
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PERTHREAD_MASK 4
#define CLOCKFD 3
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)

// Encoding of CPU clock ids: the complement of the PID above three bits,
// so that PID 0 (the caller) gives the ids just below zero.
static inline int CPUCLOCK_PID(int clock) { return ~(clock >> 3); }
static inline bool CPUCLOCK_PERTHREAD(int clock) { return (clock & CPUCLOCK_PERTHREAD_MASK) != 0; }
static inline int CPUCLOCK_WHICH(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
static inline int MAKE_PROCESS_CPUCLOCK(int pid, int kind) { return (int)((~(u32)pid) << 3) | kind; }
static inline int MAKE_THREAD_CPUCLOCK(int tid, int kind)
{
    return MAKE_PROCESS_CPUCLOCK(tid, kind | CPUCLOCK_PERTHREAD_MASK);
}
static inline int FD_TO_CLOCKID(int fd) { return (int)((~(u32)fd) << 3) | CLOCKFD; }
static inline int CLOCKID_TO_FD(int clk) { return ~(clk >> 3); }

// Earliest expiry of each CPU-timer list (and, for a process, of its
// interval timers and the CPU limit); 0 = none.  PROF and VIRT in ticks,
// SCHED in ns.
struct task_cputime_expires {
    u64 virt_exp;
    u64 prof_exp;
    u64 sched_exp;
};

// A sample of CPU usage: user and system ticks and the runtime in ns.
struct task_cputime {
    u64 utime;
    u64 stime;
    u64 sum_exec_runtime;
};

struct task_cputime_atomic {
    atomic64_t utime;
    atomic64_t stime;
    atomic64_t sum_exec_runtime;
};

// The process-wide accumulator: runs from the first process-wide use until
// a tick check finds nothing left to watch.
struct thread_group_cputimer {
    struct task_cputime_atomic cputime_atomic;
    bool running;
    bool checking_timer;
};

// ITIMER_PROF and ITIMER_VIRTUAL, in ticks of their process sample.
struct cpu_itimer {
    u64 expires;
    u64 incr;
    u32 error;       // rounding excess carried so far, in ns
    u32 incr_error;  // rounding excess of one interval, in ns
};

struct cpu_timer_list {
    struct list_head entry;
    u64 expires;
    u64 incr;
    struct task_struct *task;
    int firing;
};


struct k_itimer {
    struct list_head list;
    struct hlist_node t_hash;
    spinlock_t it_lock;
    int it_clock;
    int it_id;
    int it_overrun;
    int it_overrun_last;
    int it_requeue_pending;
    int it_sigev_notify;
    struct signal_struct *it_signal;
    union {
        struct pid *it_pid;
        struct task_struct *it_process; // a CPU-clock sleep's own timer
    };
    struct sigqueue *sigq;
    union {
        struct {
            struct hrtimer timer;
            ktime_t interval;
        } real;
        struct cpu_timer_list cpu;
        struct {
            struct alarm alarmtimer;
            ktime_t interval;
        } alarm;
    } it;
    struct callback_head rcu;
};

// The user form of a timer setting (16 bytes) and the kernel's.
struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};
static_assert(sizeof(struct itimerspec) == 16, "itimerspec is the 16-byte user record");

struct itimerspec64 {
    struct timespec64 it_interval;
    struct timespec64 it_value;
};

// The operations of one clock; a null slot is an unsupported operation.
struct k_clock {
    int (*clock_getres)(const int which_clock, struct timespec64 *tp);
    int (*clock_set)(const int which_clock, const struct timespec64 *tp);
    int (*clock_get)(const int which_clock, struct timespec64 *tp);
    int (*clock_adj)(const int which_clock, struct timex *tx);
    int (*timer_create)(struct k_itimer *timer);
    int (*nsleep)(const int which_clock, int flags, struct timespec64 *rqtp, struct timespec __user *rmtp);
    long (*nsleep_restart)(struct restart_block *restart_block);
    int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
                     struct itimerspec64 *old_setting);
    int (*timer_del)(struct k_itimer *timr);
    void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
};

// The user record of timer_create: only the first 16 of its 64 bytes count.
struct sigevent {
    sigval_t sigev_value;
    int sigev_signo;
    int sigev_notify;
    int sigev_notify_thread_id;
    int pad_[12];
};
static_assert(sizeof(struct sigevent) == 64, "sigevent is read as 64 bytes");

__BEGIN_DECLS
extern struct k_clock clock_posix_cpu;
extern struct k_clock clock_posix_dynamic;
extern u64 onecputick;

void posix_timers_register_clock(const int clock_id, struct k_clock *new_clock);
bool posix_timer_event(struct k_itimer *timr, int si_private);
void do_schedule_next_timer(struct siginfo *info);
void exit_itimers(struct signal_struct *sig);

int common_timer_create(struct k_itimer *timr);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
                     struct itimerspec64 *old_setting);
void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);
int common_timer_del(struct k_itimer *timr);
int common_nsleep(const int which_clock, int flags, struct timespec64 *tsave, struct timespec __user *rmtp);

// The CPU-time side.
void run_posix_cpu_timers(struct task_struct *tsk);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void posix_cpu_timer_schedule(struct k_itimer *timer);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
void posix_cpu_timers_init(struct task_struct *tsk);
void posix_cpu_timers_init_group(struct signal_struct *sig);
void set_sched_exp_from_runtime(struct task_struct *p);
int posix_cpu_clock_get(const int which_clock, struct timespec64 *tp);

// Catch-up of a periodic CPU timer: moves *expires past now by whole
// intervals and returns the periods skipped (the portable core of it).
u64 cpu_timer_catch_up(u64 *expires, u64 incr, u64 now);

int init_posix_timers(void);
int init_posix_cpu_timers(void);
__END_DECLS
