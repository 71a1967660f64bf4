// The dirty limits' arithmetic: thresholds from the tunables, a context's
// share, the position ratio, the pauses and the rate and bandwidth
// estimates.
#include <karvo/ktest.h>

#include "../dirty_limits.h"

namespace {

using dirty::tunables;

constexpr tunables kDefaults = {0, 20, 0, 10};

void thresholds_from_ratios_and_bytes(struct ktest *t)
{
    struct limit_case {
        unsigned long dirtyable;
        tunables tun;
        bool boost;
        unsigned long domain_limit;
        unsigned long thresh, bg_thresh;
    };
    static const limit_case cases[] = {
        // 819 and 409 per 4096 pages.
        {100000, kDefaults, false, 0, 19995, 9985},
        // Bytes replace the ratio and round up to whole pages; a background
        // threshold not below the dirty one becomes its half.
        {100000, {8192, 0, 0, 10}, false, 0, 2, 1},
        {100000, {8193, 0, 0, 10}, false, 0, 3, 1},
        {100000, {0, 20, 40960, 0}, false, 0, 19995, 10},
        {100000, {0, 10, 0, 30}, false, 0, 9985, 4992},
        // A favoured task: a quarter more, plus 1/32 of the domain's limit.
        {100000, kDefaults, true, 3200, 19995 + 4998 + 100, 9985 + 2496 + 100},
        {0, kDefaults, false, 0, 0, 0},
    };
    for (const limit_case &c : cases) {
        dirty::limits l = dirty::domain_limits(c.dirtyable, c.tun, c.boost, c.domain_limit);
        KTEST_EXPECT_EQ(t, l.thresh, c.thresh);
        KTEST_EXPECT_EQ(t, l.bg_thresh, c.bg_thresh);
    }
}

void a_context_share_is_bounded_by_its_ratios(struct ktest *t)
{
    struct share_case {
        unsigned long thresh, num, den;
        unsigned all_min, min, max;
        unsigned long want;
    };
    static const share_case cases[] = {
        {10000, 1, 2, 0, 0, 100, 5000},   // half the writeouts, half the limit
        {10000, 1, 2, 20, 0, 100, 4000},  // what others' minimums leave
        {10000, 0, 1, 20, 20, 100, 2000}, // an idle device keeps its minimum
        {10000, 1, 1, 0, 0, 30, 3000},    // capped at the maximum
        {10000, 0, 0, 0, 0, 100, 0},
    };
    for (const share_case &c : cases)
        KTEST_EXPECT_EQ(t, dirty::context_share(c.thresh, c.num, c.den, c.all_min, c.min, c.max), c.want);
}

dirty::position base_position()
{
    dirty::position p = {};
    p.thresh = 20000;
    p.bg_thresh = 10000;
    p.domain_limit = 20000;
    p.wb_thresh = 20000;
    p.wb_bg_thresh = 10000;
    p.avg_write_bw = 25600;
    return p;
}

void the_position_ratio_steers_towards_the_setpoint(struct ktest *t)
{
    // freerun 15000, limit 20000, setpoint 17500.
    KTEST_EXPECT_EQ(t, dirty::cubic_ratio(17500, 17500, 20000), 1024l);
    KTEST_EXPECT_EQ(t, dirty::cubic_ratio(17500, 15000, 20000), 2045l);
    KTEST_EXPECT_LE(t, dirty::cubic_ratio(17500, 20000, 20000), 4l); // truncation leaves a sliver
    KTEST_EXPECT_EQ(t, dirty::cubic_ratio(17500, 10000, 20000), 2048l); // clamped

    dirty::position p = base_position();
    // At or past the limit nothing may be dirtied.
    p.dirty = 20000;
    p.wb_dirty = 20000;
    KTEST_EXPECT_EQ(t, dirty::pos_ratio(p), 0ul);
    p.domain_limit = 24000; // the slowly following limit still allows some
    KTEST_EXPECT_GT(t, dirty::pos_ratio(p), 0ul);

    // The ratio falls as the dirty pages rise.
    p = base_position();
    unsigned long last = ~0ul;
    for (unsigned long d = 15000; d < 20000; d += 1000) {
        p.dirty = d;
        p.wb_dirty = d;
        unsigned long r = dirty::pos_ratio(p);
        KTEST_EXPECT_LT(t, r, last);
        last = r;
    }

    // A context far below its share is pushed up eightfold.
    p = base_position();
    p.dirty = 17500;
    p.wb_dirty = 100;
    dirty::position q = p;
    q.wb_dirty = 12000;
    KTEST_EXPECT_GT(t, dirty::pos_ratio(p), dirty::pos_ratio(q));
}

void a_strict_device_follows_its_own_share(struct ktest *t)
{
    dirty::position p = base_position();
    p.strict = true;
    p.dirty = 17500;
    p.wb_thresh = 1000;
    p.wb_bg_thresh = 500;
    struct strict_case {
        unsigned long wb_dirty;
        unsigned long want;
    };
    static const strict_case cases[] = {
        {7, 2048},   // almost nothing dirty: twice the global ratio (1024), capped
        {1000, 0},   // at its threshold
        {2000, 0},   // above it
        {750, 1024}, // at its own set point the global curve is the smaller
    };
    for (const strict_case &c : cases) {
        p.wb_dirty = c.wb_dirty;
        KTEST_EXPECT_EQ(t, dirty::pos_ratio(p), c.want);
    }
    p.wb_dirty = 900;
    KTEST_EXPECT_EQ(t, (unsigned long)dirty::pos_ratio(p), (unsigned long)dirty::cubic_ratio(750, 900, 1000));
    // A set point equal to the threshold leaves no room.
    p.wb_thresh = 20;
    p.wb_bg_thresh = 20;
    p.wb_dirty = 10;
    KTEST_EXPECT_EQ(t, dirty::pos_ratio(p), 0ul);
}

void pauses_and_check_intervals(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, dirty::max_pause(1000, 12800), 10l);
    KTEST_EXPECT_EQ(t, dirty::max_pause(1000000, 100), 200l);
    KTEST_EXPECT_EQ(t, dirty::max_pause(0, 25600), 1l);

    // Free run: the next check after about the square root of the distance.
    struct run_case {
        unsigned long thresh, dirty, want;
    };
    static const run_case runs[] = {
        {19995, 5000, 64}, // 14995: log2 13, halved 6
        {100, 0, 8},
        {2, 1, 1},
        {100, 100, 1},
        {100, 200, 1},
    };
    for (const run_case &c : runs)
        KTEST_EXPECT_EQ(t, dirty::free_run_interval(c.thresh, c.dirty), c.want);

    // Equal rates: 10 jiffies, 250 pages; at least 32 pages: half of it.
    dirty::pause_plan plan = dirty::min_pause(25600, 25600, 25600, 200);
    KTEST_EXPECT_EQ(t, plan.pages, 250ul);
    KTEST_EXPECT_EQ(t, plan.min_pause, 6l);
    // A slow dirty rate: the longest pause, the poll batch of 32 pages.
    plan = dirty::min_pause(25600, 100, 100, 200);
    KTEST_EXPECT_EQ(t, plan.pages, 19ul);
    KTEST_EXPECT_EQ(t, plan.min_pause, 200l);
    plan = dirty::min_pause(300, 300, 300, 200);
    KTEST_EXPECT_EQ(t, plan.pages, 32ul);
    KTEST_EXPECT_EQ(t, plan.min_pause, 54l);
    // A device faster than the dirtiers: a longer minimum pause.
    plan = dirty::min_pause(25600, 1000, 1000, 200);
    KTEST_EXPECT_EQ(t, plan.pages, 56ul);
    KTEST_EXPECT_EQ(t, plan.min_pause, 30l);
    // A throttled task whose own rate is low waits the maximum.
    plan = dirty::min_pause(25600, 25600, 10, 200);
    KTEST_EXPECT_EQ(t, plan.pages, 1ul);
    KTEST_EXPECT_EQ(t, plan.min_pause, 200l);
}

void the_rate_limit_moves_towards_the_balanced_rate(struct ktest *t)
{
    // Tasks dirty twice as fast as the device writes, above the set point:
    // the first sample only records the balanced rate (the old one still
    // holds the limit), then the limit steps down a little each time.
    dirty::rate_state s = {25600, 25600};
    s = dirty::update_rate_limit(s, 2 * 25600 / 5, 200, 800, 25600, 18000, 17500);
    KTEST_EXPECT_EQ(t, s.dirty_rate_limit, 25600ul);
    KTEST_EXPECT_EQ(t, s.balanced_rate_limit, 10000ul);
    s = dirty::update_rate_limit(s, 2 * 25600 / 5, 200, 800, 25600, 18000, 17500);
    KTEST_EXPECT_EQ(t, s.dirty_rate_limit, 25425ul);
    for (int i = 0; i < 38; i++) {
        dirty::rate_state n = dirty::update_rate_limit(s, 2 * 25600 / 5, 200, 800, 25600, 18000, 17500);
        KTEST_EXPECT_LT(t, n.dirty_rate_limit, s.dirty_rate_limit);
        KTEST_EXPECT_GT(t, n.dirty_rate_limit, n.balanced_rate_limit);
        s = n;
    }
    KTEST_EXPECT_EQ(t, s.dirty_rate_limit, 19576ul);
    // Below the set point with everything already balanced: no step.
    s = {12800, 12800};
    dirty::rate_state n = dirty::update_rate_limit(s, 12800 / 5, 200, 1024, 12800, 10000, 17500);
    KTEST_EXPECT_EQ(t, n.dirty_rate_limit, 12800ul);
    // Never below 1.
    s = {1, 1};
    n = dirty::update_rate_limit(s, 1000000, 200, 0, 1, 19000, 17500);
    KTEST_EXPECT_EQ(t, n.dirty_rate_limit, 1ul);
}

void the_bandwidth_estimate(struct ktest *t)
{
    // After a long gap the sample alone decides: 4000 pages in 5 s.
    dirty::bandwidth b = dirty::update_bandwidth({25600, 25600}, 14000, 10000, 5000);
    KTEST_EXPECT_EQ(t, b.write_bw, 800ul);
    KTEST_EXPECT_EQ(t, b.avg_write_bw, 800ul);
    // Within the window the old estimate keeps its weight: 200 ms at 5000
    // pages/s against 25600.
    b = dirty::update_bandwidth({25600, 25600}, 1000, 0, 200);
    KTEST_EXPECT_EQ(t, b.write_bw, 24594ul);
    KTEST_EXPECT_EQ(t, b.avg_write_bw, 25600ul);
    // The average follows a confirmed fall by an eighth of the gap.
    b = dirty::update_bandwidth({20000, 28000}, 1000, 0, 200);
    KTEST_EXPECT_EQ(t, b.avg_write_bw, 27000ul);
    // A counter that went backwards counts as nothing written.
    b = dirty::update_bandwidth({100, 100}, 5, 10, 5000);
    KTEST_EXPECT_EQ(t, b.write_bw, 0ul);
    KTEST_EXPECT_EQ(t, b.avg_write_bw, 1ul);
}

const struct ktest_case dirty_limit_cases[] = {
    KTEST_CASE(thresholds_from_ratios_and_bytes),
    KTEST_CASE(a_context_share_is_bounded_by_its_ratios),
    KTEST_CASE(the_position_ratio_steers_towards_the_setpoint),
    KTEST_CASE(a_strict_device_follows_its_own_share),
    KTEST_CASE(pauses_and_check_intervals),
    KTEST_CASE(the_rate_limit_moves_towards_the_balanced_rate),
    KTEST_CASE(the_bandwidth_estimate),
    {},
};

} // namespace

KTEST_SUITE(dirty_limits, dirty_limit_cases);
