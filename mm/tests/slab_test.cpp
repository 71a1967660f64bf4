// The slab allocator: the kmalloc classes and their names, alignment, slab
// sizing and placement, merging, destruction with objects left, the paths
// between the per-CPU arrays, the shared array and the slabs, zeroing,
// constructors, the slabinfo tunables and the grace period of RCU caches.
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>

#include "../slab.h"
#include "alloc_env.h"

// Walks slab_caches and returns the first cache whose name matches, or nullptr; a cache folded
// into another by merging is never found under its own name.
static struct kmem_cache *cache_named(const char *name)
{
    for (struct kmem_cache *s : list_entries(&slab_caches, &kmem_cache::link))
        if (!strcmp(s->name, name))
            return s;
    return nullptr;
}

// True while the cache record is still linked on slab_caches, which is how the tests tell whether
// a destroy removed it.
static bool cache_listed(struct kmem_cache *c)
{
    return list_holds(&slab_caches, &c->link);
}

// Goes to the head page so that an object in a slab of higher order maps to the same page as every
// other object of that slab.
static struct page *slab_of(const void *obj)
{
    return virt_to_head_page(obj);
}

// The tests rely on the slab code storing the owning cache in the head page's private_data.
static struct kmem_cache *slab_cache_of(const void *obj)
{
    return (struct kmem_cache *)slab_of(obj)->private_data;
}

// The slab keeps its count of allocated objects in _mapcount; a full 64-object slab reads 64 here.
static unsigned int slab_objects_taken(const void *obj)
{
    return (unsigned int)slab_of(obj)->_mapcount.counter;
}

static struct cpu_array *this_array(struct kmem_cache *c)
{
    return this_cpu_ptr(c->cpu_arrays);
}

// CF_POISON is accepted and dropped, and keeps a cache from being merged:
// the suites use it to get caches of their own.
static struct kmem_cache *own_cache(const char *name, size_t size, void (*ctor)(void *) = nullptr,
                                    slab_flags_t flags = 0)
{
    // Alignment 0 leaves the choice to calculate_alignment.
    return kmem_cache_create(name, size, 0, flags | CF_POISON, ctor);
}

static void kmalloc_serves_sizes_from_the_named_classes(struct ktest *t)
{
    // Every size up to 128 is served by the lowest class, which carries the name kmalloc-node;
    // from there each size goes to the next power of two, and one byte above the largest class
    // yields no cache.
    static const struct {
        size_t size;
        const char *name;
    } cases[] = {
        {1, "kmalloc-node"},     {64, "kmalloc-node"},       {128, "kmalloc-node"},
        {129, "kmalloc-256"},    {192, "kmalloc-256"},       {193, "kmalloc-256"},
        {257, "kmalloc-512"},    {4096, "kmalloc-4096"},     {4097, "kmalloc-8192"},
        {4194304, "kmalloc-4194304"}, {4194305, nullptr},
    };
    alloc_test_boot boot;

    for (const auto &c : cases) {
        // __GFP_NOWARN lets the oversized case fail without adding a warning.
        struct kmem_cache *s = kmalloc_slab(c.size, __GFP_NOWARN);
        if (!c.name) {
            KTEST_EXPECT_NULL(t, s);
            continue;
        }
        KTEST_ASSERT_NOT_NULL(t, s);
        KTEST_EXPECT_STREQ(t, s->name, c.name);
        KTEST_EXPECT_GE(t, (size_t)s->obj_size, c.size);
    }

    // Classes below KMALLOC_SHIFT_LOW stay unset; each class from there up has a slot of exactly 1
    // << i and the kmalloc minimum alignment.
    for (unsigned int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        if (i < KMALLOC_SHIFT_LOW) {
            KTEST_EXPECT_NULL(t, kmalloc_caches[i]);
            continue;
        }
        KTEST_ASSERT_NOT_NULL(t, kmalloc_caches[i]);
        KTEST_EXPECT_EQ(t, kmalloc_caches[i]->slot_size, 1u << i);
        KTEST_EXPECT_EQ(t, kmalloc_caches[i]->alignment, ARCH_KMALLOC_MINALIGN);
    }
    // Because the 128-byte class takes the name kmalloc-node, no cache is ever named after 64
    // bytes.
    KTEST_EXPECT_NULL(t, cache_named("kmalloc-64"));

    // Only the first oversized request that may warn does.
    unsigned int warnings = mm_warnings();
    KTEST_EXPECT_NULL(t, __kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL));
    KTEST_EXPECT_NULL(t, __kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL));
    // Two identical oversized requests, one warning.
    KTEST_EXPECT_EQ(t, mm_warnings() - warnings, 1u);

    void *p = kmalloc(64, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, p);
    // ksize reports the slot of the serving class, 128, not the 64 asked for.
    KTEST_EXPECT_EQ(t, ksize(p), 128u);
    KTEST_EXPECT_EQ(t, (unsigned long)p % ARCH_KMALLOC_MINALIGN, 0ul);
    KTEST_EXPECT_TRUE(t, slab_cache_of(p) == kmalloc_caches[KMALLOC_SHIFT_LOW]);
    kfree(p);
}

static void zero_sizes_and_reallocation(struct ktest *t)
{
    alloc_test_boot boot;

    // A zero-byte request gets ZERO_SIZE_PTR rather than null, and kfree, kzfree and ksize all
    // accept it, as kfree accepts null.
    KTEST_EXPECT_TRUE(t, __kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
    kzfree(ZERO_SIZE_PTR);
    KTEST_EXPECT_EQ(t, ksize(ZERO_SIZE_PTR), 0u);

    char *p = (char *)kmalloc(100, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, p);
    memset(p, 'p', 100);
    // Shrinking to 50 and growing to 128 both still fit the 128-byte slot, so krealloc hands back
    // the same pointer.
    KTEST_EXPECT_TRUE(t, krealloc(p, 50, GFP_KERNEL) == p);
    KTEST_EXPECT_TRUE(t, krealloc(p, 128, GFP_KERNEL) == p);

    // 300 bytes no longer fits, so the data moves to a 512-byte object and the first 100 bytes
    // come along.
    char *q = (char *)krealloc(p, 300, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, q);
    KTEST_EXPECT_TRUE(t, q != p);
    KTEST_EXPECT_EQ(t, ksize(q), 512u);
    for (int i = 0; i < 100; i++)
        KTEST_ASSERT_EQ(t, q[i], 'p');

    // __krealloc keeps the old object.
    char *r = (char *)__krealloc(q, 1000, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, r);
    // q is still readable after __krealloc and stays the caller's to free, hence the kfree below.
    KTEST_EXPECT_EQ(t, q[0], 'p');
    kfree(q);

    // Reallocating to zero frees r and returns ZERO_SIZE_PTR.
    KTEST_EXPECT_TRUE(t, krealloc(r, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

static void alignment_follows_flags_and_sizes(struct ktest *t)
{
    // The table expects CF_HWALIGN to halve a line-sized alignment while the object fits in half
    // of it (8 bytes get 8, 20 get 32, 100 get 64), a larger requested alignment to win (128), and
    // otherwise a floor of 8 that 6 rises to while 12 stays 12.
    static const struct {
        slab_flags_t flags;
        unsigned long align, size, want;
    } cases[] = {
        {CF_HWALIGN, 0, 8, 8},    {CF_HWALIGN, 0, 20, 32}, {CF_HWALIGN, 0, 100, 64}, {0, 0, 124, 8},
        {0, 6, 40, 8},            {0, 12, 40, 12},         {CF_HWALIGN, 128, 8, 128},
    };
    alloc_test_boot boot;

    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, calculate_alignment(c.flags, c.align, c.size), c.want);

    // A 40-byte object aligned to 32 is rounded up to a 64-byte slot, so every object lands on a
    // 32-byte boundary.
    struct kmem_cache *s = kmem_cache_create("aligned40", 40, 32, 0, nullptr);
    KTEST_ASSERT_NOT_NULL(t, s);
    KTEST_EXPECT_EQ(t, s->slot_size, 64u);
    void *objs[10];
    for (auto &o : objs) {
        o = kmem_cache_alloc(s, GFP_KERNEL);
        KTEST_ASSERT_NOT_NULL(t, o);
        KTEST_EXPECT_EQ(t, (unsigned long)o % 32, 0ul);
    }
    for (auto o : objs)
        kmem_cache_free(s, o);
}

// Writes 64 bytes, so it is only given to caches whose objects are at least that large.
static void ctor_fill(void *obj)
{
    memset(obj, 0xc5, 64);
}

static void sizing_chooses_placement_order_and_arrays(struct ktest *t)
{
    // The 5000-byte rows show the search: order 1 holds one object and wastes 3192 bytes, more
    // than 8192/8, so the plain cache goes on to order 2, three objects wasting 1384 of 16384.
    // Colours in those rows come to the leftover divided by 64 (21 and 49). A constructor costs
    // the 64-byte cache CF_OBJ_INDEX and one object per page (63, not 64). Limits, batches and
    // sharing fall with object size, sharing stopping above a page.
    static const struct {
        const char *name;
        size_t size;
        bool ctor;
        slab_flags_t flags;
        slab_flags_t placement;
        unsigned int slot, per_slab, order, colours, limit, batch, shared;
    } cases[] = {
        {"objs4096", 4096, false, 0, CF_OBJ_INDEX, 4096, 1, 0, 0, 24, 12, 8},
        {"objs8", 8, false, 0, 0, 16, 240, 0, 0, 120, 60, 8},
        {"objs64", 64, false, 0, CF_OBJ_INDEX, 64, 64, 0, 0, 120, 60, 8},
        {"ctor64", 64, true, 0, 0, 64, 63, 0, 0, 120, 60, 8},
        // Up to slab_max_order, an order is tried while more than an eighth
        // is wasted; reclaimable caches take the first order that fits.
        {"objs5000", 5000, false, 0, CF_OBJ_INDEX, 5000, 3, 2, 21, 8, 4, 0},
        {"recl5000", 5000, false, CF_RECLAIMABLE, CF_OBJ_INDEX, 5000, 1, 1, 49, 8, 4, 0},
        {"objs300k", 300000, false, 0, CF_OBJ_INDEX, 300000, 1, 7, 3504, 1, 1, 0},
    };
    alloc_test_boot boot;
    // Caps the order search at 3, yet the 300000-byte cache still gets order 7, the first whose
    // 524288 bytes hold one object.
    slab_max_order = 3;

    for (const auto &c : cases) {
        struct kmem_cache *s = own_cache(c.name, c.size, c.ctor ? ctor_fill : nullptr, c.flags);
        KTEST_ASSERT_NOT_NULL(t, s);
        KTEST_EXPECT_EQ(t, s->flags & (CF_OBJ_INDEX | CF_OFF_SLAB), c.placement);
        KTEST_EXPECT_EQ(t, s->flags & CF_POISON, 0u);
        KTEST_EXPECT_EQ(t, s->slot_size, c.slot);
        KTEST_EXPECT_EQ(t, s->objperslab, c.per_slab);
        KTEST_EXPECT_EQ(t, s->order, c.order);
        KTEST_EXPECT_EQ(t, s->colours, c.colours);
        KTEST_EXPECT_EQ(t, s->limit, c.limit);
        KTEST_EXPECT_EQ(t, s->batchcount, c.batch);
        KTEST_EXPECT_EQ(t, s->sharedfactor, c.shared);

        // Every slot of a slab is a distinct object of that slab.
        void *obj = kmem_cache_alloc(s, GFP_KERNEL);
        KTEST_ASSERT_NOT_NULL(t, obj);
        struct page *page = slab_of(obj);
        KTEST_EXPECT_TRUE(t, PageSlab(page));
        KTEST_EXPECT_TRUE(t, slab_cache_of(obj) == s);
        // The head page's compound order must match the order the cache chose.
        KTEST_EXPECT_EQ(t, compound_order(page), c.order);
        kmem_cache_free(s, obj);
    }
}

static void merging_folds_only_compatible_caches(struct ktest *t)
{
    alloc_test_boot boot;
    // A plain 124-byte cache fits the 128-byte class, so creating one returns that class with one
    // more user and lists nothing under the new name.
    struct kmem_cache *node_class = kmalloc_caches[KMALLOC_SHIFT_LOW];
    int users = node_class->users;

    struct kmem_cache *m124 = kmem_cache_create("m124", 124, 0, 0, nullptr);
    KTEST_EXPECT_TRUE(t, m124 == node_class);
    KTEST_EXPECT_EQ(t, node_class->users, users + 1);
    KTEST_EXPECT_NULL(t, cache_named("m124"));

    static const struct {
        const char *name;
        slab_flags_t flags;
        bool ctor;
    } separate[] = {
        {"mctor", 0, true}, {"mrcu", CF_RCU_FREE, false}, {"mpoison", CF_POISON, false},
        {"mdma", CF_DMA, false}, {"mnoleak", CF_NOLEAKTRACE, false},
    };
    // Each of a constructor, CF_RCU_FREE, CF_POISON, CF_DMA and CF_NOLEAKTRACE keeps a 124-byte
    // cache from folding into the class, so each gets its own record under its own name.
    for (const auto &c : separate) {
        struct kmem_cache *s = kmem_cache_create(c.name, 124, 0, c.flags, c.ctor ? ctor_fill : nullptr);
        KTEST_ASSERT_NOT_NULL(t, s);
        KTEST_EXPECT_TRUE(t, s != node_class);
        KTEST_EXPECT_STREQ(t, s->name, c.name);
    }
    // CF_DMA carries through to the GFP flags used for the cache's pages.
    KTEST_EXPECT_NE(t, cache_named("mdma")->page_gfp & GFP_DMA, 0u);

    // An RCU cache never takes an alias: the plain one after it gets a
    // record, which a third then shares.
    struct kmem_cache *rcu100 = kmem_cache_create("rcu100", 100, 0, CF_RCU_FREE, nullptr);
    struct kmem_cache *a100 = kmem_cache_create("a100", 100, 0, 0, nullptr);
    struct kmem_cache *b100 = kmem_cache_create("b100", 100, 0, 0, nullptr);
    KTEST_ASSERT_TRUE(t, rcu100 && a100);
    KTEST_EXPECT_TRUE(t, a100 != rcu100);
    // 100 bytes round up to a 104-byte slot at the 8-byte minimum alignment.
    KTEST_EXPECT_EQ(t, a100->slot_size, 104u);
    KTEST_EXPECT_TRUE(t, b100 == a100);

    // Each destroy of a merged cache drops one user; the last removes it.
    kmem_cache_destroy(b100);
    // a100 outlives b100's destroy because a user is still left.
    KTEST_EXPECT_TRUE(t, cache_listed(a100));
    kmem_cache_destroy(a100);
    KTEST_EXPECT_NULL(t, cache_named("a100"));
    kmem_cache_destroy(m124);
    KTEST_EXPECT_EQ(t, node_class->users, users);

    // A flag outside the permitted set is refused.
    unsigned int dumps = alloc_stack_dumps();
    // The refused create returns null, logs the cache name with the error and dumps the stack
    // once.
    KTEST_EXPECT_NULL(t, kmem_cache_create("mbad", 64, 0, 0x1, nullptr));
    KTEST_EXPECT_TRUE(t, mm_log_contains("kmem_cache_create(mbad) failed with error -22\n"));
    KTEST_EXPECT_EQ(t, alloc_stack_dumps(), dumps + 1);
}

static void destroying_a_cache_with_objects_reports_and_keeps_it(struct ktest *t)
{
    alloc_test_boot boot;
    struct zone *zone = normal_zone();
    // The fresh 200-byte cache's first allocation adds exactly one page to this counter, and
    // destroying it once empty takes that page back off.
    unsigned long slab_pages = zone_page_state_snapshot(zone, NR_SLAB_UNRECLAIMABLE);

    struct kmem_cache *idle = own_cache("idle", 200);
    void *o = kmem_cache_alloc(idle, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, o);
    KTEST_EXPECT_EQ(t, zone_page_state_snapshot(zone, NR_SLAB_UNRECLAIMABLE), slab_pages + 1);
    kmem_cache_free(idle, o);
    kmem_cache_destroy(idle);
    KTEST_EXPECT_FALSE(t, cache_listed(idle));
    KTEST_EXPECT_EQ(t, zone_page_state_snapshot(zone, NR_SLAB_UNRECLAIMABLE), slab_pages);

    struct kmem_cache *busy = own_cache("busy", 200);
    void *kept = kmem_cache_alloc(busy, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, kept);
    unsigned int dumps = alloc_stack_dumps();
    // With an object still taken, destroy only reports: it logs, dumps the stack once, leaves the
    // cache listed with no users, and the cache still serves allocations afterwards.
    kmem_cache_destroy(busy);
    KTEST_EXPECT_TRUE(t, mm_log_contains("kmem_cache_destroy busy: Slab cache still has objects\n"));
    KTEST_EXPECT_EQ(t, alloc_stack_dumps(), dumps + 1);
    KTEST_EXPECT_TRUE(t, cache_listed(busy));
    KTEST_EXPECT_EQ(t, busy->users, 0);

    void *more = kmem_cache_alloc(busy, GFP_KERNEL);
    KTEST_EXPECT_NOT_NULL(t, more);
    kmem_cache_free(busy, more);
    kmem_cache_free(busy, kept);
}

// With one-object arrays every second free reaches the slab.
static void an_index_in_an_object_survives_full_partial_full(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = own_cache("oi64", 64);
    KTEST_ASSERT_NOT_NULL(t, s);
    KTEST_ASSERT_TRUE(t, s->flags & CF_OBJ_INDEX);
    // Limit 1, batch 1 and no shared array. Freeing objs[10] fills the array; freeing objs[20]
    // pushes objs[10] to the slab, which turns partial. The next allocation takes objs[20] from
    // the array; the one after refills from the slab and gets objs[10], making the slab full
    // again.
    KTEST_ASSERT_EQ(t, do_tune_cpucache(s, 1, 1, 0, GFP_KERNEL), 0);

    void *objs[64];
    // Sixty-four 64-byte objects fill exactly one slab.
    for (auto &o : objs) {
        o = kmem_cache_alloc(s, GFP_KERNEL);
        KTEST_ASSERT_NOT_NULL(t, o);
    }
    struct page *page = slab_of(objs[0]);
    for (auto o : objs)
        KTEST_ASSERT_TRUE(t, slab_of(o) == page);
    KTEST_EXPECT_EQ(t, slab_objects_taken(objs[0]), 64u);
    // The slab's free-list head sits in page->index: zero while full, the address of the one free
    // object once objs[10] comes back.
    KTEST_EXPECT_EQ(t, page->index, 0ul);
    KTEST_EXPECT_TRUE(t, list_holds(&s->node_rec->full_list, &page->lru));

    kmem_cache_free(s, objs[10]);
    kmem_cache_free(s, objs[20]);
    KTEST_EXPECT_TRUE(t, list_holds(&s->node_rec->partial_list, &page->lru));
    KTEST_EXPECT_EQ(t, page->index, (unsigned long)objs[10]);
    KTEST_EXPECT_EQ(t, slab_objects_taken(objs[0]), 63u);

    void *again1 = kmem_cache_alloc(s, GFP_KERNEL);
    void *again2 = kmem_cache_alloc(s, GFP_KERNEL);
    KTEST_EXPECT_TRUE(t, again1 == objs[20]);
    KTEST_EXPECT_TRUE(t, again2 == objs[10]);
    KTEST_EXPECT_TRUE(t, list_holds(&s->node_rec->full_list, &page->lru));
    KTEST_EXPECT_EQ(t, page->index, 0ul);
}

static void an_idle_array_refills_at_most_sixteen(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = own_cache("refill", 200);
    KTEST_ASSERT_NOT_NULL(t, s);
    KTEST_ASSERT_EQ(t, s->batchcount, 60u);
    struct cpu_array *ac = this_array(s);

    // Slabs with one object kept in each, the rest free in the slabs.
    void *objs[80];
    struct page *kept[16];
    unsigned int nr_kept = 0;
    // Keeps one object in each of up to 16 slabs and frees the rest, so after shrink every
    // remaining free object lies in a slab that still has one taken.
    for (auto &o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    for (auto o : objs) {
        bool seen = false;
        for (unsigned int i = 0; i < nr_kept; i++)
            seen |= kept[i] == slab_of(o);
        if (!seen && nr_kept < 16)
            kept[nr_kept++] = slab_of(o);
        else
            kmem_cache_free(s, o);
    }
    // Shrink drains the arrays and reports 1 because slabs with objects in them remain.
    KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 1);
    KTEST_ASSERT_EQ(t, s->node_rec->nr_free_objects, (unsigned long)nr_kept * (s->objperslab - 1));
    // At least a full batch of 60 must be free in the slabs, or a refill could not reach 60.
    KTEST_ASSERT_GE(t, s->node_rec->nr_free_objects, 60ul);

    static const struct {
        unsigned int used;
        unsigned int refill;
    } cases[] = {{1, 60}, {0, 16}};
    // With used set to 1 the array refills a full batch of 60; with used cleared the refill stops
    // at 16. In each round one of the refilled objects is handed out, and the shrink puts the rest
    // back for the next round.
    for (const auto &c : cases) {
        unsigned long free_before = s->node_rec->nr_free_objects;
        ac->used = c.used;
        void *o = kmem_cache_alloc(s, GFP_KERNEL);
        KTEST_ASSERT_NOT_NULL(t, o);
        KTEST_EXPECT_EQ(t, ac->count, c.refill - 1);
        KTEST_EXPECT_EQ(t, s->node_rec->nr_free_objects, free_before - c.refill);
        kmem_cache_free(s, o);
        KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 1);
    }
}

static void a_full_array_spills_its_oldest_to_the_shared_array(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = own_cache("spill", 200);
    KTEST_ASSERT_NOT_NULL(t, s);
    struct cpu_array *ac = this_array(s);
    unsigned int limit = s->limit, batch = s->batchcount;

    // One more than the 120-object limit of a 200-byte cache; the shrink empties the array the
    // allocations refilled, so the frees start from zero.
    void *objs[121];
    for (auto &o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    (void)kmem_cache_shrink(s);
    KTEST_ASSERT_EQ(t, ac->count, 0u);

    // The first 120 frees fill the array. The 121st finds it full, moves the oldest batch of 60
    // (objs[0] to objs[59]) to the shared array, then adds objs[120], leaving 61. The shared
    // array's limit is sharedfactor times batch, 8 × 60 = 480.
    for (auto o : objs)
        kmem_cache_free(s, o);
    struct cpu_array *shared = s->node_rec->shared_array;
    KTEST_ASSERT_NOT_NULL(t, shared);
    KTEST_EXPECT_EQ(t, shared->limit, s->sharedfactor * batch);
    KTEST_EXPECT_EQ(t, shared->count, batch);
    KTEST_EXPECT_TRUE(t, shared->entries[0] == objs[0]);
    KTEST_EXPECT_TRUE(t, shared->entries[batch - 1] == objs[batch - 1]);
    KTEST_EXPECT_EQ(t, ac->count, limit - batch + 1);
    KTEST_EXPECT_TRUE(t, ac->entries[0] == objs[batch]);
    KTEST_EXPECT_TRUE(t, ac->entries[ac->count - 1] == objs[120]);

    // The newest is handed out first.
    KTEST_EXPECT_TRUE(t, kmem_cache_alloc(s, GFP_KERNEL) == objs[120]);
}

static void slabs_free_the_longest_go_back_first(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = own_cache("ceiling", 200);
    KTEST_ASSERT_NOT_NULL(t, s);
    // One-object arrays, so nearly every free reaches the slabs and the node's free count follows
    // them closely.
    KTEST_ASSERT_EQ(t, do_tune_cpucache(s, 1, 1, 0, GFP_KERNEL), 0);
    unsigned int per_slab = s->objperslab;
    // The ceiling is expected to be twice the batch of 1 plus one slab's worth of objects.
    KTEST_EXPECT_EQ(t, s->node_rec->free_ceiling, 2 * 1 + per_slab);

    // Room for three slabs; a 200-byte cache fits fewer than 64 objects per slab.
    void *objs[3 * 64];
    for (unsigned int i = 0; i < 3 * per_slab; i++)
        objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
    struct page *a = slab_of(objs[0]), *b = slab_of(objs[per_slab]), *c = slab_of(objs[2 * per_slab]);
    KTEST_ASSERT_TRUE(t, a != b && b != c && a != c);

    // Slab a is wholly free first; freeing b pushes the free objects past
    // the ceiling, and a goes back while b stays.
    for (unsigned int i = 0; i < 2 * per_slab; i++)
        kmem_cache_free(s, objs[i]);
    // Slab a no longer belongs to the allocator, while b stays and c still holds its taken
    // objects.
    KTEST_EXPECT_FALSE(t, PageSlab(a));
    KTEST_EXPECT_TRUE(t, PageSlab(b));
    KTEST_EXPECT_TRUE(t, slab_cache_of(objs[2 * per_slab]) == s);
    KTEST_EXPECT_LE(t, s->node_rec->nr_free_objects, (unsigned long)s->node_rec->free_ceiling);
}

static void zeroing_clears_the_object_not_the_slot(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = own_cache("zero100", 100);
    KTEST_ASSERT_NOT_NULL(t, s);
    KTEST_ASSERT_EQ(t, s->slot_size, 104u);

    unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, p);
    // Dirties the whole slot, including the four padding bytes past the 100-byte object.
    memset(p, 0xaa, s->slot_size);
    kmem_cache_free(s, p);

    // The object just freed is the newest in the array, so it comes back first. __GFP_ZERO then
    // clears only the 100 object bytes, leaving the padding at 0xaa.
    unsigned char *q = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL | __GFP_ZERO);
    KTEST_ASSERT_TRUE(t, q == p);
    for (int i = 0; i < 100; i++)
        KTEST_ASSERT_EQ(t, q[i], 0);
    for (int i = 100; i < 104; i++)
        KTEST_EXPECT_EQ(t, q[i], 0xaa);
}

// Counts calls to counting_ctor across the test; reset at the start of the test.
static int ctor_calls;

static void counting_ctor(void *obj)
{
    ctor_calls++;
    memset(obj, 0x5c, 64);
}

static void the_constructor_runs_for_every_slot_of_a_new_slab(struct ktest *t)
{
    alloc_test_boot boot;
    ctor_calls = 0;
    // The constructor keeps this cache from merging, and creating it runs the constructor on
    // nothing yet.
    struct kmem_cache *s = kmem_cache_create("ctor", 64, 0, 0, counting_ctor);
    KTEST_ASSERT_NOT_NULL(t, s);
    KTEST_EXPECT_EQ(t, ctor_calls, 0);

    unsigned char *o = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, o);
    // The first allocation builds a slab and runs the constructor once for each of its slots. The
    // second allocation comes from that same slab and adds no calls.
    KTEST_EXPECT_EQ(t, ctor_calls, (int)s->objperslab);
    for (int i = 0; i < 64; i++)
        KTEST_ASSERT_EQ(t, o[i], 0x5c);
    void *o2 = kmem_cache_alloc(s, GFP_KERNEL);
    KTEST_EXPECT_EQ(t, ctor_calls, (int)s->objperslab);
    kmem_cache_free(s, o2);
    kmem_cache_free(s, o);
}

static void slabinfo_writes_retune_or_refuse(struct ktest *t)
{
    static const struct {
        const char *text;
        // Zero fields and a batch above the limit are accepted, return the byte count and change
        // nothing; an unknown cache name or missing fields give -EINVAL. No case alters the limit
        // or the batch.
        long result; // 0: the byte count
    } cases[] = {
        {"kmalloc-256 0 0 0", 0},
        {"kmalloc-256 4 8 1", 0}, // batchcount above limit: ignored
        {"nosuchcache 1 1 0", -EINVAL},
        {"kmalloc-256", -EINVAL},
        {"kmalloc-256 1 2", -EINVAL},
    };
    alloc_test_boot boot;
    struct kmem_cache *s = cache_named("kmalloc-256");
    KTEST_ASSERT_NOT_NULL(t, s);
    unsigned int limit = s->limit, batch = s->batchcount;

    for (const auto &c : cases) {
        size_t len = strlen(c.text);
        KTEST_EXPECT_EQ(t, slabinfo_tune(c.text, len), c.result ? c.result : (long)len);
        KTEST_EXPECT_EQ(t, s->limit, limit);
        KTEST_EXPECT_EQ(t, s->batchcount, batch);
    }

    // A 129-byte write is refused, though it begins with a valid line.
    char longer[130];
    memset(longer, ' ', sizeof(longer));
    memcpy(longer, "kmalloc-256 10 5 2", 18);
    KTEST_EXPECT_EQ(t, slabinfo_tune(longer, 129), -EINVAL);

    // A valid write sets limit 10, batch 5 and shared factor 2. The CPU array takes the new limit,
    // and the shared array takes 2 × 5 = 10.
    KTEST_EXPECT_EQ(t, slabinfo_tune("kmalloc-256 10 5 2", 18), 18);
    KTEST_EXPECT_EQ(t, s->limit, 10u);
    KTEST_EXPECT_EQ(t, s->batchcount, 5u);
    KTEST_EXPECT_EQ(t, s->sharedfactor, 2u);
    KTEST_EXPECT_EQ(t, this_array(s)->limit, 10u);
    KTEST_EXPECT_EQ(t, s->node_rec->shared_array->limit, 10u);
}

static void slab_max_order_is_clamped(struct ktest *t)
{
    static const struct {
        const char *value;
        int order;
    } cases[] = {{"20", 10}, {"-1", 0}, {"2", 2}};
    alloc_test_boot boot;
    const struct obs_kernel_param *option = nullptr;

    // Finds the boot-option handler by scanning the __setup table; if the name appears more than
    // once, the last match is kept.
    for (const struct obs_kernel_param *k = __setup_start; k < __setup_end; k++)
        if (!strcmp(k->str, "slab_max_order="))
            option = k;
    KTEST_ASSERT_NOT_NULL(t, option);
    for (const auto &c : cases) {
        char value[8];
        // The handler gets a writable copy of the value.
        strlcpy(value, c.value, sizeof(value));
        // Out-of-range values are clamped rather than refused: 20 becomes 10 and -1 becomes 0.
        // Each call returns 1 and marks the order as set.
        KTEST_EXPECT_EQ(t, option->setup_func(value), 1);
        KTEST_EXPECT_EQ(t, slab_max_order, c.order);
        KTEST_EXPECT_TRUE(t, slab_max_order_set);
    }
}

static void bulk_calls_and_statistics(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = own_cache("bulk", 200);
    KTEST_ASSERT_NOT_NULL(t, s);

    void *p[40];
    KTEST_ASSERT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, 40, p), 40);
    for (int i = 0; i < 40; i++) {
        KTEST_ASSERT_TRUE(t, slab_cache_of(p[i]) == s);
        // Byte 199 is the last of the 200-byte object, so __GFP_ZERO covered all of it.
        KTEST_EXPECT_EQ(t, ((char *)p[i])[199], 0);
        for (int j = 0; j < i; j++)
            KTEST_ASSERT_TRUE(t, p[i] != p[j]);
    }

    struct slabinfo info;
    get_slabinfo(s, &info);
    KTEST_EXPECT_EQ(t, info.num_objs, info.num_slabs * s->objperslab);
    KTEST_EXPECT_GE(t, info.active_objs, 40ul);
    KTEST_EXPECT_LE(t, info.active_slabs, info.num_slabs);
    KTEST_EXPECT_EQ(t, info.objects_per_slab, s->objperslab);

    // With a null cache each object is still expected to go back to its own cache: afterwards
    // shrink reports 0 and no slabs remain.
    kmem_cache_free_bulk(nullptr, 40, p);
    KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
    get_slabinfo(s, &info);
    KTEST_EXPECT_EQ(t, info.num_slabs, 0ul);
}

static void rcu_caches_keep_their_slabs_until_a_grace_period(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = kmem_cache_create("rcu", 200, 0, CF_RCU_FREE, nullptr);
    KTEST_ASSERT_NOT_NULL(t, s);

    void *o = kmem_cache_alloc(s, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, o);
    struct page *page = slab_of(o);
    kmem_cache_free(s, o);
    // The cache holds no objects, so shrink reports 0 even though its slab is only queued for
    // freeing.
    KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);

    // Given back, yet still a slab of this cache for lockless readers.
    KTEST_EXPECT_EQ(t, alloc_rcu_pending(), 1u);
    KTEST_EXPECT_TRUE(t, PageSlab(page));
    KTEST_EXPECT_TRUE(t, slab_cache_of(o) == s);
    alloc_rcu_grace_period();
    KTEST_EXPECT_FALSE(t, PageSlab(page));

    // Destroying waits for the callbacks still queued.
    o = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_free(s, o);
    // Destroying runs the callbacks still queued, so none are pending and the cache is gone from
    // the list afterwards.
    kmem_cache_destroy(s);
    KTEST_EXPECT_EQ(t, alloc_rcu_pending(), 0u);
    KTEST_EXPECT_NULL(t, cache_named("rcu"));
}

// The empty entry ends the case list.
static const struct ktest_case slab_cases[] = {
    KTEST_CASE(kmalloc_serves_sizes_from_the_named_classes),
    KTEST_CASE(zero_sizes_and_reallocation),
    KTEST_CASE(alignment_follows_flags_and_sizes),
    KTEST_CASE(sizing_chooses_placement_order_and_arrays),
    KTEST_CASE(merging_folds_only_compatible_caches),
    KTEST_CASE(destroying_a_cache_with_objects_reports_and_keeps_it),
    KTEST_CASE(an_index_in_an_object_survives_full_partial_full),
    KTEST_CASE(an_idle_array_refills_at_most_sixteen),
    KTEST_CASE(a_full_array_spills_its_oldest_to_the_shared_array),
    KTEST_CASE(slabs_free_the_longest_go_back_first),
    KTEST_CASE(zeroing_clears_the_object_not_the_slot),
    KTEST_CASE(the_constructor_runs_for_every_slot_of_a_new_slab),
    KTEST_CASE(slabinfo_writes_retune_or_refuse),
    KTEST_CASE(slab_max_order_is_clamped),
    KTEST_CASE(bulk_calls_and_statistics),
    KTEST_CASE(rcu_caches_keep_their_slabs_until_a_grace_period),
    {},
};
// Registers the cases above as the slab suite.
KTEST_SUITE(slab, slab_cases);
