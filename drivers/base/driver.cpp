// Driver registration and the walks over a driver's devices.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/string.h>

#include "base.h"

namespace {

// Returns nullptr at the end of the list, which ends the callers' loops.
struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

} // namespace

extern "C" {

// Walks the driver's devices from start's place in the list, or from the head when start is null.
// The walk stops at the first nonzero result from fn and returns it, and returns 0 for an empty
// list.
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *, void *))
{
    if (!drv)
        return -EINVAL;
    struct klist_iter i;
    struct device *dev;
    int error = 0;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

// Returns the first device that matches, with a reference taken by get_device, which the caller
// must drop with put_device. Returns nullptr when no device matches.
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data))
{
    if (!drv || !drv->p)
        return nullptr;
    struct klist_iter i;
    struct device *dev;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
    struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
    if (k) {
        // No reference is kept: the caller holds the driver by other means.
        kobject_put(k);
        return to_driver(k)->driver;
    }
    return nullptr;
}

// Warns when both the bus and the driver supply the same callback. A name already registered on
// the bus gives -EBUSY. If the groups fail, the bus add is undone. The uevent is sent only after
// every step has succeeded.
int driver_register(struct device_driver *drv)
{
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (driver_find(drv->name, drv->bus)) {
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return 0;
}

// Undoes registration in reverse order: first the groups, then the bus entry.
void driver_unregister(struct device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

// Drivers and their modules: the module directories come with loadable
// modules, so a built-in driver has no module link.
void module_add_driver(struct module *, struct device_driver *)
{
}

void module_remove_driver(struct device_driver *)
{
}

} // extern "C"
