// Managed mappings of device register windows and I/O ports: each mapping
// is a managed-resource record holding the mapped address, released when
// the driver unbinds from its device.
#include <asm/io.h>
#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/io.h>
#include <karvo/ioport.h>
#include <karvo/missing.h>
#include <karvo/mmzone.h>
#include <karvo/printk.h>

namespace {

// dev_err with its device prefix when the driver core is in the image.
#define devres_err(dev, fmt, ...)                        \
    do {                                                 \
        if (dev_err)                                     \
            dev_err(dev, fmt, ##__VA_ARGS__);            \
        else                                             \
            printk(KERN_ERR fmt, ##__VA_ARGS__);         \
    } while (0)

// Tests each of the four managed-resource functions for a non-null address before any of them is
// called. If one is absent, it reports what through call_missing and returns false, and the caller
// returns null.
bool devres_core_present(const char *what)
{
    if (__devres_alloc_node && devres_add && devres_free && devres_destroy)
        return true;
    call_missing(what);
    return false;
}

// Allocates a record sized for exactly one mapped address, on no particular node, with release
// attached. The result may be null, which each caller checks.
void __iomem **devres_alloc_mapping(dr_release_t release, const char *name)
{
    return (void __iomem **)__devres_alloc_node(release, sizeof(void __iomem *), GFP_KERNEL, NUMA_NO_NODE,
                                                name);
}

} // namespace

extern "C" {

void devm_ioremap_release(struct device *dev, void *res)
{
    // res is the record from devres_alloc_mapping, so its first word is the address that
    // devm_ioremap stored.
    iounmap(*(void __iomem **)res);
}

int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
    // devm_iounmap passes this to devres_destroy to find the record whose stored address equals
    // the one being unmapped.
    return *(void **)res == match_data;
}

void devm_ioport_map_release(struct device *dev, void *res)
{
    ioport_unmap(*(void __iomem **)res);
}

int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

// Returns null in three cases: the managed core is absent, the record cannot be allocated, or the
// mapping fails.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
    if (!devres_core_present("the managed resources: devm_ioremap"))
        return nullptr;

    void __iomem **ptr = devres_alloc_mapping(devm_ioremap_release, "devm_ioremap_release");
    if (!ptr)
        return nullptr;

    // Every device mapping is uncached here; the board's hook goes first.
    void __iomem *addr = ioremap_nocache(offset, (unsigned long)size);
    // The record is added only once it holds a real address; on failure it is freed, so no release
    // ever runs iounmap on null.
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else
        devres_free(ptr);
    return addr;
}

void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size)
{
    // The same uncached mapping as devm_ioremap.
    return devm_ioremap(dev, offset, size);
}

// Write-combining is not told apart from uncached on this processor.
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
    // Gives the same mapping, with the same null returns, as devm_ioremap.
    return devm_ioremap(dev, offset, size);
}

void devm_iounmap(struct device *dev, void __iomem *addr)
{
    // An address the managed call did not map is still unmapped.
    if (devres_destroy)
        WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void *)addr));
    // Runs whether or not a matching record was found and whether or not devres_destroy is linked.
    // A non-zero result from the lookup only warns.
    iounmap(addr);
}

// Failures come back as ERR_PTR values, never null: -EINVAL for a missing or non-memory resource,
// -EBUSY when the region cannot be requested or the request function is absent, and -ENOMEM when
// the mapping fails.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res)
{
    BUG_ON(!dev);

    if (!res || resource_type(res) != IORESOURCE_MEM) {
        devres_err(dev, "invalid resource\n");
        return (void __iomem *)ERR_PTR(-EINVAL);
    }

    resource_size_t size = resource_size(res);
    const char *name = res->name;
    // Falls back to the device's name, or to the literal "device" when dev_name is not linked.
    if (!name)
        name = dev_name ? dev_name(dev) : "device";

    if (!__devm_request_region) {
        call_missing("__devm_request_region: managed register windows");
        return (void __iomem *)ERR_PTR(-EBUSY);
    }
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        devres_err(dev, "can't request region for resource %pR\n", res);
        return (void __iomem *)ERR_PTR(-EBUSY);
    }

    // devm_ioremap also returns null when the managed core is absent, so that case lands in the
    // -ENOMEM branch as well.
    void __iomem *dest_ptr = devm_ioremap(dev, res->start, size);
    if (!dest_ptr) {
        devres_err(dev, "ioremap failed for resource %pR\n", res);
        // Gives back the region requested above, so a failed mapping does not leave the window
        // held. This only happens when the release function is linked.
        if (__devm_release_region)
            __devm_release_region(dev, &iomem_resource, res->start, size);
        dest_ptr = (void __iomem *)ERR_PTR(-ENOMEM);
    }
    return dest_ptr;
}

// Follows the same pattern as devm_ioremap, with ioport_map. It returns null if the core is
// absent, the allocation fails, or the port range cannot be mapped.
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
    if (!devres_core_present("the managed resources: devm_ioport_map"))
        return nullptr;

    void __iomem **ptr = devres_alloc_mapping(devm_ioport_map_release, "devm_ioport_map_release");
    if (!ptr)
        return nullptr;

    void __iomem *addr = ioport_map(port, nr);
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else
        devres_free(ptr);
    return addr;
}

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
    // Unlike devm_iounmap, the port mapping is undone before its record is looked up and dropped.
    // A missing record only warns.
    ioport_unmap(addr);
    if (devres_destroy)
        WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, (void *)addr));
}

} // extern "C"
