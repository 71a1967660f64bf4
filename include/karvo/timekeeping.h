#pragma once
// The timekeeper: the system's clocks (monotonic, raw, real, boot, TAI)
// read from the current clock source, advanced by the tick and set by the
// time-of-day calls.
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/seqlock.h>
#include <karvo/time64.h>
#include <karvo/types.h>

struct clocksource;
struct notifier_block;
struct timex;

// How to read one flavour of the clock: its time now is
// base + (((read() - cycle_last) & mask) * mult + xtime_nsec) >> shift.
struct tk_read_base {
    struct clocksource *clock;
    u64 (*read)(struct clocksource *cs);
    u64 mask;
    u64 cycle_last;
    u32 mult;
    u32 shift;
    u64 xtime_nsec;
    ktime_t base;
};

struct timekeeper {
    struct tk_read_base tkr_mono;   // NTP-steered
    struct tk_read_base tkr_raw;    // the clock source's own rate
    u64 xtime_sec;
    u32 ktime_sec;
    struct timespec64 wall_to_monotonic;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    s32 tai_offset;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
    ktime_t next_leap_ktime;
    struct timespec64 raw_time;
    u64 cycle_interval;
    u64 xtime_interval;
    s64 xtime_remainder;
    u32 raw_interval;
    u64 ntp_tick;
    s64 ntp_error;
    u32 ntp_error_shift;
    u32 ntp_err_mult;
};

// The published timekeeper and the count its readers retry on.
struct tk_core_t {
    seqcount_t seq;
    struct timekeeper timekeeper;
};

enum tk_offsets {
    TK_OFFS_REAL,
    TK_OFFS_BOOT,
    TK_OFFS_TAI,
    TK_OFFS_MAX,
};

// Action bits of timekeeping_update.
#define TK_CLEAR_NTP (1 << 0)
#define TK_MIRROR (1 << 1)
#define TK_CLOCK_WAS_SET (1 << 2)

// A consistent view of the counter and two clocks, for drivers.
struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    unsigned int clock_was_set_seq;
    u8 cs_was_changed_seq;
};

__BEGIN_DECLS
extern struct tk_core_t tk_core;
extern struct timekeeper shadow_timekeeper;
extern raw_spinlock_t timekeeper_lock;
extern int timekeeping_suspended;
extern int persistent_clock_is_local;
// Guards jiffies_64 and the tick's next-period times.
extern seqlock_t jiffies_lock;

ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
void ktime_get_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
unsigned long get_seconds(void);
u32 ktime_get_resolution_ns(void);
void getrawmonotonic64(struct timespec64 *ts);
struct timespec64 current_kernel_time64(void);
struct timespec __current_kernel_time(void);
struct timespec64 get_monotonic_coarse64(void);
int __getnstimeofday64(struct timespec64 *ts);
void getnstimeofday64(struct timespec64 *ts);
void do_gettimeofday(struct timeval *tv);
void getboottime64(struct timespec64 *ts);
s32 timekeeping_get_tai_offset(void);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai);
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

void do_timer(unsigned long ticks);
void update_wall_time(void);
void xtime_update(unsigned long ticks);
int timekeeping_notify(struct clocksource *clock);
void timekeeping_init(void);

[[nodiscard]] int do_settimeofday64(const struct timespec64 *ts);
[[nodiscard]] int timekeeping_inject_offset(struct timespec *ts);
void timekeeping_set_tai_offset(s32 tai_offset);
int do_adjtimex(struct timex *txc);
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);
int timekeeping_suspend(void);
void timekeeping_resume(void);
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);

// The board's persistent clock, and the boot clock this system lacks.
void read_persistent_clock64(struct timespec64 *ts);
void read_boot_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);

// The architecture's copy for the vDSO page: weak until it lands.
void update_vsyscall(struct timekeeper *tk) __weak;
void update_vsyscall_tz(void) __weak;

// The real-time, boot-time and TAI clocks: monotonic time plus an offset.
// Real functions, so that the high-resolution bases and the timer list
// can name them.
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_clocktai(void);
__END_DECLS

static inline void ktime_get_real_ts64(struct timespec64 *ts)
{
    getnstimeofday64(ts);
}

static inline u64 ktime_get_ns(void)
{
    return (u64)ktime_get();
}

static inline u64 ktime_get_real_ns(void)
{
    return (u64)ktime_get_real();
}
