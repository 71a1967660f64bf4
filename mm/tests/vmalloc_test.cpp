// The vmalloc window: range placement and the search cache, lazy release
// and purging, a full window, the vm_struct areas of vmalloc, vmap and
// ioremap with their guard pages, vread and vwrite, the refusals, and the
// per-CPU allocator's groups.
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/notifier.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>
#include <asm/pgtable.h>

#include "../vmalloc-internal.h"
#include "alloc_env.h"
#include "env.h"

// A stretch of the window no other suite work reaches.
#define TEST_WINDOW (VMALLOC_START + (64ul << 20))

static void free_range(struct vmap_area *va)
{
    spin_lock(&vmap_area_lock);
    __free_vmap_area(va);
    spin_unlock(&vmap_area_lock);
}

static void vmalloc_areas_end_in_an_unmapped_guard_page(struct ktest *t)
{
    alloc_test_boot boot;

    char *p = (char *)vmalloc(1);
    KTEST_ASSERT_NOT_NULL(t, p);
    struct vm_struct *area = find_vm_area(p);
    KTEST_ASSERT_NOT_NULL(t, area);
    KTEST_EXPECT_EQ(t, area->size, 2 * PAGE_SIZE);
    KTEST_EXPECT_EQ(t, area->nr_pages, 1u);
    KTEST_EXPECT_EQ(t, area->flags, (unsigned long)AREA_VMALLOC);
    KTEST_EXPECT_TRUE(t, vmalloc_to_page(p) == area->pages[0]);
    KTEST_EXPECT_NULL(t, vmalloc_to_page(p + PAGE_SIZE));

    // The next area starts where this one's guard page ends.
    char *q = (char *)vmalloc(3 * PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, q);
    KTEST_EXPECT_TRUE(t, q == p + 2 * PAGE_SIZE);
    for (int i = 0; i < 3; i++)
        KTEST_EXPECT_NOT_NULL(t, vmalloc_to_page(q + i * PAGE_SIZE));

    struct page *page = area->pages[0];
    vfree(p);
    KTEST_EXPECT_NULL(t, find_vm_area(p));
    KTEST_EXPECT_NULL(t, vmalloc_to_page(p));
    KTEST_EXPECT_EQ(t, page_count(page), 0);
    vfree(q);
}

static struct vmap_area *range(unsigned long pages, unsigned long align_pages, unsigned long vstart,
                               unsigned long vend)
{
    return alloc_vmap_area(pages * PAGE_SIZE, align_pages * PAGE_SIZE, vstart, vend, GFP_KERNEL);
}

static void the_search_cache_continues_resets_and_follows_frees(struct ktest *t)
{
    alloc_test_boot boot;
    const unsigned long start = TEST_WINDOW, end = TEST_WINDOW + (16ul << 20);

    struct vmap_area *a = range(2, 1, start, end);
    struct vmap_area *b = range(2, 1, start, end);
    struct vmap_area *c = range(2, 1, start, end);
    KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    KTEST_EXPECT_EQ(t, a->va_start, start);
    KTEST_EXPECT_EQ(t, b->va_start, a->va_end);
    KTEST_EXPECT_EQ(t, c->va_start, b->va_end);
    KTEST_EXPECT_TRUE(t, free_vmap_cache == &c->rb_node);

    // Freeing the cached range moves the cache to its predecessor.
    free_range(c);
    KTEST_EXPECT_TRUE(t, free_vmap_cache == &b->rb_node);

    // A request too big for the two-page hole left by a passes over it and
    // remembers its size; a request that fits the hole starts again from the
    // bottom and takes it.
    free_range(a);
    struct vmap_area *d = range(3, 1, start, end);
    KTEST_ASSERT_FALSE(t, IS_ERR(d));
    KTEST_EXPECT_EQ(t, d->va_start, b->va_end);
    KTEST_EXPECT_EQ(t, cached_hole_size, 2 * PAGE_SIZE);
    struct vmap_area *e = range(1, 1, start, end);
    KTEST_ASSERT_FALSE(t, IS_ERR(e));
    KTEST_EXPECT_EQ(t, e->va_start, start);

    // Past the cache unless the start is lower or the alignment looser.
    struct vmap_area *f = range(1, 4, start, end);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    KTEST_EXPECT_GE(t, f->va_start, d->va_end);
    struct vmap_area *g = range(1, 1, start, end);
    KTEST_ASSERT_FALSE(t, IS_ERR(g));
    KTEST_EXPECT_EQ(t, g->va_start, e->va_end);
    struct vmap_area *h = range(1, 1, start - 8 * PAGE_SIZE, end);
    KTEST_ASSERT_FALSE(t, IS_ERR(h));
    KTEST_EXPECT_EQ(t, h->va_start, start - 8 * PAGE_SIZE);

    // A range that ends below the last search's start clears the cache.
    struct vmap_area *high = range(1, 1, start + (8ul << 20), end);
    KTEST_ASSERT_FALSE(t, IS_ERR(high));
    free_range(e);
    KTEST_EXPECT_NULL(t, free_vmap_cache);
    alloc_rcu_grace_period();
}

static void lazy_release_purges_only_past_the_threshold(struct ktest *t)
{
    static const struct {
        unsigned int online;
        unsigned long threshold;
    } cases[] = {{1, 8192}, {2, 16384}};
    alloc_test_boot boot;

    for (const auto &c : cases) {
        for (unsigned int cpu = 0; cpu < 2; cpu++) {
            if (cpu < c.online)
                __cpumask_set_cpu(cpu, &__cpu_online_mask);
            else
                __cpumask_clear_cpu(cpu, &__cpu_online_mask);
        }
        KTEST_ASSERT_EQ(t, lazy_max_pages(), c.threshold);

        unsigned long big = c.threshold << PAGE_SHIFT;
        struct vmap_area *va = alloc_vmap_area(big, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
        struct vmap_area *one = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
        KTEST_ASSERT_TRUE(t, !IS_ERR(va) && !IS_ERR(one));
        unsigned long va_start = va->va_start, one_end = one->va_end;
        unsigned int flushes = alloc_tlb_flushes();

        // Exactly the threshold waits, with the range still reserved.
        free_vmap_area_noflush(va);
        KTEST_EXPECT_EQ(t, alloc_tlb_flushes(), flushes);
        KTEST_EXPECT_TRUE(t, find_vmap_area(va_start) == va);

        // One page more purges both with a single flush over their span.
        free_vmap_area_noflush(one);
        KTEST_EXPECT_EQ(t, alloc_tlb_flushes(), flushes + 1);
        KTEST_EXPECT_LE(t, alloc_tlb_last_start(), va_start);
        KTEST_EXPECT_GE(t, alloc_tlb_last_end(), one_end);
        KTEST_EXPECT_NULL(t, find_vmap_area(va_start));
        KTEST_EXPECT_EQ(t, atomic_read(&vmap_lazy_nr), 0);
        alloc_rcu_grace_period();
    }
}

static int notifier_calls;

static int count_purge_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
    notifier_calls++;
    return NOTIFY_OK;
}

static void a_full_window_purges_asks_the_notifiers_then_fails(struct ktest *t)
{
    alloc_test_boot boot;
    static struct notifier_block nb = {count_purge_notifier, nullptr, 0};
    const unsigned long start = TEST_WINDOW, end = TEST_WINDOW + 4 * PAGE_SIZE;

    KTEST_ASSERT_EQ(t, register_vmap_purge_notifier(&nb), 0);
    struct vmap_area *full = alloc_vmap_area(4 * PAGE_SIZE, PAGE_SIZE, start, end, GFP_KERNEL);
    KTEST_ASSERT_FALSE(t, IS_ERR(full));
    struct vmap_area *lazy = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
    KTEST_ASSERT_FALSE(t, IS_ERR(lazy));
    free_vmap_area_noflush(lazy);
    unsigned int flushes = alloc_tlb_flushes();

    notifier_calls = 0;
    struct vmap_area *none = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, GFP_KERNEL);
    KTEST_EXPECT_EQ(t, PTR_ERR(none), -EBUSY);
    KTEST_EXPECT_EQ(t, alloc_tlb_flushes(), flushes + 1);
    KTEST_EXPECT_EQ(t, notifier_calls, 1);
    KTEST_EXPECT_TRUE(t,
                      mm_log_contains("vmap allocation for size 4096 failed: use vmalloc=<size> to increase size\n"));

    // A caller that may not reclaim does not ask the notifiers.
    none = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, GFP_ATOMIC);
    KTEST_EXPECT_EQ(t, PTR_ERR(none), -EBUSY);
    KTEST_EXPECT_EQ(t, notifier_calls, 1);
    KTEST_EXPECT_EQ(t, unregister_vmap_purge_notifier(&nb), 0);
}

static void ioremap_areas_are_aligned_to_their_size(struct ktest *t)
{
    static const struct {
        unsigned long size, align;
    } cases[] = {{600 << 10, 512 << 10}, {6 << 10, 8 << 10}, {1, PAGE_SIZE}, {4 << 20, 512 << 10}};
    alloc_test_boot boot;

    // Start off every alignment.
    KTEST_ASSERT_NOT_NULL(t, get_vm_area(PAGE_SIZE, AREA_VMAP));
    for (const auto &c : cases) {
        struct vm_struct *area = get_vm_area(c.size, AREA_IOREMAP);
        KTEST_ASSERT_NOT_NULL(t, area);
        KTEST_EXPECT_EQ(t, (unsigned long)area->addr % c.align, 0ul);
        KTEST_EXPECT_EQ(t, area->size, PAGE_ALIGN(c.size) + PAGE_SIZE);
        KTEST_EXPECT_EQ(t, get_vm_area_size(area), PAGE_ALIGN(c.size));
    }
}

static void vread_and_vwrite_follow_holes_areas_and_ioremap(struct ktest *t)
{
    alloc_test_boot boot;
    static char buf[5 * PAGE_SIZE + 256];

    char *a = (char *)vmalloc(2 * PAGE_SIZE);
    struct vm_struct *unmapped = get_vm_area(PAGE_SIZE, AREA_VMAP);
    struct vm_struct *io = get_vm_area(PAGE_SIZE, AREA_IOREMAP);
    KTEST_ASSERT_TRUE(t, a && unmapped && io);
    KTEST_ASSERT_TRUE(t, (char *)unmapped->addr == a + 3 * PAGE_SIZE);
    for (int i = 0; i < 2; i++)
        memset(page_address(vmalloc_to_page(a + i * PAGE_SIZE)), 'a' + i, PAGE_SIZE);

    // 100 bytes of hole before a, a's two pages, its guard page, the
    // unmapped area, its guard and the first 100 bytes of the ioremap area.
    unsigned long count = 100 + 5 * PAGE_SIZE + 100;
    memset(buf, 'x', sizeof(buf));
    if ((char *)io->addr == (char *)unmapped->addr + 2 * PAGE_SIZE) {
        KTEST_EXPECT_EQ(t, vread(buf, a - 100, count), (long)count);
        for (unsigned long i = 0; i < count; i++) {
            char want = 0;
            if (i >= 100 && i < 100 + 2 * PAGE_SIZE)
                want = (char)('a' + (i - 100) / PAGE_SIZE);
            KTEST_ASSERT_EQ(t, buf[i], want);
        }
        KTEST_EXPECT_EQ(t, buf[count], 'x');
    } else {
        ktest_fail_at(t, __FILE__, __LINE__);
        ktest_log_str(t, "the ioremap area is not after the unmapped one\n");
    }

    // Nothing at all in range: nothing read.
    KTEST_EXPECT_EQ(t, vread(buf, (char *)VMALLOC_END - 2 * PAGE_SIZE, PAGE_SIZE), 0);

    // Writes skip holes and ioremap areas; an ioremap area alone takes none.
    memset(buf, 'w', sizeof(buf));
    KTEST_EXPECT_EQ(t, vwrite(buf, (char *)io->addr, 64), 0);
    KTEST_EXPECT_EQ(t, vwrite(buf, a + PAGE_SIZE - 10, 20), 20);
    char *first = (char *)page_address(vmalloc_to_page(a));
    char *second = (char *)page_address(vmalloc_to_page(a + PAGE_SIZE));
    KTEST_EXPECT_EQ(t, first[PAGE_SIZE - 11], 'a');
    KTEST_EXPECT_EQ(t, first[PAGE_SIZE - 10], 'w');
    KTEST_EXPECT_EQ(t, second[9], 'w');
    KTEST_EXPECT_EQ(t, second[10], 'b');
}

static void vmalloc_refuses_nothing_and_more_than_ram(struct ktest *t)
{
    alloc_test_boot boot;

    KTEST_EXPECT_NULL(t, vmalloc(0));
    KTEST_EXPECT_TRUE(t, mm_log_contains("vmalloc: allocation failure: 0 bytes"));
    unsigned long too_big = (totalram_pages + 1) << PAGE_SHIFT;
    KTEST_EXPECT_NULL(t, vmalloc(too_big));
    KTEST_EXPECT_EQ(t, mm_log_count("vmalloc: allocation failure: "), 2u);
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, page);
    KTEST_EXPECT_NULL(t, vmap(&page, (unsigned int)totalram_pages + 1, AREA_VMAP, PAGE_KERNEL));
    __free_page(page);
}

// Up to 1024 pages the page array is a kmalloc object; beyond, it is a
// vmalloc area of its own, written through the window (a board test).
static void a_page_array_of_up_to_a_page_is_kmalloc_memory(struct ktest *t)
{
    alloc_test_boot boot;

    void *p = vzalloc(1024 * PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, p);
    struct vm_struct *area = find_vm_area(p);
    KTEST_ASSERT_NOT_NULL(t, area);
    KTEST_EXPECT_EQ(t, area->nr_pages, 1024u);
    KTEST_EXPECT_FALSE(t, is_vmalloc_addr(area->pages));
    KTEST_EXPECT_EQ(t, ksize(area->pages), PAGE_SIZE);
    char *last = (char *)page_address(vmalloc_to_page((char *)p + 1023 * PAGE_SIZE));
    KTEST_EXPECT_EQ(t, last[PAGE_SIZE - 1], 0);
    vfree(p);
    KTEST_EXPECT_NULL(t, find_vm_area(p));
}

static void vfree_of_a_bad_address_only_warns(struct ktest *t)
{
    alloc_test_boot boot;
    char *p = (char *)vmalloc(PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, p);

    unsigned int warnings = mm_warnings();
    vfree(p + 1);
    KTEST_EXPECT_TRUE(t, mm_log_contains("Trying to vfree() bad address ("));
    vfree(p + 64 * PAGE_SIZE);
    KTEST_EXPECT_TRUE(t, mm_log_contains("Trying to vfree() nonexistent vm area ("));
    KTEST_EXPECT_EQ(t, mm_warnings() - warnings, 2u);
    KTEST_EXPECT_NOT_NULL(t, find_vm_area(p));
    vfree(nullptr);
    vfree(p);
}

static void vmap_maps_pages_it_does_not_own(struct ktest *t)
{
    alloc_test_boot boot;
    struct page *pages[3];

    for (auto &p : pages) {
        p = alloc_page(GFP_KERNEL);
        KTEST_ASSERT_NOT_NULL(t, p);
    }
    char *v = (char *)vmap(pages, 3, AREA_VMAP, PAGE_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, v);
    for (int i = 0; i < 3; i++)
        KTEST_EXPECT_TRUE(t, vmalloc_to_page(v + i * PAGE_SIZE) == pages[i]);
    KTEST_EXPECT_EQ(t, find_vm_area(v)->flags, (unsigned long)AREA_VMAP);

    vunmap(v);
    KTEST_EXPECT_NULL(t, vmalloc_to_page(v));
    for (auto p : pages) {
        KTEST_EXPECT_EQ(t, page_count(p), 1);
        __free_page(p);
    }
}

// Bare address space with its page tables: an area over more than one
// directory entry hands out every entry's location, in address order, each
// still empty.
static void alloc_vm_area_builds_the_tables_and_lists_the_entries(struct ktest *t)
{
    alloc_test_boot boot;
    const unsigned long size = 5ul << 20;   // always over two 4 MiB directory entries
    const unsigned long n = size / PAGE_SIZE;
    static pte_t *ptes[(5ul << 20) / PAGE_SIZE];
    memset(ptes, 0, sizeof(ptes));

    struct vm_struct *area = alloc_vm_area(size, ptes);
    KTEST_ASSERT_NOT_NULL(t, area);
    KTEST_EXPECT_EQ(t, area->flags, (unsigned long)AREA_IOREMAP);
    KTEST_EXPECT_EQ(t, area->size, size + PAGE_SIZE);
    KTEST_EXPECT_EQ(t, (unsigned long)area->addr & ((512ul << 10) - 1), 0ul);
    unsigned long addr = (unsigned long)area->addr;
    unsigned long wrong = 0;
    for (unsigned long i = 0; i < n; i++) {
        unsigned long a = addr + i * PAGE_SIZE;
        pgd_t *dir = pgd_offset_k(a);
        if (pgd_none(*dir) || ptes[i] != pte_offset(dir, a) || !pte_none(*ptes[i]))
            wrong++;
    }
    KTEST_EXPECT_EQ(t, wrong, 0ul);

    // Without the array only the tables are made.
    struct vm_struct *bare = alloc_vm_area(PAGE_SIZE, nullptr);
    KTEST_ASSERT_NOT_NULL(t, bare);
    KTEST_EXPECT_FALSE(t, pgd_none(*pgd_offset_k((unsigned long)bare->addr)));

    free_vm_area(area);
    free_vm_area(bare);
    KTEST_EXPECT_NULL(t, find_vm_area((void *)addr));
}

extern "C" int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page) __weak;

static struct vm_area_struct user_mapping(unsigned long pages)
{
    struct vm_area_struct vma;
    memset(&vma, 0, sizeof(vma));
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + pages * PAGE_SIZE;
    vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED;
    return vma;
}

// What a user mapping of a vmalloc area may cover: only a user-mappable
// area, page aligned on both sides, and never past its mapped pages.
static void remap_vmalloc_range_refuses_before_touching_the_mapping(struct ktest *t)
{
    alloc_test_boot boot;
    char *user = (char *)vmalloc_user(2 * PAGE_SIZE);
    char *plain = (char *)vmalloc(2 * PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, user);
    KTEST_ASSERT_NOT_NULL(t, plain);

    struct refusal {
        const char *what;
        unsigned long uaddr;
        void *kaddr;
        unsigned long size;
    };
    const unsigned long u = 0x10000000;
    const struct refusal cases[] = {
        {"user address not page aligned", u + 8, user, PAGE_SIZE},
        {"kernel address not page aligned", u, user + 8, PAGE_SIZE},
        {"not a user-mappable area", u, plain, PAGE_SIZE},
        {"not an area", u, (char *)user + 16 * PAGE_SIZE, PAGE_SIZE},
        {"into the guard page", u, user, 2 * PAGE_SIZE + 1},
        {"past the area from its second page", u, user + PAGE_SIZE, 2 * PAGE_SIZE},
    };
    for (const struct refusal &c : cases) {
        struct vm_area_struct vma = user_mapping(4);
        int ret = remap_vmalloc_range_partial(&vma, c.uaddr, c.kaddr, c.size);
        if (ret != -EINVAL || vma.vm_flags != (VM_READ | VM_WRITE | VM_SHARED)) {
            KTEST_FAIL(t, c.what);
            KTEST_EXPECT_EQ(t, ret, -EINVAL);
        }
    }

    // The whole-mapping form: a page offset that leaves too little area.
    struct vm_area_struct two = user_mapping(2);
    KTEST_EXPECT_EQ(t, remap_vmalloc_range(&two, user, 1), -EINVAL);
    KTEST_EXPECT_EQ(t, remap_vmalloc_range(&two, user, ~0ul), -EINVAL);

    // A request that passes the checks needs the address-space code to
    // insert the pages; an image without it refuses the mapping and says so.
    if (!vm_insert_page) {
        struct vm_area_struct one = user_mapping(1);
        KTEST_EXPECT_EQ(t, remap_vmalloc_range(&one, user, 1), -ENOSYS);
        KTEST_EXPECT_EQ(t, one.vm_flags, VM_READ | VM_WRITE | VM_SHARED);
        KTEST_EXPECT_TRUE(t, mm_log_contains("vm_insert_page: user mappings of vmalloc areas is not in this image yet"));
    }
    vfree(user);
    vfree(plain);
}

// The pages are inserted in order at the user addresses and the mapping
// can no longer grow nor be dumped.
static void remap_vmalloc_range_inserts_each_page(struct ktest *t)
{
    if (!vm_insert_page) {
        ktest_skip(t, "waits on vm_insert_page of the address-space code");
        return;
    }
    alloc_test_boot boot;
    char *user = (char *)vmalloc_user(3 * PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, user);
    // An address space for the entries: a directory with empty slots.
    static struct mm_struct mm;
    memset(&mm, 0, sizeof(mm));
    mm.pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, mm.pgd);
    pgd_init((unsigned long)mm.pgd);
    spin_lock_init(&mm.page_table_lock);
    struct vm_area_struct vma = user_mapping(2);
    vma.vm_mm = &mm;
    vma.vm_page_prot = _PAGE_PRESENT | _PAGE_WRITE | _PAGE_VALID | _PAGE_DIRTY | _CACHE_CACHABLE_NONCOHERENT;
    KTEST_EXPECT_EQ(t, remap_vmalloc_range(&vma, user, 1), 0);
    KTEST_EXPECT_EQ(t, vma.vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
    for (unsigned long i = 0; i < 2; i++) {
        pgd_t *dir = pgd_offset(mm.pgd, vma.vm_start + i * PAGE_SIZE);
        KTEST_ASSERT_FALSE(t, pgd_none(*dir));
        pte_t pte = *pte_offset(dir, vma.vm_start + i * PAGE_SIZE);
        KTEST_EXPECT_TRUE(t, pte_present(pte));
        KTEST_EXPECT_TRUE(t, pfn_to_page(pte_pfn(pte)) == vmalloc_to_page(user + (i + 1) * PAGE_SIZE));
    }
    vfree(user);
}

static void percpu_groups_keep_their_distances_from_the_top(struct ktest *t)
{
    alloc_test_boot boot;
    static const unsigned long offsets[] = {0, 0x100000};
    static const size_t sizes[] = {0x10000, 0x10000};

    struct vm_struct **first = pcpu_get_vm_areas(offsets, sizes, 2, PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, first);
    KTEST_EXPECT_EQ(t, (char *)first[1]->addr - (char *)first[0]->addr, 0x100000);
    KTEST_EXPECT_EQ(t, (unsigned long)first[1]->addr + first[1]->size, VMALLOC_END);
    KTEST_EXPECT_EQ(t, first[0]->flags, (unsigned long)AREA_VMALLOC);

    struct vm_struct **second = pcpu_get_vm_areas(offsets, sizes, 2, PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, second);
    KTEST_EXPECT_EQ(t, (char *)second[1]->addr - (char *)second[0]->addr, 0x100000);
    KTEST_EXPECT_LE(t, (unsigned long)second[1]->addr + second[1]->size, (unsigned long)first[1]->addr);
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            unsigned long s0 = (unsigned long)second[i]->addr, f0 = (unsigned long)first[j]->addr;
            KTEST_EXPECT_TRUE(t, s0 + second[i]->size <= f0 || f0 + first[j]->size <= s0);
        }
    }
}

static const struct ktest_case vmalloc_cases[] = {
    KTEST_CASE(vmalloc_areas_end_in_an_unmapped_guard_page),
    KTEST_CASE(the_search_cache_continues_resets_and_follows_frees),
    KTEST_CASE(lazy_release_purges_only_past_the_threshold),
    KTEST_CASE(a_full_window_purges_asks_the_notifiers_then_fails),
    KTEST_CASE(ioremap_areas_are_aligned_to_their_size),
    KTEST_CASE(vread_and_vwrite_follow_holes_areas_and_ioremap),
    KTEST_CASE(vmalloc_refuses_nothing_and_more_than_ram),
    KTEST_CASE(a_page_array_of_up_to_a_page_is_kmalloc_memory),
    KTEST_CASE(vfree_of_a_bad_address_only_warns),
    KTEST_CASE(vmap_maps_pages_it_does_not_own),
    KTEST_CASE(percpu_groups_keep_their_distances_from_the_top),
    KTEST_CASE(alloc_vm_area_builds_the_tables_and_lists_the_entries),
    KTEST_CASE(remap_vmalloc_range_refuses_before_touching_the_mapping),
    KTEST_CASE(remap_vmalloc_range_inserts_each_page),
    {},
};
KTEST_SUITE(vmalloc, vmalloc_cases);
