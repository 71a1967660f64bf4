// Filesystem statistics: statfs, fstatfs, their 64-bit forms and ustat,
// converted to this ABI's layouts.
#include <karvo/dcache.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/kdev_t.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/statfs.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>

extern "C" {
// C-linkage prototypes for the entry points defined below; user_get_super and drop_super are the
// pair from fs/super.cpp that vfs_ustat uses to find a superblock by device number and then
// release it.
long SyS_statfs(const char __user *pathname, struct statfs __user *buf);
long sys_fstatfs(unsigned int fd, struct statfs __user *buf);
long sys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf);
long SyS_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf);
long sys_ustat(unsigned dev, struct ustat __user *ubuf);
struct super_block *user_get_super(dev_t dev);
void drop_super(struct super_block *sb);
}

namespace {

// Maps per-mount flag bits onto the ST_* bits reported to user space; each bit is tested on its
// own, so a mount with none of them set yields 0.
int flags_by_mnt(int mnt_flags)
{
    int flags = 0;
    if (mnt_flags & MNT_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNT_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNT_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNT_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNT_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNT_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNT_RELATIME)
        flags |= ST_RELATIME;
    return flags;
}

// Maps superblock flag bits onto ST_* bits; MS_RDONLY and MNT_READONLY both land on ST_RDONLY, so
// vfs_statfs reports read-only if either the mount or the superblock is read-only.
int flags_by_sb(unsigned long s_flags)
{
    int flags = 0;
    if (s_flags & MS_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & MS_MANDLOCK)
        flags |= ST_MANDLOCK;
    if (s_flags & MS_RDONLY)
        flags |= ST_RDONLY;
    return flags;
}

bool fits_u32(u64 v) { return v <= 0xffffffffull; }

// Narrows the 64-bit kernel statistics to the native 32-bit layout, failing with -EOVERFLOW rather
// than truncating a block count or a real inode count; the zeroed buf means any field or padding
// not assigned below goes out as zero.
int do_statfs_native(const struct kstatfs *st, struct statfs __user *p)
{
    struct statfs buf = {};
    // An inode count of all ones means unknown and passes as such.
    if (!fits_u32(st->f_blocks) || !fits_u32(st->f_bfree) || !fits_u32(st->f_bavail))
        return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    // For example f_files == ~0ull passes this test and the u32 cast below turns it into
    // 0xffffffff, while f_files == 0x100000000 fails it.
    if ((st->f_files != ~0ull && !fits_u32(st->f_files)) || (st->f_ffree != ~0ull && !fits_u32(st->f_ffree)))
        return -EOVERFLOW;
    buf.f_type = (s32)st->f_type;
    buf.f_bsize = (s32)st->f_bsize;
    buf.f_frsize = (s32)st->f_frsize;
    buf.f_blocks = (u32)st->f_blocks;
    buf.f_bfree = (u32)st->f_bfree;
    buf.f_bavail = (u32)st->f_bavail;
    buf.f_files = (u32)st->f_files;
    buf.f_ffree = (u32)st->f_ffree;
    buf.f_fsid = st->f_fsid;
    buf.f_namelen = (s32)st->f_namelen;
    buf.f_flags = (s32)st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

// The 64-bit layout keeps the counts at full width, so there are no range checks; only the type,
// sizes, name length and flags are narrowed to 32 bits.
int do_statfs64(const struct kstatfs *st, struct statfs64 __user *p)
{
    struct statfs64 buf = {};
    buf.f_type = (u32)st->f_type;
    buf.f_bsize = (u32)st->f_bsize;
    buf.f_frsize = (u32)st->f_frsize;
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_bavail = st->f_bavail;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_fsid = st->f_fsid;
    buf.f_namelen = (u32)st->f_namelen;
    buf.f_flags = (u32)st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

// Fills a kstatfs through the filesystem's own statfs operation, or returns -ENOSYS if the
// superblock has none.
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
    if (!dentry->d_sb->s_op->statfs)
        return -ENOSYS;
    // Zeroing first means any field the filesystem leaves untouched reads as zero.
    memset(buf, 0, sizeof(*buf));
    int retval = dentry->d_sb->s_op->statfs(dentry, buf);
    // A filesystem that leaves the fragment size at zero gets it defaulted to the block size, and
    // only when its call succeeded.
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

// Whatever the filesystem put in f_flags is replaced by ST_VALID plus the flags derived from the
// mount and its superblock.
int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    if (!error)
        buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->mnt->mnt_sb->s_flags);
    return error;
}

// Resolves a user path, following symlinks and automounts, and takes statistics from what it
// names; the path reference is always dropped before returning or retrying.
int user_statfs(const char __user *pathname, struct kstatfs *st)
{
    struct path path;
    unsigned int lookup_flags = WALK_FOLLOW | WALK_AUTOMOUNT;
    int error;
retry:
    error = user_path_at_empty(AT_FDCWD, pathname, lookup_flags, &path, nullptr);
    if (!error) {
        error = vfs_statfs(&path, st);
        path_put(&path);
        // A stale result is retried once with WALK_REVAL added; a second -ESTALE is returned as
        // is, since the flag is then already set.
        if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
            lookup_flags |= WALK_REVAL;
            goto retry;
        }
    }
    return error;
}

// Takes statistics from an open descriptor's path; fdget_raw lets this work on descriptors that
// plain fdget may refuse, and the reference is dropped once the statistics are in st.
int fd_statfs(int fd, struct kstatfs *st)
{
    struct fd f = fdget_raw((unsigned)fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_statfs(&f.file->f_path, st);
    fdput(f);
    return error;
}

// Looks a superblock up by device number and queries its root dentry, so mount flags are not added
// here; an unknown device yields -EINVAL.
int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
    struct super_block *s = user_get_super(dev);
    if (!s)
        return -EINVAL;
    int err = statfs_by_dentry(s->s_root, sbuf);
    drop_super(s);
    return err;
}

long SyS_statfs(const char __user *pathname, struct statfs __user *buf)
{
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    if (!error)
        error = do_statfs_native(&st, buf);
    return error;
}

long sys_fstatfs(unsigned int fd, struct statfs __user *buf)
{
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    if (!error)
        error = do_statfs_native(&st, buf);
    return error;
}

// The caller's claimed structure size must match exactly; any other size gives -EINVAL before the
// path is even looked up.
long sys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    if (!error)
        error = do_statfs64(&st, buf);
    return error;
}

long SyS_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    if (!error)
        error = do_statfs64(&st, buf);
    return error;
}

// The old 32-bit number: major in bits 8-19, minor in 0-7 and 20-31.
long sys_ustat(unsigned dev, struct ustat __user *ubuf)
{
    // For example dev 0x00100803 gives major 0x008 and minor 0x03 | 0x100 = 0x103, the top twelve
    // bits landing above the low minor byte.
    dev_t kdev = MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
    struct kstatfs sbuf;
    int err = vfs_ustat(kdev, &sbuf);
    if (err)
        return err;
    struct ustat tmp = {};
    // Only the free block and free inode counts are filled, each as its low 32 bits; the other
    // ustat fields stay zero from the initializer.
    tmp.f_tfree = (u32)sbuf.f_bfree;
    tmp.f_tinode = (u32)sbuf.f_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

} // extern "C"
