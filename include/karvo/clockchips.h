/*
 * Declares the clock event device record and its registration, configuration and programming
 * calls. A device is described by callbacks for each mode and for arming the next event, by mult
 * and shift for converting nanoseconds to ticks, and by delta bounds. The inline accessors read
 * and write its mode field directly.
 */
#pragma once
// Clock event devices: per-CPU programmable timers that interrupt at a
// requested time.  ticks = (ns * mult) >> shift.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/ktime.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

struct module;

// The modes a device can be in, held in mode; DETACHED is the zero value, so a zeroed record
// starts out detached.
enum clock_event_state {
    CLOCK_EVT_STATE_DETACHED,
    CLOCK_EVT_STATE_SHUTDOWN,
    CLOCK_EVT_STATE_PERIODIC,
    CLOCK_EVT_STATE_ONESHOT,
    CLOCK_EVT_STATE_ONESHOT_STOPPED,
};

// Feature bits tested against features; a device can advertise several at once, such as PERIODIC |
// ONESHOT.
#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_KTIME 0x000004
#define CLOCK_EVT_FEAT_C3STOP 0x000008
#define CLOCK_EVT_FEAT_DUMMY 0x000010
#define CLOCK_EVT_FEAT_PERCPU 0x000040

struct clock_event_device {
    void (*event_handler)(struct clock_event_device *dev);
    int (*set_next_event)(unsigned long ticks, struct clock_event_device *dev);
    int (*set_next_time)(ktime_t expires, struct clock_event_device *dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    // With shift 10 and mult 512, 1000 ns becomes (1000 * 512) >> 10 = 500 ticks, the rate of a
    // 500 MHz timer.
    u32 mult;
    u32 shift;
    enum clock_event_state mode;
    unsigned int features;
    unsigned long retries;
    int (*periodic)(struct clock_event_device *dev);
    int (*oneshot)(struct clock_event_device *dev);
    int (*oneshot_stopped)(struct clock_event_device *dev);
    int (*shutdown)(struct clock_event_device *dev);
    int (*resume)(struct clock_event_device *dev);
    void (*broadcast)(const struct cpumask *mask);
    void (*system_suspend)(struct clock_event_device *dev);
    void (*system_resume)(struct clock_event_device *dev);
    unsigned long min_ticks;
    unsigned long max_ticks;
    const char *name;
    int rating;
    int irq;
    int bound_on;
    const struct cpumask *cpumask;
    struct list_head list;
    struct module *owner;
};

// These accessors take no lock and call nothing, so any serialisation of mode is left to the
// caller.
static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
    return dev->mode;
}

// Only records the state: none of the device's mode callbacks is called, so the hardware is not
// reprogrammed here.
static inline void clockevent_set_state(struct clock_event_device *dev, enum clock_event_state s)
{
    dev->mode = s;
}

// Each test is an exact comparison, so a device in ONESHOT_STOPPED is not reported as oneshot.
static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
    return dev->mode == CLOCK_EVT_STATE_ONESHOT;
}

static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
    return dev->mode == CLOCK_EVT_STATE_SHUTDOWN;
}

static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
    return dev->mode == CLOCK_EVT_STATE_DETACHED;
}

static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
    return dev->mode == CLOCK_EVT_STATE_PERIODIC;
}

static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
    return dev->mode == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

// Under C++ these get C linkage through __BEGIN_DECLS.
__BEGIN_DECLS
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config(struct clock_event_device *dev, u32 freq);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);
void tick_cleanup_dead_cpu(int cpu);
int tick_broadcast_oneshot_control(int state);
__END_DECLS
