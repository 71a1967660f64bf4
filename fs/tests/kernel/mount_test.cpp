// The mount calls over a namespace made for each case: new mounts, binds,
// moves, remounts, unmounts and pivot_root with their errors, the
// propagation between shared, slave, private and unbindable mounts, the
// per-namespace mount limit and the copy of a namespace.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/nsproxy.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include "../../internal.h"
#include "../../mount.h"
#include "testfs.h"

extern "C" {
long sys_mount(const char __user *dev_name, const char __user *dir_name, const char __user *type,
               unsigned long flags, const void __user *data);
long SyS_umount(const char __user *name, int flags);
long SyS_oldumount(const char __user *name);
long SyS_pivot_root(const char __user *new_root, const char __user *put_old);
long SyS_mkdir(const char __user *pathname, umode_t mode);
long SyS_mknod(const char __user *filename, umode_t mode, unsigned dev);
long SyS_rmdir(const char __user *pathname);
void deactivate_super(struct super_block *s);
long SyS_unlink(const char __user *pathname);
long SyS_rename(const char __user *oldname, const char __user *newname);
long SyS_open(const char __user *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long SyS_close(unsigned int fd);
long SyS_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                   unsigned int flags);
extern unsigned int sysctl_mount_max;
}

namespace {

using namespace ktestmnt;

// Each case runs as root of a namespace of its own, whose root mount is a
// fresh instance.
struct fixture {
    struct mnt_namespace *ns, *saved_ns;
    struct fs_struct *saved_fs;
    unsigned saved_max;
} fx;

int mnt_init_case(struct ktest *)
{
    if (!mfs_register() || !current->nsproxy)
        return -1;
    struct vfsmount *root = vfs_kern_mount(&mfs_type, 0, "rootdev", nullptr);
    if (IS_ERR(root))
        return -1;
    fx.ns = create_mnt_ns(root);
    if (IS_ERR(fx.ns))
        return -1;
    root->mnt_flags |= MNT_LOCKED; // as the boot namespace's root is
    fx.saved_ns = current->nsproxy->mnt_ns;
    current->nsproxy->mnt_ns = fx.ns;
    fx.saved_max = sysctl_mount_max;
    fx.saved_fs = current->fs;
    current->fs = copy_fs_struct(fx.saved_fs);
    if (!current->fs) {
        current->fs = fx.saved_fs;
        return -1;
    }
    struct path p = { root, root->mnt_root };
    set_fs_root(current->fs, &p);
    set_fs_pwd(current->fs, &p);
    return 0;
}

void mnt_exit_case(struct ktest *)
{
    struct fs_struct *mine = current->fs;
    current->fs = fx.saved_fs;
    free_fs_struct(mine);
    current->nsproxy->mnt_ns = fx.saved_ns;
    sysctl_mount_max = fx.saved_max;
    put_mnt_ns(fx.ns);
}

long mnt_new(const char *where, unsigned long flags = 0) { return sys_mount("dev", where, "ktestmnt", flags, nullptr); }
long mnt_bind(const char *from, const char *to, bool rec = false)
{
    return sys_mount(from, to, nullptr, MS_BIND | (rec ? MS_REC : 0), nullptr);
}
long mnt_prop(const char *where, unsigned long flags) { return sys_mount(nullptr, where, nullptr, flags, nullptr); }

// The mount a name resolves into, or null; compared by address only.
struct vfsmount *mount_of(const char *name)
{
    struct path p;
    if (user_path_at_empty(AT_FDCWD, name, WALK_FOLLOW, &p, nullptr))
        return nullptr;
    struct vfsmount *m = p.mnt;
    path_put(&p);
    return m;
}

// Makes each directory of a space-separated list; the first error.
long make_dirs(const char *names)
{
    char buf[64];
    while (*names) {
        size_t n = strcspn(names, " ");
        memcpy(buf, names, n);
        buf[n] = 0;
        long err = SyS_mkdir(buf, 0755);
        if (err)
            return err;
        names += n;
        while (*names == ' ')
            names++;
    }
    return 0;
}

bool exists(const char *name) { return mount_of(name) != nullptr; }

// True when a mount sits exactly at `name`: the name resolves to the root
// of a mount other than the namespace's root.
bool is_mounted_at(const char *name)
{
    struct path p;
    if (user_path_at_empty(AT_FDCWD, name, WALK_FOLLOW, &p, nullptr))
        return false;
    bool at_root = p.dentry == p.mnt->mnt_root && p.mnt != &fx.ns->root->mnt;
    path_put(&p);
    return at_root;
}

void mount_call_errors(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("f", S_IFREG | 0644, 0), 0);
    struct {
        const char *dev, *dir, *type;
        unsigned long flags;
        long err;
    } cases[] = {
        { nullptr, "/", nullptr, MS_SHARED | MS_SLAVE, -EINVAL },
        { nullptr, "/", nullptr, MS_SHARED | MS_RDONLY, -EINVAL },
        { nullptr, "/", nullptr, MS_PRIVATE | MS_UNBINDABLE, -EINVAL },
        { nullptr, "d", nullptr, MS_PRIVATE, -EINVAL },           // not a mount's root
        { "dev", "d", nullptr, 0, -EINVAL },                      // no type
        { "dev", "d", "nosuchfs", 0, -ENODEV },
        { "dev", "missing", "ktestmnt", 0, -ENOENT },
        { "", "d", nullptr, MS_BIND, -EINVAL },                   // empty source
        { nullptr, "d", nullptr, MS_BIND, -EINVAL },
        { "missing", "d", nullptr, MS_BIND, -ENOENT },
        { "f", "d", nullptr, MS_BIND, -ENOTDIR },                 // a file on a directory
        { "d", "/", nullptr, MS_MOVE, -EINVAL },                  // d is no mount's root
        { nullptr, "d", nullptr, MS_REMOUNT, -EINVAL },           // not a mount's root
        { "dev", "f", "ktestmnt", 0, -ENOTDIR },                  // a directory on a file
    };
    for (auto &c : cases)
        KTEST_EXPECT_EQ(t, sys_mount(c.dev, c.dir, c.type, c.flags, nullptr), c.err);
    // The legacy magic in the top half is ignored.
    KTEST_EXPECT_EQ(t, sys_mount("dev", "d", "ktestmnt", 0xC0ED0000ul, nullptr), 0L);
    KTEST_EXPECT_TRUE(t, is_mounted_at("d"));
}

void move_rules(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("a", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("b", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("a/in", 0755), 0);
    // Under itself.
    KTEST_EXPECT_EQ(t, sys_mount("a", "a/in", nullptr, MS_MOVE, nullptr), (long)-ELOOP);
    struct vfsmount *m = mount_of("a");
    KTEST_ASSERT_EQ(t, sys_mount("a", "b", nullptr, MS_MOVE, nullptr), 0L);
    KTEST_EXPECT_EQ(t, mount_of("b"), m);
    KTEST_EXPECT_FALSE(t, is_mounted_at("a"));
    KTEST_EXPECT_TRUE(t, exists("b/in"));
    // Out from under a shared parent.
    KTEST_ASSERT_EQ(t, mnt_prop("/", MS_SHARED), 0);
    KTEST_EXPECT_EQ(t, sys_mount("b", "a", nullptr, MS_MOVE, nullptr), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, mount_of("b"), m);
}

void umount_rules(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("m"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("m/sub", 0755), 0);
    KTEST_EXPECT_EQ(t, SyS_umount("m", 0x10), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_umount("m/sub", 0), (long)-EINVAL); // not a mount's root
    KTEST_EXPECT_EQ(t, SyS_umount("nothere", 0), (long)-ENOENT);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE | MNT_DETACH), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE | MNT_FORCE), (long)-EINVAL);

    // Busy while a task works below it.
    struct path cwd;
    KTEST_ASSERT_EQ(t, kern_path("m/sub", WALK_FOLLOW, &cwd), 0);
    KTEST_EXPECT_EQ(t, SyS_umount("m", 0), (long)-EBUSY);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE), (long)-EBUSY);
    path_put(&cwd);

    // Expiry: the first call marks, the second (with no use between) unmounts.
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE), (long)-EAGAIN);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE), 0L);
    KTEST_EXPECT_FALSE(t, is_mounted_at("m"));
    KTEST_EXPECT_FALSE(t, exists("m/sub"));

    // A use between the two calls clears the mark.
    KTEST_ASSERT_EQ(t, mnt_new("m"), 0);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE), (long)-EAGAIN);
    struct vfsmount *used = mntget(mount_of("m"));
    mntput(used);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_EXPIRE), (long)-EAGAIN);
    KTEST_EXPECT_EQ(t, SyS_oldumount("m"), 0L);
    KTEST_EXPECT_FALSE(t, is_mounted_at("m"));

    // The root mount is locked in a namespace.
    KTEST_EXPECT_EQ(t, SyS_umount("/", MNT_DETACH), (long)-EINVAL);
}

void umount_detach_with_open_path(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("m"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("m/x", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("m/x/deep", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("m/x/deep"), 0);
    unsigned before = fx.ns->mounts;
    struct path held;
    KTEST_ASSERT_EQ(t, kern_path("m/x", WALK_FOLLOW, &held), 0);
    struct super_block *sb = held.mnt->mnt_sb;
    KTEST_EXPECT_EQ(t, SyS_umount("m", 0), (long)-EBUSY);
    KTEST_EXPECT_EQ(t, SyS_umount("m", MNT_DETACH), 0L);
    // Gone from the tree with what was below it, still usable by the holder.
    KTEST_EXPECT_FALSE(t, exists("m/x"));
    KTEST_EXPECT_EQ(t, fx.ns->mounts, before - 2);
    KTEST_EXPECT_NULL(t, real_mount(held.mnt)->mnt_ns);
    KTEST_EXPECT_GT(t, atomic_read(&sb->s_active), 0);
    // What was mounted below is disconnected too: the holder sees the bare
    // directory.
    struct path below;
    KTEST_ASSERT_EQ(t, vfs_path_lookup(held.dentry, held.mnt, "deep", WALK_FOLLOW, &below), 0);
    KTEST_EXPECT_EQ(t, below.mnt, held.mnt);
    path_put(&below);
    path_put(&held);
}

void umount_own_root_remounts_readonly(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("m"), 0);
    struct path p;
    KTEST_ASSERT_EQ(t, kern_path("m", WALK_FOLLOW, &p), 0);
    set_fs_root(current->fs, &p);
    set_fs_pwd(current->fs, &p);
    struct super_block *sb = p.mnt->mnt_sb;
    KTEST_EXPECT_EQ(t, SyS_umount("/", 0), 0L);
    KTEST_EXPECT_TRUE(t, sb->s_flags & MS_RDONLY);
    KTEST_EXPECT_NOT_NULL(t, real_mount(p.mnt)->mnt_ns); // still mounted
    path_put(&p);
}

void bind_and_rbind(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("a", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("a/sub", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("b", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("c", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a/sub"), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("a/sub/f", S_IFREG | 0644, 0), 0);

    KTEST_ASSERT_EQ(t, mnt_bind("a", "b"), 0L);
    KTEST_EXPECT_TRUE(t, exists("b/sub"));
    KTEST_EXPECT_FALSE(t, exists("b/sub/f")); // the submount was not copied
    KTEST_ASSERT_EQ(t, mnt_bind("a", "c", true), 0L);
    KTEST_EXPECT_TRUE(t, exists("c/sub/f"));
    KTEST_EXPECT_NE(t, mount_of("c/sub"), mount_of("a/sub"));
    KTEST_EXPECT_EQ(t, mount_of("c/sub")->mnt_sb, mount_of("a/sub")->mnt_sb);
    // A bind of a subdirectory is rooted there.
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_bind("a/sub", "d"), 0L);
    KTEST_EXPECT_TRUE(t, exists("d/f"));
    // Binding a file onto a file.
    KTEST_ASSERT_EQ(t, SyS_mknod("g", S_IFREG | 0644, 0), 0);
    KTEST_EXPECT_EQ(t, mnt_bind("a/sub/f", "g"), 0L);
    KTEST_EXPECT_EQ(t, mount_of("g")->mnt_sb, mount_of("a/sub")->mnt_sb);
}

void remount_bind_readonly(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("m", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("n", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("m", MS_NOATIME), 0);
    KTEST_ASSERT_EQ(t, mnt_bind("m", "n"), 0L);
    struct vfsmount *n = mount_of("n");
    KTEST_ASSERT_EQ(t, sys_mount(nullptr, "n", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0L);
    KTEST_EXPECT_EQ(t, SyS_mknod("n/f", S_IFREG | 0644, 0), (long)-EROFS);
    KTEST_EXPECT_EQ(t, SyS_mknod("m/f", S_IFREG | 0644, 0), 0L);
    KTEST_EXPECT_FALSE(t, n->mnt_sb->s_flags & MS_RDONLY);
    // The atime choice of the mount survived a remount that named none.
    KTEST_EXPECT_TRUE(t, n->mnt_flags & MNT_NOATIME);
    KTEST_ASSERT_EQ(t, sys_mount(nullptr, "n", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0L);
    KTEST_EXPECT_EQ(t, SyS_mknod("n/g", S_IFREG | 0644, 0), 0L);
    // A writer on the mount refuses the change.
    KTEST_ASSERT_EQ(t, mnt_want_write(n), 0);
    KTEST_EXPECT_EQ(t, sys_mount(nullptr, "n", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), (long)-EBUSY);
    mnt_drop_write(n);
    KTEST_EXPECT_FALSE(t, n->mnt_flags & MNT_READONLY);
}

// The propagation table: s is shared; p its peer, q a slave of the group,
// r private, u unbindable.
void propagation_table(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("s p q r u"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("s"), 0);
    KTEST_ASSERT_EQ(t, make_dirs("s/x s/y s/z s/w"), 0);
    KTEST_ASSERT_EQ(t, mnt_prop("s", MS_SHARED), 0);
    KTEST_EXPECT_NE(t, real_mount(mount_of("s"))->mnt_group_id, 0);
    KTEST_ASSERT_EQ(t, mnt_bind("s", "p"), 0L);
    KTEST_ASSERT_EQ(t, mnt_bind("s", "q"), 0L);
    KTEST_ASSERT_EQ(t, mnt_prop("q", MS_SLAVE), 0);
    KTEST_ASSERT_EQ(t, mnt_bind("s", "r"), 0L);
    KTEST_ASSERT_EQ(t, mnt_prop("r", MS_PRIVATE), 0);
    KTEST_ASSERT_EQ(t, mnt_bind("s", "u"), 0L);
    KTEST_ASSERT_EQ(t, mnt_prop("u", MS_UNBINDABLE), 0);

    struct mount *s = real_mount(mount_of("s")), *p = real_mount(mount_of("p"));
    struct mount *q = real_mount(mount_of("q")), *r = real_mount(mount_of("r"));
    KTEST_EXPECT_EQ(t, s->mnt_group_id, p->mnt_group_id);
    KTEST_EXPECT_EQ(t, q->mnt_master == s || q->mnt_master == p, true);
    KTEST_EXPECT_EQ(t, q->mnt_group_id, 0);
    KTEST_EXPECT_NULL(t, r->mnt_master);

    // A mount below one peer appears below every peer and every slave.
    KTEST_ASSERT_EQ(t, mnt_new("s/x"), 0);
    struct {
        const char *where;
        bool mounted;
    } after_x[] = { { "s/x", true }, { "p/x", true }, { "q/x", true }, { "r/x", false }, { "u/x", false } };
    for (auto &c : after_x)
        KTEST_EXPECT_EQ(t, is_mounted_at(c.where), c.mounted);
    KTEST_EXPECT_EQ(t, mount_of("p/x")->mnt_sb, mount_of("s/x")->mnt_sb);
    KTEST_EXPECT_NE(t, mount_of("p/x"), mount_of("s/x"));
    KTEST_EXPECT_EQ(t, real_mount(mount_of("p/x"))->mnt_group_id, real_mount(mount_of("s/x"))->mnt_group_id);

    // A mount made below a peer propagates back to the first.
    KTEST_ASSERT_EQ(t, mnt_new("p/y"), 0);
    KTEST_EXPECT_TRUE(t, is_mounted_at("s/y"));
    KTEST_EXPECT_TRUE(t, is_mounted_at("q/y"));

    // A slave sends nothing back.
    KTEST_ASSERT_EQ(t, mnt_new("q/z"), 0);
    KTEST_EXPECT_FALSE(t, is_mounted_at("s/z"));
    KTEST_EXPECT_FALSE(t, is_mounted_at("p/z"));

    // Nor does a private mount.
    KTEST_ASSERT_EQ(t, mnt_new("r/w"), 0);
    KTEST_EXPECT_FALSE(t, is_mounted_at("s/w"));

    // An unbindable mount is no source.
    KTEST_ASSERT_EQ(t, SyS_mkdir("v", 0755), 0);
    KTEST_EXPECT_EQ(t, mnt_bind("u", "v"), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, mnt_bind("u", "v", true), (long)-EINVAL);

    // An unmount below a peer takes the copies in peers and slaves with it.
    KTEST_ASSERT_EQ(t, SyS_umount("s/x", 0), 0L);
    KTEST_EXPECT_FALSE(t, is_mounted_at("s/x"));
    KTEST_EXPECT_FALSE(t, is_mounted_at("p/x"));
    KTEST_EXPECT_FALSE(t, is_mounted_at("q/x"));
    KTEST_EXPECT_TRUE(t, is_mounted_at("q/z"));
}

void propagation_busy_copy(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("s p"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("s"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("s/x", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_prop("s", MS_SHARED), 0);
    KTEST_ASSERT_EQ(t, mnt_bind("s", "p"), 0L);
    KTEST_ASSERT_EQ(t, mnt_new("s/x"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("s/x/in", 0755), 0);
    // In use through the peer's copy: the unmount is refused everywhere.
    struct path held;
    KTEST_ASSERT_EQ(t, kern_path("p/x/in", WALK_FOLLOW, &held), 0);
    KTEST_EXPECT_EQ(t, SyS_umount("s/x", 0), (long)-EBUSY);
    KTEST_EXPECT_TRUE(t, is_mounted_at("p/x"));
    path_put(&held);
    KTEST_EXPECT_EQ(t, SyS_umount("s/x", 0), 0L);
    KTEST_EXPECT_FALSE(t, is_mounted_at("p/x"));
}

void make_slave_picks_master(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("a b c"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a"), 0);
    KTEST_ASSERT_EQ(t, mnt_prop("a", MS_SHARED), 0);
    KTEST_ASSERT_EQ(t, mnt_bind("a", "b"), 0L);
    KTEST_ASSERT_EQ(t, mnt_bind("b", "c"), 0L);
    KTEST_ASSERT_EQ(t, mnt_prop("c", MS_SLAVE), 0);
    struct mount *a = real_mount(mount_of("a")), *b = real_mount(mount_of("b")), *c = real_mount(mount_of("c"));
    // c's master is a peer with the same root; b becoming a slave hands c on.
    KTEST_EXPECT_TRUE(t, c->mnt_master == a || c->mnt_master == b);
    KTEST_ASSERT_EQ(t, mnt_prop("b", MS_SLAVE), 0);
    KTEST_EXPECT_EQ(t, b->mnt_master, a);
    KTEST_EXPECT_EQ(t, c->mnt_master, a);
    // a alone and without master: making it a slave frees its slaves.
    KTEST_ASSERT_EQ(t, mnt_prop("a", MS_SLAVE), 0);
    KTEST_EXPECT_NULL(t, a->mnt_master);
    KTEST_EXPECT_NULL(t, b->mnt_master);
    KTEST_EXPECT_NULL(t, c->mnt_master);
    KTEST_EXPECT_EQ(t, a->mnt_group_id, 0);
    KTEST_EXPECT_FALSE(t, a->mnt.mnt_flags & MNT_SHARED);
    // Recursive changes reach every mount below.
    KTEST_ASSERT_EQ(t, SyS_mkdir("a/in", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a/in"), 0);
    KTEST_ASSERT_EQ(t, mnt_prop("a", MS_SHARED | MS_REC), 0);
    KTEST_EXPECT_TRUE(t, real_mount(mount_of("a/in"))->mnt.mnt_flags & MNT_SHARED);
    KTEST_EXPECT_NE(t, real_mount(mount_of("a/in"))->mnt_group_id, a->mnt_group_id);
}

void mount_max_is_enforced(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("a b c"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a"), 0);
    sysctl_mount_max = fx.ns->mounts + 1;
    KTEST_EXPECT_EQ(t, mnt_new("b"), 0L);
    KTEST_EXPECT_EQ(t, mnt_new("c"), (long)-ENOSPC);
    KTEST_EXPECT_EQ(t, mnt_bind("a", "c"), (long)-ENOSPC);
    KTEST_EXPECT_EQ(t, fx.ns->pending_mounts, 0u);
    KTEST_EXPECT_FALSE(t, is_mounted_at("c"));
    // A recursive bind counts every mount it copies.
    KTEST_ASSERT_EQ(t, SyS_mkdir("a/in", 0755), 0);
    sysctl_mount_max = fx.ns->mounts + 1;
    KTEST_ASSERT_EQ(t, mnt_new("a/in"), 0L);
    sysctl_mount_max = fx.ns->mounts + 1;
    KTEST_EXPECT_EQ(t, mnt_bind("a", "c", true), (long)-ENOSPC);
    sysctl_mount_max = fx.ns->mounts + 2;
    KTEST_EXPECT_EQ(t, mnt_bind("a", "c", true), 0L);
}

void pivot_root_rules(struct ktest *t)
{
    // The namespace root is locked and has no parent; work in a chroot of a
    // mount below it.
    KTEST_ASSERT_EQ(t, SyS_mkdir("jail", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("jail"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("jail/new", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("jail/plain", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("jail/other", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("jail/new"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("jail/other"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("jail/new/old", 0755), 0);
    struct vfsmount *jail = mount_of("jail"), *nw = mount_of("jail/new");
    struct path p = { jail, jail->mnt_root };
    set_fs_root(current->fs, &p);
    set_fs_pwd(current->fs, &p);

    KTEST_EXPECT_EQ(t, SyS_pivot_root("/", "/new/old"), (long)-EBUSY);
    KTEST_EXPECT_EQ(t, SyS_pivot_root("/new", "/plain"), (long)-EBUSY);     // put-old on the current root mount
    KTEST_EXPECT_EQ(t, SyS_pivot_root("/new", "/other"), (long)-EINVAL);    // put-old not under the new root
    KTEST_EXPECT_EQ(t, SyS_pivot_root("/new/old", "/new/old"), (long)-EINVAL); // not a mount's root
    KTEST_EXPECT_EQ(t, SyS_pivot_root("/missing", "/new/old"), (long)-ENOENT);
    KTEST_ASSERT_EQ(t, SyS_pivot_root("/new", "/new/old"), 0L);
    // The new root is where the old one was; the old one is on put-old.
    KTEST_EXPECT_EQ(t, current->fs->root.mnt, nw);
    KTEST_EXPECT_EQ(t, current->fs->pwd.mnt, nw);
    KTEST_EXPECT_EQ(t, mount_of("/old"), jail);
    KTEST_EXPECT_TRUE(t, exists("/old/plain"));
    KTEST_EXPECT_EQ(t, real_mount(nw)->mnt_parent, fx.ns->root);
}

void namespace_copy(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("a u"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a"), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("a/in", 0755), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a/in"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("u"), 0);
    KTEST_ASSERT_EQ(t, mnt_prop("u", MS_UNBINDABLE), 0);
    struct path cwd;
    KTEST_ASSERT_EQ(t, kern_path("a", WALK_FOLLOW, &cwd), 0);
    set_fs_pwd(current->fs, &cwd);
    path_put(&cwd);

    struct fs_struct *nfs = copy_fs_struct(current->fs);
    KTEST_ASSERT_NOT_NULL(t, nfs);
    struct mnt_namespace *same = copy_mnt_ns(0, fx.ns, nfs);
    KTEST_EXPECT_EQ(t, same, fx.ns);
    put_mnt_ns(same);
    struct mnt_namespace *ns = copy_mnt_ns(CLONE_NEWNS, fx.ns, nfs);
    KTEST_ASSERT_FALSE(t, IS_ERR(ns));
    KTEST_EXPECT_EQ(t, ns->mounts, fx.ns->mounts);
    KTEST_EXPECT_GT(t, ns->seq, fx.ns->seq);
    KTEST_EXPECT_NE(t, ns->root, fx.ns->root);
    KTEST_EXPECT_EQ(t, real_mount(nfs->root.mnt), ns->root);
    KTEST_EXPECT_EQ(t, real_mount(nfs->pwd.mnt)->mnt_ns, ns);
    KTEST_EXPECT_EQ(t, nfs->pwd.mnt->mnt_sb, mount_of("/a")->mnt_sb);
    // Every mount of the copy is in the copy, unbindable ones included.
    unsigned n = 0;
    bool unbindable = false;
    for (struct mount *m : list_entries(&ns->list, &mount::mnt_list)) {
        KTEST_EXPECT_EQ(t, m->mnt_ns, ns);
        unbindable |= (m->mnt.mnt_flags & MNT_UNBINDABLE) != 0;
        n++;
    }
    KTEST_EXPECT_EQ(t, n, ns->mounts);
    KTEST_EXPECT_TRUE(t, unbindable);
    free_fs_struct(nfs);
    put_mnt_ns(ns);
    KTEST_EXPECT_TRUE(t, is_mounted_at("/a/in"));
}

void mount_ids_reuse_lowest(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("a b"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("a"), 0);
    KTEST_ASSERT_EQ(t, mnt_new("b"), 0);
    int id = real_mount(mount_of("a"))->mnt_id;
    KTEST_ASSERT_EQ(t, SyS_umount("a", 0), 0L);
    KTEST_ASSERT_EQ(t, mnt_new("a"), 0);
    KTEST_EXPECT_EQ(t, real_mount(mount_of("a"))->mnt_id, id);
}

// Whether a mount of `ns` sits on the dentry `name` resolves to now.
bool ns_mounts_on(struct mnt_namespace *ns, struct dentry *d)
{
    for (struct mount *m : list_entries(&ns->list, &mount::mnt_list))
        if (m->mnt_mountpoint == d)
            return true;
    return false;
}

// A name that only another namespace mounts on is not busy here: removing
// it takes those mounts away with it.
void removal_detaches_other_namespaces_mounts(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, make_dirs("busy d r t"), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("f", S_IFREG | 0644, 0), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("g", S_IFREG | 0644, 0), 0);
    KTEST_ASSERT_EQ(t, mnt_new("busy"), 0);
    struct fs_struct *nfs = copy_fs_struct(current->fs);
    KTEST_ASSERT_NOT_NULL(t, nfs);
    struct mnt_namespace *other = copy_mnt_ns(CLONE_NEWNS, fx.ns, nfs);
    KTEST_ASSERT_FALSE(t, IS_ERR(other));
    struct fs_struct *mine = current->fs;
    current->nsproxy->mnt_ns = other;
    current->fs = nfs;
    long errs[3] = { mnt_new("d"), mnt_bind("g", "f"), mnt_new("t") };
    current->fs = mine;
    current->nsproxy->mnt_ns = fx.ns;
    for (long e : errs)
        KTEST_EXPECT_EQ(t, e, 0L);
    struct dentry *d = nullptr, *f = nullptr, *tgt = nullptr;
    struct path p;
    if (!kern_path("d", 0, &p)) {
        d = p.dentry;
        path_put(&p);
    }
    if (!kern_path("f", 0, &p)) {
        f = p.dentry;
        path_put(&p);
    }
    if (!kern_path("t", 0, &p)) {
        tgt = p.dentry;
        path_put(&p);
    }
    KTEST_ASSERT_TRUE(t, d && f && tgt);
    unsigned before = other->mounts;
    KTEST_EXPECT_TRUE(t, ns_mounts_on(other, d) && ns_mounts_on(other, f) && ns_mounts_on(other, tgt));

    // Our own mount keeps its name; the other namespace's do not.
    KTEST_EXPECT_EQ(t, SyS_rmdir("busy"), (long)-EBUSY);
    KTEST_EXPECT_EQ(t, SyS_rename("r", "busy"), (long)-EBUSY);
    KTEST_EXPECT_EQ(t, SyS_rmdir("d"), 0L);
    KTEST_EXPECT_EQ(t, SyS_unlink("f"), 0L);
    KTEST_EXPECT_EQ(t, SyS_rename("r", "t"), 0L);
    KTEST_EXPECT_FALSE(t, ns_mounts_on(other, d));
    KTEST_EXPECT_FALSE(t, ns_mounts_on(other, f));
    KTEST_EXPECT_FALSE(t, ns_mounts_on(other, tgt));
    KTEST_EXPECT_EQ(t, other->mounts, before - 3);
    free_fs_struct(nfs);
    put_mnt_ns(other);
}

// A rename that leaves a whiteout on a filesystem that keeps them: the old
// name becomes a character device numbered 0:0, the new one the file.
void rename_whiteout_on_tmpfs(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("w", 0755), 0L);
    long err = sys_mount("tmp", "w", "tmpfs", 0, nullptr);
    if (err == -ENODEV) {
        ktest_skip(t, "no tmpfs in this image");
        return;
    }
    KTEST_ASSERT_EQ(t, err, 0L);
    KTEST_ASSERT_EQ(t, SyS_mknod("w/a", S_IFREG | 0644, 0), 0L);
    struct path p;
    KTEST_ASSERT_EQ(t, kern_path("w/a", 0, &p), 0);
    struct inode *file = p.dentry->d_inode;
    path_put(&p);
    KTEST_EXPECT_EQ(t, SyS_renameat2(AT_FDCWD, "w/a", AT_FDCWD, "w/b", RENAME_WHITEOUT), 0L);
    KTEST_ASSERT_EQ(t, kern_path("w/a", 0, &p), 0);
    KTEST_EXPECT_TRUE(t, S_ISCHR(p.dentry->d_inode->i_mode));
    KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_rdev, (dev_t)0);
    path_put(&p);
    KTEST_ASSERT_EQ(t, kern_path("w/b", 0, &p), 0);
    KTEST_EXPECT_TRUE(t, p.dentry->d_inode == file);
    path_put(&p);
    KTEST_EXPECT_EQ(t, SyS_umount("w", 0), 0L);
}

// A filesystem that finds one directory's name stale on its next lookup.
struct dentry *stale_dentry;
int stale_revalidate(struct dentry *d, unsigned int) { return d != stale_dentry; }
int stale_delete(const struct dentry *) { return 1; }
const struct dentry_operations stale_dops = { .d_revalidate = stale_revalidate, .d_delete = stale_delete };

// Invalidating a directory takes every mount on it or below it out of the
// tree; what was opened through those mounts keeps working.
void invalidate_detaches_mounts_below(struct ktest *t) __no_thread_safety_analysis
{
    static const struct {
        const char *dirs;   // made in order, the first is invalidated
        const char *mounts; // mounted on in order, space-separated
        const char *file;   // made on the last mount, held open
        unsigned mounts_made;
    } cases[] = {
        { "a", "a", "a/f", 1 },
        { "a a/b a/b/c", "a/b/c", "a/b/c/f", 1 },
        { "a a/b a/x", "a/b a/x", "a/x/f", 2 },
        { "a a/b", "a/b a/b", "a/b/f", 2 }, // stacked: both go
    };
    for (const auto &c : cases) {
        KTEST_ASSERT_EQ(t, make_dirs(c.dirs), 0L);
        struct path ap;
        KTEST_ASSERT_EQ(t, kern_path("a", 0, &ap), 0);
        unsigned before = fx.ns->mounts;
        char buf[64];
        for (const char *m = c.mounts; *m;) {
            size_t n = strcspn(m, " ");
            memcpy(buf, m, n);
            buf[n] = 0;
            KTEST_ASSERT_EQ(t, mnt_new(buf), 0L);
            m += n;
            while (*m == ' ')
                m++;
        }
        KTEST_ASSERT_EQ(t, fx.ns->mounts, before + c.mounts_made);
        KTEST_ASSERT_EQ(t, SyS_mknod(c.file, S_IFREG | 0644, 0), 0L);
        long fd = SyS_open(c.file, O_RDONLY, 0);
        KTEST_ASSERT_GE(t, fd, 0L);
        const char *slash = strrchr(c.file, '/');
        memcpy(buf, c.file, (size_t)(slash - c.file));
        buf[slash - c.file] = 0;
        long dfd = SyS_open(buf, O_RDONLY | O_DIRECTORY, 0);
        KTEST_ASSERT_GE(t, dfd, 0L);
        struct vfsmount *m = mount_of(c.file);

        spin_lock(&ap.dentry->d_lockref.lock);
        ap.dentry->d_op = &stale_dops;
        ap.dentry->d_flags |= DF_OP_REVALIDATE | DF_OP_DELETE;
        spin_unlock(&ap.dentry->d_lockref.lock);
        stale_dentry = ap.dentry;
        // The lookup that finds the name stale throws it away with what was
        // below; the fresh lookup finds nothing on this filesystem.
        KTEST_EXPECT_FALSE(t, exists(c.file));
        KTEST_EXPECT_TRUE(t, d_unhashed(ap.dentry));
        KTEST_EXPECT_FALSE(t, d_mountpoint(ap.dentry));
        KTEST_EXPECT_EQ(t, fx.ns->mounts, before);
        KTEST_EXPECT_NULL(t, real_mount(m)->mnt_ns);
        long again = sys_openat((int)dfd, slash + 1, O_RDONLY, 0);
        KTEST_EXPECT_GE(t, again, 0L);
        if (again >= 0)
            KTEST_EXPECT_EQ(t, SyS_close((unsigned)again), 0L);
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)dfd), 0L);
        stale_dentry = nullptr;
        // This filesystem pins its names; let the lost ones go as its
        // unmount would.
        d_genocide(ap.dentry);
        shrink_dcache_parent(ap.dentry);
        dput(ap.dentry);
        path_put(&ap);
        // The name is free again for the next case.
        KTEST_EXPECT_FALSE(t, exists("a"));
    }
}

// A subtree of a fresh mount, with the superblock active and locked.
void mount_subtree_finds_the_subtree(struct ktest *t) __no_thread_safety_analysis
{
    struct vfsmount *m = vfs_kern_mount(&mfs_type, 0, "subdev", nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    KTEST_EXPECT_EQ(t, PTR_ERR(mount_subtree(m, "nope")), (long)-ENOENT);

    m = vfs_kern_mount(&mfs_type, 0, "subdev", nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct super_block *sb = m->mnt_sb;
    struct dentry *root = mount_subtree(m, ".");
    KTEST_ASSERT_FALSE(t, IS_ERR(root));
    KTEST_EXPECT_EQ(t, root, sb->s_root);
    KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
    KTEST_EXPECT_EQ(t, down_read_trylock(&sb->s_umount), 0);
    up_write(&sb->s_umount);
    dput(root);
    deactivate_super(sb);
}

const struct ktest_case mount_cases[] = {
    KTEST_CASE(mount_call_errors),
    KTEST_CASE(move_rules),
    KTEST_CASE(umount_rules),
    KTEST_CASE(umount_detach_with_open_path),
    KTEST_CASE(umount_own_root_remounts_readonly),
    KTEST_CASE(bind_and_rbind),
    KTEST_CASE(remount_bind_readonly),
    KTEST_CASE(propagation_table),
    KTEST_CASE(propagation_busy_copy),
    KTEST_CASE(make_slave_picks_master),
    KTEST_CASE(mount_max_is_enforced),
    KTEST_CASE(pivot_root_rules),
    KTEST_CASE(namespace_copy),
    KTEST_CASE(mount_ids_reuse_lowest),
    KTEST_CASE(removal_detaches_other_namespaces_mounts),
    KTEST_CASE(mount_subtree_finds_the_subtree),
    KTEST_CASE(invalidate_detaches_mounts_below),
    KTEST_CASE(rename_whiteout_on_tmpfs),
    {},
};

} // namespace

KTEST_SUITE_FULL(mount_calls, mount_cases, mnt_init_case, mnt_exit_case);
