// Kernfs shown through the VFS: superblocks per tag, inodes made from nodes
// with the attributes kept in the node, directory listing and revalidation
// after removal, link bodies relative to the link, and the extended
// attributes.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernfs.h>
#include <karvo/ktest.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/xattr.h>

#include "../../sysfs/tests/vfs_files.h"

namespace {

using namespace vfs_files;

// Passed to kernfs_mount_ns and checked against s_magic in one_superblock_per_tag.
constexpr unsigned long kMagic = 0x6b746b66;

// Shared by every case: made in suite_init and destroyed in suite_exit.
struct kernfs_root *root;
// Written by every kt_mount call. The cases read it right after a mount to learn whether that
// mount made a new superblock.
bool last_new_sb;

// The mount data pointer is passed as the tag, so each distinct pointer, including nullptr,
// selects its own superblock.
struct dentry *kt_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return kernfs_mount_ns(type, flags, root, kMagic, &last_new_sb, data);
}

struct file_system_type kt_fs_type = {
    .name = "kt-kernfs",
    .fs_flags = 0,
    .mount = kt_mount,
    .kill_sb = kernfs_kill_sb,
};

// Turns an error pointer into nullptr so KTEST_ASSERT_NOT_NULL catches a failed mount.
struct vfsmount *kt_mount_tag(const void *tag)
{
    struct vfsmount *mnt = vfs_kern_mount(&kt_fs_type, MS_KERNMOUNT, "kt-kernfs", (void *)tag);
    return IS_ERR(mnt) ? nullptr : mnt;
}

// Serves the 6 bytes of "fixed\n" from off. With off=4 and bytes=64, n=min(64,2)=2 and "d\n" is
// copied. Any off at or past 6 returns 0 as end of file.
ssize_t show_fixed(struct kernfs_open_file *, char *buf, size_t bytes, loff_t off)
{
    const char text[] = "fixed\n";
    if (off >= (loff_t)sizeof(text) - 1)
        return 0;
    size_t n = min(bytes, sizeof(text) - 1 - (size_t)off);
    memcpy(buf, text + off, n);
    return (ssize_t)n;
}

const struct kernfs_ops fixed_ops = { .read = show_fixed };

int suite_init(struct ktest *)
{
    root = kernfs_create_root(nullptr, 0, nullptr);
    if (IS_ERR(root))
        return -1;
    // The root is activated here. Each case likewise activates its new nodes before reaching them
    // through a mount.
    kernfs_activate(root->kn);
    return 0;
}

void suite_exit(struct ktest *)
{
    kernfs_destroy_root(root);
}

// Two mounts with &tag_a must share one superblock, while &tag_b must get a new one. last_new_sb
// tells these apart after each mount.
void one_superblock_per_tag(struct ktest *t)
{
    int tag_a, tag_b;
    struct vfsmount *m1 = kt_mount_tag(&tag_a);
    KTEST_ASSERT_NOT_NULL(t, m1);
    KTEST_EXPECT_TRUE(t, last_new_sb);
    struct vfsmount *m2 = kt_mount_tag(&tag_a);
    KTEST_ASSERT_NOT_NULL(t, m2);
    KTEST_EXPECT_FALSE(t, last_new_sb);
    struct vfsmount *m3 = kt_mount_tag(&tag_b);
    KTEST_ASSERT_NOT_NULL(t, m3);
    KTEST_EXPECT_TRUE(t, last_new_sb);

    struct super_block *sb = m1->mnt_sb;
    KTEST_EXPECT_TRUE(t, m2->mnt_sb == sb);
    KTEST_EXPECT_TRUE(t, m3->mnt_sb != sb);
    KTEST_EXPECT_EQ(t, sb->s_magic, kMagic);
    KTEST_EXPECT_EQ(t, sb->s_blocksize, 4096ul);
    KTEST_EXPECT_TRUE(t, kernfs_super_ns(sb) == &tag_a);
    KTEST_EXPECT_TRUE(t, kernfs_super_ns(m3->mnt_sb) == &tag_b);
    KTEST_EXPECT_TRUE(t, kernfs_root_from_sb(sb) == root);
    KTEST_EXPECT_TRUE(t, kernfs_node_from_dentry(m1->mnt_root) == root->kn);
    // The root dentry's inode takes the root node's ino as its inode number.
    KTEST_EXPECT_EQ(t, d_inode(m1->mnt_root)->i_ino, (unsigned long)root->kn->ino);

    // Pinning finds the superblock of the tag; a tag never mounted has none.
    struct super_block *pinned = kernfs_pin_sb(root, &tag_b);
    KTEST_EXPECT_TRUE(t, pinned == m3->mnt_sb);
    // kernfs_pin_sb raised s_active, so it is lowered again here.
    if (!IS_ERR_OR_NULL(pinned))
        atomic_dec(&pinned->s_active);
    int tag_c;
    KTEST_EXPECT_NULL(t, kernfs_pin_sb(root, &tag_c));

    // m2 and m1 share a superblock. Once all three are gone, kernfs_kill_sb has unlinked every
    // info, leaving root->supers empty.
    kern_unmount(m3);
    kern_unmount(m2);
    kern_unmount(m1);
    KTEST_EXPECT_TRUE(t, list_empty(&root->supers));
}

void inodes_follow_their_nodes(struct ktest *t)
{
    struct kernfs_node *dir = kernfs_create_dir(root->kn, "kt-inodes", 0755, nullptr);
    KTEST_ASSERT_TRUE(t, !IS_ERR(dir));
    struct kernfs_node *sub1 = kernfs_create_dir(dir, "s1", 0755, nullptr);
    struct kernfs_node *sub2 = kernfs_create_dir(dir, "s2", 0700, nullptr);
    struct kernfs_node *file =
        __kernfs_create_file(dir, "f", S_IFREG | 0640, 1234, &fixed_ops, nullptr, nullptr);
    KTEST_ASSERT_TRUE(t, !IS_ERR(sub1) && !IS_ERR(sub2) && !IS_ERR(file));
    kernfs_activate(dir);

    // A mode change made while no inode exists shows in the inode made later.
    struct iattr ia = {};
    // The mode and uid are stored in the node before any inode exists, and must appear in the
    // inode the later lookup makes.
    ia.ia_valid = IA_MODE | IA_UID;
    ia.ia_mode = S_IFREG | 0604;
    ia.ia_uid = 7;
    KTEST_EXPECT_EQ(t, kernfs_setattr(file, &ia), 0);

    struct vfsmount *mnt = kt_mount_tag(nullptr);
    KTEST_ASSERT_NOT_NULL(t, mnt);
    struct path p;
    KTEST_ASSERT_EQ(t, lookup(mnt, "kt-inodes", &p), 0);
    struct inode *di = d_inode(p.dentry);
    KTEST_EXPECT_TRUE(t, S_ISDIR(di->i_mode));
    // An nlink of 4 is 2 plus one for each of the two subdirectories.
    KTEST_EXPECT_EQ(t, di->i_nlink, 4u); // two subdirectories
    KTEST_EXPECT_TRUE(t, kernfs_node_from_dentry(p.dentry) == dir);
    path_put(&p);

    KTEST_ASSERT_EQ(t, lookup(mnt, "kt-inodes/f", &p), 0);
    struct inode *fi = d_inode(p.dentry);
    KTEST_EXPECT_EQ(t, fi->i_mode, (umode_t)(S_IFREG | 0604));
    KTEST_EXPECT_EQ(t, fi->i_uid, 7u);
    // 1234 is the size given to __kernfs_create_file, not the length of what show_fixed returns.
    KTEST_EXPECT_EQ(t, fi->i_size, (loff_t)1234);
    KTEST_EXPECT_EQ(t, fi->i_ino, (unsigned long)file->ino);
    struct kstat st = {};
    KTEST_EXPECT_EQ(t, fi->i_op->getattr(&p, &st, 0, 0), 0);
    KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0604));
    KTEST_EXPECT_EQ(t, st.ino, (u64)file->ino);
    path_put(&p);

    // The node's dentry below the superblock, found from the node alone.
    struct dentry *d = kernfs_node_dentry(file, mnt->mnt_sb);
    KTEST_ASSERT_TRUE(t, !IS_ERR(d));
    KTEST_EXPECT_TRUE(t, kernfs_node_from_dentry(d) == file);
    dput(d);

    char buf[64];
    KTEST_EXPECT_EQ(t, read_all(mnt, "kt-inodes/f", buf, sizeof(buf)), (ssize_t)6);
    KTEST_EXPECT_STREQ(t, buf, "fixed\n");

    // Listing: the dots, then the children in sibling order (by hash).
    char list[128];
    KTEST_ASSERT_EQ(t, list_dir(mnt, "kt-inodes", list, sizeof(list)), 0);
    // Sorts the three children by ascending hash to build the expected order of the listing.
    struct kernfs_node *kids[] = { sub1, sub2, file };
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (kids[j]->hash < kids[i]->hash) {
                struct kernfs_node *x = kids[i];
                kids[i] = kids[j];
                kids[j] = x;
            }
    char want[128];
    snprintf(want, sizeof(want), ".\n..\n%s\n%s\n%s\n", kids[0]->name, kids[1]->name, kids[2]->name);
    KTEST_EXPECT_STREQ(t, list, want);

    // Removal: the cached dentry no longer revalidates and the name is gone.
    kernfs_remove(sub2);
    KTEST_EXPECT_EQ(t, lookup(mnt, "kt-inodes/s2", &p), -ENOENT);
    KTEST_ASSERT_EQ(t, lookup(mnt, "kt-inodes", &p), 0);
    KTEST_EXPECT_EQ(t, d_inode(p.dentry)->i_op->getattr(&p, &st, 0, 0), 0);
    // After s2 is removed, the nlink is 2 plus the one remaining subdirectory, sub1.
    KTEST_EXPECT_EQ(t, st.nlink, 3u);
    path_put(&p);
    // Removing dir takes its remaining children with it, so neither name resolves afterwards.
    kernfs_remove(dir);
    KTEST_EXPECT_EQ(t, lookup(mnt, "kt-inodes/f", &p), -ENOENT);
    KTEST_EXPECT_EQ(t, lookup(mnt, "kt-inodes", &p), -ENOENT);
    kern_unmount(mnt);
}

void link_bodies_are_relative(struct ktest *t)
{
    struct kernfs_node *a = kernfs_create_dir(root->kn, "kt-a", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(a, "b", 0755, nullptr);
    struct kernfs_node *c = kernfs_create_dir(a, "c", 0755, nullptr);
    struct kernfs_node *d = kernfs_create_dir(c, "d", 0755, nullptr);
    KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(d));
    struct {
        struct kernfs_node *dir;
        const char *name;
        struct kernfs_node *target;
        int err;
        const char *body;
    } cases[] = {
        { b, "to-d", d, 0, "../c/d" },
        { a, "to-d", d, 0, "c/d" },
        { d, "up", c, 0, "../../c" },
        { root->kn, "top", d, 0, "kt-a/c/d" },
        { b, "self", b, 0, "../b" },               // the link's own directory
        { b, "root", root->kn, -EINVAL, nullptr }, // the root node
    };
    // Every link is created successfully, including the one whose target is the root. That one
    // fails only when read, because kernfs_get_target_path rejects a target without a parent.
    for (auto &cs : cases)
        KTEST_ASSERT_TRUE(t, !IS_ERR(kernfs_create_link(cs.dir, cs.name, cs.target)));
    kernfs_activate(a);
    kernfs_activate(root->kn);
    struct vfsmount *mnt = kt_mount_tag(nullptr);
    KTEST_ASSERT_NOT_NULL(t, mnt);
    for (auto &cs : cases) {
        char path[64], body[64] = "";
        char dirpath[64];
        // The directory's path relative to the root may start with '/', which is stripped so the
        // mount-relative lookup works.
        kernfs_path_from_node(cs.dir, root->kn, dirpath, sizeof(dirpath));
        snprintf(path, sizeof(path), "%s/%s", dirpath[0] == '/' ? dirpath + 1 : dirpath, cs.name);
        int err = readlink(mnt, path[0] == '/' ? path + 1 : path, body, sizeof(body));
        KTEST_EXPECT_EQ(t, err, cs.err);
        if (!cs.err)
            KTEST_EXPECT_STREQ(t, body, cs.body);
    }
    // Following a link reaches its target's inode.
    struct path p;
    // With WALK_FOLLOW the link resolves to its target node d, not to the link node itself.
    KTEST_ASSERT_EQ(t, lookup(mnt, "kt-a/b/to-d", &p, WALK_FOLLOW), 0);
    KTEST_EXPECT_TRUE(t, kernfs_node_from_dentry(p.dentry) == d);
    path_put(&p);
    // "top" lives directly under the root, so removing kt-a would not reach it.
    kernfs_remove_by_name(root->kn, "top");
    kernfs_remove(a);
    kern_unmount(mnt);
}

void extended_attributes(struct ktest *t)
{
    struct kernfs_node *f = __kernfs_create_file(root->kn, "kt-x", S_IFREG | 0644, 0, &fixed_ops, nullptr, nullptr);
    KTEST_ASSERT_TRUE(t, !IS_ERR(f));
    kernfs_activate(f);
    struct vfsmount *mnt = kt_mount_tag(nullptr);
    KTEST_ASSERT_NOT_NULL(t, mnt);
    struct path p;
    KTEST_ASSERT_EQ(t, lookup(mnt, "kt-x", &p), 0);
    struct inode *inode = d_inode(p.dentry);
    // The handler array is trusted, then security, then a null end marker.
    const struct xattr_handler *trusted = mnt->mnt_sb->s_xattr[0];
    const struct xattr_handler *security = mnt->mnt_sb->s_xattr[1];
    KTEST_ASSERT_TRUE(t, trusted && security);
    KTEST_EXPECT_STREQ(t, trusted->prefix, "trusted.");
    KTEST_EXPECT_STREQ(t, security->prefix, "security.");
    KTEST_EXPECT_NULL(t, mnt->mnt_sb->s_xattr[2]);

    // The security handler refuses to store values.
    KTEST_EXPECT_EQ(t, security->set(security, p.dentry, inode, "label", "x", 1, 0), -EOPNOTSUPP);
    char val[16];
    KTEST_EXPECT_EQ(t, trusted->get(trusted, p.dentry, inode, "k", val, sizeof(val)), -ENODATA);
    KTEST_EXPECT_EQ(t, trusted->set(trusted, p.dentry, inode, "k", "value", 5, 0), 0);
    // XATTR_CREATE fails on a name that already exists.
    KTEST_EXPECT_EQ(t, trusted->set(trusted, p.dentry, inode, "k", "v", 1, XATTR_CREATE), -EEXIST);
    // A null buffer of size 0 asks only for the value's length, 5.
    KTEST_EXPECT_EQ(t, trusted->get(trusted, p.dentry, inode, "k", nullptr, 0), 5);
    // A buffer shorter than the value gives -ERANGE rather than a partial copy.
    KTEST_EXPECT_EQ(t, trusted->get(trusted, p.dentry, inode, "k", val, 2), -ERANGE);
    KTEST_EXPECT_EQ(t, trusted->get(trusted, p.dentry, inode, "k", val, sizeof(val)), 5);
    KTEST_EXPECT_MEMEQ(t, val, "value", 5);
    KTEST_EXPECT_EQ(t, trusted->set(trusted, p.dentry, inode, "m", "2", 1, 0), 0);
    char names[64];
    ssize_t n = inode->i_op->listxattr(p.dentry, names, sizeof(names));
    // The literal counts its embedded and final NULs: 9+1+9+1 = 20 bytes, names in the order they
    // were set.
    KTEST_EXPECT_EQ(t, n, (ssize_t)sizeof("trusted.k\0trusted.m"));
    KTEST_EXPECT_MEMEQ(t, names, "trusted.k\0trusted.m", sizeof("trusted.k\0trusted.m"));
    // Removal by a set without a value.
    KTEST_EXPECT_EQ(t, trusted->set(trusted, p.dentry, inode, "k", nullptr, 0, 0), 0);
    KTEST_EXPECT_EQ(t, trusted->get(trusted, p.dentry, inode, "k", val, sizeof(val)), -ENODATA);
    path_put(&p);
    kernfs_remove(f);
    kern_unmount(mnt);
}

// The empty entry ends the case list.
const struct ktest_case cases[] = {
    KTEST_CASE(one_superblock_per_tag),
    KTEST_CASE(inodes_follow_their_nodes),
    KTEST_CASE(link_bodies_are_relative),
    KTEST_CASE(extended_attributes),
    {},
};

} // namespace

KTEST_SUITE_FULL(kernfs_mounts, cases, suite_init, suite_exit);
