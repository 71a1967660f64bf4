/*
 * Declares the clocksource record and its registration, rating and suspend calls, plus two inline
 * helpers: registration by a frequency in Hz, and the cycles-to-nanoseconds conversion.
 */
#pragma once
// Free-running counters the timekeeper reads between ticks, with their
// conversion factors: nanoseconds = (cycles * mult) >> shift.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

struct module;

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_UNSTABLE 0x40
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80

// The & 63 keeps the shift count legal even in the branch that is not taken; CLOCKSOURCE_MASK(32)
// is 0xFFFFFFFF and CLOCKSOURCE_MASK(64) is all ones.
#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ull << ((bits) & 63)) - 1) : ~0ull))

struct clocksource {
    u64 (*read)(struct clocksource *cs);
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    s32 vdso_clock_mode;
    u64 max_cycles;
    const char *name;
    struct list_head list;
    int rating;
    int (*enable)(struct clocksource *cs);
    void (*disable)(struct clocksource *cs);
    unsigned long flags;
    void (*suspend)(struct clocksource *cs);
    void (*resume)(struct clocksource *cs);
    struct module *owner;
};

__BEGIN_DECLS
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_suspend(void);
void clocksource_resume(void);
struct clocksource *clocksource_default_clock(void);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);

int timekeeping_notify(struct clocksource *cs);
int tick_oneshot_mode_active(void);

extern struct clocksource clocksource_jiffies;
extern struct clocksource *curr_clocksource;
__END_DECLS

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
    // A scale of 1 means hz is taken as the plain frequency.
    return __clocksource_register_scale(cs, 1, hz);
}

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
    // The product is formed in u64 before the shift, so cycles * mult must stay below 2^64; with
    // mult 10 << 20 and shift 20, 5 cycles give 50 ns, the rate of a 100 MHz counter.
    return (s64)((cycles * mult) >> shift);
}
