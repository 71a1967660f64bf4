// The timer wheel run by hand: the cases set a wheel's clock and process
// jiffies themselves, so that firing times are exact.
#include <karvo/cpumask.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/timer.h>
#include <bare/thread.h>
#include "../timer_base.h"

namespace {

// Per-level granularity and the first distance that no longer fits.
constexpr unsigned long kGran[LVL_DEPTH] = {1, 8, 64, 512, 4096, 32768, 262144, 2097152, 16777216};
constexpr unsigned long kReach[LVL_DEPTH] = {63,       504,       4032,       32256,     258048,
                                             2064384,  16515072,  132120576,  1056964608};

struct probe {
    struct timer_list timer;
    unsigned long fired_at;  // the wheel clock value being processed
    int fired;
    int order;
};

int g_order;
struct timer_base *g_base;

void probe_fn(unsigned long data)
{
    auto *p = reinterpret_cast<struct probe *>(data);
    p->fired++;
    p->fired_at = g_base->clk - 1;
    p->order = g_order++;
}

// A fresh pair of wheels, the one of CPU 0 at clock clk.
struct timer_base *fresh_wheels(unsigned long clk)
{
    init_timers();
    for (auto &b : timer_bases)
        b.clk = clk;
    g_base = &timer_bases[0];
    g_order = 0;
    return g_base;
}

void arm(struct probe *p, unsigned long expires)
{
    memset(p, 0, sizeof(*p));
    init_timer_key(&p->timer, 0, "probe", nullptr);
    p->timer.function = probe_fn;
    p->timer.data = (unsigned long)p;
    mod_timer(&p->timer, expires);
}

// Processes jiffies one at a time until the probe fired or limit passed.
void run_until_fired(struct timer_base *base, struct probe *p, unsigned long limit)
{
    while (!p->fired && time_before_eq(base->clk, limit))
        __run_timers(base, base->clk);
}

void bucket_index_per_level(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 4096;
    struct {
        unsigned long expires;
        unsigned int index;
    } rows[] = {
        {c, 1},                    // level 0: the bucket after the expiry's
        {c + 62, 63},
        {c + 63, 64 + 8},          // level 1
        {c + 503, 64 + 63},
        {c + 504, 128 + 8},        // level 2
        {c + 4031, 128 + 63},
        {c + 4032, 192 + 16},      // level 3
        {c + 32256, 256 + 9},      // level 4
        {c + 258048, 320 + 9},     // level 5
        {c + 2064384, 384 + 8},    // level 6
        {c + 16515072, 448 + 8},   // level 7
        {c + 132120576, 512 + 8},  // level 8
        {c - 1, 0},                // past: the bucket the next run looks at
        {c - 100000, 0},
        // Beyond the capacity: placed as the longest time-out.
        {c + 1056964608, 512 + 63},
        {c + 0x7fffffff, 512 + 63},
    };
    for (auto &r : rows) {
        KTEST_EXPECT_EQ(t, calc_wheel_index(r.expires, c), r.index);
        if (calc_wheel_index(r.expires, c) != r.index)
            ktest_log_u64(t, r.expires - c);
    }
    // Each level starts where the previous one's reach ends.
    for (unsigned int lvl = 1; lvl < LVL_DEPTH; lvl++) {
        KTEST_EXPECT_EQ(t, calc_wheel_index(c + kReach[lvl - 1] - 1, c) / LVL_SIZE, lvl - 1);
        KTEST_EXPECT_EQ(t, calc_wheel_index(c + kReach[lvl - 1], c) / LVL_SIZE, lvl);
    }
}

// On levels 0 to 3 a timer fires at the first multiple of its level's
// granule strictly after its expiry: never early, late by at most a granule.
void fires_never_early_within_the_level_slack(struct ktest *t)
{
    bare_thread th;
    const unsigned long distances[] = {0, 1, 2, 62, 63, 64, 100, 503, 504, 1000, 4031, 4032, 10000, 32255};
    const unsigned long starts[] = {0x1000ul, 0x1003ul, 0xfffffff0ul};
    for (unsigned long start : starts) {
        for (unsigned long d : distances) {
            struct timer_base *base = fresh_wheels(start);
            struct probe p;
            arm(&p, start + d);
            unsigned int lvl = calc_wheel_index(start + d, start) / LVL_SIZE;
            run_until_fired(base, &p, start + d + kGran[lvl] + 1);
            KTEST_EXPECT_EQ(t, p.fired, 1);
            unsigned long expires = start + d;
            unsigned long want = (expires / kGran[lvl] + 1) * kGran[lvl];
            KTEST_EXPECT_EQ(t, p.fired_at, want);
            KTEST_EXPECT_TRUE(t, time_after(p.fired_at, expires));
            KTEST_EXPECT_TRUE(t, time_before_eq(p.fired_at, expires + kGran[lvl]));
            KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
        }
    }
}

void expiry_edges_at_the_wheel_clock(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 5000;
    struct timer_base *base = fresh_wheels(c);
    struct probe next, now, past;
    arm(&next, c + 1);
    arm(&now, c);
    arm(&past, c - 50);
    // The run that processes c takes the timers due at c-1 and before.
    __run_timers(base, c);
    KTEST_EXPECT_EQ(t, past.fired, 1);
    KTEST_EXPECT_EQ(t, now.fired, 0);
    __run_timers(base, c + 1);
    KTEST_EXPECT_EQ(t, now.fired, 1);
    KTEST_EXPECT_EQ(t, next.fired, 0);
    __run_timers(base, c + 2);
    KTEST_EXPECT_EQ(t, next.fired, 1);
    KTEST_EXPECT_EQ(t, past.fired + now.fired + next.fired, 3);
}

// A softirq late by 5 ticks catches up in one run, clock value by clock value.
void a_late_run_processes_each_clock_value_in_order(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 7000;
    struct timer_base *base = fresh_wheels(c);
    struct probe p[6];
    for (int i = 5; i >= 0; i--)
        arm(&p[i], c - 1 + (unsigned long)i);
    __run_timers(base, c + 5);
    KTEST_EXPECT_EQ(t, base->clk, c + 6);
    for (int i = 0; i < 6; i++) {
        KTEST_EXPECT_EQ(t, p[i].fired, 1);
        KTEST_EXPECT_EQ(t, p[i].order, i);
        KTEST_EXPECT_EQ(t, p[i].fired_at, c + (unsigned long)i);
    }
}

// Far timers: beyond the capacity they fire between the longest time-out
// and one level-8 granule after it, whatever the clock's absolute value.
void timers_beyond_the_capacity(struct ktest *t)
{
    bare_thread th;
    const unsigned long clocks[] = {0ul, 123456789ul, 0xfff00000ul};
    for (unsigned long c : clocks) {
        unsigned int idx = calc_wheel_index(c + WHEEL_TIMEOUT_CUTOFF + 1000, c);
        KTEST_EXPECT_EQ(t, idx / LVL_SIZE, LVL_DEPTH - 1);
        // The bucket comes round when the clock reaches a multiple of 2^24
        // whose level-8 digit is the index's.
        unsigned long bucket = idx % LVL_SIZE;
        unsigned long first = ((c >> 24) + 1) << 24;
        unsigned long fire = first;
        while (((fire >> 24) & 63) != bucket)
            fire += 1ul << 24;
        unsigned long after = fire - c;
        KTEST_EXPECT_GE(t, after, 1054867457ul);
        KTEST_EXPECT_LE(t, after, 1071644672ul);
    }
}

void mod_del_and_pending(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 10000;
    struct timer_base *base = fresh_wheels(c);
    struct probe p;
    arm(&p, c + 100);
    KTEST_EXPECT_TRUE(t, timer_pending(&p.timer));
    unsigned int idx = (p.timer.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
    KTEST_EXPECT_EQ(t, idx, calc_wheel_index(c + 100, c));

    // Same expiry, then a new expiry in the same level-1 bucket.
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 100), 1);
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 101), 1);
    KTEST_EXPECT_EQ(t, (p.timer.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT, idx);
    KTEST_EXPECT_EQ(t, p.timer.expires, c + 101);

    // Another bucket: moved, still reported as pending before.
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 5), 1);
    KTEST_EXPECT_EQ(t, (p.timer.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT, calc_wheel_index(c + 5, c));

    KTEST_EXPECT_EQ(t, del_timer(&p.timer), 1);
    KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
    KTEST_EXPECT_EQ(t, del_timer(&p.timer), 0);
    KTEST_EXPECT_EQ(t, mod_timer_pending(&p.timer, c + 3), 0);
    KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 3), 0);
    KTEST_EXPECT_EQ(t, mod_timer_pending(&p.timer, c + 4), 1);
    KTEST_EXPECT_EQ(t, del_timer_sync(&p.timer), 1);
    KTEST_EXPECT_EQ(t, del_timer_sync(&p.timer), 0);

    // Deleted timers never fire, and their buckets' bits are gone.
    run_until_fired(base, &p, c + 200);
    KTEST_EXPECT_EQ(t, p.fired, 0);
    for (unsigned long w : base->pending_map)
        KTEST_EXPECT_EQ(t, w, 0ul);
}

// Deleting one of two timers of a bucket keeps the bucket's bit; deleting
// the last clears it.
void bucket_bits_follow_their_buckets(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 20000;
    struct timer_base *base = fresh_wheels(c);
    struct probe a, b;
    arm(&a, c + 10);
    arm(&b, c + 10);
    unsigned int idx = calc_wheel_index(c + 10, c);
    auto bit = [&] { return (base->pending_map[idx / 32] >> (idx % 32)) & 1; };
    KTEST_EXPECT_EQ(t, bit(), 1ul);
    KTEST_EXPECT_EQ(t, del_timer(&a.timer), 1);
    KTEST_EXPECT_EQ(t, bit(), 1ul);
    KTEST_EXPECT_EQ(t, del_timer(&b.timer), 1);
    KTEST_EXPECT_EQ(t, bit(), 0ul);
}

// A callback that re-arms its own timer lands in a bucket again and fires
// again; the timer is not pending while its callback runs.
struct rearm {
    struct timer_list timer;
    int runs;
    bool pending_in_callback;
    bool running_named;
};

void rearm_fn(unsigned long data)
{
    auto *r = reinterpret_cast<struct rearm *>(data);
    r->pending_in_callback |= timer_pending(&r->timer);
    r->running_named = g_base->running == &r->timer;
    if (++r->runs < 3)
        mod_timer(&r->timer, g_base->clk + 10);
}

void a_callback_rearms_its_timer(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 30000;
    struct timer_base *base = fresh_wheels(c);
    struct rearm r = {};
    init_timer_key(&r.timer, 0, "rearm", nullptr);
    r.timer.function = rearm_fn;
    r.timer.data = (unsigned long)&r;
    mod_timer(&r.timer, c + 1);
    for (unsigned long j = c; j < c + 100; j++)
        __run_timers(base, j);
    KTEST_EXPECT_EQ(t, r.runs, 3);
    KTEST_EXPECT_FALSE(t, r.pending_in_callback);
    KTEST_EXPECT_TRUE(t, r.running_named);
    KTEST_EXPECT_FALSE(t, timer_pending(&r.timer));
    KTEST_EXPECT_NULL(t, base->running);
}

// Arming moves a timer to the arming CPU's wheel, unless its callback runs
// on the old one; a CPU's death hands its timers to the survivor.
void timers_move_between_wheels(struct ktest *t)
{
    bare_thread th;
    const unsigned long c = 40000;
    fresh_wheels(c);
    struct probe p;
    th.ti()->cpu = 1;
    arm(&p, c + 20);
    KTEST_EXPECT_EQ(t, p.timer.flags & TIMER_CPUMASK, 1u);
    KTEST_EXPECT_TRUE(t, timer_bases[1].vectors[calc_wheel_index(c + 20, c)].first == &p.timer.links);

    th.ti()->cpu = 0;
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 300), 1);
    KTEST_EXPECT_EQ(t, p.timer.flags & TIMER_CPUMASK, 0u);

    // Running on CPU 1: stays there, so that del_timer_sync finds it.
    th.ti()->cpu = 1;
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 30), 1);
    KTEST_EXPECT_EQ(t, p.timer.flags & TIMER_CPUMASK, 1u);
    th.ti()->cpu = 0;
    timer_bases[1].running = &p.timer;
    KTEST_EXPECT_EQ(t, mod_timer(&p.timer, c + 40), 1);
    KTEST_EXPECT_EQ(t, p.timer.flags & TIMER_CPUMASK, 1u);
    KTEST_EXPECT_EQ(t, try_to_del_timer_sync(&p.timer), -1);
    KTEST_EXPECT_TRUE(t, timer_pending(&p.timer));
    timer_bases[1].running = nullptr;

    // add_timer_on places it where asked.
    KTEST_EXPECT_EQ(t, del_timer(&p.timer), 1);
    p.timer.expires = c + 50;
    add_timer_on(&p.timer, 1);
    KTEST_EXPECT_EQ(t, p.timer.flags & TIMER_CPUMASK, 1u);

    // CPU 1 dies: its timers go to CPU 0's wheel and fire there.
    timer_bases[1].clk = c - 500;
    KTEST_EXPECT_EQ(t, timers_dead_cpu(1), 0);
    KTEST_EXPECT_EQ(t, p.timer.flags & TIMER_CPUMASK, 0u);
    for (unsigned long w : timer_bases[1].pending_map)
        KTEST_EXPECT_EQ(t, w, 0ul);
    run_until_fired(&timer_bases[0], &p, c + 100);
    KTEST_EXPECT_EQ(t, p.fired, 1);
    KTEST_EXPECT_TRUE(t, time_after(p.fired_at, c + 50));
}

void rounding_to_whole_seconds(struct ktest *t)
{
    bare_thread th;
    const unsigned long now = jiffies_or_zero();
    struct {
        unsigned long j;
        int cpu;
        bool up;
        unsigned long want;
    } rows[] = {
        {1000249, 0, false, 1000000},
        {1000250, 0, false, 1001000},
        {1000000, 0, false, 1000000},
        {1000999, 0, false, 1001000},
        {1000000, 0, true, 1001000},
        {1000001, 0, true, 1001000},
        {1000500, 1, false, 1000997},
        {1000996, 1, false, 1000997},
        {1000997, 1, true, 1001997},
    };
    // The rows lie ahead of the clock of a bare image (0, or five minutes
    // before the wrap).
    KTEST_ASSERT_TRUE(t, time_after(1000000ul, now));
    for (auto &r : rows) {
        KTEST_EXPECT_EQ(t, r.up ? __round_jiffies_up(r.j, r.cpu) : __round_jiffies(r.j, r.cpu), r.want);
        // The relative forms round the same instant.
        unsigned long rel = r.up ? __round_jiffies_up_relative(r.j - now, r.cpu)
                                 : __round_jiffies_relative(r.j - now, r.cpu);
        KTEST_EXPECT_EQ(t, rel, r.want - now);
    }
    // A rounded value that would not lie ahead gives back the value asked for.
    KTEST_EXPECT_EQ(t, __round_jiffies(now - 2000, 0), now - 2000);
    KTEST_EXPECT_EQ(t, __round_jiffies_up(now - 2000, 1), now - 2000);
    KTEST_EXPECT_EQ(t, __round_jiffies_relative(-2000ul, 0), -2000ul);
    // The forms without a CPU use the current one.
    th.ti()->cpu = 1;
    KTEST_EXPECT_EQ(t, round_jiffies(1000500), 1000997ul);
    KTEST_EXPECT_EQ(t, round_jiffies_up(1000997), 1001997ul);
    th.ti()->cpu = 0;
    KTEST_EXPECT_EQ(t, round_jiffies(1000500), 1001000ul);
    KTEST_EXPECT_EQ(t, round_jiffies_relative(1000250 - now), 1001000 - now);
    KTEST_EXPECT_EQ(t, round_jiffies_up_relative(1000000 - now), 1001000 - now);
}

const struct ktest_case timer_wheel_cases[] = {
    KTEST_CASE(bucket_index_per_level),
    KTEST_CASE(fires_never_early_within_the_level_slack),
    KTEST_CASE(expiry_edges_at_the_wheel_clock),
    KTEST_CASE(a_late_run_processes_each_clock_value_in_order),
    KTEST_CASE(timers_beyond_the_capacity),
    KTEST_CASE(mod_del_and_pending),
    KTEST_CASE(bucket_bits_follow_their_buckets),
    KTEST_CASE(a_callback_rearms_its_timer),
    KTEST_CASE(timers_move_between_wheels),
    KTEST_CASE(rounding_to_whole_seconds),
    {},
};

} // namespace

KTEST_SUITE(timer_wheel, timer_wheel_cases);
