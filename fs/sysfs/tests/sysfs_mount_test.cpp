// Sysfs as user space sees it: the "sysfs" mount with its top directories,
// attributes read through the sequential-file path and written in page-sized
// chunks, opens refused by mode, links between kobjects, and the module
// parameter files of /sys/module.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kobject.h>
#include <karvo/ktest.h>
#include <karvo/module_sysfs.h>
#include <karvo/moduleparam.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysfs.h>

#include "../../../drivers/base/tests/log_watch.h"
#include "vfs_files.h"

// The prefix under which the parameters below are registered; their files appear in
// module/ktparam.
#define MODULE_PARAM_PREFIX "ktparam."

namespace {

using namespace vfs_files;
using devmodel_test::log_find;
using devmodel_test::log_mark_now;

// 0 for a valid pointer, the error code otherwise, so open results compare with plain codes.
long err_of(const void *p) { return IS_ERR(p) ? PTR_ERR(p) : 0; }

// Shared mount for all cases; null when sysfs is absent, and each case then returns at once.
struct vfsmount *sys;

int suite_init(struct ktest *t)
{
    sys = mount_type("sysfs");
    if (!sys)
        ktest_skip(t, "sysfs is not registered in this image");
    return 0;
}

void suite_exit(struct ktest *)
{
    if (sys)
        kern_unmount(sys);
    sys = nullptr;
}

void top_directories_and_the_superblock(struct ktest *t)
{
    if (!sys)
        return;
    // The magic and flag that sysfs_mount sets on a new superblock.
    KTEST_EXPECT_EQ(t, sys->mnt_sb->s_magic, 0x62656572ul);
    KTEST_EXPECT_TRUE(t, sys->mnt_sb->s_iflags & SB_I_USERNS_VISIBLE);
    // A second mount shares the superblock.
    struct vfsmount *again = mount_type("sysfs");
    KTEST_ASSERT_NOT_NULL(t, again);
    // No new superblock was made, so sysfs_mount dropped the namespace reference it took for this
    // mount.
    KTEST_EXPECT_TRUE(t, again->mnt_sb == sys->mnt_sb);
    kern_unmount(again);

    static const char *const dirs[] = { "kernel", "devices", "bus", "class", "fs", "module", "dev/char",
                                        "dev/block", "devices/system/cpu", "firmware" };
    for (const char *d : dirs) {
        struct path p;
        int err = lookup(sys, d, &p);
        KTEST_EXPECT_EQ(t, err, 0);
        if (err) {
            ktest_log_str(t, d);
            continue;
        }
        KTEST_EXPECT_EQ(t, d_inode(p.dentry)->i_mode, (umode_t)(S_IFDIR | 0755));
        path_put(&p);
    }
    // Names are matched with a newline on each side, so only whole entries count.
    char list[512];
    KTEST_ASSERT_EQ(t, list_dir(sys, "", list, sizeof(list)), 0);
    KTEST_EXPECT_TRUE(t, strstr(list, "\nkernel\n") != nullptr);
    KTEST_EXPECT_TRUE(t, strstr(list, "\nmodule\n") != nullptr);
}

void attribute_through_a_path_walk(struct ktest *t)
{
    if (!sys)
        return;
    struct path p;
    KTEST_ASSERT_EQ(t, lookup(sys, "kernel/uevent_seqnum", &p), 0);
    struct inode *inode = d_inode(p.dentry);
    KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFREG | 0444));
    // Text attributes report PAGE_SIZE as their size, 4096 here.
    KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)4096);
    struct kernfs_node *kn = kernfs_walk_and_get(sysfs_root_kn, "kernel/uevent_seqnum");
    KTEST_EXPECT_TRUE(t, kernfs_node_from_dentry(p.dentry) == kn);
    kernfs_put(kn);
    path_put(&p);

    char buf[64], want[64];
    snprintf(want, sizeof(want), "%llu\n", (unsigned long long)uevent_seqnum);
    KTEST_EXPECT_EQ(t, read_all(sys, "kernel/uevent_seqnum", buf, sizeof(buf)), (ssize_t)strlen(want));
    KTEST_EXPECT_STREQ(t, buf, want);
    // Read-only: opening it for writing is refused.
    struct file *f = open(sys, "kernel/uevent_seqnum", FMODE_WRITE);
    // The node's mode 0444 refuses a write open with -EACCES.
    KTEST_EXPECT_EQ(t, err_of(f), (long)-EACCES);
    if (!IS_ERR(f))
        fput(f);
}

// ---- a kobject of the suite's own ----

size_t store_lens[8];
// Number of store calls; only the first 8 lengths are kept in store_lens.
int stores;
int shows;

ssize_t kt_show(struct kobject *, struct attribute *attr, char *buf)
{
    // Counts show calls, so the cases can tell whether show ran again.
    shows++;
    if (!strcmp(attr->name, "full")) {
        // Exactly a page, to trip the clamp in sysfs_kf_show_page.
        memset(buf, 'f', 4096);
        return 4096;
    }
    return sprintf(buf, "%s:%d\n", attr->name, shows);
}

ssize_t kt_store(struct kobject *, struct attribute *, const char *, size_t count)
{
    // Returns the full count, so each chunk is taken whole.
    if (stores < 8)
        store_lens[stores] = count;
    stores++;
    return (ssize_t)count;
}

const struct sysfs_ops kt_ops = { .show = kt_show, .store = kt_store };
void kt_release(struct kobject *kobj) { kfree(kobj); }
const struct kobj_type kt_ktype = { .release = kt_release, .sysfs_ops = &kt_ops };

// kt_ops has show and store, so each attribute gets a read-write table, pre the preallocated one;
// the modes alone decide which opens succeed.
struct attribute full_attr = { "full", 0444 };
struct attribute sink_attr = { "sink", 0644 };
struct attribute pre_attr = { "pre", 0644 | SYSFS_PREALLOC };
struct attribute wonly_attr = { "wonly", 0200 };

void reads_writes_and_modes(struct ktest *t)
{
    if (!sys)
        return;
    auto *k = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, k);
    // No parent, so the directory kt-vfs is made at the sysfs root.
    KTEST_ASSERT_EQ(t, kobject_init_and_add(k, &kt_ktype, nullptr, "kt-vfs"), 0);
    struct attribute *attrs[] = { &full_attr, &sink_attr, &pre_attr, &wonly_attr };
    for (struct attribute *a : attrs)
        KTEST_ASSERT_EQ(t, sysfs_create_file(k, a), 0);

    // A show that fills the page is cut to 4095 bytes, with the message.
    char *buf = (char *)kzalloc(8192, GFP_KERNEL);
    auto m = log_mark_now();
    KTEST_EXPECT_EQ(t, read_all(sys, "kt-vfs/full", buf, 8192), (ssize_t)4095);
    // The message is matched in two parts around the %pS symbol name.
    KTEST_EXPECT_TRUE(t, log_find(m, "fill_read_buffer: "));
    KTEST_EXPECT_TRUE(t, log_find(m, "returned bad count"));

    // The sequential path shows once per read from 0; later reads of the
    // same open file come from its buffer.
    struct file *f = open(sys, "kt-vfs/sink", FMODE_READ);
    KTEST_ASSERT_TRUE(t, !IS_ERR(f));
    int before = shows;
    loff_t pos = 0;
    char small[4];
    KTEST_EXPECT_EQ(t, read_at(f, small, 3, &pos), (ssize_t)3);
    KTEST_EXPECT_EQ(t, read_at(f, small, 3, &pos), (ssize_t)3);
    KTEST_EXPECT_EQ(t, shows, before + 1);
    fput(f);

    // The preallocated path calls show on every read; the node keeps 0644.
    struct path p;
    KTEST_ASSERT_EQ(t, lookup(sys, "kt-vfs/pre", &p), 0);
    // 0644 without SYSFS_PREALLOC, since only permission bits reach the node.
    KTEST_EXPECT_EQ(t, d_inode(p.dentry)->i_mode, (umode_t)(S_IFREG | 0644));
    path_put(&p);
    before = shows;
    KTEST_EXPECT_GT(t, read_all(sys, "kt-vfs/pre", buf, 64), (ssize_t)0);
    KTEST_EXPECT_GT(t, read_all(sys, "kt-vfs/pre", buf, 64), (ssize_t)0);
    // GE rather than EQ, as each read_all may issue more than one read.
    KTEST_EXPECT_GE(t, shows, before + 2);

    // 10000 bytes written by a caller that loops on short writes reach
    // store in chunks of at most a page.
    f = open(sys, "kt-vfs/sink", FMODE_WRITE);
    KTEST_ASSERT_TRUE(t, !IS_ERR(f));
    memset(buf, 'w', 8192);
    stores = 0;
    pos = 0;
    size_t left = 10000;
    while (left) {
        ssize_t n = write_once(f, buf, min(left, (size_t)8192), &pos);
        KTEST_ASSERT_GT(t, n, (ssize_t)0);
        left -= (size_t)n;
    }
    fput(f);
    // Trace: 8192 asked gives 4096, then 5904 asked gives 4096, then the last 1808, so three
    // stores totalling 10000.
    KTEST_EXPECT_EQ(t, stores, 3);
    KTEST_EXPECT_EQ(t, store_lens[0], (size_t)4096);
    KTEST_EXPECT_EQ(t, store_lens[1], (size_t)4096);
    KTEST_EXPECT_EQ(t, store_lens[2], (size_t)1808);
    KTEST_EXPECT_EQ(t, pos, (loff_t)10000);

    // Opens the mode does not allow are refused.
    static const struct {
        const char *name;
        unsigned mode;
        long result;
    } opens[] = {
        { "kt-vfs/wonly", FMODE_READ, -EACCES },
        { "kt-vfs/wonly", FMODE_WRITE, 0 },
        { "kt-vfs/full", FMODE_WRITE, -EACCES },
        { "kt-vfs/sink", FMODE_READ | FMODE_WRITE, 0 },
    };
    for (const auto &o : opens) {
        f = open(sys, o.name, o.mode);
        KTEST_EXPECT_EQ(t, err_of(f), o.result);
        if (!IS_ERR(f))
            fput(f);
    }

    // An open file of a removed attribute fails its reads with ENODEV.
    f = open(sys, "kt-vfs/pre", FMODE_READ);
    KTEST_ASSERT_TRUE(t, !IS_ERR(f));
    sysfs_remove_file(k, &pre_attr);
    pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f, buf, 16, &pos), (ssize_t)-ENODEV);
    fput(f);
    KTEST_EXPECT_EQ(t, lookup(sys, "kt-vfs/pre", &p), -ENOENT);

    // Links between kobjects read relative to the link's directory.
    struct kobject *other = kobject_create_and_add("kt-vfs-other", k);
    KTEST_ASSERT_NOT_NULL(t, other);
    // A link named up in other's directory pointing at k; the next one sits at the root.
    KTEST_ASSERT_EQ(t, sysfs_create_link(other, k, "up"), 0);
    KTEST_ASSERT_EQ(t, sysfs_create_link(nullptr, other, "kt-vfs-top"), 0);
    char body[64];
    KTEST_EXPECT_EQ(t, readlink(sys, "kt-vfs/kt-vfs-other/up", body, sizeof(body)), 0);
    // From kt-vfs/kt-vfs-other two levels up reach the root, then kt-vfs; the root link below
    // needs no "../".
    KTEST_EXPECT_STREQ(t, body, "../../kt-vfs");
    KTEST_EXPECT_EQ(t, readlink(sys, "kt-vfs-top", body, sizeof(body)), 0);
    KTEST_EXPECT_STREQ(t, body, "kt-vfs/kt-vfs-other");
    // The root link is removed by hand before the kobjects are put; other, a child of k, is put
    // first.
    sysfs_remove_link(nullptr, "kt-vfs-top");
    kobject_put(other);
    kfree(buf);
    kobject_put(k);
}

// ---- /sys/module ----

int kt_value = 5;
bool kt_flag = true;
int kt_hidden = 1;
// value is writable, flag read-only, and hidden, with mode 0, gets no file.
module_param_named(value, kt_value, int, 0644);
module_param_named(flag, kt_flag, bool, 0444);
module_param_named(hidden, kt_hidden, int, 0);
// Gives the module a version file reading 1.2.
MODULE_VERSION_NAMED(ktparam, "ktparam", "1.2");

void module_parameter_files(struct ktest *t)
{
    if (!sys)
        return;
    char buf[64];
    KTEST_EXPECT_EQ(t, read_all(sys, "module/ktparam/parameters/value", buf, sizeof(buf)), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, buf, "5\n");
    // 0x10 parses as 16, and the write reports all 4 bytes taken.
    KTEST_EXPECT_EQ(t, write_text(sys, "module/ktparam/parameters/value", "0x10"), (ssize_t)4);
    KTEST_EXPECT_EQ(t, kt_value, 16);
    // An unparsable value fails with -EINVAL and leaves kt_value at 16.
    KTEST_EXPECT_EQ(t, write_text(sys, "module/ktparam/parameters/value", "zz"), (ssize_t)-EINVAL);
    KTEST_EXPECT_EQ(t, kt_value, 16);
    KTEST_EXPECT_EQ(t, read_all(sys, "module/ktparam/parameters/flag", buf, sizeof(buf)), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, buf, "Y\n");

    static const struct {
        const char *path;
        umode_t mode; // 0: absent
    } files[] = {
        { "module/ktparam/parameters/value", S_IFREG | 0644 },
        { "module/ktparam/parameters/flag", S_IFREG | 0444 },
        { "module/ktparam/parameters/hidden", 0 },
        { "module/ktparam/uevent", S_IFREG | 0200 },
        { "module/ktparam/version", S_IFREG | 0444 },
    };
    // An absent file must fail lookup with -ENOENT; present ones must match type and permission
    // bits exactly.
    for (const auto &f : files) {
        struct path p;
        int err = lookup(sys, f.path, &p);
        KTEST_EXPECT_EQ(t, err, f.mode ? 0 : -ENOENT);
        if (!err) {
            KTEST_EXPECT_EQ(t, d_inode(p.dentry)->i_mode, f.mode);
            path_put(&p);
        }
    }
    // Read-only parameters take no writes.
    struct file *f = open(sys, "module/ktparam/parameters/flag", FMODE_WRITE);
    KTEST_EXPECT_EQ(t, err_of(f), (long)-EACCES);
    if (!IS_ERR(f))
        fput(f);
    KTEST_EXPECT_EQ(t, read_all(sys, "module/ktparam/version", buf, sizeof(buf)), (ssize_t)4);
    KTEST_EXPECT_STREQ(t, buf, "1.2\n");

    // Built-in modules of the image have their directories too; the
    // kernel's own parameters (no dot) are under "kernel".
    KTEST_EXPECT_GT(t, read_all(sys, "module/kernel/parameters/panic", buf, sizeof(buf)), (ssize_t)1);
    // One character and a newline.
    KTEST_EXPECT_EQ(t, read_all(sys, "module/printk/parameters/time", buf, sizeof(buf)), (ssize_t)2);
    KTEST_EXPECT_TRUE(t, module_sysfs_initialized);
}

// The empty entry ends the list.
const struct ktest_case cases[] = {
    KTEST_CASE(top_directories_and_the_superblock),
    KTEST_CASE(attribute_through_a_path_walk),
    KTEST_CASE(reads_writes_and_modes),
    KTEST_CASE(module_parameter_files),
    {},
};

} // namespace

// suite_init and suite_exit bracket all four cases, which share the sys mount.
KTEST_SUITE_FULL(sysfs_mount, cases, suite_init, suite_exit);
