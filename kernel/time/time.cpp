// Time values, the conversions between them and the tick count, and the
// calendar.  All of it is pure but sys_tz.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktime.h>
#include <karvo/printk.h>
#include <karvo/time64.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>
#include <karvo/uaccess.h>

extern "C" {

// Set by do_sys_settimeofday64 and copied out whole by SyS_gettimeofday.
struct timezone sys_tz;

unsigned int jiffies_to_msecs(const unsigned long j)
{
    // The conversion is the identity, so a jiffy counts as one millisecond here.
    return j;
}

unsigned int jiffies_to_usecs(const unsigned long j)
{
    return j * 1000u;
}

unsigned long __msecs_to_jiffies(const unsigned int m)
{
    // Values of 2^31 and up, which are negative as int, saturate at MAX_JIFFY_OFFSET.
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return m;
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
    // 0xfffff831 is one past the microseconds of MAX_JIFFY_OFFSET, cut to 32 bits.
    if (u >= 0xfffff831u)
        return MAX_JIFFY_OFFSET;
    // Rounds up to whole jiffies: 1 µs gives 1, 1000 gives 1, and 1001 gives 2.
    return (u + 999u) / 1000u;
}

// Partial ticks round up; the result saturates at MAX_SEC_IN_JIFFIES whole
// seconds.  Fixed point: seconds scaled by 1000 << 22, nanoseconds by
// 2^51 / 10^6 rounded up, both brought back by 22.
static unsigned long sec_nsec_to_jiffies(u64 sec, s64 nsec)
{
    if (sec >= (u64)MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES;
        nsec = 0;
    }
    // Adding TICK_NSEC - 1 before scaling makes any partial tick count as a whole one. The two
    // scaled parts are added before the final shift, so their fractions combine.
    u64 n = (u64)(nsec + (s64)TICK_NSEC - 1);
    return (unsigned long)((sec * 0xFA000000ull + ((n * 2251799814ull) >> 29)) >> 22);
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
    return sec_nsec_to_jiffies((u64)value->tv_sec, value->tv_nsec);
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
    return sec_nsec_to_jiffies((u64)(s64)value->tv_sec, (s64)value->tv_usec * NSEC_PER_USEC);
}

void jiffies_to_timespec64(const unsigned long j, struct timespec64 *value)
{
    // The multiply is done in u64 so that large jiffy counts do not wrap before the split into
    // seconds and nanoseconds.
    u64 ns = (u64)j * TICK_NSEC;
    value->tv_sec = (s64)(ns / NSEC_PER_SEC);
    value->tv_nsec = (s32)(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(const unsigned long j, struct timeval *value)
{
    u64 ns = (u64)j * TICK_NSEC;
    value->tv_sec = (s32)(ns / NSEC_PER_SEC);
    value->tv_usec = (s32)(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

unsigned long jiffies_to_clock_t(unsigned long x)
{
    // Jiffies become nanoseconds and are then divided by the nanoseconds of one USER_HZ tick; the
    // result truncates.
    return (unsigned long)((u64)x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ));
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
    // A count whose product would exceed an unsigned long saturates at ~0ul.
    if (x >= ~0ul / (HZ / USER_HZ))
        return ~0ul;
    return x * (HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 x)
{
    return x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ);
}

u64 nsec_to_clock_t(u64 x)
{
    return x / (NSEC_PER_SEC / USER_HZ);
}

u64 nsecs_to_jiffies64(u64 n)
{
    // Truncates, so a partial jiffy is dropped, unlike sec_nsec_to_jiffies, which rounds up.
    return n / (NSEC_PER_SEC / HZ);
}

unsigned long nsecs_to_jiffies(u64 n)
{
    return (unsigned long)nsecs_to_jiffies64(n);
}

void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec)
{
    // Each pass of a loop moves one second, so the cost grows with how far nsec lies outside [0,
    // NSEC_PER_SEC). Example: sec 5 with nsec -1 gives 4 s and 999999999 ns.
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (s32)nsec;
}

void set_normalized_timespec(struct timespec *ts, s32 sec, s64 nsec)
{
    struct timespec64 t;
    set_normalized_timespec64(&t, sec, nsec);
    ts->tv_sec = (s32)t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
    struct timespec64 ts = {0, 0};
    // Floor division keeps the remainder nonnegative. -1 ns gives sec -1 and nsec 999999999, where
    // truncating division alone would give sec 0 and nsec -1.
    if (!nsec)
        return ts;
    s64 sec = nsec / NSEC_PER_SEC;
    s64 rem = nsec % NSEC_PER_SEC;
    if (rem < 0) {
        --sec;
        rem += NSEC_PER_SEC;
    }
    ts.tv_sec = sec;
    ts.tv_nsec = (s32)rem;
    return ts;
}

struct timespec ns_to_timespec(s64 nsec)
{
    struct timespec64 t = ns_to_timespec64(nsec);
    struct timespec ts = {(s32)t.tv_sec, t.tv_nsec};
    return ts;
}

struct timeval ns_to_timeval(s64 nsec)
{
    struct timespec64 t = ns_to_timespec64(nsec);
    struct timeval tv = {(s32)t.tv_sec, t.tv_nsec / (s32)NSEC_PER_USEC};
    return tv;
}

struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs)
{
    struct timespec64 res;
    // The seconds are added as unsigned values so that a wrap is defined. A sum below either
    // addend counts as overflow and saturates at TIME64_MAX seconds and 0 ns.
    set_normalized_timespec64(&res, (s64)((u64)lhs.tv_sec + (u64)rhs.tv_sec),
                              (s64)lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
        res.tv_sec = TIME64_MAX;
        res.tv_nsec = 0;
    }
    return res;
}

struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs)
{
    struct timespec res;
    set_normalized_timespec(&res, (s32)((u32)lhs.tv_sec + (u32)rhs.tv_sec),
                            (s64)lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
        res.tv_sec = TIME_T_MAX;
    return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned int gran)
{
    // gran 1 keeps t and NSEC_PER_SEC drops the nanoseconds. Any value in between rounds down to a
    // multiple, so gran 1000 turns 123456789 ns into 123456000. A gran of 0 or above NSEC_PER_SEC
    // only warns and returns t unchanged.
    if (gran == 1)
        return t;
    if (gran == NSEC_PER_SEC) {
        t.tv_nsec = 0;
    } else if (gran > 1 && gran < NSEC_PER_SEC) {
        t.tv_nsec -= t.tv_nsec % (s32)gran;
    } else {
        pr_warn("illegal file time granularity: %u (%s:%d)\n", gran, __FILE__, __LINE__);
    }
    return t;
}

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
    ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
    // An overflow shows as a sum below either addend (both are times or
    // positive intervals here).
    if (res < 0 || res < lhs || res < rhs)
        res = ktime_set(KTIME_SEC_MAX, 0);
    return res;
}

// Day count with February last in the year, so that the leap day falls at
// the end; 719,499 puts 1970-01-01 at day 0.
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec)
{
    // January and February count as months 11 and 12 of the previous year. Traced for day 0: m =
    // 11, year 1969, and 492 - 19 + 4 + 336 + 1 + 718685 = 719499, so days is 0.
    int m = (int)mon - 2;
    if (m <= 0) {
        m += 12;
        year -= 1;
    }
    u64 days = (u64)(year / 4 - year / 100 + year / 400 + 367u * (unsigned int)m / 12 + day) +
               (u64)year * 365 - 719499;
    return (s64)(((days * 24 + hour) * 60 + min) * 60 + sec);
}

// Days before each month: row 0 for a common year and row 1 for a leap year. Entry 12 is the
// length of the year.
static const unsigned short month_start[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static bool is_leap(s64 y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static s64 floor_div(s64 a, s64 b)
{
    s64 q = a / b;
    // Rounds towards minus infinity: floor_div(-1, 4) is -1, where C division gives 0.
    if ((a % b) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

static s64 leaps_through(s64 y)
{
    // Counts leap years through year y. The difference of two calls counts the leap years in a
    // range, and floor division keeps the count right for years before 1.
    return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

void time64_to_tm(s64 totalsecs, int offset, struct tm *result)
{
    s64 days = totalsecs / 86400;
    // The offset is added before normalizing. The loops bring rem into [0, 86400) and move days to
    // match, so totalsecs -1 with offset 0 gives 23:59:59 on day -1.
    s64 rem = totalsecs % 86400 + offset;
    while (rem < 0) {
        rem += 86400;
        --days;
    }
    while (rem >= 86400) {
        rem -= 86400;
        ++days;
    }
    result->tm_hour = (s32)(rem / 3600);
    rem %= 3600;
    result->tm_min = (s32)(rem / 60);
    result->tm_sec = (s32)(rem % 60);

    // Day 0 is weekday 4 (Thursday). The correction keeps negative day counts in 0..6.
    s32 wday = (s32)((4 + days) % 7);
    if (wday < 0)
        wday += 7;
    result->tm_wday = wday;

    s64 y = 1970;
    // Each pass guesses the year from 365-day years, then subtracts the exact days of the years
    // skipped, leap days included, until days fits in year y. Days 365 moves y from 1970 to 1971
    // with 0 left.
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        s64 yg = y + floor_div(days, 365);
        days -= (yg - y) * 365 + leaps_through(yg - 1) - leaps_through(y - 1);
        y = yg;
    }
    result->tm_year = (s32)(y - 1900);
    result->tm_yday = (s32)days;
    const unsigned short *ip = month_start[is_leap(y)];
    int mon = 11;
    while (days < ip[mon])
        --mon;
    result->tm_mon = mon;
    result->tm_mday = (s32)(days - ip[mon] + 1);
}

} // extern "C"

// ------------------------------------------------------------ the time-of-day calls

extern "C" {

long sys_time(s32 __user *tloc)
{
    // The seconds are cut to 32 bits, both for *tloc and for the return value.
    s32 t = (s32)get_seconds();
    if (tloc && copy_to_user(tloc, &t, sizeof(t)))
        return -EFAULT;
    return t;
}

long SyS_stime(s32 __user *tptr)
{
    s32 t;
    if (copy_from_user(&t, tptr, sizeof(t)))
        return -EFAULT;
    struct timespec64 tv = {t, 0};
    // cap_settime checks the new time before it is set, and its error is returned as is.
    int err = cap_settime(&tv, nullptr);
    if (err)
        return err;
    // A refused time is reported, not taken for success.
    return do_settimeofday64(&tv);
}

long SyS_gettimeofday(struct timeval __user *tv, struct timezone __user *tz)
{
    if (tv) {
        struct timeval ktv;
        do_gettimeofday(&ktv);
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

long SyS_settimeofday(struct timeval __user *tv, struct timezone __user *tz)
{
    struct timeval user_tv;
    struct timespec64 new_ts;
    struct timezone new_tz;
    if (tv) {
        if (copy_from_user(&user_tv, tv, sizeof(user_tv)))
            return -EFAULT;
        // The time is validated before the time zone is read. new_ts is filled, and passed on,
        // only when tv is given.
        if (!timeval_valid(&user_tv))
            return -EINVAL;
        new_ts.tv_sec = user_tv.tv_sec;
        new_ts.tv_nsec = user_tv.tv_usec * (s32)NSEC_PER_USEC;
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long SyS_adjtimex(struct timex __user *txc_p)
{
    struct timex txc;
    if (copy_from_user(&txc, txc_p, sizeof(txc)))
        return -EFAULT;
    int ret = do_adjtimex(&txc);
    // The timex is copied back even when do_adjtimex fails. A failed copy-back replaces the result
    // with -EFAULT.
    return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

} // extern "C"
