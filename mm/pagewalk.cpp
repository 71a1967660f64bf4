// The generic page-table walker: visits the directory entries, page-table
// entries and holes of a range of an address space, region by region, for
// madvise, mincore and the per-process memory files of proc.
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/pagewalk.h>
#include <asm/pgtable.h>

namespace {

// The end of the 4 MiB span holding addr, clipped to end; a span that
// wraps past the top of the address space ends at end too.
unsigned long span_end(unsigned long addr, unsigned long end)
{
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return next - 1 < end - 1 ? next : end;
}

int walk_pte_range(pgd_t *dir, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    pte_t *pte = pte_offset(dir, addr);
    for (;;) {
        int err = walk->entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            return err;
        addr += PAGE_SIZE;
        if (addr == end)
            return 0;
        pte++;
    }
}

// One piece: a stretch of one region, or of a gap between regions.
int walk_piece(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    if (!walk->dir_entry && !walk->entry)
        return 0;
    do {
        unsigned long next = span_end(addr, end);
        pgd_t *dir = pgd_offset(walk->mm->pgd, addr);
        int err = 0;
        if (pgd_none(*dir) || !walk->vma) {
            if (walk->hole)
                err = walk->hole(addr, next, walk);
        } else {
            if (walk->dir_entry)
                err = walk->dir_entry(dir, addr, next, walk);
            if (!err && walk->entry)
                err = walk_pte_range(dir, addr, next, walk);
        }
        if (err)
            return err;
        addr = next;
    } while (addr != end);
    return 0;
}

// 0 to walk the region, 1 to skip it, or the error that stops the walk.
int test_region(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    if (walk->test_vma)
        return walk->test_vma(start, end, walk);
    // Raw frame mappings have no pages behind their entries to look at.
    if (walk->vma->vm_flags & VM_PFNMAP) {
        if (walk->hole) {
            int err = walk->hole(start, end, walk);
            return err < 0 ? err : 1;
        }
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    if (start >= end || !walk->mm)
        return -EINVAL;
    struct vm_area_struct *vma = find_vma(walk->mm, start);
    do {
        unsigned long next;
        int err = 0;
        if (!vma) {
            walk->vma = nullptr;
            next = end;
        } else if (start < vma->vm_start) {
            walk->vma = nullptr;
            next = end < vma->vm_start ? end : vma->vm_start;
        } else {
            walk->vma = vma;
            next = end < vma->vm_end ? end : vma->vm_end;
            vma = vma->vm_next;
            err = test_region(start, next, walk);
            if (err > 0) {
                start = next;
                continue;
            }
            if (err < 0)
                return err;
        }
        if (walk->vma || walk->hole)
            err = walk_piece(start, next, walk);
        if (err)
            return err;
        start = next;
    } while (start < end);
    return 0;
}

int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk)
{
    if (!walk->mm)
        return -EINVAL;
    walk->vma = vma;
    int err = test_region(vma->vm_start, vma->vm_end, walk);
    if (err > 0)
        return 0;
    if (err < 0)
        return err;
    return walk_piece(vma->vm_start, vma->vm_end, walk);
}

} // extern "C"
