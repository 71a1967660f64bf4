/*
 * Gives the kernel a timespec64 with 64-bit seconds beside the 32-bit user forms, plus inline
 * checks and arithmetic on it. Addition and subtraction only form raw per-field results and leave
 * the carry or borrow to set_normalized_timespec64. timespec64_to_ns is free of overflow only for
 * values that pass timespec64_valid_strict.
 */
#pragma once
// Time values: the kernel's 64-bit timespec, the 32-bit user forms and the
// broken-down calendar time, with the pure conversions between them.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define TIME_T_MAX ((s32)0x7fffffff)
#define TIME64_MAX ((s64)0x7fffffffffffffffLL)
#define KTIME_MAX ((s64)0x7fffffffffffffffLL)
// KTIME_MAX / NSEC_PER_SEC, truncated from 9223372036.85...: the most whole seconds whose
// nanosecond count still fits in s64.
#define KTIME_SEC_MAX 9223372036LL

struct timespec64 {
    s64 tv_sec;
    s32 tv_nsec;
};

// The user forms of this 32-bit ABI.
struct timespec {
    s32 tv_sec;
    s32 tv_nsec;
};

struct timeval {
    s32 tv_sec;
    s32 tv_usec;
};

struct timezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};

struct tm {
    s32 tm_sec;
    s32 tm_min;
    s32 tm_hour;
    s32 tm_mday;
    s32 tm_mon;
    s32 tm_year;
    s32 tm_wday;
    s32 tm_yday;
};

__BEGIN_DECLS
extern struct timezone sys_tz;

s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec);
void time64_to_tm(s64 totalsecs, int offset, struct tm *result);

void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec);
void set_normalized_timespec(struct timespec *ts, s32 sec, s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timespec ns_to_timespec(s64 nsec);
struct timeval ns_to_timeval(s64 nsec);
struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs);
struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs);
struct timespec timespec_trunc(struct timespec t, unsigned int gran);
__END_DECLS

static inline bool timespec64_valid(const struct timespec64 *ts)
{
    return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC;
}

static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
    return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

static inline bool timeval_valid(const struct timeval *tv)
{
    return tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < USEC_PER_SEC;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    // With equal seconds it returns the nanosecond gap itself, not -1/0/1. Both fields lie below
    // NSEC_PER_SEC, so the gap fits in int; test only its sign.
    return a->tv_nsec - b->tv_nsec;
}

static inline struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b)
{
    struct timespec64 r;
    // The sum is widened to s64 first so that two near-second fields can't overflow s32: {1,
    // 700000000} + {2, 600000000} hands over sec 3, nsec 1300000000 to be carried.
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
    return r;
}

static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
    struct timespec64 r;
    // The nanoseconds may go negative: {5, 100} - {2, 200} hands over sec 3, nsec -100 for the
    // normaliser to borrow from.
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
    return r;
}
