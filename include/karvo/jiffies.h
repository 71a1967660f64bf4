#pragma once
// The tick count: 1000 per second, the low word of jiffies_64.  Compare
// tick values with the time_after() family: the count wraps.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define HZ 1000

__BEGIN_DECLS
// Weak until the timer code is linked in: boot code that runs before the
// first tick may read the count through jiffies_or_zero().
extern volatile unsigned long jiffies __weak;
__END_DECLS

// The tick count, or 0 in an image without the timer code.
static inline unsigned long jiffies_or_zero(void)
{
    return &jiffies ? jiffies : 0;
}

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

// The conversions between ticks and other units.  Intervals beyond
// MAX_JIFFY_OFFSET saturate there, so that a time-out never looks past.
#define USER_HZ 100
#define TICK_NSEC 1000000UL
#define MAX_JIFFY_OFFSET ((unsigned long)0x3ffffffe)
#define MAX_SEC_IN_JIFFIES 1073741L
// jiffies_64 starts this many ticks before the low word wraps, so that
// the wrap is met five minutes after boot.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

struct timespec64;
struct timeval;

#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)

__BEGIN_DECLS
// Weak in this header so that images without the time code still link;
// the time code defines both, and `jiffies` is the low word of jiffies_64.
extern u64 jiffies_64 __weak;
u64 get_jiffies_64(void) __weak;

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
unsigned long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
__END_DECLS

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
    return __msecs_to_jiffies(m);
}

static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
    return __usecs_to_jiffies(u);
}
