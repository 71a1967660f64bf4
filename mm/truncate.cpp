// Taking pages out of the page cache: truncation (certain, waiting for
// locks and writeback, zeroing the partial pages at the edges), the weaker
// invalidations, and the size changes that go with them.
//
// Callers of truncation hold the inode's i_rwsem, so writes add no pages to
// the range; reads and faults still may, which the second pass catches.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/pagemap.h>
#include <karvo/pagevec.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/swap.h>
#include <asm/cacheflush.h>

#include "filemap_internal.h"

extern "C" {

// Lock-free lookups may have seen the entry: test it again under the lock.
static void clear_shadow_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
    struct radix_tree_node *node;
    void **slot;
    spin_lock_irq(&mapping->m_tree_lock);
    // The entry is removed only if the slot still holds the same entry; otherwise it is left
    // untouched. Removing it also lowers the mapping's shadow count.
    if (__radix_tree_lookup(&mapping->m_pages, index, &node, &slot) &&
        radix_tree_deref_slot_protected(slot) == entry) {
        __radix_tree_replace(&mapping->m_pages, node, slot, nullptr, workingset_update_node, mapping);
        mapping->m_nr_shadows--;
    }
    spin_unlock_irq(&mapping->m_tree_lock);
}

// tmpfs frees its own swap entries.
static void truncate_exceptional_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
    // The test runs only when shmem_mapping is present. Without it, every exceptional entry is
    // cleared as a shadow entry.
    if (shmem_mapping && shmem_mapping(mapping))
        return;
    clear_shadow_entry(mapping, index, entry);
}

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    // If the mapping has no hook, block_invalidatepage is used. If that is absent too, the name
    // goes to call_missing.
    void (*invalidatepage)(struct page *, unsigned int, unsigned int) = page->mapping->m_ops->invalidatepage;
    if (!invalidatepage)
        invalidatepage = block_invalidatepage;
    if (invalidatepage)
        invalidatepage(page, offset, length);
    else
        call_missing("block_invalidatepage");
}

int try_to_release_page(struct page *page, gfp_t gfp)
{
    // The caller must hold the page lock.
    BUG_ON(!PageLocked(page));
    // A page under writeback is never released; 0 means the page is kept.
    if (PageWriteback(page))
        return 0;
    struct address_space *mapping = page->mapping;
    // The mapping's own hook takes precedence. Otherwise buffers are freed through
    // try_to_free_buffers, if it exists.
    if (mapping && mapping->m_ops->releasepage)
        return mapping->m_ops->releasepage(page, gfp);
    if (try_to_free_buffers)
        return try_to_free_buffers(page);
    call_missing("try_to_free_buffers");
    return 0;
}

static void unmap_range(struct address_space *mapping, loff_t start, loff_t len, int even_cows)
{
    // When unmap_mapping_range is absent, only a mapping that is actually mapped reaches
    // call_missing.
    if (unmap_mapping_range)
        unmap_mapping_range(mapping, start, len, even_cows);
    else if (mapping_mapped(mapping))
        call_missing("unmap_mapping_range");
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
    // This unmaps only this page's bytes. With even_cows 0, private copies made from the page
    // stay.
    if (page_mapped(page))
        unmap_range(mapping, (loff_t)page->index << PAGE_CACHE_SHIFT, PAGE_CACHE_BYTES, 0);
    // If the page no longer belongs to this mapping, nothing is removed and -EIO is returned.
    if (page->mapping != mapping)
        return -EIO;
    if (page_has_private(page))
        do_invalidatepage(page, 0, PAGE_CACHE_BYTES);
    // After the invalidation: a buffer could have dirtied the page again.
    cancel_dirty_page(page);
    ClearPageMappedToDisk(page);
    delete_from_page_cache(page);
    return 0;
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
    // A null mapping gives -EINVAL. A host that is not a regular file gives -EIO.
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->m_host->i_mode))
        return -EIO;
    return truncate_inode_page(mapping, page);
}

static void zero_page_range(struct page *page, unsigned from, unsigned to)
{
    // This zeroes bytes [from, to) of the page and then flushes the data cache for it.
    memset((char *)page_address(page) + from, 0, to - from);
    __flush_dcache_page(page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    // The mapping holds neither pages nor shadow entries, so there is nothing to do.
    if (mapping->m_nr_pages == 0 && mapping->m_nr_shadows == 0)
        return;

    // Worked case with 4096-byte pages, lstart 5000 and lend 9999: partial_start is 904 and
    // partial_end is 10000 & 4095 = 1808. start is (5000 + 4095) >> 12 = 2 and end is 10000 >> 12
    // = 2. So no whole page goes; page 1 is zeroed from 904 and page 2 up to 1808.
    unsigned partial_start = (unsigned)(lstart & (PAGE_CACHE_BYTES - 1));
    unsigned partial_end = (unsigned)((lend + 1) & (PAGE_CACHE_BYTES - 1));
    pgoff_t start = (pgoff_t)((lstart + PAGE_CACHE_BYTES - 1) >> PAGE_CACHE_SHIFT);
    // end is exclusive; -1 is the whole file, and its last index is never cached.
    pgoff_t end = lend == -1 ? ~(pgoff_t)0 : (pgoff_t)((lend + 1) >> PAGE_CACHE_SHIFT);

    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];
    pagevec_init(&pvec, 0);
    pgoff_t index = start;
    // The first pass never sleeps. Each lookup asks for at most end − index entries, capped at
    // PAGEVEC_SIZE.
    while (index < end &&
           pagevec_lookup_entries(&pvec, mapping, index, (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE),
                                  indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            // index follows the entries found, so the index++ after a batch resumes just past the
            // last one seen.
            index = indices[i];
            if (index >= end)
                break;
            if (radix_tree_exceptional_entry(page)) {
                truncate_exceptional_entry(mapping, index, page);
                continue;
            }
            // Locked pages and pages under writeback are skipped here and left for the second
            // pass.
            if (!trylock_page(page))
                continue;
            WARN_ON(page_index(page) != index);
            if (PageWriteback(page)) {
                unlock_page(page);
                continue;
            }
            truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        // Exceptional entries are taken out of the vector so that only real pages reach
        // pagevec_release.
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }

    if (partial_start) {
        // Page start − 1 holds lstart whenever lstart is not page-aligned.
        struct page *page = find_lock_page(mapping, start - 1);
        if (page) {
            unsigned top = PAGE_CACHE_BYTES;
            // Worked case: lstart 100, lend 199 gives start 1 and end 0. Only bytes 100 to 199 of
            // page 0 are zeroed, and partial_end is cleared so that page is not handled twice.
            if (start > end) {
                // The whole range lies inside this one page.
                top = partial_end;
                partial_end = 0;
            }
            // The wait for writeback comes before the page's bytes are changed.
            wait_on_page_writeback(page);
            // If nothing lies between the two offsets, only the flush runs.
            if (partial_start < top)
                zero_page_range(page, partial_start, top);
            else
                __flush_dcache_page(page);
            // Only the private data for the zeroed bytes is invalidated.
            if (page_has_private(page))
                do_invalidatepage(page, partial_start, top - partial_start);
            unlock_page(page);
            put_page(page);
        }
    }
    if (partial_end) {
        // Page end is the first page past the whole pages and holds lend. Its head, up to
        // partial_end, is zeroed.
        struct page *page = find_lock_page(mapping, end);
        if (page) {
            wait_on_page_writeback(page);
            zero_page_range(page, 0, partial_end);
            if (page_has_private(page))
                do_invalidatepage(page, 0, partial_end);
            unlock_page(page);
            put_page(page);
        }
    }
    // When start >= end there are no whole pages, and the partial pages are already done.
    if (start >= end)
        return;

    // The second pass sleeps on locks and writeback until the range is empty.
    index = start;
    for (;;) {
        cond_resched();
        // An empty lookup at start means the range is empty and the pass ends. An empty lookup
        // after start restarts from start, to catch pages that reads or faults added behind the
        // scan.
        if (!pagevec_lookup_entries(&pvec, mapping, index, (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE),
                                    indices)) {
            if (index == start)
                break;
            index = start;
            continue;
        }
        // If the first lookup finds only entries past the range, the range is empty.
        if (index == start && indices[0] >= end) {
            pagevec_remove_exceptionals(&pvec);
            pagevec_release(&pvec);
            break;
        }
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end) {
                // Past the range: start the pass over (index++ below).
                index = start - 1;
                break;
            }
            if (radix_tree_exceptional_entry(page)) {
                truncate_exceptional_entry(mapping, index, page);
                continue;
            }
            // Unlike the first pass, this pass sleeps on the lock and on writeback, so no page in
            // the range is skipped.
            lock_page(page);
            WARN_ON(page_index(page) != index);
            wait_on_page_writeback(page);
            truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        index++;
    }
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
    // An lend of -1 reaches the end of the file.
    truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
    // From here on reclaim leaves no shadow entries behind.
    set_bit(MAPPING_EXITING, &mapping->m_flags);
    // The read barrier keeps the shadow count from being read before the page count.
    unsigned long nrpages = READ_ONCE(mapping->m_nr_pages);
    smp_rmb();
    unsigned long nrshadows = READ_ONCE(mapping->m_nr_shadows);
    // An empty mapping skips both the lock round-trip and the truncation.
    if (nrpages || nrshadows) {
        // A tree change begun before the flag was visible has finished
        // once the lock has been held.
        spin_lock_irq(&mapping->m_tree_lock);
        spin_unlock_irq(&mapping->m_tree_lock);
        truncate_inode_pages(mapping, 0);
    }
}

int invalidate_inode_page(struct page *page)
{
    // This returns 0 for any page it must keep: one with no mapping, dirty, under writeback,
    // mapped, moved to another mapping, or with private data that will not release. Otherwise it
    // returns the result of remove_mapping.
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 0;
    if (PageDirty(page) || PageWriteback(page))
        return 0;
    if (page_mapped(page))
        return 0;
    if (page->mapping != mapping)
        return 0;
    if (page_has_private(page) && !try_to_release_page(page, 0))
        return 0;
    return remove_mapping(mapping, page);
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    pgoff_t indices[PAGEVEC_SIZE];
    struct pagevec pvec;
    pgoff_t index = start;
    unsigned long count = 0;
    pagevec_init(&pvec, 0);
    // end is inclusive. Computing the count as min(end − index, PAGEVEC_SIZE − 1) + 1 avoids
    // forming end − index + 1, which would overflow when end is the largest index.
    while (index <= end &&
           pagevec_lookup_entries(&pvec, mapping, index,
                                  (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1, indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (radix_tree_exceptional_entry(page)) {
                truncate_exceptional_entry(mapping, index, page);
                continue;
            }
            // Pages locked by others are skipped and are neither counted nor deactivated.
            if (!trylock_page(page))
                continue;
            WARN_ON(page_index(page) != index);
            int ret = invalidate_inode_page(page);
            unlock_page(page);
            // Whatever could not go is at least no longer wanted.
            if (!ret)
                deactivate_file_page(page);
            // count adds up only the pages that were actually removed.
            count += (unsigned long)ret;
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        cond_resched();
        // Stopping at the largest index keeps index++ from wrapping to 0 and scanning again.
        if (index == ~(pgoff_t)0)
            break;
        index++;
    }
    return count;
}

// The page must go, unless it is dirty again or its private data stays.
static int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
    if (page->mapping != mapping)
        return 0;
    if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
        return 0;
    void (*freepage)(struct page *) = mapping->m_ops->freepage;
    unsigned long flags;
    spin_lock_irqsave(&mapping->m_tree_lock, flags);
    // Dirtiness is tested under the tree lock. A page dirtied again after the release is kept and
    // reported as 0.
    if (PageDirty(page)) {
        spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
        return 0;
    }
    BUG_ON(page_has_private(page));
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    if (freepage)
        freepage(page);
    // This drops the page cache's reference once the page is out of the tree.
    put_page(page);
    return 1;
}

static int do_launder_page(struct address_space *mapping, struct page *page)
{
    // A clean page, or one with no launder hook, gives 0 so that invalidation goes ahead.
    // Otherwise the hook's result is returned.
    if (!PageDirty(page))
        return 0;
    if (page->mapping != mapping || mapping->m_ops->launder_page == nullptr)
        return 0;
    return mapping->m_ops->launder_page(page);
}

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    pgoff_t indices[PAGEVEC_SIZE];
    struct pagevec pvec;
    int ret = 0;
    bool did_range_unmap = false;
    pgoff_t index = start;
    pagevec_init(&pvec, 0);
    while (index <= end &&
           pagevec_lookup_entries(&pvec, mapping, index,
                                  (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1, indices)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (radix_tree_exceptional_entry(page)) {
                truncate_exceptional_entry(mapping, index, page);
                continue;
            }
            // This sleeps on the lock, so busy pages are waited for rather than skipped.
            lock_page(page);
            WARN_ON(page_index(page) != index);
            // A page moved out of this mapping while the lock was awaited is left alone.
            if (page->mapping != mapping) {
                unlock_page(page);
                continue;
            }
            wait_on_page_writeback(page);
            if (page_mapped(page)) {
                if (!did_range_unmap) {
                    // One call unmaps the rest of the range from every mapping.
                    unmap_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT,
                                (loff_t)(end - index + 1) << PAGE_CACHE_SHIFT, 0);
                    did_range_unmap = true;
                } else {
                    // Pages after the first mapped one are unmapped one at a time, since a fault
                    // may have mapped them since the range unmap.
                    unmap_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT, PAGE_CACHE_BYTES, 0);
                }
            }
            BUG_ON(page_mapped(page));
            int ret2 = do_launder_page(mapping, page);
            // A launder error or a page that cannot go sets the return value, which keeps the last
            // negative result. The scan still continues to the end.
            if (ret2 == 0) {
                if (!invalidate_complete_page2(mapping, page))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        cond_resched();
        if (index == ~(pgoff_t)0)
            break;
        index++;
    }
    return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
    // The whole mapping, from index 0 to the largest index.
    return invalidate_inode_pages2_range(mapping, 0, ~(pgoff_t)0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
    struct address_space *mapping = inode->i_mapping;
    // newsize is rounded up to a page: 5000 becomes 8192. The page that holds the new end stays
    // mapped; truncation only zeroes its tail.
    loff_t holebegin = (newsize + PAGE_CACHE_BYTES - 1) & ~(loff_t)(PAGE_CACHE_BYTES - 1);
    // Unmap before and after: a racing fault may map a page the truncation
    // has not reached yet.
    unmap_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
    loff_t oldsize = inode->i_size;
    // The new size is set before any unmap or truncation.
    i_size_write(inode, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(inode, oldsize, newsize);
    truncate_pagecache(inode, newsize);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
    // The caller must already have set i_size to at least to.
    WARN_ON(to > i_size_read(inode));
    unsigned bsize = 1u << inode->i_blkbits;
    // Nothing happens when the file does not grow, or when blocks are page-sized.
    if (from >= to || bsize == PAGE_CACHE_BYTES)
        return;
    // Worked case: with 1024-byte blocks, from 1500 rounds to 2048. A to of 3000 lies beyond 2048,
    // and 2048 is inside page 0, so page 0 is made to fault again.
    loff_t rounded = (from + bsize - 1) & ~(loff_t)(bsize - 1);
    // Only a block of the straddling page that newly became part of the
    // file needs its mappings made to fault again.
    if (to <= rounded || !(rounded & (PAGE_CACHE_BYTES - 1)))
        return;
    pgoff_t index = (pgoff_t)(from >> PAGE_CACHE_SHIFT);
    struct page *page = find_lock_page(inode->i_mapping, index);
    if (!page)
        return;
    // page_mkclean write-protects the page's mappings. If any of them held dirty data, the page is
    // dirtied so that data is not lost.
    if (page_mkclean(page))
        set_page_dirty(page);
    unlock_page(page);
    put_page(page);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    struct address_space *mapping = inode->i_mapping;
    // Only whole pages are unmapped. For lstart 5000 and lend 20479 the unmap covers 8192 to
    // 20479, which is pages 2 to 4. The partial pages stay mapped and are zeroed by the
    // truncation.
    loff_t unmap_start = (lstart + PAGE_CACHE_BYTES - 1) & ~(loff_t)(PAGE_CACHE_BYTES - 1);
    loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_CACHE_BYTES - 1)) - 1;
    // Private copies inside a punched hole stay.
    if ((u64)unmap_end > (u64)unmap_start)
        unmap_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

} // extern "C"
