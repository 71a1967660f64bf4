// The region set of an address space: page-table entry helpers, the eight
// ways vma_merge joins a range to its neighbours, the gap-augmented tree
// checked by a walker after random mapping and unmapping, both free-range
// searches against a plain scan, and the three overcommit policies.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rbtree.h>
#include <karvo/rmap.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>

#include "../mm_regions.h"
#include "alloc_env.h"

extern "C" {
extern struct kmem_cache *vm_area_cachep;
void mm_cache_init(void);
}

namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long RX = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

void no_cache_flush(struct vm_area_struct *, unsigned long, unsigned long)
{
}

// The memory model with the slab, the region caches and the commit counter,
// and an empty address space the running task owns.
class region_boot : public alloc_test_boot {
public:
    region_boot()
    {
        mm_cache_init();
        anon_vma_init();
        memset(&mm, 0, sizeof(mm));
        mm.pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
        pgd_init((unsigned long)mm.pgd);
        atomic_set(&mm.mm_users, 1);
        init_rwsem(&mm.mmap_sem);
        spin_lock_init(&mm.page_table_lock);
        mm.region_tree = RB_ROOT;
        task()->mm = &mm;
        saved_flush = flush_cache_range;
        // The cache set-up does not run bare; unmapping asks for a flush.
        flush_cache_range = no_cache_flush;
    }
    ~region_boot()
    {
        flush_cache_range = saved_flush;
        task()->mm = nullptr;
    }
    struct mm_struct mm;

private:
    void (*saved_flush)(struct vm_area_struct *, unsigned long, unsigned long);
};

// Maps [start, end) with flags, merging where vma_merge allows, as the
// anonymous mapping path does; nullptr when the range is taken.
struct vm_area_struct *map(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned long flags,
                           const struct vm_operations *ops = nullptr)
{
    struct vm_area_struct *prev;
    struct rb_node **link, *parent;
    if (find_vma_links(mm, start, end, &prev, &link, &parent))
        return nullptr;
    if (!ops)
        if (struct vm_area_struct *m = vma_merge(mm, prev, start, end, flags, nullptr, nullptr, start >> 12))
            return m;
    struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
    INIT_LIST_HEAD(&vma->anon_chain_list);
    vma->vm_mm = mm;
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_flags = flags;
    vma->file_pgoff = start >> 12;
    vma->ops = ops;
    vma_link(mm, vma, prev, link, parent);
    return vma;
}

unsigned long own_gap(struct vm_area_struct *v)
{
    return v->vm_start - (v->vm_prev ? v->vm_prev->vm_end : 0);
}

// 0 when list, tree, count, highest end and every stored gap agree; else a
// code naming the first disagreement.
int check_regions(struct mm_struct *mm)
{
    int n = 0;
    struct vm_area_struct *prev = nullptr;
    struct rb_node *rb = rb_first(&mm->region_tree);
    for (struct vm_area_struct *v = mm->mmap; v; prev = v, v = v->vm_next, n++) {
        if (v->vm_prev != prev)
            return 1;
        if (v->vm_start >= v->vm_end || (prev && prev->vm_end > v->vm_start))
            return 2;
        if (!rb || rb_entry(rb, struct vm_area_struct, vm_rb) != v)
            return 3;
        rb = rb_next(rb);
        unsigned long g = own_gap(v);
        if (v->vm_rb.left)
            g = max(g, rb_entry(v->vm_rb.left, struct vm_area_struct, vm_rb)->rb_subtree_gap);
        if (v->vm_rb.right)
            g = max(g, rb_entry(v->vm_rb.right, struct vm_area_struct, vm_rb)->rb_subtree_gap);
        if (v->rb_subtree_gap != g)
            return 4;
    }
    if (rb)
        return 5;
    if (n != mm->map_count)
        return 6;
    if (mm->highest_end != (prev ? prev->vm_end : 0))
        return 7;
    return 0;
}

// The regions as (start, end) page numbers, for comparing layouts.
int layout(struct mm_struct *mm, unsigned long *out, int max)
{
    int n = 0;
    for (struct vm_area_struct *v = mm->mmap; v && n < max; v = v->vm_next, n++) {
        out[2 * n] = v->vm_start >> 12;
        out[2 * n + 1] = v->vm_end >> 12;
    }
    return n;
}

void pte_helpers_keep_their_bit_rules(struct ktest *t)
{
    static const struct {
        const char *what;
        pte_t (*op)(pte_t);
        pte_t in, out;
    } cases[] = {
        {"young sets the hardware valid bit", pte_mkyoung, 0x1, 0x85},
        {"young leaves a no-read entry invalid", pte_mkyoung, 0x21, 0x25},
        {"dirty of a read-only entry is software only", pte_mkdirty, 0x1, 0x9},
        {"dirty of a writable entry sets hardware dirty", pte_mkdirty, 0x3, 0x10b},
        {"writable of a clean entry", pte_mkwrite, 0x1, 0x3},
        {"writable of a modified entry", pte_mkwrite, 0x9, 0x10b},
        {"write-protect clears both write bits", pte_wrprotect, 0x1010b, 0x10009},
        {"old clears accessed and valid", pte_mkold, 0x8d, 0x9},
        {"clean clears modified and hardware dirty", pte_mkclean, 0x10b, 0x3},
    };
    for (const auto &c : cases)
        if (c.op(c.in) != c.out)
            KTEST_FAIL(t, c.what);

    // A new protection keeps the frame, the cache mode, modified and accessed.
    static const struct {
        pte_t old;
        unsigned long prot;
    } mods[] = {{0x12345f8f, 0x1f3}, {0xfffff000, 0xffffffff}, {0xabcde00c, 0}, {0x00001e0d, 0x103}};
    for (const auto &m : mods)
        KTEST_EXPECT_EQ(t, pte_modify(m.old, m.prot), (m.old & 0xfffffe0cul) | (m.prot & 0x1f3ul));
    KTEST_EXPECT_EQ(t, pte_modify(0x12345f8f, 0x403), 0x12345e0ful);

    // Swap entries: type in bits 12..8 and slot from bit 13 of the entry.
    static const struct {
        unsigned int type;
        unsigned long offset;
    } swaps[] = {{0, 1}, {31, 0x7ffff}, {5, 0x1234}};
    for (const auto &s : swaps) {
        pte_t pte = __swp_entry_pte(s.type, s.offset);
        KTEST_EXPECT_FALSE(t, pte_present(pte));
        KTEST_EXPECT_FALSE(t, pte_none(pte));
        unsigned long e = pte_to_swp_entry(pte);
        KTEST_EXPECT_EQ(t, e >> 25, (unsigned long)s.type);
        KTEST_EXPECT_EQ(t, e & ((1ul << 25) - 1), s.offset);
        KTEST_EXPECT_EQ(t, swp_entry_to_pte(e), pte);
    }
}

void merge_joins_neighbours_in_all_eight_ways(struct ktest *t)
{
    // Pages 0x10-0x12 P, 0x12-0x14 the range (hole or X), 0x14-0x16 N.
    static const struct {
        int num;
        unsigned long p, x, n;  // flags; 0 = no region there
        unsigned long range;    // the range's new flags
        int regions;            // after
        unsigned long expect[6];
    } cases[] = {
        {1, RW, 0, RW, RW, 1, {0x10, 0x16}},
        {2, RW, 0, RO, RW, 2, {0x10, 0x14, 0x14, 0x16}},
        {3, RO, 0, RW, RW, 2, {0x10, 0x12, 0x12, 0x16}},
        {5, RW, RO, 0, RW, 2, {0x10, 0x14, 0x14, 0x16}},
        {6, RW, RO, RW, RW, 1, {0x10, 0x16}},
        {7, RW, RO, RX, RW, 2, {0x10, 0x14, 0x14, 0x16}},
        {8, RX, RO, RW, RW, 2, {0x10, 0x12, 0x12, 0x16}},
    };
    region_boot boot;
    struct mm_struct *mm = &boot.mm;
    for (const auto &c : cases) {
        KTEST_ASSERT_EQ(t, do_munmap(mm, 0, TASK_SIZE), 0);
        map(mm, 0x10000, 0x12000, c.p);
        // Case 5: the range is the head of a longer region.
        if (c.x)
            map(mm, 0x12000, c.n ? 0x14000 : 0x16000, c.x);
        if (c.n)
            map(mm, 0x14000, 0x16000, c.n);
        int before = mm->map_count;
        struct vm_area_struct *prev = find_vma(mm, 0x10000);
        struct vm_area_struct *m = vma_merge(mm, prev, 0x12000, 0x14000, c.range, nullptr, nullptr, 0x12);
        KTEST_EXPECT_NOT_NULL(t, m);
        unsigned long got[6] = {};
        KTEST_EXPECT_EQ(t, layout(mm, got, 3), c.regions);
        for (int i = 0; i < 2 * c.regions; i++)
            if (got[i] != c.expect[i])
            {
                ktest_log_str(t, "merge case ");
                ktest_log_s64(t, c.num);
                ktest_log_str(t, ": bound ");
                ktest_log_hex(t, got[i]);
                KTEST_FAIL(t, " is not the expected one");
            }
        KTEST_EXPECT_EQ(t, check_regions(mm), 0);
        KTEST_EXPECT_TRUE(t, m->vm_start <= 0x12000 && m->vm_end >= 0x14000);
        if (c.num == 6)
            KTEST_EXPECT_EQ(t, before - mm->map_count, 2);
    }

    // Case 4: the tail of P takes the flags of N; only the boundary moves.
    {
        KTEST_ASSERT_EQ(t, do_munmap(mm, 0, TASK_SIZE), 0);
        struct vm_area_struct *p = map(mm, 0x10000, 0x14000, RO);
        struct vm_area_struct *n = map(mm, 0x14000, 0x16000, RW);
        struct vm_area_struct *m = vma_merge(mm, p, 0x12000, 0x14000, RW, nullptr, nullptr, 0x12);
        KTEST_EXPECT_TRUE(t, m == n);
        KTEST_EXPECT_EQ(t, p->vm_end, 0x12000ul);
        KTEST_EXPECT_EQ(t, n->vm_start, 0x12000ul);
        KTEST_EXPECT_EQ(t, n->file_pgoff, 0x12ul);
        KTEST_EXPECT_EQ(t, mm->map_count, 2);
        KTEST_EXPECT_EQ(t, check_regions(mm), 0);
    }

    // A close slot or a special flag keeps a region apart.
    {
        static const struct vm_operations closing = {.close = [](struct vm_area_struct *) {}};
        KTEST_ASSERT_EQ(t, do_munmap(mm, 0, TASK_SIZE), 0);
        struct vm_area_struct *p = map(mm, 0x10000, 0x12000, RW, &closing);
        KTEST_EXPECT_NULL(t, vma_merge(mm, p, 0x12000, 0x14000, RW, nullptr, nullptr, 0x12));
        map(mm, 0x20000, 0x22000, RW);
        struct vm_area_struct *q = find_vma(mm, 0x20000);
        KTEST_EXPECT_NULL(t, vma_merge(mm, q, 0x22000, 0x24000, RW | VM_PFNMAP, nullptr, nullptr, 0x22));
        KTEST_EXPECT_EQ(t, mm->map_count, 2);
    }
}

struct lcg {
    u32 s;
    u32 next() { return s = s * 1103515245u + 12345u, s >> 8; }
    u32 below(u32 n) { return next() % n; }
};

// The first address a bottom-up search may return, by a plain scan of the
// gaps in address order.
unsigned long scan_up(struct mm_struct *mm, const struct vm_unmapped_area_info &info)
{
    unsigned long len = info.length + info.align_mask;
    if (info.high_limit < len || info.low_limit > info.high_limit - len)
        return (unsigned long)-ENOMEM;
    unsigned long high = info.high_limit - len, low = info.low_limit + len;
    unsigned long gap_start = 0;
    for (struct vm_area_struct *v = mm->mmap;; v = v->vm_next) {
        unsigned long gap_end = v ? v->vm_start : ~0ul;
        if (gap_start > high)
            return (unsigned long)-ENOMEM;
        if (gap_end >= low && gap_end - gap_start >= len) {
            unsigned long a = max(gap_start, info.low_limit);
            return a + ((info.align_offset - a) & info.align_mask);
        }
        if (!v)
            return (unsigned long)-ENOMEM;
        gap_start = v->vm_end;
    }
}

unsigned long scan_down(struct mm_struct *mm, const struct vm_unmapped_area_info &info)
{
    unsigned long len = info.length + info.align_mask;
    if (info.high_limit < len || info.low_limit > info.high_limit - len)
        return (unsigned long)-ENOMEM;
    unsigned long high = info.high_limit - len, low = info.low_limit + len;
    unsigned long gap_end = info.high_limit;
    if (mm->highest_end > high) {
        gap_end = 0;
        struct vm_area_struct *v = mm->mmap;
        while (v && v->vm_next)
            v = v->vm_next;
        for (; v; v = v->vm_prev) {
            unsigned long s = v->vm_prev ? v->vm_prev->vm_end : 0;
            if (v->vm_start < low)
                return (unsigned long)-ENOMEM;
            if (s <= high && v->vm_start - s >= len) {
                gap_end = min(v->vm_start, info.high_limit);
                break;
            }
        }
        if (!v)
            return (unsigned long)-ENOMEM;
    }
    unsigned long a = gap_end - info.length;
    return a - ((a - info.align_offset) & info.align_mask);
}

void gap_tree_and_searches_survive_random_churn(struct ktest *t)
{
    region_boot boot;
    struct mm_struct *mm = &boot.mm;
    lcg r{0x5eed};
    const unsigned long flags[] = {RW, RO, RX};
    int maps = 0, unmaps = 0, searches = 0;
    for (int round = 0; round < 600; round++) {
        unsigned long start = (0x100 + r.below(0x700)) << 12;
        unsigned long len = (1 + r.below(24)) << 12;
        if (r.below(3)) {
            if (map(mm, start, start + len, flags[r.below(3)]))
                maps++;
        } else {
            KTEST_ASSERT_EQ(t, do_munmap(mm, start, len), 0);
            KTEST_EXPECT_NULL(t, find_vma_intersection(mm, start, start + len));
            unmaps++;
        }
        int bad = check_regions(mm);
        if (bad) {
            ktest_log_str(t, "round ");
            ktest_log_s64(t, round);
            ktest_log_str(t, ", walker code ");
            ktest_log_s64(t, bad);
            KTEST_FAIL(t, ": region tree out of step");
            return;
        }
        // Every few rounds, both searches against the plain scan.
        if (round % 4 == 0) {
            struct vm_unmapped_area_info info = {};
            info.length = (1 + r.below(40)) << 12;
            info.align_mask = r.below(2) ? 0x3000 : 0;
            info.align_offset = r.below(4) << 12;
            info.low_limit = (0x80 + r.below(0x400)) << 12;
            info.high_limit = info.low_limit + ((0x100 + r.below(0x700)) << 12);
            unsigned long up = unmapped_area(&info), want_up = scan_up(mm, info);
            unsigned long down = unmapped_area_topdown(&info), want_down = scan_down(mm, info);
            if (up != want_up || down != want_down) {
                const unsigned long seen[] = {info.length, info.low_limit, info.high_limit, up, want_up, down, want_down};
                for (unsigned long v : seen) {
                    ktest_log_hex(t, v);
                    ktest_log_str(t, " ");
                }
                KTEST_FAIL(t, "(length, limits, up and down against the scan): a gap search differs");
                return;
            }
            // What a search returns is free, aligned and inside the limits.
            const unsigned long found[] = {up, down};
            for (unsigned long a : found) {
                if (IS_ERR_VALUE(a))
                    continue;
                KTEST_EXPECT_NULL(t, find_vma_intersection(mm, a, a + info.length));
                KTEST_EXPECT_EQ(t, (a - info.align_offset) & info.align_mask, 0ul);
                KTEST_EXPECT_TRUE(t, a >= info.low_limit && a + info.length <= info.high_limit);
            }
            searches++;
        }
    }
    KTEST_EXPECT_GT(t, maps, 100);
    KTEST_EXPECT_GT(t, unmaps, 100);
    // Unmapping everything leaves an empty tree.
    KTEST_EXPECT_EQ(t, do_munmap(mm, 0, TASK_SIZE), 0);
    KTEST_EXPECT_EQ(t, mm->map_count, 0);
    KTEST_EXPECT_NULL(t, mm->mmap);
    KTEST_EXPECT_EQ(t, mm->highest_end, 0ul);
}

void searches_honour_limits_and_alignment(struct ktest *t)
{
    region_boot boot;
    struct mm_struct *mm = &boot.mm;
    map(mm, 0x100000, 0x110000, RW);
    map(mm, 0x400000, 0x410000, RW);
    static const struct {
        bool down;
        unsigned long len, mask, offset, low, high, expect;
    } cases[] = {
        // The low limit inside a large gap is the answer.
        {false, 0x2000, 0, 0, 0x200000, 0x80000000, 0x200000},
        // Top-down: the highest address ending at the high limit.
        {true, 0x2000, 0, 0, 0x1000, 0x300000, 0x2fe000},
        // Between the two regions when the top is closed off.
        {true, 0x2000, 0, 0, 0x1000, 0x402000, 0x3fe000},
        // Colour alignment: low 14 bits equal the offset's.
        {false, 0x1000, 0x3fff & PAGE_MASK, 0x1000, 0x111000, 0x80000000, 0x111000},
        {false, 0x1000, 0x3fff & PAGE_MASK, 0x1000, 0x112000, 0x80000000, 0x115000},
        {true, 0x1000, 0x3fff & PAGE_MASK, 0x1000, 0x1000, 0x3ff000, 0x3fd000},
        // Nothing fits.
        {false, 0x10000000, 0, 0, 0x1000, 0x8000000, (unsigned long)-ENOMEM},
        {true, 0x300000, 0, 0, 0x110000, 0x400000, (unsigned long)-ENOMEM},
    };
    for (const auto &c : cases) {
        struct vm_unmapped_area_info info = {};
        info.length = c.len;
        info.align_mask = c.mask;
        info.align_offset = c.offset;
        info.low_limit = c.low;
        info.high_limit = c.high;
        unsigned long got = c.down ? unmapped_area_topdown(&info) : unmapped_area(&info);
        KTEST_EXPECT_EQ(t, got, c.expect);
    }
}

long exact_committed(void)
{
    return (long)percpu_counter_sum(&vm_committed_as);
}

void overcommit_policies_charge_and_refuse(struct ktest *t)
{
    region_boot boot;
    int saved_policy = sysctl_overcommit_memory, saved_ratio = sysctl_overcommit_ratio;
    unsigned long saved_ram = totalram_pages, saved_kb = sysctl_overcommit_kbytes;
    unsigned long saved_admin = sysctl_admin_reserve_kbytes, saved_user = sysctl_user_reserve_kbytes;

    // Strict: 64 MiB of RAM at ratio 50 is 8192 pages; 2048 are kept for
    // the administrator.  The policy reads the shared count, which charges
    // of at least a batch reach at once.
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_overcommit_ratio = 50;
    sysctl_overcommit_kbytes = 0;
    sysctl_admin_reserve_kbytes = 8192;
    sysctl_user_reserve_kbytes = 131072;
    totalram_pages = 16384;
    KTEST_EXPECT_EQ(t, vm_commit_limit(), 8192ul);
    KTEST_EXPECT_EQ(t, exact_committed(), 0L);
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 6112, 0), 0);
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 32, 0), -ENOMEM);
    KTEST_EXPECT_EQ(t, exact_committed(), 6112L);   // a refusal takes its charge back
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 32, 1), 0);  // the administrator's reserve
    vm_unacct_memory(6144);
    // An address space keeps a share of its size for itself.
    boot.mm.total_vm = 32 * 100;
    KTEST_EXPECT_EQ(t, __vm_enough_memory(&boot.mm, 6044, 0), -ENOMEM);
    KTEST_EXPECT_EQ(t, __vm_enough_memory(&boot.mm, 6043, 0), 0);
    vm_unacct_memory(6043);
    // A byte limit replaces the ratio.
    sysctl_overcommit_kbytes = 4096;
    KTEST_EXPECT_EQ(t, vm_commit_limit(), 1024ul);
    sysctl_overcommit_kbytes = 0;

    // Always: everything passes, and is still counted.
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, 1 << 20, 0), 0);
    KTEST_EXPECT_EQ(t, exact_committed(), 1L << 20);
    vm_unacct_memory(1 << 20);

    // Heuristic: what could be freed now, less the reserves.
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    long free = (long)global_page_state(NR_FREE_PAGES) + (long)global_node_page_state(NR_FILE_PAGES) -
                (long)global_node_page_state(NR_SHMEM) + (long)global_page_state(NR_SLAB_RECLAIMABLE) -
                (long)totalreserve_pages - 2048;
    KTEST_ASSERT_GT(t, free, 2L);
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, free - 1, 0), 0);
    vm_unacct_memory(free - 1);
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, free, 0), -ENOMEM);
    KTEST_EXPECT_EQ(t, __vm_enough_memory(nullptr, free, 1), 0);
    vm_unacct_memory(free);
    KTEST_EXPECT_EQ(t, exact_committed(), 0L);

    sysctl_overcommit_memory = saved_policy;
    sysctl_overcommit_ratio = saved_ratio;
    sysctl_overcommit_kbytes = saved_kb;
    sysctl_admin_reserve_kbytes = saved_admin;
    sysctl_user_reserve_kbytes = saved_user;
    totalram_pages = saved_ram;
}

void splits_respect_the_region_limit(struct ktest *t)
{
    region_boot boot;
    struct mm_struct *mm = &boot.mm;
    int saved = sysctl_max_map_count;
    struct vm_area_struct *v = map(mm, 0x100000, 0x110000, RW);
    map(mm, 0x200000, 0x210000, RO);
    sysctl_max_map_count = 2;
    // At the limit a split is refused, but unmapping may still split ...
    KTEST_EXPECT_EQ(t, split_vma(mm, v, 0x108000, 0), -ENOMEM);
    KTEST_EXPECT_EQ(t, do_munmap(mm, 0x10c000, 0x4000), 0);
    KTEST_EXPECT_EQ(t, mm->map_count, 2);
    // ... except to cut a hole out of the middle, which adds a region.
    KTEST_EXPECT_EQ(t, do_munmap(mm, 0x104000, 0x2000), -ENOMEM);
    KTEST_EXPECT_EQ(t, mm->map_count, 2);
    sysctl_max_map_count = saved;
    KTEST_EXPECT_EQ(t, do_munmap(mm, 0x104000, 0x2000), 0);
    KTEST_EXPECT_EQ(t, mm->map_count, 3);
    KTEST_EXPECT_EQ(t, check_regions(mm), 0);
    // find_vma of a hole gives the region above; above all, none, and
    // find_vma_prev names the last region.
    KTEST_EXPECT_EQ(t, find_vma(mm, 0x150000)->vm_start, 0x200000ul);
    struct vm_area_struct *prev = nullptr;
    KTEST_EXPECT_NULL(t, find_vma_prev(mm, 0x300000, &prev));
    KTEST_ASSERT_NOT_NULL(t, prev);
    KTEST_EXPECT_EQ(t, prev->vm_start, 0x200000ul);
}

const struct ktest_case regions_cases[] = {
    KTEST_CASE(pte_helpers_keep_their_bit_rules),
    KTEST_CASE(merge_joins_neighbours_in_all_eight_ways),
    KTEST_CASE(gap_tree_and_searches_survive_random_churn),
    KTEST_CASE(searches_honour_limits_and_alignment),
    KTEST_CASE(overcommit_policies_charge_and_refuse),
    KTEST_CASE(splits_respect_the_region_limit),
    {},
};

} // namespace

KTEST_SUITE(mm_regions, regions_cases);
