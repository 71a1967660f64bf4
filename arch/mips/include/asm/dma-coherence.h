#pragma once
// The board's side of DMA: the uncached window for coherent buffers and the
// hook run when the CPU takes a buffer back from a device.
#include <karvo/compiler.h>
#include <karvo/dma-mapping.h>
#include <karvo/types.h>

__BEGIN_DECLS
// Maps the pages behind a cached kernel address a second time, uncached, in
// the consistent-memory window; 0, or a negative error with nothing mapped.
int orvn_map_coherent(struct device *dev, void *cac_va, size_t size, void **uncac_va, gfp_t gfp);
// Undoes it.
void orvn_unmap_coherent(void *uncac_va);
void plat_unmap_dma_mem(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction direction);
__END_DECLS
