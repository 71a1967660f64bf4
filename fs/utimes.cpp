// Access and modification times: utime, utimes, futimesat and utimensat,
// over one worker that turns the request into an attribute change.
#include <karvo/dcache.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/time64.h>
#include <karvo/uaccess.h>

// Both markers lie above the largest real nanosecond count: 2^30-1 is 1073741823 and 2^30-2 is
// 1073741822, while valid values stop at 999999999, so neither can be taken for a time.
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

extern "C" {
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int break_deleg_wait(struct inode **delegated_inode) __weak;
void iput(struct inode *inode);
long do_utimes(int dfd, const char __user *filename, struct timespec *times, int flags);
long SyS_utime(const char __user *filename, const s32 __user *times);
long sys_utimes(const char __user *filename, const struct timeval __user *utimes);
long SyS_futimesat(int dfd, const char __user *filename, const struct timeval __user *utimes);
long sys_utimensat(int dfd, const char __user *filename, const struct timespec __user *utimes, int flags);
}

namespace {

// The cast to unsigned folds the negative check into one comparison: -1 becomes the largest
// unsigned long and fails, while 999999999 passes.
bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return (unsigned long)nsec < NSEC_PER_SEC;
}

int utimes_common(const struct path *path, struct timespec *times)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    // Write access to the mount is held for the whole change, delegation retries included, and
    // released at the single exit below.
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    // Both set to now is treated like no times at all, so the request takes the IA_TOUCH branch
    // below.
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;

    struct iattr newattrs = {};
    // Each time starts as requested; OMIT drops its bit, an explicit value adds the matching _SET
    // flag, and NOW keeps the bit with no value.
    newattrs.ia_valid = IA_CTIME | IA_MTIME | IA_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~IA_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= IA_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~IA_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= IA_MTIME_SET;
        }
        // Explicit times need ownership; "now" for both needs only write access.
        newattrs.ia_valid |= IA_TIMES_SET;
    } else {
        newattrs.ia_valid |= IA_TOUCH;
    }
// notify_change runs under the inode lock; when it hands back a delegated inode, the delegation is
// broken and waited for before the change is retried, and without break_deleg_wait the inode
// reference is dropped and the change is retried at once.
retry_deleg:
    inode_lock(inode);
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
    inode_unlock(inode);
    if (delegated_inode) {
        error = break_deleg_wait ? break_deleg_wait(&delegated_inode) : 0;
        if (!break_deleg_wait) {
            iput(delegated_inode);
            delegated_inode = nullptr;
        }
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(path->mnt);
    return error;
}

} // namespace

extern "C" {

long do_utimes(int dfd, const char __user *filename, struct timespec *times, int flags)
{
    // Times are checked before any lookup, so a bad nanosecond field fails with -EINVAL even when
    // the name does not exist.
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    int error;
    // A null name with a real descriptor changes the open file itself; no link is walked there, so
    // AT_SYMLINK_NOFOLLOW is refused.
    if (filename == nullptr && dfd != AT_FDCWD) {
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        struct fd f = fdget((unsigned)dfd);
        if (!f.file)
            return -EBADF;
        error = utimes_common(&f.file->f_path, times);
        fdput(f);
        return error;
    }
    struct path path;
    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
retry:
    error = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
    if (error)
        return error;
    error = utimes_common(&path, times);
    path_put(&path);
    // A stale result is retried once with revalidation forced, and the WALK_REVAL test keeps this
    // from repeating.
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long sys_utimensat(int dfd, const char __user *filename, const struct timespec __user *utimes, int flags)
{
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(tstimes, utimes, sizeof(tstimes)))
            return -EFAULT;
        // Nothing to change: not even the name is looked at.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long SyS_futimesat(int dfd, const char __user *filename, const struct timeval __user *utimes)
{
    struct timeval times[2];
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(times, utimes, sizeof(times)))
            return -EFAULT;
        // Microseconds out of range, which also keeps the special values out.
        for (int k = 0; k < 2; k++) {
            if (times[k].tv_usec >= 1000000 || times[k].tv_usec < 0)
                return -EINVAL;
            tstimes[k].tv_sec = times[k].tv_sec;
            // For example, 999999 microseconds becomes 999999000 nanoseconds, which stays under
            // NSEC_PER_SEC.
            tstimes[k].tv_nsec = 1000 * times[k].tv_usec;
        }
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes(const char __user *filename, const struct timeval __user *utimes)
{
    return SyS_futimesat(AT_FDCWD, filename, utimes);
}

// Whole seconds only, with both nanosecond fields zero; a null buffer passes null times, so both
// become now, and symlinks are followed.
long SyS_utime(const char __user *filename, const s32 __user *times)
{
    struct timespec tv[2];
    if (times) {
        s32 t[2];
        if (copy_from_user(t, times, sizeof(t)))
            return -EFAULT;
        tv[0].tv_sec = t[0];
        tv[0].tv_nsec = 0;
        tv[1].tv_sec = t[1];
        tv[1].tv_nsec = 0;
    }
    return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

} // extern "C"
