// CPU-time clocks and timers: clocks that read what a thread or a process
// has run, timers and sleeps on them, the process-wide accumulator, and the
// tick's check, which also enforces RLIMIT_CPU and RLIMIT_RTTIME.
//
// Timers sit on sorted lists of the measured thread or of its process,
// guarded by the process's siglock; the earliest expiry of each list is
// cached so that the tick compares a few numbers and takes no lock unless
// something is due.  The tick moves due timers to a private list and fires
// them after dropping siglock, under each timer's own it_lock; `firing`
// tells a timer call racing with that to retry.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/pid.h>
#include <karvo/posix-timers.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/resource.h>
#include <karvo/restart_block.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>
#include <karvo/atomic64.h>
#include <karvo/time64.h>
#include <karvo/uaccess.h>
#include "posix-timers.h"

extern "C" {

// The tick is one jiffy; CPU ticks are counted in jiffies.
#define TICK_NS ((u32)(NSEC_PER_SEC / HZ))

// This is set at init to the nanosecond part of one tick and is passed as the reload step for the
// process interval timers.
u64 onecputick;

// The declaration comes early because posix_cpu_nsleep stores this function's address in the
// restart block.
long posix_cpu_nsleep_restart(struct restart_block *restart_block);

// These PROF samples are in ticks, the user and system counts added after widening to u64.
static inline u64 prof_ticks(const struct task_struct *p)
{
    return (u64)p->utime + p->stime;
}

static inline u64 virt_ticks(const struct task_struct *p)
{
    return p->utime;
}

// It uses task_sched_runtime when that weak function is linked, and otherwise the recorded
// sum_exec_runtime.
static u64 sched_runtime(struct task_struct *p)
{
    return task_sched_runtime ? task_sched_runtime(p) : p->se.sum_exec_runtime;
}

// SCHED clocks count nanoseconds, while PROF and VIRT count ticks, converted by ns_to_ticks_up at
// TICK_NS per tick with the excess discarded. With HZ 100, for example, a tick is 10,000,000 ns.
static u64 timespec_to_sample(int clock, const struct timespec64 *tp)
{
    u64 ns = (u64)timespec64_to_ns(tp);
    if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED)
        return ns;
    u32 excess;
    return ns_to_ticks_up(ns, TICK_NS, &excess);
}

// This is the inverse mapping: SCHED samples are already nanoseconds, and tick samples are
// multiplied by TICK_NS.
static struct timespec64 sample_to_timespec(int clock, u64 sample)
{
    if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED)
        return ns_to_timespec64((s64)sample);
    return ns_to_timespec64((s64)(sample * TICK_NS));
}

// ---------------------------------------------------------------- targets

// Who a clock id names; the caller holds rcu_read_lock.
static struct task_struct *cpu_clock_target(int which_clock)
{
    int pid = CPUCLOCK_PID(which_clock);
    // A per-thread id with pid 0 means the caller, and any other pid must belong to the caller's
    // thread group. A process id with pid 0 means the caller's group leader, and any other pid
    // must be a thread whose pid equals its signal_struct's leader_pid. Anything else yields null.
    if (CPUCLOCK_PERTHREAD(which_clock)) {
        if (pid == 0)
            return current;
        struct task_struct *p = find_task_by_vpid(pid);
        return p && same_thread_group(p, current) ? p : nullptr;
    }
    if (pid == 0)
        return current->group_leader;
    struct task_struct *p = find_task_by_vpid(pid);
    return p && p->signal && p->pid_links[PIDTYPE_PID].pid == p->signal->leader_pid ? p : nullptr;
}

// An id with pid 0 passes without a lookup; otherwise the target must resolve under RCU.
static int check_clock(int which_clock)
{
    if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    if (CPUCLOCK_PID(which_clock) == 0)
        return 0;
    rcu_read_lock();
    int error = cpu_clock_target(which_clock) ? 0 : -EINVAL;
    rcu_read_unlock();
    return error;
}

static int posix_cpu_clock_getres(const int which_clock, struct timespec64 *tp)
{
    int error = check_clock(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        // The resolution is 1 ns for SCHED clocks and one tick otherwise.
        tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : (s32)TICK_NS;
    }
    return error;
}

static int posix_cpu_clock_set(const int which_clock, const struct timespec64 *)
{
    int error = check_clock(which_clock);
    // Setting a CPU clock never succeeds. A valid id gets -EPERM, and an invalid one gets
    // check_clock's error.
    return error ? error : -EPERM;
}

// The default branch serves CPUCLOCK_SCHED and any other kind below CPUCLOCK_MAX.
static u64 cpu_clock_sample(int kind, struct task_struct *p)
{
    switch (kind) {
    case CPUCLOCK_PROF:
        return prof_ticks(p);
    case CPUCLOCK_VIRT:
        return virt_ticks(p);
    default:
        return sched_runtime(p);
    }
}

// ---------------------------------------------------------------- the accumulator

static void raise_to(atomic64_t *counter, u64 sum)
{
    // This raises the counter to sum and never lowers it. On a lost race it retries against the
    // value seen. For example, with cur 5, sum 8 and another CPU storing 7, the compare-exchange
    // returns 7, and since 8 is still greater, it swaps 7 for 8. A counter already at sum or above
    // is left alone.
    u64 cur = (u64)atomic64_read(counter);
    while (sum > cur) {
        u64 seen = (u64)atomic64_cmpxchg(counter, (s64)cur, (s64)sum);
        if (seen == cur)
            break;
        cur = seen;
    }
}

static void sample_cputime_atomic(struct task_cputime *times, struct task_cputime_atomic *at)
{
    times->utime = (u64)atomic64_read(&at->utime);
    times->stime = (u64)atomic64_read(&at->stime);
    times->sum_exec_runtime = (u64)atomic64_read(&at->sum_exec_runtime);
}

void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
    struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
    if (!READ_ONCE(cputimer->running)) {
        // Started from the threads' totals, and only ever raised: a
        // counter read twice never goes back.
        struct task_cputime sum;
        thread_group_cputime(tsk, &sum);
        raise_to(&cputimer->cputime_atomic.utime, sum.utime);
        raise_to(&cputimer->cputime_atomic.stime, sum.stime);
        raise_to(&cputimer->cputime_atomic.sum_exec_runtime, sum.sum_exec_runtime);
        // The tick reads these atomics only while running is set. check_process_timers clears it
        // once no process expiry remains, and the next call here seeds the counters again.
        WRITE_ONCE(cputimer->running, true);
    }
    sample_cputime_atomic(times, &cputimer->cputime_atomic);
}

// With start true it reads, and if needed starts, the shared accumulator, as timers need. With
// start false it sums the threads directly, so a plain clock read does not start the accumulator.
static u64 cpu_clock_sample_group(int kind, struct task_struct *p, bool start)
{
    struct task_cputime cputime;
    if (start) {
        thread_group_cputimer(p, &cputime);
    } else {
        thread_group_cputime(p, &cputime);
    }
    switch (kind) {
    case CPUCLOCK_PROF:
        return cputime.utime + cputime.stime;
    case CPUCLOCK_VIRT:
        return cputime.utime;
    default:
        return cputime.sum_exec_runtime;
    }
}

int posix_cpu_clock_get(const int which_clock, struct timespec64 *tp)
{
    int kind = CPUCLOCK_WHICH(which_clock);
    if (kind >= CPUCLOCK_MAX)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = cpu_clock_target(which_clock);
    // A process clock naming another process is also refused when that process's exit_signal is
    // negative.
    if (!p || (!CPUCLOCK_PERTHREAD(which_clock) && p != current->group_leader && p->exit_signal < 0)) {
        rcu_read_unlock();
        return -EINVAL;
    }
    u64 rtn = CPUCLOCK_PERTHREAD(which_clock) ? cpu_clock_sample(kind, p) : cpu_clock_sample_group(kind, p, false);
    rcu_read_unlock();
    *tp = sample_to_timespec(which_clock, rtn);
    return 0;
}

// ---------------------------------------------------------------- timers

static u64 *expiry_slot(struct task_cputime_expires *ce, int kind)
{
    switch (kind) {
    case CPUCLOCK_PROF:
        return &ce->prof_exp;
    case CPUCLOCK_VIRT:
        return &ce->virt_exp;
    default:
        return &ce->sched_exp;
    }
}

// Zero means no expiry is cached, so any new value beats it. For example, slot 0 against 50 gives
// true, and slot 40 against 50 gives false.
static inline bool expires_gt(u64 expires, u64 new_exp)
{
    return expires == 0 || expires > new_exp;
}

// The target task's reference is kept in it.cpu.task until posix_cpu_timer_del drops it. The entry
// starts as an empty list, so deleting a never-armed timer is harmless.
static int posix_cpu_timer_create(struct k_itimer *new_timer)
{
    if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    INIT_LIST_HEAD(&new_timer->it.cpu.entry);
    rcu_read_lock();
    struct task_struct *p = cpu_clock_target(new_timer->it_clock);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    if (!p)
        return -EINVAL;
    new_timer->it.cpu.task = p;
    return 0;
}

// With the target's siglock held.
static void arm_timer(struct k_itimer *timer)
{
    // It inserts after the last entry whose expiry is not later, so equal expiries keep their
    // arming order. The cache changes only when the timer lands at the head. For example, with a
    // list of 10 and 20, arming 15 goes after 10 and leaves the cache alone, while arming 5 goes
    // first and lowers a cache of 0 or of more than 5.
    struct task_struct *p = timer->it.cpu.task;
    int kind = CPUCLOCK_WHICH(timer->it_clock);
    struct list_head *head;
    struct task_cputime_expires *ce;
    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        head = &p->cpu_timers[kind];
        ce = &p->cputime_expires;
    } else {
        head = &p->signal->cpu_timers[kind];
        ce = &p->signal->cputime_expires;
    }
    struct list_head *pos = head;
    struct cpu_timer_list *next;
    list_for_each_entry(next, head, entry) {
        if (next->expires > timer->it.cpu.expires)
            break;
        pos = &next->entry;
    }
    list_add(&timer->it.cpu.entry, pos);
    if (pos == head) {
        u64 *slot = expiry_slot(ce, kind);
        if (expires_gt(*slot, timer->it.cpu.expires))
            *slot = timer->it.cpu.expires;
    }
}

static void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
    cpu_timer_bump(&timer->it.cpu.expires, timer->it.cpu.incr, now, &timer->it_overrun);
}

// A SIGEV_NONE timer is only marked expired by zeroing expires. A one-shot timer sends its signal
// and is then zeroed. A periodic timer stays armed and sends its signal tagged with a raised
// it_requeue_pending, so re-arming is left to posix_cpu_timer_schedule.
static void cpu_timer_fire(struct k_itimer *timer)
{
    if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        timer->it.cpu.expires = 0;
    } else if (unlikely(!timer->sigq)) {
        // A sleep's own timer: wake the sleeper.
        if (wake_up_process)
            wake_up_process(timer->it_process);
        timer->it.cpu.expires = 0;
    } else if (timer->it.cpu.incr == 0) {
        posix_timer_event(timer, 0);
        timer->it.cpu.expires = 0;
    } else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
        // Ignored: no dequeue will re-arm it, so do it now.
        posix_cpu_timer_schedule(timer);
    }
}

// With no task the timer is already deleted, so the result is 0. A timer that the tick has moved
// to its firing list yields TIMER_RETRY and keeps its task reference, so the caller must call
// again once the tick is done.
static int posix_cpu_timer_del(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    if (!p)
        return 0;
    int ret = 0;
    unsigned long flags;
    struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
    if (unlikely(!sighand)) {
        // Reaped: the exit already took the timer off its list.
        WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
    } else {
        if (timer->it.cpu.firing)
            ret = TIMER_RETRY;
        else
            list_del_init(&timer->it.cpu.entry);
        unlock_task_sighand(p, &flags);
    }
    if (!ret) {
        put_task_struct(p);
        timer->it.cpu.task = nullptr;
    }
    return ret;
}

// The new value is read in clock units, and the old timer is taken off its list under siglock. A
// timer the tick is firing is instead marked -1 and TIMER_RETRY is returned, after old is filled.
// Relative values are made absolute with a fresh sample: at val 1000 ticks, an it_value of 50
// becomes 1050. Only a future expiry is armed, and one already due fires at once after unlocking.
static int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
                               struct itimerspec64 *old)
{
    struct task_struct *p = timer->it.cpu.task;
    int kind = CPUCLOCK_WHICH(timer->it_clock);
    if (WARN_ON_ONCE(!p))
        return -EINVAL;
    u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);
    unsigned long flags;
    struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
    if (unlikely(!sighand))
        return -ESRCH;

    u64 old_incr = timer->it.cpu.incr;
    u64 old_expires = timer->it.cpu.expires;
    int ret = 0;
    if (unlikely(timer->it.cpu.firing)) {
        // Marking firing -1 tells run_posix_cpu_timers to drop this expiry rather than fire it.
        timer->it.cpu.firing = -1;
        ret = TIMER_RETRY;
    } else {
        list_del_init(&timer->it.cpu.entry);
    }

    u64 val = CPUCLOCK_PERTHREAD(timer->it_clock) ? cpu_clock_sample(kind, p) : cpu_clock_sample_group(kind, p, true);
    if (old) {
        if (old_expires == 0) {
            old->it_value = (struct timespec64){0, 0};
        } else {
            // The old expiry is first stepped forward by its period so the reported remainder is
            // the next one. A due timer reports 1 ns, which keeps it distinct from the zero of a
            // disarmed timer.
            bump_cpu_timer(timer, val);
            if (val < timer->it.cpu.expires)
                old->it_value = sample_to_timespec(timer->it_clock, timer->it.cpu.expires - val);
            else
                old->it_value = (struct timespec64){0, 1};
        }
    }
    if (unlikely(ret)) {
        unlock_task_sighand(p, &flags);
        goto out;
    }
    // Zero means disarm whether the value is absolute or relative, so it is never offset by val.
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires += val;
    timer->it.cpu.expires = new_expires;
    if (new_expires != 0 && val < new_expires)
        arm_timer(timer);
    unlock_task_sighand(p, &flags);

    timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
    // The result is always even and above the old value. For example, both 4 and 5 become 6.
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
    // Already due: fire now, even if the target never runs again.
    if (new_expires != 0 && !(val < new_expires))
        cpu_timer_fire(timer);
out:
    if (old)
        old->it_interval = sample_to_timespec(timer->it_clock, old_incr);
    return ret;
}

// The interval is always reported. The value stays zero when the timer has no task or is disarmed,
// and a due timer reports 1 ns. A reaped process disarms the timer here, since its lists are gone.
static void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp)
{
    struct task_struct *p = timer->it.cpu.task;
    int kind = CPUCLOCK_WHICH(timer->it_clock);
    itp->it_interval = sample_to_timespec(timer->it_clock, timer->it.cpu.incr);
    itp->it_value = (struct timespec64){0, 0};
    if (!p || timer->it.cpu.expires == 0)
        return;
    u64 now;
    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        now = cpu_clock_sample(kind, p);
    } else {
        unsigned long flags;
        struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
        if (unlikely(!sighand)) {
            // The process was reaped: the timer can never fire.
            timer->it.cpu.expires = 0;
            return;
        }
        now = cpu_clock_sample_group(kind, p, true);
        unlock_task_sighand(p, &flags);
    }
    if (now < timer->it.cpu.expires)
        itp->it_value = sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now);
    else
        itp->it_value = (struct timespec64){0, 1};
}

// This re-arms a periodic timer after its signal. A per-thread timer is stepped past the thread's
// sample before the exit check, so an exiting thread leaves it stepped but unlisted. A process
// timer whose sighand is gone is disarmed. In every case the overrun count is moved to
// it_overrun_last and it_requeue_pending advances.
void posix_cpu_timer_schedule(struct k_itimer *timer)
{
    struct task_struct *p = timer->it.cpu.task;
    int kind = CPUCLOCK_WHICH(timer->it_clock);
    unsigned long flags;
    if (!p || timer->it.cpu.expires == 0)
        return;
    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        bump_cpu_timer(timer, cpu_clock_sample(kind, p));
        if (unlikely(p->exit_state))
            goto out;
        if (!__lock_task_sighand(p, &flags))
            goto out;
    } else {
        if (unlikely(!__lock_task_sighand(p, &flags))) {
            timer->it.cpu.expires = 0;
            goto out;
        }
        if (unlikely(p->exit_state) && thread_group_empty(p)) {
            unlock_task_sighand(p, &flags);
            goto out;
        }
        bump_cpu_timer(timer, cpu_clock_sample_group(kind, p, true));
    }
    arm_timer(timer);
    unlock_task_sighand(p, &flags);
out:
    timer->it_overrun_last = timer->it_overrun;
    timer->it_overrun = -1;
    ++timer->it_requeue_pending;
}

// ---------------------------------------------------------------- exit and fork

static void cleanup_timers(struct list_head *head)
{
    // Lists whose next is null were never initialised and are skipped. Timers are only unlinked
    // here; their expires and task reference stay as they were.
    for (int i = 0; i < CPUCLOCK_MAX; i++) {
        if (!head[i].next)
            continue;
        struct cpu_timer_list *timer, *next;
        list_for_each_entry_safe(timer, next, &head[i], entry)
            list_del_init(&timer->entry);
    }
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
    cleanup_timers(tsk->cpu_timers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
    cleanup_timers(tsk->signal->cpu_timers);
}

void posix_cpu_timers_init(struct task_struct *tsk)
{
    tsk->cputime_expires = (struct task_cputime_expires){};
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        INIT_LIST_HEAD(&tsk->cpu_timers[i]);
}

void posix_cpu_timers_init_group(struct signal_struct *sig)
{
    // With a finite RLIMIT_CPU the first expiry is the limit in ticks; for example, 10 s at HZ 100
    // is 1000. The accumulator then runs from the start, so the tick has counters to compare.
    sig->cputimer = (struct thread_group_cputimer){};
    sig->cputime_expires = (struct task_cputime_expires){};
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        INIT_LIST_HEAD(&sig->cpu_timers[i]);
    sig->it[0] = sig->it[1] = (struct cpu_itimer){};
    // A finite CPU limit is watched from the first tick.
    unsigned long cpu_limit = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (cpu_limit != RLIM_INFINITY) {
        sig->cputime_expires.prof_exp = (u64)cpu_limit * HZ;
        sig->cputimer.running = true;
    }
}

// ---------------------------------------------------------------- interval timers and limits

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval)
{
    // Only PROF and VIRT are accepted. With oldval, *oldval turns from an absolute expiry into the
    // time left, or 1 if already passed, and *newval turns from relative to absolute. For example,
    // with now 500, 520 becomes 20 and 30 becomes 530. A zero *newval then returns before touching
    // the cache. The cache is only ever lowered.
    if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED))
        return;
    u64 now = cpu_clock_sample_group((int)clock_idx, tsk, true);
    if (oldval) {
        if (*oldval) {
            if (*oldval <= now)
                *oldval = 1;
            else
                *oldval -= now;
        }
        if (!*newval)
            return;
        *newval += now;
    }
    u64 *slot = expiry_slot(&tsk->signal->cputime_expires, (int)clock_idx);
    if (expires_gt(*slot, *newval))
        *slot = *newval;
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
    // The limit in seconds becomes a PROF expiry in ticks. The caller must not hold siglock, which
    // is taken here with interrupts off.
    u64 cputime = (u64)rlim_new * HZ;
    spin_lock_irq(&task->sighand->siglock);
    set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
    spin_unlock_irq(&task->sighand->siglock);
}

void set_sched_exp_from_runtime(struct task_struct *p)
{
    p->cputime_expires.sched_exp = p->se.sum_exec_runtime;
}

// ---------------------------------------------------------------- the tick

static bool task_cputime_zero(const struct task_cputime_expires *ce)
{
    return !ce->prof_exp && !ce->virt_exp && !ce->sched_exp;
}

static bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime_expires *ce)
{
    // A zero expiry field never counts as reached.
    if (ce->prof_exp && sample->utime + sample->stime >= ce->prof_exp)
        return true;
    if (ce->virt_exp && sample->utime >= ce->virt_exp)
        return true;
    return ce->sched_exp && sample->sum_exec_runtime >= ce->sched_exp;
}

static bool fastpath_timer_check(struct task_struct *tsk)
{
    // This runs with no locks. Thread expiries are compared with the thread's own counters.
    // Process expiries are compared with the accumulator, but only while it runs and no other CPU
    // is inside check_process_timers.
    if (!task_cputime_zero(&tsk->cputime_expires)) {
        struct task_cputime sample = {tsk->utime, tsk->stime, tsk->se.sum_exec_runtime};
        if (task_cputime_expired(&sample, &tsk->cputime_expires))
            return true;
    }
    struct signal_struct *sig = tsk->signal;
    if (READ_ONCE(sig->cputimer.running) && !READ_ONCE(sig->cputimer.checking_timer)) {
        struct task_cputime group;
        sample_cputime_atomic(&group, &sig->cputimer.cputime_atomic);
        if (task_cputime_expired(&group, &sig->cputime_expires))
            return true;
    }
    return false;
}

// Moves the due timers of one list to `firing`; returns the list's new
// earliest expiry.  A burst of due timers is spread over ticks.
static u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
    // maxfire is decremented before the test, so at most 19 timers move per call. For example, if
    // 25 are due, the 20th stays at the head and its expiry is returned as the new earliest, so
    // the next tick sees it due at once.
    int maxfire = 20;
    while (!list_empty(timers)) {
        struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
        if (!--maxfire || curr < t->expires)
            return t->expires;
        t->firing = 1;
        list_move_tail(&t->entry, firing);
    }
    // An empty list returns 0, which means no expiry.
    return 0;
}

static inline unsigned long usecs_to_ticks_up(unsigned long us)
{
    // This rounds microseconds up to whole ticks; at HZ 1000, for example, 2500 us becomes 3
    // ticks.
    return (us + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

static void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct task_cputime_expires *ce = &tsk->cputime_expires;
    // The RLIMIT_RTTIME checks below are reached only when this thread has some cached expiry.
    if (task_cputime_zero(ce))
        return;
    ce->prof_exp = check_timers_list(&tsk->cpu_timers[CPUCLOCK_PROF], firing, prof_ticks(tsk));
    ce->virt_exp = check_timers_list(&tsk->cpu_timers[CPUCLOCK_VIRT], firing, virt_ticks(tsk));
    ce->sched_exp = check_timers_list(&tsk->cpu_timers[CPUCLOCK_SCHED], firing, tsk->se.sum_exec_runtime);

    // A real-time thread that has run this long without sleeping.
    struct signal_struct *sig = tsk->signal;
    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur);
    if (soft == RLIM_INFINITY)
        return;
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_max);
    // The limits are microseconds compared against rt.timeout, which is counted in ticks. Past the
    // hard limit the group gets SIGKILL. Past the soft limit it gets SIGXCPU, and while soft is
    // below hard the soft limit rises by a second, so the next warning comes a second later.
    if (hard != RLIM_INFINITY && tsk->rt.timeout > usecs_to_ticks_up(hard)) {
        __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
        return;
    }
    if (tsk->rt.timeout > usecs_to_ticks_up(soft)) {
        if (soft < hard) {
            soft += USEC_PER_SEC;
            sig->rlim[RLIMIT_RTTIME].rlim_cur = soft;
        }
        printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
        __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
    }
}

static void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time,
                             int signo)
{
    if (!it->expires)
        return;
    // A due interval timer is reloaded and signals the group. If it is still armed afterwards, its
    // expiry may lower the cached earliest.
    if (cur_time >= it->expires) {
        cpu_itimer_reload(it, (u32)onecputick);
        __group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
    }
    if (it->expires && expires_gt(*expires, it->expires))
        *expires = it->expires;
}

static void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
    struct signal_struct *sig = tsk->signal;
    if (!READ_ONCE(sig->cputimer.running))
        return;
    // Setting checking_timer makes the fastpath on other CPUs skip the process check while this
    // one holds siglock.
    WRITE_ONCE(sig->cputimer.checking_timer, true);
    struct task_cputime cputime;
    sample_cputime_atomic(&cputime, &sig->cputimer.cputime_atomic);
    u64 utime = cputime.utime;
    u64 ptime = utime + cputime.stime;
    u64 prof_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_PROF], firing, ptime);
    u64 virt_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_VIRT], firing, utime);
    u64 sched_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_SCHED], firing, cputime.sum_exec_runtime);

    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (soft != RLIM_INFINITY) {
        // These are whole seconds of PROF time. For example, with soft 10, hard 12, HZ 100 and
        // ptime 1005, psecs is 10. That sends SIGXCPU, raises soft to 11, and caps the next PROF
        // expiry at 1100 ticks.
        unsigned long psecs = (unsigned long)(ptime / HZ);
        unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
        if (psecs >= hard) {
            // At the hard limit nothing else matters.
            __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
            WRITE_ONCE(sig->cputimer.checking_timer, false);
            return;
        }
        if (psecs >= soft) {
            // One SIGXCPU per second of CPU time until the hard limit.
            __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
            if (soft < hard) {
                soft++;
                sig->rlim[RLIMIT_CPU].rlim_cur = soft;
            }
        }
        u64 x = (u64)soft * HZ;
        if (expires_gt(prof_expires, x))
            prof_expires = x;
    }
    sig->cputime_expires.prof_exp = prof_expires;
    sig->cputime_expires.virt_exp = virt_expires;
    sig->cputime_expires.sched_exp = sched_expires;
    // With nothing cached the accumulator stops, and thread_group_cputimer re-seeds it from the
    // threads when next needed.
    if (task_cputime_zero(&sig->cputime_expires))
        WRITE_ONCE(sig->cputimer.running, false);
    WRITE_ONCE(sig->cputimer.checking_timer, false);
}

// It must run with interrupts off. Tasks without a signal_struct or with uninitialised lists are
// skipped. Due timers are collected under siglock and fired after it is dropped, each under its
// own it_lock, so timer calls holding it_lock never wait on the tick.
void run_posix_cpu_timers(struct task_struct *tsk)
{
    WARN_ON_ONCE(!irqs_disabled());
    if (!tsk->signal || !tsk->cpu_timers[0].next)
        return;
    if (!fastpath_timer_check(tsk))
        return;
    unsigned long flags;
    if (!__lock_task_sighand(tsk, &flags))
        return;
    LIST_HEAD(firing);
    check_thread_timers(tsk, &firing);
    check_process_timers(tsk, &firing);
    unlock_task_sighand(tsk, &flags);

    struct cpu_timer_list *t, *next;
    list_for_each_entry_safe(t, next, &firing, entry) {
        struct k_itimer *timer = container_of(t, struct k_itimer, it.cpu);
        spin_lock(&timer->it_lock);
        // The timer is unlinked and firing is cleared under it_lock, which ends the window in
        // which del and set return TIMER_RETRY.
        list_del_init(&t->entry);
        int cpu_firing = t->firing;
        t->firing = 0;
        // -1: set anew while it waited here; the expiry is void.
        if (likely(cpu_firing >= 0))
            cpu_timer_fire(timer);
        spin_unlock(&timer->it_lock);
    }
}

// ---------------------------------------------------------------- sleeps

static int do_cpu_nanosleep(const int which_clock, int flags, struct timespec64 *rqtp, struct timespec64 *left)
{
    // The timer lives on the stack and has no sigq, so cpu_timer_fire wakes it_process instead of
    // queueing a signal.
    struct k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.it_lock);
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    int error = posix_cpu_timer_create(&timer);
    timer.it_process = current;
    if (error)
        return error;
    struct itimerspec64 it = {};
    it.it_value = *rqtp;
    // it_lock is held with interrupts off across arming and each check of expires, and is dropped
    // only around schedule.
    spin_lock_irq(&timer.it_lock);
    error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (error) {
        spin_unlock_irq(&timer.it_lock);
        posix_cpu_timer_del(&timer);
        return error;
    }
    while (!signal_pending(current)) {
        if (timer.it.cpu.expires == 0) {
            // Fired: the timer is off every list.
            posix_cpu_timer_del(&timer);
            spin_unlock_irq(&timer.it_lock);
            return 0;
        }
        // The state is set before the lock is dropped, so a wake from the tick between unlock and
        // schedule makes schedule return rather than being lost.
        __set_current_state(STATE_INTERRUPTIBLE);
        spin_unlock_irq(&timer.it_lock);
        schedule();
        spin_lock_irq(&timer.it_lock);
    }
    __set_current_state(STATE_RUNNING);

    // Interrupted: disarm, which reads back the time that was left.
    u64 expires = timer.it.cpu.expires;
    struct itimerspec64 zero = {};
    struct itimerspec64 old = {};
    (void)posix_cpu_timer_set(&timer, 0, &zero, &old);
    spin_unlock_irq(&timer.it_lock);
    // Still on the tick's firing list of another CPU: wait until it is off.
    for (;;) {
        spin_lock_irq(&timer.it_lock);
        int r = posix_cpu_timer_del(&timer);
        spin_unlock_irq(&timer.it_lock);
        if (r != TIMER_RETRY)
            break;
    }
    *rqtp = sample_to_timespec(which_clock, expires);
    if (old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0)
        return 0; // it fired as the signal came
    *left = old.it_value;
    return -ERESTART_RESTARTBLOCK;
}

static int posix_cpu_nsleep(const int which_clock, int flags, struct timespec64 *rqtp,
                            struct timespec __user *rmtp)
{
    // The sleeper's own thread clock would never move while it sleeps.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
        return -EINVAL;
    struct timespec64 left;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp, &left);
    if (error != -ERESTART_RESTARTBLOCK)
        return error;
    // An absolute sleep needs no restart block; its caller retries with the same deadline.
    if (flags & TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    if (rmtp) {
        // The seconds are narrowed to s32 for the user timespec.
        struct timespec u = {(s32)left.tv_sec, left.tv_nsec};
        if (copy_to_user(rmtp, &u, sizeof(u)))
            return -EFAULT;
    }
    struct restart_block *restart = &current->restart_block;
    restart->fn = posix_cpu_nsleep_restart;
    restart->nanosleep.clockid = which_clock;
    restart->nanosleep.rmtp = rmtp;
    // The restart block keeps the absolute expiry in nanoseconds, which do_cpu_nanosleep stored in
    // *rqtp.
    restart->nanosleep.expires = (u64)timespec64_to_ns(rqtp);
    return error;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
    int which_clock = restart_block->nanosleep.clockid;
    // Restarts always sleep to the saved absolute expiry, and the expiry is stored again if the
    // sleep is interrupted once more.
    struct timespec64 t = ns_to_timespec64((s64)restart_block->nanosleep.expires);
    struct timespec64 left;
    int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &left);
    if (error != -ERESTART_RESTARTBLOCK)
        return error;
    struct timespec __user *rmtp = restart_block->nanosleep.rmtp;
    if (rmtp) {
        struct timespec u = {(s32)left.tv_sec, left.tv_nsec};
        if (copy_to_user(rmtp, &u, sizeof(u)))
            return -EFAULT;
    }
    restart_block->nanosleep.expires = (u64)timespec64_to_ns(&t);
    return error;
}

static long nsleep_restart_einval(struct restart_block *)
{
    // The process CPU clock uses this as its nsleep_restart, so a restart reaching it fails with
    // -EINVAL.
    return -EINVAL;
}

struct k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

// ---------------------------------------------------------------- clocks 2 and 3

#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
// Pid 0 means the caller, so these name the calling process's or thread's SCHED clock.
#define THREAD_CLOCK MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)

static int process_cpu_clock_getres(const int, struct timespec64 *tp)
{
    *tp = (struct timespec64){0, 1};
    return 0;
}

static int process_cpu_clock_get(const int, struct timespec64 *tp)
{
    return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}

static int process_cpu_timer_create(struct k_itimer *timer)
{
    timer->it_clock = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}

static int process_cpu_nsleep(const int, int flags, struct timespec64 *rqtp, struct timespec __user *rmtp)
{
    return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}

static int thread_cpu_clock_get(const int, struct timespec64 *tp)
{
    return posix_cpu_clock_get(THREAD_CLOCK, tp);
}

static int thread_cpu_timer_create(struct k_itimer *timer)
{
    timer->it_clock = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

// The thread clock gets no nsleep and no timer_set, del or get, and both clocks use the 1 ns
// resolution. init_task's lists are set up here if still uninitialised. onecputick takes the
// nanosecond part of one tick, and the warning fires if a tick is a second or longer.
int init_posix_cpu_timers(void)
{
    struct k_clock process = {};
    process.clock_getres = process_cpu_clock_getres;
    process.clock_get = process_cpu_clock_get;
    process.timer_create = process_cpu_timer_create;
    process.nsleep = process_cpu_nsleep;
    process.nsleep_restart = nsleep_restart_einval;
    struct k_clock thread = {};
    thread.clock_getres = process_cpu_clock_getres;
    thread.clock_get = thread_cpu_clock_get;
    thread.timer_create = thread_cpu_timer_create;
    posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
    posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

    // The boot thread was not made by fork.
    if (&init_task && !init_task.cpu_timers[0].next) {
        posix_cpu_timers_init(&init_task);
        if (!init_task.signal->cpu_timers[0].next)
            posix_cpu_timers_init_group(init_task.signal);
    }

    struct timespec64 ts = ns_to_timespec64((s64)TICK_NS);
    onecputick = (u64)ts.tv_nsec;
    WARN_ON(ts.tv_sec != 0);
    return 0;
}
device_initcall(init_posix_cpu_timers);

} // extern "C"
