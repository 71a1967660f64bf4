// Filling page tables without faults, for drivers and the kernel's own
// mapping code: a locked entry for an address, raw frames and mixed pages
// put into a driver's region one by one, a physical range mapped whole,
// and a function applied to every entry of a range.  Whole frame ranges
// (remap_pfn_range) and single pages (vm_insert_page) sit with the fault
// code they share their entry store with.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mmzone.h>
#include <karvo/page-flags.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

extern "C" {
extern struct mm_struct init_mm;
}

namespace {

// A store into an entry that was empty: the cache alias first, so that the
// user mapping sees what the kernel wrote, then the TLB.
void store_entry(struct vm_area_struct *vma, unsigned long addr, pte_t *pte, pte_t entry)
{
    __update_cache(addr, entry);
    set_pte(pte, entry);
    __update_tlb(vma, addr, entry);
}

int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot)
    __no_thread_safety_analysis
{
    spinlock_t *ptl;
    pte_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        store_entry(vma, addr, pte, pfn_pte(pfn, prot));
        ret = 0;
    }
    spin_unlock(ptl);
    return ret;
}

// A page with a descriptor, counted and reverse-mapped like a file page.
int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, unsigned long prot)
    __no_thread_safety_analysis
{
    if (PageAnon(page))
        return -EINVAL;
    __flush_dcache_page(page);
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *pte = __get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        get_page(page);
        atomic_inc(&mm->rss_stat[PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES]);
        page_add_file_rmap(page, false);
        // The entry was empty: no TLB entry can hold it yet.
        __update_cache(addr, pfn_pte(page_to_pfn(page), prot));
        set_pte(pte, pfn_pte(page_to_pfn(page), prot));
        ret = 0;
    }
    spin_unlock(ptl);
    return ret;
}

} // namespace

extern "C" {

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl) __no_thread_safety_analysis
{
    pgd_t *dir = pgd_offset(mm->pgd, addr);
    if (pgd_none(*dir) && __pte_alloc(mm, dir, addr))
        return nullptr;
    *ptl = &mm->page_table_lock;
    spin_lock(*ptl);
    return pte_offset(dir, addr);
}

int vm_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot)
{
    // A region is either raw frames or mixed pages, and a private copy
    // region's frames would be mistaken for its copies.
    BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
    BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
    BUG_ON((vma->vm_flags & VM_PFNMAP) && (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE);
    BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    return insert_pfn(vma, addr, pfn, prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, u64 pfn)
{
    BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    unsigned long frame = (unsigned long)pfn;
    if (pfn_valid(frame))
        return insert_page(vma, addr, pfn_to_page(frame), vma->vm_page_prot);
    return insert_pfn(vma, addr, frame, vma->vm_page_prot);
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    // The area may begin inside a page: map from that page on.
    len += start & ~PAGE_MASK;
    unsigned long pfn = start >> PAGE_SHIFT;
    unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
    if (pfn + pages < pfn)
        return -EINVAL;
    if (vma->file_pgoff > pages)
        return -EINVAL;
    pfn += vma->file_pgoff;
    pages -= vma->file_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if (vm_len >> PAGE_SHIFT > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
    __no_thread_safety_analysis
{
    unsigned long end = addr + size;
    if (WARN_ON(addr >= end))
        return -EINVAL;
    bool kernel = mm == &init_mm;
    do {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        pgd_t *dir = pgd_offset(mm->pgd, addr);
        if (pgd_none(*dir)) {
            int failed = kernel ? __pte_alloc_kernel(dir, addr) : __pte_alloc(mm, dir, addr);
            if (failed)
                return -ENOMEM;
        }
        // The kernel's own tables are filled without the lock: their
        // callers own the ranges they fill.
        if (!kernel)
            spin_lock(&mm->page_table_lock);
        struct page *token = virt_to_page((void *)*dir);
        pte_t *pte = pte_offset(dir, addr);
        int err = 0;
        for (; addr != next; addr += PAGE_SIZE, pte++) {
            err = fn(pte, token, addr, data);
            if (err)
                break;
        }
        if (!kernel)
            spin_unlock(&mm->page_table_lock);
        if (err)
            return err;
    } while (addr != end);
    return 0;
}

} // extern "C"
