// Attribute changes: the checks every change passes and the copy into the
// inode that filesystems without their own setattr get.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/sched.h>
#include "file_internal.h"
#include "internal.h"

extern "C" {

void truncate_setsize(struct inode *inode, loff_t newsize) __weak;
void mark_inode_dirty(struct inode *inode);

static bool owner_or_capable(const struct inode *inode)
{
    return current_cred()->fsuid == inode->i_uid || capable(FILE_CAP_FOWNER);
}

int setattr_prepare(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_backing_inode_of(dentry);
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & IA_SIZE) {
        if (attr->ia_size > inode->i_sb->s_maxbytes)
            return -EFBIG;
    }
    if (ia_valid & IA_FORCE)
        return 0;
    const struct cred *c = current_cred();
    if ((ia_valid & IA_UID) &&
        (c->fsuid != inode->i_uid || attr->ia_uid != inode->i_uid) && !capable(CAP_CHOWN))
        return -EPERM;
    if ((ia_valid & IA_GID) &&
        (c->fsuid != inode->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != inode->i_gid)) &&
        !capable(CAP_CHOWN))
        return -EPERM;
    if (ia_valid & IA_MODE) {
        if (!owner_or_capable(inode))
            return -EPERM;
        gid_t g = (ia_valid & IA_GID) ? attr->ia_gid : inode->i_gid;
        if (!in_group_p(g) && !capable(FILE_CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if (ia_valid & (IA_MTIME_SET | IA_ATIME_SET | IA_TIMES_SET)) {
        if (!owner_or_capable(inode))
            return -EPERM;
    }
    return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & IA_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & IA_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & IA_ATIME)
        inode->i_atime = attr->ia_atime;
    if (ia_valid & IA_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (ia_valid & IA_CTIME)
        inode->i_ctime = attr->ia_ctime;
    if (ia_valid & IA_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_p(inode->i_gid) && !capable(FILE_CAP_FSETID))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = d_backing_inode_of(dentry);
    int error = setattr_prepare(dentry, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & IA_SIZE) {
        if (truncate_setsize)
            truncate_setsize(inode, iattr->ia_size);
        else
            i_size_write(inode, iattr->ia_size);
    }
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

// The privilege bits a change must clear: set-user-ID always, set-group-ID
// when the group may execute.
int should_remove_suid(struct dentry *dentry)
{
    umode_t mode = d_backing_inode_of(dentry)->i_mode;
    int kill = 0;
    if (unlikely(mode & S_ISUID))
        kill = IA_KILL_SUID;
    if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
        kill |= IA_KILL_SGID;
    if (unlikely(kill && !capable(FILE_CAP_FSETID) && S_ISREG(mode)))
        return kill;
    return 0;
}

int dentry_needs_remove_privs(struct dentry *dentry)
{
    if (d_backing_inode_of(dentry)->i_flags & IFL_NOSEC)
        return 0;
    return should_remove_suid(dentry);
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & (IA_MODE | IA_UID | IA_GID | IA_TIMES_SET)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }
    struct timespec now = current_time(inode);
    attr->ia_ctime = now;
    if (!(ia_valid & IA_ATIME_SET))
        attr->ia_atime = now;
    if (!(ia_valid & IA_MTIME_SET))
        attr->ia_mtime = now;
    if (ia_valid & IA_KILL_PRIV)
        ia_valid &= ~IA_KILL_PRIV; // no security module keeps privileges
    if (ia_valid & IA_KILL_SUID) {
        if (mode & S_ISUID) {
            ia_valid |= IA_MODE;
            attr->ia_mode = (inode->i_mode & ~S_ISUID);
        }
    }
    if (ia_valid & IA_KILL_SGID) {
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            if (!(ia_valid & IA_MODE)) {
                ia_valid |= IA_MODE;
                attr->ia_mode = inode->i_mode;
            }
            attr->ia_mode &= ~S_ISGID;
        }
    }
    if (!(ia_valid & ~(IA_KILL_SUID | IA_KILL_SGID)))
        return 0;
    if ((ia_valid & IA_UID) && attr->ia_uid == INVALID_UID)
        return -EOVERFLOW;
    if ((ia_valid & IA_GID) && attr->ia_gid == INVALID_GID)
        return -EOVERFLOW;
    attr->ia_valid = ia_valid;
    (void)delegated_inode; // no delegations until leases land
    if (inode->i_op && inode->i_op->setattr)
        return inode->i_op->setattr(dentry, attr);
    return simple_setattr(dentry, attr);
}

} // extern "C"
