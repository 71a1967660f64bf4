// The wake-up timer and the free-running counter against virtual time.
#include <gtest/gtest.h>

#include "soc/wktmr.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

// Register offsets of the wake-up timer block.
enum : uint32_t { kCtl = 0x00, kSeconds = 0x04, kAlarm = 0x08, kReload = 0x0c, kPrescaler = 0x10 };
// The tests advance time only in whole multiples of this.
constexpr Tick kTick27 = kCpuHz / 27'000'000;  // CPU cycles per 27 MHz tick

class WktmrTest : public ::testing::Test {
protected:
    uint32_t rd(uint32_t off) { return t.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { t.write(off, v, 4); }
    // The kernel's reading: ticks = 27,000,000 - prescaler.
    uint64_t cs_value() { return uint64_t(rd(kSeconds)) * 27'000'000 + 27'000'000 - rd(kPrescaler); }

    FakeBoard board;
    Wktmr t{board};
};

TEST_F(WktmrTest, StartUpSequenceRunsTheCounterAtOneSecondPerSecond)
{
    // Bit 0 of control enables counting.
    wr(kCtl, rd(kCtl) | 1);
    EXPECT_EQ(rd(kCtl) & 1, 1u);
    // The low 25 bits take 27,000,000, which fits because 2^25 is 33,554,432; the upper bits are
    // kept.
    wr(kReload, (rd(kReload) & ~0x1ffffffu) | 27'000'000);
    wr(kSeconds, 0);
    // Writing seconds restarts the prescaler at its top value, 26,999,999.
    EXPECT_EQ(rd(kPrescaler), 26'999'999u);
    board.advance(kTick27);
    EXPECT_EQ(rd(kPrescaler), 26'999'998u);

    board.advance(Tick(kCpuHz) - kTick27);
    EXPECT_EQ(rd(kSeconds), 1u);
    EXPECT_EQ(rd(kPrescaler), 26'999'999u);
    // 100 more seconds plus 27,000 ticks gives 101 seconds with the prescaler 27,000 below its
    // top.
    board.advance(Tick(kCpuHz) * 100 + kTick27 * 27'000);
    EXPECT_EQ(rd(kSeconds), 101u);
    EXPECT_EQ(rd(kPrescaler), 26'999'999u - 27'000);
}

TEST_F(WktmrTest, ClockSourceValueIsMonotonicAcrossSecondBoundaries)
{
    wr(kSeconds, 5);
    // Starts two ticks before a second boundary so the four steps cross it.
    board.advance(Tick(kCpuHz) - 2 * kTick27);
    uint64_t prev = cs_value();
    for (int i = 0; i < 4; i++) {
        board.advance(kTick27);
        uint64_t v = cs_value();
        EXPECT_EQ(v, prev + 1);
        prev = v;
    }
}

// The 20 ms measurement of the counter frequency: 540,000 wake-up timer
// ticks against Count at half the CPU clock.
TEST_F(WktmrTest, TwentyMillisecondsAgainstCount)
{
    uint32_t s0 = rd(kSeconds), p0 = rd(kPrescaler);
    // Count runs at half the CPU clock.
    Tick count0 = board.now() / 2;
    uint32_t elapsed = 0;
    while (elapsed < 540'000) {
        board.advance(997);  // a polling loop of some length
        uint32_t s = rd(kSeconds), p = rd(kPrescaler);
        // Unsigned arithmetic also handles a prescaler that has restarted above p0. For example,
        // one second later with p0 = 100 and p = 26,999,950, elapsed is 27,000,000 + 100 -
        // 26,999,950 = 150.
        elapsed = (s - s0) * 27'000'000u + p0 - p;
    }
    Tick c = board.now() / 2 - count0;
    // 540,000 ticks at 27 MHz is 20 ms, so Count ticks times 50 is the rate per second. Overshoot
    // from the 997-cycle polling steps stays within the 0.01% tolerance.
    uint64_t counter_hz = c * 50;
    EXPECT_NEAR(double(counter_hz), double(kCountHz), kCountHz * 0.0001);
}

TEST_F(WktmrTest, AlarmFiresWhenSecondsReachIt)
{
    int fired = 0;
    t.set_alarm_listener([&] { fired++; });
    wr(kSeconds, 10);
    board.advance(Tick(kCpuHz) / 2);
    // Writing 1 keeps the timer enabled and clears event bit 1.
    wr(kCtl, 1);  // clear any event
    wr(kAlarm, rd(kSeconds) + 2);
    // Starting half a second into second 10, second 12 arrives 1.5 s later, so one cycle short of
    // that nothing has fired.
    board.advance(Tick(kCpuHz) * 3 / 2 - 1);
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(rd(kCtl) & 2);
    board.advance(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(rd(kSeconds), 12u);
    EXPECT_TRUE(rd(kCtl) & 2);
    // Writing 1 clears the event and keeps counting.
    wr(kCtl, 1);
    EXPECT_EQ(rd(kCtl), 1u);
    board.advance(Tick(kCpuHz) * 5);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(rd(kSeconds), 17u);
}

TEST_F(WktmrTest, AlarmFollowsASecondsWrite)
{
    int fired = 0;
    t.set_alarm_listener([&] { fired++; });
    wr(kAlarm, 50);
    // The alarm is set before the seconds write, so that write must reschedule it to fire two
    // seconds later.
    wr(kSeconds, 48);
    board.advance(Tick(kCpuHz) * 2);
    EXPECT_EQ(fired, 1);
}

TEST_F(WktmrTest, DisabledTimerStandsStill)
{
    wr(kCtl, 0);
    uint32_t s = rd(kSeconds), p = rd(kPrescaler);
    board.advance(Tick(kCpuHz) * 3);
    EXPECT_EQ(rd(kSeconds), s);
    EXPECT_EQ(rd(kPrescaler), p);
    wr(kCtl, 1);
    board.advance(kTick27);
    // Counting resumes from where it stood.
    EXPECT_EQ(rd(kPrescaler), p - 1);
}

TEST(SundryTimersTest, FreeRunningCounterCountsUpFromStart)
{
    FakeBoard board;
    SundryTimers s(board);
    // After a 0 at 0x8c the counter at 0x9c stays 0; after 0xbfffffff is written there, it counts
    // 27 MHz ticks.
    s.write(0x8c, 0, 4);
    board.advance(1000);
    EXPECT_EQ(s.read(0x9c, 4), 0u);
    s.write(0x8c, 0xbfffffff, 4);
    board.advance(kTick27 * 27'000);
    EXPECT_EQ(s.read(0x9c, 4), 27'000u);
    // 30 bits, then round again.
    board.advance(kTick27 * (0x40000000ull - 27'000 + 5));
    EXPECT_EQ(s.read(0x9c, 4), 5u);
    // Offset 0 reads back the value written to it.
    s.write(0x00, 0x00070000, 4);
    EXPECT_EQ(s.read(0x00, 4), 0x00070000u);
}

} // namespace
} // namespace sim::test
