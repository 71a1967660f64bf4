/*
 * Nanosecond time records, clock ids, per-timer event records and the clock, sleep and POSIX timer
 * calls for the o32 interface. Clock ids are either the fixed numbers listed or CPU-time ids built
 * by the macros, and timer_create's struct sigevent picks how expiry is reported. The size
 * assertion holds sigevent to the kernel's 64-byte layout.
 */
#ifndef _TIME_H
#define _TIME_H

#include <signal.h>
#include <sys/types.h>

/* The o32 records: 32-bit seconds. */
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};

struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11

/* With this flag, the request names an absolute time on the clock rather than a relative delay. */
#define TIMER_ABSTIME 1

/* A CPU-time clock id: the complement of the pid or tid, shifted, with the
 * kind (0 profiling, 1 virtual, 2 scheduler) and the thread bit (4). */
#define MAKE_PROCESS_CPUCLOCK(pid, kind) ((clockid_t)(~(unsigned)(pid) << 3) | (clockid_t)(kind))
/* Same encoding for a single thread, with bit 2 set to mark it. */
#define MAKE_THREAD_CPUCLOCK(tid, kind) (MAKE_PROCESS_CPUCLOCK(tid, kind) | 4)

typedef int clockid_t;
typedef int timer_t;

#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

/* The o32 order: the value comes first. */
struct sigevent {
    /* The layout adds up as sigval 4 + signo 4 + notify 4 + 52 bytes of padding = 64. */
    union sigval sigev_value;
    int sigev_signo;
    int sigev_notify;
    union {
        int _pad[13];
        int _tid;
    } _sigev_un;
};
/* Names the target thread when sigev_notify is SIGEV_THREAD_ID. */
#define sigev_notify_thread_id _sigev_un._tid

_Static_assert(sizeof(struct sigevent) == 64, "the o32 event record");

int clock_gettime(clockid_t id, struct timespec *ts);
int clock_settime(clockid_t id, const struct timespec *ts);
int clock_getres(clockid_t id, struct timespec *ts);
int clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem);
int nanosleep(const struct timespec *req, struct timespec *rem);
int timer_create(clockid_t id, struct sigevent *sev, timer_t *timer);
int timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old);
int timer_gettime(timer_t timer, struct itimerspec *value);
int timer_getoverrun(timer_t timer);
int timer_delete(timer_t timer);
time_t time(time_t *t);

#endif
