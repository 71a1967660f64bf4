// The NTP clock model driven directly: the adjtimex mode and status rules,
// the clamps, the PLL and FLL, the slew, and a leap second across a run of
// simulated seconds.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/timex.h>
#include <bare/thread.h>

namespace {

// Midnight UTC of 2016-12-31 to 2017-01-01.
constexpr s64 kMidnight = 1483228800;

s32 tai;

int adj(struct timex *txc, s64 sec)
{
    // The leap notices are logged: the log needs a thread.
    bare_thread th;
    struct timespec64 ts = {sec, 0};
    return __do_adjtimex(txc, &ts, &tai);
}

int adj_modes(u32 modes, s32 status, s64 sec = kMidnight - 3600)
{
    struct timex txc = {};
    txc.modes = modes;
    txc.status = status;
    // A daemon that sets the status also says how good the clock is.
    if (modes & ADJ_STATUS) {
        txc.modes |= ADJ_MAXERROR;
        txc.maxerror = 0;
    }
    return adj(&txc, sec);
}

int reset(struct ktest *)
{
    tai = 0;
    adj_modes(ADJ_STATUS, 0);
    ntp_clear();
    struct timex txc = {};
    txc.modes = ADJ_FREQUENCY | ADJ_TIMECONST | ADJ_TICK | ADJ_MICRO;
    txc.freq = 0;
    txc.constant = -2;   // 2 once the microsecond offset of 4 is added
    txc.tick = 10000;
    adj(&txc, kMidnight - 3600);
    ntp_clear();
    return 0;
}

void fresh_clock_reads_unsynchronised(struct ktest *t)
{
    struct timex txc = {};
    KTEST_EXPECT_EQ(t, ntp_validate_timex(&txc), 0);
    KTEST_EXPECT_EQ(t, adj(&txc, 1000), TIME_ERROR);
    KTEST_EXPECT_EQ(t, txc.tolerance, 32768000);
    KTEST_EXPECT_EQ(t, txc.precision, 1);
    KTEST_EXPECT_EQ(t, txc.constant, 2);
    KTEST_EXPECT_EQ(t, txc.maxerror, 16000000);
    KTEST_EXPECT_EQ(t, txc.tick, 10000);
    KTEST_EXPECT_TRUE(t, (txc.status & STA_UNSYNC) != 0);
    KTEST_EXPECT_EQ(t, txc.time.tv_sec, 1000);
    // One interval is exactly one millisecond with no correction.
    KTEST_EXPECT_EQ(t, ntp_tick_length(), 1000000ull << 32);
}

void frequency_and_offset_clamps(struct ktest *t)
{
    struct {
        u32 modes;
        s32 freq, offset, constant;
        s32 freq_out, constant_out;
    } rows[] = {
        // 500 ppm is the limit both ways, read back in ppm << 16.
        {ADJ_FREQUENCY, 32768000, 0, 0, 32768000, 2},
        {ADJ_FREQUENCY, 40000000, 0, 0, 32768000, 2},
        {ADJ_FREQUENCY, -40000000, 0, 0, -32768000, 2},
        {ADJ_FREQUENCY, 65536, 0, 0, 65536, 2},
        // The time constant gains 4 in microsecond mode and stays in 0..10.
        {ADJ_TIMECONST, 0, 0, 3, 0, 7},
        {ADJ_TIMECONST, 0, 0, 20, 0, 10},
        {ADJ_TIMECONST, 0, 0, -10, 0, 0},
    };
    for (auto &r : rows) {
        reset(t);
        struct timex txc = {};
        txc.modes = r.modes;
        txc.freq = r.freq;
        txc.constant = r.constant;
        adj(&txc, kMidnight);
        KTEST_EXPECT_EQ(t, txc.freq, r.freq_out);
        KTEST_EXPECT_EQ(t, txc.constant, r.constant_out);
    }
    reset(t);
}

void pll_takes_the_offset_and_fll_the_long_intervals(struct ktest *t)
{
    // PLL: a 100 us offset with time constant 2 (6 in microsecond mode)
    // becomes a phase correction spread over the following seconds.
    adj_modes(ADJ_STATUS, STA_PLL, 1000);
    struct timex txc = {};
    txc.modes = ADJ_OFFSET;
    txc.offset = 100;
    adj(&txc, 1000);
    KTEST_EXPECT_EQ(t, txc.offset, 100);
    u64 base = ntp_tick_length();
    (void)second_overflow(1001);
    // Each second applies 1 / 2^(constant + 2) of what is left.
    KTEST_EXPECT_GT(t, ntp_tick_length(), base);
    txc = {};
    adj(&txc, 1001);
    KTEST_EXPECT_LT(t, txc.offset, 100);
    KTEST_EXPECT_GT(t, txc.offset, 90);
    // Offsets beyond the limits are clamped: one second in microseconds,
    // then half a second.
    txc = {};
    txc.modes = ADJ_OFFSET;
    txc.offset = 5000000;
    adj(&txc, 1002);
    KTEST_EXPECT_EQ(t, txc.offset, 500000);

    // FLL: after 300 s, beyond MINSEC with STA_FLL, the frequency moves
    // and the status says the FLL was used.
    reset(t);
    adj_modes(ADJ_STATUS, STA_PLL | STA_FLL, 2000);
    txc = {};
    txc.modes = ADJ_OFFSET;
    txc.offset = 1000;
    adj(&txc, 2300);
    KTEST_EXPECT_TRUE(t, (txc.status & STA_MODE) != 0);
    KTEST_EXPECT_GT(t, txc.freq, 0);
    // An offset without STA_PLL is ignored.
    reset(t);
    txc = {};
    txc.modes = ADJ_OFFSET;
    txc.offset = 1000;
    adj(&txc, 3000);
    KTEST_EXPECT_EQ(t, txc.offset, 0);
    reset(t);
}

void singleshot_slews_500_us_per_second(struct ktest *t)
{
    struct timex txc = {};
    txc.modes = ADJ_OFFSET_SINGLESHOT;
    txc.offset = 1000000;
    adj(&txc, 100);
    KTEST_EXPECT_EQ(t, txc.offset, 0);   // the slew that was left before
    u64 base = 1000000ull << 32;
    (void)second_overflow(101);
    KTEST_EXPECT_EQ(t, ntp_tick_length(), base + (500ull << 32));
    // Reading it back changes nothing.
    txc = {};
    txc.modes = 0xa001;
    adj(&txc, 101);
    KTEST_EXPECT_EQ(t, txc.offset, 1000000 - 500);
    for (int s = 0; s < 1998; s++)
        (void)second_overflow(102 + s);
    txc = {};
    txc.modes = 0xa001;
    adj(&txc, 3000);
    KTEST_EXPECT_EQ(t, txc.offset, 500);
    (void)second_overflow(3001);
    (void)second_overflow(3002);
    KTEST_EXPECT_EQ(t, ntp_tick_length(), base);
}

void tick_changes_the_interval_length(struct ktest *t)
{
    struct timex txc = {};
    txc.modes = ADJ_TICK;
    txc.tick = 9000;
    adj(&txc, 100);
    // 10 % shorter ticks: 900 us of NTP time per millisecond interval.
    KTEST_EXPECT_EQ(t, ntp_tick_length(), 900000ull << 32);
    KTEST_EXPECT_EQ(t, tick_nsec, 900000ul);
    reset(t);
}

void maxerror_grows_until_unsynchronised(struct ktest *t)
{
    adj_modes(ADJ_STATUS, STA_PLL);
    struct timex txc = {};
    txc.modes = ADJ_MAXERROR;
    txc.maxerror = 0;
    adj(&txc, 100);
    KTEST_EXPECT_EQ(t, adj_modes(0, 0), TIME_OK);
    for (int s = 0; s < 32000; s++)
        (void)second_overflow(101 + s);
    KTEST_EXPECT_EQ(t, adj_modes(0, 0), TIME_OK);
    (void)second_overflow(32101);
    KTEST_EXPECT_EQ(t, adj_modes(0, 0), TIME_ERROR);
    reset(t);
}

void leap_second_inserted_at_midnight(struct ktest *t)
{
    bare_thread th;
    // A run of simulated seconds from 23:00:00 UTC: the wall clock steps
    // one second at a time and applies the leap as the timekeeper does.
    adj_modes(ADJ_STATUS, STA_PLL | STA_INS, kMidnight - 3600);
    s64 wall = kMidnight - 3600;
    int seen_2359_60 = 0, notices = 0;
    int final_state = -1;
    for (int i = 0; i < 3700; i++) {
        wall++;
        int leap = second_overflow(wall);
        if (leap) {
            notices++;
            wall += leap;
            tai -= leap;
        }
        struct timex txc = {};
        int state = adj(&txc, wall);
        // The caller's view: 23:59:60 shows as the second 23:59:59 again
        // with TIME_OOP.
        if (state == TIME_OOP && txc.time.tv_sec == kMidnight - 1)
            seen_2359_60++;
        final_state = state;
        if (i == 1)
            KTEST_EXPECT_EQ(t, state, TIME_INS);
    }
    KTEST_EXPECT_EQ(t, notices, 1);
    KTEST_EXPECT_EQ(t, seen_2359_60, 1);
    KTEST_EXPECT_EQ(t, tai, 1);
    // Waiting for the daemon to clear the request, then OK.
    KTEST_EXPECT_EQ(t, final_state, TIME_WAIT);
    adj_modes(ADJ_STATUS, STA_PLL, wall);
    (void)second_overflow(wall + 1);
    KTEST_EXPECT_EQ(t, adj_modes(0, 0, wall + 1), TIME_OK);
    reset(t);
}

void cleared_insert_request_cancels_the_leap(struct ktest *t)
{
    adj_modes(ADJ_STATUS, STA_PLL | STA_INS, kMidnight - 100);
    (void)second_overflow(kMidnight - 99);
    KTEST_EXPECT_EQ(t, ntp_get_next_leap(), (ktime_t)kMidnight * NSEC_PER_SEC);
    adj_modes(ADJ_STATUS, STA_PLL, kMidnight - 99);
    (void)second_overflow(kMidnight - 98);
    KTEST_EXPECT_EQ(t, ntp_get_next_leap(), (ktime_t)KTIME_MAX);
    KTEST_EXPECT_EQ(t, adj_modes(0, 0, kMidnight - 98), TIME_OK);
    reset(t);
}

void leap_second_deleted_one_second_early(struct ktest *t)
{
    bare_thread th;
    adj_modes(ADJ_STATUS, STA_PLL | STA_DEL, kMidnight - 10);
    s64 wall = kMidnight - 10;
    int deleted = 0;
    for (int i = 0; i < 20; i++) {
        wall++;
        int leap = second_overflow(wall);
        if (leap) {
            // 23:59:59 is skipped.
            KTEST_EXPECT_EQ(t, wall, kMidnight - 1);
            KTEST_EXPECT_EQ(t, leap, 1);
            deleted++;
            wall += leap;
        }
    }
    KTEST_EXPECT_EQ(t, deleted, 1);
    reset(t);
}

const struct ktest_case ntp_cases[] = {
    KTEST_CASE(fresh_clock_reads_unsynchronised),
    KTEST_CASE(frequency_and_offset_clamps),
    KTEST_CASE(pll_takes_the_offset_and_fll_the_long_intervals),
    KTEST_CASE(singleshot_slews_500_us_per_second),
    KTEST_CASE(tick_changes_the_interval_length),
    KTEST_CASE(maxerror_grows_until_unsynchronised),
    KTEST_CASE(leap_second_inserted_at_midnight),
    KTEST_CASE(cleared_insert_request_cancels_the_leap),
    KTEST_CASE(leap_second_deleted_one_second_early),
    {},
};

} // namespace

KTEST_SUITE_FULL(ntp, ntp_cases, reset, nullptr);
