// The page-table walker over a kernel thread's own address space: which
// callbacks see which spans, how raw frame regions are passed over, and
// how a callback's result stops the walk.
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/pagewalk.h>
#include <karvo/sched.h>
#include <karvo/signal_types.h>
#include <karvo/rwsem.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include "own_mm.h"

extern "C" {
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
}

namespace {

using karvo::test::in_own_mm;

// What the callbacks saw, in the order they saw it.
struct trace {
    struct {
        char kind;  // 'h' hole, 'd' directory entry, 'e' entry
        unsigned long start, end;
        bool in_vma;
    } ev[64];
    int n;
    unsigned long stop_at;  // an entry callback at this address stops the walk
};

void record(struct mm_walk *walk, char kind, unsigned long start, unsigned long end)
{
    trace *tr = (trace *)walk->private_data;
    // Neighbouring entries of one run are one event.
    if (tr->n && tr->ev[tr->n - 1].kind == kind && tr->ev[tr->n - 1].end == start && kind == 'e') {
        tr->ev[tr->n - 1].end = end;
        return;
    }
    if (tr->n < 64)
        tr->ev[tr->n++] = {kind, start, end, walk->vma != nullptr};
}

int on_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    record(walk, 'h', start, end);
    return 0;
}

int on_dir(pgd_t *, unsigned long start, unsigned long end, struct mm_walk *walk)
{
    record(walk, 'd', start, end);
    return 0;
}

int on_entry(pte_t *, unsigned long start, unsigned long end, struct mm_walk *walk)
{
    trace *tr = (trace *)walk->private_data;
    if (start == tr->stop_at)
        return 7;
    record(walk, 'e', start, end);
    return 0;
}

int walk_all_regions(unsigned long, unsigned long, struct mm_walk *) { return 0; }
int refuse_regions(unsigned long, unsigned long, struct mm_walk *) { return -EPERM; }

void walk_checks(struct ktest *t, struct mm_struct *mm, unsigned long base, unsigned long a);

void walk_body(struct ktest *t, struct mm_struct *mm) __no_thread_safety_analysis
{
    // One region in a 4 MiB span of its own, its table made by a touch,
    // with a gap below it inside that span.
    unsigned long span = vm_mmap(nullptr, 0, 2 * PGDIR_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(span));
    unsigned long base = (span + PGDIR_SIZE - 1) & PGDIR_MASK;
    KTEST_ASSERT_EQ(t, vm_munmap(span, 2 * PGDIR_SIZE), 0);
    unsigned long a = vm_mmap(nullptr, base + 4 * PAGE_SIZE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    KTEST_ASSERT_EQ(t, a, base + 4 * PAGE_SIZE);
    KTEST_ASSERT_EQ(t, put_user(1u, (u32 __user *)a), 0);
    unsigned long b = vm_mmap(nullptr, base + PGDIR_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                              0);
    KTEST_ASSERT_EQ(t, b, base + PGDIR_SIZE);

    down_read(&mm->mmap_sem);
    walk_checks(t, mm, base, a);
    up_read(&mm->mmap_sem);
}

void walk_checks(struct ktest *t, struct mm_struct *mm, unsigned long base, unsigned long a)
{
    // Its caller holds mmap_sem for reading.
    static trace tr;
    struct mm_walk walk = {};
    walk.mm = mm;
    walk.private_data = &tr;

    // From the gap into the region: the gap goes to the hole callback, the
    // region's part to the directory and entry callbacks, page by page.
    tr = {};
    tr.stop_at = ~0ul;
    walk.hole = on_hole;
    walk.dir_entry = on_dir;
    walk.entry = on_entry;
    KTEST_EXPECT_EQ(t, walk_page_range(base, a + 2 * PAGE_SIZE, &walk), 0);
    KTEST_ASSERT_EQ(t, tr.n, 3);
    KTEST_EXPECT_TRUE(t, tr.ev[0].kind == 'h' && tr.ev[0].start == base && tr.ev[0].end == a && !tr.ev[0].in_vma);
    KTEST_EXPECT_TRUE(t, tr.ev[1].kind == 'd' && tr.ev[1].start == a && tr.ev[1].end == a + 2 * PAGE_SIZE);
    KTEST_EXPECT_TRUE(t, tr.ev[2].kind == 'e' && tr.ev[2].start == a && tr.ev[2].end == a + 2 * PAGE_SIZE &&
                             tr.ev[2].in_vma);

    // Without a hole callback the gap is passed over.
    tr = {};
    tr.stop_at = ~0ul;
    walk.hole = nullptr;
    KTEST_EXPECT_EQ(t, walk_page_range(base, a + PAGE_SIZE, &walk), 0);
    KTEST_ASSERT_EQ(t, tr.n, 2);
    KTEST_EXPECT_EQ(t, tr.ev[0].kind, 'd');

    // A callback's non-zero result stops the walk and is its result.
    tr = {};
    tr.stop_at = a + 2 * PAGE_SIZE;
    KTEST_EXPECT_EQ(t, walk_page_range(a, a + 4 * PAGE_SIZE, &walk), 7);
    KTEST_EXPECT_EQ(t, tr.ev[tr.n - 1].end, a + 2 * PAGE_SIZE);

    // A raw frame region is skipped, sent to the hole callback when there
    // is one, and walked when the region test says so.
    struct vm_area_struct *vma = find_vma(mm, a);
    vma->vm_flags |= VM_PFNMAP;
    tr = {};
    tr.stop_at = ~0ul;
    KTEST_EXPECT_EQ(t, walk_page_range(a, a + PAGE_SIZE, &walk), 0);
    KTEST_EXPECT_EQ(t, tr.n, 0);
    walk.hole = on_hole;
    KTEST_EXPECT_EQ(t, walk_page_vma(vma, &walk), 0);
    KTEST_ASSERT_EQ(t, tr.n, 1);
    KTEST_EXPECT_TRUE(t, tr.ev[0].kind == 'h' && tr.ev[0].start == a && tr.ev[0].end == a + 4 * PAGE_SIZE &&
                             tr.ev[0].in_vma);
    tr = {};
    tr.stop_at = ~0ul;
    walk.test_vma = walk_all_regions;
    KTEST_EXPECT_EQ(t, walk_page_vma(vma, &walk), 0);
    KTEST_ASSERT_EQ(t, tr.n, 2);
    KTEST_EXPECT_EQ(t, tr.ev[1].end, a + 4 * PAGE_SIZE);
    vma->vm_flags &= ~VM_PFNMAP;
    // A negative region test stops everything with its error.
    walk.test_vma = refuse_regions;
    KTEST_EXPECT_EQ(t, walk_page_range(base, a + PAGE_SIZE, &walk), -EPERM);
    walk.test_vma = nullptr;

    // A region whose span has no table yet is a hole, with its region set.
    unsigned long b = base + PGDIR_SIZE;
    tr = {};
    tr.stop_at = ~0ul;
    KTEST_EXPECT_EQ(t, walk_page_range(b, b + PAGE_SIZE, &walk), 0);
    KTEST_ASSERT_EQ(t, tr.n, 1);
    KTEST_EXPECT_TRUE(t, tr.ev[0].kind == 'h' && tr.ev[0].in_vma);

    // Empty and reversed ranges, and a walk without an address space.
    KTEST_EXPECT_EQ(t, walk_page_range(a, a, &walk), -EINVAL);
    KTEST_EXPECT_EQ(t, walk_page_range(a + PAGE_SIZE, a, &walk), -EINVAL);
    walk.mm = nullptr;
    KTEST_EXPECT_EQ(t, walk_page_range(a, a + PAGE_SIZE, &walk), -EINVAL);
    KTEST_EXPECT_EQ(t, walk_page_vma(vma, &walk), -EINVAL);
}

void walker_visits_holes_tables_and_entries(struct ktest *t)
{
    in_own_mm(t, walk_body);
}

const struct ktest_case pagewalk_cases[] = {
    KTEST_CASE(walker_visits_holes_tables_and_entries),
    {},
};

} // namespace

KTEST_SUITE(pagewalk, pagewalk_cases);
