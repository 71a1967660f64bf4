// Moving page-cache pages between clean and dirty.  Devices and their
// counters are not in the image yet: every mapping is treated as the shared
// no-writeback device's, so only the page bits and the index tags change.
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/page-flags.h>
#include <karvo/radix-tree.h>
#include <karvo/spinlock.h>

extern "C" {

void __mark_inode_dirty(struct inode *inode, int flags) __weak;
int __set_page_dirty_buffers(struct page *page) __weak;

int __set_page_dirty_no_writeback(struct page *page)
{
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int __set_page_dirty_nobuffers(struct page *page)
{
    if (TestSetPageDirty(page))
        return 0;
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 1;
    unsigned long flags;
    spin_lock_irqsave(&mapping->m_tree_lock, flags);
    BUG_ON(page_mapping(page) != mapping);
    WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
    radix_tree_tag_set(&mapping->m_pages, page_index(page), TAG_DIRTY);
    spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    if (mapping->m_host && __mark_inode_dirty)
        __mark_inode_dirty(mapping->m_host, IST_DIRTY_PAGES);
    return 1;
}

int set_page_dirty(struct page *page)
{
    page = compound_head(page);
    struct address_space *mapping = page_mapping(page);
    if (likely(mapping)) {
        if (PageReclaim(page))
            ClearPageReclaim(page);
        int (*spd)(struct page *) = mapping->m_ops ? mapping->m_ops->set_page_dirty : nullptr;
        if (!spd)
            spd = __set_page_dirty_buffers ? __set_page_dirty_buffers : __set_page_dirty_nobuffers;
        return spd(page);
    }
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int set_page_dirty_lock(struct page *page)
{
    lock_page(page);
    int ret = set_page_dirty(page);
    unlock_page(page);
    return ret;
}

} // extern "C"
