// The kernel half of the NTP clock model: the PLL/FLL on the daemon's
// offsets, the adjtime slew, leap seconds, the growing error estimate and
// the periodic copy of the time into the persistent clock.  All of it
// collapses into one number per tick, the tick length, which the
// timekeeper steers towards.  State changes only under timekeeper_lock.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kstrtox.h>
#include <karvo/math64.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>
#include <karvo/workqueue.h>

extern "C" {
// Declared weak so that its address is null when nothing defines it; queue_sync_cmos tests that
// address before it queues anything.
extern struct workqueue_struct *system_power_efficient_wq __weak;
}

namespace {

// Leap-second state, moved on only by second_overflow: TIME_OK, then TIME_INS or TIME_DEL, then
// TIME_OOP (insertion only), then TIME_WAIT, then back to TIME_OK.
int time_state = TIME_OK;
// STA_ flags. The clock starts unsynchronised until a caller clears STA_UNSYNC through ADJ_STATUS.
int time_status = STA_UNSYNC;
// Phase offset still to be slewed, in scaled units per NTP interval; second_overflow moves a
// fraction of it into tick_length on each call.
s64 time_offset;
// PLL time constant, kept within 0..MAXTC. Each step up lowers the PLL gain and slows the drain of
// time_offset.
long time_constant = 2;
// Grows on every second_overflow call; reaching NTP_PHASE_LIMIT marks the clock unsynchronised.
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
// Scaled frequency correction, always clamped to ±MAXFREQ_SCALED before it is stored.
s64 time_freq;
// Second of the last PLL offset update; ntp_update_offset measures its interval from here.
time64_t time_reftime;
// Remaining adjtime slew; second_overflow takes at most 500 of it per call.
long time_adjust;
s64 ntp_tick_adj;
u64 tick_length;
u64 tick_length_base;
// TIME64_MAX means no leap is pending.
time64_t ntp_next_leap_sec = TIME64_MAX;

// Magnitude shifts: a negative value is rounded toward zero.
inline s64 shift_right(s64 v, int s)
{
    // Example: -5 gives -2 here, where a plain arithmetic shift would give -3.
    return v < 0 ? -((-v) >> s) : v >> s;
}

inline s64 clamp_s64(s64 v, s64 lo, s64 hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

void ntp_update_frequency(void)
{
    // With the default tick_usec of USEC_PER_SEC / USER_HZ, this product is exactly NSEC_PER_SEC,
    // i.e. one second in nanoseconds, before the shift.
    u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
    second_length += (u64)ntp_tick_adj;
    second_length += (u64)time_freq;
    tick_nsec = (unsigned long)(div_u64(second_length, HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
    // tick_length is shifted by the change in base, not reset, so the offset and slew parts
    // already added to it survive. If the base rises by 3, tick_length also rises by 3.
    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

// The FLL's share of the frequency update, for long update intervals.
s64 ntp_update_offset_fll(s64 offset64, long secs)
{
    // STA_MODE is cleared first and set again only when the FLL actually contributes.
    time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    // Below MINSEC the FLL adds nothing. Up to MAXSEC it adds nothing unless STA_FLL asks for it.
    if (!(time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    time_status |= STA_MODE;
    // Offset divided by the interval, i.e. a frequency error, scaled by NTP_SCALE_SHIFT -
    // SHIFT_FLL.
    return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

void ntp_update_offset(long offset, const struct timespec64 *now)
{
    // Offsets are ignored unless the PLL is enabled.
    if (!(time_status & STA_PLL))
        return;
    // Microsecond offsets are clamped to ±1 s before conversion to nanoseconds.
    if (!(time_status & STA_NANO)) {
        offset = (long)clamp_s64(offset, -USEC_PER_SEC, USEC_PER_SEC);
        offset *= NSEC_PER_USEC;
    }
    offset = (long)clamp_s64(offset, -MAXPHASE, MAXPHASE);

    // The interval since the last update, as the daemon's 32-bit view of it.
    long secs = (long)(s32)(now->tv_sec - time_reftime);
    // With secs at 0 the PLL frequency term is 0, so the frequency is held.
    if (time_status & STA_FREQHOLD)
        secs = 0;
    // Updated even under STA_FREQHOLD, so the next interval is measured from now.
    time_reftime = now->tv_sec;

    s64 offset64 = offset;
    s64 freq_adj = ntp_update_offset_fll(offset64, secs);
    // The interval is capped at 2^(SHIFT_PLL+1+time_constant), which caps the PLL frequency step
    // after a long gap.
    if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
        secs = 1L << (SHIFT_PLL + 1 + time_constant);
    // Each step of time_constant raises this divisor fourfold, because it appears twice in the
    // shift.
    freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
    freq_adj = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    time_freq = freq_adj;
    // The whole offset is replaced, not added to; second_overflow then drains it.
    time_offset = div_s64(offset64 << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

void process_adj_status(const struct timex *txc, const struct timespec64 *ts)
{
    // Turning the PLL off resets the leap machine, marks the clock unsynchronised and drops any
    // pending leap.
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        ntp_next_leap_sec = TIME64_MAX;
    }
    // Turning the PLL on restarts the interval, so the first offset update does not see the time
    // since some stale reftime.
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = ts->tv_sec;
    // Read-only bits keep their kernel values; every other bit comes from the caller.
    time_status &= STA_RONLY;
    time_status |= txc->status & ~STA_RONLY;
}

void process_adjtimex_modes(const struct timex *txc, const struct timespec64 *ts, s32 *time_tai)
{
    // Status comes first, so a new STA_PLL takes effect for the ADJ_OFFSET handled below.
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc, ts);
    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        time_freq = (s64)txc->freq * PPM_SCALE;
        time_freq = clamp_s64(time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = txc->maxerror;
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = txc->esterror;
    if (txc->modes & ADJ_TIMECONST) {
        long c = txc->constant;
        // In microsecond mode the constant is taken as 4 smaller than the kernel's scale.
        if (!(time_status & STA_NANO))
            c += 4;
        time_constant = (long)clamp_s64(c, 0, MAXTC);
    }
    // Under ADJ_TAI the constant field carries the TAI offset; zero or negative values are
    // ignored.
    if ((txc->modes & ADJ_TAI) && txc->constant > 0)
        *time_tai = txc->constant;
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset, ts);
    if (txc->modes & ADJ_TICK)
        tick_usec = (unsigned long)txc->tick;
    // ADJ_OFFSET changes time_freq, so it too needs the base recomputed.
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

// ------------------------------------------------------------ RTC sync

void sync_cmos_clock(struct work_struct *work);
struct delayed_work sync_cmos_work;
// Guards the one-time INIT_DEFERRABLE_WORK on the first queueing.
bool sync_cmos_ready;

void queue_sync_cmos(unsigned long delay)
{
    // Without the workqueue function or queue, the sync is reported missing and never runs.
    if (!queue_delayed_work_on || !&system_power_efficient_wq) {
        call_missing("queue_delayed_work_on: the persistent-clock sync");
        return;
    }
    if (!sync_cmos_ready) {
        INIT_DEFERRABLE_WORK(&sync_cmos_work, sync_cmos_clock);
        sync_cmos_ready = true;
    }
    queue_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq, &sync_cmos_work, delay);
}

void sync_cmos_clock(struct work_struct *)
{
    // The chain stops while the clock is unsynchronised and starts again
    // at the next adjtimex.
    if (time_status & STA_UNSYNC)
        return;
    struct timespec64 now;
    getnstimeofday64(&now);
    int fail = 1;
    long half = NSEC_PER_SEC / 2;
    long off = now.tv_nsec - half;
    // The clock is written only when the time is within five ticks of a half second.
    if ((off < 0 ? -off : off) <= (long)(tick_nsec * 5)) {
        struct timespec64 adjust = now;
        // A persistent clock kept in local time gets the timezone offset applied first.
        if (persistent_clock_is_local)
            adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
        fail = update_persistent_clock64(adjust);
        // No writable clock is as good as a written one: try again in
        // eleven minutes, not in a second.
        if (fail == -ENODEV)
            fail = 0;
    }
    struct timespec64 next;
    // Aims the next run at the coming half second, half a tick early. Example: at tv_nsec 0.7e9
    // this is negative, so it becomes 0.8e9 minus half a tick; with 659 s on success, that is
    // about 660 s ahead.
    next.tv_nsec = (s32)(half - now.tv_nsec - (TICK_NSEC / 2));
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    // On failure the sync retries at the next half second rather than after eleven minutes.
    next.tv_sec = fail ? 0 : 659;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    queue_sync_cmos(timespec64_to_jiffies(&next));
}

int __init ntp_tick_adj_setup(char *str)
{
    long long v;
    // A string that does not parse leaves the adjustment unchanged; returning 1 marks the option
    // as consumed either way.
    if (!kstrtoll(str, 0, &v))
        ntp_tick_adj = (s64)((u64)v << NTP_SCALE_SHIFT);
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

} // namespace

extern "C" {

unsigned long tick_usec = USEC_PER_SEC / USER_HZ;
unsigned long tick_nsec;

void ntp_clear(void)
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    // The base is recomputed first; tick_length then drops any offset or slew left in it.
    ntp_update_frequency();
    tick_length = tick_length_base;
    time_offset = 0;
    ntp_next_leap_sec = TIME64_MAX;
}

void ntp_init(void)
{
    ntp_clear();
}

u64 ntp_tick_length(void)
{
    return tick_length;
}

ktime_t ntp_get_next_leap(void)
{
    // Only a pending insertion is reported; a pending deletion gives KTIME_MAX.
    if (time_state == TIME_INS && (time_status & STA_INS))
        return ktime_set(ntp_next_leap_sec, 0);
    return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS) {
            time_state = TIME_INS;
            // The next midnight after secs. Example: secs 100 gives 86400.
            ntp_next_leap_sec = secs + 86400 - secs % 86400;
        } else if (time_status & STA_DEL) {
            time_state = TIME_DEL;
            // The second before midnight. Example: secs 100 gives 86400 + 100 - 101 = 86399.
            ntp_next_leap_sec = secs + 86400 - (secs + 1) % 86400;
        }
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            ntp_next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == ntp_next_leap_sec) {
            // Returns -1 as the inserted second begins; a deletion returns +1.
            leap = -1;
            time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            ntp_next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == ntp_next_leap_sec) {
            leap = 1;
            ntp_next_leap_sec = TIME64_MAX;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    // After the inserted second the state waits in TIME_WAIT until the caller clears both STA_INS
    // and STA_DEL.
    case TIME_OOP:
        ntp_next_leap_sec = TIME64_MAX;
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    time_maxerror += MAXFREQ / NSEC_PER_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    // The fraction 2^-(SHIFT_PLL+time_constant) of the remaining offset goes into this second.
    // Example: with a shift of 4, offset 160 gives delta 10 and leaves 150.
    s64 delta = shift_right(time_offset, SHIFT_PLL + (int)time_constant);
    time_offset -= delta;
    tick_length = tick_length_base + (u64)delta;

    // The slew moves at most 500 per call. Example: 1200 goes to 700, then 200, then 0.
    if (time_adjust > 500) {
        time_adjust -= 500;
        tick_length += (u64)500 << NTP_SCALE_SHIFT;
    } else if (time_adjust < -500) {
        time_adjust += 500;
        tick_length -= (u64)500 << NTP_SCALE_SHIFT;
    } else {
        tick_length += (u64)((s64)time_adjust << NTP_SCALE_SHIFT);
        time_adjust = 0;
    }
    return leap;
}

int ntp_validate_timex(struct timex *txc)
{
    // An adjtime call must carry ADJ_OFFSET; a read-only query needs no capability.
    if (txc->modes & ADJ_ADJTIME) {
        if (!(txc->modes & ADJ_OFFSET))
            return -EINVAL;
        if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        // The tick may differ from the nominal 1000000 / USER_HZ by no more than 10%.
        if ((txc->modes & ADJ_TICK) &&
            (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }
    if (txc->modes & ADJ_SETOFFSET) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        // tv_usec holds nanoseconds when ADJ_NANO is set.
        u32 sub = (u32)txc->time.tv_usec;
        if (txc->modes & ADJ_NANO) {
            if (sub >= NSEC_PER_SEC)
                return -EINVAL;
        } else if (sub >= USEC_PER_SEC) {
            return -EINVAL;
        }
    }
    return 0;
}

int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai)
{
    int result;
    if (txc->modes & ADJ_ADJTIME) {
        // An adjtime call returns the slew that was still pending, in offset.
        long save_adjust = time_adjust;
        if (!(txc->modes & ADJ_OFFSET_READONLY)) {
            time_adjust = txc->offset;
            ntp_update_frequency();
        }
        txc->offset = (s32)save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, ts, time_tai);
        // Converts the per-interval scaled offset back to a total in nanoseconds, then to
        // microseconds unless in nano mode.
        s64 off = shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            off = off / NSEC_PER_USEC;
        txc->offset = (s32)off;
    }

    result = time_state;
    // An unsynchronised clock or clock error reports TIME_ERROR whatever the leap state.
    if (time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    txc->freq = (s32)shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
    txc->maxerror = (s32)time_maxerror;
    txc->esterror = (s32)time_esterror;
    txc->status = time_status;
    txc->constant = (s32)time_constant;
    // Fixed values: the fields below report no PPS statistics.
    txc->precision = 1;
    txc->tolerance = (s32)(MAXFREQ_SCALED / PPM_SCALE);
    txc->tick = (s32)tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = 0;
    txc->jitter = 0;
    txc->shift = 0;
    txc->stabil = 0;
    txc->jitcnt = 0;
    txc->calcnt = 0;
    txc->errcnt = 0;
    txc->stbcnt = 0;
    txc->time.tv_sec = (s32)ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & STA_NANO))
        txc->time.tv_usec /= NSEC_PER_USEC;

    // Between the true midnight and the tick that applies a pending leap,
    // the caller already sees the leap.
    if (ts->tv_sec >= ntp_next_leap_sec) {
        // A pending insertion past midnight is shown as 23:59:60: one second earlier, with TAI one
        // higher.
        if (time_state == TIME_INS && (time_status & STA_INS)) {
            result = TIME_OOP;
            txc->tai++;
            txc->time.tv_sec--;
        } else if (time_state == TIME_DEL && (time_status & STA_DEL)) {
            result = TIME_WAIT;
            txc->tai--;
            txc->time.tv_sec++;
        } else if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec) {
            result = TIME_WAIT;
        }
    }
    return result;
}

void ntp_notify_cmos_timer(void)
{
    // Runs the sync at once, which restarts a chain that stopped while the clock was
    // unsynchronised.
    queue_sync_cmos(0);
}

} // extern "C"
