/*
 * Declares the interval-timer API. The SyS_ entry points take user pointers, while do_setitimer
 * and do_getitimer work on kernel records. ITIMER_REAL runs on an hrtimer whose expiry callback is
 * it_real_fn.
 */
#pragma once
// The classic interval timers: ITIMER_REAL on wall-clock time, and
// ITIMER_VIRTUAL and ITIMER_PROF on the process's CPU time.
#include <karvo/compiler.h>
#include <karvo/hrtimer.h>
#include <karvo/time64.h>
#include <karvo/types.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};
// Pins the layout to two 8-byte timevals with no padding between or after them.
static_assert(sizeof(struct itimerval) == 16, "itimerval is the 16-byte user record");

struct signal_struct;

__BEGIN_DECLS
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
int do_getitimer(int which, struct itimerval *value);
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
void it_real_init(struct signal_struct *sig);
void itimer_real_cancel(struct signal_struct *sig);
void itimer_real_dequeued(struct signal_struct *sig);
unsigned int alarm_setitimer(unsigned int seconds);
long SyS_alarm(unsigned int seconds);
long SyS_setitimer(int which, struct itimerval __user *value, struct itimerval __user *ovalue);
long SyS_getitimer(int which, struct itimerval __user *value);
__END_DECLS
