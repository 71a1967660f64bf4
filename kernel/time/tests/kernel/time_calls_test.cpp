// The time-of-day calls inside the booted kernel, from process 1 (which
// holds CAP_SYS_TIME): refusals leave the clock alone, the refused stime
// reports its error, and adjtimex checks its arguments.
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

extern "C" {
long sys_time(s32 *tloc);
long SyS_stime(s32 *tptr);
long SyS_gettimeofday(struct timeval *tv, struct timezone *tz);
long SyS_settimeofday(struct timeval *tv, struct timezone *tz);
long SyS_adjtimex(struct timex *txc_p);
}

namespace {

// The calls take user pointers; these cases pass kernel ones.
struct kernel_ds {
    unsigned long old;
    kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

void time_and_gettimeofday_agree_with_the_wall_clock(struct ktest *t)
{
    kernel_ds ds;
    s32 stored = 0;
    long now = sys_time(&stored);
    KTEST_EXPECT_EQ(t, (long)stored, now);
    KTEST_EXPECT_EQ(t, sys_time(nullptr), now);
    struct timeval tv;
    struct timezone tz = {1, 1};
    KTEST_EXPECT_EQ(t, SyS_gettimeofday(&tv, &tz), 0l);
    KTEST_EXPECT_GE(t, (long)tv.tv_sec, now);
    KTEST_EXPECT_LE(t, (long)tv.tv_sec, now + 1);
    KTEST_EXPECT_EQ(t, tz.tz_minuteswest, sys_tz.tz_minuteswest);
    KTEST_EXPECT_EQ(t, SyS_gettimeofday(nullptr, nullptr), 0l);
    // A pointer into the kernel from a user-mode view faults.
    set_fs(USER_DS);
    KTEST_EXPECT_EQ(t, sys_time(&stored), (long)-EFAULT);
    set_fs(KERNEL_DS);
}

void settings_before_boot_are_refused(struct ktest *t)
{
    kernel_ds ds;
    struct timespec64 before;
    getnstimeofday64(&before);
    // Process 1 runs well after the first second since boot: a wall time
    // of 0 would put the boot moment before the epoch.
    KTEST_ASSERT_GT(t, ktime_get(), (ktime_t)NSEC_PER_SEC / 100);
    struct timeval zero = {0, 0};
    KTEST_EXPECT_EQ(t, SyS_settimeofday(&zero, nullptr), (long)-EINVAL);
    struct timeval bad = {5, 1000000};
    KTEST_EXPECT_EQ(t, SyS_settimeofday(&bad, nullptr), (long)-EINVAL);
    // stime of the same time: the refusal is reported.
    s32 secs = 0;
    KTEST_EXPECT_EQ(t, SyS_stime(&secs), (long)-EINVAL);
    struct timespec64 after;
    getnstimeofday64(&after);
    KTEST_EXPECT_GE(t, timespec64_to_ns(&after), timespec64_to_ns(&before));
    KTEST_EXPECT_LT(t, timespec64_to_ns(&after) - timespec64_to_ns(&before), (s64)NSEC_PER_SEC);

    // ... and NTP's state is back at its reset values.
    struct timex txc = {};
    KTEST_EXPECT_EQ(t, SyS_adjtimex(&txc), (long)TIME_ERROR);
    KTEST_EXPECT_TRUE(t, (txc.status & STA_UNSYNC) != 0);
    KTEST_EXPECT_EQ(t, txc.maxerror, 16000000);
}

void stime_sets_whole_seconds(struct ktest *t)
{
    kernel_ds ds;
    struct timespec64 before;
    getnstimeofday64(&before);
    // One second more than 100, so that going back by 100 s later cannot
    // fall below the time since boot (whole seconds drop the fraction).
    s32 secs = (s32)before.tv_sec + 101;
    KTEST_EXPECT_EQ(t, SyS_stime(&secs), 0l);
    KTEST_EXPECT_GE(t, sys_time(nullptr), (long)secs);
    KTEST_EXPECT_LE(t, sys_time(nullptr), (long)secs + 1);
    // Back by the 100 s (the wall time must stay above the time since boot).
    struct timespec64 now;
    getnstimeofday64(&now);
    struct timeval tv = {(s32)now.tv_sec - 100, now.tv_nsec / 1000};
    KTEST_EXPECT_EQ(t, SyS_settimeofday(&tv, nullptr), 0l);
}

void timezone_limits(struct ktest *t)
{
    kernel_ds ds;
    struct timezone far = {-901, 0};
    KTEST_EXPECT_EQ(t, SyS_settimeofday(nullptr, &far), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_tz.tz_minuteswest, 0);
    // The first time zone without a time warps the clock to UTC once.
    long t0 = sys_time(nullptr);
    struct timezone east = {900, 0};
    KTEST_EXPECT_EQ(t, SyS_settimeofday(nullptr, &east), 0l);
    long t1 = sys_time(nullptr);
    KTEST_EXPECT_GE(t, t1 - t0, 54000l);
    KTEST_EXPECT_LE(t, t1 - t0, 54001l);
    KTEST_EXPECT_EQ(t, SyS_settimeofday(nullptr, &east), 0l);
    KTEST_EXPECT_LE(t, sys_time(nullptr) - t1, 1l);
    // Undo for the cases after this one.
    struct timeval tv = {(s32)t0, 0};
    struct timezone utc = {0, 0};
    KTEST_EXPECT_EQ(t, SyS_settimeofday(&tv, &utc), 0l);
}

void adjtimex_checks_its_arguments(struct ktest *t)
{
    kernel_ds ds;
    struct {
        u32 modes;
        s32 tick;
        long ret;
    } rows[] = {
        {ADJ_TICK, 8999, -EINVAL},
        {ADJ_TICK, 11001, -EINVAL},
        {ADJ_TICK, 9000, TIME_ERROR},
        {ADJ_TICK, 11000, TIME_ERROR},
        {ADJ_TICK, 10000, TIME_ERROR},
        {ADJ_ADJTIME, 0, -EINVAL},
    };
    for (auto &r : rows) {
        struct timex txc = {};
        txc.modes = r.modes;
        txc.tick = r.tick;
        KTEST_EXPECT_EQ(t, SyS_adjtimex(&txc), r.ret);
    }
    struct timex txc = {};
    txc.modes = ADJ_SETOFFSET;
    txc.time.tv_usec = 1000000;
    KTEST_EXPECT_EQ(t, SyS_adjtimex(&txc), (long)-EINVAL);
    // Half a second forward and back, in microseconds.
    struct timespec64 a, b;
    getnstimeofday64(&a);
    txc = {};
    txc.modes = ADJ_SETOFFSET;
    txc.time.tv_usec = 500000;
    KTEST_EXPECT_EQ(t, SyS_adjtimex(&txc), (long)TIME_ERROR);
    getnstimeofday64(&b);
    s64 moved = timespec64_to_ns(&b) - timespec64_to_ns(&a);
    KTEST_EXPECT_GE(t, moved, 500000000ll);
    KTEST_EXPECT_LT(t, moved, 510000000ll);
    txc = {};
    txc.modes = ADJ_SETOFFSET;
    txc.time.tv_sec = -1;
    txc.time.tv_usec = 500000;
    KTEST_EXPECT_EQ(t, SyS_adjtimex(&txc), (long)TIME_ERROR);
}

void jiffies_follow_the_tick(struct ktest *t)
{
    u64 j0 = get_jiffies_64();
    ktime_t m0 = ktime_get();
    while (ktime_get() - m0 < 20 * (ktime_t)NSEC_PER_MSEC)
        ;
    u64 j1 = get_jiffies_64();
    KTEST_EXPECT_GE(t, j1 - j0, 19ull);
    KTEST_EXPECT_LE(t, j1 - j0, 21ull);
    KTEST_EXPECT_EQ(t, (u32)j1, (u32)jiffies);
    KTEST_EXPECT_EQ(t, ktime_get_resolution_ns(), 37u);
}

const struct ktest_case time_calls_cases[] = {
    KTEST_CASE(time_and_gettimeofday_agree_with_the_wall_clock),
    KTEST_CASE(settings_before_boot_are_refused),
    KTEST_CASE(stime_sets_whole_seconds),
    KTEST_CASE(timezone_limits),
    KTEST_CASE(adjtimex_checks_its_arguments),
    KTEST_CASE(jiffies_follow_the_tick),
    {},
};

} // namespace

KTEST_SUITE(time_calls, time_calls_cases);
