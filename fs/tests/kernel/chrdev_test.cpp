// The character-device registry and its number map: claims and overlaps,
// dynamic majors, opening a device node, the fallback module request, the
// narrowest-range look-up, and bad inodes.
#include <karvo/cdev.h>
#include <karvo/kdev_t.h>
#include <karvo/kobj_map.h>
#include <karvo/mutex.h>
#include <karvo/seq_file.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
extern const struct inode_operations bad_inode_ops;
}

namespace {

// Majors no driver of the image uses.
constexpr unsigned M = 200;

void region_overlaps(struct ktest *t)
{
    static const struct {
        unsigned first, count;
        int want;
    } steps[] = {
        { 0, 10, 0 },       // 0..9
        { 5, 10, -EBUSY },  // 5..14 overlaps
        { 10, 10, 0 },      // 10..19 touches only
        { 9, 1, -EBUSY },
        { 20, 1, 0 },
    };
    for (const auto &s : steps)
        KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M, s.first), s.count, "kt"), s.want);
    unregister_chrdev_region(MKDEV(M, 0), 10);
    unregister_chrdev_region(MKDEV(M, 10), 10);
    unregister_chrdev_region(MKDEV(M, 20), 1);
    KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M, 5), 5, "kt"), 0);
    KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M, 0), 20, "kt"), -EBUSY);
    unregister_chrdev_region(MKDEV(M, 5), 5);
    KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M, 0), 20, "kt"), 0);
    unregister_chrdev_region(MKDEV(M, 0), 20);
}

void region_across_two_majors(struct ktest *t)
{
    // The tail of major M and the head of M+1: two claims.
    dev_t from = MKDEV(M, MINORMASK - 1);
    KTEST_EXPECT_EQ(t, register_chrdev_region(from, 4, "kt2"), 0);
    KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M + 1, 1), 1, "x"), -EBUSY);
    KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M, MINORMASK), 1, "x"), -EBUSY);
    unregister_chrdev_region(from, 4);
    // A failure in the second piece gives back the first.
    KTEST_ASSERT_EQ(t, register_chrdev_region(MKDEV(M + 1, 0), 1, "block"), 0);
    KTEST_EXPECT_EQ(t, register_chrdev_region(from, 4, "kt2"), -EBUSY);
    KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(M, MINORMASK - 1), 2, "again"), 0);
    unregister_chrdev_region(MKDEV(M, MINORMASK - 1), 2);
    unregister_chrdev_region(MKDEV(M + 1, 0), 1);
}

void dynamic_majors_from_254_down(struct ktest *t)
{
    // Whatever the image took already, numbers come from the top down and
    // each is the highest free one.
    int got[24];
    int n = 0;
    for (; n < 24; n++) {
        dev_t dev;
        if (alloc_chrdev_region(&dev, 0, 1, "ktdyn"))
            break;
        got[n] = (int)MAJOR(dev);
    }
    KTEST_EXPECT_EQ(t, n, 24);
    for (int i = 1; i < n; i++)
        KTEST_EXPECT_LT(t, got[i], got[i - 1]);
    KTEST_EXPECT_LE(t, got[0], 254);
    // 24 from at most 254: the last are below 234, granted with the warning.
    KTEST_EXPECT_LT(t, got[n - 1], 234);
    for (int i = 0; i < n; i++)
        unregister_chrdev_region(MKDEV(got[i], 0), 1);
    dev_t dev;
    KTEST_ASSERT_EQ(t, alloc_chrdev_region(&dev, 3, 2, "ktdyn"), 0);
    KTEST_EXPECT_EQ(t, (int)MAJOR(dev), got[0]);
    KTEST_EXPECT_EQ(t, MINOR(dev), 3u);
    unregister_chrdev_region(dev, 2);
    // __register_chrdev with major 0 reports the major.
    int major = __register_chrdev(0, 0, 4, "ktdyn", nullptr);
    KTEST_EXPECT_EQ(t, major, got[0]);
    if (major > 0)
        __unregister_chrdev((unsigned)major, 0, 4, "ktdyn");
}

int dev_opens;
int dev_open_result;
ssize_t dev_read(struct file *, char __user *buf, size_t len, loff_t *)
{
    const char msg[] = "dev";
    size_t n = len < 3 ? len : 3;
    if (copy_to_user(buf, msg, n))
        return -EFAULT;
    return (ssize_t)n;
}
int dev_open(struct inode *, struct file *)
{
    dev_opens++;
    return dev_open_result;
}
const struct file_operations dev_fops = {
    .read = dev_read,
    .open = dev_open,
};

void opening_a_node_reaches_the_driver(struct ktest *t)
{
    dev_opens = 0;
    dev_open_result = 0;
    KTEST_ASSERT_EQ(t, __register_chrdev(M, 0, 2, "ktdev", &dev_fops), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("d0", S_IFCHR | 0600, user_dev(M, 1)), 0L);
    KTEST_ASSERT_EQ(t, SyS_mknod("d9", S_IFCHR | 0600, user_dev(M, 9)), 0L);
    long fd = SyS_open("d0", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_EXPECT_EQ(t, dev_opens, 1);
    struct file *f = files_fdtable(current->files)->fd[fd];
    KTEST_EXPECT_TRUE(t, f->f_op == &dev_fops);
    KTEST_EXPECT_TRUE(t, file_inode(f)->i_cdev != nullptr);
    char buf[4] = {};
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 4), 3L);
    KTEST_EXPECT_EQ(t, memcmp(buf, "dev", 3), 0);
    // The second open finds the bound record; a failing driver open fails.
    dev_open_result = -EPERM;
    KTEST_EXPECT_EQ(t, SyS_open("d0", O_RDONLY, 0), (long)-EPERM);
    KTEST_EXPECT_EQ(t, dev_opens, 2);
    // A number nobody serves: ENXIO after the fallback probe.
    KTEST_EXPECT_EQ(t, SyS_open("d9", O_RDONLY, 0), (long)-ENXIO);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
    __unregister_chrdev(M, 0, 2, "ktdev");
    // Unregistered: the node no longer opens.
    KTEST_EXPECT_EQ(t, SyS_open("d0", O_RDONLY, 0), (long)-ENXIO);
}

void proc_devices_lines(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, register_chrdev_region(MKDEV(M, 0), 2, "ktA"), 0);
    KTEST_ASSERT_EQ(t, register_chrdev_region(MKDEV(M, 8), 2, "ktB"), 0);
    KTEST_ASSERT_EQ(t, register_chrdev_region(MKDEV(M + 255, 0), 1, "ktC"), 0);
    char buf[256];
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    chrdev_show(&m, M);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
    KTEST_EXPECT_STREQ(t, buf, "200 ktA\n200 ktB\n455 ktC\n");
    unregister_chrdev_region(MKDEV(M, 0), 2);
    unregister_chrdev_region(MKDEV(M, 8), 2);
    unregister_chrdev_region(MKDEV(M + 255, 0), 1);
}

// The number map on its own.
struct kobject objs[4];
struct kobject *give(dev_t, int *, void *data) { return (struct kobject *)data; }
int probes_returning_null;
struct kobject *give_null(dev_t, int *, void *)
{
    probes_returning_null++;
    return nullptr;
}
struct kobject *base_obj(dev_t, int *, void *) { return &objs[3]; }

void map_prefers_the_narrowest_range(struct ktest *t)
{
    static struct mutex lock;
    mutex_init(&lock);
    struct kobj_map *map = kobj_map_init(base_obj, &lock);
    KTEST_ASSERT_TRUE(t, map != nullptr);
    int idx = -1;
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 5), &idx) == &objs[3]);
    KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(5, 0), 100, nullptr, give, nullptr, &objs[0]), 0);
    KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(5, 10), 5, nullptr, give, nullptr, &objs[1]), 0);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 12), &idx) == &objs[1]);
    KTEST_EXPECT_EQ(t, idx, 2);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 20), &idx) == &objs[0]);
    KTEST_EXPECT_EQ(t, idx, 20);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 200), &idx) == &objs[3]);
    // Same range again: the newer first; unmapping takes the first match.
    KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(5, 10), 5, nullptr, give, nullptr, &objs[2]), 0);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 12), &idx) == &objs[2]);
    kobj_unmap(map, MKDEV(5, 10), 5);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 12), &idx) == &objs[1]);
    // A probe that finds nothing: only narrower ranges are tried again, and
    // there are none, so the wider ones are not asked.
    KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(5, 11), 1, nullptr, give_null, nullptr, nullptr), 0);
    probes_returning_null = 0;
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 11), &idx) == nullptr);
    KTEST_EXPECT_EQ(t, probes_returning_null, 1);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(5, 12), &idx) == &objs[1]);
    // Three majors: three buckets, one unmap for all.
    KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(7, 0), 3u << 20, nullptr, give, nullptr, &objs[0]), 0);
    for (unsigned mj = 7; mj < 10; mj++)
        KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(mj, 1), &idx) == &objs[0]);
    KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(10, 1), &idx) == &objs[3]);
    kobj_unmap(map, MKDEV(7, 0), 3u << 20);
    for (unsigned mj = 7; mj < 10; mj++)
        KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(mj, 1), &idx) == &objs[3]);
    // More than 255 majors: capped at 255 buckets, each holding one entry.
    KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(300, 0), 300u << 20, nullptr, give, nullptr, &objs[0]), 0);
    dev_t devs[8];
    unsigned long ranges[8];
    for (unsigned b = 0; b < 255; b += 50) {
        int n = kobj_map_bucket(map, b, devs, ranges, 8);
        int mine = 0;
        for (int i = 0; i < n; i++)
            mine += devs[i] == MKDEV(300, 0);
        KTEST_EXPECT_EQ(t, mine, 1);
    }
    kobj_unmap(map, MKDEV(300, 0), 300u << 20);
    kobj_unmap(map, MKDEV(5, 11), 1);
    kobj_unmap(map, MKDEV(5, 10), 5);
    kobj_unmap(map, MKDEV(5, 0), 100);
    KTEST_EXPECT_EQ(t, kobj_map_bucket(map, 5, devs, ranges, 8), 1);
}

void bad_inodes_fail_everything(struct ktest *t)
{
    make_file(t, "f", "x", 1);
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct inode *inode = file_inode(files_fdtable(current->files)->fd[fd]);
    make_bad_inode(inode);
    KTEST_EXPECT_TRUE(t, is_bad_inode(inode));
    KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)S_IFREG);
    KTEST_EXPECT_EQ(t, SyS_open("f", O_RDONLY, 0), (long)-EIO);
    KTEST_EXPECT_EQ(t, inode->i_op->permission(inode, 4), -EIO);
    KTEST_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, nullptr, 0)), (long)-EIO);
    // A copy of the table is not the table.
    static struct inode_operations copy;
    copy = bad_inode_ops;
    inode->i_op = &copy;
    KTEST_EXPECT_FALSE(t, is_bad_inode(inode));
    inode->i_op = &bad_inode_ops;
}

const struct ktest_case chrdev_cases[] = {
    KTEST_CASE(region_overlaps),
    KTEST_CASE(region_across_two_majors),
    KTEST_CASE(dynamic_majors_from_254_down),
    KTEST_CASE(opening_a_node_reaches_the_driver),
    KTEST_CASE(proc_devices_lines),
    KTEST_CASE(map_prefers_the_narrowest_range),
    KTEST_CASE(bad_inodes_fail_everything),
    {},
};

} // namespace

KTEST_SUITE_FULL(chrdev, chrdev_cases, fixture_init, fixture_exit);
