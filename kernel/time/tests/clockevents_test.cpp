// Clock event devices without hardware: the nanosecond limits of a
// device's tick limits, programming in the past, state switching, and the
// CP0 device's minimum Compare distance.
#include <karvo/clockchips.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/timekeeping.h>
#include <bare/thread.h>

#include "../../../arch/mips/kernel/cevt-r4k.h"

namespace {

unsigned long programmed;
int next_rc;

int record_next(unsigned long ticks, struct clock_event_device *)
{
    programmed = ticks;
    return next_rc;
}

struct clock_event_device make_device(u32 freq, unsigned long min_ticks, unsigned long max_ticks)
{
    struct clock_event_device dev = {};
    dev.features = CLOCK_EVT_FEAT_ONESHOT;
    dev.set_next_event = record_next;
    dev.min_ticks = min_ticks;
    dev.max_ticks = max_ticks;
    dev.name = "test";
    clockevents_config(&dev, freq);
    return dev;
}

void tick_limits_in_nanoseconds(struct ktest *t)
{
    bare_thread th;
    struct {
        u32 freq;
        unsigned long min_ticks, max_ticks;
        u64 min_ns;
    } rows[] = {
        // 0x300 ticks at 250 MHz round up to 3,072 ns; 100 ticks fall to
        // the 1 us floor.
        {250000000, 0x300, 0x7fffffff, 3072},
        {250000000, 100, 0x7fffffff, 1000},
        // The board's counter at 243 MHz.
        {243000000, 0x300, 0x7fffffff, 3161},
    };
    for (auto &r : rows) {
        struct clock_event_device dev = make_device(r.freq, r.min_ticks, r.max_ticks);
        KTEST_EXPECT_EQ(t, dev.min_delta_ns, r.min_ns);
        // The maximum is the tick limit's time, to within a tick, and never
        // converts back to more ticks than the limit.
        u64 exact = (u64)r.max_ticks * 1000000000ull / r.freq;
        KTEST_EXPECT_LE(t, dev.max_delta_ns, exact + 1);
        KTEST_EXPECT_GE(t, dev.max_delta_ns + 1000000000ull / r.freq, exact);
        KTEST_EXPECT_LE(t, (dev.max_delta_ns * dev.mult) >> dev.shift, (u64)r.max_ticks);
        // The way back never gives fewer ticks than the limit.
        KTEST_EXPECT_GE(t, (dev.min_delta_ns * dev.mult) >> dev.shift, (u64)r.min_ticks);
    }
}

void maximum_rounds_up_only_up_to_one_gigahertz(struct ktest *t)
{
    bare_thread th;
    // 1 GHz: mult equals 1 << shift, so the maximum is rounded up too.
    struct clock_event_device ghz = {};
    ghz.mult = 1u << 10;
    ghz.shift = 10;
    KTEST_EXPECT_EQ(t, clockevent_delta2ns(5000, &ghz), 5000ull);
    // Faster: the maximum is not rounded up, the minimum is.
    struct clock_event_device fast = {};
    fast.mult = 3u << 9;   // 1.5 ticks per ns
    fast.shift = 10;
    fast.features = CLOCK_EVT_FEAT_ONESHOT;
    fast.min_ticks = 3001;
    fast.max_ticks = 3001;
    // Rounded up: ceil(3001 / 1.5) = 2001; not rounded: 2000.
    KTEST_EXPECT_EQ(t, clockevent_delta2ns(3001, &fast), 2001ull);
}

void programming_the_past(struct ktest *t)
{
    bare_thread th;
    // The timekeeper on the tick count, ten seconds after boot.
    timekeeping_init();
    jiffies_64 += 10000;
    update_wall_time();
    struct clock_event_device dev = make_device(250000000, 0x300, 0x7fffffff);
    clockevents_switch_state(&dev, CLOCK_EVT_STATE_ONESHOT);
    KTEST_ASSERT_TRUE(t, clockevent_state_oneshot(&dev));
    ktime_t now = ktime_get();
    // A time in the past without force: ETIME, the request is kept.
    KTEST_EXPECT_EQ(t, clockevents_program_event(&dev, now - 5000, false), -ETIME);
    KTEST_EXPECT_EQ(t, dev.next_event, now - 5000);
    // With force: the device is programmed the minimum ahead.
    programmed = 0;
    unsigned long retries = dev.retries;
    KTEST_EXPECT_EQ(t, clockevents_program_event(&dev, now - 5000, true), 0);
    KTEST_EXPECT_EQ(t, dev.retries, retries + 1);
    KTEST_EXPECT_EQ(t, programmed, (unsigned long)((dev.min_delta_ns * dev.mult) >> dev.shift));
    KTEST_EXPECT_GE(t, dev.next_event, now + (ktime_t)dev.min_delta_ns);
    // A delta far beyond the maximum is clamped to it.
    KTEST_EXPECT_EQ(t, clockevents_program_event(&dev, now + (ktime_t)60 * NSEC_PER_SEC, false), 0);
    KTEST_EXPECT_EQ(t, programmed, (unsigned long)((dev.max_delta_ns * dev.mult) >> dev.shift));
    // A shut-down device takes the time but programs nothing.
    clockevents_shutdown(&dev);
    programmed = 0;
    KTEST_EXPECT_EQ(t, clockevents_program_event(&dev, now + 100000, false), 0);
    KTEST_EXPECT_EQ(t, programmed, 0ul);
}

void state_changes_need_the_feature_and_operation(struct ktest *t)
{
    bare_thread th;
    struct clock_event_device dev = make_device(250000000, 0x300, 0x7fffffff);
    dev.features |= CLOCK_EVT_FEAT_PERIODIC;
    clockevents_switch_state(&dev, CLOCK_EVT_STATE_PERIODIC);
    KTEST_EXPECT_TRUE(t, clockevent_state_periodic(&dev));
    // Stopping a one-shot device parks it; without the operation it stays.
    struct clock_event_device one = make_device(250000000, 0x300, 0x7fffffff);
    clockevents_switch_state(&one, CLOCK_EVT_STATE_ONESHOT);
    clockevents_switch_state(&one, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    KTEST_EXPECT_TRUE(t, clockevent_state_oneshot(&one));
    one.oneshot_stopped = [](struct clock_event_device *) { return 0; };
    clockevents_switch_state(&one, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    KTEST_EXPECT_TRUE(t, clockevent_state_oneshot_stopped(&one));
    // A device without periodic mode does not enter it.
    struct clock_event_device os = make_device(250000000, 0x300, 0x7fffffff);
    clockevents_switch_state(&os, CLOCK_EVT_STATE_PERIODIC);
    KTEST_EXPECT_TRUE(t, clockevent_state_detached(&os));
}

unsigned int cost;

unsigned int fixed_cost(void)
{
    return cost;
}

unsigned int noisy_index;

// One sample in five of each round is an outlier (an interrupt, a cache
// miss); the percentile ignores it.
unsigned int noisy_cost(void)
{
    return (noisy_index++ % 5 == 2) ? 0x5000 : 0x200;
}

void minimum_compare_distance(struct ktest *t)
{
    struct {
        unsigned int cost, min_delta;
    } rows[] = {
        {0x100, 0x300},
        {0x200, 0x400},
        {0x10, 0x300},
        {0x1000, 0x2000},
    };
    for (auto &r : rows) {
        cost = r.cost;
        KTEST_EXPECT_EQ(t, r4k_min_delta(fixed_cost), r.min_delta);
    }
    noisy_index = 0;
    KTEST_EXPECT_EQ(t, r4k_min_delta(noisy_cost), 0x400u);
}

const struct ktest_case clockevents_cases[] = {
    KTEST_CASE(tick_limits_in_nanoseconds),
    KTEST_CASE(maximum_rounds_up_only_up_to_one_gigahertz),
    KTEST_CASE(programming_the_past),
    KTEST_CASE(state_changes_need_the_feature_and_operation),
    KTEST_CASE(minimum_compare_distance),
    {},
};

} // namespace

KTEST_SUITE(clockevents, clockevents_cases);
