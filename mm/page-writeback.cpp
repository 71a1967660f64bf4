// Dirty pages: their counts and tags as pages move between clean, dirty and
// under writeback; the walk that writes a mapping's dirty pages; and the
// limits that keep dirty data bounded, throttling each dirtier so that the
// rate at which pages are dirtied follows the rate at which the device
// writes them.
#include <asm/current.h>
#include <karvo/backing-dev.h>
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/cpuhotplug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/pagemap.h>
#include <karvo/pagevec.h>
#include <karvo/page-flags.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>
#include <karvo/sysctl.h>
#include <karvo/uaccess.h>
#include <karvo/vmstat.h>
#include <karvo/writeback.h>

#include "dirty_limits.h"
#include "filemap_internal.h"

// A range_end equal to this, with range_start 0, makes write_cache_pages treat the call as
// whole-file and save where it stopped in m_writeback_index.
#define WHOLE_FILE_END 0x7FFFFFFFFFFFFFFFLL
// A writepage result: the page was left locked and not written; not an error.
#define AOP_WRITEPAGE_ACTIVATE 0x80000
// Length of one aging period for the domain's writeout fractions; writeout_period and
// wb_writeout_inc move period_end in steps of this.
#define PERIOD_JIFFIES 3000ul

extern "C" {

// Weak declarations: each may be null when nothing defines it, so every call below tests the
// pointer first.
void __mark_inode_dirty(struct inode *inode, int flags) __weak;
int __set_page_dirty_buffers(struct page *page) __weak;
void sb_mark_inode_writeback(struct inode *inode) __weak;
void sb_clear_inode_writeback(struct inode *inode) __weak;

// Percent of dirtyable memory at which background writeback starts; it and dirty_background_bytes
// are exclusive, since a write to either through sysctl zeroes the other.
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_highmem_is_dirtyable;
// Percent at which dirtiers are throttled; its sysctl handler zeroes vm_dirty_bytes on a change,
// and the bytes handler zeroes this.
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
// Both intervals are in centiseconds, so these start as 5 s and 30 s.
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;
int block_dump;
// Pages a CPU may count across all tasks before a dirtier is forced into balance_dirty_pages;
// writeback_set_ratelimit recomputes it and never sets it below 16.
int ratelimit_pages = 32;
// Sum of every device's min_ratio; bdi_set_min_ratio keeps it below 100.
unsigned int bdi_min_ratio;
struct wb_domain global_wb_domain;

// Lower bounds for the sysctl table: dirty_bytes may not go below two pages,
// dirty_background_bytes not below one byte.
static unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
static int zero_i;
static int one_hundred = 100;
static unsigned long one_ul = 1;

// Pages dirtied on this CPU since the last reset, across tasks; account_page_dirtied raises it and
// balance_dirty_pages_ratelimited resets it.
DEFINE_PER_CPU(int, bdp_ratelimits);
// Pages left unthrottled by exited tasks on this CPU, handed to the next dirtier here.
DEFINE_PER_CPU(int, dirty_throttle_leaks);

} // extern "C"

// ---------------------------------------------------------------- limits

namespace {

// Working state for one throttling decision: global counts and thresholds first, then the
// context's share of them, then the resulting position ratio.
struct dirty_limits_ctl {
    struct bdi_writeback *wb;
    struct fprop_local_percpu *wb_writeouts;
    // Pages that could hold dirty data; the domain thresholds are derived from it.
    unsigned long dirtyable;
    unsigned long dirty;
    // Domain-wide hard and background thresholds in pages, filled by domain_dirty_limits.
    unsigned long thresh, bg_thresh;
    // This context's dirty-plus-writeback pages and its shares of the two thresholds, filled by
    // wb_dirty_limits.
    unsigned long wb_dirty, wb_thresh, wb_bg_thresh;
    // Fixed-point factor with kRateShift fraction bits that scales the context's rate into the
    // task's rate.
    unsigned long pos_ratio;
};

// Free pages minus the reserves, plus file pages on both LRU lists; the trailing +1 keeps the
// result above zero, which node_dirty_ok divides by.
unsigned long global_dirtyable_memory()
{
    unsigned long x = global_page_state(NR_FREE_PAGES);
    x -= min(x, totalreserve_pages);
    x += global_node_page_state(NR_INACTIVE_FILE);
    x += global_node_page_state(NR_ACTIVE_FILE);
    return x + 1;
}

// Same sum for one node, counting free pages only in populated zones; unlike the global figure
// this one can be zero.
unsigned long node_dirtyable_memory(struct pglist_data *pgdat)
{
    unsigned long nr = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++) {
        struct zone *zone = pgdat->zones + z;
        if (!populated_zone(zone))
            continue;
        nr += zone_page_state(zone, NR_FREE_PAGES);
    }
    // min() keeps the subtraction from wrapping when the reserve exceeds the free pages.
    nr -= min(nr, pgdat->totalreserve_pages);
    nr += node_page_state(pgdat, NR_INACTIVE_FILE);
    nr += node_page_state(pgdat, NR_ACTIVE_FILE);
    return nr;
}

// Tasks flagged to be throttled less, and real-time tasks, get more headroom.
bool throttle_favoured(struct task_struct *tsk)
{
    return (tsk->flags & PF_LESS_THROTTLE) || tsk->prio < MAX_RT_PRIO;
}

dirty::tunables current_tunables()
{
    // Each tunable is read once so a concurrent sysctl write cannot mix old and new values within
    // one calculation.
    return {READ_ONCE(vm_dirty_bytes), READ_ONCE(vm_dirty_ratio), READ_ONCE(dirty_background_bytes),
            READ_ONCE(dirty_background_ratio)};
}

void domain_dirty_limits(dirty_limits_ctl *dtc)
{
    // The current domain limit is passed along with the tunables; update_dirty_limit keeps that
    // value following the threshold.
    dirty::limits l = dirty::domain_limits(dtc->dirtyable, current_tunables(), throttle_favoured(current),
                                           READ_ONCE(global_wb_domain.dirty_limit));
    dtc->thresh = l.thresh;
    dtc->bg_thresh = l.bg_thresh;
}

// The context's share of dtc->thresh comes from its fraction of recent writeouts in the domain,
// bounded by the global and per-device min and max ratios; only thresh, wb and wb_writeouts need
// to be set.
unsigned long __wb_calc_thresh(dirty_limits_ctl *dtc)
{
    struct backing_dev_info *bdi = dtc->wb->bdi;
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&global_wb_domain.writeouts, dtc->wb_writeouts, &numerator, &denominator);
    return dirty::context_share(dtc->thresh, numerator, denominator, READ_ONCE(bdi_min_ratio), bdi->min_ratio,
                                bdi->max_ratio);
}

void wb_dirty_limits(dirty_limits_ctl *dtc)
{
    struct bdi_writeback *wb = dtc->wb;
    dtc->wb_thresh = __wb_calc_thresh(dtc);
    // The background share keeps the domain's ratio: wb_thresh 200, bg_thresh 500 and thresh 1000
    // give 100; a zero thresh yields zero rather than a division by zero.
    dtc->wb_bg_thresh = dtc->thresh ? (unsigned long)div64_u64((u64)dtc->wb_thresh * dtc->bg_thresh, dtc->thresh)
                                    : 0;
    // A share this small could be swallowed by the per-CPU drift.
    if (dtc->wb_thresh < 2 * WB_STAT_ERROR) {
        // The exact sums are costlier but needed here; above the cutoff the cheap per-CPU reads
        // are close enough.
        dtc->wb_dirty = (unsigned long)(wb_stat_sum(wb, WB_STAT_RECLAIMABLE) + wb_stat_sum(wb, WB_STAT_WRITEBACK));
    } else {
        dtc->wb_dirty = (unsigned long)(wb_stat(wb, WB_STAT_RECLAIMABLE) + wb_stat(wb, WB_STAT_WRITEBACK));
    }
}

// Snapshot of the control state handed to the position and setpoint calculations; the domain limit
// and average bandwidth are read once.
dirty::position position_of(const dirty_limits_ctl *dtc)
{
    dirty::position p;
    p.dirty = dtc->dirty;
    p.thresh = dtc->thresh;
    p.bg_thresh = dtc->bg_thresh;
    p.wb_dirty = dtc->wb_dirty;
    p.wb_thresh = dtc->wb_thresh;
    p.wb_bg_thresh = dtc->wb_bg_thresh;
    p.domain_limit = READ_ONCE(global_wb_domain.dirty_limit);
    p.avg_write_bw = READ_ONCE(dtc->wb->avg_write_bw);
    p.strict = dtc->wb->bdi->capabilities & BDI_CAP_STRICT_LIMIT;
    return p;
}

// A rising threshold is taken at once; a falling one closes 1/32 of the gap per update: limit
// 1000, thresh 600 and 700 dirty give m 700, and the limit drops by 300 >> 5 = 9 to 991.
void update_dirty_limit(dirty_limits_ctl *dtc)
{
    struct wb_domain *dom = &global_wb_domain;
    unsigned long thresh = dtc->thresh;
    unsigned long limit = dom->dirty_limit;
    if (limit < thresh) {
        limit = thresh;
    } else {
        // Follow a falling threshold slowly, never below what is dirty now.
        unsigned long m = max(thresh, dtc->dirty);
        if (limit > m)
            limit -= (limit - m) >> 5;
    }
    dom->dirty_limit = limit;
}

// The unlocked test skips the lock on most calls; it is repeated under the lock so that of two
// racing callers only one updates the limit per interval.
void domain_update_bandwidth(dirty_limits_ctl *dtc, unsigned long now)
{
    struct wb_domain *dom = &global_wb_domain;
    if (time_before(now, dom->dirty_limit_time + dirty::kBandwidthInterval))
        return;
    spin_lock(&dom->lock);
    if (time_after_eq(now, dom->dirty_limit_time + dirty::kBandwidthInterval)) {
        update_dirty_limit(dtc);
        dom->dirty_limit_time = now;
    }
    spin_unlock(&dom->lock);
}

// The sums of written pages feed dirty::update_bandwidth against the previous sample.
void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
    dirty::bandwidth next = dirty::update_bandwidth({wb->write_bw, wb->avg_write_bw}, written,
                                                    wb->written_at_sample, elapsed);
    // total_write_bw holds the sum of averages of contexts with dirty I/O, so it moves by the
    // change in this context's average only while that state bit is set.
    if (test_bit(WB_STATE_HAS_DIRTY_IO, &wb->state)) {
        long total = atomic_long_add_return((long)next.avg_write_bw - (long)wb->avg_write_bw,
                                            &wb->bdi->total_write_bw);
        WARN_ON_ONCE(total <= 0);
    }
    wb->write_bw = next.write_bw;
    wb->avg_write_bw = next.avg_write_bw;
}

void wb_update_dirty_ratelimit(dirty_limits_ctl *dtc, unsigned long dirtied, unsigned long elapsed)
{
    struct bdi_writeback *wb = dtc->wb;
    unsigned long dirty, setpoint;
    // With a strict limit the context is steered around its own counts; for fewer than 8 dirty
    // pages the setpoint sits just above them, otherwise midway between its thresholds, so 300 and
    // 100 give 200.
    if (wb->bdi->capabilities & BDI_CAP_STRICT_LIMIT) {
        dirty = dtc->wb_dirty;
        setpoint = dtc->wb_dirty < 8 ? dtc->wb_dirty + 1 : (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
    } else {
        dirty = dtc->dirty;
        setpoint = dirty::setpoint_of(position_of(dtc));
    }
    // The rate step works from pages dirtied since the last sample over the elapsed time,
    // alongside the position ratio and the write bandwidth.
    dirty::rate_state next = dirty::update_rate_limit({wb->dirty_rate_limit, wb->balanced_rate_limit},
                                                      dirtied - wb->dirtied_at_sample, elapsed, dtc->pos_ratio,
                                                      wb->avg_write_bw, dirty, setpoint);
    wb->dirty_rate_limit = next.dirty_rate_limit;
    wb->balanced_rate_limit = next.balanced_rate_limit;
}

// Under the context's list_lock.  `dtc` null: the flusher's call, which
// only estimates the bandwidth.
void __wb_update_bandwidth(struct bdi_writeback *wb, dirty_limits_ctl *dtc, unsigned long start_time)
{
    // Samples are taken at most once per kBandwidthInterval; the caller tests this too but without
    // the lock.
    unsigned long now = jiffies;
    unsigned long elapsed = now - wb->bw_sample_time;
    if (elapsed < dirty::kBandwidthInterval)
        return;
    unsigned long dirtied = (unsigned long)percpu_counter_read(&wb->stat[WB_STAT_DIRTIED]);
    unsigned long written = (unsigned long)percpu_counter_read(&wb->stat[WB_STAT_WRITTEN]);
    // After an idle gap only the sample moves.
    if (!(elapsed > dirty::kIdleGap && time_before(wb->bw_sample_time, start_time))) {
        if (dtc) {
            domain_update_bandwidth(dtc, now);
            wb_update_dirty_ratelimit(dtc, dirtied, elapsed);
        }
        wb_update_write_bandwidth(wb, elapsed, written);
    }
    // These become the baseline for the next interval's deltas on either path.
    wb->dirtied_at_sample = dirtied;
    wb->written_at_sample = written;
    wb->bw_sample_time = now;
}

// Timer callback that ages the writeout fractions; it counts the periods missed since period_end
// and ages them all at once, so a late timer still ends up on the period grid.
void writeout_period(unsigned long data)
{
    struct wb_domain *dom = reinterpret_cast<struct wb_domain *>(data);
    unsigned long missed = (jiffies - dom->period_end) / PERIOD_JIFFIES;
    if (fprop_new_period(&dom->writeouts, (int)missed + 1)) {
        dom->period_end = dom->period_end + (missed + 1) * PERIOD_JIFFIES;
        // period_end zero means the timer is idle for wb_writeout_inc, so a wrap to zero is moved
        // to 1.
        if (!dom->period_end)
            dom->period_end = 1;
        mod_timer(&dom->period_timer, dom->period_end);
    } else {
        // Too few events to age: sleep until the next writeout.
        dom->period_end = 0;
    }
}

// The hook may be absent, in which case call_missing reports it instead.
void wb_start_background(struct bdi_writeback *wb)
{
    if (wb_start_background_writeback)
        wb_start_background_writeback(wb);
    else
        call_missing("wb_start_background_writeback");
}

// Sleeps the dirtier as long as its share of the device's bandwidth asks;
// leaves without a sleep while the dirty pages stay below the free-run
// ceiling.
void balance_dirty_pages(struct bdi_writeback *wb, unsigned long pages_dirtied)
{
    // Zero-initialised so fields not set for this mode, such as the context's counts without a
    // strict limit, start at zero.
    dirty_limits_ctl gdtc = {};
    gdtc.wb = wb;
    gdtc.wb_writeouts = &wb->writeout_share;
    struct backing_dev_info *bdi = wb->bdi;
    bool strict = bdi->capabilities & BDI_CAP_STRICT_LIMIT;
    unsigned long start_time = jiffies;
    bool dirty_exceeded = false;
    unsigned long nr_reclaimable = 0;
    struct task_struct *tsk = current;

    for (;;) {
        unsigned long now = jiffies;
        // Recomputed every round since writeback and other dirtiers change the counts during each
        // sleep.
        gdtc.dirtyable = global_dirtyable_memory();
        // Dirty plus unstable pages can be freed by writeback; adding pages under writeback gives
        // the total the limits apply to.
        nr_reclaimable = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
        gdtc.dirty = nr_reclaimable + global_node_page_state(NR_WRITEBACK);
        domain_dirty_limits(&gdtc);

        unsigned long dirty, thresh, bg_thresh;
        // With a strict limit the context's own counts and shares decide the free run; otherwise
        // the domain's do.
        if (strict) {
            wb_dirty_limits(&gdtc);
            dirty = gdtc.wb_dirty;
            thresh = gdtc.wb_thresh;
            bg_thresh = gdtc.wb_bg_thresh;
        } else {
            dirty = gdtc.dirty;
            thresh = gdtc.thresh;
            bg_thresh = gdtc.bg_thresh;
        }
        // Free run: below the midpoint of the two thresholds (thresh 1000, bg 500 give 750) the
        // task leaves at once, and free_run_interval sets how many pages it may dirty before it is
        // checked again.
        if (dirty <= (thresh + bg_thresh) / 2) {
            tsk->dirty_paused_when = now;
            tsk->nr_dirtied = 0;
            tsk->nr_dirtied_pause = (unsigned int)dirty::free_run_interval(thresh, dirty);
            break;
        }
        // Above the free-run ceiling background writeback is started if not already running, so
        // the sleep below has something to wait on.
        if (!test_bit(WB_STATE_WRITEBACK_RUNNING, &wb->state))
            wb_start_background(wb);
        if (!strict)
            wb_dirty_limits(&gdtc);

        // Exceeded means the context is over its share and either the domain is over its threshold
        // or the limit is strict; the flag makes balance_dirty_pages_ratelimited check this
        // context's dirtiers every 8 pages.
        dirty_exceeded = gdtc.wb_dirty > gdtc.wb_thresh && (gdtc.dirty > gdtc.thresh || strict);
        gdtc.pos_ratio = dirty::pos_ratio(position_of(&gdtc));
        if (dirty_exceeded && !wb->over_dirty_limit)
            wb->over_dirty_limit = 1;

        // The bandwidth and rate estimates are refreshed under list_lock once an interval has
        // passed since the last sample.
        if (time_after(now, wb->bw_sample_time + dirty::kBandwidthInterval)) {
            spin_lock(&wb->list_lock);
            __wb_update_bandwidth(wb, &gdtc, start_time);
            spin_unlock(&wb->list_lock);
        }

        unsigned long dirty_ratelimit = READ_ONCE(wb->dirty_rate_limit);
        // The context's rate scaled by pos_ratio: the further dirty is above the setpoint, the
        // lower the task's rate.
        unsigned long task_ratelimit = (unsigned long)(((u64)dirty_ratelimit * gdtc.pos_ratio) >> dirty::kRateShift);
        long max_pause = dirty::max_pause(gdtc.wb_dirty, READ_ONCE(wb->avg_write_bw));
        dirty::pause_plan plan = dirty::min_pause(READ_ONCE(wb->avg_write_bw), dirty_ratelimit, task_ratelimit,
                                                  max_pause);
        long period, pause;
        if (unlikely(task_ratelimit == 0)) {
            period = max_pause;
            pause = max_pause;
        } else {
            // Time owed for pages_dirtied at task_ratelimit, 1000 per page over the rate: 32 pages
            // at a rate of 1000 give a period of 32; time since the last pause is credited against
            // it.
            period = (long)(1000 * pages_dirtied / task_ratelimit);
            pause = period;
            if (tsk->dirty_paused_when)
                pause -= (long)(now - tsk->dirty_paused_when);
            // Too short a pause is paid off against the next one.
            if (pause < plan.min_pause) {
                // More than 1000 behind means the task has been away long; its record restarts at
                // now rather than build up credit.
                if (pause < -1000) {
                    tsk->dirty_paused_when = now;
                    tsk->nr_dirtied = 0;
                } else if (period) {
                    // The period is charged to dirty_paused_when, so time not slept here is owed
                    // on the next call.
                    tsk->dirty_paused_when += (unsigned long)period;
                    tsk->nr_dirtied = 0;
                } else if (tsk->nr_dirtied_pause <= pages_dirtied) {
                    // With a zero period nothing is charged; raising nr_dirtied_pause lets more
                    // pages build up before the next call.
                    tsk->nr_dirtied_pause += (unsigned int)pages_dirtied;
                }
                break;
            }
            if (unlikely(pause > max_pause)) {
                // A pause clipped to max_pause leaves the rest, at most another max_pause, owed by
                // moving now forward; it lands in dirty_paused_when below.
                now += (unsigned long)min(pause - max_pause, max_pause);
                pause = max_pause;
            }
        }

        // Killable so a fatal signal can end the sleep.
        __set_current_state(STATE_KILLABLE);
        wb->last_throttle_sleep = now;
        if (io_schedule_timeout)
            (void)io_schedule_timeout(pause);
        else
            (void)schedule_timeout(pause);
        // Marks when this pause ends; the next call subtracts time since then from its period.
        tsk->dirty_paused_when = now + (unsigned long)pause;
        tsk->nr_dirtied = 0;
        tsk->nr_dirtied_pause = (unsigned int)plan.pages;

        // One sleep suffices while the task has a rate; with a zero rate it keeps sleeping
        // max_pause until the context's dirty count is within the counter error or a fatal signal
        // arrives.
        if (task_ratelimit)
            break;
        if (gdtc.wb_dirty <= WB_STAT_ERROR)
            break;
        if (fatal_signal_pending(tsk))
            break;
    }

    // The flag is cleared only when the final round was not over the limit.
    if (!dirty_exceeded && wb->over_dirty_limit)
        wb->over_dirty_limit = 0;
    if (test_bit(WB_STATE_WRITEBACK_RUNNING, &wb->state))
        return;
    if (laptop_mode)
        return;
    // Background writeback is started on the way out if reclaimable pages exceed the domain
    // background threshold, unless it already runs or laptop mode holds writes back.
    if (nr_reclaimable > gdtc.bg_thresh)
        wb_start_background(wb);
}

struct backing_dev_info *mapping_bdi(struct address_space *mapping)
{
    // A mapping without a host uses the no-op device.
    return mapping->m_host ? inode_to_bdi(mapping->m_host) : &noop_backing_dev_info;
}

} // namespace

extern "C" {

// Gives the domain thresholds for current memory and tunables, without any context share.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    dirty_limits_ctl gdtc = {};
    gdtc.dirtyable = global_dirtyable_memory();
    domain_dirty_limits(&gdtc);
    *pbackground = gdtc.bg_thresh;
    *pdirty = gdtc.thresh;
}

bool node_dirty_ok(struct pglist_data *pgdat)
{
    unsigned long node_memory = node_dirtyable_memory(pgdat);
    unsigned long limit;
    unsigned long bytes = READ_ONCE(vm_dirty_bytes);
    // A byte limit is scaled to this node's share of dirtyable memory: 1000 pages of limit, 250
    // node pages and 1000 global give 250.
    if (bytes)
        limit = (unsigned long)div64_u64((u64)DIV_ROUND_UP(bytes, PAGE_SIZE) * node_memory,
                                         global_dirtyable_memory());
    else
        limit = (unsigned long)((u64)READ_ONCE(vm_dirty_ratio) * node_memory / 100);
    // Favoured tasks get a quarter more, so 250 becomes 312.
    if (throttle_favoured(current))
        limit += limit / 4;
    unsigned long nr = node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_UNSTABLE_NFS) +
                       node_page_state(pgdat, NR_WRITEBACK);
    // Dirty, unstable and writeback pages on the node all count against the limit.
    return nr <= limit;
}

// Exported form of __wb_calc_thresh: the context's share of a caller-given threshold.
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
    dirty_limits_ctl dtc = {};
    dtc.wb = wb;
    dtc.wb_writeouts = &wb->writeout_share;
    dtc.thresh = thresh;
    return __wb_calc_thresh(&dtc);
}

// Pages under writeback are left out here; the test is whether writeback still has dirty pages to
// work on, first domain-wide, then against the context's share of the background threshold.
bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
    dirty_limits_ctl gdtc = {};
    gdtc.wb = wb;
    gdtc.wb_writeouts = &wb->writeout_share;
    gdtc.dirtyable = global_dirtyable_memory();
    gdtc.dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
    domain_dirty_limits(&gdtc);
    if (gdtc.dirty > gdtc.bg_thresh)
        return true;
    return (unsigned long)wb_stat(wb, WB_STAT_RECLAIMABLE) > wb_calc_thresh(wb, gdtc.bg_thresh);
}

void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time)
{
    // No control state: only the write bandwidth is estimated, and the domain limit and rate limit
    // stay as they are.
    __wb_update_bandwidth(wb, nullptr, start_time);
}

// Called as each page finishes writeback; it counts the page and adds an event to this context's
// writeout fraction, capped by the device's max_share_frac.
void wb_writeout_inc(struct bdi_writeback *wb)
{
    unsigned long flags;
    // Interrupts stay off across the per-CPU updates and the test and arming of the period timer.
    local_irq_save(flags);
    __percpu_counter_add(&wb->stat[WB_STAT_WRITTEN], 1, WB_STAT_BATCH);
    struct wb_domain *dom = &global_wb_domain;
    __fprop_inc_percpu_max(&dom->writeouts, &wb->writeout_share, (int)wb->bdi->max_share_frac);
    // The first event after an idle spell starts a new period and arms the timer; writeout_period
    // stops it again when too few events remain.
    if (!unlikely(dom->period_end)) {
        dom->period_end = jiffies + PERIOD_JIFFIES;
        if (!dom->period_end)
            dom->period_end = 1;
        mod_timer(&dom->period_timer, dom->period_end);
    }
    local_irq_restore(flags);
}

int wb_domain_init(struct wb_domain *dom, gfp_t gfp)
{
    // Zeroing leaves period_end 0, the idle state that the first writeout leaves.
    memset(dom, 0, sizeof(*dom));
    spin_lock_init(&dom->lock);
    // The timer is deferrable and calls writeout_period with this domain; wb_writeout_inc arms it.
    init_timer_key(&dom->period_timer, TIMER_DEFERRABLE, nullptr, nullptr);
    dom->period_timer.function = writeout_period;
    dom->period_timer.data = reinterpret_cast<unsigned long>(dom);
    dom->dirty_limit_time = jiffies;
    return fprop_global_init(&dom->writeouts, gfp);
}

// Entry point after a task dirties pages: it calls balance_dirty_pages once the task has dirtied
// nr_dirtied_pause pages, or sooner when the context is over its limit or this CPU has seen many
// pages dirtied by all tasks.
void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    struct backing_dev_info *bdi = mapping_bdi(mapping);
    if (!bdi_cap_account_dirty(bdi))
        return;
    struct bdi_writeback *wb = &bdi->wb;
    struct task_struct *tsk = current;
    int ratelimit = (int)tsk->nr_dirtied_pause;
    if (wb->over_dirty_limit)
        ratelimit = min(ratelimit, 8);

    // The kernel does not preempt: this task stays on the CPU until it sleeps.
    int *p = this_cpu_ptr(&bdp_ratelimits);
    // A task already due to be throttled resets the CPU count; otherwise a CPU count past
    // ratelimit_pages forces this task in by setting the ratelimit to 0.
    if ((int)tsk->nr_dirtied >= ratelimit) {
        *p = 0;
    } else if (unlikely(*p >= ratelimit_pages)) {
        *p = 0;
        ratelimit = 0;
    }
    // Pages dirtied by tasks that exited before they were throttled.
    p = this_cpu_ptr(&dirty_throttle_leaks);
    // Leaked pages are taken only up to what the task still has room for before its ratelimit, so
    // taking them can bring it to the throttle point but never past.
    if (*p > 0 && (int)tsk->nr_dirtied < ratelimit) {
        int nr = min(*p, ratelimit - (int)tsk->nr_dirtied);
        *p -= nr;
        tsk->nr_dirtied += (unsigned int)nr;
    }

    if (unlikely((int)tsk->nr_dirtied >= ratelimit))
        balance_dirty_pages(wb, tsk->nr_dirtied);
}

// A task that exits between two throttling points leaves pages it dirtied
// unpaid for; the next dirtier on this CPU takes them over (above), so that
// short-lived writers cannot dirty memory past the limits between them.
void dirty_throttle_task_exit(struct task_struct *tsk)
{
    // A task that dirtied nothing leaves nothing to hand over.
    if (!tsk->nr_dirtied)
        return;
    // The exiting task is current and does not leave its CPU before this.
    *this_cpu_ptr(&dirty_throttle_leaks) += (int)tsk->nr_dirtied;
    tsk->nr_dirtied = 0;
}

// Resets the domain limit to the current threshold and gives each CPU 1/32 of the threshold over
// the online CPUs: 100000 pages on 4 CPUs give 781 pages.
void writeback_set_ratelimit(void)
{
    unsigned long background, thresh;
    global_dirty_limits(&background, &thresh);
    global_wb_domain.dirty_limit = thresh;
    unsigned long pages = thresh / (num_online_cpus() * 32);
    ratelimit_pages = pages < 16 ? 16 : (int)pages;
}

// Hotplug callback for CPUs coming and going, since ratelimit_pages depends on the CPU count.
static int page_writeback_cpu_online(unsigned int cpu)
{
    writeback_set_ratelimit();
    return 0;
}

// Rejects a minimum above the device's maximum, or one that would bring the sum of minimums to 100
// or more.
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        // Unsigned arithmetic wraps, so lowering works too: sum 10, old 5, new 2 give a delta of
        // -3 and a new sum of 7.
        unsigned int delta = min_ratio - bdi->min_ratio;
        if (bdi_min_ratio + delta < 100) {
            bdi_min_ratio += delta;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        // Ratio rescaled to parts of 1024 for the writeout fraction cap: 50 percent gives 512.
        bdi->max_share_frac = (max_ratio * 1024) / 100;
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

// ---------------------------------------------------------- laptop mode

void laptop_mode_timer_fn(unsigned long data)
{
    // Laptop-mode timer callback: once the delay after I/O expires, it starts writeback of all
    // current dirty and unstable pages if the device has write bandwidth and dirty I/O.
    auto *bdi = reinterpret_cast<struct backing_dev_info *>(data);
    long nr_pages = (long)(global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS));
    if (!atomic_long_read(&bdi->total_write_bw))
        return;
    rcu_read_lock();
    struct bdi_writeback *wb = &bdi->wb;
    if (test_bit(WB_STATE_HAS_DIRTY_IO, &wb->state)) {
        if (wb_start_writeback)
            wb_start_writeback(wb, nr_pages, true, 4);
        else
            call_missing("wb_start_writeback");
    }
    rcu_read_unlock();
}

void laptop_io_completion(struct backing_dev_info *info)
{
    // laptop_mode holds a delay in jiffies, set through proc_dointvec_jiffies; each completion
    // pushes the timer back by that delay.
    mod_timer(&info->laptop_timer, jiffies + (unsigned long)laptop_mode);
}

void laptop_sync_completion(void)
{
    // A sync has written everything, so each device's pending laptop timer is cancelled; the list
    // is walked under RCU.
    rcu_read_lock();
    struct backing_dev_info *bdi;
    list_for_each_entry_rcu(bdi, &bdi_list, list_link)
        del_timer(&bdi->laptop_timer);
    rcu_read_unlock();
}

// ---------------------------------------------------------- sysctl

int dirty_background_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    // A successful write makes the ratio the active setting by zeroing the byte form.
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

// The unsigned-long parser passes over a value out of its bounds without an
// error; a byte limit below its minimum must be refused, so the value is
// parsed aside and checked here.
static int bytes_parse(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // Reads go straight through; only writes need the bounds check below.
    if (!write)
        return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    auto *var = static_cast<unsigned long *>(table->data);
    unsigned long value = *var;
    // Parsing goes into a copy with its bounds removed, so the variable changes only after the
    // lower bound has been checked.
    struct ctl_table tmp = *table;
    tmp.data = &value;
    tmp.lower_bound = tmp.upper_bound = nullptr;
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (table->lower_bound && value < *static_cast<unsigned long *>(table->lower_bound))
        return -EINVAL;
    *var = value;
    return 0;
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    // Successful writes zero the ratio form so the byte value is used.
    int ret = bytes_parse(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

int dirty_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // Ratelimits are recomputed only when the value actually changes.
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        writeback_set_ratelimit();
        vm_dirty_bytes = 0;
    }
    return ret;
}

int dirty_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = bytes_parse(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        writeback_set_ratelimit();
        vm_dirty_ratio = 0;
    }
    return ret;
}

int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

// Read-only entry that always reads "0" once from offset zero; a later read, or a buffer shorter
// than the string with its terminator, reads nothing.
int pdflush_proc_obsolete(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    static const char kstr[] = "0\n";
    if (*ppos || *lenp < sizeof(kstr)) {
        *lenp = 0;
        return 0;
    }
    if (copy_to_user(buffer, kstr, sizeof(kstr)))
        return -EFAULT;
    printk_once(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->name);
    *lenp = 2;
    *ppos += *lenp;
    return 2;
}

// The ratio entries are bounded 0 to 100 by the int parser; the byte entries rely on bytes_parse
// for their lower bounds; the final empty entry ends the table.
static struct ctl_table vm_writeback_table[] = {
    {.name = "dirty_background_ratio", .data = &dirty_background_ratio, .max_len = sizeof(int), .mode = 0644,
     .handler = dirty_background_ratio_handler, .lower_bound = &zero_i, .upper_bound = &one_hundred},
    {.name = "dirty_background_bytes", .data = &dirty_background_bytes, .max_len = sizeof(unsigned long),
     .mode = 0644, .handler = dirty_background_bytes_handler, .lower_bound = &one_ul},
    {.name = "dirty_ratio", .data = &vm_dirty_ratio, .max_len = sizeof(int), .mode = 0644,
     .handler = dirty_ratio_handler, .lower_bound = &zero_i, .upper_bound = &one_hundred},
    {.name = "dirty_bytes", .data = &vm_dirty_bytes, .max_len = sizeof(unsigned long), .mode = 0644,
     .handler = dirty_bytes_handler, .lower_bound = &dirty_bytes_min},
    {.name = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .max_len = sizeof(int),
     .mode = 0644, .handler = dirty_writeback_centisecs_handler},
    {.name = "dirty_expire_centisecs", .data = &dirty_expire_interval, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .lower_bound = &zero_i},
    {.name = "nr_pdflush_threads", .mode = 0444, .handler = pdflush_proc_obsolete},
    {.name = "laptop_mode", .data = &laptop_mode, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_jiffies},
    {.name = "block_dump", .data = &block_dump, .max_len = sizeof(int), .mode = 0644,
     .handler = proc_dointvec, .lower_bound = &zero_i},
    {},
};

// A failed domain init stops boot; the two hotplug states recompute ratelimits when a CPU comes
// online and after one dies.
void page_writeback_init(void)
{
    BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
    (void)cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
    (void)cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
}

// The page cache starts before the sysctl tree: the entries join "vm" once
// it stands.  The handlers parse through the sysctl code; without it they
// have nowhere to live.
static int __init page_writeback_sysctl_init(void)
{
    // Every parser the table uses must exist before registering; otherwise the entries are
    // reported missing and boot continues.
    if (register_sysctl && proc_dointvec && proc_dointvec_minmax && proc_doulongvec_minmax &&
        proc_dointvec_jiffies) {
        if (!register_sysctl("vm", vm_writeback_table))
            return -ENOMEM;
    } else {
        call_missing("the vm write-back sysctl entries");
    }
    return 0;
}
late_initcall(page_writeback_sysctl_init);

// ---------------------------------------------------------- page states

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
    // Accounts one newly dirtied page: domain and zone counts, the context's reclaimable and
    // dirtied counts, and the task's and CPU's counters that drive throttling; devices without
    // dirty accounting are skipped.
    struct inode *inode = mapping->m_host;
    struct backing_dev_info *bdi = inode ? inode_to_bdi(inode) : &noop_backing_dev_info;
    if (!bdi_cap_account_dirty(bdi))
        return;
    struct bdi_writeback *wb = &bdi->wb;
    inc_node_page_state(page, NR_FILE_DIRTY);
    inc_zone_page_state(page, NR_ZONE_WRITE_PENDING);
    inc_node_page_state(page, NR_DIRTIED);
    wb_stat_mod(wb, WB_STAT_RECLAIMABLE, 1);
    wb_stat_mod(wb, WB_STAT_DIRTIED, 1);
    current->nr_dirtied++;
    unsigned long flags;
    // The per-CPU counter is raised with interrupts off so an interrupt on this CPU cannot
    // interleave its own update.
    local_irq_save(flags);
    (*this_cpu_ptr(&bdp_ratelimits))++;
    local_irq_restore(flags);
}

// Reverses the reclaimable accounting of account_page_dirtied; the dirtied totals stay, since
// those pages were dirtied.
void account_page_cleaned(struct page *page, struct address_space *mapping, struct bdi_writeback *wb)
{
    if (!mapping || !bdi_cap_account_dirty(wb->bdi))
        return;
    dec_node_page_state(page, NR_FILE_DIRTY);
    dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
    wb_stat_mod(wb, WB_STAT_RECLAIMABLE, -1);
}

// Undoes the dirtied counts that the re-dirtying in redirty_page_for_writepage adds, so a page put
// back unwritten is not counted twice toward the dirtying rate.
void account_page_redirty(struct page *page)
{
    struct address_space *mapping = page->mapping;
    if (!mapping || !bdi_cap_account_dirty(mapping_bdi(mapping)))
        return;
    current->nr_dirtied--;
    dec_node_page_state(page, NR_DIRTIED);
    wb_stat_mod(&mapping_bdi(mapping)->wb, WB_STAT_DIRTIED, -1);
}

// Only the flag changes: no tag, counts or inode, for mappings that do not write back; returns 1
// if this call set the flag.
int __set_page_dirty_no_writeback(struct page *page)
{
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int __set_page_dirty_nobuffers(struct page *page)
{
    // Only the caller that turns the flag on does the accounting and tagging.
    if (TestSetPageDirty(page))
        return 0;
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 1;
    unsigned long flags;
    spin_lock_irqsave(&mapping->m_tree_lock, flags);
    // Under the tree lock the page must still belong to this mapping; otherwise its tag would land
    // in the wrong tree.
    BUG_ON(page_mapping(page) != mapping);
    WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
    account_page_dirtied(page, mapping);
    radix_tree_tag_set(&mapping->m_pages, page_index(page), TAG_DIRTY);
    spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    // The inode is marked after the lock is dropped.
    if (mapping->m_host && __mark_inode_dirty)
        __mark_inode_dirty(mapping->m_host, IST_DIRTY_PAGES);
    return 1;
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
    // The page counts as skipped, and it is dirtied again so a later pass writes it.
    wbc->pages_skipped++;
    int ret = __set_page_dirty_nobuffers(page);
    account_page_redirty(page);
    return ret;
}

int set_page_dirty(struct page *page)
{
    // Flags live on the head page of a compound page.
    page = compound_head(page);
    struct address_space *mapping = page_mapping(page);
    if (likely(mapping)) {
        // A page headed for reclaim after writeback is dirty again, so the reclaim mark is
        // dropped.
        if (PageReclaim(page))
            ClearPageReclaim(page);
        // The mapping's own method comes first, then the buffer-head version if linked in, then
        // the plain one.
        int (*spd)(struct page *) = mapping->m_ops ? mapping->m_ops->set_page_dirty : nullptr;
        if (!spd)
            spd = __set_page_dirty_buffers ? __set_page_dirty_buffers : __set_page_dirty_nobuffers;
        return spd(page);
    }
    // Without a mapping only the flag is set.
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int set_page_dirty_lock(struct page *page)
{
    // The page lock keeps the mapping stable across set_page_dirty.
    lock_page(page);
    int ret = set_page_dirty(page);
    unlock_page(page);
    return ret;
}

void cancel_dirty_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    // Counts are reversed only if this call cleared the flag; without accounting the flag is just
    // cleared.
    if (mapping && bdi_cap_account_dirty(mapping_bdi(mapping))) {
        if (TestClearPageDirty(page))
            account_page_cleaned(page, mapping, &mapping_bdi(mapping)->wb);
    } else {
        ClearPageDirty(page);
    }
}

// Must be called with the page locked; returns 1 when the page was dirty, so the caller writes it,
// and reverses the dirty counts.
int clear_page_dirty_for_io(struct page *page)
{
    BUG_ON(!PageLocked(page));
    struct address_space *mapping = page_mapping(page);
    if (mapping && bdi_cap_account_dirty(mapping_bdi(mapping))) {
        // Move the dirt from the page tables to the page first, so that a
        // store through a mapping after the write faults and dirties again.
        if (page_mkclean(page))
            set_page_dirty(page);
        // The page stays tagged dirty in the tree; __test_set_page_writeback drops that tag once
        // writeback begins.
        if (TestClearPageDirty(page)) {
            dec_node_page_state(page, NR_FILE_DIRTY);
            dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
            wb_stat_mod(&mapping_bdi(mapping)->wb, WB_STAT_RECLAIMABLE, -1);
            return 1;
        }
        return 0;
    }
    return TestClearPageDirty(page);
}

// Mappings marked no-writeback-tags, and pages without a mapping, take only the flag and the node
// and zone counts.
static bool keeps_wb_tags(struct address_space *mapping)
{
    return mapping && !test_bit(MAPPING_NO_WB_TAGS, &mapping->m_flags);
}

// Returns the old writeback bit; only a page newly under writeback gets the tag, the counts and,
// for a mapping with no writeback pages so far, the inode mark.
int __test_set_page_writeback(struct page *page, bool keep_write)
{
    struct address_space *mapping = page_mapping(page);
    int ret;
    if (keeps_wb_tags(mapping)) {
        struct backing_dev_info *bdi = mapping_bdi(mapping);
        unsigned long flags;
        spin_lock_irqsave(&mapping->m_tree_lock, flags);
        ret = TestSetPageWriteback(page);
        if (!ret) {
            // Sampled before the tag is set, so it tells whether this is the first writeback page
            // of the mapping.
            bool on_wblist = radix_tree_tagged(&mapping->m_pages, TAG_WRITEBACK);
            radix_tree_tag_set(&mapping->m_pages, page_index(page), TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi))
                wb_stat_mod(&bdi->wb, WB_STAT_WRITEBACK, 1);
            if (mapping->m_host && !on_wblist && sb_mark_inode_writeback)
                sb_mark_inode_writeback(mapping->m_host);
        }
        // A page not dirty again since clear_page_dirty_for_io loses its dirty tag; without
        // keep_write its to-write tag goes too, so the tagged walk does not find it again.
        if (!PageDirty(page))
            radix_tree_tag_clear(&mapping->m_pages, page_index(page), TAG_DIRTY);
        if (!keep_write)
            radix_tree_tag_clear(&mapping->m_pages, page_index(page), TAG_TOWRITE);
        spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    } else {
        ret = TestSetPageWriteback(page);
    }
    if (!ret) {
        inc_node_page_state(page, NR_WRITEBACK);
        inc_zone_page_state(page, NR_ZONE_WRITE_PENDING);
    }
    return ret;
}

// Returns the old writeback bit; a page that was under writeback loses the tag and the count, and
// completes a writeout for the context's share.
int test_clear_page_writeback(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    int ret;
    if (keeps_wb_tags(mapping)) {
        struct backing_dev_info *bdi = mapping_bdi(mapping);
        unsigned long flags;
        spin_lock_irqsave(&mapping->m_tree_lock, flags);
        ret = TestClearPageWriteback(page);
        if (ret) {
            radix_tree_tag_clear(&mapping->m_pages, page_index(page), TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                wb_stat_mod(&bdi->wb, WB_STAT_WRITEBACK, -1);
                wb_writeout_inc(&bdi->wb);
            }
        }
        // Once no page of the mapping carries the writeback tag, the inode's writeback mark is
        // cleared; this is checked even when the bit was already clear.
        if (mapping->m_host && !radix_tree_tagged(&mapping->m_pages, TAG_WRITEBACK) && sb_clear_inode_writeback)
            sb_clear_inode_writeback(mapping->m_host);
        spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    } else {
        ret = TestClearPageWriteback(page);
    }
    if (ret) {
        dec_node_page_state(page, NR_WRITEBACK);
        dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
        inc_node_page_state(page, NR_WRITTEN);
    }
    return ret;
}

bool mapping_tagged(struct address_space *mapping, int tag)
{
    return radix_tree_tagged(&mapping->m_pages, (unsigned)tag);
}

// ---------------------------------------------------------- page writing

#define WRITEBACK_TAG_BATCH 4096

// Copies the dirty tag to the to-write tag for every page from start to end inclusive, so a walk
// over to-write pages sees only pages dirty at this moment.
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    unsigned long tagged = 0;
    struct radix_tree_iter iter;
    void **slot;
    spin_lock_irq(&mapping->m_tree_lock);
    radix_tree_for_each_tagged(slot, &mapping->m_pages, &iter, start, TAG_DIRTY) {
        if (iter.index > end)
            break;
        radix_tree_iter_tag_set(&mapping->m_pages, &iter, TAG_TOWRITE);
        tagged++;
        // Every 4096 tags the lock is dropped for a reschedule; the iterator must be resumed first
        // because the tree may change while unlocked.
        if ((tagged % WRITEBACK_TAG_BATCH) != 0)
            continue;
        slot = radix_tree_iter_resume(slot, &iter);
        spin_unlock_irq(&mapping->m_tree_lock);
        cond_resched();
        spin_lock_irq(&mapping->m_tree_lock);
    }
    spin_unlock_irq(&mapping->m_tree_lock);
}

// Walks a mapping's tagged pages and hands each one still dirty to writepage, returning the first
// error; a data-integrity walk waits on pages under writeback and ignores nr_to_write.
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
                      void *data)
{
    int ret = 0;
    bool done = false;
    struct pagevec pvec;
    pgoff_t index, end, done_index, writeback_index = 0;
    bool cycled, range_whole = false;
    unsigned tag;

    pagevec_init(&pvec, 0);
    // A cyclic walk starts where the last one stopped and goes round to that point; one starting
    // at index 0 needs no second round.
    if (wbc->range_cyclic) {
        writeback_index = mapping->m_writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = (pgoff_t)-1;
    } else {
        index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
        end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
        if (wbc->range_start == 0 && wbc->range_end == WHOLE_FILE_END)
            range_whole = true;
        cycled = true;
    }
    bool integrity = wbc->sync_mode == WB_SYNC_ALL;
    // Integrity and tagged walks follow the to-write snapshot, so pages dirtied during the walk
    // are not chased and the walk ends.
    tag = (integrity || wbc->tagged_writepages) ? TAG_TOWRITE : TAG_DIRTY;

retry:
    if (integrity || wbc->tagged_writepages)
        tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && index <= end) {
        unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                         (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1);
        if (nr == 0)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end) {
                done = true;
                break;
            }
            done_index = page->index;
            lock_page(page);
            // A page truncated or cleaned while this walk waited for its lock is skipped.
            if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
                unlock_page(page);
                continue;
            }
            if (PageWriteback(page)) {
                if (!integrity) {
                    unlock_page(page);
                    continue;
                }
                wait_on_page_writeback(page);
            }
            // writepage receives the page locked; a page cleaned meanwhile is skipped.
            if (!clear_page_dirty_for_io(page)) {
                unlock_page(page);
                continue;
            }
            int err = writepage(page, wbc, data);
            if (unlikely(err)) {
                // ACTIVATE means writepage left the page locked and unwritten; it is unlocked here
                // and not treated as an error.
                if (err == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(page);
                    err = 0;
                } else {
                    // The next cyclic walk resumes after the failed page.
                    done_index = page->index + 1;
                    done = true;
                    ret = err;
                    break;
                }
            }
            // Budget runs out only for non-integrity walks; an integrity walk writes every tagged
            // page.
            if (--wbc->nr_to_write <= 0 && !integrity) {
                done = true;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
        if (index == 0)
            break; // the lookup wrapped past the top index
    }
    if (!cycled && !done) {
        // The pass began mid-file: go round once from the start.
        cycled = true;
        index = 0;
        // The second round runs from the start up to where the first began.
        end = writeback_index - 1;
        goto retry;
    }
    // Where to resume is kept for cyclic walks, and for whole-file walks that stopped with budget
    // left.
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->m_writeback_index = done_index;
    return ret;
}

// Adapter for write_cache_pages: calls the mapping's writepage and records errors on the mapping,
// ENOSPC apart from all others.
static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    auto *mapping = static_cast<struct address_space *>(data);
    int ret = mapping->m_ops->writepage(page, wbc);
    if (ret < 0) {
        if (ret == -ENOSPC)
            set_bit(MAPPING_ENOSPC, &mapping->m_flags);
        else
            set_bit(MAPPING_EIO, &mapping->m_flags);
    }
    return ret;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    // A mapping with no writepage method writes nothing and reports success.
    if (!mapping->m_ops || !mapping->m_ops->writepage)
        return 0;
    return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    // No budget means nothing to do; otherwise the mapping's own writepages method is used if it
    // has one.
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->m_ops && mapping->m_ops->writepages)
        return mapping->m_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

// Writes one locked page with integrity semantics; the page is unlocked here if already clean,
// otherwise writepage takes the lock.
int write_one_page(struct page *page, int wait)
{
    struct address_space *mapping = page->mapping;
    BUG_ON(!PageLocked(page));
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    if (wait)
        wait_on_page_writeback(page);
    if (!clear_page_dirty_for_io(page)) {
        unlock_page(page);
        return 0;
    }
    // The extra reference keeps the page alive across writepage and the wait for it.
    get_page(page);
    int ret = mapping->m_ops->writepage(page, &wbc);
    // Only a waiting caller learns of an I/O error, through the page's error flag after writeback
    // completes.
    if (ret == 0 && wait) {
        wait_on_page_writeback(page);
        if (PageError(page))
            ret = -EIO;
    }
    put_page(page);
    return ret;
}

void wait_for_stable_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    // Devices that need stable pages during writes make a writer wait until the page's writeback
    // ends; others go on at once.
    if (mapping && (mapping_bdi(mapping)->capabilities & BDI_CAP_STABLE_WRITES))
        wait_on_page_writeback(page);
}

} // extern "C"
