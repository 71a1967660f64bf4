#pragma once
// Mapping physical ranges into the kernel's address space.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/io.h>

struct device;

// memremap() caching, tried in this order when several are given.
enum {
    MEMREMAP_WB = 1 << 0,
    MEMREMAP_WT = 1 << 1,
    MEMREMAP_WC = 1 << 2,
};

__BEGIN_DECLS
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);

struct resource;
// Register windows and I/O ports mapped for a device until its driver
// unbinds.  devm_ioremap_resource gives an error pointer on failure, the
// others null.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res);
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
void devm_ioremap_release(struct device *dev, void *res);
int devm_ioremap_match(struct device *dev, void *res, void *match_data);
void devm_ioport_map_release(struct device *dev, void *res);
int devm_ioport_map_match(struct device *dev, void *res, void *match_data);

// Whole-word copies to and from device memory, ascending; count is in words.
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
__END_DECLS
