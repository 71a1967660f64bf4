#pragma once
// The arithmetic of the dirty limits and of throttling, apart from the
// counters it reads: thresholds from the tunables, a context's share, the
// position ratio that steers a dirtier towards the set point, the pauses,
// and the rate-limit and bandwidth estimates.  Fixed point with 1024 as 1.0;
// jiffies are milliseconds.
#include <karvo/log2.h>
#include <karvo/math64.h>
#include <karvo/types.h>

namespace dirty {

constexpr unsigned kRateShift = 10;
constexpr unsigned long kRateOne = 1ul << kRateShift;
constexpr unsigned long kBandwidthInterval = 200;
constexpr unsigned long kIdleGap = 1000;
constexpr long kMaxPause = 200;
constexpr unsigned long kPollThresh = 32;
constexpr unsigned long kInitBandwidth = 25600;
constexpr unsigned long kBandwidthPeriod = 4096;
constexpr unsigned long kPageSize = 4096;

struct tunables {
    unsigned long dirty_bytes;
    int dirty_ratio;
    unsigned long background_bytes;
    int background_ratio;
};

struct limits {
    unsigned long thresh;
    unsigned long bg_thresh;
};

inline unsigned long threshold_of(unsigned long bytes, int ratio, unsigned long dirtyable)
{
    if (bytes)
        return (unsigned long)((bytes + kPageSize - 1) / kPageSize);
    u64 per_page = (u64)((unsigned long)ratio * kPageSize / 100);
    return (unsigned long)(per_page * dirtyable / kPageSize);
}

// `boost`: a task that the limits favour (real-time, or one that writes on
// behalf of others); `domain_limit` is the domain's slowly following limit.
inline limits domain_limits(unsigned long dirtyable, const tunables &tun, bool boost, unsigned long domain_limit)
{
    limits l;
    l.thresh = threshold_of(tun.dirty_bytes, tun.dirty_ratio, dirtyable);
    l.bg_thresh = threshold_of(tun.background_bytes, tun.background_ratio, dirtyable);
    if (l.bg_thresh >= l.thresh)
        l.bg_thresh = l.thresh / 2;
    if (boost) {
        l.bg_thresh += l.bg_thresh / 4 + domain_limit / 32;
        l.thresh += l.thresh / 4 + domain_limit / 32;
    }
    return l;
}

// A context's share of `thresh`: numerator/denominator of its recent
// writeouts, over what the devices' minimum ratios leave, plus its own
// minimum, capped at its maximum.
inline unsigned long context_share(unsigned long thresh, unsigned long numerator, unsigned long denominator,
                                   unsigned int all_min_ratios, unsigned int min_ratio, unsigned int max_ratio)
{
    u64 share = (u64)thresh * (100 - all_min_ratios) / 100;
    share = denominator ? share * numerator / denominator : 0;
    share += (u64)thresh * min_ratio / 100;
    u64 cap = (u64)thresh * max_ratio / 100;
    return (unsigned long)(share > cap ? cap : share);
}

// 1.0 at the set point, about 2.0 at the free-run ceiling, 0 at the limit.
inline long cubic_ratio(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    s64 x = div64_s64(((s64)setpoint - (s64)dirty) * (s64)kRateOne, (s64)((limit - setpoint) | 1));
    s64 p = x;
    p = (p * x) >> kRateShift;
    p = (p * x) >> kRateShift;
    p += (s64)kRateOne;
    if (p < 0)
        p = 0;
    if (p > 2 * (s64)kRateOne)
        p = 2 * (s64)kRateOne;
    return (long)p;
}

struct position {
    unsigned long dirty, thresh, bg_thresh;
    unsigned long wb_dirty, wb_thresh, wb_bg_thresh;
    unsigned long domain_limit;
    unsigned long avg_write_bw;
    bool strict;
};

inline unsigned long limit_of(const position &c)
{
    return c.domain_limit > c.thresh ? c.domain_limit : c.thresh;
}

inline unsigned long setpoint_of(const position &c)
{
    unsigned long freerun = (c.thresh + c.bg_thresh) / 2;
    return (freerun + limit_of(c)) / 2;
}

inline unsigned long pos_ratio(const position &c)
{
    unsigned long limit = limit_of(c);
    if (c.dirty >= limit)
        return 0;
    unsigned long setpoint = setpoint_of(c);
    u64 p = (u64)cubic_ratio(setpoint, c.dirty, limit);

    if (c.strict) {
        if (c.wb_dirty < 8)
            return (unsigned long)(2 * p < 2 * kRateOne ? 2 * p : 2 * kRateOne);
        if (c.wb_dirty >= c.wb_thresh)
            return 0;
        unsigned long wb_setpoint = (c.wb_thresh + c.wb_bg_thresh) / 2;
        if (wb_setpoint == 0 || wb_setpoint == c.wb_thresh)
            return 0;
        u64 wb_p = (u64)cubic_ratio(wb_setpoint, c.wb_dirty, c.wb_thresh);
        return (unsigned long)(wb_p < p ? wb_p : p);
    }

    // The context's own line, flat enough for slow devices (span grows
    // with the bandwidth), through the context's scaled set point.
    u64 t = c.wb_thresh < c.thresh ? c.wb_thresh : c.thresh;
    if (t < (limit - c.dirty) / 8)
        t = (limit - c.dirty) / 8;
    u64 s = div64_u64(t << 16, (u64)(c.thresh | 1));
    u64 wb_setpoint = ((u64)setpoint * s) >> 16;
    u64 span = (((u64)c.thresh - t + 8 * (u64)c.avg_write_bw) * s) >> 16;
    u64 intercept = wb_setpoint + span;
    if (c.wb_dirty < intercept - span / 4)
        p = div64_u64(p * (intercept - c.wb_dirty), span | 1);
    else
        p /= 4;

    // The reserve: a context far below its share is pushed to use it.
    u64 half = t / 2;
    if (c.wb_dirty < half) {
        if (c.wb_dirty > t / 16)
            p = div64_u64(p * half, c.wb_dirty);
        else
            p *= 8;
    }
    return (unsigned long)p;
}

// The longest single sleep: about the time the device needs for the
// context's dirty pages, at most 200 jiffies.
inline long max_pause(unsigned long wb_dirty, unsigned long avg_write_bw)
{
    unsigned long t = wb_dirty / (1 + avg_write_bw / 128) + 1;
    return t < (unsigned long)kMaxPause ? (long)t : kMaxPause;
}

struct pause_plan {
    long min_pause;        // jiffies
    unsigned long pages;   // the next check interval
};

inline pause_plan min_pause(unsigned long avg_write_bw, unsigned long dirty_rate_limit,
                            unsigned long task_rate, long max_pause_j)
{
    int hi = ilog2(avg_write_bw);
    int lo = ilog2(dirty_rate_limit);
    long t = 10;
    if (hi > lo)
        t += (long)((hi - lo) * 10000) / 1024;
    if (t > 1 + max_pause_j / 2)
        t = 1 + max_pause_j / 2;
    unsigned long pages = dirty_rate_limit * (unsigned long)t / 1024;
    if (pages < kPollThresh) {
        t = max_pause_j;
        pages = dirty_rate_limit * (unsigned long)t / 1024;
        if (pages > kPollThresh) {
            pages = kPollThresh;
            t = (long)(1000 * kPollThresh / dirty_rate_limit);
        }
    }
    if (1000 * (u64)pages / (task_rate + 1) > (u64)max_pause_j) {
        t = max_pause_j;
        pages = task_rate * (unsigned long)t / 1024;
    }
    pause_plan plan;
    plan.pages = pages;
    plan.min_pause = pages >= kPollThresh ? 1 + t / 2 : t;
    return plan;
}

// Below the free-run ceiling: the next check after a power of two of about
// the square root of the distance to the threshold.
inline unsigned long free_run_interval(unsigned long thresh, unsigned long dirty)
{
    if (thresh > dirty)
        return 1ul << (ilog2(thresh - dirty) / 2);
    return 1;
}

struct rate_state {
    unsigned long dirty_rate_limit;
    unsigned long balanced_rate_limit;
};

// One update of a context's rate limit.  `dirty` and `setpoint` are the
// control point (the context's own for a strict device).
inline rate_state update_rate_limit(rate_state old, unsigned long dirtied_delta, unsigned long elapsed,
                                    unsigned long pos_ratio_v, unsigned long avg_write_bw, unsigned long dirty,
                                    unsigned long setpoint)
{
    unsigned long dirty_rate = (unsigned long)((u64)dirtied_delta * 1000 / elapsed);
    u64 task_rate = ((u64)old.dirty_rate_limit * pos_ratio_v >> kRateShift) + 1;
    u64 balanced = div64_u64(task_rate * avg_write_bw, dirty_rate | 1);
    if (balanced > avg_write_bw)
        balanced = avg_write_bw;

    u64 drl = old.dirty_rate_limit;
    u64 step = 0;
    u64 prev = old.balanced_rate_limit;
    if (dirty < setpoint) {
        u64 x = prev < balanced ? prev : balanced;
        if (task_rate < x)
            x = task_rate;
        if (x > drl)
            step = x - drl;
    } else {
        u64 x = prev > balanced ? prev : balanced;
        if (task_rate > x)
            x = task_rate;
        if (x < drl)
            step = drl - x;
    }
    // Small steps close to the target, larger ones far from it.
    u64 shift = div64_u64(drl, 2 * step + 1);
    if (shift < 32)
        step = ((step >> shift) + 7) / 8;
    else
        step = 0;
    if (drl < balanced)
        drl += step;
    else
        drl -= step;
    if ((s64)drl < 1)
        drl = 1;
    rate_state next;
    next.dirty_rate_limit = (unsigned long)drl;
    next.balanced_rate_limit = (unsigned long)balanced;
    return next;
}

struct bandwidth {
    unsigned long write_bw;
    unsigned long avg_write_bw;
};

inline bandwidth update_bandwidth(bandwidth old, unsigned long written, unsigned long written_at_sample,
                                  unsigned long elapsed)
{
    u64 bw = (u64)(written - (written < written_at_sample ? written : written_at_sample)) * 1000;
    bandwidth next;
    if (elapsed > kBandwidthPeriod) {
        bw = div64_u64(bw, elapsed);
        next.write_bw = (unsigned long)bw;
        next.avg_write_bw = next.write_bw ? next.write_bw : 1;
        return next;
    }
    bw = (bw + (u64)old.write_bw * (kBandwidthPeriod - elapsed)) / kBandwidthPeriod;
    u64 prev = old.write_bw;
    u64 avg = old.avg_write_bw;
    // The average follows only when the newest estimate confirms the trend.
    if (avg > prev && prev >= bw)
        avg -= (avg - prev) >> 3;
    if (avg < prev && prev <= bw)
        avg += (prev - avg) >> 3;
    if (avg < 1)
        avg = 1;
    next.write_bw = (unsigned long)bw;
    next.avg_write_bw = (unsigned long)avg;
    return next;
}

} // namespace dirty
