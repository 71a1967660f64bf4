// Buses and subsystems: /sys/bus, the device and driver lists of each bus,
// the binding control files and the subsystem interfaces.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/printk.h>
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "base.h"

extern "C" {
// Parent kset of every bus's subsys kobject, created by buses_init.
struct kset *bus_kset;
// Created under devices_kset; subsys_system_register puts each subsystem's root device beneath it.
struct kset *system_kset;
}

namespace {

#define to_bus_attr(_attr) container_of(_attr, struct bus_attribute, attr)
#define to_drv_attr(_attr) container_of(_attr, struct driver_attribute, attr)

struct bus_type *bus_get(struct bus_type *bus)
{
    // Takes a reference on the bus's subsys kset. A null bus gives null, so callers test the
    // result before touching bus->p.
    if (bus) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}

void bus_put(struct bus_type *bus)
{
    if (bus)
        kset_put(&bus->p->subsys);
}

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct driver_attribute *drv_attr = to_drv_attr(attr);
    // A missing show or store gives -EIO here, while the bus handlers below give 0.
    return drv_attr->show ? drv_attr->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct driver_attribute *drv_attr = to_drv_attr(attr);
    return drv_attr->store ? drv_attr->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

const struct sysfs_ops driver_sysfs_ops = { .show = drv_attr_show, .store = drv_attr_store };

void driver_release(struct kobject *kobj)
{
    // Runs when the last reference to the driver's kobject goes, freeing the driver_private made
    // in bus_add_driver.
    kfree(to_driver(kobj));
}

const struct kobj_type driver_ktype = { .release = driver_release, .sysfs_ops = &driver_sysfs_ops };

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct bus_attribute *bus_attr = to_bus_attr(attr);
    return bus_attr->show ? bus_attr->show(to_subsys_private(kobj)->bus, buf) : 0;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct bus_attribute *bus_attr = to_bus_attr(attr);
    return bus_attr->store ? bus_attr->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

const struct sysfs_ops bus_sysfs_ops = { .show = bus_attr_show, .store = bus_attr_store };

void bus_release(struct kobject *kobj)
{
    struct subsys_private *priv = to_subsys_private(kobj);
    // bus is read before priv is freed, then bus->p is cleared, so a bus whose subsys kset has
    // been released has no private part.
    struct bus_type *bus = priv->bus;
    kfree(priv);
    bus->p = nullptr;
}

const struct kobj_type bus_ktype = { .release = bus_release, .sysfs_ops = &bus_sysfs_ops };

int bus_uevent_filter(struct kset *, struct kobject *kobj)
{
    // Only buses themselves pass, so the devices and drivers ksets under each bus send no uevents
    // through bus_kset.
    return get_ktype(kobj) == &bus_ktype;
}

const struct kset_uevent_ops bus_uevent_ops = { .filter = bus_uevent_filter };

ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    int err = -ENODEV;
    // Only a device bound to this very driver is unbound, and count is returned; any other name
    // gives -ENODEV. The reference from bus_find_device is dropped on every path.
    if (dev && dev->driver == drv) {
        device_release_driver_internal(dev, drv, dev->parent);
        err = (int)count;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count) __no_thread_safety_analysis
{
    struct bus_type *bus = bus_get(drv->bus);
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    int err = -ENODEV;
    // Binds only an unbound device the driver matches, locking the parent and then the device. A
    // positive probe result returns count, 0 becomes -ENODEV, and a negative error passes through.
    if (dev && dev->driver == nullptr && driver_match_device(drv, dev)) {
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        err = driver_probe_device(drv, dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        if (err > 0)
            err = (int)count;
        else if (err == 0)
            err = -ENODEV;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

struct driver_attribute driver_attr_unbind = { { "unbind", 0200 }, nullptr, unbind_store };
struct driver_attribute driver_attr_bind = { { "bind", 0200 }, nullptr, bind_store };

ssize_t show_drivers_autoprobe(struct bus_type *bus, char *buf)
{
    return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

ssize_t store_drivers_autoprobe(struct bus_type *bus, const char *buf, size_t count)
{
    // Only a leading '0' turns autoprobe off; "1", "off" or "no" all turn it on.
    bus->p->drivers_autoprobe = buf[0] == '0' ? 0 : 1;
    return (ssize_t)count;
}

ssize_t store_drivers_probe(struct bus_type *bus, const char *buf, size_t count) __no_thread_safety_analysis
{
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    int err = -EINVAL;
    if (!dev)
        return -ENODEV;
    // A device that already has a driver counts as success, and an attach error becomes -EINVAL.
    // The parent stays locked around device_attach.
    if (!dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        err = device_attach(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        err = err < 0 ? -EINVAL : (int)count;
    } else {
        err = (int)count;
    }
    put_device(dev);
    return err;
}

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
    enum kobject_action action;
    // An unrecognised action is ignored, yet count is returned so the write looks complete.
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&bus->p->subsys.kobj, action);
    return (ssize_t)count;
}

ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&drv->p->kobj, action);
    return (ssize_t)count;
}

struct bus_attribute bus_attr_uevent = { { "uevent", 0200 }, nullptr, bus_uevent_store };
struct bus_attribute bus_attr_drivers_probe = { { "drivers_probe", 0200 }, nullptr, store_drivers_probe };
struct bus_attribute bus_attr_drivers_autoprobe = { { "drivers_autoprobe", 0644 }, show_drivers_autoprobe,
                                                    store_drivers_autoprobe };
struct driver_attribute driver_attr_uevent = { { "uevent", 0200 }, nullptr, driver_uevent_store };

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    // Turns a bus klist node into its device through the device_private holding it; null at the
    // list's end.
    return n ? to_device_private_bus(n)->device : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

int match_name(struct device *dev, void *data)
{
    return sysfs_streq(dev_name(dev), (const char *)data);
}

void klist_devices_get(struct klist_node *n)
{
    // The bus's device klist uses these hooks, so a device stays referenced while an iterator
    // holds its node.
    get_device(to_device_private_bus(n)->device);
}

void klist_devices_put(struct klist_node *n)
{
    put_device(to_device_private_bus(n)->device);
}

int device_add_attrs(struct bus_type *bus, struct device *dev)
{
    if (!bus->dev_attrs)
        return 0;
    int error = 0;
    int i;
    // dev_attrs ends at an entry with a null name. On failure, the files already made are removed
    // in reverse: failing at i = 2 removes entries 1 and 0, and the error is returned.
    for (i = 0; bus->dev_attrs[i].attr.name; i++) {
        error = device_create_file(dev, &bus->dev_attrs[i]);
        if (error) {
            while (--i >= 0)
                device_remove_file(dev, &bus->dev_attrs[i]);
            break;
        }
    }
    return error;
}

void device_remove_attrs(struct bus_type *bus, struct device *dev)
{
    if (bus->dev_attrs)
        for (int i = 0; bus->dev_attrs[i].attr.name; i++)
            device_remove_file(dev, &bus->dev_attrs[i]);
}

int add_bind_files(struct device_driver *drv)
{
    // Unbind is created first and removed if bind fails, so a driver gets both files or neither.
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

void remove_bind_files(struct device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

void system_root_device_release(struct device *dev)
{
    kfree(dev);
}

int subsys_register(struct bus_type *subsys, const struct attribute_group **groups, struct kobject *parent_of_root)
{
    // Registers the bus, then a root device named after it under parent_of_root. Once
    // device_register has run, put_device frees the device through system_root_device_release, and
    // dev is cleared so the following kfree does nothing; an earlier failure frees the
    // unregistered device directly.
    int err = bus_register(subsys);
    if (err < 0)
        return err;
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0)
        goto err_name;
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0)
        goto err_dev_reg;
    subsys->dev_root = dev;
    return 0;

err_dev_reg:
    put_device(dev);
    dev = nullptr;
err_name:
    kfree(dev);
err_dev:
    bus_unregister(subsys);
    return err;
}

} // namespace

extern "C" {

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
    // Holds a bus reference while the file is created; a null bus gives -EINVAL.
    if (!bus_get(bus))
        return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
    if (bus_get(bus)) {
        sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    }
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    // Needs drv->p, which bus_add_driver sets; a null driver gives -EINVAL.
    return drv ? sysfs_create_file(&drv->p->kobj, &attr->attr) : -EINVAL;
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *))
{
    // Stops at the first nonzero result of fn and returns it, so 0 means every visited device
    // returned 0. A bus without p gives -EINVAL.
    if (!bus || !bus->p)
        return -EINVAL;
    struct klist_iter i;
    struct device *dev;
    int error = 0;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data))
{
    if (!bus || !bus->p)
        return nullptr;
    struct klist_iter i;
    struct device *dev;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    // The device found is returned with a reference from get_device, which the caller drops with
    // put_device; nullptr when nothing matches.
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
    return bus_find_device(bus, start, (void *)name, match_name);
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
    if (!subsys)
        return nullptr;
    struct klist_iter i;
    struct device *dev;
    // First checks the single device the iterator yields from hint's position, then scans the
    // whole list. Either way, the result carries a reference for the caller.
    if (hint) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i))) {
        if (dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
    }
    klist_iter_exit(&i);
    return nullptr;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *, void *))
{
    if (!bus)
        return -EINVAL;
    struct klist_iter i;
    struct device_driver *drv;
    int error = 0;
    // Stops calling fn once it returns nonzero and returns that value. start must already be on
    // this bus, since its p is read unchecked.
    klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

int bus_add_device(struct device *dev)
{
    struct bus_type *bus = bus_get(dev->bus);
    // A device without a bus succeeds with nothing done.
    if (!bus)
        return 0;
    int error = device_add_attrs(bus, dev);
    if (error)
        goto out_put;
    error = device_add_groups(dev, bus->dev_groups);
    if (error)
        goto out_id;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    // The klist node is added last, so the device appears in the list only once its attributes,
    // groups and links exist. Failures unwind in reverse, and on success the bus reference is kept
    // until bus_remove_device.
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;

out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
out_id:
    device_remove_attrs(bus, dev);
out_put:
    bus_put(dev->bus);
    return error;
}

void bus_probe_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    if (!bus)
        return;
    // Probes first when autoprobe is on, then tells each interface under the bus mutex, which
    // subsys_interface_register also holds while replaying existing devices.
    if (bus->p->drivers_autoprobe)
        device_initial_probe(dev);
    mutex_lock(&bus->p->mutex);
    for (struct subsys_interface *sif : list_entries(&bus->p->interfaces, &subsys_interface::node))
        if (sif->add_dev)
            sif->add_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    if (!bus)
        return;
    // Undoes bus_add_device. Interfaces are told first; then the links, attributes, groups and
    // klist node go, the driver is released, and the bus reference is dropped last.
    mutex_lock(&bus->p->mutex);
    for (struct subsys_interface *sif : list_entries(&bus->p->interfaces, &subsys_interface::node))
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);

    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_attrs(dev->bus, dev);
    device_remove_groups(dev, dev->bus->dev_groups);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);
    device_release_driver(dev);
    bus_put(dev->bus);
}

int bus_add_driver(struct device_driver *drv)
{
    struct bus_type *bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;
    // Once the driver is listed and attached, failures to create its sysfs files are only logged,
    // and 0 is still returned. A failed kobject add or attach unwinds: the node leaves the klist
    // if it joined, kobject_put frees priv through driver_release, and drv->p is cleared.
    auto *priv = (struct driver_private *)kzalloc(sizeof(struct driver_private), GFP_KERNEL);
    int error;
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;

    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (drv->bus->p->drivers_autoprobe) {
        // Asynchronous attach comes with the asynchronous-call workers'
        // use here; every driver attaches now.
        error = driver_attach(drv);
        if (error)
            goto out_unregister;
    }
    module_add_driver(drv->owner, drv);

    error = driver_create_file(drv, &driver_attr_uevent);
    if (error)
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    error = driver_add_groups(drv, bus->drv_groups);
    if (error)
        pr_err("%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs) {
        error = add_bind_files(drv);
        if (error)
            pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    }
    return 0;

out_unregister:
    if (klist_node_attached(&priv->knode_bus))
        klist_del(&priv->knode_bus);
    kobject_put(&priv->kobj);
    drv->p = nullptr;
out_put_bus:
    bus_put(bus);
    return error;
}

void bus_remove_driver(struct device_driver *drv)
{
    if (!drv->bus)
        return;
    // Undoes bus_add_driver in reverse; the final kobject_put frees the driver's private part.
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    bus_put(drv->bus);
}

int bus_rescan_devices(struct bus_type *bus)
{
    // Tries to attach each device without a driver, with its parent locked. A negative result
    // stops the walk and is returned.
    return bus_for_each_dev(bus, nullptr, nullptr, [](struct device *dev, void *) __no_thread_safety_analysis {
        int ret = 0;
        if (!dev->driver) {
            if (dev->parent)
                device_lock(dev->parent);
            ret = device_attach(dev);
            if (dev->parent)
                device_unlock(dev->parent);
        }
        return ret < 0 ? ret : 0;
    });
}

int device_reprobe(struct device *dev) __no_thread_safety_analysis
{
    if (dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    // If a driver is still bound after the release, returns 0 without probing. A negative attach
    // result is returned; a positive one becomes 0.
    if (dev->driver)
        return 0;
    if (dev->parent)
        device_lock(dev->parent);
    int ret = device_attach(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return ret < 0 ? ret : 0;
}

int bus_register(struct bus_type *bus)
{
    auto *priv = (struct subsys_private *)kzalloc(sizeof(struct subsys_private), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    bus->p = priv;
    init_rwsem(&priv->bus_notifier.rwsem);
    priv->bus_notifier.head = nullptr;

    int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    // Until kset_register succeeds, a failure frees the name and priv directly. After it,
    // kset_unregister drops the last reference, and bus_release frees priv and clears bus->p.
    if (retval)
        goto out;
    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;

    retval = kset_register(&priv->subsys);
    if (retval)
        goto out;
    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mutex);
    // Device nodes pin their devices through the get and put hooks; driver nodes have no hooks.
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval) {
        bus_remove_file(bus, &bus_attr_drivers_probe);
        goto bus_probe_files_fail;
    }
    retval = sysfs_create_groups(&bus->p->subsys.kobj, bus->bus_groups);
    if (retval) {
        bus_remove_file(bus, &bus_attr_drivers_autoprobe);
        bus_remove_file(bus, &bus_attr_drivers_probe);
        goto bus_probe_files_fail;
    }
    return 0;

bus_probe_files_fail:
    kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
    kset_unregister(bus->p->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    kset_unregister(&bus->p->subsys);
    return retval; // the kset's release freed the private part
out:
    kfree_const(priv->subsys.kobj.name);
    kfree(bus->p);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(struct bus_type *bus)
{
    // The root device from subsys_register goes first; then everything bus_register made is
    // removed in reverse.
    if (bus->dev_root)
        device_unregister(bus->dev_root);
    sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
    kset_unregister(bus->p->drivers_kset);
    kset_unregister(bus->p->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus)
{
    return &bus->p->subsys;
}

struct klist *bus_get_device_klist(struct bus_type *bus)
{
    return &bus->p->klist_devices;
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type)
{
    // start, when given, must be on this bus; a null type lets subsys_dev_iter_next return every
    // device.
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
    // Skips devices whose type differs from the iterator's, and returns nullptr once the klist is
    // exhausted; subsys_dev_iter_exit is still required.
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = to_device_private_bus(knode)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter)
{
    klist_iter_exit(&iter->ki);
}

int subsys_interface_register(struct subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    // The bus reference is kept until subsys_interface_unregister's bus_put. Listing and the
    // replay over existing devices both happen under the bus mutex, which bus_probe_device takes
    // while calling add_dev.
    struct bus_type *subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;
    mutex_lock(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        struct subsys_dev_iter iter;
        struct device *dev;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return;
    struct bus_type *subsys = sif->subsys;
    mutex_lock(&subsys->p->mutex);
    // The interface leaves the list first, then remove_dev runs for every current device, and
    // finally the registration's bus reference is dropped.
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        struct subsys_dev_iter iter;
        struct device *dev;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    bus_put(subsys);
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    // Places the root device under the shared virtual directory, or gives -ENOMEM when it is
    // unavailable.
    struct kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int __init buses_init(void)
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    // Uses devices_kset, so that kset must already exist when this runs.
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}

} // extern "C"
