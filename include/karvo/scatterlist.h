#pragma once
// Scatter lists: a buffer as page segments.  Only what is used so far is
// declared here; the walks belong to the library.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct page;

struct scatterlist {
    unsigned long page_link; // the page, with the chain and end marks in bits 0 and 1
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
};

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL

static inline struct page *sg_page(struct scatterlist *sg)
{
    return (struct page *)(sg->page_link & ~(SG_CHAIN | SG_END));
}

// The library's, weak until it is linked in; a list cannot be built without
// it, and a walker tests it first.
__BEGIN_DECLS
struct scatterlist *sg_next(struct scatterlist *sg) __weak;
__END_DECLS

#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
