#pragma once
// Alarm timers: timers on the real-time or the boot-time clock for users
// that would want them to wake the system.  Nothing here can wake it: they
// run as ordinary high-resolution timers while the system is awake.
#include <karvo/compiler.h>
#include <karvo/hrtimer.h>
#include <karvo/timerqueue.h>
#include <karvo/types.h>

enum alarmtimer_type {
    ALARM_REALTIME,
    ALARM_BOOTTIME,
    ALARM_NUMTYPE,
};

enum alarmtimer_restart {
    ALARMTIMER_NORESTART,
    ALARMTIMER_RESTART,
};

#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
    struct timerqueue_node node;
    struct hrtimer timer;
    enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
    enum alarmtimer_type type;
    unsigned int state;
    void *data;
};

struct rtc_device;

__BEGIN_DECLS
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
struct rtc_device *alarmtimer_get_rtcdev(void);
int alarmtimer_init(void);
__END_DECLS
