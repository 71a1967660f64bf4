#pragma once
// Times in signed 64-bit nanoseconds.  Interval additions saturate at
// KTIME_MAX rather than wrap.
#include <karvo/time64.h>
#include <karvo/types.h>

typedef s64 ktime_t;

__BEGIN_DECLS
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
__END_DECLS

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + (s64)nsecs;
}

static inline ktime_t timespec64_to_ktime(struct timespec64 ts)
{
    return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}

static inline struct timespec64 ktime_to_timespec64(ktime_t kt)
{
    return ns_to_timespec64(kt);
}

static inline s64 ktime_to_ns(ktime_t kt)
{
    return kt;
}

static inline s64 ktime_to_us(ktime_t kt)
{
    return kt / NSEC_PER_USEC;
}

static inline s64 ktime_to_ms(ktime_t kt)
{
    return kt / NSEC_PER_MSEC;
}
