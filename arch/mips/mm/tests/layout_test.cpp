// Where user mappings go, the mapping base of a new program, the lock-free
// pinning walk, RAM by frame, and I/O remapping of RAM.
#include "../../../../mm/tests/env.h"

#include <asm/bootinfo.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <karvo/errno.h>
#include <karvo/mm.h>

extern "C" {
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
void arch_pick_mmap_layout(struct mm_struct *mm);
unsigned long arch_randomize_brk(struct mm_struct *mm);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int page_is_ram(unsigned long pagenr);
int __virt_addr_valid(const volatile void *kaddr);

// Stand-ins for the cache code's colour mask and the process code's stack
// limit.
unsigned long shm_align_mask = 0x3fff;
// Returned by task_rlimit for any task and limit. Each case sets it first.
static unsigned long stack_limit_value;
unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
    return stack_limit_value;
}
}

#define MAP_SHARED 0x001
#define MAP_FIXED 0x010

static void placement_keeps_the_colour(struct ktest *t)
{
    bare_thread th;
    static struct task_struct task;
    static struct mm_struct mm;
    task.mm = &mm;
    th.ti()->task = &task;

    struct file *file = (struct file *)&task; // any file: only its presence counts
    // A shared fixed mapping must have the same colour, address & 0x3fff, as its file offset:
    // 0x1000 fails with offset 0 and succeeds with page offset 1.
    KTEST_EXPECT_EQ(t, arch_get_unmapped_area(nullptr, 0x20001000, 0x1000, 0, MAP_SHARED | MAP_FIXED),
                    (unsigned long)-EINVAL);
    KTEST_EXPECT_EQ(t, arch_get_unmapped_area(nullptr, 0x20001000, 0x1000, 1, MAP_SHARED | MAP_FIXED),
                    0x20001000ul);
    // The range would end past 0x80000000.
    KTEST_EXPECT_EQ(t, arch_get_unmapped_area(nullptr, 0x7ffff000, 0x2000, 0, MAP_FIXED), (unsigned long)-EINVAL);
    KTEST_EXPECT_EQ(t, arch_get_unmapped_area(nullptr, 0, 0x80001000, 0, 0), (unsigned long)-ENOMEM);
    // A hint is coloured for a file and only page-aligned without one.
    KTEST_EXPECT_EQ(t, arch_get_unmapped_area(file, 0x10000800, 0x1000, 2, 0), 0x10006000ul);
    KTEST_EXPECT_EQ(t, arch_get_unmapped_area_topdown(nullptr, 0x10000800, 0x1000, 2, 0), 0x10001000ul);
}

static void layout_of_a_new_program(struct ktest *t)
{
    bare_thread th;
    static struct task_struct task;
    static struct mm_struct mm;
    task.mm = &mm;
    th.ti()->task = &task;

    stack_limit_value = 0x7fffffff; // unlimited
    arch_pick_mmap_layout(&mm);
    // An unlimited stack selects the bottom-up search from PAGE_ALIGN(0x80000000 / 3) =
    // 0x2aaab000.
    KTEST_EXPECT_EQ(t, mm.mmap_base, 0x2aaab000ul);
    KTEST_EXPECT_TRUE(t, mm.get_unmapped_area == arch_get_unmapped_area);

    stack_limit_value = 8u << 20;
    arch_pick_mmap_layout(&mm);
    // An 8 MiB limit selects the top-down search with the base 128 MiB below 0x80000000.
    KTEST_EXPECT_EQ(t, mm.mmap_base, 0x78000000ul);
    KTEST_EXPECT_TRUE(t, mm.get_unmapped_area == arch_get_unmapped_area_topdown);

    stack_limit_value = 0x7ffffff0;
    arch_pick_mmap_layout(&mm);
    KTEST_EXPECT_EQ(t, mm.mmap_base, PAGE_ALIGN(0x80000000ul - 0x6aaaaaa9ul));

    // The compatibility personality always takes the old layout.
    task.personality = 0x0200000;
    arch_pick_mmap_layout(&mm);
    KTEST_EXPECT_EQ(t, mm.mmap_base, 0x2aaab000ul);

    mm.brk = 0x00500000;
    unsigned long brk = arch_randomize_brk(&mm);
    // The break moves up by less than 8 MiB and stays page-aligned.
    KTEST_EXPECT_TRUE(t, brk >= 0x00500000 && brk < 0x00500000 + (8u << 20) && !(brk & ~PAGE_MASK));
}

// The walk stops at the first page that is not present.
static void lock_free_pinning(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    static struct mm_struct mm;
    boot.task()->mm = &mm;

    pgd_t *pgd = (pgd_t *)get_zeroed_page(__GFP_NOWARN);
    pte_t *table = (pte_t *)get_zeroed_page(__GFP_NOWARN);
    KTEST_ASSERT_TRUE(t, pgd && table);
    // Every user slot now points at invalid_pte_table; only base's slot gets a real table. Entries
    // are writable at 0, read-only at 1, absent at 2 and present at 3.
    pgd_init((unsigned long)pgd);
    mm.pgd = pgd;
    const unsigned long base = 0x00400000;
    pgd[pgd_index(base)] = (pgd_t)table;

    struct page *user[3];
    for (int i = 0; i < 3; i++)
        user[i] = alloc_pages(__GFP_NOWARN, 0);
    table[0] = pfn_pte(page_to_pfn(user[0]), _PAGE_PRESENT | _PAGE_WRITE);
    table[1] = pfn_pte(page_to_pfn(user[1]), _PAGE_PRESENT);
    table[3] = pfn_pte(page_to_pfn(user[2]), _PAGE_PRESENT | _PAGE_WRITE);

    struct page *pinned[4] = {};
    // The unaligned start still begins with entry 0; the walk pins two pages and never reaches
    // entry 3. Each pin adds one reference to the allocation's one.
    KTEST_EXPECT_EQ(t, __get_user_pages_fast(base + 0x10, 4, 0, pinned), 2);
    KTEST_EXPECT_TRUE(t, pinned[0] == user[0] && pinned[1] == user[1]);
    KTEST_EXPECT_EQ(t, page_count(user[0]), 2);
    KTEST_EXPECT_TRUE(t, PageReferenced(user[1]));
    KTEST_EXPECT_EQ(t, page_count(user[2]), 1);
    // A write stops at the read-only page.
    KTEST_EXPECT_EQ(t, __get_user_pages_fast(base, 2, 1, pinned), 1);
    // A directory slot without a table pins nothing.
    KTEST_EXPECT_EQ(t, __get_user_pages_fast(0x10000000, 1, 0, pinned), 0);
}

static void ram_frames_and_remapping(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    boot_mem_map.nr_map = 0;
    add_memory_region(0x1800, 0x10000, BOOT_MEM_RAM);
    add_memory_region(0x100000, 0x1000, BOOT_MEM_INIT_RAM);
    add_memory_region(0x200000, 0x1000, BOOT_MEM_RESERVED);
    // Only whole pages count. Frame 1 holds only 0x1800 to 0x1fff and frame 0x11 ends at 0x11800;
    // initial RAM counts, reserved memory does not.
    KTEST_EXPECT_EQ(t, page_is_ram(1), 0);   // the partial first page
    KTEST_EXPECT_EQ(t, page_is_ram(2), 1);
    KTEST_EXPECT_EQ(t, page_is_ram(0x11), 0);
    KTEST_EXPECT_EQ(t, page_is_ram(0x100), 1);
    KTEST_EXPECT_EQ(t, page_is_ram(0x200), 0);

    KTEST_EXPECT_TRUE(t, __virt_addr_valid((void *)0x80100000));
    KTEST_EXPECT_FALSE(t, __virt_addr_valid((void *)0x90000000));

    // RAM in use is never remapped, nor an empty or wrapping range.
    extern void *high_memory;
    // The bound __ioremap compares against to tell RAM from I/O space.
    high_memory = __va(64u << 20);
    struct page *page = alloc_pages(__GFP_NOWARN, 0);
    KTEST_EXPECT_NULL(t, __ioremap(page_to_phys(page), 16, _CACHE_UNCACHED));
    KTEST_EXPECT_NULL(t, __ioremap(0x10000000, 0, _CACHE_UNCACHED));
    KTEST_EXPECT_NULL(t, __ioremap(0xfffff000, 0x2000, _CACHE_UNCACHED));
}

static const struct ktest_case layout_cases[] = {
    KTEST_CASE(placement_keeps_the_colour),
    KTEST_CASE(layout_of_a_new_program),
    KTEST_CASE(lock_free_pinning),
    KTEST_CASE(ram_frames_and_remapping),
    {},
};
KTEST_SUITE(user_layout, layout_cases);
