// The always-on wake-up timer read as {seconds, 27 MHz ticks into the
// second}.
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <karvo/clocksource.h>
#include <karvo/init.h>
#include <karvo/printk.h>
#include <karvo/spinlock.h>
#include <karvo/time64.h>

namespace {

u32 wktmr_reg(u32 offset)
{
    return BDEV_RD(offset);
}

} // namespace

extern "C" {

// The seconds counter and the prescaler are two registers: a second that
// ends between their reads would pair the old second with the new second's
// count and step the time back by almost a second.  So the seconds are read
// on both sides of the prescaler and must agree; a prescaler at or above
// the reload value is the transient of the reload itself.
void wktmr_read_regs(u32 (*read_reg)(u32 offset), struct wktmr_time *t)
{
    u32 sec, pre, again;
    do {
        sec = read_reg(ORVN_WKTMR_COUNTER);
        pre = read_reg(ORVN_WKTMR_PRESCALER_VAL);
        again = read_reg(ORVN_WKTMR_COUNTER);
    } while (sec != again || pre > WKTMR_FREQ - 1);
    t->sec = sec;
    t->pre = WKTMR_FREQ - pre;
}

void wktmr_read(struct wktmr_time *t)
{
    wktmr_read_regs(wktmr_reg, t);
}

u32 wktmr_elapsed(const struct wktmr_time *t)
{
    struct wktmr_time now;
    wktmr_read(&now);
    return (now.sec - t->sec) * WKTMR_FREQ + now.pre - t->pre;
}

// The timer as a 64-bit cycle count: both CPUs and interrupt context read
// it, and the lock keeps one CPU's register reads from interleaving with
// the other's.
DEFINE_RAW_SPINLOCK(wktmr_lock);

u64 wktmr_cs_read(struct clocksource *)
{
    unsigned long flags;
    struct wktmr_time t;
    raw_spin_lock_irqsave(&wktmr_lock, flags);
    wktmr_read(&t);
    raw_spin_unlock_irqrestore(&wktmr_lock, flags);
    return (u64)t.sec * WKTMR_FREQ + t.pre;
}

struct clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = CLOCKSOURCE_MASK(64),
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .vdso_clock_mode = 0,
    .max_cycles = 0,
    .name = "wktmr",
    .list = {},
    .rating = 0,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

// 37 ns per tick: the persistent clock is read at boot and after standby
// only, where the 0.1 % short of 37.037 does not matter.
void wktmr_to_timespec64(const struct wktmr_time *t, struct timespec64 *ts)
{
    ts->tv_sec = t->sec;
    ts->tv_nsec = (s32)(t->pre * 37);
}

void read_persistent_clock64(struct timespec64 *ts)
{
    struct wktmr_time t;
    wktmr_read(&t);
    wktmr_to_timespec64(&t, ts);
}

} // extern "C"

// ------------------------------------------------------------ the CPU clock

extern "C" {

unsigned long orvn_cpu_khz;
unsigned long orvn_adj_cpu_khz;
unsigned long fixup_ticks_ratio;

// Counts programmed after a divider change are scaled to the new clock
// (16.16 fixed point; 0 means no change).
u32 orvn_fixup_ticks(u32 ticks)
{
    if (!orvn_adj_cpu_khz)
        orvn_adj_cpu_khz = orvn_cpu_khz;
    if (!fixup_ticks_ratio)
        return ticks;
    return (u32)(((u64)ticks * fixup_ticks_ratio) >> 16);
}

} // extern "C"
