// The registry of clock event devices: conversions between nanoseconds and
// device ticks, state switching, programming the next event, and handing
// devices to and from the tick layer.
#include <karvo/bug.h>
#include <karvo/clockchips.h>
#include <karvo/clocksource.h>
#include <karvo/errno.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>

extern "C" {
// These three hooks are weak. Each use checks the symbol's address first, so an image without them
// still links. Without smp_call_function_single, clockevents_unbind for another CPU returns the
// initial -ENODEV.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait) __weak;
void module_put(struct module *m) __weak;
bool try_module_get(struct module *m) __weak;

// Guards both lists and every installation of a tick device.
DEFINE_RAW_SPINLOCK(clockevents_lock);
}

namespace {

// Registered devices, whether installed in the tick layer or detached. list_add puts the newest at
// the head, so a forward walk visits newest first.
LIST_HEAD(clockevent_devices);
// Devices the tick layer gave up in clockevents_exchange_device. They wait here until
// clockevents_notify_released puts them back on the registry and offers them again.
LIST_HEAD(clockevents_released);
// Serialises unbind requests from outside, by pointer or by name. The spinlock alone cannot span
// the cross-CPU call.
DEFINE_MUTEX(clockevents_mutex);

// Drops a reference only for a device that has an owner, and only when module_put is linked. A
// device with a null owner holds no reference.
void ce_module_put(struct module *owner)
{
    if (owner && module_put)
        module_put(owner);
}

// A device with no owner always succeeds. With an owner, it fails when try_module_get is not
// linked or refuses.
bool ce_module_get(struct module *owner)
{
    return !owner || (try_module_get && try_module_get(owner));
}

// Turns a tick count into nanoseconds as (latch << shift) / mult, because mult / 2^shift is ticks
// per nanosecond. Example: shift 32 and mult 4294967 (about 1 MHz) with latch 100 give 100001 ns
// after rounding up. Latch 0 gives the 1000 ns floor.
u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
    u64 clc = (u64)latch << evt->shift;
    // A zero factor would divide by zero below, so it is forced to 1 with a warning.
    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    u64 rnd = (u64)evt->mult - 1;
    // Shifting back detects bits lost off the top; the count then saturates to the largest value.
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ull;
    // Rounded up so that the way back never gives fewer ticks, except for a
    // device faster than 1 GHz, whose maximum would be exceeded.
    if ((~0ull - clc > rnd) && (!ismax || evt->mult <= (1ull << evt->shift)))
        clc += rnd;
    // The test above skips the rounding add whenever it would wrap past 2^64.
    clc /= evt->mult;
    // No device gets a delta below 1 µs, whatever its tick length.
    return clc > 1000 ? clc : 1000;
}

// Calls only the device's hook for the target state. The caller records the new state, and only on
// a zero return. A dummy device succeeds without a call. A missing shutdown, periodic or oneshot
// hook counts as success, but a missing oneshot_stopped hook is -ENOSYS. Periodic and one-shot
// need their feature bit.
int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return 0;
    switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
        return dev->shutdown ? dev->shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
        if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->periodic ? dev->periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
        if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
            return -ENOSYS;
        return dev->oneshot ? dev->oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
        // Stopping is only allowed from one-shot; any other current state warns and is -EINVAL.
        if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
            return -EINVAL;
        return dev->oneshot_stopped ? dev->oneshot_stopped(dev) : -ENOSYS;
    default:
        return -ENOSYS;
    }
}

// Programs the shortest delay the device takes, min_delta_ns from now. next_event is written even
// for a shut-down device. retries counts each such fallback. The tick count uses the same
// ns-to-ticks factor as clockevents_program_event.
int clockevents_program_min_delta(struct clock_event_device *dev)
{
    dev->next_event = ktime_add_ns(ktime_get(), dev->min_delta_ns);
    if (clockevent_state_shutdown(dev))
        return 0;
    dev->retries++;
    u64 clc = ((u64)dev->min_delta_ns * dev->mult) >> dev->shift;
    return dev->set_next_event((unsigned long)clc, dev);
}

// Expects clockevents_lock held, as clockevents_register_device does. The head is re-read on every
// pass, so the loop ends only when the released list is empty.
void clockevents_notify_released(void)
{
    while (!list_empty(&clockevents_released)) {
        struct clock_event_device *dev =
            list_entry(clockevents_released.next, struct clock_event_device, list);
        list_del(&dev->list);
        list_add(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

// Takes a detached device off the registry; -EBUSY for one in use.
int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
    if (clockevent_state_detached(ced)) {
        // list_del_init leaves the node empty, so later list operations on it stay harmless.
        list_del_init(&ced->list);
        return 0;
    }
    // -EAGAIN marks this CPU's own tick device, which clockevents_replace can swap out. Any other
    // device still in use is -EBUSY.
    return ced == tick_get_device(cpu)->device ? -EAGAIN : -EBUSY;
}

// Scans the detached devices other than ced and keeps the best one by tick_check_replacement. Only
// the current candidate holds a module reference, and it is dropped when a better one wins. The
// winner is installed and ced leaves the registry. With no usable candidate the result is -EBUSY
// and ced stays.
int clockevents_replace(struct clock_event_device *ced)
{
    struct clock_event_device *dev, *newdev = nullptr;
    list_for_each_entry(dev, &clockevent_devices, list) {
        if (dev == ced || !clockevent_state_detached(dev))
            continue;
        // The first comparison is against a null candidate.
        if (!tick_check_replacement(newdev, dev))
            continue;
        if (!ce_module_get(dev->owner))
            continue;
        if (newdev)
            ce_module_put(newdev->owner);
        newdev = dev;
    }
    if (newdev) {
        tick_install_replacement(newdev);
        list_del_init(&ced->list);
    }
    return newdev ? 0 : -EBUSY;
}

// Carries the device to the CPU doing the unbind and brings back its result, which starts at
// -ENODEV.
struct unbind_request {
    struct clock_event_device *ce;
    int res;
};

// Runs on the target CPU under clockevents_lock, so the tick device it compares against is that
// CPU's.
void __clockevents_unbind(void *arg)
{
    struct unbind_request *cu = (struct unbind_request *)arg;
    raw_spin_lock_guard g(&clockevents_lock);
    int res = __clockevents_try_unbind(cu->ce, (int)smp_processor_id());
    if (res == -EAGAIN)
        res = clockevents_replace(cu->ce);
    cu->res = res;
}

int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
    struct unbind_request cu = {ced, -ENODEV};
    // On the calling CPU the work runs with interrupts off, as in the cross-call. Otherwise wait=1
    // keeps the request on this stack valid until the remote CPU has written its result.
    if (cpu == smp_processor_id()) {
        unsigned long flags;
        local_irq_save(flags);
        __clockevents_unbind(&cu);
        local_irq_restore(flags);
    } else if (smp_call_function_single) {
        smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
    }
    return cu.res;
}

} // namespace

extern "C" {

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
    return cev_delta2ns(latch, evt, false);
}

// A switch to the current state does nothing. A failed hook leaves the recorded state unchanged,
// and the error is not passed back.
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
    if (clockevent_get_state(dev) == state)
        return;
    if (__clockevents_switch_state(dev, state))
        return;
    clockevent_set_state(dev, state);
    // A one-shot device with no factor would program every event as 0 ticks.
    if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
        dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
    clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
    // KTIME_MAX marks that no event is pending.
    dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
    return dev->resume ? dev->resume(dev) : 0;
}

// Records expires as next_event even for a shut-down device, which is then not touched. A negative
// expiry is -ETIME. A device with the ktime feature takes the absolute time. Others get the delay
// clamped to [min_delta_ns, max_delta_ns] and converted to ticks. With force, an expiry already
// past, or a device that refuses, falls back to the minimum delay.
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    dev->next_event = expires;
    if (clockevent_state_shutdown(dev))
        return 0;
    WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));

    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_time(expires, dev);

    s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
    // An expiry already passed is -ETIME unless force is set.
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;

    u64 d = (u64)delta;
    if (d > dev->max_delta_ns)
        d = dev->max_delta_ns;
    if (d < dev->min_delta_ns)
        d = dev->min_delta_ns;
    // Example: mult 4294967 and shift 32 (about 1 MHz) turn 50000 ns into 49 ticks, since the
    // shift truncates. The clamp to max_delta_ns keeps the product within the range
    // clockevents_config sized the factor for.
    u64 clc = (d * dev->mult) >> dev->shift;
    int rc = dev->set_next_event((unsigned long)clc, dev);
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

// Marks the device detached. A device with no cpumask is bound to this CPU, with a warning on a
// multi-CPU system. Then, with interrupts off under the lock, it is listed and offered to the tick
// layer, and everything on the released list is moved back and offered again.
void clockevents_register_device(struct clock_event_device *dev)
{
    clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
    if (!dev->cpumask) {
        WARN_ON(num_possible_cpus() > 1);
        dev->cpumask = cpumask_of(smp_processor_id());
    }
    raw_spin_lock_irqsave_guard g(&clockevents_lock);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    clockevents_notify_released();
}

// Only one-shot devices get factors. The factor is sized for max_ticks / freq seconds, at least 1:
// for example, 0xffffffff ticks at 24 MHz give 178 s. The two deltas then follow from the tick
// bounds.
void clockevents_config(struct clock_event_device *dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    u64 sec = dev->max_ticks;
    sec /= freq;
    if (!sec)
        sec = 1;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = cev_delta2ns(dev->min_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    // The tick bounds are stored first because clockevents_config reads them.
    dev->min_ticks = min_delta;
    dev->max_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

// With interrupts off, the factors are recomputed and the device is reprogrammed with them. A
// one-shot device gets its pending next_event again, and a periodic one re-enters periodic mode at
// the new rate. Other states only take the new factors.
int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
    unsigned long flags;
    int ret = 0;
    local_irq_save(flags);
    clockevents_config(dev, freq);
    if (clockevent_state_oneshot(dev))
        ret = clockevents_program_event(dev, dev->next_event, false);
    else if (clockevent_state_periodic(dev))
        ret = __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    local_irq_restore(flags);
    return ret;
}

// An event handler that ignores the event, for devices that serve nobody.
void clockevents_handle_noop(struct clock_event_device *)
{
}

// The tick layer's hand-over. The old device loses its module reference, is detached and waits on
// the released list. The new one must already be detached, or the kernel stops. It is shut down
// until the tick layer sets it up.
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
{
    if (old) {
        ce_module_put(old->owner);
        clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
        list_del(&old->list);
        list_add(&old->list, &clockevents_released);
    }
    if (new_dev) {
        BUG_ON(!clockevent_state_detached(new_dev));
        clockevents_shutdown(new_dev);
    }
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
    mutex_guard g(&clockevents_mutex);
    return clockevents_unbind(ced, cpu);
}

// The "unbind_device" file's path: find the device by name first.
int clockevents_unbind_by_name(const char *name, int cpu)
{
    struct clock_event_device *ce = nullptr, *iter;
    mutex_guard g(&clockevents_mutex);
    int ret = -ENODEV;
    {
        raw_spin_lock_irqsave_guard lg(&clockevents_lock);
        list_for_each_entry(iter, &clockevent_devices, list) {
            if (!strcmp(iter->name, name)) {
                ret = __clockevents_try_unbind(iter, cpu);
                ce = iter;
                break;
            }
        }
    }
    if (ret == -EAGAIN)
        ret = clockevents_unbind(ce, cpu);
    return ret;
}

// Walks the registry in the reverse of the order clockevents_resume uses, skipping detached
// devices.
void clockevents_suspend(void)
{
    struct clock_event_device *dev;
    list_for_each_entry_reverse(dev, &clockevent_devices, list)
        if (dev->system_suspend && !clockevent_state_detached(dev))
            dev->system_suspend(dev);
}

void clockevents_resume(void)
{
    struct clock_event_device *dev;
    list_for_each_entry(dev, &clockevent_devices, list)
        if (dev->system_resume && !clockevent_state_detached(dev))
            dev->system_resume(dev);
}

// Shuts down the dead CPU's tick and then empties the whole released list. Devices bound to that
// CPU alone leave the registry and must be detached by now, or the kernel stops. Devices shared by
// several CPUs stay.
void tick_cleanup_dead_cpu(int cpu)
{
    struct clock_event_device *dev, *tmp;
    raw_spin_lock_irqsave_guard g(&clockevents_lock);
    tick_shutdown((unsigned int)cpu);
    // The dead CPU's released devices are forgotten.
    list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
        list_del(&dev->list);
    list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
        if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
            BUG_ON(!clockevent_state_detached(dev));
            list_del(&dev->list);
        }
    }
}

int tick_broadcast_oneshot_control(int)
{
    // No broadcast device: only a device that keeps running in deep idle
    // lets the CPU go there.
    struct clock_event_device *dev = tick_get_device((int)smp_processor_id())->device;
    // With no tick device the answer is 0 as well; the argument is ignored.
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
        return 0;
    return -EBUSY;
}

} // extern "C"
