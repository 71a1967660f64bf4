#pragma once
// A page cache of the suites' own: an address_space with no inode behind it
// (or with the test filesystem's inode), filled and emptied by the cases.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/radix-tree.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>

namespace pc_test {

inline void init_mapping(struct address_space *m, const struct address_space_operations *ops)
{
    memset(m, 0, sizeof(*m));
    INIT_RADIX_TREE(&m->m_pages, GFP_ATOMIC | __GFP_ACCOUNT);
    spin_lock_init(&m->m_tree_lock);
    spin_lock_init(&m->m_private_lock);
    INIT_LIST_HEAD(&m->m_private_list);
    init_rwsem(&m->i_mmap_rwsem); // truncation unmaps under it
    m->m_vma_tree = RB_ROOT;
    m->m_gfp = GFP_KERNEL;
    m->m_ops = ops;
}

// A new page in the cache at index, unlocked, holding only the cache's
// reference; nullptr when it could not be added.
inline struct page *add_page(struct address_space *m, pgoff_t index)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    if (add_to_page_cache_lru(page, m, index, GFP_KERNEL)) {
        put_page(page);
        return nullptr;
    }
    unlock_page(page);
    put_page(page);
    return page;
}

// An exceptional entry, as reclaim leaves behind on eviction.
inline void *shadow_value(unsigned long v)
{
    return (void *)((v << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

inline int store_shadow(struct address_space *m, pgoff_t index, void *shadow)
{
    spin_lock_irq(&m->m_tree_lock);
    int err = radix_tree_insert(&m->m_pages, index, shadow);
    if (!err)
        m->m_nr_shadows++;
    spin_unlock_irq(&m->m_tree_lock);
    return err;
}

inline void set_tag(struct address_space *m, pgoff_t index, unsigned tag)
{
    spin_lock_irq(&m->m_tree_lock);
    radix_tree_tag_set(&m->m_pages, index, tag);
    spin_unlock_irq(&m->m_tree_lock);
}

// Lets kernel threads run until cond holds; false when it never does.
template <typename F> bool run_until(F cond)
{
    for (int i = 0; i < 20000; i++) {
        if (cond())
            return true;
        yield();
    }
    return cond();
}

} // namespace pc_test
