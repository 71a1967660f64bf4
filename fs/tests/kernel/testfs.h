/*
 * Builds a small in-memory filesystem type, "ktestmnt", for test suites that want a fresh instance
 * per case. mount_nodev gets a new superblock through mfs_fill_super, and its root directory then
 * creates regular files, directories and special nodes through mfs_mknod. Regular files get an
 * empty operations table, directories the simple directory operations, and any other mode goes to
 * init_special_inode. The functions and tables are inline, so every test file that includes the
 * header shares one mfs_type. mfs_register has to succeed before kern_mount(&mfs_type).
 */
#pragma once
// A small filesystem of directories, files and device nodes made from the
// simple-filesystem helpers, for the suites that need a fresh instance per
// case.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include "../../internal.h"

extern "C" {
// C-linkage declarations of the simple-filesystem and mount helpers that the code below calls.
int register_filesystem(struct file_system_type *fs);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
void kill_litter_super(struct super_block *sb);
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                  unsigned int flags);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
extern const struct file_operations simple_dir_operations;
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
}

namespace ktestmnt {

// Superblock magic handed to simple_fill_super for every instance of this type.
inline constexpr unsigned long MFS_MAGIC = 0x6d6e7466;

// Declared ahead because mfs_create and mfs_mkdir call it, and mfs_mknod itself needs
// mfs_dir_iops, which is defined in between.
inline int mfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
// Forces S_IFREG into the mode; the bool argument is ignored.
inline int mfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool) { return mfs_mknod(dir, dentry, mode | S_IFREG, 0); }
// The parent gains a link for the new directory's "..", and only after the node was made; on
// failure its count is left alone.
inline int mfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int err = mfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!err)
        inc_nlink(dir);
    return err;
}

// Inode operations for every directory this type makes, including the root once mfs_fill_super
// installs them.
inline const struct inode_operations mfs_dir_iops = {
    .lookup = simple_lookup,
    .create = mfs_create,
    .unlink = simple_unlink,
    .mkdir = mfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = mfs_mknod,
    .rename = simple_rename,
};
// Regular files get no file operations at all.
inline const struct file_operations mfs_file_ops = {};

// Allocates the inode on the parent's superblock, sets owner and mode from the parent through
// inode_init_owner, picks operations by file type and binds the inode to the dentry.
inline int mfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = new_inode(dir->i_sb);
    if (!inode)
        return -ENOSPC;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    if (S_ISDIR(mode)) {
        inode->i_op = &mfs_dir_iops;
        inode->i_fop = &simple_dir_operations;
        // A new directory counts a second link for its own ".".
        inc_nlink(inode);
    } else if (S_ISREG(mode)) {
        inode->i_fop = &mfs_file_ops;
    } else {
        init_special_inode(inode, mode, dev);
    }
    d_instantiate(dentry, inode);
    // The extra reference keeps the name pinned in the dentry cache, since nothing but memory
    // backs it.
    dget(dentry);
    return 0;
}

inline const struct super_operations mfs_sops = { .statfs = simple_statfs };

// simple_fill_super makes the root. Its inode operations are then replaced so the root can create
// and remove entries like any other directory here.
inline int mfs_fill_super(struct super_block *sb, void *, int)
{
    static const struct tree_descr files[] = { { "", nullptr, 0 } };
    int err = simple_fill_super(sb, MFS_MAGIC, files);
    if (err)
        return err;
    sb->s_op = &mfs_sops;
    sb->s_root->d_inode->i_op = &mfs_dir_iops;
    return 0;
}

inline struct dentry *mfs_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, mfs_fill_super);
}

inline struct file_system_type mfs_type = { "ktestmnt", 0, mfs_mount, kill_litter_super, nullptr, nullptr, {} };


// Registers the type once for every suite that uses it.
inline bool mfs_register()
{
    // Set only after a registration succeeds, so a failure is retried by the next caller and a
    // success is never repeated.
    static bool registered;
    if (!registered && register_filesystem(&mfs_type))
        return false;
    registered = true;
    return true;
}

} // namespace ktestmnt
