// What the rest of the kernel asks of a page: its mapping, and whether and
// how often user page tables map it.
#include <karvo/memcontrol.h>
#include <karvo/mm.h>

extern "C" {

// The map counts are stored minus one: -1 is a page nobody maps.
int __page_mapcount(struct page *page)
{
    int ret = atomic_read(&page->_mapcount) + 1;
    struct page *head = compound_head(page);
    if (head != page || PageHead(page)) {
        if (PageAnon(head))
            ret += atomic_read(compound_mapcount_ptr(head)) + 1;
    }
    return ret;
}

int page_mapcount(struct page *page)
{
    if (PageCompound(page))
        return __page_mapcount(page);
    return atomic_read(&page->_mapcount) + 1;
}

bool page_mapped(struct page *page)
{
    if (!PageCompound(page))
        return atomic_read(&page->_mapcount) >= 0;
    // Compound pages are mapped whole here: the head's count tells.
    return atomic_read(compound_mapcount_ptr(compound_head(page))) >= 0;
}

// The low two bits of the mapping word tell an anonymous (bit 0) or movable
// (bit 1) page from one of a file's page cache.
struct address_space *page_mapping(struct page *page)
{
    page = compound_head(page);
    // The slab keeps its own bookkeeping in the mapping word.
    if (unlikely(PageSlab(page)))
        return nullptr;
    // Swap is not in this image yet, so no page is in the swap cache, whose
    // pages would name the swap area's mapping through their entry.
    if (unlikely(PageSwapBacked(page) && test_bit(PG_swapcache, &page->flags)))
        return nullptr;
    unsigned long mapping = (unsigned long)page->mapping;
    if (mapping & PAGE_MAPPING_ANON)
        return nullptr;
    return (struct address_space *)(mapping & ~PAGE_MAPPING_FLAGS);
}

} // extern "C"

extern "C" {

// The last reference went: back to the allocator.
void __put_page(struct page *page)
{
    if (unlikely(PageCompound(page))) {
        free_compound_page(page);
        return;
    }
    // The list bits go with the page's last reference.
    __ClearPageActive(page);
    __ClearPageWaiters(page);
    if (mem_cgroup_uncharge)
        mem_cgroup_uncharge(page);
    free_hot_cold_page(page, false);
}

// An anonymous page's anon_vma or a file page's mapping, without the type bits.
void *page_rmapping(struct page *page)
{
    return (void *)((unsigned long)compound_head(page)->mapping & ~PAGE_MAPPING_FLAGS);
}

} // extern "C"
