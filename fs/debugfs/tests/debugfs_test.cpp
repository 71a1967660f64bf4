// Debugfs inside the booted kernel, read through a mount of its own: the
// typed value files, the blob, removal while open, name clashes and the
// removal of a whole subtree.
#include <karvo/dcache.h>
#include <karvo/debugfs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/string.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

extern "C" {
struct file *get_empty_filp(void);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
void fput(struct file *file);
void put_filp(struct file *file);
void flush_delayed_fput(void);
struct file_system_type *get_fs_type(const char *name);
}

namespace {

// A kernel thread's last release is deferred; the tests count releases as
// they happen, so they run the deferred list at once.
void close_file(struct file *f)
{
    fput(f);
    flush_delayed_fput();
}

// Switches the address limit to kernel space for its scope and restores it on exit, so the tests
// can pass kernel buffers to operations that take __user pointers.
struct kernel_ds {
    unsigned long old;
    kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

// The suite's own mount of the type. Through mount_single it shows the same tree as the internal
// mount.
struct vfsmount *mnt;

int debugfs_suite_init(struct ktest *t)
{
    struct file_system_type *type = get_fs_type("debugfs");
    if (!type) {
        // Skipped when the type is not registered; each case checks for this first.
        ktest_skip(t, "debugfs is not registered in this image");
        return 0;
    }
    mnt = vfs_kern_mount(type, MS_KERNMOUNT, "debugfs", nullptr);
    // A failed mount makes the suite setup fail with -1.
    return IS_ERR(mnt) ? -1 : 0;
}

void debugfs_suite_exit(struct ktest *t)
{
    if (!IS_ERR_OR_NULL(mnt))
        kern_unmount(mnt);
    mnt = nullptr;
}

struct file *dbg_open(const char *name, unsigned flags)
{
    struct path p;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_flags = flags;
    // Opened for read and write whatever the flags say, so both operations of the file's table are
    // reachable.
    f->f_mode = FMODE_READ | FMODE_WRITE;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        // put_filp rather than fput, since the open did not succeed.
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

ssize_t dbg_read(const char *name, char *buf, size_t size)
{
    struct file *f = dbg_open(name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n;
    {
        kernel_ds ds;
        // One read call at offset 0. size-1 leaves room for the NUL, and a missing read operation
        // gives -EINVAL.
        n = f->f_op->read ? f->f_op->read(f, buf, size - 1, &pos) : -EINVAL;
    }
    // An error leaves buf as an empty string.
    buf[n > 0 ? n : 0] = '\0';
    close_file(f);
    return n;
}

ssize_t dbg_write(const char *name, const char *text)
{
    struct file *f = dbg_open(name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n;
    {
        kernel_ds ds;
        // The length excludes the NUL. A table without write, as for the read-only x64 file, gives
        // -EINVAL.
        n = f->f_op->write ? f->f_op->write(f, text, strlen(text), &pos) : -EINVAL;
    }
    close_file(f);
    return n;
}

bool skipped(struct ktest *t) { return t->status == KTEST_SKIP; }

u8 v8 = 200;
u16 v16 = 0xbeef;
// Above the s32 range, so reading it back checks the unsigned format.
u32 v32 = 4000000000u;
u64 v64 = 0x123456789abcdefull;
bool vbool = true;
atomic_t vatomic = ATOMIC_INIT(-5);

void value_files_read_and_write(struct ktest *t)
{
    if (skipped(t))
        return;
    struct dentry *dir = debugfs_create_dir("ktest_values", nullptr);
    KTEST_ASSERT_TRUE(t, dir != nullptr);
    KTEST_ASSERT_TRUE(t, debugfs_create_u8("u8", 0644, dir, &v8) != nullptr);
    KTEST_ASSERT_TRUE(t, debugfs_create_x16("x16", 0644, dir, &v16) != nullptr);
    KTEST_ASSERT_TRUE(t, debugfs_create_u32("u32", 0644, dir, &v32) != nullptr);
    KTEST_ASSERT_TRUE(t, debugfs_create_x64("x64", 0444, dir, &v64) != nullptr);
    KTEST_ASSERT_TRUE(t, debugfs_create_bool("bool", 0644, dir, &vbool) != nullptr);
    KTEST_ASSERT_TRUE(t, debugfs_create_atomic_t("atomic", 0644, dir, &vatomic) != nullptr);
    static char blob_text[] = "blob-bytes";
    static struct debugfs_blob_wrapper blob = { blob_text, 4 };
    KTEST_ASSERT_TRUE(t, debugfs_create_blob("blob", 0444, dir, &blob) != nullptr);
    // Each case writes first when write is set, checks the result, then reads back. 0x1ff into u8
    // stores 255 and reports 5 bytes; zz then fails with -EINVAL and leaves 255.
    struct {
        const char *file;
        const char *write; // nullptr: only read
        ssize_t result;
        const char *reads;
    } cases[] = {
        { "ktest_values/u8", nullptr, 0, "200\n" },
        { "ktest_values/u8", "17", 2, "17\n" },
        { "ktest_values/u8", "0x1ff", 5, "255\n" },
        { "ktest_values/u8", "zz", -EINVAL, "255\n" },
        { "ktest_values/x16", nullptr, 0, "0xbeef\n" },
        { "ktest_values/x16", "10", 2, "0x000a\n" },
        { "ktest_values/u32", nullptr, 0, "4000000000\n" },
        { "ktest_values/x64", nullptr, 0, "0x0123456789abcdef\n" },
        { "ktest_values/x64", "1", -EINVAL, "0x0123456789abcdef\n" },
        { "ktest_values/bool", nullptr, 0, "Y\n" },
        { "ktest_values/bool", "n", 1, "N\n" },
        { "ktest_values/bool", "maybe", -EINVAL, "N\n" },
        { "ktest_values/atomic", nullptr, 0, "-5\n" },
        { "ktest_values/atomic", "-12", 3, "-12\n" },
        { "ktest_values/blob", nullptr, 0, "blob" },
    };
    char buf[64];
    for (auto &c : cases) {
        if (c.write) {
            ssize_t r = dbg_write(c.file, c.write);
            if (r != c.result) {
                KTEST_FAIL(t, "write to");
                ktest_log_str(t, c.file);
                ktest_log_str(t, " gave ");
                ktest_log_s64(t, r);
            }
        }
        ssize_t n = dbg_read(c.file, buf, sizeof(buf));
        if (n < 0 || strcmp(buf, c.reads) != 0) {
            KTEST_FAIL(t, "read of");
            ktest_log_str(t, c.file);
            ktest_log_str(t, " gave ");
            ktest_log_str(t, n < 0 ? "an error" : buf);
        }
    }
    // The variables themselves hold the last values their files accepted.
    KTEST_EXPECT_EQ(t, v8, (u8)255);
    KTEST_EXPECT_EQ(t, atomic_read(&vatomic), -12);
    // A name that exists is not made twice and the first entry stays.
    KTEST_EXPECT_TRUE(t, debugfs_create_u8("u8", 0644, dir, &v8) == nullptr);
    // 4 is the length of 255 plus a newline, so the first entry still answers.
    KTEST_EXPECT_EQ(t, dbg_read("ktest_values/u8", buf, sizeof(buf)), (ssize_t)4);
    // start_creating passes an error-pointer parent straight back, and the creator returns
    // nullptr.
    KTEST_EXPECT_TRUE(t, debugfs_create_dir("x", (struct dentry *)ERR_PTR(-ENOMEM)) == nullptr);
    debugfs_remove_recursive(dir);
    // The lookup in dbg_open fails once the subtree is gone.
    KTEST_EXPECT_EQ(t, dbg_read("ktest_values/u8", buf, sizeof(buf)), (ssize_t)-ENOENT);
}

// A provider that counts its releases.
int releases;
ssize_t prov_read(struct file *, char __user *buf, size_t len, loff_t *)
{
    // Returns one byte per call without writing buf.
    return len ? 1 : 0;
}
int prov_release(struct inode *, struct file *)
{
    releases++;
    return 0;
}
// There is no open, so full_proxy_open calls none, and debugfs_create_file makes the file fully
// proxied.
const struct file_operations prov_fops = { .read = prov_read, .release = prov_release };

void removed_files_fail_and_release_once(struct ktest *t)
{
    if (skipped(t))
        return;
    releases = 0;
    struct dentry *d = debugfs_create_file("ktest_gone", 0444, nullptr, nullptr, &prov_fops);
    KTEST_ASSERT_TRUE(t, d != nullptr);
    struct file *f = dbg_open("ktest_gone", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    char c;
    loff_t pos = 0;
    {
        kernel_ds ds;
        KTEST_EXPECT_EQ(t, f->f_op->read(f, &c, 1, &pos), (ssize_t)1);
    }
    debugfs_remove(d);
    {
        kernel_ds ds;
        // The same open file now gets -EIO from the proxy.
        KTEST_EXPECT_EQ(t, f->f_op->read(f, &c, 1, &pos), (ssize_t)-EIO);
    }
    // Removal does not release open files; the creator's release runs once, at close.
    KTEST_EXPECT_EQ(t, releases, 0);
    close_file(f);
    KTEST_EXPECT_EQ(t, releases, 1);
}

void subtrees_go_deepest_first(struct ktest *t)
{
    if (skipped(t))
        return;
    struct dentry *top = debugfs_create_dir("ktest_tree", nullptr);
    KTEST_ASSERT_TRUE(t, top != nullptr);
    struct dentry *a = debugfs_create_dir("a", top);
    struct dentry *b = debugfs_create_dir("b", a);
    KTEST_ASSERT_TRUE(t, a && b);
    KTEST_ASSERT_TRUE(t, debugfs_create_u8("v", 0444, b, &v8) && debugfs_create_u8("w", 0444, a, &v8));
    // The target is relative and resolves from ktest_tree to b/v inside a.
    KTEST_ASSERT_TRUE(t, debugfs_create_symlink("l", top, "a/b/v") != nullptr);
    char buf[16];
    // Four bytes either way: v8 prints as three digits plus a newline, whether it holds 200 or
    // 255.
    KTEST_EXPECT_EQ(t, dbg_read("ktest_tree/l", buf, sizeof(buf)), (ssize_t)4);
    debugfs_remove_recursive(top);
    struct path p;
    // Looked up with no flags; the whole subtree, symlink included, is gone.
    KTEST_EXPECT_EQ(t, vfs_path_lookup(mnt->mnt_root, mnt, "ktest_tree", 0, &p), -ENOENT);
    // The tree is made again from nothing.
    struct dentry *again = debugfs_create_dir("ktest_tree", nullptr);
    KTEST_EXPECT_TRUE(t, again != nullptr);
    // A lone directory needs only debugfs_remove.
    debugfs_remove(again);
}

// The list ends with an empty entry.
const struct ktest_case debugfs_cases[] = {
    KTEST_CASE(value_files_read_and_write),
    KTEST_CASE(removed_files_fail_and_release_once),
    KTEST_CASE(subtrees_go_deepest_first),
    {},
};

} // namespace

KTEST_SUITE_FULL(debugfs_files, debugfs_cases, debugfs_suite_init, debugfs_suite_exit);
