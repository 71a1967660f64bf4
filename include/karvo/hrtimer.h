#pragma once
// High-resolution timers: nanosecond expiries on one of four clocks, kept
// per CPU in expiry-ordered queues.  Once a CPU runs in high-resolution mode
// its clock-event device is always programmed for the earliest expiry and
// the callbacks run in hard-interrupt context; before that they run from the
// tick, with its granularity.  A timer may run anywhere between its soft and
// its hard expiry.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/ktime.h>
#include <karvo/spinlock_types.h>
#include <karvo/timerqueue.h>
#include <karvo/types.h>

struct task_struct;
struct clock_event_device;
struct hrtimer_clock_base;
struct hrtimer_cpu_base;

// The clock ids of the four bases.
#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11
#endif
#ifndef MAX_CLOCKS
#define MAX_CLOCKS 16
#endif

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0,
    HRTIMER_MODE_REL = 1,
    HRTIMER_MODE_ABS_PINNED = 2,
    HRTIMER_MODE_REL_PINNED = 3,
};

enum hrtimer_restart {
    HRTIMER_NORESTART = 0,
    HRTIMER_RESTART = 1,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer {
    struct timerqueue_node node;    // node.expires is the hard expiry
    ktime_t soft_expires;
    enum hrtimer_restart (*function)(struct hrtimer *);
    struct hrtimer_clock_base *base;
    u8 state;
    u8 is_rel;
};

struct hrtimer_sleeper {
    struct hrtimer timer;
    struct task_struct *task;       // cleared by the expiry
};

enum hrtimer_base_type {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_clock_base {
    struct hrtimer_cpu_base *cpu_base;
    int index;
    int clockid;
    struct timerqueue_head active;
    ktime_t (*get_time)(void);
    ktime_t offset;                 // from monotonic to this clock
};

struct hrtimer_cpu_base {
    raw_spinlock_t lock;
    unsigned int seq;               // moves around every change of `running`
    struct hrtimer *running;
    unsigned int cpu;
    unsigned int active_mask;
    unsigned int clock_was_set_seq;
    unsigned int in_handler : 1, hres_active : 1, hang_mode : 1;
    ktime_t expires_next;           // monotonic; KTIME_MAX when none
    struct hrtimer *next_timer;
    unsigned int nr_events;
    unsigned int nr_retries;
    unsigned int nr_hangs;
    unsigned int max_hang_time;
    struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
} __aligned(32);

__BEGIN_DECLS
extern unsigned int hrtimer_resolution;
extern bool hrtimer_hres_enabled;
extern struct hrtimer_cpu_base hrtimer_bases[NR_CPUS];
extern const int hrtimer_clock_to_base_table[MAX_CLOCKS];

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
s64 __ktime_divns(const ktime_t kt, s64 div);

void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_dead_cpu(unsigned int cpu);
void hrtimers_init(void);

__END_DECLS

static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
    hrtimer_start_range_ns(timer, tim, 0, mode);
}

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->soft_expires = time;
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
    timer->soft_expires = time;
    timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer)
{
    return timer->node.expires;
}

static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer)
{
    return timer->soft_expires;
}

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
    return timer->state & HRTIMER_STATE_ENQUEUED;
}

static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
    return __hrtimer_get_remaining(timer, false);
}

static inline ktime_t hrtimer_cb_get_time(const struct hrtimer *timer)
{
    return timer->base->get_time();
}

static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, timer->base->get_time(), interval);
}
