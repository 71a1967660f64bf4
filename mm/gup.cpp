// Pinning user pages for the kernel: walk a range of an address space,
// faulting in what is missing, and hand back the pages with references;
// populate ranges after mmap and mlock; copy to and from another task's
// memory.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "gup.h"
#include "mm_regions.h"

extern "C" {
// Returns 0 and stores a referenced page in *page when it supplies the page at start itself.
// __get_user_pages then uses that page without walking the page tables.
int qmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start, struct page **page);
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                       const void *src, unsigned long len);
void copy_from_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                         const void *src, unsigned long len);
}

#define EHWPOISON 168
#define ERESTARTSYS 512

namespace {

// The permission half of the access check: what the region's protection and
// its "may" flags allow.
bool gup_permitted(struct vm_area_struct *vma, unsigned int gup_flags)
{
    unsigned long vm_flags = vma->vm_flags;
    if (gup_flags & GUP_WRITE) {
        if (!(vm_flags & VM_WRITE)) {
            // Without VM_WRITE, only a forced write passes, and only into a private region that
            // may become writable: VM_MAYWRITE set and VM_SHARED clear.
            if (!(gup_flags & GUP_FORCE))
                return false;
            // A forced write is a private copy: never into a shared object.
            if ((vm_flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE)
                return false;
        }
    } else if (!(vm_flags & VM_READ)) {
        // Reads likewise need VM_READ, or else GUP_FORCE on a region with VM_MAYREAD.
        if (!(gup_flags & GUP_FORCE))
            return false;
        if (!(vm_flags & VM_MAYREAD))
            return false;
    }
    return true;
}

// Regions with VM_IO or VM_PFNMAP are refused whatever the access, before the permission check
// runs.
bool check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags)
{
    if (vma->vm_flags & (VM_IO | VM_PFNMAP))
        return false;
    return gup_permitted(vma, gup_flags);
}

// True only for the lowest address of a region that grows down, unless the region just below ends
// exactly there and also grows down. A populate run skips such an address instead of faulting it
// in.
bool is_stack_guard(struct vm_area_struct *vma, unsigned long address)
{
    if (!(vma->vm_flags & VM_GROWSDOWN) || address != vma->vm_start)
        return false;
    struct vm_area_struct *prev = vma->vm_prev;
    return !(prev && prev->vm_end == address && (prev->vm_flags & VM_GROWSDOWN));
}

// 0 after a fault that lets the lookup be repeated, else the error.
int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address, unsigned int *flags,
                 int *nonblocking)
{
    // Turns gup flags into fault flags, runs handle_mm_fault and maps the result. Failures give
    // -ENOMEM, -EHWPOISON or -EFAULT; -EBUSY means the fault asked to be retried; -ENOENT marks an
    // address to skip without faulting. Any other error bit stops with BUG.
    unsigned int fault_flags = 0;
    // A locked region populated with GUP_POPULATE cleared (lock on fault) faults nothing in: the
    // page is skipped and left for its first access.
    if ((*flags & GUP_MLOCK) && !(*flags & GUP_POPULATE))
        return -ENOENT;
    if ((*flags & GUP_POPULATE) && is_stack_guard(vma, address))
        return -ENOENT;
    if (*flags & GUP_WRITE)
        fault_flags |= FF_WRITE;
    if (*flags & GUP_REMOTE)
        fault_flags |= FF_REMOTE;
    if (nonblocking)
        fault_flags |= FF_ALLOW_RETRY;
    if (*flags & GUP_NOWAIT)
        fault_flags |= FF_ALLOW_RETRY | FF_RETRY_NOWAIT;
    if (*flags & GUP_TRIED)
        fault_flags |= FF_TRIED;

    unsigned int ret = handle_mm_fault(vma, address, fault_flags);
    if (ret & FR_ERROR) {
        if (ret & FR_OOM)
            return -ENOMEM;
        // These result bits give -EHWPOISON only to callers that passed GUP_HWPOISON, and -EFAULT
        // to the rest.
        if (ret & 0x0030)
            return (*flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
        if (ret & (FR_SIGBUS | FR_SIGSEGV))
            return -EFAULT;
        BUG();
    }
    // Fault counts go to the given task; callers that pass no task keep none.
    if (tsk) {
        if (ret & FR_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    // When the fault asks for a retry, *nonblocking is cleared to tell the caller, and -EBUSY
    // makes __get_user_pages return the pages done so far.
    if (ret & FR_RETRY) {
        if (nonblocking)
            *nonblocking = 0;
        return -EBUSY;
    }
    // A write fault on a region without VM_WRITE made a private copy. GUP_COW then lets
    // follow_page_mask accept that copy's read-only but dirty entry, so the retried lookup does
    // not fault again.
    if ((ret & FR_WRITE) && !(vma->vm_flags & VM_WRITE))
        *flags |= GUP_COW;
    return 0;
}

} // namespace

extern "C" {

// Looks up the page mapped at address under page_table_lock. Returns null when a fault is needed,
// and ERR_PTR(-EFAULT) for a dump that may not fault or for a special entry a GUP_GET caller
// cannot hold. Returns ERR_PTR(-EEXIST) for a special entry to skip, and otherwise the page, with
// a reference under GUP_GET. page_mask is set to 0 on every path.
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask) __no_thread_safety_analysis
{
    struct mm_struct *mm = vma->vm_mm;
    *page_mask = 0;
    pgd_t *pmd = pgd_offset(mm->pgd, address);
    // A dump may not fault, so on a region with no fault handler an empty entry is an error rather
    // than a request to fault.
    bool no_fault = (flags & GUP_DUMP) && (!vma->ops || !vma->ops->fault);
    if (pgd_none(*pmd) || (*pmd & ~PAGE_MASK))
        return no_fault ? (struct page *)ERR_PTR(-EFAULT) : nullptr;

    spin_lock(&mm->page_table_lock);
    pte_t *ptep = pte_offset(pmd, address);
    pte_t pte = *ptep;
    struct page *page = nullptr;
    if (pte_none(pte)) {
        if (no_fault)
            page = (struct page *)ERR_PTR(-EFAULT);
        goto out;
    }
    if (!pte_present(pte))
        goto out;
    if ((flags & GUP_WRITE) && !pte_write(pte)) {
        // A forced write already broke copy-on-write into a private copy.
        if (!((flags & GUP_FORCE) && (flags & GUP_COW) && pte_dirty(pte)))
            goto out;
    }
    page = vm_normal_page(vma, address, pte);
    if (!page) {
        if (flags & GUP_DUMP) {
            page = (struct page *)ERR_PTR(-EFAULT);
        } else if (pte_pfn(pte) - zero_pfn <= (zero_page_mask_value() >> PAGE_SHIFT)) {
            page = pfn_to_page(pte_pfn(pte));
            if (flags & GUP_GET)
                get_page(page);
        } else if (flags & GUP_GET) {
            page = (struct page *)ERR_PTR(-EFAULT);
        } else {
            // Under GUP_TOUCH, a skipped special entry is still marked young, and dirty for a
            // write; the TLB is updated only when the entry changed.
            if (flags & GUP_TOUCH) {
                pte_t entry = pte_mkyoung(pte);
                if (flags & GUP_WRITE)
                    entry = pte_mkdirty(entry);
                if (entry != pte) {
                    set_pte(ptep, entry);
                    __update_tlb(vma, address, entry);
                }
            }
            page = (struct page *)ERR_PTR(-EEXIST);
        }
        goto out;
    }
    if (flags & GUP_GET)
        get_page(page);
    if (flags & GUP_TOUCH) {
        // Touching for a write dirties the page unless the entry or the page is already dirty;
        // set_page_dirty is used when it is provided.
        if ((flags & GUP_WRITE) && !pte_dirty(pte) && !PageDirty(page)) {
            if (set_page_dirty)
                (void)set_page_dirty(page);
            else
                SetPageDirty(page);
        }
        if (mark_page_accessed)
            mark_page_accessed(page);
    }
    // Pages of a locked region are marked as they are faulted in; one whose
    // lock is taken is left to whoever holds it.
    if ((flags & GUP_MLOCK) && (vma->vm_flags & VM_LOCKED) && page->mapping && !TestSetPageLocked(page)) {
        mlock_vma_page(page);
        unlock_page_after_fault(page);
    }
out:
    spin_unlock(&mm->page_table_lock);
    return page;
}


// Walks nr_pages pages from start, one per pass. Each page is looked up, faulted in and looked up
// again until follow_page_mask yields it, it is skipped, or an error ends the walk. The result is
// the number of pages handled, skipped ones included, or the error when the first page failed. A
// retry request returns the count even if it is 0. pages gets entries only for pages handed back,
// while vmas gets one for every index.
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas, int *nonblocking)
{
    long i = 0;
    struct vm_area_struct *vma = nullptr;
    if (!nr_pages)
        return 0;

    do {
        unsigned int foll_flags = gup_flags;
        if (!vma || start >= vma->vm_end) {
            // The region is looked up again only when start leaves the current one. The
            // reserved-page hook is consulted only at that moment, so later pages of the same
            // region go through the page tables.
            vma = find_extend_vma(mm, start);
            // Reserved media memory is pinned through its hook, but only
            // for the access the region's protection allows: a read-only
            // mapping gives no write pin.
            struct page *reserved;
            if (vma && gup_permitted(vma, gup_flags) && !qmem_get_page(mm, vma, start, &reserved)) {
                if (pages)
                    pages[i] = reserved;
                else
                    put_page(reserved);
                goto next_page;
            }
            if (!vma || !check_vma_flags(vma, gup_flags))
                return i ? i : -EFAULT;
        }
    retry:
        if (fatal_signal_pending(current))
            return i ? i : -ERESTARTSYS;
        cond_resched();
        {
            unsigned int page_mask;
            struct page *page = follow_page_mask(vma, start, foll_flags, &page_mask);
            if (!page) {
                // faultin_page may add GUP_COW to foll_flags. Since foll_flags is reset each pass,
                // that holds only for the retried lookup of this page.
                int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
                switch (ret) {
                case 0:
                    goto retry;
                case -EFAULT:
                case -ENOMEM:
                case -EHWPOISON:
                    return i ? i : ret;
                case -EBUSY:
                    return i;
                case -ENOENT:
                    goto next_page;
                }
                BUG();
            } else if (PTR_ERR(page) == -EEXIST) {
                goto next_page;
            } else if (IS_ERR(page)) {
                return i ? i : PTR_ERR(page);
            }
            if (pages) {
                pages[i] = page;
                if (PageAnon(page))
                    __flush_anon_page(page, start);
                __flush_dcache_page(page);
            }
        }
    next_page:
        if (vmas)
            vmas[i] = vma;
        i++;
        start += PAGE_SIZE;
        nr_pages--;
    } while (nr_pages);
    return i;
}

// Works on the current task's memory while the caller holds mmap_sem. GUP_GET is added only when
// pages is given, so each returned page carries a reference the caller must drop with put_page.
// With no nonblocking pointer, faults may not ask for a retry unless GUP_NOWAIT is passed.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas)
{
    gup_flags |= GUP_TOUCH;
    if (pages)
        gup_flags |= GUP_GET;
    return __get_user_pages(current, current->mm, start, nr_pages, gup_flags, pages, vmas, nullptr);
}

// The same for another task's mm, with GUP_REMOTE added. locked is passed as the retry flag, so a
// fault that asks for a retry clears *locked.
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                           unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                           struct vm_area_struct **vmas, int *locked)
{
    gup_flags |= GUP_TOUCH | GUP_REMOTE;
    if (pages)
        gup_flags |= GUP_GET;
    return __get_user_pages(tsk, mm, start, nr_pages, gup_flags, pages, vmas, locked);
}

// Takes mmap_sem for reading around get_user_pages, with no region array.
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    down_read(&mm->mmap_sem);
    long ret = get_user_pages(start, nr_pages, gup_flags, pages, nullptr);
    up_read(&mm->mmap_sem);
    return ret;
}

// Resolves one fault at address with the retry flag stripped, so it completes in one call. The
// region must contain address and allow the access, or the result is -EFAULT.
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags, bool *unlocked)
{
    struct vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->vm_start)
        return -EFAULT;
    unsigned int gup = (fault_flags & FF_WRITE) ? GUP_WRITE : 0;
    if (!check_vma_flags(vma, gup))
        return -EFAULT;
    unsigned int ret = handle_mm_fault(vma, address, fault_flags & ~FF_ALLOW_RETRY);
    if (ret & FR_ERROR) {
        if (ret & FR_OOM)
            return -ENOMEM;
        if (ret & 0x0030)
            return -EHWPOISON;
        return -EFAULT;
    }
    if (tsk) {
        if (ret & FR_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    return 0;
}

// Faults in [start, end) of one region without taking page references; with 4096-byte pages,
// 0x1000 to 0x5000 gives 4 pages. Lock-on-fault regions clear GUP_POPULATE, so missing pages are
// skipped and only present ones are marked locked. GUP_FORCE lets any accessible region be
// populated even where the chosen access is not itself allowed.
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                             int *nonblocking)
{
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    unsigned int gup_flags = GUP_TOUCH | GUP_POPULATE | GUP_MLOCK;
    if (vma->vm_flags & VM_LOCKONFAULT)
        gup_flags &= ~GUP_POPULATE;
    // A private writable region is written in now, so that the copy
    // happens at once rather than at the first store.
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= GUP_WRITE;
    if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
        gup_flags |= GUP_FORCE;
    return __get_user_pages(current, vma->vm_mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

// Populates [start, start + len) region by region with mmap_sem held for reading. locked doubles
// as the nonblocking flag: a fault that asks for a retry clears it, and the next pass looks the
// region up afresh under down_read. Regions with VM_IO or VM_PFNMAP are passed over. Returns 0, or
// the first error unless ignore_errors is set.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    unsigned long end = start + len, nend;
    struct vm_area_struct *vma = nullptr;
    int locked = 0;
    long ret = 0;
    for (unsigned long nstart = start; nstart < end; nstart = nend) {
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->vm_end) {
            vma = vma->vm_next;
        }
        if (!vma || vma->vm_start >= end)
            break;
        nend = min(end, vma->vm_end);
        if (vma->vm_flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            // An ignored error moves on to the next region, because nend is still that region's
            // end.
            if (ignore_errors) {
                ret = 0;
                continue;
            }
            break;
        }
        // The next start follows the pages done: 3 pages from nstart gives nend = nstart + 3 *
        // PAGE_SIZE. A result of 0 after a retry makes the same address be tried again.
        nend = nstart + (unsigned long)ret * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        up_read(&mm->mmap_sem);
    return (int)ret;
}

// Copies len bytes between buf and mm at addr, one page at a time under mmap_sem. Each page is
// pinned with get_user_pages_remote and dropped after its copy. The loop stops at the first page
// that cannot be pinned and returns the bytes copied, or 0 if none.
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags) __no_thread_safety_analysis
{
    void *old_buf = buf;
    int write = gup_flags & GUP_WRITE;
    down_read(&mm->mmap_sem);
    while (len) {
        struct page *page;
        struct vm_area_struct *vma;
        long ret = get_user_pages_remote(tsk, mm, addr, 1, gup_flags, &page, &vma, nullptr);
        if (ret <= 0)
            break;
        // Each copy stops at the page end: addr 0x1ffe with 10 bytes and 4096-byte pages copies 2
        // bytes, then 8 from 0x2000.
        int offset = (int)(addr & (PAGE_SIZE - 1));
        int bytes = len;
        if (bytes > (int)PAGE_SIZE - offset)
            bytes = (int)PAGE_SIZE - offset;
        void *maddr = (char *)page_address(page) + offset;
        if (write) {
            copy_to_user_page(vma, page, addr, maddr, buf, (unsigned long)bytes);
            // A write marks the page dirty, so the change is written back.
            SetPageDirty(page);
        } else {
            copy_from_user_page(vma, page, addr, buf, maddr, (unsigned long)bytes);
        }
        put_page(page);
        len -= bytes;
        buf = (char *)buf + bytes;
        addr += (unsigned long)bytes;
    }
    up_read(&mm->mmap_sem);
    return (int)((char *)buf - (char *)old_buf);
}

// Passes no task, so faults during the copy are counted against none.
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    return __access_remote_vm(nullptr, mm, addr, buf, len, gup_flags);
}

// Holds a reference on the task's mm for the copy; a task with no mm gives 0 bytes.
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

} // extern "C"
