// memremap: a kernel address for a physical range with the caching asked
// for, the direct map for RAM that has page descriptors and an I/O mapping
// otherwise.
#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/io.h>
#include <karvo/ioport.h>
#include <karvo/mmzone.h>
#include <karvo/panic.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Warnings name this place, at the lines the interface documents.
#define MEMREMAP_PLACE "kernel/memremap"

// Each warning prints at most once, since nothing here clears these flags; later refusals are
// silent.
static bool warned_mixed, warned_ram;

static void *try_ram_remap(resource_size_t offset, size_t size)
{
    // Only the frame of offset is checked. If it has a page descriptor, the direct-map address is
    // used; otherwise nullptr makes the caller fall back to an I/O mapping.
    unsigned long pfn = PHYS_PFN(offset);
    if (pfn_valid(pfn))
        return __va(offset);
    return nullptr;
}

static void __iomem *cached_mapping(resource_size_t offset, size_t size)
{
    // The platform hook is tried first; if it returns null, the generic __ioremap is used with the
    // same cacheable attribute.
    void __iomem *addr = plat_ioremap(offset, size, _page_cachable_default);
    return addr ? addr : __ioremap(offset, size, _page_cachable_default);
}

static void __iomem *uncached_mapping(resource_size_t offset, size_t size)
{
    void __iomem *addr = plat_ioremap(offset, size, _CACHE_UNCACHED);
    return addr ? addr : __ioremap(offset, size, _CACHE_UNCACHED);
}

extern "C" {

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
    // REGION_INTERSECTS means the range is wholly RAM and REGION_MIXED means it is partly RAM.
    int is_ram = region_intersects(offset, size, IORESOURCE_MEM | IORESOURCE_SYSRAM, IORES_DESC_NONE);
    void *addr = nullptr;

    if (!flags)
        return nullptr;

    // A range that straddles RAM and non-RAM fits neither path, so it is refused.
    if (is_ram == REGION_MIXED) {
        if (!warned_mixed) {
            warned_mixed = true;
            warn_slowpath_fmt(MEMREMAP_PLACE, 84, "memremap attempted on mixed range %pa size: %#lx\n",
                              &offset, (unsigned long)size);
        }
        return nullptr;
    }

    if (flags & MEMREMAP_WB) {
        // Write-back RAM is served from the direct map; other ranges get a cacheable I/O mapping.
        if (is_ram == REGION_INTERSECTS)
            addr = try_ram_remap(offset, size);
        if (!addr)
            addr = (void *)cached_mapping(offset, size);
    }

    // RAM is mapped only write-back: any other caching of it would alias.
    if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
        // For example, MEMREMAP_WT on RAM arrives here with addr null and is refused, without
        // trying WT.
        if (!warned_ram) {
            warned_ram = true;
            warn_slowpath_fmt(MEMREMAP_PLACE, 110, "memremap attempted on ram %pa size: %#lx\n", &offset,
                              (unsigned long)size);
        }
        return nullptr;
    }

    // WT and then WC are tried, both as uncached mappings; the first non-null address is returned.
    if (!addr && (flags & MEMREMAP_WT))
        addr = (void *)uncached_mapping(offset, size);
    if (!addr && (flags & MEMREMAP_WC))
        addr = (void *)uncached_mapping(offset, size);
    return addr;
}

// Direct-map addresses need nothing.
void memunmap(void *addr)
{
    unsigned long a = (unsigned long)addr;
    // Only vmalloc-window addresses came from an I/O mapping. __iounmap runs only if the platform
    // unmap declines.
    if (a >= VMALLOC_START && a < VMALLOC_END) {
        if (!plat_iounmap(addr))
            __iounmap(addr);
    }
}

static void devm_memremap_release(struct device *dev, void *res)
{
    memunmap(*(void **)res);
}

static int devm_memremap_match(struct device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
    // The release record is allocated before mapping, so a mapping never exists without one.
    void **ptr = __devres_alloc_node
                     ? (void **)__devres_alloc_node(devm_memremap_release, sizeof(*ptr), GFP_KERNEL,
                                                    NUMA_NO_NODE, "devm_memremap_release")
                     : nullptr;
    if (!ptr)
        return ERR_PTR(-ENOMEM);

    void *addr = memremap(offset, size, flags);
    // Failures come back as ERR_PTR values, never as null.
    if (!addr) {
        devres_free(ptr);
        return ERR_PTR(-ENXIO);
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_memunmap(struct device *dev, void *addr)
{
    // Warns if devres_release is absent or finds no record for addr.
    if (!devres_release || devres_release(dev, devm_memremap_release, devm_memremap_match, addr))
        warn_slowpath_null(MEMREMAP_PLACE, 167);
}

} // extern "C"
