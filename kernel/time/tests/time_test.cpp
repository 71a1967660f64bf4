// Time values, the tick conversions and the calendar.
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <bare/thread.h>
#include <karvo/ktime.h>
#include <karvo/time64.h>

namespace {

// One row of the generated table: a seconds count and the fields time64_to_tm should give for it
// at offset 0, with the year counted from 1900 and the month from 0, as the mktime64 call below
// undoes.
struct tm_row {
    long long t;
    int year, mon, mday, hour, min, sec, wday, yday;
};
#include "tm_table.h"

// Both directions against the host C library, from 1600 to 2400, with the
// 2038 and 2106 boundaries of signed and unsigned 32-bit seconds.
void calendar_matches_the_host_library(struct ktest *t)
{
    // The generator ran: an empty table would pass vacuously.
    KTEST_ASSERT_GT(t, sizeof(tm_rows) / sizeof(tm_rows[0]), 100u);
    // Each row is checked both ways, and the first mismatch logs and returns so that one bad
    // region does not flood the log.
    for (const tm_row &r : tm_rows) {
        struct tm tm;
        time64_to_tm(r.t, 0, &tm);
        if (tm.tm_year != r.year || tm.tm_mon != r.mon || tm.tm_mday != r.mday ||
            tm.tm_hour != r.hour || tm.tm_min != r.min || tm.tm_sec != r.sec ||
            tm.tm_wday != r.wday || tm.tm_yday != r.yday) {
            // Year and day of year are folded into one number so that a single expectation shows
            // both; yday stays under 1000, so year 70 with yday 5 reads 70005.
            KTEST_EXPECT_EQ(t, (long long)tm.tm_year * 1000 + tm.tm_yday,
                            (long long)r.year * 1000 + r.yday);
            KTEST_EXPECT_EQ(t, tm.tm_mday, r.mday);
            KTEST_EXPECT_EQ(t, tm.tm_wday, r.wday);
            // The time of day is compared as seconds since midnight, so 1:02:03 shows as 3723.
            KTEST_EXPECT_EQ(t, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec,
                            r.hour * 3600 + r.min * 60 + r.sec);
            return;
        }
        // mktime64 takes the calendar year and a month from 1 to 12, hence the +1900 and +1.
        s64 back = mktime64((unsigned)(r.year + 1900), (unsigned)(r.mon + 1), (unsigned)r.mday,
                            (unsigned)r.hour, (unsigned)r.min, (unsigned)r.sec);
        // The reverse check runs only from year 1 on, since the year is passed unsigned.
        if (r.year + 1900 >= 1 && back != r.t) {
            KTEST_EXPECT_EQ(t, back, (s64)r.t);
            return;
        }
    }
}

void calendar_edges(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, mktime64(1970, 1, 1, 0, 0, 0), 0ll);
    KTEST_EXPECT_EQ(t, mktime64(2000, 3, 1, 0, 0, 0), 951868800ll);
    // A leap second is the first second of the next minute.
    KTEST_EXPECT_EQ(t, mktime64(2016, 12, 31, 23, 59, 60), 1483228800ll);

    struct tm tm;
    // One second before the epoch is the last second of 1969: 86399 seconds into the day, day 364
    // of the year, weekday 3, one before the epoch's 4.
    time64_to_tm(-1, 0, &tm);
    KTEST_EXPECT_EQ(t, tm.tm_year, 69);
    KTEST_EXPECT_EQ(t, tm.tm_mon, 11);
    KTEST_EXPECT_EQ(t, tm.tm_mday, 31);
    KTEST_EXPECT_EQ(t, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 86399);
    KTEST_EXPECT_EQ(t, tm.tm_wday, 3);
    KTEST_EXPECT_EQ(t, tm.tm_yday, 364);
    // 951782400 is 2000-03-01 less 86400, so it lands on 29 February: day 31 + 28 = 59 of a leap
    // year.
    time64_to_tm(951782400, 0, &tm);
    KTEST_EXPECT_EQ(t, tm.tm_mon, 1);
    KTEST_EXPECT_EQ(t, tm.tm_mday, 29);
    KTEST_EXPECT_EQ(t, tm.tm_yday, 59);
    // An offset carries across midnight, backwards too.
    time64_to_tm(0, -1, &tm);
    KTEST_EXPECT_EQ(t, tm.tm_year, 69);
    KTEST_EXPECT_EQ(t, tm.tm_sec, 59);
    // 86399 plus 2 seconds carries into the next day: day 2, second 1.
    time64_to_tm(86399, 2, &tm);
    KTEST_EXPECT_EQ(t, tm.tm_mday, 2);
    KTEST_EXPECT_EQ(t, tm.tm_sec, 1);
}

// The rows match one tick per millisecond and clock_t counts of ten ticks: 19 jiffies truncate to
// 1 clock tick, while 1001 microseconds round up to 2 jiffies.
void tick_conversions_saturate(struct ktest *t)
{
    struct {
        unsigned long got, want;
    } rows[] = {
        {__msecs_to_jiffies(0x80000000u), 0x3ffffffeul},
        {__msecs_to_jiffies(0x7fffffffu), 0x7ffffffful},
        {__usecs_to_jiffies(4294965296u), 4294966ul},
        {__usecs_to_jiffies(0xfffff830u), 4294966ul},
        {__usecs_to_jiffies(0xfffff831u), 0x3ffffffeul},
        {__usecs_to_jiffies(1), 1},
        {__usecs_to_jiffies(0), 0},
        {__usecs_to_jiffies(1001), 2},
        {clock_t_to_jiffies(429496728), 4294967280ul},
        {clock_t_to_jiffies(429496729), 0xfffffffful},
        {jiffies_to_clock_t(19), 1},
        {jiffies_to_clock_t(0xffffffff), 429496729ul},
        {jiffies_to_usecs(4294968), 4294968u * 1000u},
        {nsecs_to_jiffies(999999), 0},
        {nsecs_to_jiffies(1000000), 1},
    };
    for (auto &r : rows)
        KTEST_EXPECT_EQ(t, r.got, r.want);
    KTEST_EXPECT_EQ(t, jiffies_64_to_clock_t(1ull << 40), (1ull << 40) / 10);
    KTEST_EXPECT_EQ(t, nsec_to_clock_t(25000000000ull), 2500ull);
    // 5e12 ns at one tick per millisecond is 5e6 jiffies, which needs the 64-bit form.
    KTEST_EXPECT_EQ(t, nsecs_to_jiffies64(5000000000000ull), 5000000ull);
}

// Partial ticks round up, so 1000001 ns is 2 ticks, and any interval past 1073741000 ticks,
// negative ones included, comes back as that cap.
void intervals_to_ticks_round_up(struct ktest *t)
{
    struct {
        s64 sec;
        s32 nsec;
        unsigned long want;
    } rows[] = {
        {0, 0, 0},
        {0, 1, 1},
        {0, 1000000, 1},
        {0, 1000001, 2},
        {1, 999999999, 2000},
        {1073740, 999999999, 1073741000},
        {1073741, 0, 1073741000},
        {1073741, 500000000, 1073741000},
        {-1, 0, 1073741000},
        {1000000000000ll, 0, 1073741000},
    };
    for (auto &r : rows) {
        struct timespec64 ts = {r.sec, r.nsec};
        KTEST_EXPECT_EQ(t, timespec64_to_jiffies(&ts), r.want);
        // The timeval form is checked only where the seconds fit 32 bits and the nanoseconds are
        // whole microseconds, so both forms hold the same value.
        if (r.sec >= -0x80000000ll && r.sec <= 0x7fffffffll && r.nsec % 1000 == 0) {
            struct timeval tv = {(s32)r.sec, r.nsec / 1000};
            KTEST_EXPECT_EQ(t, timeval_to_jiffies(&tv), r.want);
        }
    }
    // Exact against the plain formula everywhere in range, with every
    // sub-tick remainder.
    for (u32 i = 0; i < 4000; i++) {
        // Seconds reach at most 3999 × 268 = 1071732, below the saturation point, so the plain
        // formula holds throughout.
        s64 sec = (s64)i * 268;
        s32 nsec = (s32)((i * 2654435761u) % 1000000000u);
        struct timespec64 ts = {sec, nsec};
        // For i = 1: 268 s and 654435761 ns give 268000 + 655 = 268655 ticks.
        unsigned long want = (unsigned long)(sec * 1000 + (nsec + 999999) / 1000000);
        if (timespec64_to_jiffies(&ts) != want) {
            KTEST_EXPECT_EQ(t, timespec64_to_jiffies(&ts), want);
            return;
        }
    }

    struct timespec64 ts;
    // 4294967295 ticks split into 4294967 seconds and 295 ms.
    jiffies_to_timespec64(0xffffffff, &ts);
    KTEST_EXPECT_EQ(t, ts.tv_sec, 4294967ll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 295000000);
    struct timeval tv;
    jiffies_to_timeval(1234, &tv);
    KTEST_EXPECT_EQ(t, tv.tv_sec, 1);
    KTEST_EXPECT_EQ(t, tv.tv_usec, 234000);
}

void values_normalise_and_saturate(struct ktest *t)
{
    // The factors and warnings are logged: the log needs a thread.
    bare_thread th;
    // Negative nanoseconds are normalised with a non-negative remainder: -1 ns becomes -1 s plus
    // 999999999 ns.
    struct timespec64 ts = ns_to_timespec64(-1);
    KTEST_EXPECT_EQ(t, ts.tv_sec, -1ll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 999999999);
    ts = ns_to_timespec64(-1000000000ll);
    KTEST_EXPECT_EQ(t, ts.tv_sec, -1ll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 0);
    struct timeval tv = ns_to_timeval(-1);
    KTEST_EXPECT_EQ(t, tv.tv_sec, -1);
    KTEST_EXPECT_EQ(t, tv.tv_usec, 999999);
    struct timespec sp = ns_to_timespec(3000000001ll);
    KTEST_EXPECT_EQ(t, sp.tv_sec, 3);
    KTEST_EXPECT_EQ(t, sp.tv_nsec, 1);

    // 5 s minus 2.5e9 ns borrows 3 seconds: 2 s plus 500000000 ns.
    set_normalized_timespec64(&ts, 5, -2500000000ll);
    KTEST_EXPECT_EQ(t, ts.tv_sec, 2ll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 500000000);

    // The seconds sum passes the signed 64-bit maximum, so the result is the maximum with 0 ns.
    struct timespec64 a = {0x7000000000000000ll, 600000000}, b = {0x1000000000000000ll, 500000000};
    ts = timespec64_add_safe(a, b);
    KTEST_EXPECT_EQ(t, ts.tv_sec, 0x7fffffffffffffffll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 0);
    a = {1, 600000000};
    b = {2, 500000000};
    ts = timespec64_add_safe(a, b);
    KTEST_EXPECT_EQ(t, ts.tv_sec, 4ll);
    KTEST_EXPECT_EQ(t, ts.tv_nsec, 100000000);

    // The 32-bit form keeps the nanoseconds when it saturates.
    struct timespec c = {0x7ffffff0, 600000000}, d = {0x20, 500000000};
    sp = timespec_add_safe(c, d);
    KTEST_EXPECT_EQ(t, sp.tv_sec, 0x7fffffff);
    KTEST_EXPECT_EQ(t, sp.tv_nsec, 100000000);

    struct timespec f = {10, 123456789};
    KTEST_EXPECT_EQ(t, timespec_trunc(f, 1).tv_nsec, 123456789);
    KTEST_EXPECT_EQ(t, timespec_trunc(f, 1000).tv_nsec, 123456000);
    // A granularity of a whole second drops all nanoseconds, and 0 leaves the value as it is.
    KTEST_EXPECT_EQ(t, timespec_trunc(f, 1000000000).tv_nsec, 0);
    KTEST_EXPECT_EQ(t, timespec_trunc(f, 0).tv_nsec, 123456789);

    KTEST_EXPECT_EQ(t, ktime_add_safe(KTIME_MAX, 1), KTIME_MAX);
    KTEST_EXPECT_EQ(t, ktime_add_safe(-5, 3), KTIME_MAX);
    KTEST_EXPECT_EQ(t, ktime_add_safe(5, 3), 8ll);
    KTEST_EXPECT_EQ(t, ktime_set(KTIME_SEC_MAX, 0), KTIME_MAX);
    KTEST_EXPECT_EQ(t, ktime_set(KTIME_SEC_MAX - 1, 5), (KTIME_SEC_MAX - 1) * 1000000000ll + 5);

    // The strict check rejects KTIME_SEC_MAX, which the plain check still accepts; both reject
    // negative seconds and a full 1e9 nanoseconds.
    struct timespec64 v = {0, 0};
    KTEST_EXPECT_TRUE(t, timespec64_valid_strict(&v));
    v = {KTIME_SEC_MAX, 0};
    KTEST_EXPECT_TRUE(t, timespec64_valid(&v));
    KTEST_EXPECT_FALSE(t, timespec64_valid_strict(&v));
    v = {-1, 0};
    KTEST_EXPECT_FALSE(t, timespec64_valid(&v));
    v = {0, 1000000000};
    KTEST_EXPECT_FALSE(t, timespec64_valid(&v));
}

// The empty entry ends the case list.
const struct ktest_case time_cases[] = {
    KTEST_CASE(calendar_matches_the_host_library),
    KTEST_CASE(calendar_edges),
    KTEST_CASE(tick_conversions_saturate),
    KTEST_CASE(intervals_to_ticks_round_up),
    KTEST_CASE(values_normalise_and_saturate),
    {},
};

} // namespace

KTEST_SUITE(time_values, time_cases);
