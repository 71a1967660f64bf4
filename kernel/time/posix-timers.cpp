// POSIX clocks and per-process timers.  Each clock id has a k_clock record
// of operations; the generic timers run on high-resolution timers, send
// one preallocated signal per expiry, and a periodic one re-arms only when
// that signal is dequeued, which is where the missed periods become the
// overrun count.
//
// Lock order: a timer's it_lock before the receiver's siglock.  Lookups by
// id run under RCU and are confirmed under it_lock, which is why timers are
// freed only after a grace period.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/hash.h>
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/pid.h>
#include <karvo/posix-timers.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/time64.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>
#include <karvo/uaccess.h>
#include "posix-timers.h"

extern "C" {

long hrtimer_nanosleep(struct timespec64 *rqtp, struct timespec __user *rmtp, enum hrtimer_mode mode,
                       int clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
void it_real_init(struct signal_struct *sig);

long SyS_timer_create(int which_clock, struct sigevent __user *timer_event_spec, int __user *created_timer_id);
long SyS_timer_settime(int timer_id, int flags, const struct itimerspec __user *new_setting,
                       struct itimerspec __user *old_setting);
long sys_timer_gettime(int timer_id, struct itimerspec __user *setting);
long sys_timer_getoverrun(int timer_id);
long SyS_timer_delete(int timer_id);
long SyS_clock_settime(int which_clock, const struct timespec __user *tp);
long SyS_clock_gettime(int which_clock, struct timespec __user *tp);
long sys_clock_getres(int which_clock, struct timespec __user *tp);
long sys_clock_nanosleep(int which_clock, int flags, const struct timespec __user *rqtp,
                         struct timespec __user *rmtp);
long sys_clock_adjtime(int which_clock, struct timex __user *utx);
void posix_timers_init_group(struct signal_struct *sig);

// Static clock records indexed by clock id. A slot counts as registered only when its clock_getres
// is set, and posix_timers_register_clock fills a slot only after checking clock_get and
// clock_getres.
static struct k_clock posix_clocks[MAX_CLOCKS];
// Created once at the end of init_posix_timers. Until then SyS_timer_create returns -EAGAIN.
static struct kmem_cache *posix_timers_cache;

#define POSIX_TIMERS_HASH_BITS 9
// 1 << 9 = 512 buckets shared by every process and keyed on (signal_struct, id). Writers hold
// hash_lock and readers walk buckets under RCU.
static struct hlist_head posix_timers_hashtable[1 << POSIX_TIMERS_HASH_BITS];
// Serializes every insertion and removal, so choosing a free id and inserting it happen as one
// step for concurrent creators.
static DEFINE_SPINLOCK(hash_lock);

// Bit 0 of it_requeue_pending: fired, waiting for its signal to be taken.
#define REQUEUE_PENDING 1

static inline struct timespec64 to_ts64(const struct timespec &ts)
{
    return (struct timespec64){ts.tv_sec, ts.tv_nsec};
}

static inline struct timespec to_user_ts(const struct timespec64 &ts)
{
    return (struct timespec){(s32)ts.tv_sec, ts.tv_nsec};
}

// Accepts non-negative seconds and 0..999,999,999 nanoseconds, so {1, 1000000000} and {0, -1} are
// both rejected.
static inline bool user_ts_valid(const struct timespec &ts)
{
    return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC;
}

// ---------------------------------------------------------------- the clocks

static int posix_clock_realtime_get(const int, struct timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_real());
    return 0;
}

// SyS_clock_settime passes the user value through unchecked, so this clock repeats the range check
// itself.
static int posix_clock_realtime_set(const int, const struct timespec64 *tp)
{
    if (tp->tv_sec < 0 || tp->tv_nsec < 0 || tp->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    return do_sys_settimeofday64(tp, nullptr);
}

static int posix_clock_realtime_adj(const int, struct timex *t)
{
    return do_adjtimex(t);
}

static int posix_ktime_get_ts(const int, struct timespec64 *tp)
{
    ktime_get_ts64(tp);
    return 0;
}

static int posix_get_monotonic_raw(const int, struct timespec64 *tp)
{
    getrawmonotonic64(tp);
    return 0;
}

static int posix_get_realtime_coarse(const int, struct timespec64 *tp)
{
    *tp = current_kernel_time64();
    return 0;
}

static int posix_get_monotonic_coarse(const int, struct timespec64 *tp)
{
    *tp = get_monotonic_coarse64();
    return 0;
}

// NSEC_PER_SEC / 1000 = 1,000,000 ns, so both coarse clocks always report a resolution of one
// millisecond.
static int posix_get_coarse_res(const int, struct timespec64 *tp)
{
    *tp = ns_to_timespec64(NSEC_PER_SEC / 1000);
    return 0;
}

static int posix_get_boottime(const int, struct timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_boottime());
    return 0;
}

static int posix_get_tai(const int, struct timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_clocktai());
    return 0;
}

// tv_sec is fixed at 0, so the hrtimer resolution is reported in the nanosecond field only.
static int posix_get_hrtimer_res(const int, struct timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = (s32)READ_ONCE(hrtimer_resolution);
    return 0;
}

// The unsigned cast makes negative ids fail the range test as well. The record is copied by value,
// so a caller may pass a stack record, as init_posix_timers does.
void posix_timers_register_clock(const int clock_id, struct k_clock *new_clock)
{
    if ((unsigned int)clock_id >= MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    posix_clocks[clock_id] = *new_clock;
}

// All CPU-clock ids share one record, and so do all dynamic ids. A static id resolves only if
// registered, so callers get either nullptr or a record whose clock_get and clock_getres were
// checked at registration.
static struct k_clock *clockid_to_kclock(const int id)
{
    switch (classify_clock_id(id)) {
    case CLOCK_ID_CPU:
        return &clock_posix_cpu;
    case CLOCK_ID_DYNAMIC:
        return &clock_posix_dynamic;
    case CLOCK_ID_STATIC:
        return posix_clocks[id].clock_getres ? &posix_clocks[id] : nullptr;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- timer ids

static int hash(struct signal_struct *sig, unsigned int nr)
{
    // The low 32 bits of the owner pointer are XORed with the id and folded to 9 bits. Collisions
    // are harmless because __posix_timers_find compares both id and owner.
    return (int)hash_32((u32)(uintptr_t)sig ^ nr, POSIX_TIMERS_HASH_BITS);
}

// A timer being created carries its process with bit 0 set: it holds its
// id against later creations but no lookup finds it yet.
static inline struct signal_struct *creating(struct signal_struct *sig)
{
    // Bit 0 of a signal_struct pointer is always clear, since the struct is wider than a byte. The
    // tagged value can never equal current->signal, so lock_timer cannot accept a timer that is
    // still being created.
    return (struct signal_struct *)((uintptr_t)sig | 1);
}

// Walks one bucket and must run under rcu_read_lock or hash_lock. with_creating is true only while
// picking an id, so a half-built timer still blocks reuse of its id.
static struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, int id,
                                            bool with_creating)
{
    struct k_itimer *timer;
    hlist_for_each_entry_rcu(timer, head, t_hash) {
        if (timer->it_id != id)
            continue;
        if (timer->it_signal == sig || (with_creating && timer->it_signal == creating(sig)))
            return timer;
    }
    return nullptr;
}

// Searches only the caller's process. The caller holds rcu_read_lock, and the result must be
// rechecked under it_lock before use.
static struct k_itimer *posix_timer_by_id(int id)
{
    struct signal_struct *sig = current->signal;
    return __posix_timers_find(&posix_timers_hashtable[hash(sig, (unsigned int)id)], sig, id, false);
}

// posix_timer_pick_id gets a callback that says whether an id is taken. Because the pick and the
// hlist_add_head_rcu happen under one hash_lock hold, two threads cannot both receive the same id.
// A negative pick becomes -EAGAIN.
static int posix_timer_add(struct k_itimer *timer)
{
    struct signal_struct *sig = current->signal;
    unsigned long flags;
    spin_lock_irqsave(&hash_lock, flags);
    int id = posix_timer_pick_id(&sig->next_posix_timer_id, [sig](int nr) {
        return __posix_timers_find(&posix_timers_hashtable[hash(sig, (unsigned int)nr)], sig, nr, true) !=
               nullptr;
    });
    if (id >= 0) {
        timer->it_signal = creating(sig);
        timer->it_id = id;
        hlist_add_head_rcu(&timer->t_hash, &posix_timers_hashtable[hash(sig, (unsigned int)id)]);
    }
    spin_unlock_irqrestore(&hash_lock, flags);
    return id >= 0 ? id : -EAGAIN;
}

static struct k_itimer *alloc_posix_timer(void)
{
    // Zeroed allocation, so it_pid, it_requeue_pending and it_overrun_last start at 0.
    struct k_itimer *tmr = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
    if (!tmr)
        return nullptr;
    tmr->sigq = sigqueue_alloc();
    if (!tmr->sigq) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    // si_overrun is later added to in do_schedule_next_timer, so the whole siginfo has to start at
    // zero.
    memset(&tmr->sigq->info, 0, sizeof(siginfo_t));
    return tmr;
}

// Runs only after an RCU grace period. A lookup that found the timer before removal can therefore
// still take it_lock and see it_signal == nullptr.
static void k_itimer_rcu_free(struct callback_head *head)
{
    struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

// id_set says the timer is in the hash. It is unhooked under hash_lock first, so no new lookup can
// find it, and its memory goes only via RCU.
static void release_posix_timer(struct k_itimer *tmr, bool id_set)
{
    if (id_set) {
        unsigned long flags;
        spin_lock_irqsave(&hash_lock, flags);
        hlist_del_rcu(&tmr->t_hash);
        spin_unlock_irqrestore(&hash_lock, flags);
    }
    put_pid(tmr->it_pid);
    sigqueue_free(tmr->sigq);
    if (call_rcu)
        call_rcu(&tmr->rcu, k_itimer_rcu_free);
    else
        call_missing("call_rcu: a lookup may still see a deleted timer");
}

// Finds this process's timer and returns it with it_lock held.
static struct k_itimer *lock_timer(int timer_id, unsigned long *flags) __no_thread_safety_analysis
{
    // Negative ids are rejected before hash() casts the id to unsigned.
    if (timer_id < 0)
        return nullptr;
    rcu_read_lock();
    struct k_itimer *timr = posix_timer_by_id(timer_id);
    if (timr) {
        // Between the RCU lookup and this lock the timer may have been deleted. Deletion clears
        // it_signal under it_lock, so the owner recheck below catches that.
        spin_lock_irqsave(&timr->it_lock, *flags);
        if (timr->it_signal == current->signal) {
            // Holding it_lock with a matching owner keeps the timer alive. Deletion must take this
            // lock before release, so RCU protection is no longer needed.
            rcu_read_unlock();
            return timr;
        }
        spin_unlock_irqrestore(&timr->it_lock, *flags);
    }
    rcu_read_unlock();
    return nullptr;
}

static inline void unlock_timer(struct k_itimer *timr, unsigned long flags) __no_thread_safety_analysis
{
    spin_unlock_irqrestore(&timr->it_lock, flags);
}

// ---------------------------------------------------------------- delivery

bool posix_timer_event(struct k_itimer *timr, int si_private)
{
    // do_schedule_next_timer compares this value with it_requeue_pending, so a stale signal is
    // recognised.
    timr->sigq->info.si_sys_private = si_private;
    // Without SIGEV_THREAD_ID the signal goes to the whole thread group. With it, the signal goes
    // only to the thread held in it_pid.
    int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
    int ret = -1;
    rcu_read_lock();
    struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
    // If the pid no longer has a task, ret stays -1 and the function returns false, as for a
    // delivered signal.
    if (task)
        ret = send_sigqueue(timr->sigq, task, shared);
    rcu_read_unlock();
    // Positive: the receiver ignores the signal.
    return ret > 0;
}

// Re-arms at the soft expiry with slack equal to hard minus soft, so the timer keeps the range it
// had.
static void hrtimer_restart_abs(struct hrtimer *timer)
{
    ktime_t soft = hrtimer_get_softexpires(timer);
    hrtimer_start_range_ns(timer, soft, (u64)(hrtimer_get_expires(timer) - soft), HRTIMER_MODE_ABS);
}

// Expiry callback, run under it_lock. set and del take the same lock, so they cannot change the
// interval mid-callback; they see a running callback only as TIMER_RETRY.
static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
    struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    unsigned long flags;
    spin_lock_irqsave(&timr->it_lock, flags);
    int si_private = 0;
    // common_timer_set leaves the counter even, so this increment makes bit 0 set, meaning "fired,
    // signal pending". Example: 4 becomes 5, and the signal carries 5.
    if (timr->it.real.interval != 0)
        si_private = ++timr->it_requeue_pending;
    if (posix_timer_event(timr, si_private) && timr->it.real.interval != 0) {
        // Nobody takes the signal, so nothing would re-arm the timer: it
        // keeps going by itself, but never more often than once a
        // millisecond, whatever its interval.
        ktime_t now = hrtimer_cb_get_time(timer);
        // Example: with a 200 µs interval the timer is forwarded past now + 1 ms, so an ignored
        // signal cannot keep the CPU busy.
        if (timr->it.real.interval < (ktime_t)NSEC_PER_MSEC)
            now += NSEC_PER_MSEC;
        // it_overrun counts from -1, so a forward of 1 period adds no overrun.
        timr->it_overrun += (int)hrtimer_forward(timer, now, timr->it.real.interval);
        ret = HRTIMER_RESTART;
        // Makes the counter even again (5 becomes 6). The queued signal carrying 5 then no longer
        // matches, and its later dequeue does not re-arm the timer a second time.
        ++timr->it_requeue_pending;
    }
    spin_unlock_irqrestore(&timr->it_lock, flags);
    return ret;
}

// Example: interval 10 ms, expired at t=100, dequeued at t=135. The forward moves expiry to 140
// and returns 4, so it_overrun goes from -1 to 3, for the missed 110, 120 and 130.
static void schedule_next_timer(struct k_itimer *timr)
{
    struct hrtimer *timer = &timr->it.real.timer;
    if (timr->it.real.interval == 0)
        return;
    timr->it_overrun += (int)hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval);
    // The count is published for timer_getoverrun and the signal, and counting restarts from -1
    // for the next period.
    timr->it_overrun_last = timr->it_overrun;
    timr->it_overrun = -1;
    // Clears the pending bit (5 becomes 6) before restarting, so the next expiry again produces an
    // odd value.
    ++timr->it_requeue_pending;
    hrtimer_restart_abs(timer);
}

// Called by dequeue_signal without siglock for a timer's signal.
void do_schedule_next_timer(struct siginfo *info)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(info->si_tid, &flags);
    if (!timr)
        return;
    // A timer set anew since this signal was sent has moved on.
    if (timr->it_requeue_pending == info->si_sys_private) {
        // A negative clock id marks a CPU-clock timer, whose re-arming is handled by
        // posix_cpu_timer_schedule.
        if (timr->it_clock < 0)
            posix_cpu_timer_schedule(timr);
        else
            schedule_next_timer(timr);
        // The sum is done in unsigned arithmetic, where wrapping is defined, instead of risking
        // signed overflow.
        info->si_overrun = (int)((u32)info->si_overrun + (u32)timr->it_overrun_last);
    }
    unlock_timer(timr, flags);
}

// ---------------------------------------------------------------- generic timers

int common_timer_create(struct k_itimer *new_timer)
{
    // Only prepares the hrtimer. The callback is installed by common_timer_set, which
    // re-initialises it anyway.
    hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
    return 0;
}

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    ktime_t iv = timr->it.real.interval;
    int notify = timr->it_sigev_notify & ~SIGEV_THREAD_ID;
    // An all-zero result means disarmed. The function returns early with zeros for a one-shot
    // timer that is not running, unless it is SIGEV_NONE.
    memset(cur_setting, 0, sizeof(*cur_setting));
    if (iv)
        cur_setting->it_interval = ktime_to_timespec64(iv);
    else if (!hrtimer_active(timer) && notify != SIGEV_NONE)
        return;
    if (!timer->base)
        return;
    ktime_t now = timer->base->get_time();
    // A fired periodic timer waits for its signal; the answer is the time
    // to the period that comes next, as if it had been re-armed.
    if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || notify == SIGEV_NONE))
        timr->it_overrun += (int)hrtimer_forward(timer, now, iv);
    ktime_t remaining = hrtimer_get_expires(timer) - now;
    // A signalling timer that is due but not yet handled reports 1 ns, so it is not read as
    // disarmed. A SIGEV_NONE timer past expiry reports zero, since it will never fire.
    if (remaining <= 0) {
        if (notify != SIGEV_NONE)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ktime_to_timespec64(remaining);
    }
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
                     struct itimerspec64 *old_setting)
{
    struct hrtimer *timer = &timr->it.real.timer;
    // Reads the old setting before the cancel and before the counter changes below.
    if (old_setting)
        common_timer_get(timr, old_setting);
    // The interval is zeroed before cancelling. A callback spinning on it_lock then treats the
    // expiry as one-shot and does not restart itself.
    timr->it.real.interval = 0;
    // A negative result means the callback is running and waiting for it_lock, which the caller
    // holds. TIMER_RETRY makes the caller drop the lock and try again.
    if (hrtimer_try_to_cancel(timer) < 0)
        return TIMER_RETRY;
    // Adds 2 and clears bit 0: 5 becomes 6 and 4 becomes 6. A signal queued under the old arming
    // no longer matches, and the timer is marked not pending.
    timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timr->it_overrun_last = 0;
    // A zero it_value disarms the timer, leaving it cancelled with no interval.
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    // Re-initialised because the mode may switch between absolute and relative.
    hrtimer_init(timer, timr->it_clock, mode);
    timer->function = posix_timer_fn;
    hrtimer_set_expires(timer, timespec64_to_ktime(new_setting->it_value));
    timr->it.real.interval = timespec64_to_ktime(new_setting->it_interval);
    if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        // Never started: its expiry is only there to be read.
        if (mode == HRTIMER_MODE_REL)
            hrtimer_set_expires(timer, ktime_add_safe(hrtimer_get_expires(timer), timer->base->get_time()));
        return 0;
    }
    hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, mode);
    return 0;
}

int common_timer_del(struct k_itimer *timer)
{
    // Cleared first, so a callback waiting on it_lock will not restart the timer.
    timer->it.real.interval = 0;
    // A timer with no base was never initialised and has nothing to cancel.
    if (timer->it.real.timer.base && hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
        return TIMER_RETRY;
    return 0;
}

int common_nsleep(const int which_clock, int flags, struct timespec64 *tsave, struct timespec __user *rmtp)
{
    return (int)hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which_clock);
}

// ---------------------------------------------------------------- timer calls

static struct pid *good_sigevent(const struct sigevent *event)
{
    // Default target: the caller's group leader.
    struct task_struct *rtn = current->group_leader;
    if (event->sigev_notify & SIGEV_THREAD_ID) {
        rtn = find_task_by_vpid(event->sigev_notify_thread_id);
        // SIGEV_THREAD_ID is allowed only for a thread in the caller's own group and only as
        // exactly SIGEV_SIGNAL | SIGEV_THREAD_ID. find_task_by_vpid requires the caller's
        // rcu_read_lock.
        if (!rtn || !same_thread_group(rtn, current) || event->sigev_notify != (SIGEV_SIGNAL | SIGEV_THREAD_ID))
            return nullptr;
    }
    // Apart from SIGEV_NONE, the signal number must be in 1..SIGRTMAX. A nullptr return becomes
    // -EINVAL in SyS_timer_create.
    if ((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
        (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX))
        return nullptr;
    return task_pid(rtn);
}

long SyS_timer_create(int which_clock, struct sigevent __user *timer_event_spec, int __user *created_timer_id)
{
    // Order: resolve the clock, allocate, reserve an id, fill the signal, copy the id out, run the
    // clock's create, then publish. A failure after the id is reserved goes to out, which removes
    // the hash entry.
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;
    if (!posix_timers_cache)
        return -EAGAIN;
    struct k_itimer *new_timer = alloc_posix_timer();
    if (!new_timer)
        return -EAGAIN;
    spin_lock_init(&new_timer->it_lock);
    // The reserved id can be written to user space before any lookup is able to find the timer.
    int new_timer_id = posix_timer_add(new_timer);
    if (new_timer_id < 0) {
        // Never in the hash: only the signal record and the timer go.
        sigqueue_free(new_timer->sigq);
        kmem_cache_free(posix_timers_cache, new_timer);
        return new_timer_id;
    }
    new_timer->it_clock = which_clock;
    // Baseline for counting: a forward of one period brings it to 0 overruns.
    new_timer->it_overrun = -1;

    long error = 0;
    struct sigevent event;
    if (timer_event_spec) {
        if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
            error = -EFAULT;
            goto out;
        }
        rcu_read_lock();
        new_timer->it_pid = get_pid(good_sigevent(&event));
        rcu_read_unlock();
        if (!new_timer->it_pid) {
            error = -EINVAL;
            goto out;
        }
    } else {
        // With no sigevent, the timer sends SIGALRM to the group leader with the timer id as its
        // value.
        memset(&event.sigev_value, 0, sizeof(event.sigev_value));
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_int = new_timer_id;
        new_timer->it_pid = get_pid(task_pid(current->group_leader));
    }
    new_timer->it_sigev_notify = event.sigev_notify;
    new_timer->sigq->info.si_signo = event.sigev_signo;
    new_timer->sigq->info.si_value = event.sigev_value;
    // si_tid carries the id, so do_schedule_next_timer can find the timer when the signal is
    // dequeued.
    new_timer->sigq->info.si_tid = new_timer_id;
    new_timer->sigq->info.si_code = SI_TIMER;

    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    error = kc->timer_create(new_timer);
    if (error)
        goto out;

    spin_lock_irq(&current->sighand->siglock);
    // Only now does it_signal hold the untagged pointer, so lock_timer finds the timer only after
    // every step succeeded. siglock guards the process's timer list.
    new_timer->it_signal = current->signal;
    list_add(&new_timer->list, &current->signal->posix_timers);
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
out:
    new_timer->it_signal = nullptr;
    release_posix_timer(new_timer, true);
    return error;
}

static bool valid_setting(const struct itimerspec &s)
{
    return user_ts_valid(s.it_interval) && user_ts_valid(s.it_value);
}

long SyS_timer_settime(int timer_id, int flags, const struct itimerspec __user *new_setting,
                       struct itimerspec __user *old_setting)
{
    if (!new_setting)
        return -EINVAL;
    struct itimerspec new_spec;
    if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
        return -EFAULT;
    if (!valid_setting(new_spec))
        return -EINVAL;
    // Validation and conversion happen before the timer lock is taken.
    struct itimerspec64 new64 = {to_ts64(new_spec.it_interval), to_ts64(new_spec.it_value)};
    struct itimerspec64 old64 = {};
    struct itimerspec64 *rtn = old_setting ? &old64 : nullptr;
    int error;
    // Each pass retakes the lock, so a running expiry callback can finish between passes.
    for (;;) {
        unsigned long flag;
        struct k_itimer *timr = lock_timer(timer_id, &flag);
        if (!timr)
            return -EINVAL;
        struct k_clock *kc = clockid_to_kclock(timr->it_clock);
        if (WARN_ON_ONCE(!kc || !kc->timer_set))
            error = -EINVAL;
        else
            error = kc->timer_set(timr, flags, &new64, rtn);
        unlock_timer(timr, flag);
        if (error != TIMER_RETRY)
            break;
        // The old setting was read on the first pass.
        rtn = nullptr;
    }
    // The copy to user space happens after the timer lock is dropped, because copy_to_user may
    // fault and sleep.
    if (old_setting && !error) {
        struct itimerspec old_spec = {to_user_ts(old64.it_interval), to_user_ts(old64.it_value)};
        if (copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
            error = -EFAULT;
    }
    return error;
}

long sys_timer_gettime(int timer_id, struct itimerspec __user *setting)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    struct itimerspec64 cur = {};
    struct k_clock *kc = clockid_to_kclock(timr->it_clock);
    long ret = 0;
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, &cur);
    // The lock is dropped before the conversion and the user copy.
    unlock_timer(timr, flags);
    if (ret)
        return ret;
    struct itimerspec spec = {to_user_ts(cur.it_interval), to_user_ts(cur.it_value)};
    if (copy_to_user(setting, &spec, sizeof(spec)))
        return -EFAULT;
    return 0;
}

long sys_timer_getoverrun(int timer_id)
{
    unsigned long flags;
    struct k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    // The value published at the last re-arm, or 0 after the timer was last set.
    int overrun = timr->it_overrun_last;
    unlock_timer(timr, flags);
    return overrun;
}

static int timer_delete_hook(struct k_itimer *timer)
{
    struct k_clock *kc = clockid_to_kclock(timer->it_clock);
    // A record without timer_del counts as success, so the deletion still proceeds.
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return 0;
    return kc->timer_del(timer);
}

long SyS_timer_delete(int timer_id)
{
    for (;;) {
        unsigned long flags;
        struct k_itimer *timer = lock_timer(timer_id, &flags);
        if (!timer)
            return -EINVAL;
        // TIMER_RETRY means the callback is running. The lock is dropped so it can finish, and the
        // lookup is repeated.
        if (timer_delete_hook(timer) == TIMER_RETRY) {
            unlock_timer(timer, flags);
            continue;
        }
        // Lock order is it_lock before siglock. Interrupts are already off from the irqsave in
        // lock_timer.
        spin_lock(&current->sighand->siglock);
        list_del(&timer->list);
        spin_unlock(&current->sighand->siglock);
        // Lookups that already hold a pointer now fail their recheck.
        timer->it_signal = nullptr;
        unlock_timer(timer, flags);
        release_posix_timer(timer, true);
        return 0;
    }
}

// The process is going (or replacing its program): nobody else looks its
// timers up any more, but an expiry may still be running on another CPU.
static void itimer_delete(struct k_itimer *timer)
{
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&timer->it_lock, flags);
        if (timer_delete_hook(timer) == TIMER_RETRY) {
            spin_unlock_irqrestore(&timer->it_lock, flags);
            continue;
        }
        list_del(&timer->list);
        timer->it_signal = nullptr;
        spin_unlock_irqrestore(&timer->it_lock, flags);
        release_posix_timer(timer, true);
        return;
    }
}

void exit_itimers(struct signal_struct *sig)
{
    // A list head never initialised has a null next, and there are no timers to remove.
    if (!sig->posix_timers.next)
        return;
    // Each itimer_delete unlinks the entry it is given, so the loop always takes the current first
    // entry until the list is empty.
    while (!list_empty(&sig->posix_timers))
        itimer_delete(list_first_entry(&sig->posix_timers, struct k_itimer, list));
}

// ---------------------------------------------------------------- clock calls

long SyS_clock_settime(int which_clock, const struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    // Clocks without clock_set, such as monotonic, give -EINVAL. Range checking is left to each
    // clock_set.
    if (!kc || !kc->clock_set)
        return -EINVAL;
    struct timespec uts;
    if (copy_from_user(&uts, tp, sizeof(uts)))
        return -EFAULT;
    struct timespec64 ts = to_ts64(uts);
    return kc->clock_set(which_clock, &ts);
}

long SyS_clock_gettime(int which_clock, struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec64 ts;
    int error = kc->clock_get(which_clock, &ts);
    if (error)
        return error;
    struct timespec uts = to_user_ts(ts);
    return copy_to_user(tp, &uts, sizeof(uts)) ? -EFAULT : 0;
}

long sys_clock_adjtime(int which_clock, struct timex __user *utx)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    struct timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = kc->clock_adj(which_clock, &ktx);
    // The adjusted timex is copied back whenever err is not negative, and err itself is returned.
    // A non-negative status therefore reaches the caller unchanged.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_getres(int which_clock, struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec64 ts;
    int error = kc->clock_getres(which_clock, &ts);
    // A null tp is allowed and only reports whether the clock is valid.
    if (error || !tp)
        return error;
    struct timespec uts = to_user_ts(ts);
    return copy_to_user(tp, &uts, sizeof(uts)) ? -EFAULT : 0;
}

long sys_clock_nanosleep(int which_clock, int flags, const struct timespec __user *rqtp,
                         struct timespec __user *rmtp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    struct timespec uts;
    if (copy_from_user(&uts, rqtp, sizeof(uts)))
        return -EFAULT;
    // The same range check as timer_settime, done before the clock's nsleep sees the value.
    if (!user_ts_valid(uts))
        return -EINVAL;
    struct timespec64 t = to_ts64(uts);
    return kc->nsleep(which_clock, flags, &t, rmtp);
}

// ---------------------------------------------------------------- start-up

void posix_timers_init_group(struct signal_struct *sig)
{
    INIT_LIST_HEAD(&sig->posix_timers);
    // Seeds posix_timer_pick_id for this process.
    sig->next_posix_timer_id = 0;
    it_real_init(sig);
}

// Realtime supports everything. Monotonic, TAI and boottime copy it but cannot be set or adjusted.
// The raw and coarse clocks have only get and getres, so timer_create and clock_nanosleep on them
// return -EOPNOTSUPP.
int init_posix_timers(void)
{
    struct k_clock clock_realtime = {};
    clock_realtime.clock_getres = posix_get_hrtimer_res;
    clock_realtime.clock_get = posix_clock_realtime_get;
    clock_realtime.clock_set = posix_clock_realtime_set;
    clock_realtime.clock_adj = posix_clock_realtime_adj;
    clock_realtime.nsleep = common_nsleep;
    clock_realtime.nsleep_restart = hrtimer_nanosleep_restart;
    clock_realtime.timer_create = common_timer_create;
    clock_realtime.timer_set = common_timer_set;
    clock_realtime.timer_get = common_timer_get;
    clock_realtime.timer_del = common_timer_del;

    struct k_clock clock_monotonic = clock_realtime;
    clock_monotonic.clock_get = posix_ktime_get_ts;
    clock_monotonic.clock_set = nullptr;
    clock_monotonic.clock_adj = nullptr;

    struct k_clock clock_monotonic_raw = {};
    clock_monotonic_raw.clock_getres = posix_get_hrtimer_res;
    clock_monotonic_raw.clock_get = posix_get_monotonic_raw;

    struct k_clock clock_realtime_coarse = {};
    clock_realtime_coarse.clock_getres = posix_get_coarse_res;
    clock_realtime_coarse.clock_get = posix_get_realtime_coarse;

    struct k_clock clock_monotonic_coarse = {};
    clock_monotonic_coarse.clock_getres = posix_get_coarse_res;
    clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;

    struct k_clock clock_tai = clock_monotonic;
    clock_tai.clock_get = posix_get_tai;

    struct k_clock clock_boottime = clock_monotonic;
    clock_boottime.clock_get = posix_get_boottime;

    posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
    posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
    posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
    posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
    posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
    posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
    posix_timers_register_clock(CLOCK_TAI, &clock_tai);

    // The boot thread's process was not made by fork.
    if (&init_task && !init_task.signal->posix_timers.next)
        posix_timers_init_group(init_task.signal);

    // Made last. Until it exists, SyS_timer_create refuses with -EAGAIN.
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, CF_PANIC, nullptr);
    return 0;
}
device_initcall(init_posix_timers);

} // extern "C"
