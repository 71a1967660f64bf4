// One-shot mode of the tick devices, and when a CPU may switch to it: once
// a one-shot device serves it and the clock source interpolates.
#include <karvo/clockchips.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/printk.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include <asm/bitops.h>

#include "tick-internal.h"

extern "C" {

// Per-CPU tick state. tick_oneshot_notify and tick_clock_notify set bit 0 of switch_check here,
// and tick_check_oneshot_change consumes that bit.
DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

struct tick_sched *tick_get_tick_sched(int cpu)
{
    return &per_cpu(tick_cpu_sched, cpu);
}

// force is passed on as a bool, so any nonzero value forces the programming.
int tick_program_event(ktime_t expires, int force)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    if (unlikely(expires == KTIME_MAX)) {
        // Nothing to wait for: park the device.
        clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
        return 0;
    }
    // A device parked by an earlier KTIME_MAX request goes back to one-shot state before it is
    // programmed again.
    if (unlikely(clockevent_state_oneshot_stopped(dev)))
        clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot(void)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    // Programming the current time with force set makes the device fire as soon as it can.
    clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t next_event)
{
    // The handler and next_event may be the previous device's, carried over by tick_setup_device
    // when a device is replaced.
    newdev->event_handler = handler;
    clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    struct clock_event_device *dev = td->device;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    // Only the mode, the handler and the device state change; no expiry is programmed here.
    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    return 0;
}

int tick_oneshot_mode_active(void)
{
    unsigned long flags;
    // Interrupts stay off so that the per-CPU pointer and the mode read belong to the same CPU.
    local_irq_save(flags);
    int ret = this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

int tick_init_highres(void)
{
    return tick_switch_to_oneshot(hrtimer_interrupt);
}

void tick_oneshot_notify(void)
{
    // Bit 0 only asks for a recheck; tick_check_oneshot_change makes the decision.
    set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->switch_check);
}

void tick_clock_notify(void)
{
    unsigned int cpu;
    // Every possible CPU is flagged, offline ones included.
    for_each_possible_cpu(cpu)
        set_bit(0, &per_cpu(tick_cpu_sched, cpu).switch_check);
}

int tick_check_oneshot_change(int allow_nohz)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    // test_and_clear consumes the request: if a later check below fails, the bit stays clear until
    // another notify sets it.
    if (!test_and_clear_bit(0, &ts->switch_check))
        return 0;
    if (ts->nohz_mode)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    // Tickless idle is not built: only high resolution switches.
    return allow_nohz ? 0 : 1;
}

} // extern "C"
