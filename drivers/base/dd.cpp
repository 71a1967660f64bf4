// Binding drivers to devices: the probe sequence, unbinding, and deferred
// probing with its retry passes.
#include <karvo/async.h>
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/pm.h>
#include <karvo/printk.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

#include "base.h"

namespace {

// Attaches drivers to devices through really_probe, reached from the device side (device_attach
// and device_initial_probe walk the bus's drivers) and from the driver side (driver_attach walks
// the bus's devices) via driver_probe_device. A probe returning -EPROBE_DEFER parks the device on
// the pending list; each successful bind calls driver_deferred_probe_trigger, which moves all
// pending devices to the active list and schedules deferred_probe_work to probe them again.
// probe_count and probe_waitqueue let wait_for_device_probe wait for probes in flight. Triggers do
// nothing until deferred_probe_initcall enables them, so earlier deferrals just collect.
DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
// Holds devices the worker is about to retry; deferrals during a retry go to the pending list, so
// each pass ends.
LIST_HEAD(deferred_probe_active_list);
// Bumped by each trigger so really_probe can tell that a bind happened while its probe ran.
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
bool driver_deferred_probe_enable;
bool defer_all_probes;
// Counts really_probe calls that got past the supplier check and have not yet finished.
atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void deferred_probe_work_func(struct work_struct *work)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        struct device_private *priv =
            list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
        // The reference keeps dev alive while the mutex is dropped for the probe, which can itself
        // take the mutex through driver_deferred_probe_add.
        struct device *dev = get_device(priv->device);
        list_del_init(&priv->deferred_probe);
        mutex_unlock(&deferred_probe_mutex);
        // A device probed late goes after the suppliers that made it wait.
        device_pm_lock();
        if (dev->power.in_dpm_list)
            device_pm_move_last(dev);
        device_pm_unlock();
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}
DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

// Makes the driver-to-device link named after the device and the device's "driver" link; if the
// second fails the first is removed, so both exist or neither does.
int driver_sysfs_add(struct device *dev)
{
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret == 0) {
        ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
        if (ret)
            sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    }
    return ret;
}

void driver_sysfs_remove(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

// Joining the driver's list is what device_is_bound checks; the trigger then retries deferred
// devices this bind may have unblocked.
void driver_bound(struct device *dev)
{
    if (device_is_bound(dev)) {
        pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
    device_links_driver_bound(dev);
    device_pm_check_callbacks(dev);
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

// Returns 1 once bound, 0 when the probe failed or declined, and a negative code when deferred
// before any probe ran, in which case probe_count is untouched.
int really_probe(struct device *dev, struct device_driver *drv)
{
    int ret = -EPROBE_DEFER;
    int local_trigger_count = atomic_read(&deferred_trigger_count);

    if (defer_all_probes) {
        driver_deferred_probe_add(dev);
        return ret;
    }
    ret = device_links_check_suppliers(dev);
    if (ret) {
        // A consumer whose suppliers are not ready waits on the pending
        // list too, so the pass after its supplier binds probes it.
        if (ret == -EPROBE_DEFER)
            driver_deferred_probe_add(dev);
        return ret;
    }

    atomic_inc(&probe_count);
    // A device entering probe should own no managed resources, since a failure releases all of
    // them.
    WARN_ON(!list_empty(&dev->devres_head));
    dev->driver = drv;

    if (driver_sysfs_add(dev)) {
        pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        ret = -ENODEV;
        goto probe_failed;
    }
    devices_kset_move_last(dev);
    // The bus probe takes precedence over the driver's; with neither, the device binds at once.
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    else
        ret = 0;
    if (ret)
        goto probe_failed;

    driver_bound(dev);
    ret = 1;
    goto done;

// Undoes the setup in reverse, so nothing from the failed attempt, including managed resources the
// probe allocated, stays with the device.
probe_failed:
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
    device_links_no_driver(dev);
    devres_release_all(dev);
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    switch (ret) {
    case -EPROBE_DEFER:
        driver_deferred_probe_add(dev);
        // A binding happened while this probe ran: retry at once.
        if (local_trigger_count != atomic_read(&deferred_trigger_count))
            driver_deferred_probe_trigger();
        break;
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
    }
    // Every failure reports 0, so attach loops go on to the next candidate.
    ret = 0;
done:
    atomic_dec(&probe_count);
    wake_up_all(&probe_waitqueue);
    return ret;
}

// check_async asks to probe only drivers whose async setting equals want_async; have_async records
// that a matching driver allowed async probing.
struct device_attach_data {
    struct device *dev;
    bool check_async;
    bool want_async;
    bool have_async;
};

int __device_attach_driver(struct device_driver *drv, void *_data)
{
    auto *data = (struct device_attach_data *)_data;
    struct device *dev = data->dev;
    // A nonzero return stops the driver walk; -EBUSY does so once another driver has bound.
    if (dev->driver)
        return -EBUSY;
    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    // A match that asks to defer puts the device on the pending list and still goes on to probe.
    if (ret == -EPROBE_DEFER)
        driver_deferred_probe_add(dev);
    else if (ret < 0)
        return ret;
    bool async_allowed = driver_allows_async_probing(drv);
    if (async_allowed)
        data->have_async = true;
    // From device_initial_probe want_async is false, so drivers allowing async probing are skipped
    // here but noted in have_async.
    if (data->check_async && async_allowed != data->want_async)
        return 0;
    return driver_probe_device(drv, dev);
}

int __device_attach(struct device *dev, bool allow_async)
{
    int ret = 0;
    device_lock(dev);
    // A driver set beforehand is bound without probing; if binding fails the pointer is cleared
    // and 0 returned.
    if (dev->driver) {
        if (device_is_bound(dev)) {
            ret = 1;
            goto out_unlock;
        }
        ret = device_bind_driver(dev);
        if (ret == 0)
            ret = 1;
        else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        struct device_attach_data data = { dev, allow_async, false, false };
        ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
        // Asynchronous probing runs every matching driver now: the
        // asynchronous-call path comes with its workers' use here.
    }
out_unlock:
    device_unlock(dev);
    return ret;
}

// Returns 0 for every device except on a negative match error, so the walk covers all devices on
// the bus.
int __driver_attach(struct device *dev, void *data) __no_thread_safety_analysis
{
    auto *drv = (struct device_driver *)data;
    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER)
        driver_deferred_probe_add(dev);
    else if (ret < 0)
        return ret;
    // Parent before device, the same order device_release_driver_internal uses.
    if (dev->parent)
        device_lock(dev->parent);
    device_lock(dev);
    // A device that gained a driver meanwhile is skipped.
    if (!dev->driver)
        driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return 0;
}

// The caller holds dev's lock, and parent's if given.
void __device_release_driver(struct device *dev, struct device *parent) __no_thread_safety_analysis
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return;
    // Locks are dropped while consumers are unbound; if another path changed the driver in that
    // window, the release is left to it.
    while (device_links_busy(dev)) {
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        device_links_unbind_consumers(dev);
        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->driver != drv)
            return;
    }
    driver_sysfs_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    device_links_driver_cleanup(dev);
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    // Off the driver's list, device_is_bound turns false.
    klist_remove(&dev->p->knode_driver);
    device_pm_check_callbacks(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

} // namespace

extern "C" {

void driver_deferred_probe_add(struct device *dev)
{
    mutex_lock(&deferred_probe_mutex);
    // An empty node means the device is on neither list, so a second add does nothing;
    // list_del_init elsewhere keeps removed nodes empty.
    if (list_empty(&dev->p->deferred_probe))
        list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_del(struct device *dev)
{
    // No private data means the device was never queued.
    if (!dev->p)
        return;
    mutex_lock(&deferred_probe_mutex);
    list_del_init(&dev->p->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
    if (!driver_deferred_probe_enable)
        return;
    mutex_lock(&deferred_probe_mutex);
    atomic_inc(&deferred_trigger_count);
    // All pending devices join the end of the active list at once.
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    schedule_work(&deferred_probe_work);
}

void device_block_probing(void)
{
    // The flag goes first so new probes defer, then probes already running are waited for.
    defer_all_probes = true;
    wait_for_device_probe();
}

void device_unblock_probing(void)
{
    defer_all_probes = false;
    driver_deferred_probe_trigger();
}

int __init deferred_probe_initcall(void)
{
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    // Waits for the first retry pass so devices deferred so far are probed before the initcall
    // returns.
    flush_work(&deferred_probe_work);
    return 0;
}

bool device_is_bound(struct device *dev)
{
    return dev->p && klist_node_attached(&dev->p->knode_driver);
}

int device_bind_driver(struct device *dev)
{
    // For callers that set dev->driver themselves; on failure the pointer is left for the caller
    // to clear.
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    else if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
    return ret;
}

int driver_probe_done(void)
{
    return atomic_read(&probe_count) ? -EBUSY : 0;
}

void wait_for_device_probe(void)
{
    // Flushing first lets probes started by the worker be counted before waiting for the count to
    // reach zero.
    flush_work(&deferred_probe_work);
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
    // A device not yet added to sysfs is not probed.
    if (!dev->kobj.state_in_sysfs)
        return -ENODEV;
    return really_probe(dev, drv);
}

bool driver_allows_async_probing(struct device_driver *drv)
{
    switch (drv->probe_type) {
    case PROBE_PREFER_ASYNCHRONOUS:
        return true;
    case PROBE_FORCE_SYNCHRONOUS:
        return false;
    default:
        // Built-in drivers: modules with an asynchronous-probe option come
        // with loadable modules.
        return false;
    }
}

int device_attach(struct device *dev)
{
    return __device_attach(dev, false);
}

void device_initial_probe(struct device *dev)
{
    __device_attach(dev, true);
}

int driver_attach(struct device_driver *drv)
{
    return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent)
    __no_thread_safety_analysis
{
    if (parent)
        device_lock(parent);
    device_lock(dev);
    if (!drv || drv == dev->driver)
        __device_release_driver(dev, parent);
    device_unlock(dev);
    if (parent)
        device_unlock(parent);
}

void device_release_driver(struct device *dev)
{
    device_release_driver_internal(dev, nullptr, nullptr);
}

void driver_detach(struct device_driver *drv)
{
    // Takes the newest bound device each time and holds a reference across the unlocked release;
    // the loop ends when the driver's list is empty.
    for (;;) {
        spin_lock(&drv->p->klist_devices.lock);
        if (list_empty(&drv->p->klist_devices.list)) {
            spin_unlock(&drv->p->klist_devices.lock);
            break;
        }
        struct device_private *dev_prv =
            list_entry(drv->p->klist_devices.list.prev, struct device_private, knode_driver.link);
        struct device *dev = dev_prv->device;
        get_device(dev);
        spin_unlock(&drv->p->klist_devices.lock);
        device_release_driver_internal(dev, drv, dev->parent);
        put_device(dev);
    }
}

} // extern "C"

// Runs deferred_probe_initcall at late init.
late_initcall(deferred_probe_initcall);
