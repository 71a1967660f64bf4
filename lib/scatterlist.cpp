// Scatter lists: walking and counting entries across chain marks, tables of
// one array, lists from page arrays, and the page-by-page mapping iterator
// with the copies built on it.
#include <asm/cacheflush.h>
#include <asm/current.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/page-flags.h>
#include <karvo/scatterlist.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>

namespace {

// Page size used for in-page offsets and page counts in this file.
constexpr unsigned int sg_page_size = 4096;

void sg_pagefault_disable()
{
    // The per-task count nests; barrier keeps the compiler from moving memory accesses across the
    // change.
    current->pagefault_disabled++;
    barrier();
}

void sg_pagefault_enable()
{
    barrier();
    current->pagefault_disabled--;
}

// Pages touched by an entry's range, counted from the entry's page.
unsigned int sg_page_count(const struct scatterlist *sg)
{
    // An entry at offset 4000 with length 200 gives (4000 + 200 + 4095) / 4096 = 2 pages. A
    // zero-length entry at offset 0 counts 0.
    return (sg->offset + sg->length + sg_page_size - 1) / sg_page_size;
}

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
    // A full table is exactly one page: no kmalloc header rounding it up.
    if (nents == SG_MAX_SINGLE_ALLOC)
        return (struct scatterlist *)__get_free_page(gfp);
    return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

// nents must match the value given to sg_kmalloc so the matching free is chosen.
void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page((unsigned long)sg);
    else
        kfree(sg);
}

} // namespace

extern "C" {

// A chain entry is never returned. Stepping onto one follows its pointer to the first entry of the
// next array.
struct scatterlist *sg_next(struct scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (sg_is_chain(sg))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(struct scatterlist *sg)
{
    int nents;

    for (nents = 0; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

// Number of entries whose lengths first reach len. With lengths 100, 200 and 300, len 250 gives 2.
// A list too short for len gives -EINVAL.
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
    int nents;
    u64 total;

    if (!len)
        return 0;
    for (nents = 0, total = 0; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

// Returns the last of the first nents entries, or the list's end if that comes sooner. A null list
// or zero nents gives null.
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
    struct scatterlist *sg, *ret = nullptr;
    unsigned int i;

    for (sg = sgl, i = 0; sg && i < nents; i++, sg = sg_next(sg))
        ret = sg;
    return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    // Expects nents of at least one; the table is zeroed, then its last slot is marked as the end.
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    // The in-page offset is the buffer address modulo 4096.
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf % sg_page_size);
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
                     sg_free_fn *free_fn)
{
    struct scatterlist *sgl, *next;

    if (unlikely(!table->sgl))
        return;

    sgl = table->sgl;
    // orig_nents counts data entries only. With max_ents 128 and 300 entries, the chunks hold 127
    // and 127 entries plus a chain each, and then a last chunk of 46.
    while (table->orig_nents) {
        unsigned int alloc_size = table->orig_nents;
        unsigned int sg_size;

        // A chunk that is not the last ends in a chain entry, which holds
        // no data.
        if (alloc_size > max_ents) {
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }

        table->orig_nents -= sg_size;
        // The first chunk is left to its owner, such as a caller-supplied first_chunk, and is not
        // freed.
        if (skip_first_chunk)
            skip_first_chunk = false;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
    }
    // A null sgl makes a later call return at once.
    table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     struct scatterlist *first_chunk, gfp_t gfp, sg_alloc_fn *alloc_fn)
{
    struct scatterlist *sg;

    // Zeroing first means a failed call leaves sgl null, so a following free does nothing.
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;
    // Tables are never chained on this processor: one array or nothing.
    if (WARN_ON_ONCE(nents > max_ents))
        return -EINVAL;

    // A caller-supplied first_chunk is used as is; alloc_fn is called only when none is given.
    if (first_chunk) {
        sg = first_chunk;
    } else {
        sg = alloc_fn(nents, gfp);
        if (unlikely(!sg))
            return -ENOMEM;
    }
    sg_init_table(sg, nents);
    table->sgl = sg;
    table->nents = table->orig_nents = nents;
    return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp, sg_kmalloc);
    if (unlikely(ret))
        __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
    return ret;
}

int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned int offset, unsigned long size, gfp_t gfp)
{
    unsigned int chunks = 1;
    unsigned int i, cur_page;
    struct scatterlist *s;
    int ret;

    // Counts runs of consecutive frame numbers: frames 10, 11, 12, 20 and 21 make 2 entries.
    for (i = 1; i < n_pages; i++)
        if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
            chunks++;

    ret = sg_alloc_table(sgt, chunks, gfp);
    if (unlikely(ret))
        return ret;

    cur_page = 0;
    for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
        unsigned int j;

        for (j = cur_page + 1; j < n_pages; j++)
            if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
                break;

        // One entry spans a whole run, minus offset on the first. A 3-page run with offset 100
        // gives (3 << PAGE_SHIFT) - 100, clipped to the size still left, so entries past size get
        // length 0.
        unsigned long chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
        // The page pointer must have none of the SG_PAGE_LINK_MASK bits set, or the kernel stops
        // here.
        BUG_ON((unsigned long)pages[cur_page] & SG_PAGE_LINK_MASK);
        sg_set_page(s, pages[cur_page], (unsigned int)min(size, chunk_size), offset);
        size -= min(size, chunk_size);
        offset = 0;
        cur_page = j;
    }
    return 0;
}

/* ------------------------------------------------------------ page iterator */

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset)
{
    // pg_advance 0 makes the first next call stay on pgoffset; later calls step one page.
    piter->pg_advance = 0;
    piter->nents = nents;
    piter->sg = sglist;
    piter->sg_pgoffset = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
    if (!piter->nents || !piter->sg)
        return false;

    // Adds the pending step, then carries any overflow into following entries. An entry of 2 pages
    // with pgoffset 3 moves on to the next entry at pgoffset 1. nents counts entries left
    // including the current one, and reaching 0 ends the walk.
    piter->sg_pgoffset += piter->pg_advance;
    piter->pg_advance = 1;

    while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
        piter->sg_pgoffset -= sg_page_count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->nents || !piter->sg)
            return false;
    }
    return true;
}

struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
    // Memory is sparse: a range's pages are consecutive by frame number.
    return pfn_to_page(page_to_pfn(sg_page(piter->sg)) + piter->sg_pgoffset);
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags)
{
    // Zeroing leaves addr null, so a stop before the first next does nothing. A missing direction
    // flag only warns.
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->flags = flags;
}

// Steps to the next page when the current one is used up; the piece is what
// is left of it, never beyond its end.
static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
    if (!miter->remaining) {
        struct scatterlist *sg;
        unsigned long pgoffset;

        if (!__sg_page_iter_next(&miter->piter))
            return false;

        sg = miter->piter.sg;
        pgoffset = miter->piter.sg_pgoffset;

        // Only an entry's first page starts at its offset. At offset 4000 and length 200, page 0
        // gives min(200, 96) = 96 bytes and page 1 gives min(104, 4096) = 104.
        miter->offset_in_page = pgoffset ? 0 : sg->offset;
        miter->remaining = (unsigned int)min((unsigned long)sg->offset + sg->length -
                                                 (pgoffset << PAGE_SHIFT) - miter->offset_in_page,
                                             (unsigned long)sg_page_size - miter->offset_in_page);
    }
    return true;
}

bool sg_miter_skip(struct sg_mapping_iter *miter, size_t skip)
{
    // Skipped bytes are eaten page by page without mapping. A page left partly used stays current
    // with its remaining bytes, and the call returns false if the list ends first.
    sg_miter_stop(miter);

    while (skip) {
        if (!sg_miter_get_next_page(miter))
            return false;

        size_t consumed = min((size_t)miter->remaining, skip);
        miter->offset_in_page += (unsigned int)consumed;
        miter->remaining -= (unsigned int)consumed;
        skip -= consumed;
    }
    return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
    sg_miter_stop(miter);

    if (!sg_miter_get_next_page(miter))
        return false;

    miter->page = sg_page_iter_page(&miter->piter);
    // length and consumed start at the whole piece. A caller may lower consumed, and the unused
    // part comes back on the next call because remaining stays above zero.
    miter->consumed = miter->length = miter->remaining;

    // Every page is in the direct map here; atomic use only forbids faults.
    if (miter->flags & SG_MITER_ATOMIC)
        sg_pagefault_disable();
    miter->addr = (char *)page_address(miter->page) + miter->offset_in_page;
    return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
    WARN_ON(miter->consumed > miter->length);

    // Acts only while a page is mapped, so repeated stops do nothing. The consumed count is
    // applied to the page position before the mapping is dropped.
    if (miter->addr) {
        miter->offset_in_page += (unsigned int)miter->consumed;
        miter->remaining -= (unsigned int)miter->consumed;

        // After writes into the list, the data cache is flushed for pages not owned by the slab
        // allocator.
        if ((miter->flags & SG_MITER_TO_SG) && !PageSlab(compound_head(miter->page)))
            __flush_dcache_page(miter->page);

        if (miter->flags & SG_MITER_ATOMIC)
            sg_pagefault_enable();

        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

/* ------------------------------------------------------------------- copies */

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip,
                      bool to_buffer)
{
    unsigned int offset = 0;
    struct sg_mapping_iter miter;
    unsigned int sg_flags = SG_MITER_ATOMIC;
    unsigned long flags;

    sg_flags |= to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG;
    sg_miter_start(&miter, sgl, nents, sg_flags);

    // A list shorter than skip returns 0 before interrupts are touched.
    if (!sg_miter_skip(&miter, skip))
        return 0;

    // Interrupts stay off across the whole copy. The loop ends when buflen bytes are copied or the
    // list runs out, so the return value can be less than buflen.
    local_irq_save(flags);
    while ((size_t)offset < buflen && sg_miter_next(&miter)) {
        unsigned int len = (unsigned int)min(miter.length, buflen - offset);

        if (to_buffer)
            memcpy((char *)buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, (char *)buf + offset, len);
        // Records how much of the last page was actually used.
        miter.consumed = len;
        offset += len;
    }
    sg_miter_stop(&miter);
    local_irq_restore(flags);
    return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    // const is cast away for the shared routine; with to_buffer false, buf is only read.
    return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            size_t skip)
{
    return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

} // extern "C"
