// Sleeps and time-outs: jiffies sleeps on the wheel, nanosecond sleeps on a
// high-resolution timer, and the nanosleep call with its restart.  Every
// timer here lives on the sleeper's stack and is cancelled synchronously
// before the function returns, so its frame outlives the callback.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/jiffies.h>
#include <karvo/missing.h>
#include <karvo/smp.h>
#include <karvo/printk.h>
#include <karvo/restart_block.h>
#include <karvo/sched.h>
#include <karvo/time64.h>
#include <karvo/timer.h>
#include <karvo/uaccess.h>
#include <asm/barrier.h>

extern "C" {

// The freezer parks a task that sleeps while the system suspends.
bool try_to_freeze(void) __weak;

long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void process_timeout(unsigned long data);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, int clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
void usleep_range(unsigned long min, unsigned long max);
long hrtimer_nanosleep(struct timespec64 *rqtp, struct timespec __user *rmtp, enum hrtimer_mode mode,
                       int clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
long SyS_nanosleep(struct timespec __user *rqtp, struct timespec __user *rmtp);

#define STATE_NOLOAD 0x400
// STATE_IDLE is the uninterruptible state with the STATE_NOLOAD bit added; only
// schedule_timeout_idle sleeps in it.
#define STATE_IDLE (STATE_UNINTERRUPTIBLE | STATE_NOLOAD)

// schedule is tested by address, so the image links without a scheduler. In that case nothing
// sleeps, call_missing reports it, and each caller goes on as if woken at once.
static void sleep_now(void)
{
    if (schedule)
        schedule();
    else
        call_missing("schedule");
}

// Callback of the timer that schedule_timeout arms. data carries the task pointer stored there,
// and the wake-up is skipped when wake_up_process is not linked in.
void process_timeout(unsigned long data)
{
    if (wake_up_process)
        wake_up_process((struct task_struct *)data);
}

// Sleeps in whatever state the caller set beforehand and returns the jiffies still left, or 0 once
// the time ran out. MAX_SCHEDULE_TIMEOUT sleeps with no timer and comes back unchanged. A negative
// timeout is logged with a stack dump; the task is put back to running and 0 is returned without
// sleeping.
long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        sleep_now();
        return timeout;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        dump_stack();
        __set_current_state(STATE_RUNNING);
        return 0;
    }

    // Without the tick nothing would ever end the sleep.
    if (!&jiffies) {
        pr_warn_once("schedule_timeout: the tick is not in this image yet, timed sleeps end as timed out\n");
        __set_current_state(STATE_RUNNING);
        return 0;
    }

    // The sum wraps like jiffies itself, and the signed difference below undoes the wrap. With
    // jiffies at ULONG_MAX - 1 and a timeout of 5, expire is 3, and expire - jiffies is still 5.
    unsigned long expire = (unsigned long)timeout + jiffies;
    struct timer_list timer;
    init_timer_key(&timer, 0, "process_timeout", nullptr);
    timer.function = process_timeout;
    timer.data = (unsigned long)current;
    // Armed only after the task pointer is in place, so the first expiry already has a task to
    // wake.
    mod_timer(&timer, expire);
    sleep_now();
    del_timer_sync(&timer);

    // Read as signed so that a late wake-up clamps to 0. A timeout of 10 at jiffies 100 gives
    // expire 110. Woken by a signal at 104, it returns 6; woken at 112, the difference is -2 and
    // it returns 0.
    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}

// Each wrapper sets the task state first, since schedule_timeout itself sleeps in whatever state
// it finds.
long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(STATE_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    __set_current_state(STATE_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(STATE_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    __set_current_state(STATE_IDLE);
    return schedule_timeout(timeout);
}

// The extra jiffy makes the sleep at least msecs long whatever the phase of
// the tick.
void msleep(unsigned int msecs)
{
    unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
    // Each round asks for what the previous one left, so early wake-ups resume the sleep rather
    // than end it. With a conversion of 3 jiffies the loop starts at 4.
    while (timeout)
        timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    // Unlike msleep, a pending signal ends the loop. The jiffies left are handed back in
    // milliseconds, 0 when the whole sleep was served.
    unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
    return jiffies_to_msecs(timeout);
}

// Returns 0 when the timer ended the sleep and -EINTR when something else woke the task. A null
// expiry sleeps without any timer until a wake-up and reports -EINTR. An expiry of 0 does not
// sleep at all: it puts the task back to running and reports 0.
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, int clock_id)
{
    if (!expires) {
        sleep_now();
        return -EINTR;
    }
    if (*expires == 0) {
        __set_current_state(STATE_RUNNING);
        return 0;
    }

    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    // Binds the sleeper to this task; t.task is what the rest of the function reads to learn
    // whether the timer has run.
    hrtimer_init_sleeper(&t, current);
    hrtimer_start_range_ns(&t.timer, *expires, delta, mode);
    // If the timer already ran before this point, t.task no longer holds the task and the sleep is
    // skipped, so a very short expiry does not wait for some other wake-up.
    if (READ_ONCE(t.task))
        sleep_now();
    hrtimer_cancel(&t.timer);
    __set_current_state(STATE_RUNNING);
    // Read after the cancel, when the timer can no longer run: a task still recorded means the
    // timer did not end the sleep.
    return READ_ONCE(t.task) ? -EINTR : 0;
}

// Fixed to the monotonic clock; schedule_hrtimeout below also fixes the slack at zero.
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

// Early wake-ups never shorten the sleep: the expiry is absolute and the
// loop goes on until the timer itself ended it.
void usleep_range(unsigned long min, unsigned long max)
{
    // Reads this CPU's monotonic base directly, and ktime_add_safe keeps a huge min from wrapping
    // the expiry. The slack is the width of the range: min 100 and max 200 give an expiry 100,000
    // ns past start with 100,000 ns of slack.
    ktime_t start = hrtimer_bases[smp_processor_id()].clock_base[HRTIMER_BASE_MONOTONIC].get_time();
    ktime_t exp = ktime_add_safe(start, (ktime_t)min * NSEC_PER_USEC);
    u64 delta = (u64)(max - min) * NSEC_PER_USEC;
    for (;;) {
        // Set again each round because schedule_hrtimeout_range leaves the task running when it
        // returns.
        __set_current_state(STATE_UNINTERRUPTIBLE);
        if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
            break;
    }
}

// ---- nanosleep -------------------------------------------------------------

static void freezable_schedule(void)
{
    // The skip flag covers only the sleep itself. Once awake, the task freezes itself if the weak
    // try_to_freeze is linked in.
    current->flags |= PF_FREEZER_SKIP;
    sleep_now();
    current->flags &= ~PF_FREEZER_SKIP;
    if (try_to_freeze)
        try_to_freeze();
}

// 1 when the timer expired, 0 when a signal cut the sleep short.
static int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
    // Returns on expiry or when a signal is pending; any other wake-up goes round again.
    hrtimer_init_sleeper(t, current);
    do {
        set_current_state(STATE_INTERRUPTIBLE);
        // The slack passed is the hard expiry minus the soft one, which is what
        // hrtimer_set_expires_range_ns stored before the call.
        hrtimer_start_range_ns(&t->timer, hrtimer_get_softexpires(&t->timer),
                               (u64)(hrtimer_get_expires(&t->timer) - hrtimer_get_softexpires(&t->timer)),
                               mode);
        if (likely(READ_ONCE(t->task)))
            freezable_schedule();
        hrtimer_cancel(&t->timer);
        // After the first start the timer holds an absolute expiry. Later rounds therefore restart
        // it in absolute mode; restarting in relative mode would add the offset a second time.
        mode = HRTIMER_MODE_ABS;
    } while (READ_ONCE(t->task) && !signal_pending(current));
    __set_current_state(STATE_RUNNING);
    // Nonzero only when t.task was cleared, which this file reads as the timer having run out.
    return READ_ONCE(t->task) == nullptr;
}

// The time left to the hard expiry (slack included) into rmtp: 1 when some
// is left, 0 when none, -EFAULT when the copy fails.
static int update_rmtp(struct hrtimer *timer, struct timespec __user *rmtp)
{
    // Measured on the timer's own clock base against the hard expiry, so the slack is counted as
    // time still left.
    ktime_t rem = hrtimer_get_expires(timer) - timer->base->get_time();
    if (rem <= 0)
        return 0;
    struct timespec ts = ns_to_timespec(rem);
    if (copy_to_user(rmtp, &ts, sizeof(ts)))
        return -EFAULT;
    return 1;
}

// Reached through the restart block, with the absolute expiry and clock that hrtimer_nanosleep
// saved, so a restart keeps the original deadline however long the signal took. If interrupted
// again, it refreshes rmtp and asks for another restart. It returns 0 when the sleep ran out or no
// time is left, and -EFAULT when rmtp cannot be written.
long hrtimer_nanosleep_restart(struct restart_block *restart)
{
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
    if (do_nanosleep(&t, HRTIMER_MODE_ABS))
        return 0;
    struct timespec __user *rmtp = restart->nanosleep.rmtp;
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    return -ERESTART_RESTARTBLOCK;
}

// Returns 0 once the sleep ran out. If interrupted, a relative sleep reports the rest through rmtp
// and leaves a restart block so the call can resume.
long hrtimer_nanosleep(struct timespec64 *rqtp, struct timespec __user *rmtp, enum hrtimer_mode mode,
                       int clockid)
{
    // Real-time and deadline tasks sleep without slack.
    u64 slack = rt_prio(current->prio) ? 0 : current->timer_slack_ns;
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*rqtp), slack);
    if (do_nanosleep(&t, mode))
        return 0;

    // An absolute sleep is simply called again with the same expiry.
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    // The block keeps the base's clock id and the hard expiry, which is absolute by now because
    // the timer was started. hrtimer_nanosleep_restart can therefore start it in absolute mode.
    struct restart_block *restart = &current->restart_block;
    restart->fn = hrtimer_nanosleep_restart;
    restart->nanosleep.clockid = t.timer.base->clockid;
    restart->nanosleep.rmtp = rmtp;
    restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
    return -ERESTART_RESTARTBLOCK;
}

long SyS_nanosleep(struct timespec __user *rqtp, struct timespec __user *rmtp)
{
    struct timespec tu;
    if (copy_from_user(&tu, rqtp, sizeof(tu)))
        return -EFAULT;
    // Casting to u32 turns a negative tv_nsec into a huge value, so one comparison rejects both
    // ends: -1 becomes 0xffffffff, above NSEC_PER_SEC.
    if (tu.tv_sec < 0 || (u32)tu.tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    // Widened to timespec64 because hrtimer_nanosleep takes the 64-bit form; the sleep is
    // relative, on the monotonic clock.
    struct timespec64 ts = {tu.tv_sec, tu.tv_nsec};
    return hrtimer_nanosleep(&ts, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

} // extern "C"
