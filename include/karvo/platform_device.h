/*
 * Declarations for platform devices and their drivers. A platform_device and a platform_driver
 * each embed the generic record (dev, driver), and the to_ macros recover the outer record from a
 * pointer to that member. The register macros pass a null owner module, and the drvdata accessors
 * store the driver's data on the embedded device.
 */
#pragma once
// Platform devices: the SoC's memory-mapped blocks that the board names,
// and the drivers that bind to them by override, id table or name.
#include <karvo/device.h>
#include <karvo/ioport.h>

// Negative values the id field can hold in place of an instance number.
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)
#define PLATFORM_NAME_SIZE 20

struct mfd_cell;

struct platform_device_id {
    // Fixed size, so a name of more than 19 characters plus its terminator does not fit.
    char name[PLATFORM_NAME_SIZE];
    u32 driver_data;
};
// 20 name bytes plus a 4-byte u32 give 24 with no padding, because char needs no alignment and 20
// is a multiple of 4. Changing the name size or driver_data's type breaks this check.
static_assert(sizeof(struct platform_device_id) == 24);

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    // Embedded, not pointed to, so to_platform_device can step back from &pdev->dev to pdev.
    struct device dev;
    u32 num_resources;
    // An array of num_resources entries.
    struct resource *resource;
    // The id_table entry the device matched, if any.
    const struct platform_device_id *id_entry;
    char *driver_override;
    struct mfd_cell *mfd_cell;
};

// Arguments for platform_device_register_full gathered in one record; res pairs with num_res and
// data with size_data.
struct platform_device_info {
    struct device *parent;
    struct fwnode_handle *fwnode;
    const char *name;
    int id;
    const struct resource *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;
    const struct property_entry *properties;
};

struct platform_driver {
    int (*probe)(struct platform_device *);
    int (*remove)(struct platform_device *);
    void (*shutdown)(struct platform_device *);
    int (*suspend)(struct platform_device *, struct pm_message state);
    int (*resume)(struct platform_device *);
    // Embedded for the same reason as dev, so that to_platform_driver works.
    struct device_driver driver;
    const struct platform_device_id *id_table;
    bool prevent_deferred_probe;
};

// Valid only for a device that is the dev member of a platform_device; on any other device the
// result points to unrelated memory.
#define to_platform_device(x) container_of((x), struct platform_device, dev)
#define to_platform_driver(drv) (container_of((drv), struct platform_driver, driver))

extern "C" {
extern struct device platform_bus;
extern struct bus_type platform_bus_type;
}

__BEGIN_DECLS
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int platform_irq_count(struct platform_device *dev);
struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
// The nodiscard results must be checked, because a failed add or register leaves the device off
// the bus.
[[nodiscard]] int platform_device_add(struct platform_device *pdev);
[[nodiscard]] int platform_device_add_properties(struct platform_device *pdev, const struct property_entry *properties);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
[[nodiscard]] int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
[[nodiscard]] int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
// The probe routine is passed separately from the driver's own probe member.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
                            struct module *module);
__END_DECLS

#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
    // The data lives on the embedded device, so generic device code sees the same pointer.
    return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
    dev_set_drvdata(&pdev->dev, data);
}
