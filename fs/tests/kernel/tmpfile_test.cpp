// O_TMPFILE: an unnamed file opened in a directory, linkable later unless
// O_EXCL was given, and the flag combinations that are refused.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include "testfs.h"

extern "C" {
long SyS_mkdir(const char __user *pathname, umode_t mode);
void fput(struct file *file);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
}

namespace {

using namespace ktestmnt;

// Tmpfile operation for the mount root. It makes a regular inode with owner and mode set from the
// parent, then hands it to d_tmpfile, which attaches it to the unhashed dentry the VFS passed in.
int tmp_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    struct inode *inode = new_inode(dir->i_sb);
    if (!inode)
        return -ENOSPC;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_fop = &mfs_file_ops;
    // A new inode has one link; d_tmpfile takes it back.
    d_tmpfile(dentry, inode);
    return 0;
}

// Writable copy of mfs_dir_iops with tmpfile added, filled in by tmp_init. Only the mount root
// gets it, so directories made later by mkdir have no tmpfile operation.
struct inode_operations tmp_dir_iops;

struct fixture {
    struct vfsmount *mnt;
    struct fs_struct *saved_fs;
} fx;

// Registers the type, mounts a fresh instance and gives the root the tmpfile-capable operations.
// It then makes a private fs_struct copy rooted at the mount and placed there, so "/" and relative
// names resolve inside it. If the copy fails, the saved fs_struct is put back.
int tmp_init(struct ktest *)
{
    if (!mfs_register())
        return -1;
    fx.mnt = kern_mount(&mfs_type);
    if (IS_ERR_OR_NULL(fx.mnt))
        return -1;
    tmp_dir_iops = mfs_dir_iops;
    tmp_dir_iops.tmpfile = tmp_tmpfile;
    fx.mnt->mnt_root->d_inode->i_op = &tmp_dir_iops;
    fx.saved_fs = current->fs;
    current->fs = copy_fs_struct(fx.saved_fs);
    if (!current->fs) {
        current->fs = fx.saved_fs;
        return -1;
    }
    struct path root = { fx.mnt, fx.mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    return 0;
}

// Restores the task's own fs_struct before freeing the copy, so current->fs never points at freed
// memory, then drops the mount.
void tmp_exit(struct ktest *)
{
    struct fs_struct *mine = current->fs;
    current->fs = fx.saved_fs;
    free_fs_struct(mine);
    kern_unmount(fx.mnt);
}

void unnamed_files_and_their_link_state(struct ktest *t)
{
    struct {
        int flags;
        bool linkable;
    } rows[] = { { O_TMPFILE | O_RDWR, true }, { O_TMPFILE | O_WRONLY | O_EXCL, false } };
    for (auto &r : rows) {
        struct file *f = filp_open("/", r.flags, 0600);
        KTEST_ASSERT_FALSE(t, IS_ERR(f));
        struct inode *inode = f->f_inode;
        // d_tmpfile took the one link a new inode starts with, leaving zero.
        KTEST_EXPECT_EQ(t, inode->i_nlink, 0u);
        KTEST_EXPECT_EQ(t, (inode->i_state & IST_LINKABLE) != 0, r.linkable);
        KTEST_EXPECT_EQ(t, (unsigned)(inode->i_mode & S_IFMT), (unsigned)S_IFREG);
        KTEST_EXPECT_EQ(t, (unsigned)(inode->i_mode & 0777), 0600u);
        // Unhashed, and named after its inode.
        struct dentry *d = f->f_path.dentry;
        KTEST_EXPECT_TRUE(t, d_unhashed(d));
        KTEST_EXPECT_EQ(t, d->d_name.name[0], (unsigned char)'#');
        KTEST_EXPECT_EQ(t, d->d_parent, fx.mnt->mnt_root);
        fput(f);
    }
}

void refused_combinations(struct ktest *t)
{
    // An ordinary mkdir, so this directory lacks the tmpfile operation and the "plain" row expects
    // -EOPNOTSUPP.
    KTEST_ASSERT_EQ(t, SyS_mkdir("plain", 0755), 0);
    struct {
        const char *where;
        int flags;
        long err;
    } rows[] = {
        { "/", O_TMPFILE | O_RDONLY, -EINVAL },           // no write access
        { "/", O_TMPFILE | O_RDWR | O_CREAT, -EINVAL },
        { "/", __O_TMPFILE | O_RDWR, -EINVAL },           // without O_DIRECTORY
        { "plain", O_TMPFILE | O_RDWR, -EOPNOTSUPP },     // no tmpfile operation there
        { "missing", O_TMPFILE | O_RDWR, -ENOENT },
    };
    // Every row must fail, so PTR_ERR is read without checking IS_ERR first.
    for (auto &r : rows)
        KTEST_EXPECT_EQ(t, PTR_ERR(filp_open(r.where, r.flags, 0600)), r.err);
}

const struct ktest_case tmpfile_cases[] = {
    KTEST_CASE(unnamed_files_and_their_link_state),
    KTEST_CASE(refused_combinations),
    {},
};

} // namespace

KTEST_SUITE_FULL(tmpfile, tmpfile_cases, tmp_init, tmp_exit);
