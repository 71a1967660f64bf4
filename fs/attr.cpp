// Attribute changes: the checks a change of owner, mode, size or times
// must pass, storing the checked values, notify_change that runs them in
// order, and the removal of set-id bits that writes and truncations ask for.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/missing.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/resource.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/time64.h>
#include "internal.h"

extern "C" {
// These are weak symbols. The change-notification and lease-breaking paths test them for null
// before calling.
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) __weak;
int __vfs_removexattr(struct dentry *dentry, const char *name) __weak;
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask) __weak;
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name,
             u32 cookie) __weak;

// An all-ones uid or gid counts as invalid. The capability checks refuse it, and notify_change
// fails with -EOVERFLOW when it is asked for or found on the inode.
#define INVALID_ID 0xffffffffu
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define LEASE_DELEG_TYPE 4
#define FS_ACCESS 0x1
#define FS_MODIFY 0x2
#define FS_ATTRIB 0x4
#define FS_ISDIR 0x40000000
#define FSNOTIFY_EVENT_INODE 2

static uid_t fsuid(void) { return current_cred()->fsuid; }

bool inode_owner_or_capable(const struct inode *inode)
{
    if (fsuid() == inode->i_uid)
        return true;
    // A caller who is not the owner needs CAP_FOWNER, and only on an inode whose uid is valid.
    return inode->i_uid != INVALID_ID && capable(CAP_FOWNER);
}

// The creds carry no user namespace here: "over the inode" is a plain check
// of the capability once the inode's ids are valid.
static bool capable_wrt_inode(const struct inode *inode, int cap)
{
    return inode->i_uid != INVALID_ID && inode->i_gid != INVALID_ID && capable(cap);
}

static bool chown_ok(const struct inode *inode, uid_t uid)
{
    // Without CAP_CHOWN, the owner may only set the uid it already has.
    if (fsuid() == inode->i_uid && uid == inode->i_uid)
        return true;
    return capable_wrt_inode(inode, CAP_CHOWN);
}

static bool chgrp_ok(const struct inode *inode, gid_t gid)
{
    // Without CAP_CHOWN, the owner may move the file to a group it belongs to, or keep the current
    // group.
    if (fsuid() == inode->i_uid && (in_group_p(gid) || gid == inode->i_gid))
        return true;
    return capable_wrt_inode(inode, CAP_CHOWN);
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
    // Growing a file is checked against RLIMIT_FSIZE and then s_maxbytes. For example, with a 1
    // MiB limit, growing to 2 MiB sends SIGXFSZ and returns -EFBIG. Shrinking, or keeping the
    // size, is refused only for swap files.
    if (inode->i_size < offset) {
        unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else if (inode->i_flags & IFL_SWAPFILE) {
        return -ETXTBSY;
    }
    return 0;
}

int setattr_prepare(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    unsigned int ia_valid = attr->ia_valid;
    // Size limits hold even for forced changes.
    if (ia_valid & IA_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }
    // IA_FORCE skips the ownership and permission checks, but not the size checks above or the
    // kill-privilege step below.
    if (!(ia_valid & IA_FORCE)) {
        if ((ia_valid & IA_UID) && !chown_ok(inode, attr->ia_uid))
            return -EPERM;
        if ((ia_valid & IA_GID) && !chgrp_ok(inode, attr->ia_gid))
            return -EPERM;
        if (ia_valid & IA_MODE) {
            if (!inode_owner_or_capable(inode))
                return -EPERM;
            // The group tested is the new one when the same change also sets a gid. S_ISGID is
            // dropped from the requested mode in place, so later steps store the reduced mode.
            gid_t g = (ia_valid & IA_GID) ? attr->ia_gid : inode->i_gid;
            if (!in_group_p(g) && !capable_wrt_inode(inode, CAP_FSETID))
                attr->ia_mode &= ~S_ISGID;
        }
        // Setting explicit times needs ownership or CAP_FOWNER. Setting times to now is checked in
        // notify_change.
        if ((ia_valid & (IA_MTIME_SET | IA_ATIME_SET | IA_TIMES_SET)) && !inode_owner_or_capable(inode))
            return -EPERM;
    }
    if (ia_valid & IA_KILL_PRIV) {
        int error = cap_inode_killpriv(dentry);
        // -EOPNOTSUPP from cap_inode_killpriv is not an error here.
        if (error && error != -EOPNOTSUPP)
            return error;
    }
    return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    // Times are truncated to the superblock's s_time_gran.
    unsigned gran = inode->i_sb->s_time_gran;
    if (ia_valid & IA_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & IA_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & IA_ATIME)
        inode->i_atime = timespec_trunc(attr->ia_atime, gran);
    if (ia_valid & IA_MTIME)
        inode->i_mtime = timespec_trunc(attr->ia_mtime, gran);
    if (ia_valid & IA_CTIME)
        inode->i_ctime = timespec_trunc(attr->ia_ctime, gran);
    if (ia_valid & IA_MODE) {
        umode_t mode = attr->ia_mode;
        // The uid and gid have already been stored above, so this S_ISGID check uses the new
        // group.
        if (!in_group_p(inode->i_gid) && !capable_wrt_inode(inode, CAP_FSETID))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    int error = setattr_prepare(dentry, iattr);
    if (error)
        return error;
    // The size is applied before the other attributes are copied.
    if (iattr->ia_valid & IA_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

static void notify_attr_change(struct dentry *dentry, unsigned int ia_valid)
{
    u32 mask = 0;
    if (ia_valid & (IA_UID | IA_GID | IA_MODE))
        mask |= FS_ATTRIB;
    if (ia_valid & IA_SIZE)
        mask |= FS_MODIFY;
    // Changing atime and mtime together reports an attribute change. Changing atime alone reports
    // an access, and mtime alone a modification.
    if ((ia_valid & IA_ATIME) && (ia_valid & IA_MTIME))
        mask |= FS_ATTRIB;
    else if (ia_valid & IA_ATIME)
        mask |= FS_ACCESS;
    else if (ia_valid & IA_MTIME)
        mask |= FS_MODIFY;
    if (!mask)
        return;
    struct inode *inode = dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        mask |= FS_ISDIR;
    // If either hook is missing, the event is reported through call_missing and not sent.
    if (!__fsnotify_parent || !fsnotify) {
        call_missing("notify_change: change notification");
        return;
    }
    __fsnotify_parent(nullptr, dentry, mask);
    fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    // The caller must hold i_rwsem. This only warns if it is not held.
    WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
    // Immutable and append-only inodes refuse changes to mode, owner and explicit times.
    if ((attr->ia_valid & (IA_MODE | IA_UID | IA_GID | IA_TIMES_SET)) && (IS_IMMUTABLE(inode) || IS_APPEND(inode)))
        return -EPERM;
    // Times set to now may be set by anyone who may write the file.
    if (attr->ia_valid & IA_TOUCH) {
        if (IS_IMMUTABLE(inode))
            return -EPERM;
        if (!inode_owner_or_capable(inode)) {
            int error = inode_permission(inode, PERM_WRITE);
            if (error)
                return error;
        }
    }
    if ((attr->ia_valid & IA_MODE)) {
        umode_t amode = attr->ia_mode;
        // Setting a set-id mode clears IFL_NOSEC, so later writes check again for privileges to
        // remove.
        if ((amode & S_ISUID) || ((amode & S_ISGID) && (amode & S_IXGRP)))
            inode->i_flags &= ~IFL_NOSEC;
    }
    struct timespec now = current_time(inode);
    // ctime is always set to now. atime and mtime are set to now unless explicit values were
    // given.
    attr->ia_ctime = now;
    if (!(attr->ia_valid & IA_ATIME_SET))
        attr->ia_atime = now;
    if (!(attr->ia_valid & IA_MTIME_SET))
        attr->ia_mtime = now;
    if (attr->ia_valid & IA_KILL_PRIV) {
        int error = cap_inode_need_killpriv(dentry);
        if (error < 0)
            return error;
        // A result of zero means no capability attributes need removing, so the request is
        // dropped.
        if (error == 0)
            attr->ia_valid &= ~IA_KILL_PRIV;
    }
    // Kill bits ask the change to compute the mode itself.
    BUG_ON((attr->ia_valid & (IA_KILL_SUID | IA_KILL_SGID)) && (attr->ia_valid & IA_MODE));
    // The kill bits become a mode change. For example, mode 06755 with both kill bits gives 02755
    // after the first step, then 0755. The tests use the mode saved on entry.
    if ((attr->ia_valid & IA_KILL_SUID) && (mode & S_ISUID)) {
        attr->ia_valid |= IA_MODE;
        attr->ia_mode = (inode->i_mode & ~S_ISUID);
    }
    if ((attr->ia_valid & IA_KILL_SGID) && (mode & S_ISGID) && (mode & S_IXGRP)) {
        if (!(attr->ia_valid & IA_MODE)) {
            attr->ia_valid |= IA_MODE;
            attr->ia_mode = inode->i_mode;
        }
        attr->ia_mode &= ~S_ISGID;
    }
    // A request that held only kill bits that matched nothing ends here with success.
    if (!(attr->ia_valid & ~(IA_KILL_SUID | IA_KILL_SGID)))
        return 0;
    if (((attr->ia_valid & IA_UID) && attr->ia_uid == INVALID_ID) ||
        ((attr->ia_valid & IA_GID) && attr->ia_gid == INVALID_ID))
        return -EOVERFLOW;
    // An inode whose existing uid or gid is invalid cannot be changed unless the change replaces
    // that id.
    if ((!(attr->ia_valid & IA_UID) && inode->i_uid == INVALID_ID) ||
        (!(attr->ia_valid & IA_GID) && inode->i_gid == INVALID_ID))
        return -EOVERFLOW;
    if (inode->i_flctx && __break_lease) {
        int error = __break_lease(inode, O_WRONLY | O_NONBLOCK, LEASE_DELEG_TYPE);
        // With -EWOULDBLOCK and a delegated_inode slot, the caller receives a held reference to
        // the inode to wait on. The error is still returned.
        if (error == -EWOULDBLOCK && delegated_inode) {
            *delegated_inode = inode;
            ihold(inode);
        }
        if (error)
            return error;
    }
    // The filesystem's setattr runs if present, otherwise simple_setattr. Notification uses the
    // final ia_valid, including bits added above.
    int error = inode->i_op->setattr ? inode->i_op->setattr(dentry, attr) : simple_setattr(dentry, attr);
    if (!error)
        notify_attr_change(dentry, attr->ia_valid);
    return error;
}

// ---- set-id bits on writes ----

int should_remove_suid(struct dentry *dentry)
{
    umode_t mode = dentry->d_inode->i_mode;
    int kill = 0;
    // Only regular files, written by a caller without CAP_FSETID, get kill bits. For example, mode
    // 02750 yields IA_KILL_SGID, while 02640 lacks group execute and yields none.
    if (unlikely(mode & S_ISUID))
        kill = IA_KILL_SUID;
    // A set-group-id bit without group execute marks mandatory locking.
    if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
        kill |= IA_KILL_SGID;
    if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
        return kill;
    return 0;
}

int dentry_needs_remove_privs(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    // IFL_NOSEC means the inode was already found to have nothing to remove.
    if (inode->i_flags & IFL_NOSEC)
        return 0;
    int mask = should_remove_suid(dentry);
    int ret = cap_inode_need_killpriv(dentry);
    if (ret < 0)
        return ret;
    if (ret)
        mask |= IA_KILL_PRIV;
    return mask;
}

int file_remove_privs(struct file *file) __no_thread_safety_analysis
{
    struct dentry *dentry = file->f_path.dentry;
    struct inode *inode = file->f_inode;
    if (!dentry) {
        // A file the kernel made without a name: nothing can carry the
        // change, so refuse rather than write past set-id bits.
        umode_t m = inode->i_mode;
        // A set-id bit counts only as setuid, or setgid together with group execute.
        return ((m & S_ISUID) || ((m & S_ISGID) && (m & S_IXGRP))) ? -EPERM : 0;
    }
    if ((dentry->d_flags & DF_OP_REAL) && dentry->d_op && dentry->d_op->d_real_dentry)
        dentry = dentry->d_op->d_real_dentry(dentry, inode, 0);
    if (inode->i_flags & IFL_NOSEC)
        return 0;
    int kill = dentry_needs_remove_privs(dentry);
    if (kill < 0)
        return kill;
    if (kill) {
        struct iattr newattrs = {};
        // IA_FORCE lets the writer remove bits from a file it may not own.
        newattrs.ia_valid = IA_FORCE | kill;
        int error = notify_change(dentry, &newattrs, nullptr);
        if (error)
            return error;
    }
    umode_t mode = inode->i_mode;
    // IFL_NOSEC is set only once no set-id bits remain and the superblock carries MS_NOSEC, so
    // later writes return early.
    if (!(mode & S_ISUID) && !((mode & S_ISGID) && (mode & S_IXGRP)) && (inode->i_sb->s_flags & MS_NOSEC))
        inode->i_flags |= IFL_NOSEC;
    return 0;
}

// Before the first task has credentials (filesystems mounted at start-up),
// new inodes belong to root.
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
    const struct cred *c = current_cred();
    inode->i_uid = c ? c->fsuid : 0;
    // Under a set-group-id directory, the new inode takes the directory's group, and a new
    // directory also keeps S_ISGID. Otherwise the group is the caller's fsgid.
    if (dir && (dir->i_mode & S_ISGID)) {
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = c ? c->fsgid : 0;
    }
    inode->i_mode = mode;
}
}
