// Managed register mappings: a window mapped for a device goes when its
// driver unbinds, a resource of the wrong type or an already claimed region
// is refused with its message, and unmapping by hand takes the record.
// Bare only: the driver core's managed-resource list is a small stand-in
// here that keeps one device's records and releases them in reverse order,
// and the architecture's page-table mappings are stand-ins that count.
#ifdef KARVO_BARE
#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/io.h>
#include <karvo/ioport.h>
#include <karvo/ktest.h>
#include <karvo/list.h>
#include <karvo/stddef.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/stdarg.h>
#include <asm/pgtable-bits.h>

#include "lib_env.h"

namespace {

struct devres_record {
    struct list_head link;
    struct device *dev;
    dr_release_t release;
    alignas(8) unsigned char payload[];
};

struct list_head records = LIST_HEAD_INIT(records);
unsigned int releases;
unsigned int mapped, unmapped;
unsigned long map_flags;
const volatile void __iomem *last_unmapped;

struct devres_record *record_of(void *res)
{
    return (struct devres_record *)((unsigned char *)res - offsetof(struct devres_record, payload));
}

unsigned int records_of(struct device *dev)
{
    unsigned int n = 0;
    for (struct list_head *p = records.next; p != &records; p = p->next)
        n += container_of(p, struct devres_record, link)->dev == dev;
    return n;
}

// What the driver core does at unbind: every record's release, newest first.
void unbind(struct device *dev)
{
    while (records.prev != &records) {
        struct devres_record *r = container_of(records.prev, struct devres_record, link);
        list_del(&r->link);
        r->release(dev, r->payload);
        releases++;
        kfree(r);
    }
}

struct region_record {
    struct resource *parent;
    resource_size_t start, n;
};

void region_release(struct device *, void *res)
{
    struct region_record *r = (struct region_record *)res;
    __release_region(r->parent, r->start, r->n);
}

int region_match(struct device *, void *res, void *data)
{
    struct region_record *r = (struct region_record *)res, *m = (struct region_record *)data;
    return r->parent == m->parent && r->start == m->start && r->n == m->n;
}

} // namespace

extern "C" {

// Everything below 0x10000000 is RAM on this board and never remapped.
void __iomem *__ioremap(phys_addr_t phys_addr, phys_addr_t size, unsigned long flags)
{
    if (phys_addr < 0x10000000)
        return nullptr;
    mapped++;
    map_flags = flags;
    return (void __iomem *)(0xc0000000UL + (phys_addr & 0x0fffffffUL));
}

void __iounmap(const volatile void __iomem *addr)
{
    unmapped++;
    last_unmapped = addr;
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
    struct devres_record *r = (struct devres_record *)kzalloc(sizeof(*r) + size, gfp);
    if (!r)
        return nullptr;
    INIT_LIST_HEAD(&r->link);
    r->release = release;
    return r->payload;
}

void devres_add(struct device *dev, void *res)
{
    struct devres_record *r = record_of(res);
    r->dev = dev;
    list_add_tail(&r->link, &records);
}

void devres_free(void *res)
{
    kfree(record_of(res));
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    for (struct list_head *p = records.prev; p != &records; p = p->prev) {
        struct devres_record *r = container_of(p, struct devres_record, link);
        if (r->dev == dev && r->release == release && (!match || match(dev, r->payload, match_data))) {
            list_del(&r->link);
            kfree(r);
            return 0;
        }
    }
    return -ENOENT;
}

const char *dev_name(const struct device *)
{
    return "stb-test";
}

void dev_err(const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name)
{
    struct region_record *r = (struct region_record *)__devres_alloc_node(region_release, sizeof(*r),
                                                                          GFP_KERNEL, -1, "region");
    if (!r)
        return nullptr;
    *r = {parent, start, n};
    struct resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, r);
    else
        devres_free(r);
    return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct region_record match = {parent, start, n};
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, region_release, region_match, &match));
}

} // extern "C"

namespace {

// A device window outside RAM.
constexpr resource_size_t window = 0x10400000;

void mappings_go_when_the_driver_unbinds(struct ktest *t)
{
    lib_test_boot boot;
    struct device dev = {};
    releases = mapped = unmapped = 0;

    void __iomem *regs = devm_ioremap(&dev, window, 0x100);
    KTEST_ASSERT_TRUE(t, regs != nullptr);
    KTEST_EXPECT_EQ(t, mapped, 1u);
    KTEST_EXPECT_EQ(t, map_flags, (unsigned long)_CACHE_UNCACHED);
    KTEST_EXPECT_EQ(t, records_of(&dev), 1u);
    void __iomem *more = devm_ioremap_wc(&dev, window + 0x1000, 0x100);
    KTEST_ASSERT_TRUE(t, more != nullptr);
    KTEST_EXPECT_EQ(t, map_flags, (unsigned long)_CACHE_UNCACHED);
    KTEST_EXPECT_EQ(t, records_of(&dev), 2u);

    // Unmapped by hand: the record goes with the mapping.
    devm_iounmap(&dev, more);
    KTEST_EXPECT_EQ(t, records_of(&dev), 1u);
    KTEST_EXPECT_EQ(t, unmapped, 1u);
    KTEST_EXPECT_EQ(t, last_unmapped, more);

    unbind(&dev);
    KTEST_EXPECT_EQ(t, releases, 1u);
    KTEST_EXPECT_EQ(t, records_of(&dev), 0u);
    KTEST_EXPECT_EQ(t, unmapped, 2u);
    KTEST_EXPECT_EQ(t, last_unmapped, regs);

    // An address the managed call did not map warns, and is unmapped still.
    void __iomem *plain = ioremap(window, 0x100);
    KTEST_ASSERT_TRUE(t, plain != nullptr);
    unsigned int warnings = mm_warnings();
    devm_iounmap(&dev, plain);
    KTEST_EXPECT_EQ(t, mm_warnings(), warnings + 1);
    KTEST_EXPECT_EQ(t, unmapped, 3u);

    // A mapping that fails leaves no record.
    KTEST_EXPECT_TRUE(t, devm_ioremap(&dev, 0x100000, 0x1000) == nullptr);
    KTEST_EXPECT_EQ(t, records_of(&dev), 0u);
}

void resources_are_checked_and_claimed(struct ktest *t)
{
    lib_test_boot boot;
    struct device dev = {};
    mm_log_clear();

    struct resource ports = {0x100, 0x1ff, "ports", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    KTEST_EXPECT_EQ(t, devm_ioremap_resource(&dev, &ports), (void __iomem *)ERR_PTR(-EINVAL));
    KTEST_EXPECT_TRUE(t, mm_log_contains("invalid resource"));
    KTEST_EXPECT_EQ(t, devm_ioremap_resource(&dev, nullptr), (void __iomem *)ERR_PTR(-EINVAL));

    struct resource regs = {window, window + 0xfff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    void __iomem *base = devm_ioremap_resource(&dev, &regs);
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(base));
    KTEST_EXPECT_EQ(t, records_of(&dev), 2u); // the region and the mapping
    // The region carries the device's name and is taken.
    struct resource *claimed = __request_region(&iomem_resource, window, 0x1000, "other", 0);
    KTEST_EXPECT_TRUE(t, claimed == nullptr);

    mm_log_clear();
    KTEST_EXPECT_EQ(t, devm_ioremap_resource(&dev, &regs), (void __iomem *)ERR_PTR(-EBUSY));
    KTEST_EXPECT_TRUE(t, mm_log_contains("can't request region for resource [mem 0x10400000-0x10400fff"));
    KTEST_EXPECT_EQ(t, records_of(&dev), 2u);

    // Unbinding unmaps the window and gives the region back.
    unbind(&dev);
    claimed = __request_region(&iomem_resource, window, 0x1000, "other", 0);
    KTEST_EXPECT_TRUE(t, claimed != nullptr);
    if (claimed)
        __release_region(&iomem_resource, window, 0x1000);

    // A window that cannot be mapped gives its region back at once.
    struct resource ram = {0x100000, 0x100fff, "ram", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    mm_log_clear();
    KTEST_EXPECT_EQ(t, devm_ioremap_resource(&dev, &ram), (void __iomem *)ERR_PTR(-ENOMEM));
    KTEST_EXPECT_TRUE(t, mm_log_contains("ioremap failed for resource"));
    KTEST_EXPECT_EQ(t, records_of(&dev), 0u);
    claimed = __request_region(&iomem_resource, 0x100000, 0x1000, "other", 0);
    KTEST_EXPECT_TRUE(t, claimed != nullptr);
    if (claimed)
        __release_region(&iomem_resource, 0x100000, 0x1000);
}

void ports_without_a_port_space(struct ktest *t)
{
    lib_test_boot boot;
    struct device dev = {};
    // Port numbers beyond the 64 KiB space map to nothing, and keep no record.
    KTEST_EXPECT_TRUE(t, devm_ioport_map(&dev, 0x10000, 4) == nullptr);
    KTEST_EXPECT_EQ(t, records_of(&dev), 0u);
    void __iomem *p = devm_ioport_map(&dev, 0x60, 4);
    KTEST_ASSERT_TRUE(t, p != nullptr);
    KTEST_EXPECT_EQ(t, records_of(&dev), 1u);
    devm_ioport_unmap(&dev, p);
    KTEST_EXPECT_EQ(t, records_of(&dev), 0u);
}

struct ktest_case devres_cases[] = {
    KTEST_CASE(mappings_go_when_the_driver_unbinds),
    KTEST_CASE(resources_are_checked_and_claimed),
    KTEST_CASE(ports_without_a_port_space),
    {},
};

} // namespace

KTEST_SUITE(devres, devres_cases);
#endif
