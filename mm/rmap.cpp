// Reverse mapping of anonymous pages: every region that may map a page of an
// anon_vma is linked to it by a chain, and fork links a child's region to the
// whole family of its parent's so that copy-on-write pages are found in both.
// Also the map counts of pages and the mapped-page counters.
//
// Lock order: mmap_sem, then an anon_vma root's rwsem, then the table lock.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/interval_tree.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/vmstat.h>

#include "mm_regions.h"

extern "C" {
// Returns a region whose anon_vma this one may share, or null; only its anon_vma is read here.
struct vm_area_struct *find_mergeable_anon_vma(struct vm_area_struct *vma);
}

namespace {

// Set once by anon_vma_init and used by every allocation and free below.
struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;

// Sets only the lock, the count and the interval tree; anon_vma_alloc fills the per-use fields on
// every allocation.
void anon_vma_ctor(void *data)
{
    struct anon_vma *av = (struct anon_vma *)data;
    init_rwsem(&av->rwsem);
    atomic_set(&av->refcount, 0);
    av->rb_root = RB_ROOT;
}

struct anon_vma *anon_vma_alloc(void)
{
    struct anon_vma *av = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
    if (!av)
        return nullptr;
    // A new anon_vma is the root and parent of its own family, with one reference and a degree of
    // 1.
    atomic_set(&av->refcount, 1);
    av->degree = 1;
    av->parent = av;
    av->root = av;
    return av;
}

void anon_vma_free(struct anon_vma *av) __no_thread_safety_analysis
{
    // A walker that locked it through a page finishes before it goes.
    if (rwsem_is_locked(&av->root->rwsem)) {
        // Taking and dropping the write lock waits out any holder, so a caller must not hold this
        // root lock itself.
        down_write(&av->root->rwsem);
        up_write(&av->root->rwsem);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

struct anon_vma_chain *avc_alloc(gfp_t gfp)
{
    return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

void avc_free(struct anon_vma_chain *avc)
{
    kmem_cache_free(anon_vma_chain_cachep, avc);
}

// Joins a chain to the head of the region's list, so the list runs newest to oldest, and to the
// anon_vma's interval tree.
void avc_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *av)
{
    avc->vma = vma;
    avc->anon_vma = av;
    list_add(&avc->same_vma, &vma->anon_chain_list);
    anon_vma_interval_tree_insert(avc, &av->rb_root);
}

// Holds at most one root's lock at a time, switching as the chains demand.
struct root_locker {
    struct anon_vma *held = nullptr;

    void lock(struct anon_vma *root) __no_thread_safety_analysis
    {
        // Relocking the held root does nothing; asking for a different root while one is held
        // warns, then switches.
        if (root == held)
            return;
        WARN_ON_ONCE(held);
        unlock();
        held = root;
        down_write(&root->rwsem);
    }
    void unlock() __no_thread_safety_analysis
    {
        if (held)
            up_write(&held->rwsem);
        held = nullptr;
    }
};

// Page offset inside the region plus its file_pgoff: vm_start 0x10000, address 0x13000 and
// file_pgoff 5 give 8 with 4 KiB pages.
unsigned long linear_index(struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->file_pgoff;
}

void set_anon_mapping(struct page *page, struct vm_area_struct *vma, unsigned long address, bool exclusive)
{
    struct anon_vma *av = vma->anon_vma;
    BUG_ON(!av);
    if (PageAnon(page))
        return;
    if (!exclusive)
        av = av->root;
    // The anon flag sits in the low bits of the anon_vma pointer; page_anon_vma strips it off
    // again.
    page->mapping = (struct address_space *)((unsigned long)av | PAGE_MAPPING_ANON);
    page->index = linear_index(vma, address);
}

} // namespace

extern "C" {

// Must run before any anon_vma or chain is allocated.
void __init anon_vma_init(void)
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                        CF_RCU_FREE | CF_PANIC | CF_ACCOUNT, anon_vma_ctor);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0,
                                              CF_PANIC | CF_ACCOUNT, nullptr);
}

int __anon_vma_prepare(struct vm_area_struct *vma) __no_thread_safety_analysis
{
    struct mm_struct *mm = vma->vm_mm;
    // The chain is allocated before any lock is taken, so no allocation waits under them.
    struct anon_vma_chain *avc = avc_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;

    struct anon_vma *allocated = nullptr;
    struct anon_vma *av = nullptr;
    if (struct vm_area_struct *near = find_mergeable_anon_vma(vma))
        av = near->anon_vma;
    if (!av) {
        av = allocated = anon_vma_alloc();
        if (!av) {
            avc_free(avc);
            return -ENOMEM;
        }
    }

    anon_vma_lock_write(av);
    spin_lock(&mm->page_table_lock);
    // Checked again under both locks, since another thread may have set the region's anon_vma
    // meanwhile; then the unused chain and any new anon_vma are released below.
    if (likely(!vma->anon_vma)) {
        vma->anon_vma = av;
        avc_link(vma, avc, av);
        av->degree++;
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(av);

    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        avc_free(avc);
    return 0;
}

// Gives dst a chain to each anon_vma src is chained to, walking oldest first, so every member of
// src's family also reaches dst.
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
    struct root_locker roots;
    struct anon_vma_chain *pavc;
    list_for_each_entry_reverse(pavc, &src->anon_chain_list, same_vma) {
        struct anon_vma_chain *avc = avc_alloc(GFP_NOWAIT | __GFP_NOWARN);
        // The no-wait attempt runs under the root lock; on failure the lock is dropped before an
        // allocation that may sleep.
        if (unlikely(!avc)) {
            roots.unlock();
            avc = avc_alloc(GFP_KERNEL);
            if (!avc) {
                // Cleared first so that unlink_anon_vmas does not lower the degree of a reused
                // anon_vma whose degree was never raised.
                dst->anon_vma = nullptr;
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        struct anon_vma *av = pavc->anon_vma;
        roots.lock(av->root);
        avc_link(dst, avc, av);
        // An old family member nobody owns any more can be taken over
        // instead of growing the family by one.
        if (!dst->anon_vma && av != src->anon_vma && av->degree < 2)
            dst->anon_vma = av;
    }
    if (dst->anon_vma)
        dst->anon_vma->degree++;
    roots.unlock();
    return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
    // A parent with no anon_vma leaves the child without one.
    if (!pvma->anon_vma)
        return 0;
    vma->anon_vma = nullptr;
    int error = anon_vma_clone(vma, pvma);
    if (error)
        return error;
    // The clone reused an old family member, so no new anon_vma is needed.
    if (vma->anon_vma)
        return 0;

    struct anon_vma *av = anon_vma_alloc();
    if (!av)
        goto out_error;
    {
        struct anon_vma_chain *avc = avc_alloc(GFP_KERNEL);
        if (!avc)
            goto out_error_free;
        // The new anon_vma joins the parent's family and pins its root with a reference that
        // __put_anon_vma drops.
        av->root = pvma->anon_vma->root;
        av->parent = pvma->anon_vma;
        atomic_inc(&av->root->refcount);
        vma->anon_vma = av;
        anon_vma_lock_write(av);
        avc_link(vma, avc, av);
        av->parent->degree++;
        anon_vma_unlock_write(av);
    }
    return 0;

out_error_free:
    // Frees the new anon_vma; unlink_anon_vmas then undoes every chain the clone made.
    put_anon_vma(av);
out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
    struct root_locker roots;
    struct anon_vma_chain *avc, *next;

    // Newest first, so that the root's own chain comes last.
    list_for_each_entry_safe(avc, next, &vma->anon_chain_list, same_vma) {
        struct anon_vma *av = avc->anon_vma;
        roots.lock(av->root);
        anon_vma_interval_tree_remove(avc, &av->rb_root);
        // Once no region is left in this anon_vma's tree, its chain stays for the second pass and
        // its parent loses this child's degree.
        if (RB_EMPTY_ROOT(&av->rb_root)) {
            av->parent->degree--;
            continue;
        }
        list_del(&avc->same_vma);
        avc_free(avc);
    }
    if (vma->anon_vma)
        vma->anon_vma->degree--;
    roots.unlock();

    // What is left points at anon_vmas that no region uses any more.
    list_for_each_entry_safe(avc, next, &vma->anon_chain_list, same_vma) {
        // References are dropped only after unlock, because a free waits on a locked root rwsem
        // and would block on the lock held above.
        struct anon_vma *av = avc->anon_vma;
        put_anon_vma(av);
        list_del(&avc->same_vma);
        avc_free(avc);
    }
}

// Frees the anon_vma, then drops the root reference it held; the root is freed with its last
// reference.
void __put_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    anon_vma_free(anon_vma);
    if (root != anon_vma && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

struct anon_vma *page_anon_vma(struct page *page)
{
    unsigned long mapping = (unsigned long)compound_head(page)->mapping;
    // Only the exact anon flag pattern counts; any other combination of flag bits gives null.
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma)
{
    page = compound_head(page);
    BUG_ON(!vma->anon_vma);
    page->mapping = (struct address_space *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON);
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags)
{
    // _mapcount is -1 for an unmapped page, so reaching 0 means this is its first mapping.
    bool first = atomic_inc_and_test(&page->_mapcount);
    if (first) {
        __inc_node_page_state(page, NR_ANON_MAPPED);
        set_anon_mapping(page, vma, address, flags & 0x1);
    }
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound)
{
    // Passes 0x2 or 0, never 0x1, so a page first mapped through here gets the root anon_vma.
    do_page_add_anon_rmap(page, vma, address, compound ? 0x2 : 0);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound)
{
    BUG_ON(!vma->anon_vma);
    __SetPageSwapBacked(page);
    // Set straight to 0, one mapping, and bound to this region's own anon_vma as exclusive.
    atomic_set(&page->_mapcount, 0);
    __inc_node_page_state(page, NR_ANON_MAPPED);
    set_anon_mapping(page, vma, address, true);
}

void page_add_file_rmap(struct page *page, bool compound)
{
    if (atomic_inc_and_test(&page->_mapcount))
        inc_node_page_state(page, NR_FILE_MAPPED);
}

void page_remove_rmap(struct page *page, bool compound)
{
    // From 1 the count falls to 0 and the page stays mapped; from 0 it falls to -1 and the last
    // mapping is gone.
    if (atomic_add_return(-1, &page->_mapcount) >= 0)
        return;
    // The last mapping went; the mapping word stays for the swap cache and
    // for walkers still holding the page.
    if (PageAnon(page))
        __dec_node_page_state(page, NR_ANON_MAPPED);
    else
        dec_node_page_state(page, NR_FILE_MAPPED);
    if (PageMlocked(page))
        clear_page_mlock(page);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
    if (PageAnon(page)) {
        struct anon_vma *av = page_anon_vma(page);
        // An anon page fits only a region of the same family, compared by root.
        if (!vma->anon_vma || !av || vma->anon_vma->root != av->root)
            return (unsigned long)-EFAULT;
    } else if (!page->mapping || !vma->file || vma->file->f_mapping != page->mapping) {
        return (unsigned long)-EFAULT;
    }
    // Inverse of linear_index: index 8 with file_pgoff 5 and vm_start 0x10000 gives 0x13000 with 4
    // KiB pages; an index outside the region fails the range check.
    unsigned long address = vma->vm_start + ((page->index - vma->file_pgoff) << PAGE_SHIFT);
    if (unlikely(address < vma->vm_start || address >= vma->vm_end))
        return (unsigned long)-EFAULT;
    return address;
}

} // extern "C"
