// Bad inodes: what a filesystem turns an unreadable inode into, so that
// every operation on it fails with EIO and no file on it ever opens.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include "internal.h"

extern "C" {

// Any open of a bad inode fails with -EIO.
static int bad_file_open(struct inode *, struct file *) { return -EIO; }

extern const struct file_operations bad_file_ops;
// Only open is filled in, so every other file operation is left null.
const struct file_operations bad_file_ops = {
    .open = bad_file_open,
};

static struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int)
{
    // Operations that return pointers give ERR_PTR(-EIO), so callers' IS_ERR checks see the
    // failure.
    return (struct dentry *)ERR_PTR(-EIO);
}
static const char *bad_inode_get_link(struct dentry *, struct inode *, struct delayed_release *)
{
    return (const char *)ERR_PTR(-EIO);
}
static int bad_inode_permission(struct inode *, int) { return -EIO; }
static struct posix_acl *bad_inode_get_acl(struct inode *, int) { return (struct posix_acl *)ERR_PTR(-EIO); }
static int bad_inode_readlink(struct dentry *, char __user *, int) { return -EIO; }
static int bad_inode_create(struct inode *, struct dentry *, umode_t, bool) { return -EIO; }
static int bad_inode_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
static int bad_inode_unlink(struct inode *, struct dentry *) { return -EIO; }
static int bad_inode_symlink(struct inode *, struct dentry *, const char *) { return -EIO; }
static int bad_inode_mkdir(struct inode *, struct dentry *, umode_t) { return -EIO; }
static int bad_inode_rmdir(struct inode *, struct dentry *) { return -EIO; }
static int bad_inode_mknod(struct inode *, struct dentry *, umode_t, dev_t) { return -EIO; }
static int bad_inode_rename2(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int)
{
    return -EIO;
}
static int bad_inode_setattr(struct dentry *, struct iattr *) { return -EIO; }
static int bad_inode_getattr(const struct path *, struct kstat *, u32, unsigned int) { return -EIO; }
static ssize_t bad_inode_listxattr(struct dentry *, char *, size_t) { return -EIO; }
static int bad_inode_update_time(struct inode *, struct timespec *, int) { return -EIO; }
static int bad_inode_atomic_open(struct inode *, struct dentry *, struct file *, unsigned, umode_t, int *)
{
    return -EIO;
}
static int bad_inode_tmpfile(struct inode *, struct dentry *, umode_t) { return -EIO; }
static int bad_inode_set_acl(struct inode *, struct posix_acl *, int) { return -EIO; }

extern const struct inode_operations bad_inode_ops;
// Every inode operation listed fails with -EIO or ERR_PTR(-EIO). is_bad_inode identifies a bad
// inode by this table's address.
const struct inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_acl = bad_inode_get_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .update_time = bad_inode_update_time,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .set_acl = bad_inode_set_acl,
};

void make_bad_inode(struct inode *inode)
{
    // Taking the inode out of the hash stops later inode lookups from finding it.
    __remove_inode_hash(inode);
    // Whatever type the inode had becomes a plain regular file. Its times are set to now, and
    // IOPF_XATTR is cleared along with it.
    inode->i_mode = S_IFREG;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_opflags &= ~IOPF_XATTR;
    inode->i_op = &bad_inode_ops;
    inode->i_fop = &bad_file_ops;
}

// An inode is bad exactly when its i_op is bad_inode_ops.
bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

void iget_failed(struct inode *inode)
{
    // The inode is made bad before it is unlocked, so anyone waiting on the new inode sees the bad
    // operations. The reference is then dropped.
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
}

} // extern "C"
