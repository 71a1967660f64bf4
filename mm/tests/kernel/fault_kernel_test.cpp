// Faults and mappings in the booted kernel: a kernel thread takes an address
// space of its own and touches it through the user-copy routines, so that
// every access goes through the TLB refill, the fault handler and the page
// tables as a program's would.
#include <karvo/capability.h>
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal_types.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include "own_mm.h"

extern "C" {
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm(struct task_struct *tsk);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
long SyS_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long SyS_munmap(unsigned long addr, size_t len);
long sys_brk(unsigned long brk);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
long sys_madvise(unsigned long start, size_t len, int behavior);
long sys_mincore(unsigned long start, size_t len, unsigned char __user *vec);
long SyS_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
extern unsigned long zero_page_mask;
int qmem_region_info(int idx, unsigned long *addr, unsigned long *size);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas);
}

#define GUP_WRITE 0x0001

namespace {

constexpr unsigned long PRW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

using karvo::test::in_own_mm;

pte_t *entry_of(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm->pgd, addr);
    if (pgd_none(*pgd))
        return nullptr;
    return pte_offset(pgd, addr);
}

unsigned long pfn_of(struct mm_struct *mm, unsigned long addr)
{
    pte_t *pte = entry_of(mm, addr);
    return pte && pte_present(*pte) ? pte_pfn(*pte) : 0;
}

int rss_anon(struct mm_struct *mm)
{
    return atomic_read(&mm->rss_stat[RSS_ANON]);
}

bool is_zero(unsigned long pfn)
{
    return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT);
}

unsigned long map_anon(unsigned long len)
{
    return vm_mmap(nullptr, 0, len, PRW, ANON, 0);
}

void zero_page_then_write_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map_anon(4 * PAGE_SIZE);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 v = 0xdead;
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(a + 8)), 0);
    KTEST_EXPECT_EQ(t, v, 0u);
    // A read shares the zero page of the address's colour, uncounted.
    KTEST_EXPECT_TRUE(t, is_zero(pfn_of(mm, a)));
    KTEST_EXPECT_EQ(t, pfn_of(mm, a), zero_pfn + ((a & zero_page_mask) >> PAGE_SHIFT));
    KTEST_EXPECT_EQ(t, rss_anon(mm), 0);
    KTEST_EXPECT_FALSE(t, pte_write(*entry_of(mm, a)));
    // The first write gets a page of its own, zeroed but for the store.
    KTEST_EXPECT_EQ(t, put_user(0x1234u, (u32 __user *)(a + 8)), 0);
    KTEST_EXPECT_FALSE(t, is_zero(pfn_of(mm, a)));
    KTEST_EXPECT_EQ(t, rss_anon(mm), 1);
    KTEST_EXPECT_TRUE(t, pte_write(*entry_of(mm, a)));
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(a + 8)), 0);
    KTEST_EXPECT_EQ(t, v, 0x1234u);
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(a + 12)), 0);
    KTEST_EXPECT_EQ(t, v, 0u);
    // A first write without a read before it needs no zero page at all.
    KTEST_EXPECT_EQ(t, put_user(7u, (u32 __user *)(a + PAGE_SIZE)), 0);
    KTEST_EXPECT_EQ(t, rss_anon(mm), 2);
    KTEST_EXPECT_EQ(t, vm_munmap(a, 4 * PAGE_SIZE), 0);
    KTEST_EXPECT_EQ(t, rss_anon(mm), 0);
    KTEST_EXPECT_NULL(t, find_vma(mm, a));
}

void zero_page_read_then_write(struct ktest *t)
{
    in_own_mm(t, zero_page_then_write_body);
}

void cow_body(struct ktest *t, struct mm_struct *parent)
{
    unsigned long a = map_anon(2 * PAGE_SIZE);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 __user *pa = (u32 __user *)a, *pb = (u32 __user *)(a + PAGE_SIZE);
    KTEST_ASSERT_EQ(t, put_user(1u, pa), 0);
    KTEST_ASSERT_EQ(t, put_user(2u, pb), 0);
    unsigned long fa = pfn_of(parent, a), fb = pfn_of(parent, a + PAGE_SIZE);

    struct mm_struct *child = dup_mm(current);
    KTEST_ASSERT_NOT_NULL(t, child);
    // Both sides map the same frames, read-only, each page mapped twice.
    KTEST_EXPECT_EQ(t, pfn_of(child, a), fa);
    KTEST_EXPECT_FALSE(t, pte_write(*entry_of(parent, a)));
    KTEST_EXPECT_FALSE(t, pte_write(*entry_of(child, a)));
    KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(fa)), 2);
    KTEST_EXPECT_EQ(t, atomic_read(&child->rss_stat[RSS_ANON]), 2);
    KTEST_EXPECT_EQ(t, child->map_count, parent->map_count);
    KTEST_EXPECT_TRUE(t, find_vma(child, a) != nullptr);

    // The parent's write copies; the child keeps the old frame.
    KTEST_EXPECT_EQ(t, put_user(11u, pa), 0);
    KTEST_EXPECT_NE(t, pfn_of(parent, a), fa);
    KTEST_EXPECT_TRUE(t, pte_write(*entry_of(parent, a)));
    KTEST_EXPECT_EQ(t, pfn_of(child, a), fa);
    KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(fa)), 1);

    // In the child: it still reads the old values; its write to the second
    // page, still mapped twice, copies too.
    use_mm(child);
    u32 v = 0;
    KTEST_EXPECT_EQ(t, get_user(v, pa), 0);
    KTEST_EXPECT_EQ(t, v, 1u);
    KTEST_EXPECT_EQ(t, put_user(22u, pb), 0);
    KTEST_EXPECT_NE(t, pfn_of(child, a + PAGE_SIZE), fb);
    // The child's first page is its own now: a write reuses it in place.
    KTEST_EXPECT_EQ(t, put_user(10u, pa), 0);
    KTEST_EXPECT_EQ(t, pfn_of(child, a), fa);
    use_mm(parent);

    // Back in the parent: the second page lost its other mapping, so the
    // write reuses the frame.
    KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(fb)), 1);
    KTEST_EXPECT_EQ(t, put_user(20u, pb), 0);
    KTEST_EXPECT_EQ(t, pfn_of(parent, a + PAGE_SIZE), fb);
    KTEST_EXPECT_EQ(t, get_user(v, pa), 0);
    KTEST_EXPECT_EQ(t, v, 11u);
    KTEST_EXPECT_EQ(t, get_user(v, pb), 0);
    KTEST_EXPECT_EQ(t, v, 20u);
    mmput(child);
}

void copy_on_write_after_fork_in_parent_and_child(struct ktest *t)
{
    in_own_mm(t, cow_body);
}

void stack_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long top = 0x10000000;
    unsigned long s = vm_mmap(nullptr, top - 2 * PAGE_SIZE, 2 * PAGE_SIZE, PRW, ANON | MAP_FIXED | MAP_GROWSDOWN, 0);
    KTEST_ASSERT_EQ(t, s, top - 2 * PAGE_SIZE);
    // A touch just below the stack grows it to cover the page, and filling
    // its lowest page grows it by one more, so a page stays below.
    KTEST_EXPECT_EQ(t, put_user(5u, (u32 __user *)(s - 4)), 0);
    struct vm_area_struct *vma = find_vma(mm, s - 4);
    KTEST_ASSERT_NOT_NULL(t, vma);
    KTEST_EXPECT_EQ(t, vma->vm_start, s - 2 * PAGE_SIZE);
    KTEST_EXPECT_EQ(t, pfn_of(mm, s - 2 * PAGE_SIZE), 0ul);
    // It may not grow so that it touches a mapping below that is no stack.
    unsigned long below = vma->vm_start - 3 * PAGE_SIZE;
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, below, 2 * PAGE_SIZE, PRW, ANON | MAP_FIXED, 0), below);
    down_read(&mm->mmap_sem);
    KTEST_EXPECT_EQ(t, expand_stack(vma, vma->vm_start - PAGE_SIZE), -ENOMEM);
    up_read(&mm->mmap_sem);
    u32 v;
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(vma->vm_start - 4)), -EFAULT);
    KTEST_EXPECT_EQ(t, vma->vm_start, s - 2 * PAGE_SIZE);

    // A stack that starts right where a plain mapping ends cannot fault in
    // its lowest page.
    unsigned long s2 = 0x20000000;
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, s2 - PAGE_SIZE, PAGE_SIZE, PRW, ANON | MAP_FIXED, 0), s2 - PAGE_SIZE);
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, s2, 2 * PAGE_SIZE, PRW, ANON | MAP_FIXED | MAP_GROWSDOWN, 0), s2);
    down_read(&mm->mmap_sem);
    struct vm_area_struct *stack2 = find_vma(mm, s2);
    KTEST_EXPECT_EQ(t, handle_mm_fault(stack2, s2, 0), (unsigned int)FR_SIGSEGV);
    // Beside another stack, it may.
    stack2->vm_prev->vm_flags |= VM_GROWSDOWN;
    KTEST_EXPECT_EQ(t, handle_mm_fault(stack2, s2, 0), 0u);
    stack2->vm_prev->vm_flags &= ~VM_GROWSDOWN;
    up_read(&mm->mmap_sem);
    // An unmapped address is refused with a fault, not handled.
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(0x30000000)), -EFAULT);
}

void stack_grows_down_but_not_onto_a_mapping(struct ktest *t)
{
    in_own_mm(t, stack_body);
}

void errors_body(struct ktest *t, struct mm_struct *mm)
{
    static const struct {
        const char *what;
        unsigned long addr, len, prot, flags, pgoff;
        long err;
    } cases[] = {
        {"zero length", 0, 0, PRW, ANON, 0, -EINVAL},
        {"length past user space", 0, 0x80001000, PRW, ANON, 0, -ENOMEM},
        {"length wrapping on rounding", 0, 0xfffff001, PRW, ANON, 0, -ENOMEM},
        {"no mapping type", 0, PAGE_SIZE, PRW, MAP_ANONYMOUS | 0x3, 0, -EINVAL},
        {"huge pages", 0, PAGE_SIZE, PRW, ANON | MAP_HUGETLB, 0, -EINVAL},
        {"shared anonymous stack", 0, PAGE_SIZE, PRW, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0, -EINVAL},
        {"offset wrapping", 0, 2 * PAGE_SIZE, PRW, ANON, 0xffffffff, -EOVERFLOW},
        {"fixed range past user space", 0x7ffff000, 2 * PAGE_SIZE, PRW, ANON | MAP_FIXED, 0, -EINVAL},
    };
    for (const auto &c : cases) {
        long r = SyS_mmap_pgoff(c.addr, c.len, c.prot, c.flags, (unsigned long)-1, c.pgoff);
        if (r != c.err) {
            ktest_log_str(t, c.what);
            ktest_log_str(t, ": ");
            ktest_log_s64(t, r);
            KTEST_FAIL(t, " is not the expected error");
        }
    }
    KTEST_EXPECT_EQ(t, mm->map_count, 0);
    // A low hint is raised to the lowest mappable address.
    long low = SyS_mmap_pgoff(0x100, PAGE_SIZE, PRW, ANON, (unsigned long)-1, 0);
    KTEST_EXPECT_TRUE(t, low >= (long)mmap_min_addr);
    // Unmapping: an unaligned start fails, the middle of a region leaves two.
    unsigned long a = map_anon(4 * PAGE_SIZE);
    int before = mm->map_count;
    KTEST_EXPECT_EQ(t, SyS_munmap(a + 1, PAGE_SIZE), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_munmap(a + PAGE_SIZE, PAGE_SIZE), 0L);
    KTEST_EXPECT_EQ(t, mm->map_count, before + 1);
    KTEST_EXPECT_EQ(t, SyS_munmap(a + 8 * PAGE_SIZE, 0), (long)-EINVAL);
    // A fixed mapping over part of a region replaces that part.
    unsigned long b = map_anon(4 * PAGE_SIZE);
    before = mm->map_count;
    KTEST_EXPECT_EQ(t, vm_mmap(nullptr, b + PAGE_SIZE, PAGE_SIZE, PROT_READ, ANON | MAP_FIXED, 0), b + PAGE_SIZE);
    KTEST_EXPECT_EQ(t, mm->map_count, before + 2);
    KTEST_EXPECT_EQ(t, find_vma(mm, b + PAGE_SIZE)->vm_flags & VM_WRITE, 0ul);
}

void mapping_errors_and_replacement(struct ktest *t)
{
    in_own_mm(t, errors_body);
}

// The exact count: the per-CPU parts of small changes included.
unsigned long committed(void)
{
    return (unsigned long)percpu_counter_sum(&vm_committed_as);
}

void commit_body(struct ktest *t, struct mm_struct *mm)
{
    int policy = sysctl_overcommit_memory;
    unsigned long before = committed();
    // A private writable mapping is charged for all its pages at once ...
    unsigned long a = map_anon(64 * PAGE_SIZE);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    KTEST_EXPECT_TRUE(t, find_vma(mm, a)->vm_flags & VM_ACCOUNT);
    KTEST_EXPECT_EQ(t, committed() - before, 64ul);
    // ... and gives the charge back when unmapped, a part at a time.
    KTEST_EXPECT_EQ(t, vm_munmap(a, 16 * PAGE_SIZE), 0);
    KTEST_EXPECT_EQ(t, committed() - before, 48ul);
    KTEST_EXPECT_EQ(t, vm_munmap(a, 64 * PAGE_SIZE), 0);
    KTEST_EXPECT_EQ(t, committed(), before);
    // Read-only or unreserved mappings are not charged.
    unsigned long r = vm_mmap(nullptr, 0, 64 * PAGE_SIZE, PROT_READ, ANON, 0);
    unsigned long n = vm_mmap(nullptr, 0, 64 * PAGE_SIZE, PRW, ANON | MAP_NORESERVE, 0);
    KTEST_EXPECT_EQ(t, committed(), before);
    // Under the strict policy, more than the limit is refused outright.
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    unsigned long big = vm_mmap(nullptr, 0, (vm_commit_limit() + 16) << PAGE_SHIFT, PRW, ANON, 0);
    KTEST_EXPECT_EQ(t, big, (unsigned long)-ENOMEM);
    KTEST_EXPECT_EQ(t, committed(), before);
    sysctl_overcommit_memory = policy;
    (void)r;
    (void)n;
}

void commitment_follows_the_mappings(struct ktest *t)
{
    in_own_mm(t, commit_body);
}

void brk_body(struct ktest *t, struct mm_struct *mm)
{
    mm->start_brk = mm->brk = mm->end_data = mm->start_data = 0x01000000;
    KTEST_EXPECT_EQ(t, sys_brk(0), 0x01000000L);
    KTEST_EXPECT_EQ(t, sys_brk(0x01003000), 0x01003000L);
    KTEST_EXPECT_EQ(t, put_user(9u, (u32 __user *)0x01002ffc), 0);
    KTEST_EXPECT_EQ(t, sys_brk(0x01005000), 0x01005000L);
    KTEST_EXPECT_EQ(t, mm->map_count, 1);   // the growth merged
    // One free page must stay below the next mapping.
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, 0x01008000, PAGE_SIZE, PRW, ANON | MAP_FIXED, 0), 0x01008000ul);
    KTEST_EXPECT_EQ(t, sys_brk(0x01007800), 0x01005000L);
    KTEST_EXPECT_EQ(t, sys_brk(0x01006800), 0x01006800L);
    // Shrinking unmaps; below the data end nothing moves.
    KTEST_EXPECT_EQ(t, sys_brk(0x01001000), 0x01001000L);
    KTEST_EXPECT_NULL(t, find_vma_intersection(mm, 0x01001000, 0x01007000));
    KTEST_EXPECT_EQ(t, sys_brk(0x00fff000), 0x01001000L);
}

void brk_moves_the_break_within_its_rules(struct ktest *t)
{
    in_own_mm(t, brk_body);
}

void ranges_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map_anon(3 * PAGE_SIZE);
    int base = mm->map_count;
    // The middle page read-only: three regions; back again: one.
    KTEST_EXPECT_EQ(t, sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
    KTEST_EXPECT_EQ(t, mm->map_count, base + 2);
    KTEST_EXPECT_EQ(t, find_vma(mm, a + PAGE_SIZE)->vm_flags & VM_WRITE, 0ul);
    KTEST_EXPECT_EQ(t, sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PRW), 0L);
    KTEST_EXPECT_EQ(t, mm->map_count, base);
    // The tail takes the flags of nothing after it: a split, then a
    // protection-only rewrite of a present entry.
    KTEST_EXPECT_EQ(t, put_user(3u, (u32 __user *)(a + 2 * PAGE_SIZE)), 0);
    KTEST_EXPECT_EQ(t, sys_mprotect(a + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
    KTEST_EXPECT_FALSE(t, pte_write(*entry_of(mm, a + 2 * PAGE_SIZE)));
    KTEST_EXPECT_EQ(t, put_user(4u, (u32 __user *)(a + 2 * PAGE_SIZE)), -EFAULT);
    static const struct {
        unsigned long start, len, prot;
        long err;
    } bad[] = {
        {1, PAGE_SIZE, PROT_READ, -EINVAL},
        {0, PAGE_SIZE, 0x8, -EINVAL},
        {0, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {0x30000000, PAGE_SIZE, PROT_READ, -ENOMEM},
        {0x30000000, 0, PROT_READ, 0},
    };
    for (const auto &b : bad)
        KTEST_EXPECT_EQ(t, sys_mprotect(b.start ? b.start : a, b.len, b.prot), b.err);

    // Dropped pages come back as zeros; residency follows them.
    unsigned long m = map_anon(4 * PAGE_SIZE);
    KTEST_ASSERT_EQ(t, put_user(0x55u, (u32 __user *)m), 0);
    KTEST_ASSERT_EQ(t, put_user(0x66u, (u32 __user *)(m + 2 * PAGE_SIZE)), 0);
    unsigned char vec[4] = {9, 9, 9, 9};
    KTEST_EXPECT_EQ(t, sys_mincore(m, 4 * PAGE_SIZE, (unsigned char __user *)vec), 0L);
    const unsigned char resident[4] = {1, 0, 1, 0};
    KTEST_EXPECT_MEMEQ(t, vec, resident, 4);
    KTEST_EXPECT_EQ(t, sys_madvise(m, 4 * PAGE_SIZE, MADV_DONTNEED), 0L);
    KTEST_EXPECT_EQ(t, sys_mincore(m, 4 * PAGE_SIZE, (unsigned char __user *)vec), 0L);
    const unsigned char none[4] = {};
    KTEST_EXPECT_MEMEQ(t, vec, none, 4);
    u32 v = 1;
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)m), 0);
    KTEST_EXPECT_EQ(t, v, 0u);
    KTEST_EXPECT_EQ(t, sys_mincore(m + 1, PAGE_SIZE, (unsigned char __user *)vec), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_mincore(0x30000000, PAGE_SIZE, (unsigned char __user *)vec), (long)-ENOMEM);
    KTEST_EXPECT_EQ(t, sys_madvise(m, PAGE_SIZE, 77), (long)-EINVAL);
    // A hint splits off the advised part only.
    int before = mm->map_count;
    KTEST_EXPECT_EQ(t, sys_madvise(m, PAGE_SIZE, MADV_DONTFORK), 0L);
    KTEST_EXPECT_EQ(t, mm->map_count, before + 1);
    KTEST_EXPECT_TRUE(t, find_vma(mm, m)->vm_flags & VM_DONTCOPY);

    // Locking counts the pages and faults them in; unlocking uncounts.
    unsigned long l = map_anon(2 * PAGE_SIZE);
    unsigned long locked = mm->locked_vm;
    KTEST_EXPECT_EQ(t, SyS_mlock(l, 2 * PAGE_SIZE), 0L);
    KTEST_EXPECT_EQ(t, mm->locked_vm, locked + 2);
    KTEST_EXPECT_TRUE(t, find_vma(mm, l)->vm_flags & VM_LOCKED);
    KTEST_EXPECT_NE(t, pfn_of(mm, l + PAGE_SIZE), 0ul);
    KTEST_EXPECT_EQ(t, sys_munlock(l, 2 * PAGE_SIZE), 0L);
    KTEST_EXPECT_EQ(t, mm->locked_vm, locked);
    KTEST_EXPECT_EQ(t, sys_madvise(l, PAGE_SIZE, MADV_DONTNEED), 0L);
}

void protection_advice_and_residency(struct ktest *t)
{
    in_own_mm(t, ranges_body);
}

// A read-only frame mapping at a fresh address; the region it made.
struct vm_area_struct *map_frame(struct mm_struct *mm, unsigned long pfn)
{
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ, ANON, 0);
    if (IS_ERR_VALUE(a))
        return nullptr;
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, a);
    int err = remap_pfn_range(vma, a, pfn, PAGE_SIZE, vma->vm_page_prot);
    up_write(&mm->mmap_sem);
    return err ? nullptr : vma;
}

long pin(struct mm_struct *mm, unsigned long addr, unsigned int flags, struct page **page)
{
    down_read(&mm->mmap_sem);
    long n = get_user_pages(addr, 1, flags, page, nullptr);
    up_read(&mm->mmap_sem);
    return n;
}

void reserved_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long base, size;
    if (qmem_region_info(0, &base, &size)) {
        ktest_skip(t, "the board has no reserved media memory");
        return;
    }
    struct vm_area_struct *media = map_frame(mm, base >> PAGE_SHIFT);
    KTEST_ASSERT_NOT_NULL(t, media);
    KTEST_EXPECT_TRUE(t, media->vm_flags & VM_PFNMAP);
    struct page *page = nullptr;
    // The hook pins what the region may read, never a write to it.
    KTEST_EXPECT_EQ(t, pin(mm, media->vm_start, GUP_WRITE, &page), (long)-EFAULT);
    KTEST_EXPECT_EQ(t, pin(mm, media->vm_start, 0, &page), 1L);
    KTEST_ASSERT_NOT_NULL(t, page);
    KTEST_EXPECT_EQ(t, page_to_pfn(page), base >> PAGE_SHIFT);
    put_page(page);
    // A frame mapping of anything else is not pinned at all.
    struct page *ordinary = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, ordinary);
    struct vm_area_struct *other = map_frame(mm, page_to_pfn(ordinary));
    KTEST_ASSERT_NOT_NULL(t, other);
    KTEST_EXPECT_EQ(t, pin(mm, other->vm_start, 0, &page), (long)-EFAULT);
    KTEST_EXPECT_EQ(t, vm_munmap(other->vm_start, PAGE_SIZE), 0);
    __free_page(ordinary);
}

void reserved_media_memory_pins_only_what_may_be_read(struct ktest *t)
{
    in_own_mm(t, reserved_body);
}

void mremap_body(struct ktest *t, struct mm_struct *mm)
{
    const unsigned long P = PAGE_SIZE;
    u32 v = 0;
    unsigned long a = vm_mmap(nullptr, 0x20000000, 2 * P, PRW, ANON | MAP_FIXED, 0);
    KTEST_ASSERT_EQ(t, a, 0x20000000ul);
    KTEST_ASSERT_EQ(t, put_user(0x11u, (u32 __user *)a), 0);
    KTEST_ASSERT_EQ(t, put_user(0x22u, (u32 __user *)(a + P)), 0);
    unsigned long pfn0 = pfn_of(mm, a), pfn1 = pfn_of(mm, a + P);

    // Free space above: the region grows where it is.
    KTEST_EXPECT_EQ(t, sys_mremap(a, 2 * P, 4 * P, 0, 0), (long)a);
    KTEST_EXPECT_EQ(t, find_vma(mm, a)->vm_end, a + 4 * P);

    // A neighbour above: only a move makes room, and it carries the frames.
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, a + 4 * P, P, PROT_READ, ANON | MAP_FIXED, 0), a + 4 * P);
    KTEST_EXPECT_EQ(t, sys_mremap(a, 4 * P, 8 * P, 0, 0), (long)-ENOMEM);
    unsigned long m = (unsigned long)sys_mremap(a, 4 * P, 8 * P, MREMAP_MAYMOVE, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(m));
    KTEST_EXPECT_NE(t, m, a);
    KTEST_EXPECT_EQ(t, pfn_of(mm, m), pfn0);
    KTEST_EXPECT_EQ(t, pfn_of(mm, m + P), pfn1);
    KTEST_EXPECT_EQ(t, rss_anon(mm), 2);
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(m + P)), 0);
    KTEST_EXPECT_EQ(t, v, 0x22u);
    // The old place is gone, from the tree and from the TLB that had it dirty.
    KTEST_EXPECT_NULL(t, find_vma_intersection(mm, a, a + 4 * P));
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)a), -EFAULT);
    KTEST_EXPECT_EQ(t, find_vma(mm, m)->vm_end, m + 8 * P);

    // Shrinking drops the tail in place.
    KTEST_EXPECT_EQ(t, sys_mremap(m, 8 * P, P, 0, 0), (long)m);
    KTEST_EXPECT_EQ(t, find_vma(mm, m)->vm_end, m + P);
    KTEST_EXPECT_EQ(t, rss_anon(mm), 1);

    // To a chosen place, over whatever was mapped there.
    const unsigned long fixed = 0x30000000;
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, fixed, 2 * P, PROT_READ, ANON | MAP_FIXED, 0), fixed);
    KTEST_EXPECT_EQ(t, sys_mremap(m, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, fixed), (long)fixed);
    KTEST_EXPECT_EQ(t, pfn_of(mm, fixed), pfn0);
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)fixed), 0);
    KTEST_EXPECT_EQ(t, v, 0x11u);
    KTEST_EXPECT_EQ(t, find_vma(mm, fixed)->vm_end, fixed + P);
    KTEST_EXPECT_EQ(t, find_vma(mm, fixed + P)->vm_start, fixed + P);

    static const struct {
        unsigned long addr, old_len, new_len, flags, new_addr;
        long err;
    } bad[] = {
        {0, 4096, 4096, 4, 0, -EINVAL},
        {0, 4096, 4096, MREMAP_FIXED, 0x31000000, -EINVAL},
        {1, 4096, 4096, 0, 0, -EINVAL},
        {0, 4096, 0, 0, 0, -EINVAL},
        {0, 4096, 8192, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000000, -EINVAL},   // ranges overlap
        {0, 4096, 4096, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000800, -EINVAL},   // unaligned target
        {0, 12288, 16384, MREMAP_MAYMOVE, 0, -EFAULT},                           // past the region
        {0x38000000, 4096, 8192, MREMAP_MAYMOVE, 0, -EFAULT},                    // nothing mapped
    };
    for (const auto &b : bad)
        KTEST_EXPECT_EQ(t, sys_mremap(b.addr ? b.addr : fixed, b.old_len, b.new_len, b.flags, b.new_addr), b.err);

    // A region that may not grow does not, moved or not.
    find_vma(mm, fixed)->vm_flags |= VM_DONTEXPAND;
    KTEST_EXPECT_EQ(t, sys_mremap(fixed, P, 2 * P, MREMAP_MAYMOVE, 0), (long)-EFAULT);
    find_vma(mm, fixed)->vm_flags &= ~VM_DONTEXPAND;
    // A move needs room for the split its unmapping may make.
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = mm->map_count + 3;
    KTEST_EXPECT_EQ(t, sys_mremap(fixed, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, 0x34000000), (long)-ENOMEM);
    sysctl_max_map_count = saved;
    KTEST_EXPECT_EQ(t, pfn_of(mm, fixed), pfn0);

    // A zero old length on a shared mapping maps the same pages again.
    unsigned long s = vm_mmap(nullptr, 0, P, PRW, MAP_SHARED | MAP_ANONYMOUS, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(s));
    KTEST_ASSERT_EQ(t, put_user(0x77u, (u32 __user *)s), 0);
    unsigned long d = (unsigned long)sys_mremap(s, 0, P, MREMAP_MAYMOVE, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(d));
    KTEST_EXPECT_NE(t, d, s);
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)d), 0);
    KTEST_EXPECT_EQ(t, v, 0x77u);
    KTEST_EXPECT_EQ(t, put_user(0x88u, (u32 __user *)d), 0);
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)s), 0);
    KTEST_EXPECT_EQ(t, v, 0x88u);
}

void mremap_grows_moves_shrinks_and_refuses(struct ktest *t)
{
    in_own_mm(t, mremap_body);
}

void region_limit_body(struct ktest *t, struct mm_struct *mm)
{
    const unsigned long P = PAGE_SIZE;
    KTEST_ASSERT_EQ(t, sysctl_max_map_count, 65530);
    // One region of three pages to split, then single pages a page apart so
    // that none merges, until the count is at the limit.
    const unsigned long three = 0x60000000;
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, three, 3 * P, PROT_READ, ANON | MAP_FIXED, 0), three);
    unsigned long next = 0x01000000;
    while (mm->map_count < sysctl_max_map_count) {
        unsigned long got = vm_mmap(nullptr, next, P, PROT_READ, ANON | MAP_FIXED, 0);
        if (got != next) {
            ktest_log_s64(t, mm->map_count);
            KTEST_FAIL(t, " regions mapped before a mapping below the limit failed");
            return;
        }
        next += 2 * P;
    }
    KTEST_EXPECT_EQ(t, mm->map_count, 65530);
    // At the limit, every split that adds a region is refused ...
    KTEST_EXPECT_EQ(t, sys_mprotect(three + P, P, PROT_READ | PROT_WRITE), (long)-ENOMEM);
    KTEST_EXPECT_EQ(t, SyS_munmap(three + P, P), (long)-ENOMEM);
    KTEST_EXPECT_EQ(t, find_vma(mm, three)->vm_end, three + 3 * P);
    // ... but unmapping may split off a part that goes away.
    KTEST_EXPECT_EQ(t, SyS_munmap(three + 2 * P, P), 0L);
    KTEST_EXPECT_EQ(t, find_vma(mm, three)->vm_end, three + 2 * P);
    KTEST_EXPECT_EQ(t, mm->map_count, 65530);
    // Only a count above the limit refuses a new mapping.
    KTEST_EXPECT_EQ(t, vm_mmap(nullptr, next, P, PROT_READ, ANON | MAP_FIXED, 0), next);
    KTEST_EXPECT_EQ(t, mm->map_count, 65531);
    KTEST_EXPECT_EQ(t, vm_mmap(nullptr, next + 2 * P, P, PROT_READ, ANON | MAP_FIXED, 0), (unsigned long)-ENOMEM);
    KTEST_EXPECT_EQ(t, mm->map_count, 65531);
}

void the_region_limit_at_its_real_count(struct ktest *t)
{
    in_own_mm(t, region_limit_body);
}

const struct ktest_case fault_cases[] = {
    KTEST_CASE(zero_page_read_then_write),
    KTEST_CASE(copy_on_write_after_fork_in_parent_and_child),
    KTEST_CASE(stack_grows_down_but_not_onto_a_mapping),
    KTEST_CASE(mapping_errors_and_replacement),
    KTEST_CASE(commitment_follows_the_mappings),
    KTEST_CASE(brk_moves_the_break_within_its_rules),
    KTEST_CASE(protection_advice_and_residency),
    KTEST_CASE(reserved_media_memory_pins_only_what_may_be_read),
    KTEST_CASE(mremap_grows_moves_shrinks_and_refuses),
    KTEST_CASE(the_region_limit_at_its_real_count),
    {},
};

} // namespace

KTEST_SUITE(mm_faults, fault_cases);
