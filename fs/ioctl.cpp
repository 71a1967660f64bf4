// ioctl: the file-generic commands handled here, everything else passed to
// the file's own operation; and the extent-map helpers filesystems use to
// answer FS_IOC_FIEMAP.  MIPS puts the direction in bits 29-31 (1 none,
// 2 read, 4 write), so every number below is the full 32-bit value.
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fiemap.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/missing.h>
#include <karvo/mount.h>
#include <karvo/pagemap.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/stat.h>
#include <karvo/string.h>
#include <asm/uaccess.h>
#include <karvo/uaccess.h>
#include "internal.h"

// Command numbers matched in do_vfs_ioctl and file_ioctl; anything not listed falls through to the
// file's unlocked_ioctl.
#define FIOCLEX 0x6601
#define FIONCLEX 0x6602
#define FIONBIO 0x667E
#define FIOASYNC 0x667D
#define FIOQSIZE 0x667F
#ifndef FIONREAD
#define FIONREAD 0x467F
#endif
#define FIFREEZE 0xC0045877u
#define FITHAW 0xC0045878u
#define FS_IOC_FIEMAP 0xC020660Bu
#define FIGETBSZ 0x20000002u
#define FIBMAP 0x20000001u
#define FICLONE 0x80049409u
#define FICLONERANGE 0x8020940Du
#define FIDEDUPERANGE 0xC0189436u
#define FS_IOC_RESVSP 0x80305828u
#define FS_IOC_RESVSP64 0x8030582Au

#define CAP_SYS_RAWIO 17

extern "C" {
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
int ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
// The clone and dedupe entry points are weak, so when absent they resolve to null and their
// callers report -EOPNOTSUPP after call_missing.
int vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, u64 len)
    __weak;
struct file_dedupe_range;
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same) __weak;
}

namespace {

// The user's preallocation request, a fixed 48-byte layout checked below; only l_whence, l_start
// and l_len are read here.
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s32 pad;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48, "the user's preallocation request");

struct file_clone_range {
    s64 src_fd;
    u64 src_offset;
    u64 src_length;
    u64 dest_offset;
};
static_assert(sizeof(file_clone_range) == 32, "the user's clone request");

int ioctl_fibmap(struct file *filp, int __user *p)
{
    struct address_space *mapping = filp->f_mapping;
    // The bmap check comes before the capability check, so a mapping without bmap answers -EINVAL
    // even to an unprivileged caller.
    if (!mapping->m_ops || !mapping->m_ops->bmap)
        return -EINVAL;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int block;
    // The same user int carries the logical block in and the mapped block, narrowed to int, back
    // out.
    int res = get_user(block, p);
    if (res)
        return res;
    res = (int)mapping->m_ops->bmap(mapping, (sector_t)block);
    return put_user(res, p);
}

int ioctl_fionbio(struct file *filp, int __user *argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    // f_lock guards the read-modify-write of f_flags so a concurrent flag change is not lost.
    spin_lock(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    spin_unlock(&filp->f_lock);
    return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    unsigned int flag = on ? FASYNC : 0;
    // Only a change of state reaches the file.
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (filp->f_op->fasync)
            error = filp->f_op->fasync((int)fd, filp, on);
        else
            error = -ENOTTY;
    }
    // error is still 0 when the state does not change, and a positive return from fasync is
    // reported as success.
    return error < 0 ? error : 0;
}

int ioctl_fsfreeze(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    // The capability is checked before freeze_fs support, so an unprivileged caller gets -EPERM
    // either way.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!sb->s_op->freeze_fs)
        return -EOPNOTSUPP;
    return freeze_super(sb);
}

int ioctl_fsthaw(struct file *filp)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return thaw_super(file_inode(filp)->i_sb);
}

int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
    u64 maxbytes = (u64)sb->s_maxbytes;
    *new_len = len;
    if (len == 0)
        return -EINVAL;
    if (start > maxbytes)
        return -EFBIG;
    // Shorten a range that runs past the largest file.
    if (len > maxbytes || (maxbytes - len) < start)
        *new_len = maxbytes - start;
    return 0;
}

int ioctl_fiemap(struct file *filp, unsigned long arg)
{
    struct fiemap __user *ufiemap = (struct fiemap __user *)arg;
    struct inode *inode = file_inode(filp);
    struct super_block *sb = inode->i_sb;
    // The extent array in user memory begins right after struct fiemap, and fm_extent_count 0
    // skips the access check so the filesystem can count extents without storing them.
    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    struct fiemap fiemap;
    if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
        return -EFAULT;
    if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    u64 len;
    int error = fiemap_check_ranges(sb, fiemap.fm_start, fiemap.fm_length, &len);
    if (error)
        return error;
    struct fiemap_extent_info fieinfo = {};
    fieinfo.fi_flags = fiemap.fm_flags;
    fieinfo.fi_extents_max = fiemap.fm_extent_count;
    fieinfo.fi_extents_start = (struct fiemap_extent __user *)(arg + sizeof(fiemap));
    if (fiemap.fm_extent_count != 0 &&
        !access_ok(fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
        return -EFAULT;
    // With FIEMAP_FLAG_SYNC, dirty pages are written and waited on before the filesystem maps
    // extents.
    if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
        filemap_write_and_wait(inode->i_mapping);
    error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
    // The header is copied back even when the filesystem failed, so rejected flags set by
    // fiemap_check_flags reach the user; a copy failure replaces the error with -EFAULT.
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
        error = -EFAULT;
    return error;
}

int ioctl_preallocate(struct file *filp, void __user *argp)
{
    struct inode *inode = file_inode(filp);
    struct space_resv sr;
    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;
    // l_whence follows the lseek origins: 0 keeps l_start, 1 adds the file position, 2 adds the
    // file size, and any other value is -EINVAL.
    switch (sr.l_whence) {
    case 0:
        break;
    case 1:
        sr.l_start += filp->f_pos;
        break;
    case 2:
        sr.l_start += i_size_read(inode);
        break;
    default:
        return -EINVAL;
    }
    return vfs_fallocate(filp, 1, sr.l_start, sr.l_len);
}

int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    int __user *p = (int __user *)arg;
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, p);
    case FIONREAD:
        // FIONREAD answers the bytes between the file position and the size, narrowed to int.
        return put_user((int)(i_size_read(inode) - filp->f_pos), p);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, p);
    }
    return (int)vfs_ioctl(filp, cmd, arg);
}

int ioctl_file_dedupe_range(struct file *file, void __user *arg)
{
    u16 count;
    // The entry count is read at byte 16 of the user structure; count 3 gives 24 + 96 = 120 bytes,
    // and with a 4096-byte page any count above 127 is refused with -ENOMEM.
    if (get_user(count, (u16 __user *)((char __user *)arg + 16)))
        return -EFAULT;
    size_t size = 24 + 32 * (size_t)count;
    if (size > PAGE_SIZE)
        return -ENOMEM;
    void *same = memdup_user(arg, size);
    if (IS_ERR(same))
        return (int)PTR_ERR(same);
    // The count read first is the one that sized the copy.
    memcpy((char *)same + 16, &count, sizeof(count));
    int ret;
    if (!vfs_dedupe_file_range) {
        call_missing("vfs_dedupe_file_range");
        ret = -EOPNOTSUPP;
    } else {
        ret = vfs_dedupe_file_range(file, (struct file_dedupe_range *)same);
    }
    // The buffer goes back to the user only when the dedupe returned 0, and it is freed on every
    // path after the copy.
    if (!ret && copy_to_user(arg, same, size))
        ret = -EFAULT;
    kfree(same);
    return ret;
}

} // namespace

extern "C" {

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    // -ENOIOCTLCMD from the file's handler becomes -ENOTTY, so callers see one answer for an
    // unknown command.
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

int ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
    // The source descriptor is held from fdget to fdput, covering every path after a successful
    // lookup.
    struct fd src_file = fdget((unsigned)srcfd);
    if (!src_file.file)
        return -EBADF;
    int ret = -EXDEV;
    // Both files must be on the same mount, otherwise -EXDEV; the clone runs inside a freeze
    // bracket taken with wait set.
    if (src_file.file->f_path.mnt == dst_file->f_path.mnt) {
        struct super_block *sb = file_inode(dst_file)->i_sb;
        __sb_start_write(sb, SB_FREEZE_WRITE, true);
        if (vfs_clone_file_range) {
            ret = vfs_clone_file_range(src_file.file, (loff_t)off, dst_file, (loff_t)destoff, olen);
        } else {
            call_missing("vfs_clone_file_range");
            ret = -EOPNOTSUPP;
        }
        __sb_end_write(sb, SB_FREEZE_WRITE);
    }
    fdput(src_file);
    return ret;
}

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int __user *argp = (int __user *)arg;
    struct inode *inode = file_inode(filp);
    // Generic commands are matched first, so a file's own handler never sees them; the rest go to
    // file_ioctl for regular files, which itself ends in vfs_ioctl, and straight to vfs_ioctl
    // otherwise.
    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, argp);
    case FIOQSIZE:
        // FIOQSIZE answers inode_get_bytes as a loff_t for directories, regular files and symlinks
        // only.
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            loff_t res = inode_get_bytes(inode);
            return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
        return put_user((int)inode->i_sb->s_blocksize, argp);
    case FICLONE:
        // FICLONE passes zero offsets and length, leaving their meaning to vfs_clone_file_range,
        // and arg is the source descriptor.
        return ioctl_file_clone(filp, arg, 0, 0, 0);
    case FICLONERANGE: {
        struct file_clone_range args;
        if (copy_from_user(&args, argp, sizeof(args)))
            return -EFAULT;
        return ioctl_file_clone(filp, (unsigned long)args.src_fd, args.src_offset, args.src_length,
                                args.dest_offset);
    }
    case FIDEDUPERANGE:
        return ioctl_file_dedupe_range(filp, argp);
    default:
        if (S_ISREG(inode->i_mode))
            return file_ioctl(filp, cmd, arg);
        return (int)vfs_ioctl(filp, cmd, arg);
    }
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    // The descriptor reference is held for the whole dispatch and dropped after it.
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = do_vfs_ioctl(f.file, fd, cmd, arg);
    fdput(f);
    return error;
}

// ------------------------------------------------------------ extent maps

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
    // Rejected bits are those requested but not in both FIEMAP_FLAGS_COMPAT and fs_flags; a
    // request of 0x3 with 0x1 allowed leaves 0x2, which replaces fi_flags so ioctl_fiemap returns
    // it with -EBADR.
    u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat) {
        fieinfo->fi_flags = incompat;
        return -EBADR;
    }
    return 0;
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
    // With no room given, the call only counts extents and stops at FIEMAP_EXTENT_LAST.
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    // A return of 1 tells the filesystem to stop because the buffer is full or the last extent was
    // stored; with fi_extents_max 2, the second stored extent returns 1.
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;
    // Some flags imply others: delayed allocation implies an unknown location, encrypted data
    // implies encoded, and inline or tail data implies not aligned.
    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;
    struct fiemap_extent extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    struct fiemap_extent __user *dest = fieinfo->fi_extents_start + fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;
    fieinfo->fi_extents_mapped++;
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block)
{
    // When __generic_block_fiemap resolves to null, call_missing reports it and -EOPNOTSUPP is
    // returned without taking the inode lock.
    if (!__generic_block_fiemap) {
        call_missing("__generic_block_fiemap");
        return -EOPNOTSUPP;
    }
    inode_lock(inode);
    int ret = __generic_block_fiemap(inode, fieinfo, (loff_t)start, (loff_t)len, get_block);
    inode_unlock(inode);
    return ret;
}

} // extern "C"
