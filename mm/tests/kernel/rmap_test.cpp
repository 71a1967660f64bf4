// The reverse map in the booted kernel: from a page to every entry that
// maps it, over shared and private file mappings and over an anonymous
// page shared with a forked address space; write-protecting before
// writeback, ageing, unmapping, and the mlock marks.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/pagemap.h>
#include <karvo/rmap.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include "own_mm.h"

extern "C" {
struct mm_struct *dup_mm(struct task_struct *tsk);
long SyS_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
}

namespace {

constexpr unsigned long PRW = PROT_READ | PROT_WRITE;

using karvo::test::in_own_mm;

pte_t *entry_of(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm->pgd, addr);
    return pgd_none(*pgd) ? nullptr : pte_offset(pgd, addr);
}

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
    pte_t *pte = entry_of(mm, addr);
    return pte && pte_present(*pte) ? pfn_to_page(pte_pfn(*pte)) : nullptr;
}

int mkclean(struct page *page)
{
    lock_page(page);
    int n = page_mkclean(page);
    unlock_page(page);
    return n;
}

int unmap(struct page *page, unsigned int flags)
{
    lock_page(page);
    int r = try_to_unmap(page, flags);
    unlock_page(page);
    return r;
}

// A page of shmem mapped twice: shared writable at s, private read-only at p.
void file_body(struct ktest *t, struct mm_struct *mm)
{
    const unsigned long P = PAGE_SIZE;
    unsigned long s = vm_mmap(nullptr, 0, 2 * P, PRW, MAP_SHARED | MAP_ANONYMOUS, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(s));
    struct file *file = find_vma(mm, s)->file;
    KTEST_ASSERT_NOT_NULL(t, file);
    unsigned long p = vm_mmap(file, 0, P, PROT_READ, MAP_PRIVATE, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(p));
    KTEST_ASSERT_EQ(t, put_user(0x51u, (u32 __user *)s), 0);
    u32 v = 0;
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)p), 0);
    KTEST_EXPECT_EQ(t, v, 0x51u);
    struct page *page = page_at(mm, s);
    KTEST_ASSERT_NOT_NULL(t, page);
    KTEST_ASSERT_TRUE(t, page_at(mm, p) == page);
    KTEST_EXPECT_EQ(t, page_mapcount(page), 2);
    KTEST_EXPECT_EQ(t, page_address_in_vma(page, find_vma(mm, p)), p);
    KTEST_EXPECT_EQ(t, page_mapped_in_vma(page, find_vma(mm, s)), 1);

    // Write-protecting touches only the shared entry, and only while it is
    // writable or dirty; the next store makes it so again.
    KTEST_EXPECT_TRUE(t, pte_write(*entry_of(mm, s)) && pte_dirty(*entry_of(mm, s)));
    KTEST_EXPECT_EQ(t, mkclean(page), 1);
    KTEST_EXPECT_FALSE(t, pte_write(*entry_of(mm, s)));
    KTEST_EXPECT_FALSE(t, pte_dirty(*entry_of(mm, s)));
    KTEST_EXPECT_EQ(t, mkclean(page), 0);
    KTEST_ASSERT_EQ(t, put_user(0x52u, (u32 __user *)s), 0);
    KTEST_EXPECT_TRUE(t, pte_write(*entry_of(mm, s)));
    KTEST_EXPECT_EQ(t, mkclean(page), 1);

    // Ageing: both entries were used; a second look finds neither.
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)s), 0);
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)p), 0);
    unsigned long flags = 0;
    KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &flags), 2);
    KTEST_EXPECT_TRUE(t, flags & VM_SHARED);
    KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &flags), 0);
    KTEST_EXPECT_EQ(t, flags, 0ul);

    // Unmapping: a used entry keeps the page (and is aged by the attempt),
    // the next attempt takes it out of both regions.
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)p), 0);
    int shmem_rss = atomic_read(&mm->rss_stat[RSS_SHMEM]);
    KTEST_EXPECT_EQ(t, unmap(page, TTU_UNMAP), RMAP_FAIL);
    KTEST_EXPECT_TRUE(t, page_mapped(page));
    KTEST_EXPECT_EQ(t, unmap(page, TTU_UNMAP), RMAP_SUCCESS);
    KTEST_EXPECT_FALSE(t, page_mapped(page));
    KTEST_EXPECT_NULL(t, page_at(mm, s));
    KTEST_EXPECT_NULL(t, page_at(mm, p));
    KTEST_EXPECT_EQ(t, atomic_read(&mm->rss_stat[RSS_SHMEM]), shmem_rss - 2);
    // The data stays in the cache; the next access maps it again.
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)p), 0);
    KTEST_EXPECT_EQ(t, v, 0x52u);
    KTEST_EXPECT_TRUE(t, page_at(mm, p) == page);

    // A locked region keeps the page and marks it.
    KTEST_ASSERT_EQ(t, SyS_mlock(p, P), 0L);
    KTEST_EXPECT_TRUE(t, PageMlocked(page));
    KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &flags), 0);
    KTEST_EXPECT_TRUE(t, flags & VM_LOCKED);
    KTEST_EXPECT_EQ(t, unmap(page, TTU_UNMAP | TTU_IGNORE_ACCESS), RMAP_MLOCK);
    KTEST_EXPECT_TRUE(t, page_at(mm, p) == page);
    KTEST_EXPECT_EQ(t, sys_munlock(p, P), 0L);
    KTEST_EXPECT_FALSE(t, PageMlocked(page));
    KTEST_EXPECT_EQ(t, vm_munmap(p, P), 0);
    KTEST_EXPECT_EQ(t, vm_munmap(s, 2 * P), 0);
}

void walks_find_every_file_mapping(struct ktest *t)
{
    in_own_mm(t, file_body);
}

void anon_body(struct ktest *t, struct mm_struct *parent)
{
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    KTEST_ASSERT_EQ(t, put_user(7u, (u32 __user *)a), 0);
    struct page *page = page_at(parent, a);
    KTEST_ASSERT_NOT_NULL(t, page);
    KTEST_EXPECT_TRUE(t, PageAnon(page));
    // Private pages are never write-protected for writeback.
    KTEST_EXPECT_EQ(t, mkclean(page), 0);

    struct mm_struct *child = dup_mm(current);
    KTEST_ASSERT_NOT_NULL(t, child);
    KTEST_ASSERT_TRUE(t, page_at(child, a) == page);
    // The child's region is in the family: the walk sees both mappings.
    unsigned long flags;
    u32 v;
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)a), 0);
    use_mm(child);
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)a), 0);
    use_mm(parent);
    KTEST_EXPECT_EQ(t, page_referenced(page, 1, nullptr, &flags), 2);
    KTEST_EXPECT_EQ(t, page_mapped_in_vma(page, find_vma(child, a)), 1);

    // The child's copy is its own: only its anon_vma leads to it.
    use_mm(child);
    KTEST_ASSERT_EQ(t, put_user(8u, (u32 __user *)a), 0);
    use_mm(parent);
    struct page *copy = page_at(child, a);
    KTEST_ASSERT_TRUE(t, copy && copy != page);
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)a), 0);
    KTEST_EXPECT_EQ(t, page_referenced(page, 1, nullptr, &flags), 1);
    KTEST_EXPECT_EQ(t, page_mapped_in_vma(copy, find_vma(parent, a)), 0);

    // Without a swap cache an anonymous page has nowhere to go.
    KTEST_EXPECT_EQ(t, unmap(page, TTU_UNMAP | TTU_IGNORE_ACCESS), RMAP_FAIL);
    KTEST_EXPECT_TRUE(t, page_at(parent, a) == page);
    mmput(child);
}

void walks_follow_anonymous_pages_across_fork(struct ktest *t)
{
    in_own_mm(t, anon_body);
}

const struct ktest_case rmap_cases[] = {
    KTEST_CASE(walks_find_every_file_mapping),
    KTEST_CASE(walks_follow_anonymous_pages_across_fork),
    {},
};

} // namespace

KTEST_SUITE(mm_rmap, rmap_cases);
