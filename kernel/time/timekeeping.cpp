// The timekeeper: one record that says, for a reference counter value, what
// each clock read then and how fast it advances.  Readers add the scaled
// counter delta under a sequence count; the tick folds elapsed cycles into
// the record in whole 1 ms intervals and steers the multiplier towards the
// rate NTP asks for.
//
// Lock order: clocksource_mutex, then the machine-wide stop of a clock
// change, then timekeeper_lock.  jiffies_lock is released before
// timekeeper_lock is taken.
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/clockchips.h>
#include <karvo/clocksource.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/math64.h>
#include <karvo/notifier.h>
#include <karvo/printk.h>
#include <karvo/sched_core.h>
#include <karvo/spinlock.h>
#include <karvo/stop_machine.h>
#include <karvo/string.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>

#include "timekeeping_internal.h"

struct module;

extern "C" {
// These are weak and may be absent; module_pin and module_unpin test the symbols before calling
// them.
bool try_module_get(struct module *m) __weak;
void module_put(struct module *m) __weak;
}

extern "C" {

// tk_core pairs the live timekeeper with the seqcount that readers retry on. shadow_timekeeper is
// where update_wall_time accumulates before it copies the result into tk_core inside a short write
// section.
struct tk_core_t tk_core;
struct timekeeper shadow_timekeeper;
// Serializes the writers of tk_core and the shadow. Readers take no lock and rely on tk_core.seq.
DEFINE_RAW_SPINLOCK(timekeeper_lock);
// Set under the lock by timekeeping_suspend and cleared by timekeeping_resume. While it is set,
// update_wall_time does nothing and several readers warn.
int timekeeping_suspended;
// Set when the first time zone given without a time moves wall time from local time to UTC.
int persistent_clock_is_local;

// Two-copy latches for readers in any context, even inside a writer: the
// copy being written is never the one read.  Boot time's offset rides in
// the mono latch so that it is read whole on this 32-bit machine.
struct tk_fast tk_fast_mono;
struct tk_fast tk_fast_raw;

} // extern "C"

namespace {

RAW_NOTIFIER_HEAD(pvclock_gtod_chain);
// Set once a persistent-clock read returns a nonzero time, at init or at suspend. Nothing here
// clears it.
bool persistent_clock_exists;

// Suspend state.
struct timespec64 timekeeping_suspend_time;
// Wall time minus persistent time, as of the last suspend at which that difference moved by two
// seconds or more.
struct timespec64 old_delta;
bool sleeptime_injected;
// The mono counter value read when the fast latches were halted. dummy_clock_read returns it, so
// fast readers see a zero delta.
u64 cycles_at_suspend;
// One scratch copy serves both latches, because update_fast_timekeeper copies it into the latch
// before it is reused.
struct tk_read_base tkr_dummy;

bool module_pin(struct module *owner)
{
    // Built-in clock sources have no module to pin.
    if (!owner)
        return true;
    // False when the module code is not linked in or refuses the reference.
    return try_module_get && try_module_get(owner);
}

void module_unpin(struct module *owner)
{
    if (owner && module_put)
        module_put(owner);
}

inline u64 tk_clock_read(const struct tk_read_base *tkr)
{
    return tkr->read(tkr->clock);
}

inline u64 timekeeping_get_ns_at(const struct tk_read_base *tkr, u64 cycles)
{
    // The mask keeps the delta right across a wrap of a counter narrower than 64 bits: with a
    // 16-bit mask, cycle_last 0xFFF0 and cycles 0x0010 give 0x20. xtime_nsec is added before the
    // shift, so its fraction of a nanosecond is kept.
    u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
    return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

inline u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
    return timekeeping_get_ns_at(tkr, tk_clock_read(tkr));
}

inline struct timespec64 tk_xtime(const struct timekeeper *tk)
{
    struct timespec64 ts;
    ts.tv_sec = (s64)tk->xtime_sec;
    // The fraction below one nanosecond is dropped.
    ts.tv_nsec = (s32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
    return ts;
}

void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
    tk->xtime_sec = (u64)ts->tv_sec;
    // Any stored fraction of a nanosecond is cleared.
    tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
    tk->xtime_sec += (u64)ts->tv_sec;
    tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
    // Carries whole seconds out of the shifted nanoseconds.
    while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
        tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
        tk->xtime_sec++;
    }
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
    // offs_real must still mirror the old value; a mismatch means someone
    // changed one without the other.
    struct timespec64 old = tk->wall_to_monotonic;
    struct timespec64 neg;
    set_normalized_timespec64(&neg, -old.tv_sec, -(s64)old.tv_nsec);
    WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(neg));
    // offs_real is kept as the negation of wall_to_monotonic, and offs_tai as offs_real plus
    // tai_offset seconds.
    tk->wall_to_monotonic = wtm;
    set_normalized_timespec64(&neg, -wtm.tv_sec, -(s64)wtm.tv_nsec);
    tk->offs_real = timespec64_to_ktime(neg);
    tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

void tk_update_leap_state(struct timekeeper *tk)
{
    tk->next_leap_ktime = ntp_get_next_leap();
    // The value is shifted by offs_real onto the monotonic scale that ktime_get_update_offsets_now
    // compares with; KTIME_MAX is kept as it is.
    if (tk->next_leap_ktime != KTIME_MAX)
        tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

void tk_update_ktime_data(struct timekeeper *tk)
{
    u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
    u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;
    // base is monotonic time at cycle_last without xtime_nsec; readers add that through
    // timekeeping_get_ns.
    tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);
    // The coarse monotonic seconds round up when the nanoseconds of the
    // last update carry.
    nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
    // Example: xtime_sec 100, wall_to_monotonic of -90 s plus 600000000 ns, and xtime 500000000 ns
    // give seconds 10 and a nanosecond sum of 1100000000, so ktime_sec is 11.
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->ktime_sec = (u32)seconds;
    // The raw base is raw_time whole, since tk_setup_internals sets tkr_raw.xtime_nsec to 0.
    tk->tkr_raw.base = timespec64_to_ktime(tk->raw_time);
}

void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf, ktime_t offs_boot)
{
    smp_wmb();
    // The first increment makes the sequence odd, which sends fast_ns to base[1] while base[0] is
    // rewritten. The second makes it even, which sends readers to base[0] while base[1] catches
    // up. A reader whose sequence changed retries.
    WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
    smp_wmb();
    tkf->base[0] = *tkr;
    tkf->offs_boot[0] = offs_boot;
    smp_wmb();
    WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
    smp_wmb();
    tkf->base[1] = tkf->base[0];
    tkf->offs_boot[1] = offs_boot;
}

// The reader's clock-read operation while suspended: time stands still.
u64 dummy_clock_read(struct clocksource *)
{
    return cycles_at_suspend;
}

void halt_fast_timekeeper(struct timekeeper *tk)
{
    const struct tk_read_base *tkr = &tk->tkr_mono;
    memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
    // Read once from the mono clock; the raw copy reuses the value. Both cycle_last fields were
    // set equal by timekeeping_forward_now before this in timekeeping_suspend.
    cycles_at_suspend = tk_clock_read(tkr);
    tkr_dummy.read = dummy_clock_read;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_mono, tk->offs_boot);

    tkr = &tk->tkr_raw;
    memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
    tkr_dummy.read = dummy_clock_read;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_raw, tk->offs_boot);
}

void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
    if (action & TK_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    // Derived fields come first, then the vsyscall copy, the notifiers and the fast latches, which
    // all read them.
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    if (update_vsyscall)
        update_vsyscall(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
    update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono, tk->offs_boot);
    update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw, tk->offs_boot);
    // Bumping clock_was_set_seq is what makes ktime_get_update_offsets_now hand out fresh offsets.
    if (action & TK_CLOCK_WAS_SET)
        tk->clock_was_set_seq++;
    // Always last: the shadow takes the finished record.
    if (action & TK_MIRROR)
        memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
    // ktime_get_snapshot reports this count with each snapshot.
    ++tk->cs_was_changed_seq;
    struct clocksource *old_clock = tk->tkr_mono.clock;
    tk->tkr_mono.clock = clock;
    tk->tkr_mono.read = clock->read;
    tk->tkr_mono.mask = clock->mask;
    // Both readers restart from this counter value, so the caller must already have forwarded the
    // elapsed cycles.
    tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
    tk->tkr_raw.clock = clock;
    tk->tkr_raw.read = clock->read;
    tk->tkr_raw.mask = clock->mask;
    tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

    u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
    // Cycles per NTP interval, rounded to the nearest. Example: if one cycle is 1000 ns (mult =
    // 1000 << shift) and NTP_INTERVAL_LENGTH is 1000000 ns, interval is 1000 cycles. A zero is
    // raised to 1 so that accumulation can make progress.
    u64 interval = div_u64(ntpinterval + clock->mult / 2, clock->mult);
    if (interval == 0)
        interval = 1;
    tk->cycle_interval = interval;
    tk->xtime_interval = interval * clock->mult;
    // The shifted nanoseconds lost to that rounding in each interval; logarithmic_accumulation and
    // timekeeping_freqadjust book them into ntp_error.
    tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
    tk->raw_interval = (u32)((interval * clock->mult) >> clock->shift);

    if (old_clock) {
        // xtime_nsec is rescaled to the new shift so that its value in nanoseconds carries over.
        int shift_change = (int)clock->shift - (int)old_clock->shift;
        if (shift_change < 0)
            tk->tkr_mono.xtime_nsec >>= -shift_change;
        else
            tk->tkr_mono.xtime_nsec <<= shift_change;
    }
    tk->tkr_raw.xtime_nsec = 0;
    tk->tkr_mono.shift = clock->shift;
    tk->tkr_raw.shift = clock->shift;

    tk->ntp_error = 0;
    // ntp_error and ntp_tick are held at NTP_SCALE_SHIFT; this shift turns clock-shifted
    // nanoseconds into that scale.
    tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
    tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
    tk->tkr_mono.mult = clock->mult;
    tk->tkr_raw.mult = clock->mult;
    tk->ntp_err_mult = 0;
}

void timespec64_add_ns(struct timespec64 *ts, u64 ns)
{
    u32 rem;
    // Carries whole seconds, so tv_nsec ends below NSEC_PER_SEC.
    ts->tv_sec += (s64)div_u64_rem((u64)ts->tv_nsec + ns, NSEC_PER_SEC, &rem);
    ts->tv_nsec = (s32)rem;
}

// Everything the counter ran since the last update goes into the record,
// so that a writer can change it from "now".
void timekeeping_forward_now(struct timekeeper *tk)
{
    // This must run before a writer changes the clock, mult or time, so that cycles already
    // elapsed are counted at the old rate. The cycle_last fields of both readers move together,
    // and raw_time takes the same delta.
    u64 cycle_now = tk_clock_read(&tk->tkr_mono);
    u64 delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
    tk->tkr_mono.cycle_last = cycle_now;
    tk->tkr_raw.cycle_last = cycle_now;
    tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
    while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
        tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
        tk->xtime_sec++;
    }
    timespec64_add_ns(&tk->raw_time, (delta * tk->tkr_raw.mult) >> tk->tkr_raw.shift);
}

// Whole seconds out of xtime_nsec, with NTP's leap second on the way.
unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
    u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
    unsigned int clock_set = 0;
    while (tk->tkr_mono.xtime_nsec >= nsecps) {
        tk->tkr_mono.xtime_nsec -= nsecps;
        tk->xtime_sec++;
        // second_overflow is called once per whole second. A nonzero leap moves xtime_sec and
        // wall_to_monotonic by opposite amounts, so monotonic time is unchanged, and tai_offset
        // moves against xtime, so TAI is unchanged too.
        int leap = second_overflow((time64_t)tk->xtime_sec);
        if (unlikely(leap)) {
            tk->xtime_sec += (u64)(s64)leap;
            struct timespec64 ts;
            ts.tv_sec = leap;
            ts.tv_nsec = 0;
            tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
            tk->tai_offset -= leap;
            tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
            clock_set = TK_CLOCK_WAS_SET;
        }
    }
    return clock_set;
}

u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
    // One chunk of 2^shift intervals is consumed if offset holds it; otherwise offset comes back
    // untouched. Example: interval 1000 and shift 3 make a chunk of 8000 cycles, and offset 9500
    // returns 1500.
    u64 interval = tk->cycle_interval << shift;
    if (offset < interval)
        return offset;
    offset -= interval;
    tk->tkr_mono.cycle_last += interval;
    tk->tkr_raw.cycle_last += interval;

    tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);

    // Raw time adds raw_interval nanoseconds per interval and carries into seconds.
    u64 raw_nsecs = ((u64)tk->raw_interval << shift) + (u64)tk->raw_time.tv_nsec;
    if (raw_nsecs >= NSEC_PER_SEC) {
        u32 rem;
        tk->raw_time.tv_sec += (s64)div_u64_rem(raw_nsecs, NSEC_PER_SEC, &rem);
        raw_nsecs = rem;
    }
    tk->raw_time.tv_nsec = (s32)raw_nsecs;

    // ntp_error gains what NTP wanted for the chunk minus what the clock added, remainder
    // included, both at NTP scale.
    tk->ntp_error += (s64)(tk->ntp_tick << shift);
    tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
    return offset;
}

void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, bool negative, int adj_scale)
{
    s64 interval = (s64)tk->cycle_interval;
    s32 mult_adj = 1;
    if (negative) {
        mult_adj = -mult_adj;
        interval = -interval;
        offset = -offset;
    }
    // The step is 2^adj_scale units of mult, and the interval and the pending offset are scaled
    // the same way.
    mult_adj = (s32)((u32)mult_adj << adj_scale);
    interval = (s64)((u64)interval << adj_scale);
    offset = (s64)((u64)offset << adj_scale);

    // A step that would wrap mult is refused with a warning.
    if (mult_adj > 0 && tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj) {
        WARN_ON_ONCE(1);
        return;
    }
    tk->tkr_mono.mult += (u32)mult_adj;
    tk->xtime_interval += (u64)interval;
    // The offset cycles not yet accumulated will be counted at the new mult. Subtracting offset
    // times the step now keeps the current time from jumping, and ntp_error takes the net change.
    tk->tkr_mono.xtime_nsec -= (u64)offset;
    tk->ntp_error -= (s64)((u64)(interval - offset) << tk->ntp_error_shift);
}

void timekeeping_freqadjust(struct timekeeper *tk, s64 offset)
{
    s64 interval = (s64)tk->cycle_interval;
    s64 xinterval = (s64)tk->xtime_interval;
    if (tk->ntp_err_mult)
        xinterval -= (s64)tk->cycle_interval;
    tk->ntp_tick = ntp_tick_length();
    // tick_error is NTP's wanted length of one interval minus what one interval adds, with the
    // ntp_err_mult step removed. A value in [0, interval] is within one mult step, so nothing
    // changes.
    s64 tick_error = (s64)(ntp_tick_length() >> tk->ntp_error_shift);
    tick_error -= xinterval + tk->xtime_remainder;
    if (tick_error >= 0 && tick_error <= interval)
        return;

    bool negative = tick_error < 0;
    u32 base = tk->tkr_mono.clock->mult;
    u32 max = tk->tkr_mono.clock->maxadj;
    u32 cur = tk->tkr_mono.mult;
    // No step is taken that would reach the maxadj bound around the clock's nominal mult.
    if (negative && (cur - 1) <= (base - max))
        return;
    if (!negative && (cur + 1) >= (base + max))
        return;

    int adj_scale = 0;
    u64 e = (u64)(tick_error < 0 ? -tick_error : tick_error);
    // The step doubles, and the error halves, while the error stays above interval and the bigger
    // step still fits within maxadj. Example: interval 1000 and error 4500 go through 2250, 1125
    // and 562, so adj_scale is 3, a step of 8.
    while (e > (u64)interval) {
        u32 adj = 1u << (adj_scale + 1);
        if (negative && (cur - adj) <= (base - max))
            break;
        if (!negative && (cur + adj) >= (base + max))
            break;
        adj_scale++;
        e >>= 1;
    }
    timekeeping_apply_adjustment(tk, offset, negative, adj_scale);
}

void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
    timekeeping_freqadjust(tk, offset);

    // ntp_err_mult adds one mult step while ntp_error is positive and takes it away once it is
    // not, which steers the accumulated phase error back towards zero.
    if (!tk->ntp_err_mult && tk->ntp_error > 0) {
        tk->ntp_err_mult = 1;
        timekeeping_apply_adjustment(tk, offset, false, 0);
    } else if (tk->ntp_err_mult && tk->ntp_error <= 0) {
        timekeeping_apply_adjustment(tk, offset, true, 0);
        tk->ntp_err_mult = 0;
    }

    struct clocksource *cs = tk->tkr_mono.clock;
    // This only warns; mult is not limited here.
    if (unlikely(cs->maxadj)) {
        s64 d = (s64)tk->tkr_mono.mult - (s64)cs->mult;
        if ((d < 0 ? -d : d) > (s64)cs->maxadj)
            pr_warn_once("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name,
                         (long)tk->tkr_mono.mult, (long)(cs->mult + cs->maxadj));
    }

    // timekeeping_apply_adjustment can drive xtime_nsec below zero. It is clamped to 0, and the
    // nanoseconds lost are booked into ntp_error.
    if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
        s64 neg = -(s64)tk->tkr_mono.xtime_nsec;
        tk->tkr_mono.xtime_nsec = 0;
        tk->ntp_error += neg << tk->ntp_error_shift;
    }
}

int change_clocksource(void *data)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct clocksource *new_cs = (struct clocksource *)data;
    // Runs under stop_machine, or with local interrupts off when timekeeping_notify has no machine
    // stop.
    raw_spin_lock_irqsave_guard g(&timekeeper_lock);
    write_seqcount_begin(&tk_core.seq);

    timekeeping_forward_now(tk);
    // The new module is pinned before the source is enabled. On success the old source is disabled
    // and its module released; on failure the new pin is dropped and the old source stays.
    if (module_pin(new_cs->owner)) {
        if (!new_cs->enable || new_cs->enable(new_cs) == 0) {
            struct clocksource *old = tk->tkr_mono.clock;
            tk_setup_internals(tk, new_cs);
            if (old->disable)
                old->disable(old);
            module_unpin(old->owner);
        } else {
            module_unpin(new_cs->owner);
        }
    }
    // Runs whether or not the switch happened, so NTP state is cleared either way.
    // timekeeping_notify learns the outcome by comparing the clock.
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);

    write_seqcount_end(&tk_core.seq);
    return 0;
}

void notify_clock_was_set(void)
{
    // The setters call this after timekeeper_lock and the seqcount are released.
    clock_was_set();
}

} // namespace

extern "C" {

// ------------------------------------------------------------ readers

ktime_t ktime_get(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    // Warns when suspended but still reads.
    WARN_ON(timekeeping_suspended);
    // The retry loop gets a base and a counter delta from the same version of the record; they are
    // summed after it.
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr_mono.base;
        nsecs = timekeeping_get_ns(&tk->tkr_mono);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
}

ktime_t ktime_get_real(void)
{
    return ktime_get_with_offset(TK_OFFS_REAL);
}

ktime_t ktime_get_boottime(void)
{
    return ktime_get_with_offset(TK_OFFS_BOOT);
}

ktime_t ktime_get_clocktai(void)
{
    return ktime_get_with_offset(TK_OFFS_TAI);
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    // The offset's address is taken once; its value is read inside the loop.
    ktime_t base, *offset = tk_offsets(tk, offs);
    u64 nsecs;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = ktime_add(tk->tkr_mono.base, *offset);
        nsecs = timekeeping_get_ns(&tk->tkr_mono);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
    ktime_t *offset = tk_offsets(&tk_core.timekeeper, offs);
    unsigned int seq;
    ktime_t tconv;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // Converts a given monotonic time; no counter is read.
        tconv = ktime_add(tmono, *offset);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return tconv;
}

ktime_t ktime_get_raw(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    // Unlike ktime_get, this has no suspended warning.
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr_raw.base;
        nsecs = timekeeping_get_ns(&tk->tkr_raw);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
}

void ktime_get_ts64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 tomono;
    unsigned int seq;
    u64 nsec;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = (s64)tk->xtime_sec;
        nsec = timekeeping_get_ns(&tk->tkr_mono);
        tomono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    // Seconds and nanoseconds are combined after the loop, and timespec64_add_ns carries.
    ts->tv_sec += tomono.tv_sec;
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsec + (u64)tomono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
    WARN_ON(timekeeping_suspended);
    // Read without the seqcount: the coarse seconds from the last update, rounded as
    // tk_update_ktime_data computes them.
    return READ_ONCE(tk_core.timekeeper.ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 seconds;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        seconds = tk->xtime_sec;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return (time64_t)seconds;
}

time64_t __ktime_get_real_seconds(void)
{
    return (time64_t)tk_core.timekeeper.xtime_sec;
}

unsigned long get_seconds(void)
{
    return (unsigned long)READ_ONCE(*(volatile u32 *)&tk_core.timekeeper.xtime_sec);
}

u32 ktime_get_resolution_ns(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u32 nsecs;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // Nanoseconds per counter cycle, truncated: mult = 1000 << shift gives 1000.
        nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return nsecs;
}

void getrawmonotonic64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 ts64;
    unsigned int seq;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        nsecs = timekeeping_get_ns(&tk->tkr_raw);
        ts64 = tk->raw_time;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    // Raw time is raw_time at cycle_last plus the raw nanoseconds since then.
    timespec64_add_ns(&ts64, nsecs);
    *ts = ts64;
}

struct timespec64 current_kernel_time64(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 now;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // Coarse: the time at the last update, with no counter read.
        now = tk_xtime(tk);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return now;
}

struct timespec __current_kernel_time(void)
{
    struct timespec64 now = tk_xtime(&tk_core.timekeeper);
    struct timespec ts = {(s32)now.tv_sec, now.tv_nsec};
    return ts;
}

struct timespec64 get_monotonic_coarse64(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 now, mono;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        now = tk_xtime(tk);
        mono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    struct timespec64 r;
    set_normalized_timespec64(&r, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
    return r;
}

int __getnstimeofday64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = (s64)tk->xtime_sec;
        nsecs = timekeeping_get_ns(&tk->tkr_mono);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsecs);
    // The time is filled in before the suspended check, so ts is set even when -EAGAIN is
    // returned.
    if (unlikely(timekeeping_suspended))
        return -EAGAIN;
    return 0;
}

void getnstimeofday64(struct timespec64 *ts)
{
    // The warning fires only on -EAGAIN, the one error that __getnstimeofday64 returns.
    WARN_ON(__getnstimeofday64(ts));
}

void do_gettimeofday(struct timeval *tv)
{
    struct timespec64 now;
    getnstimeofday64(&now);
    tv->tv_sec = (s32)now.tv_sec;
    tv->tv_usec = now.tv_nsec / (s32)NSEC_PER_USEC;
}

void getboottime64(struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t t;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // offs_real minus offs_boot is the wall time at boot. timekeeping_resume raises both by
        // the sleep time, so the result stays the same across a sleep.
        t = ktime_sub(tk->offs_real, tk->offs_boot);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    *ts = ktime_to_timespec64(t);
}

s32 timekeeping_get_tai_offset(void)
{
    unsigned int seq;
    s32 ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = tk_core.timekeeper.tai_offset;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

int timekeeping_valid_for_hres(void)
{
    unsigned int seq;
    int ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = (tk_core.timekeeper.tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES) ? 1 : 0;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

u64 timekeeping_max_deferment(void)
{
    unsigned int seq;
    u64 ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = tk_core.timekeeper.tkr_mono.clock->max_idle_ns;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

// A reading that never waits on the writer: it takes whichever of the two
// copies the writer is not changing, and retries if it changed meanwhile.
static u64 fast_ns(struct tk_fast *tkf, bool with_boot)
{
    unsigned int seq;
    u64 now;
    do {
        // seq & 1 picks the copy the writer is not changing; an odd sequence means base[0] is
        // being rewritten.
        seq = READ_ONCE(tkf->seq.sequence);
        smp_rmb();
        const struct tk_read_base *tkr = &tkf->base[seq & 1];
        now = (u64)ktime_to_ns(tkr->base) + timekeeping_get_ns(tkr);
        // offs_boot comes from the same copy as the base, so both belong to one update.
        if (with_boot)
            now += (u64)tkf->offs_boot[seq & 1];
    } while (read_seqcount_retry(&tkf->seq, seq));
    return now;
}

u64 ktime_get_mono_fast_ns(void) { return fast_ns(&tk_fast_mono, false); }
u64 ktime_get_raw_fast_ns(void) { return fast_ns(&tk_fast_raw, false); }
u64 ktime_get_boot_fast_ns(void) { return fast_ns(&tk_fast_mono, true); }

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr_mono.base;
        nsecs = timekeeping_get_ns(&tk->tkr_mono);
        base = ktime_add_ns(base, nsecs);
        // The caller's cached offsets are rewritten only when clock_was_set_seq has moved, so an
        // unchanged clock costs no copying.
        if (*cwsseq != tk->clock_was_set_seq) {
            *cwsseq = tk->clock_was_set_seq;
            *offs_real = tk->offs_real;
            *offs_boot = tk->offs_boot;
            *offs_tai = tk->offs_tai;
        }
        // From the moment a pending leap second begins until the tick that
        // applies it, wall-clock timers run one second behind.
        if (unlikely(base >= tk->next_leap_ktime))
            *offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return base;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    raw_spin_lock_irqsave_guard g(&timekeeper_lock);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    // After registering, the whole chain is called with 1 under the lock, so the new member gets
    // the current record at once; the other members are called as well.
    raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
    return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
    raw_spin_lock_irqsave_guard g(&timekeeper_lock);
    return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

// ------------------------------------------------------------ the tick

void do_timer(unsigned long ticks)
{
    // The callers here hold jiffies_lock for writing around this. calc_global_load is called only
    // when it is linked in.
    jiffies_64 += ticks;
    if (calc_global_load)
        calc_global_load(ticks);
}

void update_wall_time(void)
{
    struct timekeeper *real_tk = &tk_core.timekeeper;
    // Accumulation works on the shadow outside the seqcount, so readers wait only for the final
    // update and copy.
    struct timekeeper *tk = &shadow_timekeeper;
    unsigned int clock_set = 0;
    unsigned long flags;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    if (unlikely(timekeeping_suspended))
        goto out;

    {
        u64 offset = (tk_clock_read(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
        // Less than one interval since the last accumulation: nothing to do.
        if (offset < real_tk->cycle_interval)
            goto out;

        // A backlog is consumed in power-of-two chunks of intervals, largest
        // first, so that a long stall costs O(log n).
        int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
        if (shift < 0)
            shift = 0;
        // maxshift keeps ntp_tick << shift below 2^63 in logarithmic_accumulation.
        int maxshift = 62 - ilog2_u64(ntp_tick_length());
        if (shift > maxshift)
            shift = maxshift;
        // Example: offset 8500 and interval 1000 give a shift of 13 - 9 = 4. The 16000-cycle chunk
        // is too big, so shift drops to 3 and 8000 cycles are consumed; then shift drops to 2, and
        // the 500 left ends the loop.
        while (offset >= tk->cycle_interval) {
            offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
            if (offset < tk->cycle_interval << shift)
                shift--;
        }

        // The leftover cycles, fewer than one interval, go to timekeeping_adjust as the offset not
        // yet accumulated.
        timekeeping_adjust(tk, (s64)offset);
        // A final pass carries any whole second left in xtime_nsec after the adjustment.
        clock_set |= accumulate_nsecs_to_secs(tk);

        write_seqcount_begin(&tk_core.seq);
        timekeeping_update(tk, clock_set);
        // The real timekeeper takes the finished shadow inside the write section. TK_MIRROR is not
        // passed, since here the copy goes the other way.
        memcpy(real_tk, tk, sizeof(*tk));
        write_seqcount_end(&tk_core.seq);
    }
out:
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    // A leap second or other clock set is announced after the lock is dropped.
    if (clock_set)
        clock_was_set_delayed();
}

void xtime_update(unsigned long ticks)
{
    // jiffies_lock is released before update_wall_time takes timekeeper_lock, as the lock order
    // above requires.
    write_seqlock(&jiffies_lock);
    do_timer(ticks);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
}

// ------------------------------------------------------------ set-up

int timekeeping_notify(struct clocksource *clock)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    // Asking for the current clock returns 0 without stopping the machine.
    if (tk->tkr_mono.clock == clock)
        return 0;
    if (stop_machine) {
        stop_machine(change_clocksource, clock, nullptr);
    } else {
        // Without the machine stop the one CPU that runs switches alone.
        unsigned long flags;
        local_irq_save(flags);
        change_clocksource(clock);
        local_irq_restore(flags);
    }
    // Sets switch_check on every possible CPU, so each rechecks one-shot mode for the new source.
    tick_clock_notify();
    // Returns -1 when pinning or enabling the new source failed and the old source stayed.
    return tk->tkr_mono.clock == clock ? 0 : -1;
}

void read_boot_clock64(struct timespec64 *ts)
{
    // A zero boot time means none, and timekeeping_init then takes the current wall time as the
    // boot moment.
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

void __init timekeeping_init(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct timespec64 now, boot, tmp;

    read_persistent_clock64(&now);
    // An invalid persistent time starts wall time at 0; a valid nonzero one marks the persistent
    // clock as present.
    if (!timespec64_valid_strict(&now)) {
        pr_warn("WARNING: Persistent clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        now.tv_sec = 0;
        now.tv_nsec = 0;
    } else if (now.tv_sec || now.tv_nsec) {
        persistent_clock_exists = true;
    }

    read_boot_clock64(&boot);
    if (!timespec64_valid_strict(&boot)) {
        pr_warn("WARNING: Boot clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        boot.tv_sec = 0;
        boot.tv_nsec = 0;
    }

    raw_spin_lock_irqsave_guard g(&timekeeper_lock);
    write_seqcount_begin(&tk_core.seq);
    ntp_init();

    struct clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);

    tk_set_xtime(tk, &now);
    tk->raw_time.tv_sec = 0;
    tk->raw_time.tv_nsec = 0;
    // With no boot clock, monotonic time starts at 0 now: a wall time of 1000 s gives
    // wall_to_monotonic of -1000 s.
    if (boot.tv_sec == 0 && boot.tv_nsec == 0)
        boot = tk_xtime(tk);
    set_normalized_timespec64(&tmp, -boot.tv_sec, -(s64)boot.tv_nsec);
    tk_set_wall_to_mono(tk, tmp);

    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
}

// ------------------------------------------------------------ setting

int do_settimeofday64(const struct timespec64 *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    int ret = 0;
    if (!timespec64_valid_strict(ts))
        return -EINVAL;
    {
        raw_spin_lock_irqsave_guard g(&timekeeper_lock);
        write_seqcount_begin(&tk_core.seq);
        timekeeping_forward_now(tk);

        struct timespec64 xt = tk_xtime(tk);
        struct timespec64 ts_delta;
        // ts_delta is the new wall time minus the current one. Subtracting it from
        // wall_to_monotonic keeps monotonic time unchanged.
        ts_delta.tv_sec = ts->tv_sec - xt.tv_sec;
        ts_delta.tv_nsec = ts->tv_nsec - xt.tv_nsec;
        // A wall time before the boot moment would make monotonic time negative.
        if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
            ret = -EINVAL;
        } else {
            tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
            tk_set_xtime(tk, ts);
        }
        // Refused or not, NTP starts over.
        timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
        write_seqcount_end(&tk_core.seq);
    }
    notify_clock_was_set();
    return ret;
}

int timekeeping_inject_offset(struct timespec *ts)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    int ret = 0;
    // The unsigned cast also rejects a negative tv_nsec.
    if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    struct timespec64 ts64;
    ts64.tv_sec = ts->tv_sec;
    ts64.tv_nsec = ts->tv_nsec;
    {
        raw_spin_lock_irqsave_guard g(&timekeeper_lock);
        write_seqcount_begin(&tk_core.seq);
        timekeeping_forward_now(tk);

        struct timespec64 tmp = timespec64_add(tk_xtime(tk), ts64);
        // The same refusal as in do_settimeofday64, plus a shifted wall time that fails
        // timespec64_valid_strict.
        if (timespec64_compare(&tk->wall_to_monotonic, &ts64) > 0 || !timespec64_valid_strict(&tmp)) {
            ret = -EINVAL;
        } else {
            tk_xtime_add(tk, &ts64);
            tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts64));
        }
        timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
        write_seqcount_end(&tk_core.seq);
    }
    notify_clock_was_set();
    return ret;
}

static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
    // Callers hold timekeeper_lock and the write side of tk_core.seq.
    tk->tai_offset = tai_offset;
    tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

void timekeeping_set_tai_offset(s32 tai_offset)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    {
        raw_spin_lock_irqsave_guard g(&timekeeper_lock);
        write_seqcount_begin(&tk_core.seq);
        __timekeeping_set_tai_offset(tk, tai_offset);
        timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        write_seqcount_end(&tk_core.seq);
    }
    notify_clock_was_set();
}

int do_adjtimex(struct timex *txc)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    int ret = ntp_validate_timex(txc);
    if (ret)
        return ret;

    if (txc->modes & ADJ_SETOFFSET) {
        struct timespec delta;
        delta.tv_sec = txc->time.tv_sec;
        delta.tv_nsec = txc->time.tv_usec;
        // Without ADJ_NANO the field holds microseconds, so 500 becomes 500000 ns.
        if (!(txc->modes & ADJ_NANO))
            delta.tv_nsec *= 1000;
        ret = timekeeping_inject_offset(&delta);
        if (ret)
            return ret;
    }

    struct timespec64 ts;
    // Read after any injected offset, so __do_adjtimex sees the shifted time.
    getnstimeofday64(&ts);

    s32 orig_tai, tai;
    {
        raw_spin_lock_irqsave_guard g(&timekeeper_lock);
        write_seqcount_begin(&tk_core.seq);
        orig_tai = tai = tk->tai_offset;
        ret = __do_adjtimex(txc, &ts, &tai);
        // The record and its notifiers are updated only when NTP changed the TAI offset; the leap
        // state is refreshed either way.
        if (tai != orig_tai) {
            __timekeeping_set_tai_offset(tk, tai);
            timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        }
        tk_update_leap_state(tk);
        write_seqcount_end(&tk_core.seq);
    }
    if (tai != orig_tai)
        notify_clock_was_set();
    ntp_notify_cmos_timer();
    return ret;
}

// ------------------------------------------------------------ suspend

int timekeeping_suspend(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    read_persistent_clock64(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exists = true;

    {
        raw_spin_lock_irqsave_guard g(&timekeeper_lock);
        write_seqcount_begin(&tk_core.seq);
        timekeeping_forward_now(tk);
        // Set after timekeeping_forward_now, so the frozen record includes every cycle up to the
        // suspend.
        timekeeping_suspended = 1;

        if (persistent_clock_exists) {
            // A persistent clock of coarse resolution would lose up to a
            // second at every suspend; the change in (wall - persistent)
            // since the last suspend corrects for it, unless it is large.
            struct timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
            struct timespec64 delta_delta = timespec64_sub(delta, old_delta);
            // Example: if wall minus persistent time was 0.4 s last time and is 0.9 s now,
            // delta_delta is 0.5 s, and the suspend time moves forward by it, which keeps the
            // difference where it was. A change of two seconds or more re-bases old_delta instead.
            if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
                old_delta = delta;
            else
                timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
        }
        timekeeping_update(tk, TK_MIRROR);
        // From here the fast readers return the time at suspend.
        halt_fast_timekeeper(tk);
        write_seqcount_end(&tk_core.seq);
    }
    // The tick and device suspends run after the lock is dropped.
    tick_suspend();
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume(void)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    struct clocksource *clock = tk->tkr_mono.clock;
    struct timespec64 ts_new, ts_delta = {0, 0};

    sleeptime_injected = false;
    read_persistent_clock64(&ts_new);
    // The devices resume before the counter is read below.
    clockevents_resume();
    clocksource_resume();

    {
        raw_spin_lock_irqsave_guard g(&timekeeper_lock);
        write_seqcount_begin(&tk_core.seq);
        u64 cycle_now = tk_clock_read(&tk->tkr_mono);
        // If the counter ran through suspend and moved forward, it gives the sleep time; otherwise
        // the persistent clock's difference is used when that clock advanced.
        if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk->tkr_mono.cycle_last) {
            u64 cyc = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
            u64 nsec = mul_u64_u32_shr(cyc, clock->mult, clock->shift);
            ts_delta = ns_to_timespec64((s64)nsec);
            sleeptime_injected = true;
        } else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
            ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
            sleeptime_injected = true;
        }

        if (sleeptime_injected) {
            if (!timespec64_valid_strict(&ts_delta)) {
                printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
            } else {
                // Sleep time goes into wall time and offs_boot, while wall_to_monotonic falls by
                // the same amount. After a 30 s sleep, wall and boot time are 30 s later but
                // monotonic time is not.
                tk_xtime_add(tk, &ts_delta);
                tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
                tk->offs_boot = ktime_add(tk->offs_boot, timespec64_to_ktime(ts_delta));
                tk_debug_account_sleep_time(&ts_delta);
            }
        }

        // The cycles of the sleep are not accumulated again.
        tk->tkr_mono.cycle_last = cycle_now;
        tk->tkr_raw.cycle_last = cycle_now;
        // ntp_error restarts from zero after the sleep.
        tk->ntp_error = 0;
        timekeeping_suspended = 0;
        timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        write_seqcount_end(&tk_core.seq);
    }
    // Tick and high-resolution timers resume after the record is current again.
    tick_resume();
    hrtimers_resume();
}

void ktime_get_snapshot(struct system_time_snapshot *snap)
{
    struct timekeeper *tk = &tk_core.timekeeper;
    unsigned int seq;
    ktime_t base_raw, base_real;
    u64 nsec_raw, nsec_real, now;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // One counter read serves both the real and the raw result, so they describe the same
        // instant. The two sequence counts let the caller notice a source change or a clock set.
        now = tk_clock_read(&tk->tkr_mono);
        snap->cs_was_changed_seq = tk->cs_was_changed_seq;
        snap->clock_was_set_seq = tk->clock_was_set_seq;
        base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
        base_raw = tk->tkr_raw.base;
        nsec_real = timekeeping_get_ns_at(&tk->tkr_mono, now);
        nsec_raw = timekeeping_get_ns_at(&tk->tkr_raw, now);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    snap->cycles = now;
    snap->real = ktime_add_ns(base_real, nsec_real);
    snap->raw = ktime_add_ns(base_raw, nsec_raw);
}

// ------------------------------------------------------------ settimeofday

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
    static int firsttime = 1;
    // Only the time, if given, is checked first; cap_settime then sees both the time and the zone.
    if (tv && !timespec64_valid(tv))
        return -EINVAL;
    int error = cap_settime(tv, tz);
    if (error)
        return error;
    if (tz) {
        // Time zones more than 15 hours either side are refused.
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        sys_tz = *tz;
        if (update_vsyscall_tz)
            update_vsyscall_tz();
        // firsttime is cleared by the first call that sets a time zone, whether or not an offset
        // is injected.
        if (firsttime) {
            WRITE_ONCE(firsttime, 0);
            // The first time zone given, without a time: the persistent
            // clock held local time, and wall time moves to UTC.
            if (!tv && sys_tz.tz_minuteswest) {
                persistent_clock_is_local = 1;
                // Example: tz_minuteswest 60 injects +3600 s, moving wall time one hour forward to
                // UTC. The result of the injection is not checked.
                struct timespec adjust = {sys_tz.tz_minuteswest * 60, 0};
                (void)timekeeping_inject_offset(&adjust);
            }
        }
    }
    // The time is set after the time zone, so an error from setting the time is returned while the
    // new zone stays.
    if (tv)
        return do_settimeofday64(tv);
    return 0;
}

} // extern "C"
