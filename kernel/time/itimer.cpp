// Interval timers and alarm.  ITIMER_REAL is a high-resolution timer of
// the process that sends SIGALRM and is reloaded when that signal is
// dequeued, so it never runs more than a period ahead of delivery.  The two
// CPU-time timers are counted in ticks of the process's CPU time and are
// checked by the tick; their rounding to ticks is carried from reload to
// reload so that they keep the right average rate.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/itimer.h>
#include <karvo/jiffies.h>
#include <karvo/pid.h>
#include <karvo/posix-timers.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/time64.h>
#include <karvo/uaccess.h>
#include "posix-timers.h"

extern "C" {

#define TICK_NS ((u32)(NSEC_PER_SEC / HZ))

static struct timeval ktime_to_tv(ktime_t kt)
{
    return ns_to_timeval(kt);
}

static ktime_t tv_to_ktime(const struct timeval &tv)
{
    return (ktime_t)tv.tv_sec * NSEC_PER_SEC + (ktime_t)tv.tv_usec * NSEC_PER_USEC;
}

static ktime_t itimer_get_remtime(struct hrtimer *timer)
{
    ktime_t rem = timer->node.expires - timer->base->get_time();
    // Due but not yet through the signal path: still a little left, so
    // that the caller does not read the timer as disarmed.
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return rem;
}

static void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *const value)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    spin_lock_irq(&tsk->sighand->siglock);
    u64 cval = it->expires;
    u64 cinterval = it->incr;
    if (cval) {
        struct task_cputime cputime;
        thread_group_cputimer(tsk, &cputime);
        u64 t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
        cval = cval < t ? 1 : cval - t;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    value->it_value = ns_to_timeval((s64)(cval * TICK_NS));
    value->it_interval = ns_to_timeval((s64)(cinterval * TICK_NS));
}

int do_getitimer(int which, struct itimerval *value)
{
    struct task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL:
        spin_lock_irq(&tsk->sighand->siglock);
        value->it_value = ktime_to_tv(tsk->signal->real_timer.base ? itimer_get_remtime(&tsk->signal->real_timer) : 0);
        value->it_interval = ktime_to_tv(tsk->signal->it_real_incr);
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

long SyS_getitimer(int which, struct itimerval __user *value)
{
    if (!value)
        return -EFAULT;
    struct itimerval get_buffer;
    int error = do_getitimer(which, &get_buffer);
    if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
        error = -EFAULT;
    return error;
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
    struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
    kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
    return HRTIMER_NORESTART;
}

void it_real_init(struct signal_struct *sig)
{
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sig->real_timer.function = it_real_fn;
    sig->it_real_incr = 0;
}

void itimer_real_cancel(struct signal_struct *sig)
{
    if (sig->real_timer.base)
        hrtimer_cancel(&sig->real_timer);
}

// SIGALRM was taken from the process's queue (siglock held): a periodic
// real timer goes on from now, skipping the periods that passed meanwhile.
void itimer_real_dequeued(struct signal_struct *sig)
{
    struct hrtimer *tmr = &sig->real_timer;
    if (!sig->it_real_incr || !tmr->base || hrtimer_is_queued(tmr))
        return;
    hrtimer_forward(tmr, tmr->base->get_time(), sig->it_real_incr);
    hrtimer_start_range_ns(tmr, hrtimer_get_softexpires(tmr), 0, HRTIMER_MODE_ABS);
}

static void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *value,
                           struct itimerval *ovalue)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    u32 error, incr_error;
    u64 nval = ns_to_ticks_up((u64)tv_to_ktime(value->it_value), TICK_NS, &error);
    u64 ninterval = ns_to_ticks_up((u64)tv_to_ktime(value->it_interval), TICK_NS, &incr_error);

    spin_lock_irq(&tsk->sighand->siglock);
    u64 oval = it->expires;
    u64 ointerval = it->incr;
    if (oval || nval) {
        // The tick in progress counts for nothing: start one tick later.
        if (nval > 0)
            nval += 1;
        set_process_cpu_timer(tsk, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    it->error = error;
    it->incr_error = incr_error;
    spin_unlock_irq(&tsk->sighand->siglock);

    if (ovalue) {
        ovalue->it_value = ns_to_timeval((s64)(oval * TICK_NS));
        ovalue->it_interval = ns_to_timeval((s64)(ointerval * TICK_NS));
    }
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
    struct task_struct *tsk = current;
    if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
        return -EINVAL;
    switch (which) {
    case ITIMER_REAL: {
        struct hrtimer *timer = &tsk->signal->real_timer;
        for (;;) {
            spin_lock_irq(&tsk->sighand->siglock);
            if (ovalue) {
                ovalue->it_value = ktime_to_tv(itimer_get_remtime(timer));
                ovalue->it_interval = ktime_to_tv(tsk->signal->it_real_incr);
            }
            // The expiry may be running on another CPU: let it finish.
            if (hrtimer_try_to_cancel(timer) >= 0)
                break;
            spin_unlock_irq(&tsk->sighand->siglock);
        }
        ktime_t expires = tv_to_ktime(value->it_value);
        if (expires != 0) {
            tsk->signal->it_real_incr = tv_to_ktime(value->it_interval);
            hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
            tsk->signal->it_real_incr = 0;
        }
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int alarm_setitimer(unsigned int seconds)
{
    struct itimerval it_new, it_old;
    if (seconds > 0x7fffffffu)
        seconds = 0x7fffffffu;
    it_new.it_value.tv_sec = (s32)seconds;
    it_new.it_value.tv_usec = 0;
    it_new.it_interval.tv_sec = it_new.it_interval.tv_usec = 0;
    if (do_setitimer(ITIMER_REAL, &it_new, &it_old))
        return 0;
    return alarm_seconds_left(&it_old.it_value);
}

long SyS_alarm(unsigned int seconds)
{
    return (long)alarm_setitimer(seconds);
}

long SyS_setitimer(int which, struct itimerval __user *value, struct itimerval __user *ovalue)
{
    struct itimerval set_buffer, get_buffer;
    if (value) {
        if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
            return -EFAULT;
    } else {
        memset(&set_buffer, 0, sizeof(set_buffer));
        printk_once(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
                                 " Misfeature support will be removed\n",
                    current->comm);
    }
    int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
    if (error || !ovalue)
        return error;
    if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
        return -EFAULT;
    return 0;
}

} // extern "C"
