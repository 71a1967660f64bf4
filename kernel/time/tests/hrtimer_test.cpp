// High-resolution timers on bases whose clocks the cases set: forwarding,
// the four bases and their offsets, expiry order, restart and cancel.
#include <karvo/hrtimer.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/ktime.h>
#include <bare/thread.h>
#include "../timer_base.h"

namespace {

ktime_t g_mono;  // the cases' monotonic clock

ktime_t fake_mono()
{
    return g_mono;
}

ktime_t fake_offset_clock_real()
{
    return g_mono + hrtimer_bases[0].clock_base[HRTIMER_BASE_REALTIME].offset;
}

ktime_t fake_offset_clock_boot()
{
    return g_mono + hrtimer_bases[0].clock_base[HRTIMER_BASE_BOOTTIME].offset;
}

ktime_t fake_offset_clock_tai()
{
    return g_mono + hrtimer_bases[0].clock_base[HRTIMER_BASE_TAI].offset;
}

// CPU 0's bases in low-resolution mode on the cases' clocks.
struct hrtimer_cpu_base *fresh_bases(ktime_t now)
{
    hrtimers_prepare_cpu(0);
    struct hrtimer_cpu_base *cb = &hrtimer_bases[0];
    cb->clock_base[HRTIMER_BASE_MONOTONIC].get_time = fake_mono;
    cb->clock_base[HRTIMER_BASE_REALTIME].get_time = fake_offset_clock_real;
    cb->clock_base[HRTIMER_BASE_BOOTTIME].get_time = fake_offset_clock_boot;
    cb->clock_base[HRTIMER_BASE_TAI].get_time = fake_offset_clock_tai;
    cb->clock_base[HRTIMER_BASE_REALTIME].offset = 1000ll * NSEC_PER_SEC;
    cb->clock_base[HRTIMER_BASE_BOOTTIME].offset = 5ll * NSEC_PER_SEC;
    cb->clock_base[HRTIMER_BASE_TAI].offset = 1037ll * NSEC_PER_SEC;
    g_mono = now;
    return cb;
}

struct hprobe {
    struct hrtimer timer;
    int fired;
    ktime_t fired_at;  // monotonic
    int order;
};

int g_order;

enum hrtimer_restart hprobe_fn(struct hrtimer *timer)
{
    auto *p = container_of(timer, struct hprobe, timer);
    p->fired++;
    p->fired_at = g_mono;
    p->order = g_order++;
    return HRTIMER_NORESTART;
}

void setup(struct hprobe *p, int clock, enum hrtimer_mode mode)
{
    *p = {};
    hrtimer_init(&p->timer, clock, mode);
    p->timer.function = hprobe_fn;
}

void run_at(struct hrtimer_cpu_base *cb, ktime_t now)
{
    g_mono = now;
    hrtimer_run_expired(cb, now);
}

void forward_counts_overruns(struct ktest *t)
{
    bare_thread th;
    fresh_bases(0);
    const unsigned int res = hrtimer_resolution;
    struct {
        ktime_t expires, now, interval;
        unsigned int resolution;
        u64 overruns;
        ktime_t new_expires;
    } rows[] = {
        // 10.5 ms overdue by 1 ms steps: 11 periods, 0.5 ms ahead.
        {10000000, 20500000, 1000000, 1, 11, 21000000},
        // Exactly on a boundary: the expiry moves past now.
        {10000000, 20000000, 1000000, 1, 11, 21000000},
        {10000000, 10000000, 1000000, 1, 1, 11000000},
        // Not yet due: nothing moves.
        {10000000, 9999999, 1000000, 1, 0, 10000000},
        // Less than one interval late.
        {10000000, 10000001, 1000000, 1, 1, 11000000},
        // Before the switch an interval under the resolution is one tick.
        {0, 5, 1, 1000000, 1, 1000000},
        {0, 3500000, 1, 1000000, 4, 4000000},
        // Huge intervals saturate.
        {10, 20, KTIME_MAX - 5, 1, 1, KTIME_MAX},
        // Intervals of 2^32 ns and more divide approximately; the result is
        // still past now.
        {0, 100 * (1ll << 32) + 7, 1ll << 32, 1, 101, 101 * (1ll << 32)},
    };
    for (auto &r : rows) {
        hrtimer_resolution = r.resolution;
        struct hprobe p;
        setup(&p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_set_expires(&p.timer, r.expires);
        KTEST_EXPECT_EQ(t, hrtimer_forward(&p.timer, r.now, r.interval), r.overruns);
        KTEST_EXPECT_EQ(t, hrtimer_get_expires(&p.timer), r.new_expires);
        KTEST_EXPECT_EQ(t, hrtimer_get_softexpires(&p.timer), r.new_expires);
        if (r.overruns)
            KTEST_EXPECT_GT(t, hrtimer_get_expires(&p.timer), r.now);
    }
    hrtimer_resolution = res;
}

void division_and_saturation(struct ktest *t)
{
    bare_thread th;
    struct {
        ktime_t kt;
        s64 div, want;
    } rows[] = {
        {-7, 2, -3},
        {7, 2, 3},
        {10500000, 1000000, 10},
        {-10500000, 1000000, -10},
        {KTIME_MAX, NSEC_PER_SEC, KTIME_MAX / NSEC_PER_SEC},
        {1ll << 40, 1ll << 33, 128},
    };
    for (auto &r : rows)
        KTEST_EXPECT_EQ(t, __ktime_divns(r.kt, r.div), r.want);
    struct {
        ktime_t a, b, want;
    } sums[] = {
        {KTIME_MAX, 1, KTIME_MAX},
        {-5, 3, KTIME_MAX},
        {KTIME_MAX - 10, 10, KTIME_MAX},
        {KTIME_MAX - 10, 11, KTIME_MAX},
        {1, 2, 3},
    };
    for (auto &s : sums)
        KTEST_EXPECT_EQ(t, ktime_add_safe(s.a, s.b), s.want);
}

void clock_ids_choose_their_bases(struct ktest *t)
{
    bare_thread th;
    struct hrtimer_cpu_base *cb = fresh_bases(0);
    struct {
        int clock;
        enum hrtimer_mode mode;
        int base;
    } rows[] = {
        {CLOCK_MONOTONIC, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC},
        {CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME},
        // Only plain absolute real-time timers follow clock changes.
        {CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC},
        {CLOCK_REALTIME, HRTIMER_MODE_ABS_PINNED, HRTIMER_BASE_MONOTONIC},
        {CLOCK_REALTIME, HRTIMER_MODE_REL_PINNED, HRTIMER_BASE_MONOTONIC},
        {CLOCK_BOOTTIME, HRTIMER_MODE_REL, HRTIMER_BASE_BOOTTIME},
        {CLOCK_TAI, HRTIMER_MODE_ABS, HRTIMER_BASE_TAI},
        {4, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC},
        {15, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC},
    };
    for (auto &r : rows) {
        struct hprobe p;
        setup(&p, r.clock, r.mode);
        KTEST_EXPECT_TRUE(t, p.timer.base == &cb->clock_base[r.base]);
        KTEST_EXPECT_EQ(t, p.timer.state, HRTIMER_STATE_INACTIVE);
    }
    const int clockids[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        KTEST_EXPECT_EQ(t, cb->clock_base[i].index, i);
        KTEST_EXPECT_EQ(t, cb->clock_base[i].clockid, clockids[i]);
        KTEST_EXPECT_TRUE(t, cb->clock_base[i].cpu_base == cb);
    }
    KTEST_EXPECT_EQ(t, cb->expires_next, KTIME_MAX);
}

// Each base expires on its own clock: monotonic time plus its offset.
void bases_expire_on_their_own_clocks(struct ktest *t)
{
    bare_thread th;
    const ktime_t ms = NSEC_PER_MSEC;
    struct hrtimer_cpu_base *cb = fresh_bases(100 * ms);
    struct hprobe rel[4], abs[4];
    const int clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
    for (int i = 0; i < 4; i++) {
        setup(&rel[i], clocks[i], HRTIMER_MODE_REL);
        hrtimer_start(&rel[i].timer, (1 + i) * ms, HRTIMER_MODE_REL);
        setup(&abs[i], clocks[i], HRTIMER_MODE_ABS);
        ktime_t base_now = abs[i].timer.base->get_time();
        hrtimer_start(&abs[i].timer, base_now + (11 + i) * ms, HRTIMER_MODE_ABS);
    }
    KTEST_EXPECT_EQ(t, cb->active_mask, 0xfu);
    for (ktime_t now = 100 * ms; now <= 120 * ms; now += ms / 4)
        run_at(cb, now);
    for (int i = 0; i < 4; i++) {
        KTEST_EXPECT_EQ(t, rel[i].fired, 1);
        KTEST_EXPECT_EQ(t, rel[i].fired_at, (101 + i) * ms);
        KTEST_EXPECT_EQ(t, abs[i].fired, 1);
        KTEST_EXPECT_EQ(t, abs[i].fired_at, (111 + i) * ms);
    }
    KTEST_EXPECT_EQ(t, cb->active_mask, 0u);
}

// A clock set moves the offsets: absolute real-time and TAI timers follow
// the new time, monotonic and relative ones keep their moment.
void absolute_wall_timers_follow_a_clock_set(struct ktest *t)
{
    bare_thread th;
    const ktime_t ms = NSEC_PER_MSEC;
    struct hrtimer_cpu_base *cb = fresh_bases(0);
    struct hprobe real, tai, mono, real_rel;
    setup(&real, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    setup(&tai, CLOCK_TAI, HRTIMER_MODE_ABS);
    setup(&mono, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    setup(&real_rel, CLOCK_REALTIME, HRTIMER_MODE_REL);
    const ktime_t real_off = cb->clock_base[HRTIMER_BASE_REALTIME].offset;
    const ktime_t tai_off = cb->clock_base[HRTIMER_BASE_TAI].offset;
    hrtimer_start(&real.timer, real_off + 50 * ms, HRTIMER_MODE_ABS);
    hrtimer_start(&tai.timer, tai_off + 50 * ms, HRTIMER_MODE_ABS);
    hrtimer_start(&mono.timer, 50 * ms, HRTIMER_MODE_ABS);
    hrtimer_start(&real_rel.timer, 50 * ms, HRTIMER_MODE_REL);

    // The wall clock is set 30 ms ahead at 10 ms.
    run_at(cb, 10 * ms);
    cb->clock_base[HRTIMER_BASE_REALTIME].offset += 30 * ms;
    cb->clock_base[HRTIMER_BASE_TAI].offset += 30 * ms;
    for (ktime_t now = 11 * ms; now <= 60 * ms; now += ms)
        run_at(cb, now);
    KTEST_EXPECT_EQ(t, real.fired_at, 20 * ms);
    KTEST_EXPECT_EQ(t, tai.fired_at, 20 * ms);
    KTEST_EXPECT_EQ(t, mono.fired_at, 50 * ms);
    KTEST_EXPECT_EQ(t, real_rel.fired_at, 50 * ms);
    KTEST_EXPECT_EQ(t, real.fired + tai.fired + mono.fired + real_rel.fired, 4);
}

// Queued by hard expiry; a run takes every timer whose soft expiry passed
// and stops at the first whose soft expiry is still ahead.
void soft_and_hard_expiry(struct ktest *t)
{
    bare_thread th;
    struct hrtimer_cpu_base *cb = fresh_bases(0);
    struct hprobe wide, narrow, late;
    setup(&wide, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    setup(&narrow, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    setup(&late, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_start_range_ns(&wide.timer, 1000, 9000, HRTIMER_MODE_ABS);   // 1000..10000
    hrtimer_start_range_ns(&narrow.timer, 5000, 0, HRTIMER_MODE_ABS);    // 5000
    hrtimer_start_range_ns(&late.timer, 8000, 4000, HRTIMER_MODE_ABS);   // 8000..12000
    // narrow (hard 5000) is first in the queue, and not yet due at 2000:
    // wide waits behind it although its window has opened.
    run_at(cb, 2000);
    KTEST_EXPECT_EQ(t, wide.fired + narrow.fired + late.fired, 0);
    run_at(cb, 5000);
    KTEST_EXPECT_EQ(t, narrow.fired, 1);
    KTEST_EXPECT_EQ(t, wide.fired, 1);
    KTEST_EXPECT_EQ(t, narrow.order, 0);
    KTEST_EXPECT_EQ(t, late.fired, 0);
    run_at(cb, 8000);
    KTEST_EXPECT_EQ(t, late.fired, 1);
}

struct restarter {
    struct hrtimer timer;
    int runs;
    bool self_start;
};

enum hrtimer_restart restarter_fn(struct hrtimer *timer)
{
    auto *r = container_of(timer, struct restarter, timer);
    r->runs++;
    if (r->runs >= 3)
        return HRTIMER_NORESTART;
    if (r->self_start) {
        // Started again from its own callback and asking for a restart: it
        // is queued once, at the callback's own expiry.
        hrtimer_start(timer, g_mono + 2000, HRTIMER_MODE_ABS);
        return HRTIMER_RESTART;
    }
    hrtimer_forward(timer, g_mono, 1000);
    return HRTIMER_RESTART;
}

void callbacks_restart_their_timers(struct ktest *t)
{
    bare_thread th;
    const bool modes[] = {false, true};
    for (bool self_start : modes) {
        struct hrtimer_cpu_base *cb = fresh_bases(0);
        hrtimer_resolution = 1;
        struct restarter r = {};
        r.self_start = self_start;
        hrtimer_init(&r.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        r.timer.function = restarter_fn;
        hrtimer_start(&r.timer, 1000, HRTIMER_MODE_ABS);
        run_at(cb, 1000);
        KTEST_EXPECT_EQ(t, r.runs, 1);
        KTEST_EXPECT_TRUE(t, hrtimer_is_queued(&r.timer));
        // Exactly one node queued: the tree's only entry is this timer, and
        // it has no successor.
        struct timerqueue_node *n = timerqueue_getnext(&cb->clock_base[0].active);
        KTEST_EXPECT_TRUE(t, n == &r.timer.node);
        KTEST_EXPECT_NULL(t, timerqueue_iterate_next(n));
        KTEST_EXPECT_EQ(t, hrtimer_get_expires(&r.timer), self_start ? 3000ll : 2000ll);
        run_at(cb, 10000);
        KTEST_EXPECT_EQ(t, r.runs, 2);
        run_at(cb, 20000);
        KTEST_EXPECT_EQ(t, r.runs, 3);
        KTEST_EXPECT_FALSE(t, hrtimer_active(&r.timer));
        KTEST_EXPECT_NULL(t, cb->running);
        hrtimer_resolution = TICK_NSEC;
    }
}

void cancel_and_active(struct ktest *t)
{
    bare_thread th;
    struct hrtimer_cpu_base *cb = fresh_bases(0);
    struct hprobe a, b;
    setup(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    setup(&b, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&a.timer), 0);
    KTEST_EXPECT_FALSE(t, hrtimer_active(&a.timer));
    hrtimer_start(&a.timer, 1000, HRTIMER_MODE_ABS);
    hrtimer_start(&b.timer, 2000, HRTIMER_MODE_ABS);
    KTEST_EXPECT_TRUE(t, hrtimer_active(&a.timer));
    // Restarting keeps a single queue entry.
    hrtimer_start(&a.timer, 3000, HRTIMER_MODE_ABS);
    KTEST_EXPECT_TRUE(t, timerqueue_getnext(&cb->clock_base[0].active) == &b.timer.node);
    KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&a.timer), 1);
    KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&a.timer), 0);
    // A callback running now cannot be cancelled; it stays active.
    cb->running = &b.timer;
    KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&b.timer), -1);
    KTEST_EXPECT_TRUE(t, hrtimer_active(&b.timer));
    cb->running = nullptr;
    KTEST_EXPECT_EQ(t, hrtimer_cancel(&b.timer), 1);
    KTEST_EXPECT_EQ(t, cb->active_mask, 0u);
    run_at(cb, 5000);
    KTEST_EXPECT_EQ(t, a.fired + b.fired, 0);
    // The time left is measured to the hard expiry on the timer's clock.
    g_mono = 100;
    hrtimer_start_range_ns(&a.timer, 1000, 50, HRTIMER_MODE_ABS);
    KTEST_EXPECT_EQ(t, hrtimer_get_remaining(&a.timer), 950ll);
    hrtimer_cancel(&a.timer);
}

// A CPU's death moves its queued timers to the survivor's bases.
void a_dead_cpus_timers_move(struct ktest *t)
{
    bare_thread th;
    struct hrtimer_cpu_base *cb0 = fresh_bases(0);
    hrtimers_prepare_cpu(1);
    struct hrtimer_cpu_base *cb1 = &hrtimer_bases[1];
    cb1->clock_base[0].get_time = fake_mono;
    cb1->clock_base[1].get_time = fake_offset_clock_real;
    th.ti()->cpu = 1;
    struct hprobe m, r;
    setup(&m, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    setup(&r, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    hrtimer_start(&m.timer, 1000, HRTIMER_MODE_ABS);
    hrtimer_start(&r.timer, cb0->clock_base[1].offset + 2000, HRTIMER_MODE_ABS);
    KTEST_EXPECT_TRUE(t, m.timer.base == &cb1->clock_base[0]);
    th.ti()->cpu = 0;
    KTEST_EXPECT_EQ(t, hrtimers_dead_cpu(1), 0);
    KTEST_EXPECT_TRUE(t, m.timer.base == &cb0->clock_base[0]);
    KTEST_EXPECT_TRUE(t, r.timer.base == &cb0->clock_base[1]);
    KTEST_EXPECT_EQ(t, cb1->active_mask, 0u);
    run_at(cb0, 2000);
    KTEST_EXPECT_EQ(t, m.fired, 1);
    KTEST_EXPECT_EQ(t, r.fired, 1);
}

const struct ktest_case hrtimer_cases[] = {
    KTEST_CASE(forward_counts_overruns),
    KTEST_CASE(division_and_saturation),
    KTEST_CASE(clock_ids_choose_their_bases),
    KTEST_CASE(bases_expire_on_their_own_clocks),
    KTEST_CASE(absolute_wall_timers_follow_a_clock_set),
    KTEST_CASE(soft_and_hard_expiry),
    KTEST_CASE(callbacks_restart_their_timers),
    KTEST_CASE(cancel_and_active),
    KTEST_CASE(a_dead_cpus_timers_move),
    {},
};

} // namespace

KTEST_SUITE(hrtimer, hrtimer_cases);
