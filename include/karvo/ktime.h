/*
 * Holds times as signed nanosecond counts, with inline conversion, comparison and arithmetic
 * helpers; ktime_add_safe is the only out-of-line one. The ktime_add and ktime_sub macros are
 * plain signed arithmetic with no clamping.
 */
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
    // Seconds at or beyond KTIME_SEC_MAX clamp to KTIME_MAX; nsecs is added unchecked, so
    // ktime_set(1, 500) is 1000000500.
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + (s64)nsecs;
}

#define ktime_add(a, b) ((ktime_t)((a) + (b)))
#define ktime_sub(a, b) ((ktime_t)((a) - (b)))
#define ktime_add_ns(kt, ns) ((ktime_t)((kt) + (s64)(ns)))
#define ktime_sub_ns(kt, ns) ((ktime_t)((kt) - (s64)(ns)))

static inline int ktime_compare(const ktime_t a, const ktime_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

static inline bool ktime_after(const ktime_t a, const ktime_t b)
{
    return a > b;
}

static inline bool ktime_before(const ktime_t a, const ktime_t b)
{
    return a < b;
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
    // Integer division truncates toward zero, so -1500 ns gives -1 us, not -2.
    return kt / NSEC_PER_USEC;
}

static inline s64 ktime_to_ms(ktime_t kt)
{
    return kt / NSEC_PER_MSEC;
}

static inline ktime_t ns_to_ktime(u64 ns)
{
    return (ktime_t)ns;
}

static inline ktime_t ms_to_ktime(u64 ms)
{
    return (ktime_t)(ms * NSEC_PER_MSEC);
}
