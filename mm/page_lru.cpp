// What the page cache needs of the page lists of reclaim, until reclaim is
// in the image.  There are no LRU lists yet and nothing scans them, so
// adding a page keeps it on no list and ageing keeps only the referenced and
// active bits.  Every function here is weak: reclaim's own replace them.
#include <karvo/bug.h>
#include <karvo/memcontrol.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/pagevec.h>
#include <karvo/spinlock.h>

extern "C" {

__weak void lru_cache_add(struct page *page) {}

// Inactive unreferenced -> referenced; inactive referenced -> active;
// active unreferenced -> referenced.
__weak void mark_page_accessed(struct page *page)
{
    page = compound_head(page);
    if (!PageActive(page) && PageReferenced(page)) {
        SetPageActive(page);
        ClearPageReferenced(page);
    } else if (!PageReferenced(page)) {
        SetPageReferenced(page);
    }
}

__weak void deactivate_file_page(struct page *page)
{
    ClearPageActive(page);
    ClearPageReferenced(page);
}

__weak void rotate_reclaimable_page(struct page *page) {}

// Only the cache and the caller may hold the page: the count is frozen at
// 0 under the tree lock so that no lock-free lookup can take it meanwhile.
__weak int remove_mapping(struct address_space *mapping, struct page *page)
{
    BUG_ON(!PageLocked(page));
    unsigned long flags;
    spin_lock_irqsave(&mapping->m_tree_lock, flags);
    if (atomic_cmpxchg(&page->_refcount, 2, 0) != 2) {
        spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
        return 0;
    }
    if (unlikely(PageDirty(page))) {
        atomic_set(&page->_refcount, 2);
        spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
        return 0;
    }
    void (*freepage)(struct page *) = mapping->m_ops ? mapping->m_ops->freepage : nullptr;
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    if (freepage)
        freepage(page);
    // The cache's reference is gone; the caller's stays.
    atomic_set(&page->_refcount, 1);
    return 1;
}

__weak unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
                                       unsigned nr_entries, pgoff_t *indices)
{
    pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
    return pagevec_count(pvec);
}

__weak unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index,
                                   int tag, unsigned nr_pages)
{
    pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

__weak void pagevec_remove_exceptionals(struct pagevec *pvec)
{
    unsigned j = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        if (!radix_tree_exceptional_entry(page))
            pvec->pages[j++] = page;
    }
    pvec->nr = j;
}

__weak void __pagevec_release(struct pagevec *pvec)
{
    for (unsigned i = 0; i < pagevec_count(pvec); i++)
        put_page(pvec->pages[i]);
    pvec->nr = 0;
}

} // extern "C"
