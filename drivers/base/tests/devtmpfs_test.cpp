// What user space finds of a registered device: its sysfs directory with
// the bus, class and /sys/dev links, and its node in devtmpfs, made and
// removed by the kdevtmpfs thread with the name, mode and owner the naming
// hooks give.
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kdev_t.h>
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "../../../fs/sysfs/tests/vfs_files.h"
#include "log_watch.h"

extern "C" {
// The last test stores each case's boot word here, and at the end it restores the value it read at
// the start, so later code sees the boot's own setting.
extern int mount_dev;
// The mount test expects 0 from this in every case, both when the word is 0 and nothing is mounted
// and when devtmpfs is mounted.
int devtmpfs_mount(const char *mntdir);
long SyS_mkdir(const char __user *pathname, umode_t mode);
long SyS_rmdir(const char __user *pathname);
long SyS_umount(const char __user *name, int flags);
}

namespace {

using namespace vfs_files;

// Both mounts are made by suite_init and dropped by suite_exit, and each test returns at once when
// the mount it reads is null.
struct vfsmount *dev_mnt;
struct vfsmount *sys_mnt;

// When either file system type is missing, the suite is skipped and this still returns 0; the null
// pointer then makes each test that needs that mount return early.
int suite_init(struct ktest *t)
{
    dev_mnt = mount_type("devtmpfs");
    sys_mnt = mount_type("sysfs");
    if (!dev_mnt || !sys_mnt)
        ktest_skip(t, "devtmpfs or sysfs is not in this image");
    return 0;
}

// Only the mounts that were made are unmounted, and both pointers are cleared so that a later init
// starts again from null.
void suite_exit(struct ktest *)
{
    if (dev_mnt)
        kern_unmount(dev_mnt);
    if (sys_mnt)
        kern_unmount(sys_mnt);
    dev_mnt = sys_mnt = nullptr;
}

// The node's mode, owner and number; false when there is no such name.
struct node_info {
    umode_t mode;
    uid_t uid;
    gid_t gid;
    dev_t rdev;
};

// Any lookup error gives false, so a missing name and other lookup failures look the same. On
// success the inode's fields are copied out and path_put drops the path reference, so the caller
// holds nothing afterwards.
bool node(struct vfsmount *mnt, const char *name, struct node_info *out)
{
    struct path p;
    if (lookup(mnt, name, &p))
        return false;
    struct inode *inode = d_inode(p.dentry);
    *out = { inode->i_mode, inode->i_uid, inode->i_gid, inode->i_rdev };
    path_put(&p);
    return true;
}

// The node goes two directories down, and the mode is set only when the caller asks for it. For
// example, device "002" becomes kt-bus/usb/002, so devtmpfs has to make kt-bus and kt-bus/usb
// first, as the third case expects.
char *hook_devnode(struct device *dev, umode_t *mode)
{
    if (mode)
        *mode = 0664;
    return kasprintf(GFP_KERNEL, "kt-bus/usb/%s", dev_name(dev));
}

// The plain class has no devnode hook, so the node's name comes from the device name. In the
// second case, "kt-sub!n1" is expected to become kt-sub/n1 inside a new kt-sub directory, with the
// default mode 0600.
struct class_ plain_class = { .name = "kt-dtc" };
struct class_ hooked_class = { .name = "kt-dth", .devnode = hook_devnode };

void nodes_follow_devices(struct ktest *t)
{
    if (!dev_mnt)
        return;
    KTEST_ASSERT_EQ(t, class_register(&plain_class), 0);
    KTEST_ASSERT_EQ(t, class_register(&hooked_class), 0);
    // Each row gives the class, the device name, a minor under major 240, the expected node path
    // and full mode, and the directories the node needs. The list of directories ends at its first
    // null slot; there are three slots and at most two names, so a null always follows the last
    // name.
    static const struct {
        struct class_ *cls;
        const char *dev_name;
        unsigned minor;
        const char *node;
        umode_t mode;
        const char *dirs[3];
    } cases[] = {
        { &plain_class, "kt-node0", 3, "kt-node0", S_IFCHR | 0600, {} },
        { &plain_class, "kt-sub!n1", 5, "kt-sub/n1", S_IFCHR | 0600, { "kt-sub" } },
        { &hooked_class, "002", 4, "kt-bus/usb/002", S_IFCHR | 0664, { "kt-bus", "kt-bus/usb" } },
    };
    struct device *devs[3];
    // All three devices are created before any is checked, so the checks run with every node
    // present at once.
    for (unsigned i = 0; i < 3; i++) {
        devs[i] = device_create(cases[i].cls, nullptr, MKDEV(240, cases[i].minor), nullptr, "%s",
                                cases[i].dev_name);
        KTEST_ASSERT_TRUE(t, !IS_ERR(devs[i]));
    }
    // A second mount of devtmpfs must reach the same superblock, so every node below is checked
    // under both mounts.
    struct vfsmount *second = mount_type("devtmpfs");
    KTEST_ASSERT_NOT_NULL(t, second);
    KTEST_EXPECT_TRUE(t, second->mnt_sb == dev_mnt->mnt_sb);
    for (unsigned i = 0; i < 3; i++) {
        struct node_info n;
        // The same node under both mounts.
        struct vfsmount *mounts[] = { dev_mnt, second };
        for (struct vfsmount *m : mounts) {
            // An assert is used here so that a missing node stops the test before the unfilled n
            // is read.
            KTEST_ASSERT_TRUE(t, node(m, cases[i].node, &n));
            KTEST_EXPECT_EQ(t, n.mode, cases[i].mode);
            // Neither class names an owner, so the node belongs to uid 0 and gid 0.
            KTEST_EXPECT_EQ(t, n.uid, 0u);
            KTEST_EXPECT_EQ(t, n.gid, 0u);
            KTEST_EXPECT_EQ(t, n.rdev, MKDEV(240, cases[i].minor));
        }
        // A row written as {} has a null first slot, so this loop ends at once for it.
        for (const char *d : cases[i].dirs) {
            if (!d)
                break;
            KTEST_ASSERT_TRUE(t, node(dev_mnt, d, &n));
            KTEST_EXPECT_EQ(t, n.mode, (umode_t)(S_IFDIR | 0755));
        }
    }
    // The second mount is dropped before the devices go, so the removal checks read only dev_mnt.
    kern_unmount(second);

    for (unsigned i = 0; i < 3; i++) {
        // Each device is destroyed and checked right away: its node must be gone, and so must
        // every directory made for it, for example both kt-bus and kt-bus/usb.
        device_destroy(cases[i].cls, MKDEV(240, cases[i].minor));
        struct node_info n;
        KTEST_EXPECT_FALSE(t, node(dev_mnt, cases[i].node, &n));
        // The directories made for the node go with it.
        for (const char *d : cases[i].dirs)
            if (d)
                KTEST_EXPECT_FALSE(t, node(dev_mnt, d, &n));
    }
    class_unregister(&hooked_class);
    class_unregister(&plain_class);
}

// The inode lock is taken and released by hand here, so thread-safety analysis is turned off for
// this function.
void a_node_replaced_by_user_space_stays(struct ktest *t) __no_thread_safety_analysis
{
    if (!dev_mnt)
        return;
    KTEST_ASSERT_EQ(t, class_register(&plain_class), 0);
    struct device *dev = device_create(&plain_class, nullptr, MKDEV(240, 7), nullptr, "kt-node2");
    KTEST_ASSERT_TRUE(t, !IS_ERR(dev));
    // Swap the node for a regular file of the same name.
    struct dentry *root = dev_mnt->mnt_root;
    struct inode *dir = d_inode(root);
    // The parent's lock is held across both lookups, the unlink and the create. The length 8
    // passed to each lookup is strlen("kt-node2").
    inode_lock(dir);
    struct dentry *d = lookup_one_len("kt-node2", root, 8);
    KTEST_EXPECT_TRUE(t, !IS_ERR(d) && d_inode(d));
    if (!IS_ERR(d)) {
        KTEST_EXPECT_EQ(t, vfs_unlink(dir, d, nullptr), 0);
        dput(d);
    }
    // The name is looked up again after the unlink, to get a fresh dentry on which the regular
    // file is created.
    d = lookup_one_len("kt-node2", root, 8);
    KTEST_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d)) {
        KTEST_EXPECT_EQ(t, vfs_create(dir, d, S_IFREG | 0644, false), 0);
        dput(d);
    }
    inode_unlock(dir);

    // The device is destroyed only after the lock is released. Its node is now a regular file, and
    // the removal must leave that file in place.
    device_destroy(&plain_class, MKDEV(240, 7));
    struct node_info n;
    KTEST_ASSERT_TRUE(t, node(dev_mnt, "kt-node2", &n));
    KTEST_EXPECT_EQ(t, n.mode, (umode_t)(S_IFREG | 0644));
    // The regular file is removed by hand, so that later tests and later runs find no kt-node2.
    inode_lock(dir);
    d = lookup_one_len("kt-node2", root, 8);
    if (!IS_ERR(d)) {
        KTEST_EXPECT_EQ(t, vfs_unlink(dir, d, nullptr), 0);
        dput(d);
    }
    inode_unlock(dir);
    class_unregister(&plain_class);
}

// ---- the sysfs layout of a bus device and a class device below it ----

struct bus_type layout_bus = { .name = "kt-ltbus" };
struct class_ layout_class = { .name = "kt-lay" };

// The last put of bdev frees the kzalloc'd memory, and device_unregister below leads to that put.
void release_dev(struct device *dev) { kfree(dev); }

void sysfs_layout_of_a_device(struct ktest *t)
{
    if (!sys_mnt)
        return;
    KTEST_ASSERT_EQ(t, bus_register(&layout_bus), 0);
    KTEST_ASSERT_EQ(t, class_register(&layout_class), 0);
    auto *bdev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, bdev);
    // The device is initialized before its bus, release and name are set, and only then added.
    // Because release is set, the final put frees the memory.
    device_initialize(bdev);
    bdev->bus = &layout_bus;
    bdev->release = release_dev;
    dev_set_name(bdev, "kt-bdev");
    KTEST_ASSERT_EQ(t, device_add(bdev), 0);
    // bdev is the parent, so the class device's directory sits at devices/kt-bdev/kt-lay/kt-cdev,
    // as the expected links show.
    struct device *cdev = device_create(&layout_class, bdev, MKDEV(240, 9), nullptr, "kt-cdev");
    KTEST_ASSERT_TRUE(t, !IS_ERR(cdev));

    // Each target is relative to the directory that holds the link. For example,
    // bus/kt-ltbus/devices/kt-bdev climbs three levels to the sysfs root and then enters
    // devices/kt-bdev.
    static const struct {
        const char *link;
        const char *body;
    } links[] = {
        { "bus/kt-ltbus/devices/kt-bdev", "../../../devices/kt-bdev" },
        { "devices/kt-bdev/subsystem", "../../bus/kt-ltbus" },
        { "class/kt-lay/kt-cdev", "../../devices/kt-bdev/kt-lay/kt-cdev" },
        { "devices/kt-bdev/kt-lay/kt-cdev/subsystem", "../../../../class/kt-lay" },
        { "devices/kt-bdev/kt-lay/kt-cdev/device", "../../../kt-bdev" },
        { "dev/char/240:9", "../../devices/kt-bdev/kt-lay/kt-cdev" },
    };
    for (const auto &l : links) {
        char body[128] = "";
        int err = readlink(sys_mnt, l.link, body, sizeof(body));
        KTEST_EXPECT_EQ(t, err, 0);
        // When a readlink fails, the link's path is logged so the failure shows which link it was.
        if (err)
            ktest_log_str(t, l.link);
        else
            KTEST_EXPECT_STREQ(t, body, l.body);
    }
    char buf[32];
    // The read goes through the /sys/dev/char link into the class device's directory, and
    // "240:9\n" is 6 bytes long.
    KTEST_EXPECT_EQ(t, read_all(sys_mnt, "dev/char/240:9/dev", buf, sizeof(buf)), (ssize_t)6);
    KTEST_EXPECT_STREQ(t, buf, "240:9\n");
    KTEST_EXPECT_GT(t, read_all(sys_mnt, "class/kt-lay/kt-cdev/uevent", buf, sizeof(buf)), (ssize_t)0);

    // The child class device is destroyed before its parent is unregistered. After that, both the
    // /sys/dev link and the parent's directory must be gone.
    device_destroy(&layout_class, MKDEV(240, 9));
    device_unregister(bdev);
    struct path p;
    KTEST_EXPECT_EQ(t, lookup(sys_mnt, "dev/char/240:9", &p), -ENOENT);
    KTEST_EXPECT_EQ(t, lookup(sys_mnt, "devices/kt-bdev", &p), -ENOENT);
    class_unregister(&layout_class);
    bus_unregister(&layout_bus);
}

// Root mounting puts devtmpfs on the new root's "dev" unless the boot word
// devtmpfs.mount= is 0; the mount shows the one tree every mount shares.
void mount_follows_the_boot_word(struct ktest *t)
{
    int boot_value = mount_dev;
    KTEST_EXPECT_EQ(t, boot_value, 1); // this boot gives no devtmpfs.mount=
    // The mount point is made on the current root, and rmdir at the end removes it again.
    KTEST_ASSERT_EQ(t, SyS_mkdir("/kt-devmnt", 0755), 0L);
    struct {
        int word;
        bool mounted;
    } cases[] = {{0, false}, {1, true}, {0x10, true}};
    for (auto &c : cases) {
        mount_dev = c.word;
        // A fresh mark is taken for each case, so log_find sees only the messages of that case's
        // call.
        auto mark = devmodel_test::log_mark_now();
        KTEST_EXPECT_EQ(t, devtmpfs_mount("/kt-devmnt"), 0);
        KTEST_EXPECT_EQ(t, devmodel_test::log_find(mark, "devtmpfs: mounted"), c.mounted);
        KTEST_EXPECT_FALSE(t, devmodel_test::log_find(mark, "devtmpfs: error mounting"));
        struct path p;
        KTEST_ASSERT_EQ(t, kern_path("/kt-devmnt", WALK_FOLLOW, &p), 0);
        // When the mount happened, the directory resolves to the shared devtmpfs superblock; when
        // it did not, it stays on the root file system.
        KTEST_EXPECT_EQ(t, p.mnt->mnt_sb == dev_mnt->mnt_sb, c.mounted);
        path_put(&p);
        // The mount is undone so that the next case starts from a plain directory.
        if (c.mounted)
            KTEST_EXPECT_EQ(t, SyS_umount("/kt-devmnt", 0), 0L);
    }
    mount_dev = boot_value;
    KTEST_EXPECT_EQ(t, SyS_rmdir("/kt-devmnt"), 0L);
}

// The table ends with an empty entry.
const struct ktest_case cases[] = {
    KTEST_CASE(nodes_follow_devices),
    KTEST_CASE(a_node_replaced_by_user_space_stays),
    KTEST_CASE(sysfs_layout_of_a_device),
    KTEST_CASE(mount_follows_the_boot_word),
    {},
};

} // namespace

KTEST_SUITE_FULL(devtmpfs_sysfs, cases, suite_init, suite_exit);
