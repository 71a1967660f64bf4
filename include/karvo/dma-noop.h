#pragma once
// Identity DMA operations, for devices that see physical memory directly:
// a bus address is the physical address.
#include <karvo/dma-mapping.h>

__BEGIN_DECLS
extern const struct dma_map_ops dma_noop_ops;
__END_DECLS
