// The walks from a page to every page-table entry that maps it: ageing for
// reclaim, write-protecting before writeback, unmapping, and the mlock
// re-check.  Anonymous pages are found through their anon_vma family, file
// pages through their mapping's interval tree of regions.
//
// Lock order: mmap_sem, then the anon_vma root's rwsem or the mapping's
// i_mmap_rwsem, then the table lock.
#include <karvo/bug.h>
#include <karvo/fs.h>
#include <karvo/interval_tree.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/rcupdate.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>

#include "mm_regions.h"

extern "C" {
// Called by try_to_unmap_one, with the table lock held, when it finds the page mapped in a locked
// region; the walk then ends with RMAP_MLOCK.
void mlock_vma_page(struct page *page);
}

namespace {

// The user address of the page inside vma: the region's start plus the page's distance in pages
// from the region's first file page. Example with a page shift of 12: vm_start 0x400000,
// file_pgoff 10 and index 13 give 0x400000 + (3 << 12) = 0x403000. An index below file_pgoff wraps
// to an address outside the region, which page_mapped_in_vma checks for.
unsigned long page_linear_address(struct page *page, struct vm_area_struct *vma)
{
    return vma->vm_start + ((page->index - vma->file_pgoff) << PAGE_SHIFT);
}

// Takes a reference only while the count is above zero, so an object whose last reference is gone
// is never revived. Each failed compare-and-swap retries with the value it saw: from 2 the swap to
// 3 succeeds and returns true; once the loop reads 0 it returns false without writing.
bool get_unless_zero(atomic_t *v)
{
    for (int c = atomic_read(v); c;) {
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

// Decodes page->mapping, whose low flag bits mark an anonymous page; file pages, pages with other
// flag bits set and unmapped pages all give nullptr. Both callers hold rcu_read_lock around it,
// which keeps the anon_vma's memory valid until they pin or lock it.
struct anon_vma *anon_vma_of_mapped(struct page *page)
{
    // Read once so that the flag test and the subtraction below use the same value even if the
    // mapping changes concurrently.
    unsigned long mapping = (unsigned long)READ_ONCE(page->mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(page))
        return nullptr;
    return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

// Visits each region of the page's anon_vma family whose range covers the page's index. With
// locked set the caller already holds the root's rwsem; otherwise it is taken through
// rwc->lock_anon or page_lock_anon_vma_read and released at the end. Returns the last callback
// result, or RMAP_AGAIN when there is no anon_vma or no region was visited.
int walk_anon(struct page *page, struct rmap_walk_request *rwc, bool locked) __no_thread_safety_analysis
{
    struct anon_vma *av;
    if (locked) {
        av = page_anon_vma(page);
        if (!av)
            return RMAP_AGAIN;
    } else {
        av = rwc->lock_anon ? rwc->lock_anon(page) : page_lock_anon_vma_read(page);
        if (!av)
            return RMAP_AGAIN;
    }
    int ret = RMAP_AGAIN;
    pgoff_t index = page->index;
    for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, index, index); avc;
         avc = anon_vma_interval_tree_iter_next(avc, index, index)) {
        struct vm_area_struct *vma = avc->vma;
        cond_resched();
        if (rwc->skip_vma && rwc->skip_vma(vma, rwc->arg))
            continue;
        ret = rwc->one(page, vma, page_linear_address(page, vma), rwc->arg);
        // Any result but RMAP_AGAIN ends the walk at once, as does a done hook reporting nothing
        // left to do, such as page_not_mapped after the last mapping went.
        if (ret != RMAP_AGAIN || (rwc->done && rwc->done(page)))
            break;
    }
    if (!locked)
        page_unlock_anon_vma_read(av);
    return ret;
}

// The same walk for file pages, searching the mapping's interval tree of regions under
// i_mmap_rwsem held for reading unless the caller holds it. A page with no mapping yields
// RMAP_AGAIN without calling anything.
int walk_file(struct page *page, struct rmap_walk_request *rwc, bool locked) __no_thread_safety_analysis
{
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return RMAP_AGAIN;
    if (!locked)
        down_read(&mapping->i_mmap_rwsem);
    int ret = RMAP_AGAIN;
    pgoff_t index = page->index;
    for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->m_vma_tree, index, index); vma;
         vma = vma_interval_tree_iter_next(vma, index, index)) {
        cond_resched();
        if (rwc->skip_vma && rwc->skip_vma(vma, rwc->arg))
            continue;
        ret = rwc->one(page, vma, page_linear_address(page, vma), rwc->arg);
        if (ret != RMAP_AGAIN || (rwc->done && rwc->done(page)))
            break;
    }
    if (!locked)
        up_read(&mapping->i_mmap_rwsem);
    return ret;
}

// ----------------------------------------------------------- page_referenced

struct referenced_arg {
    // Starts at page_mapcount; when it reaches zero every mapping has been seen and the walk stops
    // with RMAP_SUCCESS.
    int mapcount;   // mappings still to see
    int referenced;
    // Union of the flags of the regions that referenced the page, plus VM_LOCKED when a locked
    // region was met.
    unsigned long vm_flags;
    struct mem_cgroup *memcg;
};

// Tests and clears the accessed bit of one mapping, so the next ageing pass sees only newer
// references. A locked region ends the walk with RMAP_FAIL and reports VM_LOCKED; an entry that no
// longer maps the page is passed over without counting it.
int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
    __no_thread_safety_analysis
{
    auto *pra = static_cast<referenced_arg *>(arg);
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
    if (!pte)
        return RMAP_AGAIN;
    if (vma->vm_flags & VM_LOCKED) {
        spin_unlock(ptl);
        pra->vm_flags |= VM_LOCKED;
        return RMAP_FAIL;
    }
    bool young = ptep_clear_flush_young(vma, address, pte);
    spin_unlock(ptl);
    // A sequential reader's pages are not worth keeping for having been read.
    if (young && !(vma->vm_flags & VM_SEQ_READ)) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags;
    }
    // Example: mapcount 2; the first region lowers it to 1 and asks for more, the second to 0 and
    // returns RMAP_SUCCESS.
    pra->mapcount--;
    return pra->mapcount ? RMAP_AGAIN : RMAP_SUCCESS;
}

// Only one group exists until memory groups land: every region is its own.
bool skip_other_groups(struct vm_area_struct *vma, void *arg)
{
    (void)vma;
    (void)arg;
    return false;
}

// ---------------------------------------------------------------- page_mkclean

int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
    __no_thread_safety_analysis
{
    // Write-protects and cleans one mapping so the next write through it faults and dirties the
    // page again. Always returns RMAP_AGAIN so every shared mapping is visited; *arg counts the
    // entries changed.
    int *cleaned = static_cast<int *>(arg);
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
    if (!pte)
        return RMAP_AGAIN;
    if (pte_dirty(*pte) || pte_write(*pte)) {
        flush_cache_page(vma, address, pte_pfn(*pte));
        // The entry is cleared and flushed before the new one is written, so no processor keeps a
        // writable translation meanwhile.
        pte_t entry = ptep_clear_flush(vma, address, pte);
        entry = pte_mkclean(pte_wrprotect(entry));
        set_pte_at(vma->vm_mm, address, pte, entry);
        (*cleaned)++;
    }
    spin_unlock(ptl);
    return RMAP_AGAIN;
}

bool not_shared(struct vm_area_struct *vma, void *arg)
{
    (void)arg;
    return !(vma->vm_flags & VM_SHARED);
}

// ---------------------------------------------------------------- try_to_unmap

struct unmap_arg {
    unsigned int flags;
    bool lazily_freed;
};

// Removes one mapping of the page, or records why it stays. In munlock mode only locked regions
// are looked at and nothing is unmapped. A mapping whose accessed bit was set is kept, its bit
// cleared, and RMAP_FAIL ends the walk. Otherwise the entry is cleared, the mm's resident counter
// lowered and the page's mapped count and a reference dropped.
int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
    __no_thread_safety_analysis
{
    auto *ua = static_cast<unmap_arg *>(arg);
    struct mm_struct *mm = vma->vm_mm;
    unsigned int flags = ua->flags;
    if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
        return RMAP_AGAIN;
    if ((flags & TTU_SPLIT_HUGE_PMD) && !page_mapped(page))
        return RMAP_AGAIN;
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, mm, address, &ptl, 0);
    if (!pte)
        return RMAP_AGAIN;
    int ret = RMAP_AGAIN;
    if (!(flags & TTU_IGNORE_MLOCK)) {
        if (vma->vm_flags & VM_LOCKED) {
            mlock_vma_page(page);
            ret = RMAP_MLOCK;
            goto out_unmap;
        }
        if (flags & TTU_MUNLOCK)
            goto out_unmap;
    }
    // The bit is cleared here, so a later attempt succeeds if the page is not touched again.
    if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pte)) {
        ret = RMAP_FAIL;
        goto out_unmap;
    }
    {
        if (PageAnon(page)) {
            // Only a clean page marked free may go without a copy: the swap
            // cache that would keep the others is not in this image, so
            // they stay mapped.
            bool lazy = (flags & TTU_LZFREE) && !PageDirty(page) && !pte_dirty(*pte);
            if (!lazy) {
                ret = RMAP_FAIL;
                goto out_unmap;
            }
            flush_cache_page(vma, address, page_to_pfn(page));
            (void)ptep_clear_flush(vma, address, pte);
            update_hiwater_rss(mm);
            atomic_dec(&mm->rss_stat[RSS_ANON]);
            ua->lazily_freed = true;
        } else {
            flush_cache_page(vma, address, page_to_pfn(page));
            // The dirty bit moves from the cleared entry to the page so data written through this
            // mapping is not lost.
            pte_t old = ptep_clear_flush(vma, address, pte);
            if (pte_dirty(old) && set_page_dirty)
                set_page_dirty(page);
            update_hiwater_rss(mm);
            atomic_dec(&mm->rss_stat[PageSwapBacked(page) ? RSS_SHMEM : RSS_FILE]);
        }
        page_remove_rmap(page, false);
        put_page(page);
    }
// Every path after the table lock was taken comes here to release it.
out_unmap:
    spin_unlock(ptl);
    return ret;
}

bool page_not_mapped(struct page *page)
{
    return !page_mapped(page);
}

// The marker exec puts on the stack it is still building.
bool temporary_stack(struct vm_area_struct *vma, void *arg)
{
    (void)arg;
    // All three bits must be set; a region with only some of them is not skipped.
    const unsigned long marker = VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ;
    return (vma->vm_flags & marker) == marker;
}

} // namespace

extern "C" {

// Returns the page's anon_vma with a reference the caller drops with put_anon_vma, or nullptr. RCU
// keeps the memory valid between reading page->mapping and taking the reference.
struct anon_vma *page_get_anon_vma(struct page *page)
{
    rcu_read_lock();
    struct anon_vma *av = anon_vma_of_mapped(page);
    if (av && !get_unless_zero(&av->refcount))
        av = nullptr;
    // The page may have been unmapped and the anon_vma reused meanwhile.
    if (av && !page_mapped(page)) {
        rcu_read_unlock();
        put_anon_vma(av);
        return nullptr;
    }
    rcu_read_unlock();
    return av;
}

// Returns the page's anon_vma with its root's rwsem held for reading, or nullptr;
// page_unlock_anon_vma_read releases it. The fast path tries the lock inside the RCU section; when
// that fails, a reference keeps the anon_vma alive while the task sleeps in down_read outside RCU.
struct anon_vma *page_lock_anon_vma_read(struct page *page) __no_thread_safety_analysis
{
    rcu_read_lock();
    struct anon_vma *av = anon_vma_of_mapped(page);
    if (!av) {
        rcu_read_unlock();
        return nullptr;
    }
    struct anon_vma *root = READ_ONCE(av->root);
    if (down_read_trylock(&root->rwsem)) {
        // If the page was unmapped meanwhile its anon_vma may now belong to others.
        if (!page_mapped(page)) {
            up_read(&root->rwsem);
            av = nullptr;
        }
        rcu_read_unlock();
        return av;
    }
    // Contended: hold the anon_vma by a reference across the sleep.
    if (!get_unless_zero(&av->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    if (!page_mapped(page)) {
        rcu_read_unlock();
        put_anon_vma(av);
        return nullptr;
    }
    rcu_read_unlock();
    down_read(&av->root->rwsem);
    // If the reference just dropped was the last, nobody else keeps the anon_vma: it is unlocked
    // and freed here and nullptr returned.
    if (atomic_dec_and_test(&av->refcount)) {
        up_read(&av->root->rwsem);
        __put_anon_vma(av);
        return nullptr;
    }
    return av;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma) __no_thread_safety_analysis
{
    up_read(&anon_vma->root->rwsem);
}

pgd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
    pgd_t *pgd = pgd_offset(mm->pgd, address);
    return pgd_none(*pgd) ? nullptr : pgd;
}

// Returns the entry at address that maps page, with mm's page_table_lock held and stored in *ptlp;
// on every nullptr return no lock is held. With sync 0 an absent entry is rejected before locking;
// with sync 1 it is read only under the lock. The pfn comparison rejects an entry that now maps
// another page.
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
                            int sync) __no_thread_safety_analysis
{
    pgd_t *pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return nullptr;
    pte_t *pte = pte_offset(pmd, address);
    if (!sync && !pte_present(*pte))
        return nullptr;
    spinlock_t *ptl = &mm->page_table_lock;
    spin_lock(ptl);
    if (pte_present(*pte) && pte_pfn(*pte) == page_to_pfn(page)) {
        *ptlp = ptl;
        return pte;
    }
    spin_unlock(ptl);
    return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma) __no_thread_safety_analysis
{
    unsigned long address = page_linear_address(page, vma);
    // Catches addresses outside the region, including those that wrapped because the index lies
    // below the region's first file page.
    if (address < vma->vm_start || address >= vma->vm_end)
        return 0;
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
    if (!pte)
        return 0;
    spin_unlock(ptl);
    return 1;
}

int rmap_walk(struct page *page, struct rmap_walk_request *rwc)
{
    return PageAnon(page) ? walk_anon(page, rwc, false) : walk_file(page, rwc, false);
}

// For callers already holding the anon root's rwsem or the mapping's i_mmap_rwsem.
int rmap_walk_locked(struct page *page, struct rmap_walk_request *rwc)
{
    return PageAnon(page) ? walk_anon(page, rwc, true) : walk_file(page, rwc, true);
}

// Counts the mappings whose accessed bit was set, clearing each, and returns in *vm_flags the
// union of their region flags; an unmapped page, or one with no anon_vma or mapping, reports 0.
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
    *vm_flags = 0;
    referenced_arg pra = {page_mapcount(page), 0, 0, memcg};
    if (!page_mapped(page) || !page_rmapping(page))
        return 0;
    bool we_locked = false;
    // A file page not locked by the caller is trylocked; if someone else holds it, 1 is reported
    // instead of waiting.
    if (!is_locked && !PageAnon(page)) {
        if (TestSetPageLocked(page))
            return 1;
        we_locked = true;
    }
    struct rmap_walk_request rwc = {};
    rwc.arg = &pra;
    rwc.one = page_referenced_one;
    rwc.lock_anon = page_lock_anon_vma_read;
    if (memcg)
        rwc.skip_vma = skip_other_groups;
    rmap_walk(page, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        unlock_page_after_fault(page);
    return pra.referenced;
}

// Write-protects and cleans every shared mapping of the locked page and returns how many entries
// changed.
int page_mkclean(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!page_mapped(page) || !page_mapping(page))
        return 0;
    int cleaned = 0;
    struct rmap_walk_request rwc = {};
    rwc.arg = &cleaned;
    rwc.one = page_mkclean_one;
    rwc.skip_vma = not_shared;
    rmap_walk(page, &rwc);
    return cleaned;
}

int try_to_unmap(struct page *page, unsigned int flags)
{
    unmap_arg ua = {flags, false};
    struct rmap_walk_request rwc = {};
    rwc.arg = &ua;
    rwc.one = try_to_unmap_one;
    rwc.done = page_not_mapped;
    rwc.lock_anon = page_lock_anon_vma_read;
    if ((flags & TTU_MIGRATION) && PageAnon(page))
        rwc.skip_vma = temporary_stack;
    int ret = (flags & TTU_RMAP_LOCKED) ? rmap_walk_locked(page, &rwc) : rmap_walk(page, &rwc);
    // The answer reflects the page's final state: with no mapping left and no mlock found,
    // RMAP_SUCCESS, or RMAP_LZFREE when an anonymous mapping was dropped lazily and the page is
    // still clean. Otherwise the walk's own result, such as RMAP_FAIL, stands.
    if (ret != RMAP_MLOCK && !page_mapped(page))
        ret = (ua.lazily_freed && !PageDirty(page)) ? RMAP_LZFREE : RMAP_SUCCESS;
    return ret;
}

// Returns RMAP_MLOCK, after mlock_vma_page, when a locked region still maps the locked page.
int try_to_munlock(struct page *page)
{
    BUG_ON(!PageLocked(page));
    unmap_arg ua = {TTU_MUNLOCK, false};
    struct rmap_walk_request rwc = {};
    rwc.arg = &ua;
    rwc.one = try_to_unmap_one;
    rwc.done = page_not_mapped;
    rwc.lock_anon = page_lock_anon_vma_read;
    return rmap_walk(page, &rwc);
}

} // extern "C"
