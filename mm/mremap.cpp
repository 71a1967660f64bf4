// Shrinking, growing and moving mappings.  A move carries the page-table
// entries over to the new place; the pages themselves stay where they are,
// so a moved mapping keeps its contents, its reverse map and its charges.
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/resource.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_regions.h"

// Entries moved under one hold of the table lock.
#define MOVE_CHUNK 0x40000ul

extern "C" {
extern struct kmem_cache *vm_area_cachep;
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end) __weak;
}

namespace {

// Flushes through the weak cross-CPU routine when it is linked, otherwise locally.
void flush_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    if (flush_tlb_range)
        flush_tlb_range(vma, start, end);
    else
        local_flush_tlb_range(vma, start, end);
}

// The current RLIMIT_MEMLOCK in bytes. It is unlimited for a task without a signal struct.
unsigned long memlock_limit_bytes(void)
{
    struct task_struct *t = current;
    return t->signal ? READ_ONCE(t->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) : RLIM_INFINITY;
}

// Reverse-map walks read the entries the move rewrites: when the mover must
// keep them out, it holds what they take.
void take_rmap_locks(struct vm_area_struct *vma) __no_thread_safety_analysis
{
    if (vma->file)
        down_write(&vma->file->f_mapping->i_mmap_rwsem);
    if (vma->anon_vma)
        anon_vma_lock_write(vma->anon_vma);
}

// Released in the reverse order of take_rmap_locks.
void drop_rmap_locks(struct vm_area_struct *vma) __no_thread_safety_analysis
{
    if (vma->anon_vma)
        anon_vma_unlock_write(vma->anon_vma);
    if (vma->file)
        up_write(&vma->file->f_mapping->i_mmap_rwsem);
}

// One chunk: both ranges lie within one page table each.  True when a flush
// of the old range is still owed.
bool move_ptes(struct vm_area_struct *vma, pgd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
               pgd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks) __no_thread_safety_analysis
{
    struct mm_struct *mm = vma->vm_mm;
    bool flushed = false, owed = false;
    if (need_rmap_locks)
        take_rmap_locks(vma);
    spin_lock(&mm->page_table_lock);
    pte_t *old_pte = pte_offset(old_pmd, old_addr);
    pte_t *new_pte = pte_offset(new_pmd, new_addr);
    unsigned long start = old_addr;
    // Both entry pointers advance together, so each old entry lands at the same offset in the new
    // table.
    for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
        pte_t pte = *old_pte;
        // An entry that is zero apart from the global bit is empty and is skipped without a flush
        // being owed.
        if ((pte & ~(pte_t)_PAGE_GLOBAL) == 0)
            continue;
        pte_clear(old_pte);
        // A present dirty entry forces a flush of the whole old chunk before the table lock is
        // released.
        if (pte_present(pte) && pte_dirty(pte))
            flushed = true;
        // The new user address may have another colour than the old one.
        if (pte_present(pte))
            __update_cache(new_addr, pte);
        set_pte(new_pte, pte);
        owed = true;
    }
    // A dirty entry left in a TLB would let a write land in the old place.
    if (flushed)
        flush_range(vma, start, old_end);
    spin_unlock(&mm->page_table_lock);
    if (need_rmap_locks)
        drop_rmap_locks(vma);
    // True when entries moved but no flush was done. move_page_tables then flushes them all in one
    // call at the end.
    return owed && !flushed;
}

} // namespace

extern "C" {

// Moves the entries of len bytes from old_addr to new_addr, chunk by chunk, and returns how many
// bytes it got through. A result below len means a page table could not be allocated.
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    struct mm_struct *mm = vma->vm_mm;
    const unsigned long old_start = old_addr;
    unsigned long old_end = old_addr + len;
    bool owed = false;
    flush_cache_range(vma, old_addr, old_end);
    for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        // The extent is clipped to the end of the old top-level span, the remaining length, the
        // end of the new top-level span and MOVE_CHUNK. Example: old_addr three pages below a span
        // boundary gives an extent of three pages.
        unsigned long next = (old_addr + PGDIR_SIZE) & PGDIR_MASK;
        extent = next - old_addr;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        pgd_t *old_pmd = pgd_offset(mm->pgd, old_addr);
        // No old table means nothing to move, yet the extent still counts as moved.
        if (pgd_none(*old_pmd))
            continue;
        pgd_t *new_pmd = pgd_offset(mm->pgd, new_addr);
        // A failed table allocation stops the loop, leaving old_addr short of old_end.
        if (pgd_none(*new_pmd) && __pte_alloc(mm, new_pmd, new_addr))
            break;
        next = (new_addr + PGDIR_SIZE) & PGDIR_MASK;
        if (extent > next - new_addr)
            extent = next - new_addr;
        if (extent > MOVE_CHUNK)
            extent = MOVE_CHUNK;
        if (move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_pmd, new_addr, need_rmap_locks))
            owed = true;
    }
    // One flush covers every chunk whose flush was deferred, up to where the loop stopped.
    if (owed)
        flush_range(vma, old_start, old_addr);
    // Since old_end = old_start + len, this is old_addr - old_start. Example: len 0x10000,
    // stopping at old_start + 0x4000, returns 0x4000.
    return len + old_addr - old_end;
}

// Gives a region for [addr, addr + len) with the source's flags, anon_vma, file and pgoff, by
// merging with a neighbour or by allocating a copy. It returns null when the range overlaps an
// existing region or a step fails.
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks)
{
    struct vm_area_struct *vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;

    // Never faulted: the copy takes the offset of its new place and may merge.
    if (!vma->file && !vma->anon_vma)
        pgoff = addr >> PAGE_SHIFT;
    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
        return nullptr;
    struct vm_area_struct *n = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->file, pgoff);
    if (n) {
        // When the merged region took in the source region itself, *vmap is updated so the caller
        // works on the merged one.
        if (n->vm_start <= vma_start && vma_start < n->vm_end)
            *vmap = vma = n;
        *need_rmap_locks = n->file_pgoff <= vma->file_pgoff;
        return n;
    }
    n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!n)
        return nullptr;
    *n = *vma;
    INIT_LIST_HEAD(&n->anon_chain_list);
    n->vm_start = addr;
    n->vm_end = addr + len;
    n->file_pgoff = pgoff;
    if (anon_vma_clone(n, vma)) {
        kmem_cache_free(vm_area_cachep, n);
        return nullptr;
    }
    // The copy is a new user of the file and of the region's open hook.
    if (n->file)
        vma_file_get(n);
    if (n->ops && n->ops->open)
        n->ops->open(n);
    vma_link(mm, n, prev, rb_link, rb_parent);
    *need_rmap_locks = false;
    return n;
}

} // extern "C"

namespace {

// Checks that [addr, addr + old_len) lies in one region and that it may grow to new_len, and
// charges the growth. *err is set before each check, so a null return carries the matching error.
// Callers arrive with new_len >= old_len; equal lengths return at once.
struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                     unsigned long *charged, long *err)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = find_vma(mm, addr);
    *err = -EFAULT;
    if (!vma || vma->vm_start > addr || old_len > vma->vm_end - addr)
        return nullptr;
    if (new_len == old_len)
        return vma;
    unsigned long pgoff = vma->file_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    *err = -EINVAL;
    // Rejects a file offset that would wrap past its maximum.
    if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
        return nullptr;
    *err = -EFAULT;
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
        return nullptr;
    unsigned long grow = (new_len - old_len) >> PAGE_SHIFT;
    if (vma->vm_flags & VM_LOCKED) {
        // Bytes locked after the growth. Example: locked_vm of 10 pages with 4 KiB pages, growing
        // by 8 KiB, gives 48 KiB.
        unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + (new_len - old_len);
        *err = -EAGAIN;
        if (locked > memlock_limit_bytes() && !capable(CAP_IPC_LOCK))
            return nullptr;
    }
    *err = -ENOMEM;
    if (!may_expand_vm(mm, vma->vm_flags, grow))
        return nullptr;
    // Only VM_ACCOUNT regions are charged. The caller returns the charge if a later step fails.
    if (vma->vm_flags & VM_ACCOUNT) {
        if (__vm_enough_memory(mm, (long)grow, cap_vm_enough_memory(mm, (long)grow)))
            return nullptr;
        *charged = grow;
    }
    return vma;
}

// Copies the region to new_addr, moves its entries and unmaps the old range. It returns the new
// address or a negative error.
long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
              unsigned long new_addr, bool *locked)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;
    unsigned long excess = 0;
    bool split = false;
    bool need_rmap_locks;

    // The unmapping below may have to split a region in three.
    if (mm->map_count >= sysctl_max_map_count - 3)
        return -ENOMEM;
    unsigned long pgoff = vma->file_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, pgoff, &need_rmap_locks);
    if (!new_vma)
        return -ENOMEM;
    long err = 0;
    unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved < old_len)
        err = -ENOMEM;
    else if (vma->ops && vma->ops->mremap)
        err = vma->ops->mremap(new_vma);
    if (err) {
        // Back where they were; the new region is the one that goes.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved, true);
        // Swapping these makes the unmapping below remove the new region. The returned value
        // becomes err.
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = (unsigned long)err;
    }

    // The charge moves with the pages: the unmapping must not return it.
    if (vm_flags & VM_ACCOUNT) {
        vma->vm_flags &= ~VM_ACCOUNT;
        // excess is the part of the region outside the moved range, which keeps its charge. split
        // marks a range strictly inside the region, which leaves two pieces.
        excess = vma->vm_end - vma->vm_start - old_len;
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }
    // vm_stat_account adds the new length before do_munmap takes the old one away. Restoring the
    // peak keeps that overlap out of hiwater_vm.
    unsigned long hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));
    // When unmapping fails, the charge for the excess is returned and VM_ACCOUNT is not restored.
    if (do_munmap(mm, old_addr, old_len) < 0) {
        vm_unacct_memory((long)(excess >> PAGE_SHIFT));
        excess = 0;
    }
    mm->hiwater_vm = hiwater_vm;
    // The remaining pieces get VM_ACCOUNT back. With a split, the upper piece is vm_next.
    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split)
            vma->vm_next->vm_flags |= VM_ACCOUNT;
    }
    // *locked tells sys_mremap to populate the grown part after dropping the semaphore.
    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    return (long)new_addr;
}

// Moves to a fixed new_addr. The destination is unmapped first, a shrink drops the old tail, and
// then the region is checked, charged and moved.
long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
               bool *locked)
{
    struct mm_struct *mm = current->mm;
    if (offset_in_page(new_addr))
        return -EINVAL;
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return -EINVAL;
    // The two ranges may not overlap.
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return -EINVAL;
    long ret = do_munmap(mm, new_addr, new_len);
    if (ret)
        return ret;
    // On a shrink the tail past new_len is unmapped, and the move then carries new_len bytes.
    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        // With equal lengths the unmap covers zero bytes, and its result is ignored.
        if (ret && old_len != new_len)
            return ret;
        old_len = new_len;
    }
    unsigned long charged = 0;
    struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged, &ret);
    if (!vma)
        return ret;
    // MAP_FIXED makes get_unmapped_area confirm new_addr rather than pick another address.
    unsigned long map_flags = MAP_FIXED | ((vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
    ret = (long)get_unmapped_area(vma->file, new_addr, new_len,
                                  vma->file_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
    if (!IS_ERR_VALUE((unsigned long)ret))
        ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
    if (IS_ERR_VALUE((unsigned long)ret))
        vm_unacct_memory((long)charged);
    return ret;
}

// Room above the region for it to grow into, as a fixed mapping would need.
bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
    // Rejects an end that wraps past the top of the address space.
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    // The next region must not start below the grown end.
    if (vma->vm_next && vma->vm_next->vm_start < end)
        return false;
    return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

} // namespace

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                           unsigned long new_addr)
{
    struct mm_struct *mm = current->mm;
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
        return -EINVAL;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return -EINVAL;
    if (offset_in_page(addr))
        return -EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    // Only new_len is required to be nonzero.
    if (!new_len)
        return -EINVAL;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    bool locked = false;
    unsigned long charged = 0;
    long ret;
    struct vm_area_struct *vma;
    if (flags & MREMAP_FIXED) {
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
        goto out;
    }
    // Shrinking or keeping the size happens in place by unmapping the tail, and the result is
    // addr.
    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            goto out;
        ret = (long)addr;
        goto out;
    }
    vma = vma_to_resize(addr, old_len, new_len, &charged, &ret);
    if (!vma)
        goto out;
    // Grows in place only when the old range reaches the region's end and there is room above it.
    if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
        long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
        if (__vma_adjust(vma, vma->vm_start, addr + new_len, vma->file_pgoff, nullptr, nullptr)) {
            ret = -ENOMEM;
            goto out;
        }
        vm_stat_account(mm, vma->vm_flags, pages);
        if (vma->vm_flags & VM_LOCKED) {
            mm->locked_vm += (unsigned long)pages;
            locked = true;
        }
        ret = (long)addr;
        goto out;
    }
    ret = -ENOMEM;
    // Without MREMAP_MAYMOVE a growth that does not fit in place fails with -ENOMEM.
    if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
        ret = (long)get_unmapped_area(vma->file, 0, new_len,
                                      vma->file_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
        if (!IS_ERR_VALUE((unsigned long)ret))
            ret = move_vma(vma, addr, old_len, new_len, (unsigned long)ret, &locked);
    }
out:
    // Any failure returns the charge taken in vma_to_resize.
    if (IS_ERR_VALUE((unsigned long)ret))
        vm_unacct_memory((long)charged);
    up_write(&mm->mmap_sem);
    // A locked mapping that grew is faulted in at once, as mlock would.
    if (locked && new_len > old_len && !IS_ERR_VALUE((unsigned long)ret))
        (void)__mm_populate((unsigned long)ret + old_len, new_len - old_len, 1);
    return ret;
}
