// The uncached pool of coherent DMA buffers, and the caching of mappings of
// the memory device.
#include "../../../../mm/tests/env.h"

#include <asm/pgtable.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/mm.h>

struct device;

extern "C" {
int orvn_map_coherent(struct device *dev, void *cac_va, size_t size, void **uncac_va, gfp_t gfp);
void orvn_unmap_coherent(void *uncac_va);
int __uncached_access(struct file *file, unsigned long addr);
extern pte_t *consistent_pte;

// Stand-ins for the slab allocator and the kernel page-table allocation,
// which this image does not carry: records from a small arena, tables from
// the page allocator.
static char arena[4096] __aligned(8);
static unsigned int arena_used;

void *__kmalloc(size_t size, gfp_t flags)
{
    size = (size + 7) & ~7u;
    if (arena_used + size > sizeof(arena))
        return nullptr;
    void *p = arena + arena_used;
    arena_used += size;
    return p;
}

// The library's copies allocate here too, so no slab code is pulled in.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return __kmalloc(size, flags);
}

void kfree(const void *p)
{
}

// The virtual-area code's radix tree reaches for its node cache; nothing
// in these suites inserts into it.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, slab_flags_t flags,
                                     void (*ctor)(void *))
{
    return nullptr;
}

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    return nullptr;
}

void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
}

// tmpfs's set-up, reachable from the system-call table, undoes its cache.
void kmem_cache_destroy(struct kmem_cache *cachep)
{
}

int __pte_alloc_kernel(pgd_t *pgd, unsigned long address)
{
    unsigned long table = get_zeroed_page(__GFP_NOWARN);
    if (!table)
        return 1;
    *pgd = table;
    return 0;
}
}

static void *buffer(unsigned int pages)
{
    return page_address(alloc_pages(__GFP_NOWARN, (unsigned int)get_order(pages * PAGE_SIZE)));
}

static void first_fit_in_the_pool(struct ktest *t)
{
    const struct mm_boot_options opts = {64u << 20, nullptr, false, false, false};
    mm_test_boot boot(opts);
    pagetable_init();
    // The pool's table, as its init call sets it up.
    pgd_t *pgd = pgd_offset_k(0xff400000);
    KTEST_ASSERT_EQ(t, __pte_alloc_kernel(pgd, 0xff400000), 0);
    consistent_pte = pte_offset(pgd, 0xff400000);

    void *a = nullptr, *b = nullptr, *c = nullptr;
    void *ca = buffer(2), *cb = buffer(2), *cc = buffer(1);
    KTEST_ASSERT_EQ(t, orvn_map_coherent(nullptr, ca, 8192, &a, GFP_KERNEL), 0);
    KTEST_ASSERT_EQ(t, orvn_map_coherent(nullptr, cb, 8192, &b, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, (unsigned long)a, 0xff400000ul);
    KTEST_EXPECT_EQ(t, (unsigned long)b, 0xff402000ul);

    // Present, global, uncached entries of the buffer's own frames.
    pte_t pte = consistent_pte[1];
    KTEST_EXPECT_EQ(t, pte_pfn(pte), (unsigned long)(__pa(ca) >> PAGE_SHIFT) + 1);
    KTEST_EXPECT_EQ(t, pte & _CACHE_MASK, (unsigned long)_CACHE_UNCACHED);
    KTEST_EXPECT_EQ(t, pte & ~(_PFN_MASK | _CACHE_MASK), (unsigned long)_PAGE_KERNEL_BITS);

    // The first gap is reused.
    orvn_unmap_coherent(a);
    KTEST_EXPECT_TRUE(t, pte_none(consistent_pte[0]));
    KTEST_ASSERT_EQ(t, orvn_map_coherent(nullptr, cc, 4096, &c, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, (unsigned long)c, 0xff400000ul);

    // More than the pool holds, and an address it never gave out.
    void *big;
    KTEST_EXPECT_EQ(t, orvn_map_coherent(nullptr, cc, (4u << 20) + 4096, &big, GFP_KERNEL), -EINVAL);
    mm_log_clear();
    orvn_unmap_coherent((void *)0xff7ff000);
    KTEST_EXPECT_TRUE(t, mm_log_contains("orvn_unmap_coherent: invalid VA ff7ff000\n") ||
                             mm_log_contains("orvn_unmap_coherent: invalid VA 0xff7ff000\n"));
}

static void memory_device_caching(struct ktest *t)
{
    static const struct {
        unsigned int f_flags;
        unsigned long addr;
        int uncached;
    } cases[] = {
        {0, 0x00100000, 0}, {0x0010, 0x00100000, 1}, {0x4010, 0x00100000, 1},
        {0, 0x10406800, 1}, {0, 0x1fffffff, 1},      {0, 0x20000000, 0},
        {0, 0x9fffffff, 0}, {0, 0xa0000000, 1},
    };
    for (const auto &c : cases) {
        struct file f = {};
        f.f_flags = c.f_flags;
        KTEST_EXPECT_EQ(t, __uncached_access(&f, c.addr), c.uncached);
    }
}

static const struct ktest_case coherent_cases[] = {
    KTEST_CASE(first_fit_in_the_pool),
    KTEST_CASE(memory_device_caching),
    {},
};
KTEST_SUITE(coherent_pool, coherent_cases);
