#pragma once
// The arithmetic of the POSIX and interval timers, kept free of locks and
// task records so that the bare suites check it on its own.
#include <karvo/posix-timers.h>
#include <karvo/time64.h>
#include <karvo/types.h>

#define POSIX_TIMER_ID_MAX 0x7fffffff

// What a clock id names: a slot of the clock table, a CPU-time clock, a
// clock device opened as a file, or nothing.
enum clock_id_class {
    CLOCK_ID_STATIC,
    CLOCK_ID_CPU,
    CLOCK_ID_DYNAMIC,
    CLOCK_ID_INVALID,
};

static inline enum clock_id_class classify_clock_id(int id)
{
    if (id < 0) {
        if ((id & CLOCKFD_MASK) == CLOCKFD)
            return CLOCK_ID_DYNAMIC;
        // Kind 3 with the thread bit is neither a CPU clock nor a file.
        return CPUCLOCK_WHICH(id) < CPUCLOCK_MAX ? CLOCK_ID_CPU : CLOCK_ID_INVALID;
    }
    return id < MAX_CLOCKS ? CLOCK_ID_STATIC : CLOCK_ID_INVALID;
}

// Catch-up of a periodic CPU timer taken late: *expires becomes the first
// multiple of the interval past now, and the periods skipped are added to
// *overrun (a wrapping 32-bit count).  Doubling the step keeps it
// logarithmic in the lateness instead of one add per period.
static inline void cpu_timer_bump(u64 *expires, u64 incr, u64 now, int *overrun)
{
    if (incr == 0 || now < *expires)
        return;
    u64 delta = now + incr - *expires;
    int i = 0;
    for (; incr < delta - incr; i++)
        incr <<= 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        *expires += incr;
        *overrun = (int)((u32)*overrun + (1u << (i & 31)) * (i < 32));
        delta -= incr;
    }
}

// Moves an alarm's expiry past now by whole intervals; returns how many.
// Plain additions: an alarm's expiry never comes near the end of time.
static inline u64 alarm_forward_expiry(ktime_t *expires, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - *expires;
    if (delta < 0)
        return 0;
    u64 n = 1;
    if (delta >= interval) {
        n = (u64)(delta / interval);
        *expires += (ktime_t)n * interval;
        if (*expires > now)
            return n;
        n++;
    }
    *expires += interval;
    return n;
}

// Reload of ITIMER_PROF or ITIMER_VIRTUAL: the tick-rounded interval runs
// long by incr_error each time, so once a whole tick has gathered the next
// expiry comes one tick earlier.
static inline void cpu_itimer_reload(struct cpu_itimer *it, u32 onetick_ns)
{
    if (!it->incr) {
        it->expires = 0;
        return;
    }
    it->expires += it->incr;
    it->error += it->incr_error;
    if (it->error >= onetick_ns) {
        it->expires -= 1;
        it->error -= onetick_ns;
    }
}

// A time in ns as ticks rounded up, and the excess of the rounded value.
static inline u64 ns_to_ticks_up(u64 ns, u32 tick_ns, u32 *excess)
{
    u64 ticks = (ns + tick_ns - 1) / tick_ns;
    u64 back = ticks * tick_ns;
    *excess = back > ns ? (u32)(back - ns) : 0;
    return ticks;
}

// The seconds alarm() reports for what was left: rounded to the nearest
// second, and never 0 while something was left.
static inline unsigned int alarm_seconds_left(const struct timeval *left)
{
    unsigned int secs = (unsigned int)left->tv_sec;
    if ((!left->tv_sec && left->tv_usec) || left->tv_usec >= 500000)
        secs++;
    return secs;
}

// The next free timer id of a process: tries from *next on, wrapping from
// the largest id to 0; -1 when every id is taken.
template <typename Used> static inline int posix_timer_pick_id(int *next, Used used)
{
    int start = *next;
    do {
        int id = *next;
        *next = id == POSIX_TIMER_ID_MAX ? 0 : id + 1;
        if (!used(id))
            return id;
    } while (*next != start);
    return -1;
}
