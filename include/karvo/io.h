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
__END_DECLS
