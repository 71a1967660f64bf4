#pragma once
// Scatter lists: a buffer as (page, offset, length) pieces, for DMA engines
// and for drivers handing scattered memory to each other.  Tables built here
// are one array each (never chained), but every walker honours chain marks.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

struct page;

struct scatterlist {
    unsigned long page_link; // the page, with the chain and end marks in bits 0 and 1
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;  // the mapped length is length
};
static_assert(sizeof(struct scatterlist) == 16, "drivers lay entries out as four words");

struct sg_table {
    struct scatterlist *sgl;
    unsigned int nents;      // entries in use
    unsigned int orig_nents; // entries allocated
};

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

// One page of entries is the largest table; pooled tables hold at most 128.
#define SG_MAX_SINGLE_ALLOC 256u
#define SG_CHUNK_SIZE 128u

static inline bool sg_is_chain(const struct scatterlist *sg)
{
    return sg->page_link & SG_CHAIN;
}

static inline bool sg_is_last(const struct scatterlist *sg)
{
    return sg->page_link & SG_END;
}

static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
    return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}

static inline struct page *sg_page(struct scatterlist *sg)
{
    return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}

// Keeps the entry's end mark; a page pointer has its two low bits free.
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    sg->page_link = (sg->page_link & SG_END) | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
                               unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->offset = offset;
    sg->length = len;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
    sg->page_link = (sg->page_link | SG_END) & ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
    sg->page_link &= ~SG_END;
}

// Turns the last entry of prv (prv_nents long) into a link to sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
    prv[prv_nents - 1].offset = 0;
    prv[prv_nents - 1].length = 0;
    prv[prv_nents - 1].page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

static inline dma_addr_t sg_dma_address(const struct scatterlist *sg)
{
    return sg->dma_address;
}

static inline unsigned int sg_dma_len(const struct scatterlist *sg)
{
    return sg->length;
}

// Walks a list: the (page, offset) ranges of its entries one page at a time.
struct sg_page_iter {
    struct scatterlist *sg;
    unsigned int sg_pgoffset; // page index inside the current entry's range
    unsigned int nents;       // entries left to visit
    int pg_advance;           // pages to step at the next call
};

// Map with page faults disabled (atomic use), data written into the list,
// data read from the list.
#define SG_MITER_ATOMIC (1u << 0)
#define SG_MITER_TO_SG (1u << 1)
#define SG_MITER_FROM_SG (1u << 2)

// Walks a list piece by piece, each piece within one page, mapped.
struct sg_mapping_iter {
    struct page *page;
    void *addr;
    size_t length;
    size_t consumed; // set to length when mapped; the user may lower it
    struct sg_page_iter piter;
    unsigned int offset_in_page;
    unsigned int remaining;
    unsigned int flags;
};

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

__BEGIN_DECLS
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

[[nodiscard]] int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                                   struct scatterlist *first_chunk, gfp_t gfp, sg_alloc_fn *alloc_fn);
[[nodiscard]] int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
                     sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);
[[nodiscard]] int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                                            unsigned int offset, unsigned long size, gfp_t gfp);

[[nodiscard]] int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk);
void sg_free_table_chained(struct sg_table *table, bool first_chunk);
struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp);
void sg_pool_free(struct scatterlist *sgl, unsigned int nents);
// The five pools, set up by an init call.
int sg_pool_init(void);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
// The page the iterator stands on.
struct page *sg_page_iter_page(struct sg_page_iter *piter);
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_next(struct sg_mapping_iter *miter);
bool sg_miter_skip(struct sg_mapping_iter *miter, size_t skip);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            size_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip);
__END_DECLS

#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

#define for_each_sg_page(sglist, piter, nents, pgoffset)              \
    for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); \
         __sg_page_iter_next(piter);)
