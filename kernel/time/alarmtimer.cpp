// Alarm timers on the real-time and boot-time clocks.  This board has no
// clock device that could wake it, so an alarm is an ordinary
// high-resolution timer mirrored in its base's queue (which would say what
// to program at suspend), and the POSIX alarm clocks refuse to be used.
#include <asm/barrier.h>
#include <karvo/alarmtimer.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/missing.h>
#include <karvo/platform_device.h>
#include <karvo/posix-timers.h>
#include <karvo/spinlock.h>
#include <karvo/timekeeping.h>
#include "posix-timers.h"

extern "C" {

// The device model and power management, when they are in the image.
int __platform_driver_register(struct platform_driver *drv, struct module *owner) __weak;
void platform_driver_unregister(struct platform_driver *drv) __weak;
struct platform_device *platform_device_alloc(const char *name, int id) __weak;
int platform_device_add(struct platform_device *pdev) __weak;
void platform_device_put(struct platform_device *pdev) __weak;
struct wakeup_source *wakeup_source_register(const char *name) __weak;

struct alarm_base {
    // Taken with interrupts off. It guards the timer queue and the alarms' ENQUEUED state bits.
    spinlock_t lock;
    // Orders queued alarms by node.expires. Alarms are mirrored here next to their hrtimer and
    // nothing else here reads it.
    struct timerqueue_head timerqueue;
    // Reads this base's clock; used for relative starts, callback times and the remaining time.
    ktime_t (*gettime)(void);
    // The clock the alarm's hrtimer runs on, set in alarmtimer_init before any alarm_init.
    int base_clockid;
};

// Indexed by alarm->type, so the type given to alarm_init picks the lock, queue and clock.
static struct alarm_base alarm_bases[ALARM_NUMTYPE];

static void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
    // An alarm that is already queued is removed first, so a restart moves its node instead of
    // adding it twice.
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &alarm->node);
    timerqueue_add(&base->timerqueue, &alarm->node);
    alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

static void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
    // Dequeuing an alarm that is not queued does nothing, so cancel and the fire path can both
    // call this.
    if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &alarm->node);
    alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// In hard-interrupt context; the user's callback runs without the lock.
static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
    struct alarm *alarm = container_of(timer, struct alarm, timer);
    struct alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    // The alarm leaves the queue before its callback runs; it returns only if the callback asks
    // for a restart.
    alarmtimer_dequeue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);

    enum alarmtimer_restart restart = ALARMTIMER_NORESTART;
    if (alarm->function)
        restart = alarm->function(alarm, base->gettime());

    spin_lock_irqsave(&base->lock, flags);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    if (restart != ALARMTIMER_NORESTART) {
        hrtimer_set_expires(&alarm->timer, alarm->node.expires);
        alarmtimer_enqueue(base, alarm);
        ret = HRTIMER_RESTART;
    }
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

struct rtc_device *alarmtimer_get_rtcdev(void)
{
    return nullptr;
}

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
    timerqueue_init(&alarm->node);
    // Absolute mode on the base's clock, so every start below passes an absolute expiry.
    hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    alarm->timer.function = alarmtimer_fired;
    alarm->function = function;
    alarm->type = type;
    alarm->state = 0;
}

void alarm_start(struct alarm *alarm, ktime_t start)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    alarm->node.expires = start;
    alarmtimer_enqueue(base, alarm);
    // The hrtimer and the queue are both updated under the base lock, so a concurrent fire cannot
    // see one of them without the other.
    hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
    spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    // Converts a relative start to an absolute one by adding the base's current time.
    alarm_start(alarm, ktime_add_safe(start, base->gettime()));
}

void alarm_restart(struct alarm *alarm)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    // Re-arms at node.expires as it stands, for example after alarm_forward has moved it.
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
    alarmtimer_enqueue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    int ret = hrtimer_try_to_cancel(&alarm->timer);
    // A negative result means the callback is running. The queue is then left to alarmtimer_fired,
    // which dequeues and possibly re-enqueues the alarm itself.
    if (ret >= 0)
        alarmtimer_dequeue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_cancel(struct alarm *alarm)
{
    // Retries until the hrtimer is no longer running its callback. The result is then the
    // non-negative value from hrtimer_try_to_cancel.
    for (;;) {
        int ret = alarm_try_to_cancel(alarm);
        if (ret >= 0)
            return ret;
        // A compiler barrier between tries; the loop neither sleeps nor yields.
        barrier();
    }
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
    return alarm_forward_expiry(&alarm->node.expires, now, interval);
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    return alarm_forward(alarm, base->gettime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    // Can be negative once the expiry has passed; alarm_timer_get clamps that case to zero.
    return alarm->node.expires - base->gettime();
}

// ---------------------------------------------------------------- the POSIX clocks 8 and 9

static int alarm_clock_refused(const int, struct timespec64 *)
{
    // Reading the time or resolution of either alarm clock fails with -EINVAL.
    return -EINVAL;
}

static int alarm_timer_create(struct k_itimer *)
{
    // Creating a timer fails with -ENOTSUPP, and so do setting, deleting and sleeping.
    return -ENOTSUPP;
}

static int alarm_timer_nsleep(const int, int, struct timespec64 *, struct timespec __user *)
{
    return -ENOTSUPP;
}

static int alarm_timer_set(struct k_itimer *, int, struct itimerspec64 *, struct itimerspec64 *)
{
    return -ENOTSUPP;
}

static int alarm_timer_del(struct k_itimer *)
{
    return -ENOTSUPP;
}

static void alarm_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
    ktime_t relative_expiry_time = alarm_expires_remaining(&timr->it.alarm.alarmtimer);
    cur_setting->it_value = relative_expiry_time > 0 ? ktime_to_timespec64(relative_expiry_time)
                                                     : (struct timespec64){0, 0};
    cur_setting->it_interval = ktime_to_timespec64(timr->it.alarm.interval);
}

// ---------------------------------------------------------------- start-up

static int alarmtimer_suspend(struct platform_device *, struct pm_message)
{
    // Both power hooks do nothing and return 0, so this driver never holds up a suspend or resume.
    return 0;
}

static int alarmtimer_resume(struct platform_device *)
{
    return 0;
}

static struct platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_suspend,
    .resume = alarmtimer_resume,
    .driver = {.name = "alarmtimer"},
};

static int alarmtimer_register_device(void)
{
    // These are weak symbols and are null when the driver model is not linked. The case is
    // reported and 0 is returned, so alarmtimer_init still succeeds.
    if (!__platform_driver_register || !platform_device_alloc || !platform_device_add) {
        call_missing("the driver model: the alarmtimer driver and device");
        return 0;
    }
    int error = platform_driver_register(&alarmtimer_driver);
    if (error)
        return error;
    struct platform_device *pdev = platform_device_alloc("alarmtimer", -1);
    // A failed allocation is treated as -ENOMEM so that the cleanup below runs the same way for
    // both failures.
    error = pdev ? platform_device_add(pdev) : -ENOMEM;
    if (error) {
        // The device is released only if it was allocated and a release function is linked. The
        // driver is then unregistered, so a failure leaves nothing registered.
        if (pdev && platform_device_put)
            platform_device_put(pdev);
        platform_driver_unregister(&alarmtimer_driver);
    }
    return error;
}

int alarmtimer_init(void)
{
    // Zero-initialised, so any operation not set below stays null.
    struct k_clock alarm_clock = {};
    alarm_clock.clock_getres = alarm_clock_refused;
    alarm_clock.clock_get = alarm_clock_refused;
    alarm_clock.timer_create = alarm_timer_create;
    alarm_clock.timer_set = alarm_timer_set;
    alarm_clock.timer_del = alarm_timer_del;
    alarm_clock.timer_get = alarm_timer_get;
    alarm_clock.nsleep = alarm_timer_nsleep;
    // One operations table serves both alarm clock ids.
    posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
    posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

    alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
    alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
    alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
    alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
    // Every base gets an empty queue and an initialised lock before any alarm can use it.
    for (int i = 0; i < ALARM_NUMTYPE; i++) {
        timerqueue_init_head(&alarm_bases[i].timerqueue);
        spin_lock_init(&alarm_bases[i].lock);
    }
    int error = alarmtimer_register_device();
    // A registration error fails the initcall before the wake-up source is registered.
    if (error)
        return error;
    // Registered for its name only: nothing here can wake the system.
    if (wakeup_source_register)
        wakeup_source_register("alarmtimer");
    else
        call_missing("power management: the alarmtimer wake-up source");
    return 0;
}
device_initcall(alarmtimer_init);

} // extern "C"
