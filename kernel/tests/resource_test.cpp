// The resource tree: conflicts and nesting, insertion above and below,
// allocation of free space, busy regions with their muxed waits, the
// memory-tree questions, the boot options and the /proc lines.
#include <karvo/errno.h>
#include <karvo/ioport.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/wait.h>
#include <bare/thread.h>

// reserve_setup is declared here with C linkage so the test can call the boot option handler
// directly.
extern "C" int reserve_setup(char *str);

namespace {

// Stands in for the general allocator: zeroed records from a small pool.
alignas(8) char pool[64 * sizeof(struct resource)];
// Bump offset into pool. kfree never gives space back and nothing resets this, so all cases share
// the 64 records.
size_t pool_used;

// Builds a record that is not in any tree; its parent, child and sibling links start out null.
struct resource res(resource_size_t start, resource_size_t end, const char *name,
                    unsigned long flags = IORESOURCE_MEM)
{
    struct resource r = {};
    r.start = start;
    r.end = end;
    r.name = name;
    r.flags = flags;
    return r;
}

struct resource mem_root(resource_size_t end = 0xffff)
{
    return res(0, end, "root", IORESOURCE_MEM);
}

} // namespace

// Rounds the size up to a multiple of 8, for example 13 to 16. It returns null once the pool would
// overflow and zeroes what it hands out.
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
    size = (size + 7) & ~(size_t)7;
    if (pool_used + size > sizeof(pool))
        return nullptr;
    void *p = pool + pool_used;
    pool_used += size;
    memset(p, 0, size);
    return p;
}
// The copies the library makes allocate through here: with it the image
// carries no slab allocator at all.
extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return __kmalloc(size, flags);
}
extern "C" void kfree(const void *) {}

static void conflicts_name_what_is_in_the_way(struct ktest *t)
{
    bare_thread th;
    struct resource root = mem_root();
    struct resource a = res(0x1800, 0x27ff, "a"), b = res(0x1000, 0x1fff, "b");
    KTEST_ASSERT_EQ(t, request_resource(&root, &a), 0);
    // b (0x1000-0x1fff) overlaps a (0x1800-0x27ff). The conflict call names a, and
    // request_resource reports -EBUSY.
    KTEST_EXPECT_EQ(t, request_resource_conflict(&root, &b), &a);
    KTEST_EXPECT_EQ(t, request_resource(&root, &b), -EBUSY);

    struct resource backwards = res(0x3000, 0x2fff, "backwards"), outside = res(0xff00, 0x10000, "outside");
    // A record whose start is after its end, or which reaches past the root's 0xffff, conflicts
    // with the root itself.
    KTEST_EXPECT_EQ(t, request_resource_conflict(&root, &backwards), &root);
    KTEST_EXPECT_EQ(t, request_resource_conflict(&root, &outside), &root);

    // Children stay in address order.
    struct resource low = res(0x100, 0x1ff, "low"), high = res(0x8000, 0x8fff, "high");
    request_resource(&root, &high);
    request_resource(&root, &low);
    KTEST_EXPECT_EQ(t, root.child, &low);
    KTEST_EXPECT_EQ(t, low.sibling, &a);
    KTEST_EXPECT_EQ(t, a.sibling, &high);
    // lookup_resource matches only an exact start: 0x1800 finds a, while 0x1801, inside a, finds
    // nothing.
    KTEST_EXPECT_EQ(t, lookup_resource(&root, 0x1800), &a);
    KTEST_EXPECT_NULL(t, lookup_resource(&root, 0x1801));

    KTEST_EXPECT_EQ(t, release_resource(&a), 0);
    KTEST_EXPECT_EQ(t, low.sibling, &high);
    // Release clears the parent link, so releasing the same record again gives -EINVAL.
    KTEST_EXPECT_NULL(t, a.parent);
    KTEST_EXPECT_EQ(t, release_resource(&a), -EINVAL);
}

static void insertion_goes_above_and_below(struct ktest *t)
{
    bare_thread th;
    struct resource root = mem_root();
    struct resource c1 = res(0x100, 0x1ff, "c1"), c2 = res(0x300, 0x3ff, "c2");
    request_resource(&root, &c1);
    request_resource(&root, &c2);

    // A partial overlap is refused and named.
    struct resource partial = res(0x180, 0x2ff, "partial");
    // partial overlaps c1 at 0x180-0x1ff without containing it, so the insert refuses and names
    // c1.
    KTEST_EXPECT_EQ(t, insert_resource_conflict(&root, &partial), &c1);

    struct resource big = res(0, 0xffff, "big");
    // big spans all of root, so it goes in directly under root and takes c1 and c2 as its own
    // children.
    KTEST_ASSERT_EQ(t, insert_resource(&root, &big), 0);
    KTEST_EXPECT_EQ(t, root.child, &big);
    KTEST_EXPECT_EQ(t, big.child, &c1);
    KTEST_EXPECT_EQ(t, c1.parent, &big);
    KTEST_EXPECT_EQ(t, c2.parent, &big);
    KTEST_EXPECT_NULL(t, big.sibling);

    // Inside an existing record, and around one of its children.
    struct resource mid = res(0x100, 0x2ff, "mid");
    // mid is given to root but goes down into big, which contains it. It adopts c1 (0x100-0x1ff),
    // while c2 stays a sibling.
    KTEST_ASSERT_EQ(t, insert_resource(&root, &mid), 0);
    KTEST_EXPECT_EQ(t, mid.parent, &big);
    KTEST_EXPECT_EQ(t, mid.child, &c1);
    KTEST_EXPECT_EQ(t, mid.sibling, &c2);

    // Removing it gives its children back to its parent.
    KTEST_EXPECT_EQ(t, remove_resource(&mid), 0);
    KTEST_EXPECT_EQ(t, big.child, &c1);
    KTEST_EXPECT_EQ(t, c1.parent, &big);
    KTEST_EXPECT_EQ(t, c1.sibling, &c2);

    // Expanding to fit swallows what it overlaps.
    struct resource root2 = mem_root();
    struct resource x = res(0x100, 0x1ff, "x"), grow = res(0x180, 0x2ff, "grow");
    request_resource(&root2, &x);
    // grow (0x180-0x2ff) only partly covers x (0x100-0x1ff). Its start is moved down to 0x100 so x
    // fits beneath it.
    insert_resource_expand_to_fit(&root2, &grow);
    KTEST_EXPECT_EQ(t, grow.start, 0x100u);
    KTEST_EXPECT_EQ(t, grow.end, 0x2ffu);
    KTEST_EXPECT_EQ(t, grow.child, &x);
}

static void adjusting_respects_parent_siblings_and_children(struct ktest *t)
{
    bare_thread th;
    struct resource root = mem_root();
    struct resource a = res(0x100, 0x1ff, "a"), b = res(0x400, 0x4ff, "b"), c = res(0x800, 0x8ff, "c");
    struct resource child = res(0x420, 0x43f, "child");
    request_resource(&root, &a);
    request_resource(&root, &b);
    request_resource(&root, &c);
    request_resource(&b, &child);
    KTEST_EXPECT_EQ(t, adjust_resource(&b, 0x300, 0x200), 0);
    KTEST_EXPECT_EQ(t, b.end, 0x4ffu);
    // The calls take (start, size). 0x1ff-0x2fe touches a at 0x1ff, 0x400-0x800 reaches c at
    // 0x800, 0x430-0x46f leaves child's 0x420 outside, and 0xff00-0x100ff passes root's end. None
    // of these moves b.
    KTEST_EXPECT_EQ(t, adjust_resource(&b, 0x1ff, 0x100), -EBUSY);  // into a
    KTEST_EXPECT_EQ(t, adjust_resource(&b, 0x400, 0x401), -EBUSY);  // into c
    KTEST_EXPECT_EQ(t, adjust_resource(&b, 0x430, 0x40), -EBUSY);   // loses the child
    KTEST_EXPECT_EQ(t, adjust_resource(&c, 0xff00, 0x200), -EBUSY); // out of the parent
    KTEST_EXPECT_EQ(t, b.start, 0x300u);
}

static void allocation_finds_aligned_free_space(struct ktest *t)
{
    bare_thread th;
    struct resource root = mem_root(0xfff);
    struct resource head = res(0, 0x7f, "head"), n = res(0, 0, "new");
    request_resource(&root, &head);
    // head holds 0-0x7f, so the first free start aligned to 0x100 is 0x100, giving 0x100-0x1ff.
    KTEST_ASSERT_EQ(t, allocate_resource(&root, &n, 0x100, 0, 0xfff, 0x100, nullptr, nullptr), 0);
    KTEST_EXPECT_EQ(t, n.start, 0x100u);
    KTEST_EXPECT_EQ(t, n.end, 0x1ffu);
    KTEST_EXPECT_EQ(t, n.parent, &root);

    // No room of that size within the limits.
    struct resource m = res(0, 0, "m");
    // With alignment 0x80 and a limit of 0x17f, the only places are 0 (head) and 0x80-0x17f
    // (overlapping n), so the call gives -EBUSY.
    KTEST_EXPECT_EQ(t, allocate_resource(&root, &m, 0x100, 0, 0x17f, 0x80, nullptr, nullptr), -EBUSY);

    // Re-allocating a placed record moves it, counting its old place as free.
    KTEST_ASSERT_EQ(t, allocate_resource(&root, &n, 0x200, 0, 0xfff, 0x100, nullptr, nullptr), 0);
    KTEST_EXPECT_EQ(t, n.start, 0x100u);
    KTEST_EXPECT_EQ(t, n.end, 0x2ffu);

    struct resource sz = res(0, 0xff, "sz", IORESOURCE_MEM | IORESOURCE_SIZEALIGN);
    struct resource st = res(0x40, 0xff, "st", IORESOURCE_MEM | IORESOURCE_STARTALIGN);
    // SIZEALIGN aligns to the size (0x100) and STARTALIGN to the start (0x40). Without either flag
    // the alignment is 0.
    KTEST_EXPECT_EQ(t, resource_alignment(&sz), 0x100u);
    KTEST_EXPECT_EQ(t, resource_alignment(&st), 0x40u);
    KTEST_EXPECT_EQ(t, resource_alignment(&root), 0u);
}

static void busy_regions_nest_in_containers(struct ktest *t)
{
    bare_thread th;
    struct resource root = mem_root();
    struct resource ram = res(0x1000, 0x8fff, "System RAM", IORESOURCE_MEM | IORESOURCE_SYSRAM);
    request_resource(&root, &ram);

    // ram is not busy, so the region nests inside it and takes ram's flags with BUSY added.
    struct resource *r = __request_region(&root, 0x2000, 0x100, "drv", 0);
    KTEST_ASSERT_NOT_NULL(t, r);
    KTEST_EXPECT_EQ(t, r->parent, &ram);
    KTEST_EXPECT_EQ(t, r->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_SYSRAM | IORESOURCE_BUSY));
    // 0x2080-0x217f overlaps the busy drv region, so the request fails.
    KTEST_EXPECT_NULL(t, __request_region(&root, 0x2080, 0x100, "other", 0));

    __release_region(&root, 0x2000, 0x100);
    KTEST_EXPECT_NULL(t, ram.child);
    // A freed record is reused.
    struct resource *again = __request_region(&root, 0x3000, 0x10, "again", 0);
    KTEST_EXPECT_EQ(t, again, r);
}

// Shared between the muxed test and the schedule and wake hooks below: the region to release, and
// counts of sleeps and wakes.
struct muxed_holder {
    struct resource *root;
    resource_size_t start;
    int sleeps;
    int wakes;
};
static muxed_holder holder;

// The scheduler: a sleeping muxed request lets the holder run, who releases.
extern "C" void schedule(void)
{
    if (holder.sleeps++ == 0)
        __release_region(holder.root, holder.start, 0x10);
}
// Counts wake-ups; releasing a muxed region is expected to cause one.
extern "C" void __wake_up(struct wait_queue_head *, unsigned int, int, void *)
{
    holder.wakes++;
}
// These link and unlink the wait entry for real, so the request's wait queue handling works on
// real list nodes.
extern "C" void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *e)
{
    list_add(&e->node, &q->waiters);
}
extern "C" void remove_wait_queue(struct wait_queue_head *, struct wait_queue_entry *e)
{
    list_del_init(&e->node);
}

static void muxed_requests_wait_for_each_other(struct ktest *t)
{
    bare_thread th;
    long state = 0;
    // A waiting request sets the task state, so the thread's task pointer is aimed at a local
    // long.
    th.ti()->task = reinterpret_cast<struct task_struct *>(&state);
    struct resource root = mem_root();
    struct resource *first = __request_region(&root, 0x200, 0x10, "first", IORESOURCE_MUXED);
    KTEST_ASSERT_NOT_NULL(t, first);
    // Set only after first is held, so the hook releases exactly first's 0x200-0x20f.
    holder = {&root, 0x200, 0, 0};
    // second finds first busy and muxed, so it sleeps once. The hook releases first and wakes it,
    // and second then takes the region.
    struct resource *second = __request_region(&root, 0x200, 0x10, "second", IORESOURCE_MUXED);
    KTEST_ASSERT_NOT_NULL(t, second);
    KTEST_EXPECT_EQ(t, holder.sleeps, 1);
    KTEST_EXPECT_EQ(t, holder.wakes, 1);
    KTEST_EXPECT_STREQ(t, second->name, "second");
    KTEST_EXPECT_EQ(t, root.child, second);
    // A request that is not muxed does not wait.
    KTEST_EXPECT_NULL(t, __request_region(&root, 0x200, 0x10, "third", 0));
    KTEST_EXPECT_EQ(t, holder.sleeps, 1);
}

static void release_child_resources_detaches_the_subtree(struct ktest *t)
{
    bare_thread th;
    struct resource root = mem_root();
    struct resource p = res(0x1000, 0x1fff, "p"), c = res(0x1100, 0x11ff, "c"), g = res(0x1180, 0x118f, "g");
    request_resource(&root, &p);
    request_resource(&p, &c);
    request_resource(&c, &g);
    // The whole subtree is detached. Each released record is moved to start at 0 with its size
    // kept: c goes from 0x1100-0x11ff to 0-0xff, and g to 0-0xf.
    release_child_resources(&p);
    KTEST_EXPECT_NULL(t, p.child);
    KTEST_EXPECT_NULL(t, c.parent);
    KTEST_EXPECT_NULL(t, g.parent);
    KTEST_EXPECT_EQ(t, c.start, 0u);
    KTEST_EXPECT_EQ(t, c.end, 0xffu);
    KTEST_EXPECT_EQ(t, g.end, 0xfu);
}

// v[0] counts ranges, and v[1] adds up their inclusive byte lengths.
static int count_ranges(u64 start, u64 end, void *arg)
{
    auto *v = static_cast<u64 *>(arg);
    v[0]++;
    v[1] += end - start + 1;
    return 0;
}

// v[0] keeps the last pfn reported, and v[1] adds up the page counts.
static int count_pages(unsigned long pfn, unsigned long n, void *arg)
{
    auto *v = static_cast<unsigned long *>(arg);
    v[0] = pfn;
    v[1] += n;
    return 0;
}

static void memory_tree_questions(struct ktest *t)
{
    bare_thread th;
    struct resource ram = res(0x10000000, 0x1fffffff, "System RAM",
                              IORESOURCE_MEM | IORESOURCE_SYSRAM | IORESOURCE_BUSY);
    struct resource dev = res(0x20000000, 0x200fffff, "dev", IORESOURCE_MEM);
    KTEST_ASSERT_EQ(t, request_resource(&iomem_resource, &ram), 0);
    KTEST_ASSERT_EQ(t, request_resource(&iomem_resource, &dev), 0);

    unsigned long sysram = IORESOURCE_MEM | IORESOURCE_SYSRAM;
    // 0x1ff00000 plus 0x200000 runs past the end of RAM into dev, which is mixed. The next span
    // lies inside RAM, while the last two lie in dev and in unclaimed space.
    KTEST_EXPECT_EQ(t, region_intersects(0x1ff00000, 0x200000, sysram, IORES_DESC_NONE), REGION_MIXED);
    KTEST_EXPECT_EQ(t, region_intersects(0x10001000, 0x1000, sysram, IORES_DESC_NONE), REGION_INTERSECTS);
    KTEST_EXPECT_EQ(t, region_intersects(0x20001000, 0x1000, sysram, IORES_DESC_NONE), REGION_DISJOINT);
    KTEST_EXPECT_EQ(t, region_intersects(0x30000000, 0x1000, sysram, IORES_DESC_NONE), REGION_DISJOINT);

    u64 seen[2] = {};
    // Clipped to the part inside RAM, 0x1fff0000-0x1fffffff, this gives one range of 0x10000
    // bytes.
    walk_system_ram_res(0x1fff0000, 0x2fffffff, seen, count_ranges);
    KTEST_EXPECT_EQ(t, seen[0], 1ull);
    KTEST_EXPECT_EQ(t, seen[1], 0x10000ull);

    // Only whole pages inside RAM count.
    unsigned long pages[2] = {};
    // Of the four pages from pfn 0x1ffff, only that first one lies inside RAM.
    walk_system_ram_range(0x1ffff, 4, pages, count_pages);
    KTEST_EXPECT_EQ(t, pages[0], 0x1fffful);
    KTEST_EXPECT_EQ(t, pages[1], 1ul);

    // A mapping across the end of a record that is not busy is suspicious.
    KTEST_EXPECT_EQ(t, iomem_map_sanity_check(0x200ff000, 0x2000), -1);
    KTEST_EXPECT_EQ(t, iomem_map_sanity_check(0x20000000, 0x1000), 0);
    KTEST_EXPECT_EQ(t, iomem_map_sanity_check(0x1ffff000, 0x2000), -1);

    KTEST_EXPECT_EQ(t, iomem_is_exclusive(0x20000000), 0);

    release_resource(&dev);
    release_resource(&ram);
}

static void proc_lines_indent_pad_and_hide(struct ktest *t)
{
    bare_thread th;
    struct resource root = res(0, 0xffffffff, "PCI mem");
    struct resource ram = res(0, 0x0fffffff, "System RAM"), code = res(0x1000, 0xfffff, "Kernel code");
    request_resource(&root, &ram);
    request_resource(&ram, &code);
    char buf[128];
    // With true the real addresses are printed; with false they print as zeros. Each level of
    // nesting adds two blanks of indent.
    resource_format_line(buf, sizeof(buf), &root, &ram, true);
    KTEST_EXPECT_STREQ(t, buf, "00000000-0fffffff : System RAM\n");
    resource_format_line(buf, sizeof(buf), &root, &code, true);
    KTEST_EXPECT_STREQ(t, buf, "  00001000-000fffff : Kernel code\n");
    resource_format_line(buf, sizeof(buf), &root, &code, false);
    KTEST_EXPECT_STREQ(t, buf, "  00000000-00000000 : Kernel code\n");

    // The walk is depth first: root's child ram, then ram's child code, then nothing.
    KTEST_EXPECT_EQ(t, resource_walk_next(&root, nullptr), &ram);
    KTEST_EXPECT_EQ(t, resource_walk_next(&root, &ram), &code);
    KTEST_EXPECT_NULL(t, resource_walk_next(&root, &code));

    // Ports get four digits; depth stops at five levels (ten blanks).
    struct resource io_root = res(0, 0xffff, "PCI IO", IORESOURCE_IO);
    // Seven nested port records, each narrower than its parent (0x100+i to 0x1ff-i). The seventh
    // is still indented only ten blanks.
    struct resource chain[7];
    struct resource *parent = &io_root;
    for (int i = 0; i < 7; i++) {
        chain[i] = res(0x100 + i, 0x1ff - i, "lvl", IORESOURCE_IO);
        request_resource(parent, &chain[i]);
        parent = &chain[i];
    }
    resource_format_line(buf, sizeof(buf), &io_root, &chain[0], true);
    KTEST_EXPECT_STREQ(t, buf, "0100-01ff : lvl\n");
    resource_format_line(buf, sizeof(buf), &io_root, &chain[6], true);
    KTEST_EXPECT_STREQ(t, buf, "          0106-01f9 : lvl\n");
    struct resource unnamed = res(0x10, 0x1f, nullptr, IORESOURCE_IO);
    request_resource(&io_root, &unnamed);
    resource_format_line(buf, sizeof(buf), &io_root, &unnamed, true);
    // A null name prints as <BAD>.
    KTEST_EXPECT_STREQ(t, buf, "0010-001f : <BAD>\n");
}

static void reserve_option_claims_ports_and_memory(struct ktest *t)
{
    bare_thread th;
    // The option holds start,size pairs: ports 0x300 for 8 (0x300-0x307) and memory 0x20000000 for
    // 0x1000.
    char opt[] = "0x300,8,0x20000000,0x1000";
    KTEST_EXPECT_EQ(t, reserve_setup(opt), 1);
    struct resource *port = lookup_resource(&ioport_resource, 0x300);
    struct resource *mem = lookup_resource(&iomem_resource, 0x20000000);
    KTEST_ASSERT_NOT_NULL(t, port);
    KTEST_ASSERT_NOT_NULL(t, mem);
    KTEST_EXPECT_EQ(t, port->end, 0x307u);
    KTEST_EXPECT_EQ(t, mem->end, 0x20000fffu);
    KTEST_EXPECT_STREQ(t, mem->name, "reserved");
    KTEST_EXPECT_TRUE(t, mem->flags & IORESOURCE_BUSY);
    // Released so the global trees are left as they were before this test.
    release_resource(port);
    release_resource(mem);
}

static const struct ktest_case resource_cases[] = {
    KTEST_CASE(conflicts_name_what_is_in_the_way),
    KTEST_CASE(insertion_goes_above_and_below),
    KTEST_CASE(adjusting_respects_parent_siblings_and_children),
    KTEST_CASE(allocation_finds_aligned_free_space),
    KTEST_CASE(busy_regions_nest_in_containers),
    KTEST_CASE(muxed_requests_wait_for_each_other),
    KTEST_CASE(release_child_resources_detaches_the_subtree),
    KTEST_CASE(memory_tree_questions),
    KTEST_CASE(proc_lines_indent_pad_and_hide),
    KTEST_CASE(reserve_option_claims_ports_and_memory),
    {},
};
KTEST_SUITE(resource, resource_cases);
