/*
 * Declarations and inline helpers shared by the region, fault and page-table code. The pieces are
 * TLB-gather batching types, prototypes grouped by defining file, weak hooks into the page cache,
 * LRU, shmem and file layers, mmap permission checks and region-merge predicates. Weak symbols are
 * tested before each call, so the helpers fall back to local behaviour when the owner is absent:
 * spinning on the lock bit, clearing it directly, or skipping a drain. mmap_file_checks runs
 * before mmap_file_region, and after a successful call mmap_file_linked must follow once the
 * region is linked.
 */
#pragma once
// What the region, fault and page-table files of the address-space code
// share and nobody else needs.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/rmap.h>
#include <karvo/address_space.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/mman.h>
#include <asm/pgtable.h>

#ifndef CAP_IPC_LOCK
#define CAP_IPC_LOCK 14
#endif

// Both checks are always compiled in here.
#define VM_BUG_ON(cond) BUG_ON(cond)
#define VM_WARN_ON(cond) WARN_ON(cond)


static inline unsigned long offset_in_page(unsigned long p)
{
    // Example: 0x12345 with 4 KiB pages gives 0x345.
    return p & ~PAGE_MASK;
}

struct file;

__BEGIN_DECLS
// Subsystems this code calls that may not be in the image yet.
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                      unsigned long pgoff, unsigned long flags) __weak;
// Each __weak declaration resolves to a null address when no definition is linked, so callers test
// it before calling, as lock_page_for_fault and lru_drain do.
int shmem_zero_setup(struct vm_area_struct *vma) __weak;
void lru_add_drain(void) __weak;
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma) __weak;
void mark_page_accessed(struct page *page) __weak;
int set_page_dirty(struct page *page) __weak;

// The page-table side (memory.cpp).
struct mmu_gather_batch {
    struct mmu_gather_batch *next;
    unsigned int nr;
    unsigned int max;
    // An extra batch's page slots follow it in its page.
};

struct mmu_gather {
    struct mm_struct *mm;
    unsigned long start, end;
    unsigned int fullmm : 1;
    unsigned int need_flush_all : 1;
    struct mmu_gather_batch *active;
    // The first batch, with room for eight pages right behind it.
    struct mmu_gather_batch local;
    struct page *local_pages[8];
    unsigned int batch_count;
    int page_size;
};

struct zap_options {
    struct address_space *mapping;
    unsigned long first_index;
    unsigned long last_index;
    bool skip_dirty;
    bool zap_swap;
};

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end);
void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                      struct zap_options *details);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_options *details);
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);

// Regions (mmap.cpp).
void vmacache_invalidate(struct mm_struct *mm);
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
                   struct rb_node ***rb_link, struct rb_node **rb_parent);
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent);
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end);
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
int do_brk(unsigned long addr, unsigned long request);

// The fault steps shared by the fault, pinning and insertion code (memory.cpp).
unsigned int alloc_set_pte(struct vm_fault *vmf, struct mem_cgroup *memcg, struct page *page);
unsigned int do_page_mkwrite(struct vm_fault *vmf);
void fault_dirty_shared_page(struct vm_area_struct *vma, struct page *page);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, int page_size);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                           struct zap_options *details);
void *page_rmapping(struct page *page);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pgd_t *pud);

// The page lock belongs to the page cache.
void __lock_page(struct page *page) __weak;
void unlock_page(struct page *page) __weak;

// Locking pages (mlock.cpp) and faulting ranges in (gup.cpp).
bool can_do_mlock(void);
void munlock_vma_pages_all(struct vm_area_struct *vma);
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags);
__END_DECLS

// The out-of-memory reaper has torn the address space down.
#define MMF_UNSTABLE 22

static inline void cpu_relax_for_page(void)
{
    // A compiler barrier only, with no CPU pause; it forces the lock bit to be re-read on each
    // pass of the spin.
    __asm__ __volatile__("" ::: "memory");
}

static inline void lock_page_for_fault(struct page *page)
{
    // The test-and-set returns the old bit, so a clear bit means this caller now holds the lock.
    // Otherwise it waits through __lock_page when linked, or spins.
    if (!TestSetPageLocked(page))
        return;
    if (__lock_page)
        __lock_page(page);
    else
        while (TestSetPageLocked(page))
            cpu_relax_for_page();
}

static inline void unlock_page_after_fault(struct page *page)
{
    // Without the page-cache unlock the bit is cleared directly, and nothing wakes any waiters.
    if (unlock_page)
        unlock_page(page);
    else
        ClearPageLocked(page);
}

static inline void lru_drain(void)
{
    if (lru_add_drain)
        lru_add_drain();
}

static inline unsigned long get_mm_counter_sum(struct mm_struct *mm)
{
    // The three counters are read one at a time, so the sum is not a snapshot of all three at
    // once.
    return (unsigned long)(atomic_read(&mm->rss_stat[RSS_FILE]) + atomic_read(&mm->rss_stat[RSS_ANON]) +
                           atomic_read(&mm->rss_stat[RSS_SHMEM]));
}

static inline void update_hiwater_rss(struct mm_struct *mm)
{
    unsigned long rss = get_mm_counter_sum(mm);
    // High-water marks only ever rise.
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

static inline void update_hiwater_vm(struct mm_struct *mm)
{
    if (mm->hiwater_vm < mm->total_vm)
        mm->hiwater_vm = mm->total_vm;
}

// ------------------------------------------------------- file mappings
// A region that maps a file holds a reference on it; the open-file calls
// (fget, fput) are the file layer's and may not be in the image yet.
extern "C" {
void fput(struct file *file) __weak;
struct file *fget(unsigned int fd) __weak;
bool path_noexec(const struct path *path) __weak;
}

static inline struct address_space *vma_file_mapping(struct vm_area_struct *vma)
{
    // Anonymous regions have no mapping.
    return vma->file ? vma->file->f_mapping : nullptr;
}
static inline void vma_file_hold(struct file *file)
{
    // Raises f_count directly; the matching drop is vma_file_release. A null file does nothing.
    if (file)
        atomic_long_inc(&file->f_count);
}
static inline void vma_file_release(struct file *file)
{
    if (file && fput)
        fput(file);
}
static inline void vma_file_get(struct vm_area_struct *vma) { vma_file_hold(vma->file); }
static inline void vma_file_put(struct vm_area_struct *vma) { vma_file_release(vma->file); }
static inline bool file_noexec(struct file *file)
{
    // Without path_noexec no file counts as noexec.
    return path_noexec && path_noexec(&file->f_path);
}
// Dirty accounting belongs to backing devices, which are not in the image:
// no mapping accounts dirty pages yet.
static inline bool file_accounts_dirty(struct file *file)
{
    return false;
}
static inline unsigned long (*file_area_chooser(struct file *file))(struct file *, unsigned long, unsigned long,
                                                                     unsigned long, unsigned long)
{
    // A file without f_op yields null, as does an op without a chooser.
    return file->f_op ? file->f_op->get_unmapped_area : nullptr;
}
static inline int mmap_file_checks(struct file *file, unsigned long prot, unsigned long type,
                                   unsigned long *vm_flags)
{
    struct inode *inode = file_inode(file);
    // type must be exactly MAP_SHARED or MAP_PRIVATE. A shared map needs a writable fd for
    // PROT_WRITE and refuses append-only files open for write. A read-only fd downgrades it by
    // clearing VM_SHARED and VM_MAYWRITE while keeping VM_MAYSHARE. Both types then need a
    // readable fd and an mmap op, and refuse VM_GROWSDOWN. Example: a read-only fd with MAP_SHARED
    // and PROT_READ returns 0 with only VM_MAYSHARE added.
    switch (type) {
    case MAP_SHARED:
        if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
            return -EACCES;
        if (IS_APPEND(inode) && (file->f_mode & FMODE_WRITE))
            return -EACCES;
        *vm_flags |= VM_SHARED | VM_MAYSHARE;
        if (!(file->f_mode & FMODE_WRITE))
            *vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        [[fallthrough]];
    case MAP_PRIVATE:
        if (!(file->f_mode & FMODE_READ))
            return -EACCES;
        // On a noexec path, PROT_EXEC is refused and later mprotect to exec is blocked by dropping
        // VM_MAYEXEC.
        if (file_noexec(file)) {
            if (*vm_flags & VM_EXEC)
                return -EPERM;
            *vm_flags &= ~VM_MAYEXEC;
        }
        if (!file->f_op || !file->f_op->mmap)
            return -ENODEV;
        if (*vm_flags & VM_GROWSDOWN)
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}
// Calls the file's mmap with a reference in the region.  A shared region
// marks the file writably mapped for the call, so that a seal cannot slip in
// between; the linked region then holds its own mark.
static inline int mmap_file_region(struct vm_area_struct *vma, struct file *file)
{
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VM_SHARED) {
        // A negative count means sealed. The compare-and-swap raises the count only from a
        // non-negative value, and retries with the value it saw when another CPU changed it first.
        int c = atomic_read(&mapping->m_writable_maps);
        for (;;) {
            if (c < 0)
                return -EPERM; // sealed against writing
            int old = atomic_cmpxchg(&mapping->m_writable_maps, c, c + 1);
            if (old == c)
                break;
            c = old;
        }
    }
    // The reference and vma->file are set before the file's mmap runs, so the handler sees them;
    // on error they are undone in reverse order, including the writable count.
    vma_file_hold(file);
    vma->file = file;
    int error = file->f_op->mmap(file, vma);
    if (error) {
        vma->file = nullptr;
        vma_file_release(file);
        if (vma->vm_flags & VM_SHARED)
            atomic_dec(&mapping->m_writable_maps);
    }
    return error;
}
static inline void mmap_file_linked(struct vm_area_struct *vma)
{
    // Drops the count that mmap_file_region took; call it once, and only after that call succeeded
    // on a shared region.
    if (vma->vm_flags & VM_SHARED)
        atomic_dec(&vma->file->f_mapping->m_writable_maps);
}
static inline struct file *mmap_fget(int fd)
{
    // Without fget the missing call is reported and null is returned.
    if (!fget) {
        call_missing("fget: mapping a descriptor");
        return nullptr;
    }
    return fget((unsigned)fd);
}
static inline void mmap_fput(struct file *file) { vma_file_release(file); }

// -------------------------------------------------------------- merging
static inline bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
    // Merging needs identical flags and the same file, and refuses any region with a close op.
    if (vma->vm_flags != vm_flags)
        return false;
    if (vma->file != file)
        return false;
    if (vma->ops && vma->ops->close)
        return false;
    return true;
}

static inline bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2,
                                         struct vm_area_struct *vma)
{
    // A null anon_vma on either side is accepted only when there is no vma or its anon_chain_list
    // holds a single entry; otherwise the two must be identical.
    if ((!anon_vma1 || !anon_vma2) && (!vma || list_is_singular(&vma->anon_chain_list)))
        return true;
    return anon_vma1 == anon_vma2;
}

static inline bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags,
                                        struct anon_vma *anon_vma, struct file *file, unsigned long vm_pgoff)
{
    // vm_pgoff must equal vma's starting file offset exactly.
    return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
           vma->file_pgoff == vm_pgoff;
}

static inline bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags,
                                       struct anon_vma *anon_vma, struct file *file, unsigned long vm_pgoff)
{
    if (!is_mergeable_vma(vma, file, vm_flags) || !is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma))
        return false;
    // vma's end offset must equal vm_pgoff. Example: a vma at pgoff 10 spanning 4 pages merges
    // only with a range at pgoff 14.
    unsigned long vm_pglen = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    return vma->file_pgoff + vm_pglen == vm_pgoff;
}

// a directly below b, same file, offsets continuing, flags equal but for
// the access bits.
static inline bool anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b)
{
    // Only the read, write and exec bits may differ. Example: a from 0x1000 to 0x3000 at pgoff 5
    // needs b to start at 0x3000 with pgoff 7 when pages are 4 KiB.
    return a->vm_end == b->vm_start && a->file == b->file &&
           !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
           b->file_pgoff == a->file_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

// next is absorbed by vma: its chains go.
static inline void anon_vma_merge_into(struct vm_area_struct *vma, struct vm_area_struct *next)
{
    unlink_anon_vmas(next);
}
