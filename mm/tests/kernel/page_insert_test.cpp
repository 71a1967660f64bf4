// Entries put into a kernel thread's own address space without faults:
// raw frames and mixed pages one by one, a physical range mapped whole,
// and a function applied to every entry of a range.
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal_types.h>
#include <asm/pgtable.h>
#include "own_mm.h"

extern "C" {
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
}

namespace {

// Frames no memory descriptor covers: device space of the board.
constexpr unsigned long DEVICE_PFN = 0x1f000;

using karvo::test::in_own_mm;

pte_t entry_at(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm->pgd, addr);
    return pgd_none(*pgd) ? 0 : *pte_offset(pgd, addr);
}

// A read-only shared-style region of pages, made a driver's: no private
// copies can appear in it, so its entries are all the driver's.
struct vm_area_struct *driver_region(struct mm_struct *mm, unsigned long pages, unsigned long kind)
    __no_thread_safety_analysis
{
    unsigned long a = vm_mmap(nullptr, 0, pages * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (IS_ERR_VALUE(a))
        return nullptr;
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, a);
    vma->vm_flags = (vma->vm_flags & ~VM_MAYWRITE) | kind;
    vma->file_pgoff = 0;
    up_write(&mm->mmap_sem);
    return vma;
}

void frames_body(struct ktest *t, struct mm_struct *mm) __no_thread_safety_analysis
{
    struct vm_area_struct *raw = driver_region(mm, 2, VM_PFNMAP);
    struct vm_area_struct *mixed = driver_region(mm, 2, VM_MIXEDMAP);
    KTEST_ASSERT_TRUE(t, raw && mixed);
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, page);
    int refs = page_count(page);

    down_write(&mm->mmap_sem);
    unsigned long r = raw->vm_start, m = mixed->vm_start;
    KTEST_EXPECT_EQ(t, vm_insert_pfn_prot(raw, r, DEVICE_PFN, raw->vm_page_prot), 0);
    KTEST_EXPECT_EQ(t, pte_pfn(entry_at(mm, r)), DEVICE_PFN);
    KTEST_EXPECT_EQ(t, vm_insert_pfn_prot(raw, r, DEVICE_PFN + 1, raw->vm_page_prot), -EBUSY);
    KTEST_EXPECT_EQ(t, vm_insert_pfn_prot(raw, raw->vm_end, DEVICE_PFN, raw->vm_page_prot), -EFAULT);
    KTEST_EXPECT_EQ(t, vm_insert_pfn(raw, r + PAGE_SIZE, DEVICE_PFN + 1), 0);

    // A frame with a descriptor goes in as a page: counted, reverse-mapped.
    int file_rss = atomic_read(&mm->rss_stat[MM_FILEPAGES]);
    KTEST_EXPECT_EQ(t, vm_insert_mixed(mixed, m, page_to_pfn(page)), 0);
    KTEST_EXPECT_EQ(t, page_count(page), refs + 1);
    KTEST_EXPECT_EQ(t, page_mapcount(page), 1);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->rss_stat[MM_FILEPAGES]), file_rss + 1);
    KTEST_EXPECT_EQ(t, vm_insert_mixed(mixed, m + PAGE_SIZE, DEVICE_PFN), 0);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->rss_stat[MM_FILEPAGES]), file_rss + 1);
    KTEST_EXPECT_EQ(t, vm_insert_mixed(mixed, m, DEVICE_PFN), -EBUSY);
    up_write(&mm->mmap_sem);

    KTEST_EXPECT_EQ(t, vm_munmap(m, 2 * PAGE_SIZE), 0);
    KTEST_EXPECT_EQ(t, page_count(page), refs);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->rss_stat[MM_FILEPAGES]), file_rss);
    KTEST_EXPECT_EQ(t, vm_munmap(r, 2 * PAGE_SIZE), 0);
    __free_page(page);
}

void frames_and_mixed_pages_go_in_one_by_one(struct ktest *t)
{
    in_own_mm(t, frames_body);
}

void iomap_body(struct ktest *t, struct mm_struct *mm) __no_thread_safety_analysis
{
    struct vm_area_struct *vma = driver_region(mm, 2, 0);
    KTEST_ASSERT_NOT_NULL(t, vma);
    phys_addr_t base = DEVICE_PFN << PAGE_SHIFT;
    down_write(&mm->mmap_sem);
    static const struct {
        phys_addr_t start;
        unsigned long len;
    } refused[] = {
        {base, PAGE_SIZE},                    // a page short of the region
        {base + 0x10, PAGE_SIZE - 0x20},      // inside one page: still short
        {0xfffff000u, 0x2000},                // wraps past the top
    };
    for (const auto &c : refused)
        KTEST_EXPECT_EQ(t, vm_iomap_memory(vma, c.start, c.len), -EINVAL);
    // Starting inside a page, the range maps from that page on.
    KTEST_EXPECT_EQ(t, vm_iomap_memory(vma, base + 0x10, 2 * PAGE_SIZE - 0x20), 0);
    KTEST_EXPECT_EQ(t, pte_pfn(entry_at(mm, vma->vm_start)), DEVICE_PFN);
    KTEST_EXPECT_EQ(t, pte_pfn(entry_at(mm, vma->vm_start + PAGE_SIZE)), DEVICE_PFN + 1);
    KTEST_EXPECT_TRUE(t, vma->vm_flags & VM_PFNMAP);
    KTEST_EXPECT_EQ(t, vma->file_pgoff, DEVICE_PFN);
    unsigned long start = vma->vm_start;
    up_write(&mm->mmap_sem);
    KTEST_EXPECT_EQ(t, vm_munmap(start, 2 * PAGE_SIZE), 0);
}

void iomap_maps_a_physical_range_over_the_whole_region(struct ktest *t)
{
    in_own_mm(t, iomap_body);
}

struct applied {
    unsigned long first, last, calls, stop_at;
    struct page *table;
};

int note_entry(pte_t *, struct page *table, unsigned long addr, void *data)
{
    applied *a = (applied *)data;
    if (addr == a->stop_at)
        return -ENOSPC;
    if (!a->calls++)
        a->first = addr;
    a->last = addr;
    a->table = table;
    return 0;
}

void apply_body(struct ktest *t, struct mm_struct *mm)
{
    // Across a 4 MiB boundary, where neither table exists yet.
    unsigned long a = vm_mmap(nullptr, 0, 2 * PGDIR_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    unsigned long edge = (a + PGDIR_SIZE) & PGDIR_MASK;
    applied got = {};
    got.stop_at = ~0ul;
    KTEST_EXPECT_EQ(t, apply_to_page_range(mm, edge - 2 * PAGE_SIZE, 4 * PAGE_SIZE, note_entry, &got), 0);
    KTEST_EXPECT_EQ(t, got.calls, 4ul);
    KTEST_EXPECT_EQ(t, got.first, edge - 2 * PAGE_SIZE);
    KTEST_EXPECT_EQ(t, got.last, edge + PAGE_SIZE);
    KTEST_EXPECT_FALSE(t, pgd_none(*pgd_offset(mm->pgd, edge - PAGE_SIZE)));
    KTEST_EXPECT_FALSE(t, pgd_none(*pgd_offset(mm->pgd, edge)));
    KTEST_EXPECT_TRUE(t, got.table == virt_to_page((void *)*pgd_offset(mm->pgd, edge)));
    // The function's error stops the walk at once.
    got = {};
    got.stop_at = edge;
    KTEST_EXPECT_EQ(t, apply_to_page_range(mm, edge - 2 * PAGE_SIZE, 4 * PAGE_SIZE, note_entry, &got), -ENOSPC);
    KTEST_EXPECT_EQ(t, got.calls, 2ul);
    KTEST_EXPECT_EQ(t, vm_munmap(a, 2 * PGDIR_SIZE), 0);
}

void apply_visits_every_entry_making_tables(struct ktest *t)
{
    in_own_mm(t, apply_body);
}

const struct ktest_case page_insert_cases[] = {
    KTEST_CASE(frames_and_mixed_pages_go_in_one_by_one),
    KTEST_CASE(iomap_maps_a_physical_range_over_the_whole_region),
    KTEST_CASE(apply_visits_every_entry_making_tables),
    {},
};

} // namespace

KTEST_SUITE(page_insert, page_insert_cases);
