// Conversion factors and limits of clock sources.
#include <karvo/clocksource.h>
#include <karvo/ktest.h>
#include <bare/thread.h>

namespace {

void mult_and_shift_for_known_rates(struct ktest *t)
{
    struct {
        u32 from, to, maxsec, mult, shift;
    } rows[] = {
        // The wake-up timer over ten minutes, the jiffies scheduler clock
        // over an hour.
        {27000000, 1000000000, 600, 621378370, 24},
        {1000, 1000000000, 3600, 4096000000u, 12},
    };
    for (auto &r : rows) {
        u32 mult = 0, shift = 0;
        clocks_calc_mult_shift(&mult, &shift, r.from, r.to, r.maxsec);
        KTEST_EXPECT_EQ(t, mult, r.mult);
        KTEST_EXPECT_EQ(t, shift, r.shift);
        // The range asked for still fits: maxsec seconds of cycles times mult.
        KTEST_EXPECT_LE(t, (u64)r.maxsec * r.from, ~0ull / mult);
    }
}

u64 no_read(struct clocksource *)
{
    return 0;
}

void wake_up_timer_limits(struct ktest *t)
{
    // The factors and warnings are logged: the log needs a thread.
    bare_thread th;
    struct clocksource cs = {};
    cs.read = no_read;
    cs.mask = CLOCKSOURCE_MASK(64);
    cs.name = "wktmr";
    __clocksource_update_freq_scale(&cs, 1, 27000000);
    KTEST_EXPECT_EQ(t, cs.mult, 621378370u);
    KTEST_EXPECT_EQ(t, cs.shift, 24u);
    KTEST_EXPECT_EQ(t, cs.maxadj, 68351620u);
    KTEST_EXPECT_EQ(t, cs.max_cycles, 0x63a1e71a3ull);
    KTEST_EXPECT_EQ(t, cs.max_idle_ns, 440795203123ull);
    // The resolution: one cycle in nanoseconds.
    KTEST_EXPECT_EQ(t, clocksource_cyc2ns(1, cs.mult, cs.shift), 37ll);
}

void jiffies_keeps_its_own_factors(struct ktest *t)
{
    // The factors and warnings are logged: the log needs a thread.
    bare_thread th;
    struct clocksource cs = clocksource_jiffies;
    __clocksource_update_freq_scale(&cs, 1, 0);
    KTEST_EXPECT_EQ(t, cs.mult, 256000000u);
    KTEST_EXPECT_EQ(t, cs.shift, 8u);
    KTEST_EXPECT_EQ(t, cs.maxadj, 28160000u);
    KTEST_EXPECT_EQ(t, cs.max_cycles, 0xffffffffull);
    KTEST_EXPECT_EQ(t, cs.max_idle_ns, 1911260446275000ull);
    KTEST_EXPECT_EQ(t, clocksource_default_clock(), &clocksource_jiffies);
}

void max_nsecs_halves_the_safe_range(struct ktest *t)
{
    u64 cycles = 0;
    // The mask caps the cycles; half of their scaled time is reported.
    KTEST_EXPECT_EQ(t, clocks_calc_max_nsecs(1 << 20, 20, 0, 0xffff, &cycles), 0xffffull / 2);
    KTEST_EXPECT_EQ(t, cycles, 0xffffull);
    // Without a mask limit the 64-bit product with mult + maxadj caps them.
    clocks_calc_max_nsecs(1u << 31, 0, 1u << 31, ~0ull, &cycles);
    KTEST_EXPECT_EQ(t, cycles, ~0ull / (1ull << 32));
}

const struct ktest_case clocksource_cases[] = {
    KTEST_CASE(mult_and_shift_for_known_rates),
    KTEST_CASE(wake_up_timer_limits),
    KTEST_CASE(jiffies_keeps_its_own_factors),
    KTEST_CASE(max_nsecs_halves_the_safe_range),
    {},
};

} // namespace

KTEST_SUITE(clocksource_factors, clocksource_cases);
