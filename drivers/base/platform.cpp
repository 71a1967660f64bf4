// The platform bus: the SoC's memory-mapped blocks, named by the board,
// matched to their drivers by override, id table or name.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/idr.h>
#include <karvo/init.h>
#include <karvo/ioport.h>
#include <karvo/printk.h>
#include <karvo/property.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/platform_device.h>

#include "base.h"

// irq_data is only passed around as a pointer here, so an incomplete declaration is enough.
struct irq_data;
extern "C" {
// These are weak declarations. When the interrupt layer is not linked in they resolve to null, and
// platform_get_irq tests them before calling.
struct irq_data *irq_get_irq_data(unsigned int irq) __weak;
void irqd_set_trigger_type(struct irq_data *d, u32 type) __weak;
}

namespace {

// Hands out ids for devices added with PLATFORM_DEVID_AUTO. platform_device_add takes one, and its
// failure path or platform_device_del gives it back.
DEFINE_IDA(platform_devid_ida);

// One allocation holds the device and a copy of its name. pdev.name points into the trailing
// array, so the name lives exactly as long as the device.
struct platform_object {
    struct platform_device pdev;
    char name[];
};

// Release callback set by platform_device_alloc, run when the last reference is put. It frees the
// platform data, mfd cell, resource array and override string attached by the add helpers and the
// sysfs store, then frees the combined object together with its name.
void platform_device_release(struct device *dev)
{
    auto *pa = container_of(dev, struct platform_object, pdev.dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa->pdev.driver_override);
    kfree(pa);
}

// Walks the id table up to the entry with an empty name. The first match is also recorded in
// pdev->id_entry, so the driver's probe can see which entry bound it.
const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
                                                   struct platform_device *pdev)
{
    while (id->name[0]) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
        id++;
    }
    return nullptr;
}

// A set driver_override decides alone, even when the id table or the name would match. Otherwise
// an id table, if the driver has one, replaces the plain name comparison. Returns nonzero on a
// match.
int platform_match(struct device *dev, struct device_driver *drv)
{
    struct platform_device *pdev = to_platform_device(dev);
    struct platform_driver *pdrv = to_platform_driver(drv);
    if (pdev->driver_override)
        return !strcmp(pdev->driver_override, drv->name);
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct platform_device *pdev = to_platform_device(dev);
    // Gives userspace a MODALIAS such as "platform:uart". Any failure to append is reported as
    // -ENOMEM.
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name) ? -ENOMEM : 0;
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
    // snprintf returns the length it wanted, so a truncated result is clamped to what fits in the
    // page minus the terminator.
    return (len >= (int)PAGE_SIZE) ? (PAGE_SIZE - 1) : len;
}

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct platform_device *pdev = to_platform_device(dev);
    // Input longer than one page is rejected before anything is copied.
    if (count > PAGE_SIZE)
        return -EINVAL;
    char *driver_override = kstrndup(buf, count, GFP_KERNEL);
    if (!driver_override)
        return -ENOMEM;
    // Only the first newline is cut, so "foo\n" written by echo becomes "foo".
    char *cp = strchr(driver_override, '\n');
    if (cp)
        *cp = '\0';
    device_lock(dev);
    char *old = pdev->driver_override;
    // An empty string clears the override, so matching falls back to the id table and the name.
    if (strlen(driver_override)) {
        pdev->driver_override = driver_override;
    } else {
        kfree(driver_override);
        pdev->driver_override = nullptr;
    }
    device_unlock(dev);
    // The old string is freed after unlocking; driver_override_show reads the field under the same
    // device lock.
    kfree(old);
    return (ssize_t)count;
}

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    device_lock(dev);
    ssize_t len = sprintf(buf, "%s\n", pdev->driver_override ? pdev->driver_override : "");
    device_unlock(dev);
    return len;
}

struct device_attribute dev_attr_modalias = __ATTR_RO(modalias);
struct device_attribute dev_attr_driver_override = __ATTR_RW(driver_override);

struct attribute *platform_dev_attrs[] = {
    &dev_attr_modalias.attr,
    &dev_attr_driver_override.attr,
    nullptr,
};
const struct attribute_group platform_dev_group = { .attrs = platform_dev_attrs };
const struct attribute_group *platform_dev_groups[] = { &platform_dev_group, nullptr };

int platform_drv_probe(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);
    // PM domains come with power management; a device has none until then.
    int ret = drv->probe ? drv->probe(dev) : 0;
    // prevent_deferred_probe is set by __platform_driver_probe, whose probe routine is gone once
    // registration ends. A deferral could never be retried, so it becomes a plain -ENXIO failure.
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

// Installed by __platform_driver_probe after its single registration pass, so any device appearing
// later fails to bind.
int platform_drv_probe_fail(struct device *)
{
    return -ENXIO;
}

int platform_drv_remove(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);
    // A driver without a remove hook counts as removed successfully.
    return drv->remove ? drv->remove(dev) : 0;
}

void platform_drv_shutdown(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);
    if (drv->shutdown)
        drv->shutdown(dev);
}

// Releases resources 0 to upto-1 in reverse order. Only entries with a parent were inserted into a
// tree, so never-claimed entries such as interrupts are skipped.
void release_claimed(struct platform_device *pdev, int upto)
{
    for (int i = upto - 1; i >= 0; i--) {
        struct resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

} // namespace

extern "C" {

// Root device, used by platform_device_add as the parent of any device that has none.
struct device platform_bus = {
    .init_name = "platform",
};

struct bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
};

// num counts only resources of the requested type, because the decrement runs only after the type
// test passes. Example: with [MEM, IRQ, MEM], asking for MEM with num 1 skips index 0 and returns
// index 2.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        // Unnamed entries cannot match a name and are skipped.
        if (unlikely(!r->name))
            continue;
        if (type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    if (!r)
        return -ENXIO;
    // If the resource carries trigger flags, the low four bits of flags are handed to the
    // interrupt layer as the trigger type before the number is returned. Without that layer, or
    // without data for this interrupt, the lookup fails with -ENXIO.
    if (r->flags & IORESOURCE_BITS) {
        if (!irq_get_irq_data || !irqd_set_trigger_type)
            return -ENXIO;
        struct irq_data *irqd = irq_get_irq_data((unsigned int)r->start);
        if (!irqd)
            return -ENXIO;
        irqd_set_trigger_type(irqd, (u32)(r->flags & 0xf));
    }
    return (int)r->start;
}

int platform_irq_count(struct platform_device *dev)
{
    int ret, nr = 0;
    // Asks for index 0, 1, 2 and so on until a lookup fails, so the count is the first failing
    // index. A deferral result is passed up instead of the count.
    while ((ret = platform_get_irq(dev, (unsigned int)nr)) >= 0)
        nr++;
    if (ret == -EPROBE_DEFER)
        return ret;
    return nr;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
    struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    // Unlike platform_get_irq, no trigger type is applied here.
    return r ? (int)r->start : -ENXIO;
}

// Returns a device holding one reference, initialised but not yet on the bus. Drop it with
// platform_device_put, which frees everything through platform_device_release. The name is copied,
// so the caller's string may be temporary.
struct platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name) + 1;
    auto *pa = (struct platform_object *)kzalloc(sizeof(struct platform_object) + len, GFP_KERNEL);
    if (!pa)
        return nullptr;
    memcpy(pa->name, name, len);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    return &pa->pdev;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
    struct resource *r = nullptr;
    if (res) {
        // The array is copied, so the caller's may be static or on the stack;
        // platform_device_release frees the copy.
        r = (struct resource *)kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL);
        if (!r)
            return -ENOMEM;
    }
    // Any previous array is freed, and a null res leaves no array.
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    if (data) {
        // Same ownership rule as the resources: a private copy that is freed on release.
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

// Names the device, claims its memory and I/O ranges, then adds it to the bus, which may bind a
// driver. On failure the steps taken are undone and the device stays allocated for the caller to
// put.
int platform_device_add(struct platform_device *pdev)
{
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    int ret;
    u32 i;
    switch (pdev->id) {
    default:
        // Example: name "uart" with id 2 gives "uart.2". PLATFORM_DEVID_NONE gives "uart", and
        // PLATFORM_DEVID_AUTO with first free id 0 gives "uart.0.auto".
        dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
        if (ret < 0)
            goto err_out;
        pdev->id = ret;
        pdev->id_auto = true;
        dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }

    for (i = 0; i < pdev->num_resources; i++) {
        struct resource *p, *r = &pdev->resource[i];
        // Unnamed resources take the device name, so the resource tree shows their owner.
        if (r->name == nullptr)
            r->name = dev_name(&pdev->dev);
        p = r->parent;
        // A resource with no explicit parent goes under the global memory tree or the global port
        // tree, by type. Other types are not inserted and so still have no parent afterwards.
        if (!p) {
            if (resource_type(r) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        // insert_resource fails when the range conflicts with an existing one. i then tells
        // release_claimed how many earlier ranges to release.
        if (p && insert_resource(p, r)) {
            dev_err(&pdev->dev, "failed to claim resource %d\n", i);
            ret = -EBUSY;
            goto failed;
        }
    }

    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;

failed:
    // The id is given back and reset to AUTO, so a retried add allocates a fresh one.
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    // After a device_add failure, i equals num_resources, so every claimed range is released.
    release_claimed(pdev, (int)i);
err_out:
    return ret;
}

// Reverse of platform_device_add: removes attached properties, takes the device off the bus,
// returns an auto id and releases every claimed range. The memory stays until the last reference
// is put.
void platform_device_del(struct platform_device *pdev)
{
    if (!pdev)
        return;
    device_remove_properties(&pdev->dev);
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    release_claimed(pdev, (int)pdev->num_resources);
}

void platform_device_put(struct platform_device *pdev)
{
    if (pdev)
        put_device(&pdev->dev);
}

// For devices not built by platform_device_alloc: initialises the device and adds it in one call.
int platform_device_register(struct platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return platform_device_add(pdev);
}

void platform_device_unregister(struct platform_device *pdev)
{
    // Removal comes first, then the reference drop, which for allocated devices can free the
    // device.
    platform_device_del(pdev);
    platform_device_put(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            // Unregisters, newest first, only the devices this call already registered.
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

int platform_device_add_properties(struct platform_device *pdev, const struct property_entry *properties)
{
    return device_add_properties(&pdev->dev, properties);
}

// Builds a device from one description. On any failure the partly built device is put and an error
// pointer is returned, never null.
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
    int ret = -ENOMEM;
    struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        return (struct platform_device *)ERR_PTR(-ENOMEM);
    pdev->dev.parent = pdevinfo->parent;
    pdev->dev.fwnode = pdevinfo->fwnode;
    if (pdevinfo->dma_mask) {
        // The mask needs its own storage because dev.dma_mask is a pointer. It is freed here on
        // failure.
        pdev->dev.dma_mask = (u64 *)kmalloc(sizeof(*pdev->dev.dma_mask), GFP_KERNEL);
        if (!pdev->dev.dma_mask)
            goto err;
        *pdev->dev.dma_mask = pdevinfo->dma_mask;
        pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
    }
    ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (ret)
        goto err;
    if (pdevinfo->properties) {
        ret = platform_device_add_properties(pdev, pdevinfo->properties);
        if (ret)
            goto err;
    }
    ret = platform_device_add(pdev);
    if (ret) {
err:
        kfree(pdev->dev.dma_mask);
        platform_device_put(pdev);
        return (struct platform_device *)ERR_PTR(ret);
    }
    return pdev;
}

// Routes the driver core's callbacks through the platform wrappers, which convert the generic
// device and driver to their platform types.
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    drv->driver.probe = platform_drv_probe;
    drv->driver.remove = platform_drv_remove;
    drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv)
{
    driver_unregister(&drv->driver);
}

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner)
{
    for (unsigned int i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner);
        if (err < 0) {
            pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
            // Unwinds, in reverse, only the drivers registered before the failing one.
            while (i--)
                platform_driver_unregister(drivers[i]);
            return err;
        }
    }
    return 0;
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
    // Unregisters from last to first.
    while (count--)
        platform_driver_unregister(drivers[count]);
}

// Registers a driver whose probe is used only during registration. Binding is forced synchronous
// so it happens inside this call; afterwards the probe is dropped and later devices are refused.
// If no device bound, the driver is unregistered and -ENODEV is returned.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
                            struct module *module)
{
    if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
               "__platform_driver_probe");
        return -EINVAL;
    }
    drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    int retval = __platform_driver_register(drv, module);
    int code = retval;
    // The probe is swapped and the bound-device list checked while holding the bus's driver list
    // lock.
    spin_lock(&drv->driver.bus->p->klist_drivers.lock);
    drv->probe = nullptr;
    if (code == 0 && list_empty(&drv->driver.p->klist_devices.list))
        retval = -ENODEV;
    drv->driver.probe = platform_drv_probe_fail;
    spin_unlock(&drv->driver.bus->p->klist_drivers.lock);
    // retval differs from code only when registration succeeded but bound nothing, the one case
    // that needs the unregister.
    if (code != retval)
        platform_driver_unregister(drv);
    return retval;
}

// The root device must exist before the bus that uses it as the default parent. If bus
// registration fails, the device is removed again.
int __init platform_bus_init(void)
{
    int error = device_register(&platform_bus);
    if (error)
        return error;
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

} // extern "C"
