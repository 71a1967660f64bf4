// The mount listings of a process directory, read for the test thread
// inside a mount namespace made for each case: the three line formats,
// their escaping, bind roots, read-only mount against superblock, and the
// poll report of a change.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/kdev_t.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/nsproxy.h>
#include <karvo/pid.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <asm/uaccess.h>
#include "../../mount.h"
#include "../../tests/kernel/testfs.h"
#include "proc_fixture.h"

extern "C" {
// Declared with C linkage so the cases can call these system calls directly. Their pointer
// arguments are user pointers, so every call goes through as_user, which widens the address limit
// first.
long sys_mount(const char __user *dev_name, const char __user *dir_name, const char __user *type,
               unsigned long flags, const void __user *data);
long SyS_mkdir(const char __user *pathname, umode_t mode);
}

namespace {

using namespace proc_test;

using namespace ktestmnt;

// State shared by mounts_init_case, the cases and mounts_exit_case: the namespace built for a
// case, and the thread's namespace and fs_struct it replaced, which exit puts back.
struct fixture {
    struct mnt_namespace *ns, *saved_ns;
    struct fs_struct *saved_fs;
    struct vfsmount *root;
} fx;

struct vfsmount *proc_mnt() { return init_pid_ns.proc_internal_mount; }

int mounts_init_case(struct ktest *t)
{
    // Without proc's internal mount nothing can be read, so the case is marked skipped and init
    // returns 0. Each case then checks skipped(), and exit restores nothing, since nothing was
    // swapped.
    if (IS_ERR_OR_NULL(proc_mnt())) {
        ktest_skip(t, "proc has no internal mount in this image");
        return 0;
    }
    if (!mfs_register() || !current->nsproxy)
        return -1;
    fx.root = vfs_kern_mount(&mfs_type, 0, "rootdev", nullptr);
    if (IS_ERR(fx.root))
        return -1;
    fx.ns = create_mnt_ns(fx.root);
    if (IS_ERR(fx.ns))
        return -1;
    // The namespace is swapped before the fs_struct copy is made, so a failed copy must undo both,
    // which the branch below does.
    fx.saved_ns = current->nsproxy->mnt_ns;
    current->nsproxy->mnt_ns = fx.ns;
    fx.saved_fs = current->fs;
    // A private copy lets the root and working-directory changes here, and the root move in
    // small_reads_and_poll_see_changes, affect only this thread. The saved copy stays intact for
    // exit to put back.
    current->fs = copy_fs_struct(fx.saved_fs);
    if (!current->fs) {
        current->fs = fx.saved_fs;
        current->nsproxy->mnt_ns = fx.saved_ns;
        return -1;
    }
    // Root and working directory both become the top of the new mount, so names like "/a" resolve
    // inside the case's namespace.
    struct path p = { fx.root, fx.root->mnt_root };
    set_fs_root(current->fs, &p);
    set_fs_pwd(current->fs, &p);
    return 0;
}

void mounts_exit_case(struct ktest *t)
{
    // Matches the skip in init. A case skipped for any other reason still had its namespace
    // installed, and it is restored here.
    if (t->status == KTEST_SKIP && IS_ERR_OR_NULL(proc_mnt()))
        return;
    struct fs_struct *mine = current->fs;
    current->fs = fx.saved_fs;
    // The private copy is freed only after current->fs points at the saved one again.
    free_fs_struct(mine);
    current->nsproxy->mnt_ns = fx.saved_ns;
    put_mnt_ns(fx.ns);
}

bool skipped(struct ktest *t) { return t->status == KTEST_SKIP; }

struct file *proc_open(const char *name)
{
    struct path p;
    // Names resolve against proc's internal mount, because the thread's root now lies in a
    // namespace where proc is not mounted.
    int err = vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), name, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    // The file is built by hand as read-only and opened with vfs_open. A failed open releases it
    // with put_filp; on success the caller must close_file it.
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_flags = O_RDONLY;
    f->f_mode = FMODE_READ;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

// Reads from position 0 in pieces of `chunk` bytes.
ssize_t read_file(struct file *f, char *buf, size_t size, size_t chunk = 4096)
{
    // The buffer is a kernel address given to a read method that copies to user memory, so the
    // limit is widened around the loop.
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t n = 0;
    // One byte of size is kept for the NUL. Example: with size 1024 and chunk 7, reads ask for 7
    // bytes until fewer remain, then for min(7, 1023 - got). The loop stops at end of file, on an
    // error, or when full.
    while (got + 1 < size && (n = f->f_op->read(f, buf + got, min(chunk, size - 1 - got), &pos)) > 0)
        got += (size_t)n;
    set_fs(old);
    buf[got] = '\0';
    // An error on a later read discards the count already read, though buf is still terminated.
    return n < 0 ? n : (ssize_t)got;
}

ssize_t read_all(const char *name, char *buf, size_t size)
{
    struct file *f = proc_open(name);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = read_file(f, buf, size);
    close_file(f);
    return n;
}

// Runs do_new, do_bind or do_mkdir with the limit widened, so their kernel strings pass the system
// calls' user-pointer checks.
long as_user(long (*fn)(const char *, const char *, unsigned long), const char *a, const char *b,
             unsigned long flags)
{
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    long r = fn(a, b, flags);
    set_fs(old);
    return r;
}

long do_new(const char *dev, const char *where, unsigned long flags)
{
    return sys_mount(dev, where, "ktestmnt", flags, nullptr);
}
long do_bind(const char *from, const char *to, unsigned long flags)
{
    return sys_mount(from, to, nullptr, MS_BIND | flags, nullptr);
}
// The unused name and flags let mkdir fit the signature as_user takes.
long do_mkdir(const char *name, const char *, unsigned long) { return SyS_mkdir(name, 0755); }

// Gives the id of the mount a name resolves on in the thread's namespace, or -1 if the lookup
// fails.
int mnt_id_at(const char *name)
{
    struct path p;
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int err = user_path_at_empty(AT_FDCWD, name, WALK_FOLLOW, &p, nullptr);
    set_fs(old);
    if (err)
        return -1;
    int id = real_mount(p.mnt)->mnt_id;
    path_put(&p);
    return id;
}

void listings_follow_their_formats(struct ktest *t)
{
    if (skipped(t))
        return;
    KTEST_ASSERT_EQ(t, as_user(do_mkdir, "/a", nullptr, 0), 0l);
    KTEST_ASSERT_EQ(t, as_user(do_mkdir, "/b", nullptr, 0), 0l);
    KTEST_ASSERT_EQ(t, as_user(do_new, "my dev", "/a", MS_NOSUID | MS_NODEV), 0l);
    KTEST_ASSERT_EQ(t, as_user(do_mkdir, "/a/sub", nullptr, 0), 0l);
    KTEST_ASSERT_EQ(t, as_user(do_bind, "/a/sub", "/b", 0), 0l);
    // Read-only on the mount alone: the superblock stays writable.
    KTEST_ASSERT_EQ(t, as_user(do_bind, nullptr, "/b", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV), 0l);

    static char buf[2048];
    KTEST_ASSERT_GE(t, read_all("self/mounts", buf, sizeof(buf)), (ssize_t)1);
    // The space in "my dev" is escaped as \040. Only /b reads ro, since the remount changed that
    // mount's flags and not the superblock's.
    KTEST_EXPECT_STREQ(t, buf,
                       "rootdev / ktestmnt rw 0 0\n"
                       "my\\040dev /a ktestmnt rw,nosuid,nodev,relatime 0 0\n"
                       "my\\040dev /b ktestmnt ro,nosuid,nodev,relatime 0 0\n");
    // The top-level link reads the same.
    static char again[2048];
    KTEST_ASSERT_GE(t, read_all("mounts", again, sizeof(again)), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, again, buf);

    // Each mount's parent id is root_id, and the root mount is its own parent. The /b bind shares
    // the device of /a and shows root /sub, while its superblock column still reads rw.
    int root_id = mnt_id_at("/"), a_id = mnt_id_at("/a"), b_id = mnt_id_at("/b");
    dev_t dev = fx.root->mnt_sb->s_dev;
    struct path pa;
    {
        unsigned long old = get_fs();
        set_fs(KERNEL_DS);
        KTEST_ASSERT_EQ(t, user_path_at_empty(AT_FDCWD, "/a", WALK_FOLLOW, &pa, nullptr), 0);
        set_fs(old);
    }
    dev_t adev = pa.mnt->mnt_sb->s_dev;
    path_put(&pa);
    static char want[1024];
    snprintf(want, sizeof(want),
             "%d %d %u:%u / / rw - ktestmnt rootdev rw\n"
             "%d %d %u:%u / /a rw,nosuid,nodev,relatime - ktestmnt my\\040dev rw\n"
             "%d %d %u:%u /sub /b ro,nosuid,nodev,relatime - ktestmnt my\\040dev rw\n",
             root_id, root_id, MAJOR(dev), MINOR(dev), a_id, root_id, MAJOR(adev), MINOR(adev), b_id, root_id,
             MAJOR(adev), MINOR(adev));
    KTEST_ASSERT_GE(t, read_all("self/mountinfo", buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, buf, want);

    KTEST_ASSERT_GE(t, read_all("self/mountstats", buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, buf,
                       "device rootdev mounted on / with fstype ktestmnt\n"
                       "device my\\040dev mounted on /a with fstype ktestmnt\n"
                       "device my\\040dev mounted on /b with fstype ktestmnt\n");
}

void small_reads_and_poll_see_changes(struct ktest *t)
{
    if (skipped(t))
        return;
    KTEST_ASSERT_EQ(t, as_user(do_mkdir, "/a", nullptr, 0), 0l);
    KTEST_ASSERT_EQ(t, as_user(do_mkdir, "/c", nullptr, 0), 0l);
    struct file *f = proc_open("self/mounts");
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    // After a mount, one poll reports a mask that differs from the baseline, and the next poll is
    // back to the baseline. So a change is reported to a single poll.
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x41u);

    KTEST_ASSERT_EQ(t, as_user(do_new, "d1", "/a", 0), 0l);
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x4bu);
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x41u);

    // Read a few bytes at a time: the lines come out whole and in order.
    static char buf[1024];
    // Seven-byte chunks split lines midway, yet the text must come back whole and in order.
    KTEST_ASSERT_GE(t, read_file(f, buf, sizeof(buf), 7), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, buf, "rootdev / ktestmnt rw 0 0\nd1 /a ktestmnt rw,relatime 0 0\n");
    close_file(f);

    // A mount out of the reader's root is left out.
    KTEST_ASSERT_EQ(t, as_user(do_new, "d2", "/c", 0), 0l);
    struct path p;
    {
        unsigned long old = get_fs();
        set_fs(KERNEL_DS);
        KTEST_ASSERT_EQ(t, user_path_at_empty(AT_FDCWD, "/a", WALK_FOLLOW, &p, nullptr), 0);
        set_fs(old);
    }
    // Moving the root to /a leaves the root mount and /c outside the reader's view, so d1 alone
    // shows, with "/" as its mount point.
    set_fs_root(current->fs, &p);
    path_put(&p);
    KTEST_ASSERT_GE(t, read_all("self/mounts", buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, buf, "d1 / ktestmnt rw,relatime 0 0\n");
}

const struct ktest_case proc_mounts_cases[] = {
    KTEST_CASE(listings_follow_their_formats),
    KTEST_CASE(small_reads_and_poll_see_changes),
    {},
};

} // namespace

// Both cases make /a and expect success, which relies on these hooks giving each case a fresh root
// mount.
KTEST_SUITE_FULL(proc_mounts, proc_mounts_cases, mounts_init_case, mounts_exit_case);
