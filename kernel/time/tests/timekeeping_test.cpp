// The timekeeper on a counter the cases move by hand: the wake-up timer's
// accumulation values, ticks that come early or after a long stall, the
// readers' agreement, and the setting calls' refusals.
#include <karvo/clocksource.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>
#include <bare/thread.h>

extern "C" {
// The per-CPU tick state reached by a clock change: one copy, at offset 0.
unsigned long __per_cpu_offset[2];
}

namespace {

u64 fake_cycles;

u64 fake_read(struct clocksource *)
{
    return fake_cycles;
}

// A 27 MHz counter with the wake-up timer's factors, and a clock that is
// on the timekeeper from the start of each case.
struct clocksource fake_wktmr;

void install_fake_wktmr(void)
{
    fake_wktmr = {};
    fake_wktmr.read = fake_read;
    fake_wktmr.mask = CLOCKSOURCE_MASK(64);
    fake_wktmr.name = "fake-wktmr";
    fake_wktmr.rating = 250;
    fake_wktmr.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
    __clocksource_update_freq_scale(&fake_wktmr, 1, 27000000);
    fake_cycles = 1000;
    timekeeping_init();
    (void)timekeeping_notify(&fake_wktmr);
}

void accumulation_values_of_the_wake_up_timer(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    const struct timekeeper *tk = &tk_core.timekeeper;
    KTEST_ASSERT_TRUE(t, tk->tkr_mono.clock == &fake_wktmr);
    KTEST_EXPECT_EQ(t, tk->tkr_mono.mult, 621378370u);
    KTEST_EXPECT_EQ(t, tk->tkr_mono.shift, 24u);
    KTEST_EXPECT_EQ(t, tk->cycle_interval, 27000ull);
    KTEST_EXPECT_EQ(t, tk->xtime_interval, 16777215990000ull);
    KTEST_EXPECT_EQ(t, tk->xtime_remainder, 10000ll);
    KTEST_EXPECT_EQ(t, tk->raw_interval, 999999u);
    KTEST_EXPECT_EQ(t, ktime_get_resolution_ns(), 37u);
    KTEST_EXPECT_EQ(t, timekeeping_valid_for_hres(), 1);
    KTEST_EXPECT_EQ(t, timekeeping_max_deferment(), 440795203123ull);
    // Notifying the clock already in use changes nothing.
    unsigned int seq = tk_core.seq.sequence;
    KTEST_EXPECT_EQ(t, timekeeping_notify(&fake_wktmr), 0);
    KTEST_EXPECT_EQ(t, tk_core.seq.sequence, seq);
}

void early_tick_changes_nothing_and_one_interval_adds_a_millisecond(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    ktime_t raw0 = ktime_get_raw();
    struct timespec64 wall0 = current_kernel_time64();
    unsigned int seq = tk_core.seq.sequence;

    fake_cycles += 26999;
    update_wall_time();
    KTEST_EXPECT_EQ(t, tk_core.seq.sequence, seq);

    fake_cycles += 1;
    update_wall_time();
    KTEST_EXPECT_EQ(t, tk_core.seq.sequence, seq + 2);
    // The coarse wall time moved by one interval, the raw clock by
    // raw_interval, and the readers stay where the counter says.
    struct timespec64 wall1 = current_kernel_time64();
    s64 moved = timespec64_to_ns(&wall1) - timespec64_to_ns(&wall0);
    KTEST_EXPECT_GE(t, moved, 999999ll);
    KTEST_EXPECT_LE(t, moved, 1000000ll);
    KTEST_EXPECT_EQ(t, ktime_get_raw() - raw0, 999999ll);
    KTEST_EXPECT_EQ(t, (u64)ktime_get(), ktime_get_mono_fast_ns());
    KTEST_EXPECT_EQ(t, (u64)ktime_get_raw(), ktime_get_raw_fast_ns());
}

void ten_second_stall_is_folded_in_one_tick(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    ktime_t mono0 = ktime_get();
    ktime_t raw0 = ktime_get_raw();
    struct timespec64 wall0;
    getnstimeofday64(&wall0);
    u32 cws = tk_core.timekeeper.clock_was_set_seq;

    fake_cycles += 10ull * 27000000;
    ktime_t before = ktime_get();
    update_wall_time();
    // The readers give the same time before and after the fold.
    ktime_t after = ktime_get();
    KTEST_EXPECT_GE(t, after, before);
    KTEST_EXPECT_LE(t, after - before, 1000ll);
    KTEST_EXPECT_EQ(t, ktime_get_raw() - raw0, 10000ll * 999999);
    s64 mono = after - mono0;
    KTEST_EXPECT_GE(t, mono, 10ll * NSEC_PER_SEC - 10000);
    KTEST_EXPECT_LE(t, mono, 10ll * NSEC_PER_SEC);
    struct timespec64 wall1 = current_kernel_time64();
    KTEST_EXPECT_EQ(t, wall1.tv_sec - wall0.tv_sec, 10ll);
    // No leap second: the clock was not set.
    KTEST_EXPECT_EQ(t, tk_core.timekeeper.clock_was_set_seq, cws);
    // All of it was accumulated: less than one interval is left.
    u64 left = fake_cycles - tk_core.timekeeper.tkr_mono.cycle_last;
    KTEST_EXPECT_LT(t, left, 27000ull);
}

void monotonic_time_starts_at_zero_and_boot_time_is_the_wall_time(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    struct timespec64 boot, wall;
    getboottime64(&boot);
    getnstimeofday64(&wall);
    ktime_t mono = ktime_get();
    // Wall time = boot time + monotonic time, to the nanosecond.
    KTEST_EXPECT_EQ(t, timespec64_to_ns(&boot) + mono, timespec64_to_ns(&wall));
    KTEST_EXPECT_LT(t, mono, 1000000ll);
    KTEST_EXPECT_EQ(t, ktime_get_real() - ktime_get(), tk_core.timekeeper.offs_real);
    KTEST_EXPECT_EQ(t, ktime_get_boottime(), ktime_get());
}

void settimeofday_refuses_times_before_boot_and_out_of_range(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    fake_cycles += 5ull * 27000000;
    update_wall_time();
    // A wall time well after the epoch, so that "before boot" is a valid time.
    struct timespec64 start = {100000, 0};
    KTEST_ASSERT_EQ(t, do_settimeofday64(&start), 0);

    struct timespec64 wall0;
    getnstimeofday64(&wall0);
    struct timespec64 boot;
    getboottime64(&boot);

    struct {
        s64 sec;
        s32 nsec;
        int ret;
    } rows[] = {
        {2, 0, -EINVAL},                        // earlier than the 5 s since boot
        {9223372036ll, 0, -EINVAL},              // does not fit a ktime_t
        {-1, 0, -EINVAL},
        {0, 1000000000, -EINVAL},
        {9223372035ll, 0, 0},
        {wall0.tv_sec + 3600, 5, 0},
    };
    for (auto &r : rows) {
        struct timespec64 before;
        getnstimeofday64(&before);
        struct timespec64 ts = {r.sec, r.nsec};
        KTEST_EXPECT_EQ(t, do_settimeofday64(&ts), r.ret);
        struct timespec64 now;
        getnstimeofday64(&now);
        if (r.ret) {
            // Nothing was set: the wall time went on where it was.
            KTEST_EXPECT_EQ(t, now.tv_sec, before.tv_sec);
        } else {
            KTEST_EXPECT_EQ(t, now.tv_sec, r.sec);
            KTEST_EXPECT_EQ(t, now.tv_nsec, r.nsec);
        }
        // Monotonic time never moves with the wall clock.
        KTEST_EXPECT_LT(t, ktime_get(), 6ll * NSEC_PER_SEC);
    }

    struct timespec bad = {0, 1000000000};
    KTEST_EXPECT_EQ(t, timekeeping_inject_offset(&bad), -EINVAL);
}

void refused_setting_still_resets_ntp(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    fake_cycles += 5ull * 27000000;
    update_wall_time();
    struct timespec64 start = {100000, 0};
    KTEST_ASSERT_EQ(t, do_settimeofday64(&start), 0);

    // A synchronised clock with a leap second pending.
    struct timespec64 now;
    getnstimeofday64(&now);
    s32 tai = 0;
    struct timex txc = {};
    txc.modes = ADJ_STATUS;
    txc.status = 0;
    __do_adjtimex(&txc, &now, &tai);
    txc = {};
    txc.modes = ADJ_STATUS | ADJ_MAXERROR;
    txc.status = STA_PLL | STA_INS;
    txc.maxerror = 100;
    __do_adjtimex(&txc, &now, &tai);
    (void)second_overflow(now.tv_sec + 1);
    KTEST_ASSERT_NE(t, ntp_get_next_leap(), (ktime_t)KTIME_MAX);

    // Earlier than the time since boot: refused, the wall time stays.
    struct timespec64 ts = {1, 0};
    KTEST_EXPECT_EQ(t, do_settimeofday64(&ts), -EINVAL);
    struct timespec64 after;
    getnstimeofday64(&after);
    KTEST_EXPECT_EQ(t, after.tv_sec, 100000ll);

    // NTP is back at its reset values all the same.
    txc = {};
    int state = __do_adjtimex(&txc, &now, &tai);
    KTEST_EXPECT_EQ(t, state, TIME_ERROR);
    KTEST_EXPECT_TRUE(t, (txc.status & STA_UNSYNC) != 0);
    KTEST_EXPECT_EQ(t, txc.maxerror, 16000000);
    KTEST_EXPECT_EQ(t, txc.esterror, 16000000);
    KTEST_EXPECT_EQ(t, ntp_get_next_leap(), (ktime_t)KTIME_MAX);
    KTEST_EXPECT_EQ(t, tk_core.timekeeper.next_leap_ktime, (ktime_t)KTIME_MAX);
}

void fast_readers_stand_still_while_suspended(struct ktest *t)
{
    bare_thread th;
    install_fake_wktmr();
    fake_cycles += 27000000;
    KTEST_EXPECT_EQ(t, timekeeping_suspend(), 0);
    u64 a = ktime_get_mono_fast_ns();
    fake_cycles += 5ull * 27000000;
    u64 b = ktime_get_mono_fast_ns();
    KTEST_EXPECT_EQ(t, a, b);
    struct timespec64 ts;
    KTEST_EXPECT_EQ(t, __getnstimeofday64(&ts), -EAGAIN);
    ktime_t mono_before = (ktime_t)a;
    timekeeping_resume();
    // The cycles of the sleep are not counted as monotonic time.
    KTEST_EXPECT_LT(t, ktime_get() - mono_before, 1000000ll);
    KTEST_EXPECT_EQ(t, __getnstimeofday64(&ts), 0);
}

const struct ktest_case timekeeping_cases[] = {
    KTEST_CASE(accumulation_values_of_the_wake_up_timer),
    KTEST_CASE(early_tick_changes_nothing_and_one_interval_adds_a_millisecond),
    KTEST_CASE(ten_second_stall_is_folded_in_one_tick),
    KTEST_CASE(monotonic_time_starts_at_zero_and_boot_time_is_the_wall_time),
    KTEST_CASE(settimeofday_refuses_times_before_boot_and_out_of_range),
    KTEST_CASE(refused_setting_still_resets_ntp),
    KTEST_CASE(fast_readers_stand_still_while_suspended),
    {},
};

} // namespace

KTEST_SUITE(timekeeping, timekeeping_cases);
