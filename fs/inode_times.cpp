// Keeping an inode's times current with as few writes as possible: the
// access time under the relative rule and its one-day limit, and the
// modification and change times before a write.
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/mount.h>
#include <karvo/spinlock.h>
#include <karvo/time64.h>
#include "internal.h"

extern "C" {
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int __mnt_want_write(struct vfsmount *m);
void __mnt_drop_write(struct vfsmount *mnt);
int mnt_clone_write(struct vfsmount *mnt);
// Declared weak, so it may resolve to null; generic_update_time tests it before calling.
void __mark_inode_dirty(struct inode *inode, int flags) __weak;

// Bits of the flags argument to update_time, OR-ed together to pick the times and the version
// count to change.
#define S_ATIME 1
#define S_MTIME 2
#define S_CTIME 4
#define S_VERSION 8
// An inode whose uid or gid equals this value never has its access time updated.
#define INVALID_ID 0xffffffffu

static bool ts_equal(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Strict order: equal times are not before each other, so equal times count as needing an update.
static bool ts_before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Relative access times: update when the access time is older than the
// last change, or more than a day old.
static bool relatime_need_update(struct vfsmount *mnt, struct inode *inode, struct timespec now)
{
    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    if (!ts_before(inode->i_mtime, inode->i_atime))
        return true;
    if (!ts_before(inode->i_ctime, inode->i_atime))
        return true;
    if ((long)(now.tv_sec - inode->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

int generic_update_time(struct inode *inode, struct timespec *time, int flags)
{
    // Every call marks the times dirty; IST_DIRTY_SYNC is added unless the superblock uses
    // MS_LAZYTIME, and a version bump forces it even then.
    int iflags = IST_DIRTY_TIME;
    bool dirty = false;
    if (flags & S_ATIME)
        inode->i_atime = *time;
    if (flags & S_VERSION) {
        spin_lock(&inode->i_lock);
        inode->i_version++;
        spin_unlock(&inode->i_lock);
        dirty = true;
    }
    if (flags & S_CTIME)
        inode->i_ctime = *time;
    if (flags & S_MTIME)
        inode->i_mtime = *time;
    if (!(inode->i_sb->s_flags & MS_LAZYTIME) || dirty)
        iflags |= IST_DIRTY_SYNC;
    if (__mark_inode_dirty)
        __mark_inode_dirty(inode, iflags);
    return 0;
}

static int update_time(struct inode *inode, struct timespec *time, int flags)
{
    // A filesystem's own update_time replaces the generic one entirely.
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, time, flags);
    return generic_update_time(inode, time, flags);
}

static void sync_real_times(const struct path *path, struct inode *inode)
{
    struct dentry *d = path->dentry;
    // Only DF_OP_REAL dentries with d_real_dentry are looked through, and the mtime and ctime of
    // the returned inode are copied for the relatime test.
    if (!(d->d_flags & DF_OP_REAL) || !d->d_op || !d->d_op->d_real_dentry)
        return;
    struct dentry *real = d->d_op->d_real_dentry(d, nullptr, 0);
    struct inode *ri = real ? real->d_inode : nullptr;
    if (ri && ri != inode && (!ts_equal(ri->i_mtime, inode->i_mtime) || !ts_equal(ri->i_ctime, inode->i_ctime))) {
        inode->i_mtime = ri->i_mtime;
        inode->i_ctime = ri->i_ctime;
    }
}

bool __atime_needs_update(const struct path *path, struct inode *inode, bool rcu)
{
    struct vfsmount *mnt = path->mnt;
    // Flag checks that need no clock come first, and current_time is read only when none of them
    // rules the update out.
    if (inode->i_flags & IFL_NOATIME)
        return false;
    if (inode->i_uid == INVALID_ID || inode->i_gid == INVALID_ID)
        return false;
    if (inode->i_sb->s_flags & (MS_RDONLY | MS_NOATIME))
        return false;
    if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;
    if (mnt->mnt_flags & MNT_NOATIME)
        return false;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;
    struct timespec now = current_time(inode);
    // With rcu set the d_real_dentry lookup is skipped and the inode's own times are compared.
    if (!rcu)
        sync_real_times(path, inode);
    if (!relatime_need_update(mnt, inode, now))
        return false;
    // An access time already equal to now needs no write.
    return !ts_equal(inode->i_atime, now);
}

void touch_atime(const struct path *path)
{
    struct vfsmount *mnt = path->mnt;
    // Files the kernel makes for itself, outside any mount, keep no times.
    if (!mnt || !path->dentry)
        return;
    struct inode *inode = path->dentry->d_inode;
    if (!__atime_needs_update(path, inode, false))
        return;
    // A frozen filesystem keeps its old access times.
    if (!__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, false))
        return;
    if (!__mnt_want_write(mnt)) {
        // The clock is read again only once both brackets are held, and they are released in
        // reverse order.
        struct timespec now = current_time(inode);
        update_time(inode, &now, S_ATIME);
        __mnt_drop_write(mnt);
    }
    __sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}

int file_update_time(struct file *file)
{
    struct inode *inode = file->f_inode;
    if (inode->i_flags & IFL_NOCMTIME)
        return 0;
    if (!file->f_path.mnt)
        return 0;
    struct timespec now = current_time(inode);
    int sync_it = 0;
    // Only times that differ from now are rewritten, but with MS_I_VERSION the version bit is
    // always set, so such a superblock always reaches update_time.
    if (!ts_equal(inode->i_mtime, now))
        sync_it = S_MTIME;
    if (!ts_equal(inode->i_ctime, now))
        sync_it |= S_CTIME;
    if (inode->i_sb->s_flags & MS_I_VERSION)
        sync_it |= S_VERSION;
    if (!sync_it)
        return 0;
    struct vfsmount *mnt = file->f_path.mnt;
    // A file opened with FMODE_WRITER gets mount write access from mnt_clone_write, others from
    // __mnt_want_write; a refusal leaves the times unchanged and returns 0.
    int refused = (file->f_mode & FMODE_WRITER) ? mnt_clone_write(mnt) : __mnt_want_write(mnt);
    if (refused)
        return 0;
    int ret = update_time(inode, &now, sync_it);
    __mnt_drop_write(mnt);
    return ret;
}
}
