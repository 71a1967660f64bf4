/*
 * Declares the private halves that the driver core keeps for buses, drivers and devices, with
 * container_of helpers that turn an embedded kobject or klist node back into its holder. It also
 * declares the core's init and device-link routines. driver_match_device defers to the bus's match
 * callback.
 */
#pragma once
// What the driver core's files share among themselves.
#include <karvo/device.h>
#include <karvo/klist.h>

// One per registered bus. subsys is the bus's own kobject, and its release frees this structure.
struct subsys_private {
    struct kset subsys;
    struct kset *devices_kset;
    struct list_head interfaces;
    struct mutex mutex;
    struct kset *drivers_kset;
    struct klist klist_devices;
    struct klist klist_drivers;
    struct blocking_notifier_head bus_notifier;
    // When set, devices and drivers are probed as they are added; bus_register turns it on.
    unsigned int drivers_autoprobe : 1;
    struct bus_type *bus;
    struct kset glue_dirs;
    struct class_ *class_;
};

static inline struct subsys_private *to_subsys_private(struct kobject *kobj)
{
    // Valid only for a kobject that is the subsys member of a subsys_private.
    return container_of(kobj, struct subsys_private, subsys.kobj);
}

struct driver_private {
    struct kobject kobj;
    struct klist klist_devices;
    struct klist_node knode_bus;
    struct module_kobject *mkobj;
    struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *kobj)
{
    return container_of(kobj, struct driver_private, kobj);
}

struct device_private {
    struct klist klist_children;
    struct klist_node knode_parent;
    struct klist_node knode_driver;
    struct klist_node knode_bus;
    struct list_head deferred_probe;
    struct device *device;
};

// Each macro expects a node that is the named member of a device_private, so a node taken from the
// wrong klist yields a wrong pointer.
#define to_device_private_parent(obj) container_of(obj, struct device_private, knode_parent)
#define to_device_private_driver(obj) container_of(obj, struct device_private, knode_driver)
#define to_device_private_bus(obj) container_of(obj, struct device_private, knode_bus)

extern "C" {
int devices_init(void);
int buses_init(void);
int classes_init(void);
int firmware_init(void);
int platform_bus_init(void);
int cpu_dev_init(void);
int devtmpfs_init(void) __weak;
int devtmpfs_create_node(struct device *dev) __weak;
int devtmpfs_delete_node(struct device *dev) __weak;

int driver_match_device_(struct device_driver *drv, struct device *dev);
void driver_deferred_probe_trigger(void);

// Device links.
int device_links_check_suppliers(struct device *dev);
void device_links_driver_bound(struct device *dev);
void device_links_driver_cleanup(struct device *dev);
void device_links_no_driver(struct device *dev);
bool device_links_busy(struct device *dev);
void device_links_unbind_consumers(struct device *dev);
void device_links_purge(struct device *dev);

// Fault injection for the driver core's self-tests: when set to step N,
// the N-th failable step of the next device_add fails with -ENOMEM.
extern int device_add_fail_step;
}

static inline int driver_match_device(struct device_driver *drv, struct device *dev)
{
    // A bus without a match callback matches every driver to every device.
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}
