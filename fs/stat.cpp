// File status: the attribute record filesystems fill, the stat family in
// this ABI's two layouts, readlink, and an inode's byte counters.
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/kdev_t.h>
#include <karvo/namei.h>
#include <karvo/spinlock.h>
#include <karvo/stat.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>

extern "C" {

// Builds file-status records and copies them to user space in two layouts. A path or descriptor is
// resolved to an inode, either that inode's own getattr or generic_fillattr fills a zeroed kstat,
// and cp_new_stat or cp_new_stat64 converts it into the user's struct. The narrow layout rejects
// values it cannot hold, while the 64-bit layout keeps the full size and block count. The inode
// byte counters split a byte total into 512-byte blocks plus a 0..511 remainder, and the
// double-underscore variants expect the caller to hold i_lock.
extern uid_t overflowuid __weak;
extern int overflowgid __weak;

// Only the value -1 is replaced: by overflowuid when that weak symbol is linked in (its address is
// non-null), otherwise by the fixed 65534.
static uid_t high_uid(uid_t id)
{
    if (id != (uid_t)-1)
        return id;
    return &overflowuid ? overflowuid : 65534;
}

static gid_t high_gid(gid_t id)
{
    if (id != (gid_t)-1)
        return id;
    return &overflowgid ? (gid_t)overflowgid : 65534;
}

// Copies the inode's attributes directly, with no filesystem hook; i_size_read is used for the
// size rather than a plain field read.
void generic_fillattr(struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    // i_blkbits is a shift, so for example i_blkbits 12 gives blksize 4096.
    stat->blksize = 1UL << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat)
{
    struct inode *inode = d_backing_inode_of(path->dentry);
    // Zeroing first means any field an inode's getattr leaves unset reads as 0 rather than stack
    // garbage.
    memset(stat, 0, sizeof(*stat));
    if (inode->i_op && inode->i_op->getattr)
        return inode->i_op->getattr(path, stat, 0x7ff, 0);
    generic_fillattr(inode, stat);
    return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat) { return vfs_getattr_nosec(path, stat); }

// Uses the raw descriptor lookup, and releases the reference only after getattr has finished with
// the file's path.
int vfs_fstat(unsigned int fd, struct kstat *stat)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_getattr(&f.file->f_path, stat);
    fdput(f);
    return error;
}

int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag)
{
    struct path path;
    int error = -EINVAL;
    unsigned int lookup_flags = 0;
    // Any flag bit outside the three accepted ones fails the call with -EINVAL before any lookup.
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) != 0)
        goto out;
    if (!(flag & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= WALK_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
retry:
    error = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
    if (error)
        goto out;
    error = vfs_getattr(&path, stat);
    path_put(&path);
    // A stale result causes exactly one more lookup with WALK_REVAL set; the path reference is
    // dropped before retrying so it is not leaked.
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
out:
    return error;
}

int vfs_stat(const char __user *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(const char __user *name, struct kstat *stat)
{
    return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}

// Both major and minor must fit in 8 bits; old_encode_dev then packs them as major<<8|minor, e.g.
// 8,1 becomes 0x801.
static bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
static u32 old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }
// The low byte of minor goes in bits 0-7, major from bit 8, and the rest of minor from bit 20:
// major 8, minor 0x123 gives 0x23|0x800|0x100000 = 0x100823.
static u32 new_encode_dev(dev_t dev)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Fails with -EOVERFLOW instead of truncating when a device number, the size, or the inode number
// does not fit the narrow fields.
int cp_new_stat(struct kstat *stat, struct stat __user *statbuf)
{
    struct stat tmp;
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
        return -EOVERFLOW;
    if (stat->size > 0x7fffffffLL)
        return -EOVERFLOW;
    // Clears padding and unset fields so no kernel stack bytes reach the user copy.
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u32)stat->ino;
    // Round-trips the inode number through 32 bits to detect loss of its high bits.
    if (tmp.st_ino != stat->ino)
        return -EOVERFLOW;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = high_uid(stat->uid);
    tmp.st_gid = high_gid(stat->gid);
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = (s32)stat->size;
    // Timestamps are cut to 32 bits with no overflow check, unlike size and inode number.
    tmp.st_atime = (s32)stat->atime.tv_sec;
    tmp.st_atime_nsec = (s32)stat->atime.tv_nsec;
    tmp.st_mtime = (s32)stat->mtime.tv_sec;
    tmp.st_mtime_nsec = (s32)stat->mtime.tv_nsec;
    tmp.st_ctime = (s32)stat->ctime.tv_sec;
    tmp.st_ctime_nsec = (s32)stat->ctime.tv_nsec;
    tmp.st_blksize = (u32)stat->blksize;
    tmp.st_blocks = (u32)stat->blocks;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Performs no overflow checks: size, inode number and blocks are stored at full width, though
// timestamps are still cut to 32 bits.
int cp_new_stat64(struct kstat *stat, struct stat64 __user *statbuf)
{
    struct stat64 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = high_uid(stat->uid);
    tmp.st_gid = high_gid(stat->gid);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_atime = (s32)stat->atime.tv_sec;
    tmp.st_atime_nsec = (s32)stat->atime.tv_nsec;
    tmp.st_mtime = (s32)stat->mtime.tv_sec;
    tmp.st_mtime_nsec = (s32)stat->mtime.tv_nsec;
    tmp.st_ctime = (s32)stat->ctime.tv_sec;
    tmp.st_ctime_nsec = (s32)stat->ctime.tv_nsec;
    tmp.st_blksize = (u32)stat->blksize;
    tmp.st_blocks = stat->blocks;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Each syscall wrapper fills a kstat and converts it only when the lookup succeeded; otherwise the
// lookup error is returned unchanged.
long sys_newstat(const char __user *filename, struct stat __user *statbuf)
{
    struct kstat stat;
    int error = vfs_stat(filename, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long SyS_newlstat(const char __user *filename, struct stat __user *statbuf)
{
    struct kstat stat;
    int error = vfs_lstat(filename, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_newfstat(unsigned int fd, struct stat __user *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long SyS_stat64(const char __user *filename, struct stat64 __user *statbuf)
{
    struct kstat stat;
    int error = vfs_stat(filename, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long SyS_lstat64(const char __user *filename, struct stat64 __user *statbuf)
{
    struct kstat stat;
    int error = vfs_lstat(filename, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstat64(unsigned long fd, struct stat64 __user *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat((unsigned)fd, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstatat64(int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag)
{
    struct kstat stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

// Caller must hold i_lock. For example, blocks 2, bytes 400, adding 1000: blocks becomes 3, then
// the remainder 488 brings bytes to 888, which carries into blocks 4, bytes 376.
void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks += (u64)(bytes >> 9);
    bytes &= 511;
    inode->i_bytes = (unsigned short)(inode->i_bytes + bytes);
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes -= 512;
    }
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

// Caller must hold i_lock. Reversing the add example: blocks 4, bytes 376, subtracting 1000 gives
// blocks 3, then borrowing for the remainder 488 gives blocks 2, bytes 888-488 = 400.
void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks -= (u64)(bytes >> 9);
    bytes &= 511;
    if (inode->i_bytes < bytes) {
        inode->i_blocks--;
        inode->i_bytes += 512;
    }
    inode->i_bytes = (unsigned short)(inode->i_bytes - bytes);
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

// Reads both counters under i_lock so they come from the same update; the total is blocks*512 plus
// the remainder.
loff_t inode_get_bytes(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    loff_t ret = (loff_t)(inode->i_blocks << 9) + inode->i_bytes;
    spin_unlock(&inode->i_lock);
    return ret;
}

// Overwrites both counters without taking i_lock.
void inode_set_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks = (u64)(bytes >> 9);
    inode->i_bytes = (unsigned short)(bytes & 511);
}

} // extern "C"
