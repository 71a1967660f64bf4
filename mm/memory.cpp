// Page faults and page tables of user address spaces: the walk to an entry,
// the zero page, fresh anonymous pages, file pages through the region's
// operations, copy-on-write; removing, copying and freeing ranges of
// entries; inserting pages and raw frames for drivers.
//
// Every entry change is made under the address space's table lock after
// re-checking the entry the fault first saw; sleeping steps run without it.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/interval_tree.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>

#include "mm_regions.h"

extern "C" {
// Kernel address of the shared zero page; init_zero_pfn turns it into zero_pfn at boot.
extern unsigned long empty_zero_page;
// Address bits that choose among consecutive zero pages. With a mask of 0 there is one zero page,
// and my_zero_pfn returns zero_pfn for every address.
extern unsigned long zero_page_mask;
// Weak: when it is linked in, vm_normal_page bounds frame numbers by it; otherwise it falls back
// to pfn_valid. The test is on the symbol's address.
extern unsigned long highest_memmap_pfn __weak;
void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *vma);
// Weak: print_bad_pte prints a backtrace only when an image supplies it.
void dump_stack(void) __weak;
// The cross-CPU shoot-downs; an image without them runs on one CPU, where
// the local flush is the whole of it.
void flush_tlb_page(struct vm_area_struct *vma, unsigned long page) __weak;
void flush_tlb_mm(struct mm_struct *mm) __weak;

// Frame of the first zero page, set once by init_zero_pfn. is_zero_pfn and my_zero_pfn both
// measure from it, so every zero-page entry depends on that initcall having run.
unsigned long zero_pfn;
// Cleared by the norandmaps boot option.
int randomize_va_space = 1;
unsigned long fault_around_bytes = 65536;
}

namespace {

// A weak function's address is null when no definition is linked, so the test picks the shoot-down
// variant if present and the local flush otherwise.
void tlb_flush_page(struct vm_area_struct *vma, unsigned long address)
{
    if (flush_tlb_page)
        flush_tlb_page(vma, address);
    else
        local_flush_tlb_page(vma, address);
}

void tlb_flush_mm(struct mm_struct *mm)
{
    if (flush_tlb_mm)
        flush_tlb_mm(mm);
    else
        local_flush_tlb_mm(mm);
}

// ------------------------------------------------------------- the entries

bool is_zero_pfn(unsigned long pfn)
{
    // One unsigned compare checks both bounds: a pfn below zero_pfn wraps to a huge value. With
    // (zero_page_mask >> PAGE_SHIFT) == 3, frames zero_pfn..zero_pfn+3 match and zero_pfn-1 does
    // not.
    return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT);
}

// Picks the zero page whose colour matches addr. With a mask of 0x3000, a PAGE_SHIFT of 12 and an
// addr ending in 0x2000, the result is zero_pfn + 2.
unsigned long my_zero_pfn(unsigned long addr)
{
    return zero_pfn + ((addr & zero_page_mask) >> PAGE_SHIFT);
}

// The directory entry serves as the middle level: its value is the address of a table page of
// entries, so every walk here has two levels.
pgd_t *pmd_of(struct mm_struct *mm, unsigned long addr)
{
    return pgd_offset(mm->pgd, addr);
}

// A usable entry holds a page-aligned table address, so any bit below the page boundary marks it
// bad; callers clear such entries and skip their span.
bool pmd_bad(pgd_t pmd)
{
    return pmd & ~PAGE_MASK;
}

// v may be negative: zap_pte_range passes its per-counter deltas here, which are counted down.
void inc_rss(struct mm_struct *mm, int member, int v)
{
    atomic_add(v, &mm->rss_stat[member]);
}

// Swap-backed file pages (shared memory) are counted apart from ordinary file pages; every map and
// unmap path uses this same choice so the two counters stay balanced.
int file_rss_member(struct page *page)
{
    return PageSwapBacked(page) ? RSS_SHMEM : RSS_FILE;
}

// A fresh zeroed page for a user address, coherent at the address's colour.
struct page *alloc_zeroed_user_page(unsigned long vaddr)
{
    // Movable user memory; returns null on failure, and callers turn that into FR_OOM.
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!page)
        return nullptr;
    void *kaddr = page_address(page);
    clear_page(kaddr);
    // The kernel alias is flushed only when its cache colour under shm_align_mask differs from the
    // user address; a same-colour alias sees the cleared data directly.
    if (((unsigned long)kaddr ^ vaddr) & shm_align_mask)
        flush_data_cache_page((unsigned long)kaddr);
    return page;
}

// Weak hook: without it a new anonymous page is mapped but never put on an LRU list.
void lru_add_new(struct page *page, struct vm_area_struct *vma)
{
    if (lru_cache_add_active_or_unevictable)
        lru_cache_add_active_or_unevictable(page, vma);
}

// ---------------------------------------------------------- table pages
pte_t *pte_alloc_one(void)
{
    unsigned long page = __get_free_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    // Empty entries, not zero: a kernel table is global in both halves.
    memset((void *)page, 0, PAGE_SIZE);
    // Counted as page-table memory; pte_free undoes exactly this, so every table must be released
    // through it.
    inc_zone_page_state(virt_to_page((void *)page), NR_PAGETABLE);
    return (pte_t *)page;
}

void pte_free(pte_t *table)
{
    dec_zone_page_state(virt_to_page(table), NR_PAGETABLE);
    free_page((unsigned long)table);
}

// ---------------------------------------------------------- the reports
struct {
    // The jiffies value at which the current report window ends.
    unsigned long resume;
    // Reports printed in the current window.
    unsigned long nr_shown;
    // Reports dropped since the window filled; printed as a total once the window reopens.
    unsigned long nr_unshown;
} bad_pte_state;

} // namespace

extern "C" {

void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    // The previous entry is read first, so a change of protection on the same frame skips the
    // cache update and only a new or different frame gets one.
    pte_t old = *ptep;
    // The user mapping must see what the kernel alias wrote.
    if (pte_present(pte) && (!pte_present(old) || pte_pfn(old) != pte_pfn(pte)))
        __update_cache(addr, pte);
    set_pte(ptep, pte);
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
    // Read only to print the directory entry that holds the table.
    pgd_t *pmd = pmd_of(vma->vm_mm, addr);
    // Rate limit. The first report of a window sets resume to jiffies + 60000. After 60 reports,
    // any report before resume is only counted. The first report after resume prints the dropped
    // count and starts a new window.
    if (bad_pte_state.nr_shown == 60) {
        if (time_before(jiffies, bad_pte_state.resume)) {
            bad_pte_state.nr_unshown++;
            return;
        }
        if (bad_pte_state.nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", bad_pte_state.nr_unshown);
            bad_pte_state.nr_unshown = 0;
        }
        bad_pte_state.nr_shown = 0;
    }
    if (bad_pte_state.nr_shown++ == 0)
        bad_pte_state.resume = jiffies + 60000;
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
           (unsigned long long)pte, (unsigned long long)*pmd);
    if (page && __dump_page)
        __dump_page(page, "bad pte");
    printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr, vma->vm_flags,
           vma->anon_vma, (void *)vma_file_mapping(vma),
           vma->file_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT));
    if (dump_stack)
        dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Returns the struct page an entry maps, or null for entries that must not be reference-counted:
// zero pages, driver frames and out-of-range frames. The zap, fork-copy and write-protect paths
// all decide reference handling by this result.
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (unlikely(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
        // In a mixed map every valid frame has a page; the jump skips the zero-page check as well.
        if (vma->vm_flags & VM_MIXEDMAP) {
            if (!pfn_valid(pfn))
                return nullptr;
            goto out;
        }
        // Only a private copy made in a copy-on-write frame map has a page.
        if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE)
            return nullptr;
        // remap_pfn_range stores a whole-region map's first frame in file_pgoff. With file_pgoff =
        // 500, the entry three pages in holds frame 503 if it is the driver's own; any other frame
        // is a private copy and has a page.
        unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
        if (pfn == vma->file_pgoff + off)
            return nullptr;
    }
    if (is_zero_pfn(pfn))
        return nullptr;
    // &highest_memmap_pfn is null when the weak symbol is absent, so pfn_valid decides instead.
    if (&highest_memmap_pfn ? pfn > highest_memmap_pfn : !pfn_valid(pfn)) {
        print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
out:
    return pfn_to_page(pfn);
}

// Allocates before taking the lock because allocation may sleep. If another thread installed a
// table first, this one is freed and 0 is still returned, since either way the slot now holds a
// table.
int __pte_alloc(struct mm_struct *mm, pgd_t *pmd, unsigned long address)
{
    pte_t *table = pte_alloc_one();
    if (!table)
        return -ENOMEM;
    // The cleared table is visible before the directory points at it.
    smp_wmb();
    // The re-check under the lock makes installation happen once; nr_ptes counts installed tables
    // and free_pgd_range decrements it.
    spin_lock(&mm->page_table_lock);
    if (pgd_none(*pmd)) {
        atomic_inc(&mm->nr_ptes);
        *pmd = (pgd_t)table;
        table = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    if (table)
        pte_free(table);
    return 0;
}

// Returns 1 only when the entry changed and the TLB was flushed; callers then update the TLB for
// the new entry.
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty)
{
    if (*ptep == entry)
        return 0;
    set_pte_at(vma->vm_mm, address, ptep, entry);
    tlb_flush_page(vma, address);
    return 1;
}

// Returns whether the entry had been referenced, clearing that bit so the next access sets it
// again.
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    pte_t pte = *ptep;
    if (!pte_young(pte))
        return 0;
    set_pte(ptep, pte_mkold(pte));
    tlb_flush_page(vma, address);
    return 1;
}

// Returns the entry as it was, so the caller can still read its dirty and young bits after the
// slot is empty.
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    pte_t pte = *ptep;
    pte_clear(ptep);
    tlb_flush_page(vma, address);
    return pte;
}

} // extern "C"

// ------------------------------------------------------------------- faults
namespace {

unsigned int do_wp_page(struct vm_fault *vmf) __releases(vmf->ptl);

// vmf->ptl is set by handle_mm_fault to the address space's page_table_lock, the one lock for all
// of its entries.
void vmf_unlock(struct vm_fault *vmf) __no_thread_safety_analysis
{
    spin_unlock(vmf->ptl);
}

void vmf_lock(struct vm_fault *vmf) __no_thread_safety_analysis
{
    spin_lock(vmf->ptl);
}

// Dirty and writable are granted together only in writable regions; elsewhere a write leaves the
// entry read-only.
pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
    if (likely(vma->vm_flags & VM_WRITE))
        pte = pte_mkwrite(pte);
    return pte;
}

// Called without the table lock for an empty slot in a region with no operations. Reads map the
// zero page; writes get a fresh zeroed page. Both paths re-check the slot under the lock, and
// losing a race returns 0 so the access retries against the winner's entry.
unsigned int do_anonymous_page(struct vm_fault *vmf) __no_thread_safety_analysis
{
    struct vm_area_struct *vma = vmf->vma;
    struct mm_struct *mm = vma->vm_mm;
    pte_t entry;

    // A shared region needs backing operations; without them there is nothing to share the page
    // through.
    if (vma->vm_flags & VM_SHARED)
        return FR_SIGBUS;

    // A stack grows one page at a time and never onto a mapping below it.
    if ((vma->vm_flags & VM_GROWSDOWN) && vmf->address == vma->vm_start) {
        struct vm_area_struct *prev = vma->vm_prev;
        if (prev && prev->vm_end == vmf->address) {
            if (!(prev->vm_flags & VM_GROWSDOWN))
                return FR_SIGSEGV;
        } else if (expand_downwards(vma, vmf->address - PAGE_SIZE)) {
            return FR_SIGSEGV;
        }
    }

    // The table is allocated before the lock is taken, because allocation may sleep.
    if (pgd_none(*vmf->pmd) && __pte_alloc(mm, vmf->pmd, vmf->address))
        return FR_OOM;

    // The zero-page entry has no write permission, so a later write lands in do_wp_page and then
    // wp_page_copy, which sees is_zero_pfn and allocates a fresh zeroed page. A zero-page entry
    // takes no reference and no rss count.
    if (!(vmf->flags & FF_WRITE)) {
        entry = pfn_pte(my_zero_pfn(vmf->address), vma->vm_page_prot);
        vmf->pte = pte_offset(vmf->pmd, vmf->address);
        vmf_lock(vmf);
        if (pte_none(*vmf->pte)) {
            set_pte_at(mm, vmf->address, vmf->pte, entry);
            __update_tlb(vma, vmf->address, entry);
        }
        vmf_unlock(vmf);
        return 0;
    }

    // The anon_vma must exist before page_add_new_anon_rmap can attach the page to it.
    if (unlikely(!vma->anon_vma) && __anon_vma_prepare(vma))
        return FR_OOM;
    struct page *page = alloc_zeroed_user_page(vmf->address);
    if (!page)
        return FR_OOM;
    // Marked up to date before any entry can expose it.
    SetPageUptodate(page);

    entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
    // A write fault in a read-only region still maps the page, but the entry stays non-writable.
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));

    vmf->pte = pte_offset(vmf->pmd, vmf->address);
    vmf_lock(vmf);
    // Another fault filled the slot while this one slept; its entry wins and the new page is
    // dropped.
    if (!pte_none(*vmf->pte)) {
        vmf_unlock(vmf);
        put_page(page);
        return 0;
    }
    // Counters, reverse map and LRU are set up under the lock, before set_pte_at makes the page
    // reachable.
    inc_rss(mm, RSS_ANON, 1);
    page_add_new_anon_rmap(page, vma, vmf->address, false);
    lru_add_new(page, vma);
    set_pte_at(mm, vmf->address, vmf->pte, entry);
    __update_tlb(vma, vmf->address, entry);
    vmf_unlock(vmf);
    return 0;
}

// On success the page comes back locked, either by the region's handler (FR_LOCKED) or here.
// Error, no-page, retry and done-copy results return untouched, with no page locked.
unsigned int __do_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    unsigned int ret = (unsigned int)vma->ops->fault(vma, vmf);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY | FR_DONE_COW)))
        return ret;
    if (!(ret & FR_LOCKED))
        lock_page_for_fault(vmf->page);
    return ret;
}

unsigned int finish_fault(struct vm_fault *vmf) __no_thread_safety_analysis
{
    struct page *page;
    // A private write maps the copy that do_cow_fault made; every other case maps the file page
    // itself.
    if ((vmf->flags & FF_WRITE) && !(vmf->vma->vm_flags & VM_SHARED))
        page = vmf->cow_page;
    else
        page = vmf->page;
    // alloc_set_pte returns with the table lock held whenever vmf->pte is set, including on
    // FR_NOPAGE. Only a failed table allocation leaves it null and unlocked.
    unsigned int ret = alloc_set_pte(vmf, vmf->memcg, page);
    if (vmf->pte)
        vmf_unlock(vmf);
    return ret;
}

// Maps the file page read-only. The page is unlocked on every path after finish_fault, and the
// handler's reference is dropped if mapping failed.
unsigned int do_read_fault(struct vm_fault *vmf)
{
    unsigned int ret = __do_fault(vmf);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
        return ret;
    ret |= finish_fault(vmf);
    unlock_page_after_fault(vmf->page);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
        put_page(vmf->page);
    return ret;
}

unsigned int do_cow_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    if (unlikely(!vma->anon_vma) && __anon_vma_prepare(vma))
        return FR_OOM;
    // The copy page is allocated before the handler runs, so a copy-making handler (FR_DONE_COW)
    // can fill vmf->cow_page itself.
    vmf->cow_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!vmf->cow_page)
        return FR_OOM;
    unsigned int ret = __do_fault(vmf);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
        goto uncharge_out;
    if (ret & FR_DONE_COW)
        return ret;
    // Copied at the user address so a cache-colouring port keeps the copy coherent at that
    // address.
    copy_user_highpage(vmf->cow_page, vmf->page, vmf->address, vma);
    SetPageUptodate(vmf->cow_page);
    ret |= finish_fault(vmf);
    unlock_page_after_fault(vmf->page);
    // The file page's reference is dropped whatever the outcome, since the table maps only the
    // copy.
    put_page(vmf->page);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
        goto uncharge_out;
    return ret;
uncharge_out:
    put_page(vmf->cow_page);
    return ret;
}

// Maps the file page itself for a shared write. page_mkwrite runs with the page unlocked and gives
// it back locked on success; a result of 0 means the page lost its mapping.
// fault_dirty_shared_page then dirties and unlocks it.
unsigned int do_shared_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    unsigned int ret = __do_fault(vmf);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
        return ret;
    if (vma->ops->page_mkwrite) {
        unlock_page_after_fault(vmf->page);
        unsigned int tmp = do_page_mkwrite(vmf);
        if (unlikely(!tmp || (tmp & (FR_ERROR | FR_NOPAGE)))) {
            put_page(vmf->page);
            return tmp;
        }
    }
    ret |= finish_fault(vmf);
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY))) {
        unlock_page_after_fault(vmf->page);
        put_page(vmf->page);
        return ret;
    }
    fault_dirty_shared_page(vma, vmf->page);
    return ret;
}

// Dispatches on the access and the region: region without a fault handler, read, private write, or
// shared write.
unsigned int do_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    unsigned int ret;
    if (!vma->ops->fault)
        ret = FR_SIGBUS;
    else if (!(vmf->flags & FF_WRITE))
        ret = do_read_fault(vmf);
    else if (!(vma->vm_flags & VM_SHARED))
        ret = do_cow_fault(vmf);
    else
        ret = do_shared_fault(vmf);
    // alloc_set_pte clears prealloc_pte when it hooks the table in, so only an unused preallocated
    // table is freed here.
    if (vmf->prealloc_pte) {
        pte_free(vmf->prealloc_pte);
        vmf->prealloc_pte = nullptr;
    }
    return ret;
}

unsigned int do_swap_page(struct vm_fault *vmf)
{
    // Swap entries exist only once the swap code stores them.
    call_missing("the swap cache: a fault on a swapped-out page");
    return FR_SIGBUS;
}

// Reuse in place: the entry becomes young, dirty and writable.
void wp_page_reuse(struct vm_fault *vmf) __no_thread_safety_analysis
{
    struct vm_area_struct *vma = vmf->vma;
    // Called with the table lock held and releases it. The cache flush comes before the entry
    // gains write permission.
    flush_cache_page(vma, vmf->address, pte_pfn(vmf->orig_pte));
    pte_t entry = pte_mkyoung(vmf->orig_pte);
    entry = maybe_mkwrite(pte_mkdirty(entry), vma);
    if (ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1))
        __update_tlb(vma, vmf->address, entry);
    vmf_unlock(vmf);
}

// Called without the table lock, holding a reference on old_page, which may be null for a zero
// page or raw frame. The copy is built unlocked. Under the lock the entry is re-checked against
// orig_pte; if it changed, the copy is discarded and 0 is returned so the access retries.
unsigned int wp_page_copy(struct vm_fault *vmf) __no_thread_safety_analysis
{
    struct vm_area_struct *vma = vmf->vma;
    struct mm_struct *mm = vma->vm_mm;
    struct page *old_page = vmf->page, *new_page;
    unsigned int ret = 0;

    if (unlikely(!vma->anon_vma) && __anon_vma_prepare(vma))
        goto oom;
    if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
        new_page = alloc_zeroed_user_page(vmf->address);
        if (!new_page)
            goto oom;
    } else {
        new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
        if (!new_page)
            goto oom;
        if (old_page) {
            copy_user_highpage(new_page, old_page, vmf->address, vma);
        } else {
            // A raw frame: copy it through the user address itself.
            void *kaddr = page_address(new_page);
            // Reading through the user address works for frames with no struct page; if that read
            // faults, the copy is zeroed rather than left with stale contents.
            if (__copy_from_user_inatomic(kaddr, (const void __user *)vmf->address, PAGE_SIZE))
                clear_page(kaddr);
            __flush_dcache_page(new_page);
        }
    }
    SetPageUptodate(new_page);

    vmf->pte = pte_offset(vmf->pmd, vmf->address);
    vmf_lock(vmf);
    if (likely(*vmf->pte == vmf->orig_pte)) {
        // Counter transfer: a file page replaced by an anonymous copy moves one unit from its file
        // counter to RSS_ANON. An anonymous source keeps RSS_ANON unchanged. A zero page or raw
        // frame had no count, so it adds one.
        if (old_page) {
            if (!PageAnon(old_page)) {
                inc_rss(mm, file_rss_member(old_page), -1);
                inc_rss(mm, RSS_ANON, 1);
            }
        } else {
            inc_rss(mm, RSS_ANON, 1);
        }
        flush_cache_page(vma, vmf->address, pte_pfn(vmf->orig_pte));
        pte_t entry = pfn_pte(page_to_pfn(new_page), vma->vm_page_prot);
        entry = maybe_mkwrite(pte_mkdirty(entry), vma);
        // The old translation is cleared and flushed before the new frame goes in, so no CPU goes
        // on using the old entry once the new one exists.
        ptep_clear_flush(vma, vmf->address, vmf->pte);
        page_add_new_anon_rmap(new_page, vma, vmf->address, false);
        lru_add_new(new_page, vma);
        set_pte_at(mm, vmf->address, vmf->pte, entry);
        __update_tlb(vma, vmf->address, entry);
        if (old_page) {
            page_remove_rmap(old_page, false);
            // The table's reference to the old page.
            put_page(old_page);
        }
        // Null marks the copy as taken by the table, so the cleanup below does not free it.
        new_page = nullptr;
        ret = FR_WRITE;
    }
    vmf_unlock(vmf);
    if (new_page)
        put_page(new_page);
    if (old_page)
        put_page(old_page);
    return ret;
oom:
    if (old_page)
        put_page(old_page);
    return FR_OOM;
}

// Called without the lock after a mkwrite callback that may have slept. If the entry changed
// meanwhile, FR_NOPAGE is returned; otherwise wp_page_reuse makes it writable and drops the lock.
unsigned int finish_mkwrite_fault(struct vm_fault *vmf) __no_thread_safety_analysis
{
    WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
    vmf->pte = pte_offset(vmf->pmd, vmf->address);
    vmf_lock(vmf);
    if (*vmf->pte != vmf->orig_pte) {
        vmf_unlock(vmf);
        return FR_NOPAGE;
    }
    wp_page_reuse(vmf);
    return 0;
}

// Entered with the table lock held, on a write to a present, non-writable entry. It either reuses
// the frame in place or hands off to wp_page_copy, dropping the lock before any step that may
// sleep.
unsigned int do_wp_page(struct vm_fault *vmf) __no_thread_safety_analysis
{
    struct vm_area_struct *vma = vmf->vma;
    vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
    if (!vmf->page) {
        // A shared writable region with no struct page is written in place, after the driver's
        // frame_mkwrite if it has one; anything else gets a private copy.
        if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
            if (vma->ops && vma->ops->frame_mkwrite) {
                vmf_unlock(vmf);
                vmf->flags |= FF_MKWRITE;
                unsigned int ret = (unsigned int)vma->ops->frame_mkwrite(vma, vmf);
                if (ret & (FR_ERROR | FR_NOPAGE))
                    return ret;
                return finish_mkwrite_fault(vmf);
            }
            wp_page_reuse(vmf);
            return FR_WRITE;
        }
        vmf_unlock(vmf);
        return wp_page_copy(vmf);
    }

    if (PageAnon(vmf->page)) {
        // No other mapping: the page is this region's alone to write.
        if (page_mapcount(vmf->page) == 1) {
            // The page is moved to this region's anon_vma, so later reverse lookups find it
            // through this region alone.
            page_move_anon_rmap(vmf->page, vma);
            wp_page_reuse(vmf);
            return FR_WRITE;
        }
    } else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
        // The reference keeps the page alive while the lock is dropped for page_mkwrite.
        get_page(vmf->page);
        if (vma->ops && vma->ops->page_mkwrite) {
            vmf_unlock(vmf);
            unsigned int tmp = do_page_mkwrite(vmf);
            if (unlikely(!tmp || (tmp & (FR_ERROR | FR_NOPAGE)))) {
                put_page(vmf->page);
                return tmp;
            }
            tmp = finish_mkwrite_fault(vmf);
            if (unlikely(tmp & (FR_ERROR | FR_NOPAGE))) {
                unlock_page_after_fault(vmf->page);
                put_page(vmf->page);
                return tmp;
            }
        } else {
            wp_page_reuse(vmf);
            // Locked so fault_dirty_shared_page, which always unlocks, gets a locked page, as on
            // the page_mkwrite path.
            lock_page_for_fault(vmf->page);
        }
        fault_dirty_shared_page(vma, vmf->page);
        put_page(vmf->page);
        return FR_WRITE;
    }
    // Reference for wp_page_copy, which drops it on every path.
    get_page(vmf->page);
    vmf_unlock(vmf);
    return wp_page_copy(vmf);
}

unsigned int handle_pte_fault(struct vm_fault *vmf) __no_thread_safety_analysis
{
    // A missing table or empty entry leaves vmf->pte null, which do_anonymous_page and
    // alloc_set_pte read as an empty slot needing the lock.
    if (pgd_none(*vmf->pmd)) {
        vmf->pte = nullptr;
    } else {
        vmf->pte = pte_offset(vmf->pmd, vmf->address);
        vmf->orig_pte = *vmf->pte;
        if (pte_none(vmf->orig_pte))
            vmf->pte = nullptr;
    }

    if (!vmf->pte) {
        if (!vmf->vma->ops)
            return do_anonymous_page(vmf);
        return do_fault(vmf);
    }
    if (!pte_present(vmf->orig_pte))
        return do_swap_page(vmf);

    // A present entry is re-checked under the lock; if another CPU changed it, 0 is returned and
    // the access simply retries.
    vmf_lock(vmf);
    pte_t entry = vmf->orig_pte;
    if (unlikely(*vmf->pte != entry)) {
        vmf_unlock(vmf);
        return 0;
    }
    if (vmf->flags & FF_WRITE) {
        // do_wp_page is entered with the lock still held and releases it on every path.
        if (!pte_write(entry))
            return do_wp_page(vmf);
        entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    if (ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, vmf->flags & FF_WRITE)) {
        __update_tlb(vmf->vma, vmf->address, entry);
    } else if (vmf->flags & FF_WRITE) {
        // Nothing changed: a stale TLB entry said read-only.
        tlb_flush_page(vmf->vma, vmf->address);
    }
    vmf_unlock(vmf);
    return 0;
}

} // namespace

extern "C" {

// Maps page at vmf->address. On return with a nonzero vmf->pte the table lock is held, even on
// FR_NOPAGE; finish_fault releases it. A preallocated table is hooked in first if the slot is
// empty.
unsigned int alloc_set_pte(struct vm_fault *vmf, struct mem_cgroup *memcg, struct page *page)
    __no_thread_safety_analysis
{
    struct vm_area_struct *vma = vmf->vma;
    struct mm_struct *mm = vma->vm_mm;
    bool write = vmf->flags & FF_WRITE;

    if (!vmf->pte) {
        if (pgd_none(*vmf->pmd)) {
            if (vmf->prealloc_pte) {
                spin_lock(&mm->page_table_lock);
                if (pgd_none(*vmf->pmd)) {
                    atomic_inc(&mm->nr_ptes);
                    *vmf->pmd = (pgd_t)vmf->prealloc_pte;
                    vmf->prealloc_pte = nullptr;
                }
                spin_unlock(&mm->page_table_lock);
            } else if (__pte_alloc(mm, vmf->pmd, vmf->address)) {
                return FR_OOM;
            }
        }
        vmf->pte = pte_offset(vmf->pmd, vmf->address);
        vmf_lock(vmf);
    }
    // A racing fault filled the slot; FR_NOPAGE is returned with the lock still held.
    if (unlikely(!pte_none(*vmf->pte)))
        return FR_NOPAGE;

    pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
    if (write)
        entry = maybe_mkwrite(pte_mkdirty(entry), vma);
    // A private write maps the anonymous copy with a new anon reverse map; any other case maps the
    // file page, counted as file or shared memory.
    if (write && !(vma->vm_flags & VM_SHARED)) {
        inc_rss(mm, RSS_ANON, 1);
        page_add_new_anon_rmap(page, vma, vmf->address, false);
        lru_add_new(page, vma);
    } else {
        inc_rss(mm, file_rss_member(page), 1);
        page_add_file_rmap(page, false);
    }
    set_pte_at(mm, vmf->address, vmf->pte, entry);
    __update_tlb(vma, vmf->address, entry);
    return 0;
}

// The fault flags are replaced for the callback and restored afterwards. If the handler did not
// lock the page, it is locked here. A page that lost its mapping meanwhile is unlocked and 0 is
// returned, which callers treat as failure.
unsigned int do_page_mkwrite(struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    unsigned int old_flags = vmf->flags;
    vmf->flags = FF_WRITE | FF_MKWRITE;
    unsigned int ret = (unsigned int)vmf->vma->ops->page_mkwrite(vmf->vma, vmf);
    vmf->flags = old_flags;
    if (unlikely(ret & (FR_ERROR | FR_NOPAGE)))
        return ret;
    if (unlikely(!(ret & FR_LOCKED))) {
        lock_page_for_fault(page);
        if (!page->mapping) {
            unlock_page_after_fault(page);
            return 0;
        }
        ret |= FR_LOCKED;
    }
    return ret;
}

// Falls back to the page flag when no set_page_dirty hook is linked. It always unlocks, so the
// page must come in locked.
void fault_dirty_shared_page(struct vm_area_struct *vma, struct page *page)
{
    if (set_page_dirty)
        (void)set_page_dirty(page);
    else
        SetPageDirty(page);
    unlock_page_after_fault(page);
}

unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    __set_current_state(STATE_RUNNING);
    count_vm_event(PGFAULT);

    struct vm_fault vmf = {};
    vmf.vma = vma;
    vmf.flags = flags;
    vmf.gfp_mask = GFP_KERNEL;
    // The address is rounded down to its page. pgoff counts pages from the region's file offset:
    // with file_pgoff 10 and an address of vm_start + 0x3456 under a PAGE_SHIFT of 12, pgoff is
    // 13.
    vmf.address = address & PAGE_MASK;
    vmf.pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->file_pgoff;
    vmf.pmd = pmd_of(vma->vm_mm, address);
    // Every entry change in this address space is made under this single lock.
    vmf.ptl = &vma->vm_mm->page_table_lock;

    unsigned int ret = handle_pte_fault(&vmf);

    // A borrowed address space the reaper already emptied cannot be trusted.
    if ((current->flags & PF_KTHREAD) && !(ret & FR_ERROR) && (vma->vm_mm->flags & (1ul << MMF_UNSTABLE)))
        ret = FR_SIGBUS;
    return ret;
}

void print_vma_addr(const char *prefix, unsigned long ip) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    // down_read may sleep, so nothing is printed in atomic context or for a task without an
    // address space.
    if (preempt_count() || !mm)
        return;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, ip);
    if (vma && vma->file)
        printk("%s%s[%lx+%lx]", prefix, "?", vma->vm_start, vma->vm_end - vma->vm_start);
    up_read(&mm->mmap_sem);
}

// --------------------------------------------------------------- gathering
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
    tlb->mm = mm;
    // A full teardown is requested as start 0 and end ~0ul, which makes start | (end + 1) zero.
    // The local batch holds 8 pages before more batches are needed.
    tlb->fullmm = !(start | (end + 1));
    tlb->need_flush_all = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = 8;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
    tlb->page_size = 0;
    // ~0ul for both bounds keeps tlb_flush_mmu_tlbonly from ever seeing a zero end, so a full
    // teardown always flushes. Otherwise start > end marks an empty range.
    if (tlb->fullmm) {
        tlb->start = ~0ul;
        tlb->end = ~0ul;
    } else {
        tlb->start = TASK_SIZE;
        tlb->end = 0;
    }
}

// Only the bounds are tracked; a full teardown ignores them.
static void tlb_widen(struct mmu_gather *tlb, unsigned long addr)
{
    if (tlb->fullmm)
        return;
    tlb->start = min(tlb->start, addr);
    tlb->end = max(tlb->end, addr + PAGE_SIZE);
}

static void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
    // An end of zero means nothing was cleared since the last flush. The flush itself always
    // covers the whole address space, whatever the range.
    if (!tlb->end)
        return;
    tlb_flush_mm(tlb->mm);
    if (!tlb->fullmm) {
        tlb->start = TASK_SIZE;
        tlb->end = 0;
    }
}

// The local batch keeps its pages in tlb->local_pages. Each extra batch is a whole page, with its
// pointer array right after the header.
static struct page **batch_pages(struct mmu_gather *tlb, struct mmu_gather_batch *b)
{
    return b == &tlb->local ? tlb->local_pages : (struct page **)(b + 1);
}

// Pages are released only here, after the TLB flush, so no CPU can still reach a freed page.
// Emptied batches stay linked for reuse until tlb_finish_mmu.
static void tlb_flush_mmu_free(struct mmu_gather *tlb)
{
    for (struct mmu_gather_batch *b = &tlb->local; b && b->nr; b = b->next) {
        struct page **pages = batch_pages(tlb, b);
        for (unsigned int i = 0; i < b->nr; i++)
            put_page(pages[i]);
        b->nr = 0;
    }
    tlb->active = &tlb->local;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
    tlb_flush_mmu_tlbonly(tlb);
    tlb_flush_mmu_free(tlb);
}

// Flushes what remains, then frees the extra batch pages; the local batch is embedded in the
// gather.
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
    tlb_flush_mmu(tlb);
    struct mmu_gather_batch *next;
    for (struct mmu_gather_batch *b = tlb->local.next; b; b = next) {
        next = b->next;
        free_page((unsigned long)b);
    }
    tlb->local.next = nullptr;
}

// True when the batches are full and the caller must flush now.
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, int page_size)
{
    // Trace: the 8th page fills the local batch. The gather then moves to an already linked batch
    // or, below 9 extra batches, allocates one without sleeping. A true result leaves the active
    // batch full, so the caller must flush before adding more.
    struct mmu_gather_batch *b = tlb->active;
    batch_pages(tlb, b)[b->nr++] = page;
    if (b->nr < b->max)
        return false;
    if (b->next) {
        tlb->active = b->next;
        return false;
    }
    if (tlb->batch_count == 9)
        return true;
    struct mmu_gather_batch *nb = (struct mmu_gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
    if (!nb)
        return true;
    tlb->batch_count++;
    nb->next = nullptr;
    nb->nr = 0;
    // An extra batch's array fills the rest of its page after the header.
    nb->max = (PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(struct page *);
    b->next = nb;
    tlb->active = nb;
    return false;
}

// ------------------------------------------------------------------ zapping
static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pgd_t *pmd,
                                   unsigned long addr, unsigned long end, struct zap_options *details)
    __no_thread_safety_analysis
{
    // Clears one table's entries in [addr, end) under the lock and returns the address reached.
    // Counter deltas gather in rss and are applied once. When the gather fills, it stops after the
    // current entry, flushes the TLB before unlocking, frees pages after unlocking, then continues
    // the rest of the range.
    struct mm_struct *mm = tlb->mm;
    // Indexed by the RSS_* counter numbers, four of them.
    int rss[4] = {};
    bool force_flush = false;
    spinlock_t *ptl = &mm->page_table_lock;

    spin_lock(ptl);
    pte_t *pte = pte_offset(pmd, addr);
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pte_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        if (pte_present(ptent)) {
            struct page *page = vm_normal_page(vma, addr, ptent);
            // With a mapping filter, only pages whose reverse mapping is that file are removed;
            // private anonymous copies keep their entries.
            if (unlikely(details && details->mapping) && page && page_rmapping(page) != (void *)details->mapping)
                continue;
            pte_clear(pte);
            // Every cleared entry widens the flush range, even one that maps no struct page.
            tlb_widen(tlb, addr);
            if (!page)
                continue;
            if (!PageAnon(page)) {
                // The dirty bit moves to the page before the entry is gone, so writeback still
                // sees the data.
                if (pte_dirty(ptent)) {
                    if (details && details->skip_dirty)
                        continue;
                    force_flush = true;
                    if (set_page_dirty)
                        (void)set_page_dirty(page);
                    else
                        SetPageDirty(page);
                }
                // The referenced bit is passed on unless the region is marked for sequential
                // reading.
                if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ) && mark_page_accessed)
                    mark_page_accessed(page);
            }
            rss[PageAnon(page) ? RSS_ANON : file_rss_member(page)]--;
            page_remove_rmap(page, false);
            // Reports a page whose map count is below -1 after this removal.
            if (unlikely(page_mapcount_value(page) < -1))
                print_bad_pte(vma, addr, ptent, page);
            if (unlikely(__tlb_remove_page_size(tlb, page, 0))) {
                force_flush = true;
                // The entry is already cleared, so the restart begins at the next one.
                addr += PAGE_SIZE;
                break;
            }
            continue;
        }
        // A swap entry: only the swap code can release its slot.
        if (details && !details->zap_swap)
            continue;
        rss[RSS_SWAPENTS]--;
        print_bad_pte(vma, addr, ptent, nullptr);
        pte_clear(pte);
    }
    // Counters are applied under the lock, together with the entry changes they reflect.
    for (int i = 0; i < 4; i++)
        if (rss[i])
            inc_rss(mm, i, rss[i]);
    // A dirty page must not be written through a stale TLB entry once it is
    // marked dirty, so the flush comes before the lock goes.
    if (force_flush)
        tlb_flush_mmu_tlbonly(tlb);
    spin_unlock(ptl);
    // Pages are freed outside the lock; the remainder of the range restarts with the lock taken
    // afresh.
    if (force_flush) {
        tlb_flush_mmu_free(tlb);
        if (addr != end)
            return zap_pte_range(tlb, vma, pmd, addr, end, details);
    }
    return addr;
}

// Walks the directory slots covering [addr, end) and clears each present table's entries. The
// cache is flushed for the whole region first unless the entire address space is going.
void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                      struct zap_options *details)
{
    BUG_ON(addr >= end);
    if (!tlb->fullmm)
        flush_cache_range(vma, vma->vm_start, vma->vm_end);
    pgd_t *pmd = pmd_of(vma->vm_mm, addr);
    do {
        // next is the next slot boundary. Comparing next - 1 with end - 1 also works when end
        // wraps to 0 at the top of the address space: with 4 MiB slots, addr 0x400000 and end
        // 0x600000, next is clamped from 0x800000 to 0x600000.
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        if (pgd_none(*pmd))
            goto skip;
        // A corrupt slot is cleared and its span skipped.
        if (pmd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            goto skip;
        }
        zap_pte_range(tlb, vma, pmd, addr, next, details);
    skip:
        cond_resched();
        pmd++;
        addr = next;
    } while (addr != end);
}

static void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                             unsigned long end_addr, struct zap_options *details)
{
    // Clipped to the region; a region entirely outside the range does nothing.
    unsigned long start = max(vma->vm_start, start_addr);
    unsigned long end = min(vma->vm_end, end_addr);
    if (start >= end)
        return;
    unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr)
{
    // The caller owns the gather. The loop follows vm_next while each region starts below
    // end_addr, with no zap options.
    for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
        unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_options *details)
{
    struct mmu_gather tlb;
    unsigned long end = start + size;
    // lru_drain runs before the walk; the resident high-water mark is taken before the counters
    // drop.
    lru_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
    update_hiwater_rss(vma->vm_mm);
    for (; vma && vma->vm_start < end; vma = vma->vm_next)
        unmap_single_vma(&tlb, vma, start, end, details);
    tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                           struct zap_options *details)
{
    struct mmu_gather tlb;
    unsigned long end = start + size;
    lru_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
    update_hiwater_rss(vma->vm_mm);
    // Zaps just this region, with its own gather flushed and freed before returning.
    unmap_single_vma(&tlb, vma, start, end, details);
    tlb_finish_mmu(&tlb, start, end);
}

// Zaps every user mapping of a byte range of a file.  Without even_cows a
// private copy stays: only the file's own pages go.
void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
                         int even_cows)
{
    struct zap_options details = {};
    pgoff_t hba = (pgoff_t)(holebegin >> PAGE_SHIFT);
    // Worked case with a PAGE_SHIFT of 12: holebegin 8192 and holelen 5000 give hba 2 and hlen 2,
    // so last_index is 3 and file pages 2 and 3 are zapped.
    unsigned long long hlen = ((unsigned long long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // A range reaching past the page index space runs to the end; so does
    // a length of 0, through the wrap below.
    unsigned long long holeend = ((unsigned long long)holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Only when the rounded end overflows the index space is hlen widened to run to ULONG_MAX.
    if (holeend & ~(unsigned long long)ULONG_MAX)
        hlen = ULONG_MAX - hba + 1;
    // With even_cows, no mapping filter is set, so private copies go as well.
    details.mapping = even_cows ? nullptr : mapping;
    details.first_index = hba;
    details.last_index = hba + (pgoff_t)hlen - 1;
    if (details.last_index < details.first_index)
        details.last_index = ULONG_MAX;

    // Held for writing across the walk, so the region tree stays fixed while regions are zapped.
    down_write(&mapping->i_mmap_rwsem);
    if (!RB_EMPTY_ROOT(&mapping->m_vma_tree)) {
        struct vm_area_struct *vma;
        vma_interval_tree_foreach(vma, &mapping->m_vma_tree, details.first_index, details.last_index) {
            unsigned long vba = vma->file_pgoff;
            // vea is the last file page the region covers.
            unsigned long vea = vba + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
            unsigned long zba = max(details.first_index, vba);
            unsigned long zea = min(details.last_index, vea);
            // The file-page intersection becomes an address range. With vba 10, vm_start
            // 0x40000000, zba 12 and zea 13, it zaps 0x2000 bytes from 0x40002000.
            zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
                                  (zea - zba + 1) << PAGE_SHIFT, &details);
        }
    }
    up_write(&mapping->i_mmap_rwsem);
}

int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
    // Only frame-map regions, and only ranges inside the region, are accepted; anything else
    // returns -1 untouched.
    if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
        return -1;
    zap_page_range_single(vma, address, size, nullptr);
    return 0;
}

// ---------------------------------------------------------- freeing tables
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    // A table is freed only if its whole slot lies within [floor, ceiling), since neighbours
    // outside may share it. The slot holding floor is skipped; if stepping past it wraps to 0,
    // nothing is left. A ceiling of 0 means the top of the address space.
    addr &= PGDIR_MASK;
    if (addr < floor) {
        addr += PGDIR_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PGDIR_MASK;
        if (!ceiling)
            return;
    }
    // If end passes the rounded ceiling, the last slot is shared with what lies above and is
    // dropped from the range.
    if (end - 1 > ceiling - 1)
        end -= PGDIR_SIZE;
    if (addr > end - 1)
        return;

    pgd_t *pmd = pmd_of(tlb->mm, addr);
    do {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        if (!pgd_none(*pmd)) {
            if (pmd_bad(*pmd)) {
                pmd_clear_bad(pmd);
            } else {
                // The slot is unhooked before the table is freed; it is pointed at
                // invalid_pte_table rather than zeroed.
                pte_t *table = (pte_t *)*pmd;
                *pmd = (pgd_t)invalid_pte_table;
                tlb_widen(tlb, addr);
                atomic_dec(&tlb->mm->nr_ptes);
                // Freed only after the flush, as the pages were.
                tlb_flush_mmu_tlbonly(tlb);
                pte_free(table);
            }
        }
        pmd++;
        addr = next;
    } while (addr != end);
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling)
{
    // Each region's reverse-map links are removed first. Regions that start within one slot span
    // of the previous region's end are freed in one pass. The bound is the next region's start, so
    // a table it still uses survives.
    while (vma) {
        struct vm_area_struct *next = vma->vm_next;
        unsigned long addr = vma->vm_start;
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);
        // Neighbours within one table's span share the pass.
        while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
            vma = next;
            next = vma->vm_next;
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    }
}

// ------------------------------------------------------------- fork copies
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
    __no_thread_safety_analysis
{
    // Regions with no anonymous pages and no special mapping are skipped; the child fills them by
    // faulting.
    if (!(vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
        return 0;
    // A private writable region is copy-on-write: parent and child both get read-only entries, so
    // either one's write goes through do_wp_page.
    bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
    unsigned long addr = vma->vm_start, end = vma->vm_end;
    pgd_t *src_pmd = pmd_of(src_mm, addr), *dst_pmd = pmd_of(dst_mm, addr);
    do {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        if (pgd_none(*src_pmd))
            goto skip;
        if (pmd_bad(*src_pmd)) {
            pmd_clear_bad(src_pmd);
            goto skip;
        }
        // The child's table is allocated before either lock is taken, since allocation may sleep.
        if (pgd_none(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd, addr))
            return -ENOMEM;
        {
            unsigned long a = addr;
            while (a != next) {
                int rss[4] = {};
                int progress = 0;
                // The child's lock before the parent's; with one lock per
                // address space the two are distinct.
                spin_lock(&dst_mm->page_table_lock);
                spin_lock(&src_mm->page_table_lock);
                pte_t *src_pte = pte_offset(src_pmd, a), *dst_pte = pte_offset(dst_pmd, a);
                for (; a != next; a += PAGE_SIZE, src_pte++, dst_pte++) {
                    // Checks for rescheduling every 32 units of progress: an empty entry costs 1
                    // and a copied one 8. A break keeps a, and the outer loop takes the locks
                    // again after cond_resched.
                    if (progress >= 32) {
                        progress = 0;
                        if (need_resched())
                            break;
                    }
                    pte_t pte = *src_pte;
                    if (pte_none(pte)) {
                        progress++;
                        continue;
                    }
                    if (!pte_present(pte)) {
                        // Swap entries come only with the swap code.
                        set_pte_at(dst_mm, a, dst_pte, pte);
                        progress += 8;
                        continue;
                    }
                    if (cow) {
                        pte_t wp = pte_wrprotect(pte);
                        // The parent's entry is rewritten only if write-protecting changed it.
                        if (wp != pte)
                            set_pte(src_pte, wp);
                        pte = wp;
                    }
                    // A shared region's child entry starts clean, leaving the dirty bit with the
                    // parent's entry. Every child entry starts old.
                    if (vma->vm_flags & VM_SHARED)
                        pte = pte_mkclean(pte);
                    pte = pte_mkold(pte);
                    if (struct page *page = vm_normal_page(vma, a, pte)) {
                        // A reference and a map count for the child's mapping, matched by the
                        // removal in zap_pte_range.
                        get_page(page);
                        atomic_inc(&page->_mapcount);
                        rss[PageAnon(page) ? RSS_ANON : file_rss_member(page)]++;
                    }
                    set_pte(dst_pte, pte);
                    progress += 8;
                }
                spin_unlock(&src_mm->page_table_lock);
                // The child's counters are updated while its lock is still held.
                for (int i = 0; i < 4; i++)
                    if (rss[i])
                        inc_rss(dst_mm, i, rss[i]);
                spin_unlock(&dst_mm->page_table_lock);
                cond_resched();
            }
        }
    skip:
        src_pmd++;
        dst_pmd++;
        addr = next;
    } while (addr != end);
    return 0;
}

// ------------------------------------------------------ inserting for drivers
static int insert_entry(struct vm_area_struct *vma, unsigned long addr, pte_t entry, struct page *page)
    __no_thread_safety_analysis
{
    // Fills one empty slot, allocating the table first if needed; an occupied slot gives -EBUSY.
    // Only a page gets a reference, a file reverse map and a counter; a raw frame gets none.
    struct mm_struct *mm = vma->vm_mm;
    pgd_t *pmd = pmd_of(mm, addr);
    if (pgd_none(*pmd) && __pte_alloc(mm, pmd, addr))
        return -ENOMEM;
    spin_lock(&mm->page_table_lock);
    pte_t *pte = pte_offset(pmd, addr);
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        if (page) {
            get_page(page);
            inc_rss(mm, file_rss_member(page), 1);
            page_add_file_rmap(page, false);
        }
        set_pte_at(mm, addr, pte, entry);
        __update_tlb(vma, addr, entry);
        ret = 0;
    }
    spin_unlock(&mm->page_table_lock);
    return ret;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    // Rejects addresses outside the region, and pages with a zero reference count.
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_count(page))
        return -EINVAL;
    // Marking the region as a mixed map lets vm_normal_page return this page at zap time, so its
    // reference and counter are released.
    if (!(vma->vm_flags & VM_MIXEDMAP))
        vma->vm_flags |= VM_MIXEDMAP;
    return insert_entry(vma, addr, pfn_pte(page_to_pfn(page), vma->vm_page_prot), page);
}

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    // No struct page is involved, so no reference is taken here.
    return insert_entry(vma, addr, pfn_pte(pfn, vma->vm_page_prot), nullptr);
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot)
{
    // The size is rounded up to whole pages: a size of 5000 with 4096-byte pages maps two frames.
    unsigned long end = addr + PAGE_ALIGN(size);
    // A whole-region frame map: its first frame is its offset, so that
    // vm_normal_page can tell its own frames from private copies.
    if (addr == vma->vm_start && end == vma->vm_end)
        vma->file_pgoff = pfn;
    else if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE)
        return -EINVAL;
    // The region is marked as I/O frames that are never expanded or dumped.
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    flush_cache_range(vma, addr, end);
    for (; addr != end; addr += PAGE_SIZE, pfn++) {
        // Each entry takes the caller's prot plus the present and valid bits, not the region's
        // vm_page_prot.
        int err = insert_entry(vma, addr, pfn_pte(pfn, prot | _PAGE_PRESENT | _PAGE_VALID), nullptr);
        if (err) {
            // On failure, every entry from the region's start up to the failing address is removed
            // before the error is returned.
            zap_page_range_single(vma, vma->vm_start, addr - vma->vm_start, nullptr);
            return err;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- the boot
static int __init init_zero_pfn(void)
{
    // Must run before the first fault: is_zero_pfn and my_zero_pfn measure from this value.
    zero_pfn = virt_to_pfn((void *)empty_zero_page);
    return 0;
}
core_initcall(init_zero_pfn);

static int __init disable_randmaps(char *s)
{
    randomize_va_space = 0;
    // Returning 1 tells the boot option parser that the option was handled.
    return 1;
}
__setup("norandmaps", disable_randmaps);

} // extern "C"
