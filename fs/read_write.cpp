// The common path of every read and write: the checks, the choice between a
// file's plain and iterator operations, vectored and positional transfers,
// seeking and sendfile.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/fsnotify.h>
#include <karvo/missing.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include <asm/uaccess.h>
#include "file_internal.h"

extern "C" {

int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end,
                         unsigned char type) __weak;
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags) __weak;

// Per-call flags of preadv2 and pwritev2; kiocb_vector_flags maps them to IOCB flags and anything
// outside PRWV_VALID gives -EOPNOTSUPP.
#define PRWV_HIPRI 0x1
#define PRWV_DSYNC 0x2
#define PRWV_SYNC 0x4
#define PRWV_VALID (PRWV_HIPRI | PRWV_DSYNC | PRWV_SYNC)

// sys_lseek and sys_llseek reject a whence above SEEK_MAX before any seek method runs.
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

// Builds the kiocb flags from the open flags. Data sync is also requested when the superblock is
// mounted synchronous or the inode carries IFL_SYNC; a file with no mapping skips those two
// checks.
static int iocb_flags(struct file *file)
{
    int res = 0;
    if (file->f_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (file->f_flags & O_DIRECT)
        res |= IOCB_DIRECT;
    struct inode *host = file->f_mapping ? file->f_mapping->m_host : nullptr;
    if ((file->f_flags & O_DSYNC) ||
        (host && ((host->i_sb && (host->i_sb->s_flags & MS_SYNCHRONOUS)) || (host->i_flags & IFL_SYNC))))
        res |= IOCB_DSYNC;
    if (file->f_flags & __O_SYNC)
        res |= IOCB_SYNC;
    return res;
}

// With no completion callback the iocb is synchronous; ki_pos starts at 0 and every caller sets it
// afterwards.
static void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
    *kiocb = (struct kiocb){ .ki_filp = filp, .ki_pos = 0, .ki_complete = nullptr, .private_data = nullptr,
                             .ki_flags = iocb_flags(filp) };
}

static int kiocb_vector_flags(int flags)
{
    int res = 0;
    if (flags & PRWV_HIPRI)
        res |= IOCB_HIPRI;
    if (flags & PRWV_DSYNC)
        res |= IOCB_DSYNC;
    if (flags & PRWV_SYNC)
        res |= IOCB_DSYNC | IOCB_SYNC;
    return res;
}

static inline bool unsigned_offsets(struct file *file) { return file->f_mode & FM_UNSIGNED_OFFSET; }

// Only regular files take superblock freeze protection; file_end_write tests the same condition,
// so the two calls must bracket the write as a pair.
static void file_start_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_start_write(file_inode(file)->i_sb, SB_FREEZE_WRITE, true);
}

static void file_end_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_end_write(file_inode(file)->i_sb, SB_FREEZE_WRITE);
}

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    // A count with the top bit set becomes negative and is rejected.
    if (unlikely((ssize_t)count < 0))
        return -EINVAL;
    loff_t pos = *ppos;
    // A negative position is allowed only for files with FM_UNSIGNED_OFFSET, and then the range
    // must stay below zero: pos -10 with count 10 gives -EOVERFLOW, count 9 passes.
    if (unlikely(pos < 0)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
        if ((loff_t)count >= -pos)
            return -EOVERFLOW;
    } else if (unlikely((u64)pos + count > (u64)0x7fffffffffffffffLL)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
    }
    struct inode *inode = file_inode(file);
    // Mandatory locking applies when the inode has a lock context, the mount has MS_MANDLOCK, and
    // setgid is set without group execute.
    if (unlikely(inode->i_flctx) && (inode->i_sb->s_flags & MS_MANDLOCK) &&
        (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID) {
        if (locks_mandatory_area) {
            // The checked range is inclusive, pos through pos + count - 1; type 0 checks a read
            // and 1 a write.
            int retval = locks_mandatory_area(inode, file, pos, pos + count - 1, read_write == READ ? 0 : 1);
            if (retval < 0)
                return retval;
        } else {
            // Without locks_mandatory_area the absence is reported and the area still passes the
            // check.
            call_missing("locks_mandatory_area");
        }
    }
    return 0;
}

static ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
    // The plain buffer is wrapped as a one-segment iterator so a read_iter-only file can serve
    // read().
    struct iovec iov = { buf, len };
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = *ppos;
    iov_iter_init(&iter, READ, &iov, 1, len);
    ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
    // A synchronous iocb must finish in the call, so a queued result is a bug.
    BUG_ON(ret == -EIOCBQUEUED);
    *ppos = kiocb.ki_pos;
    return ret;
}

static ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
    struct iovec iov = { (void __user *)buf, len };
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = *ppos;
    iov_iter_init(&iter, WRITE, &iov, 1, len);
    ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    // The position is stored back only when something was written.
    if (ret > 0)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    // A plain read method is preferred; read_iter is the fallback, and a file with neither gives
    // -EINVAL. No permission or range checks happen here.
    if (file->f_op->read)
        return file->f_op->read(file, buf, count, pos);
    if (file->f_op->read_iter)
        return new_sync_read(file, buf, count, pos);
    return -EINVAL;
}

ssize_t __vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    if (file->f_op->write)
        return file->f_op->write(file, buf, count, pos);
    if (file->f_op->write_iter)
        return new_sync_write(file, buf, count, pos);
    return -EINVAL;
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    // Checks run in this order: open for reading (-EBADF), reading supported (-EINVAL), user
    // buffer range (-EFAULT), then the position range.
    if (!(file->f_mode & FM_READ))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_READ))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    // Cut first: a count past the sign is a long request, not a bad one.
    if (count > (size_t)IO_BYTES_MAX)
        count = IO_BYTES_MAX;
    ssize_t ret = rw_verify_area(READ, file, pos, count);
    if (ret)
        return ret;
    ret = __vfs_read(file, buf, count, pos);
    // Access is reported only when bytes were read.
    if (ret > 0)
        fsnotify_access(file);
    return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    // Cut first: a count past the sign is a long request, not a bad one.
    if (count > (size_t)IO_BYTES_MAX)
        count = IO_BYTES_MAX;
    ssize_t ret = rw_verify_area(WRITE, file, pos, count);
    if (ret)
        return ret;
    // Freeze protection is held across the write so a filesystem freeze waits for it.
    file_start_write(file);
    ret = __vfs_write(file, buf, count, pos);
    if (ret > 0)
        fsnotify_modify(file);
    file_end_write(file);
    return ret;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
    // No mode, buffer or range checks are made; the caller is expected to have done them. Only
    // read_iter is used.
    if (!file->f_op->read_iter)
        return -EINVAL;
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = *ppos;
    ssize_t ret = file->f_op->read_iter(&kiocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    // The position advances only on a positive result.
    if (ret > 0)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = *ppos;
    ssize_t ret = file->f_op->write_iter(&kiocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ret > 0)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    // Only FM_CAN_WRITE is checked; FM_WRITE, the position range and freeze protection are not
    // applied.
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    if (count > (size_t)IO_BYTES_MAX)
        count = IO_BYTES_MAX;
    unsigned long old_fs = get_fs();
    // Lifting the address limit lets the kernel buffer pass through the user-pointer interface;
    // the old limit is restored right after.
    set_fs(0);
    ssize_t ret = __vfs_write(file, (const char __user *)buf, count, pos);
    set_fs(old_fs);
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
    // A local copy of the offset is used, so the file's own position stays as it was.
    loff_t pos = offset;
    unsigned long old_fs = get_fs();
    set_fs(0);
    ssize_t result = vfs_read(file, (char __user *)addr, count, &pos);
    set_fs(old_fs);
    return result;
}

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
    unsigned long old_fs = get_fs();
    set_fs(0);
    ssize_t res = vfs_write(file, (const char __user *)buf, count, &pos);
    set_fs(old_fs);
    return res;
}

static inline loff_t file_pos_read(struct file *file) { return file->f_pos; }
static inline void file_pos_write(struct file *file, loff_t pos) { file->f_pos = pos; }

long sys_read(unsigned int fd, char __user *buf, size_t count)
{
    // fdget_pos serializes position updates on a shared file; the position is copied and committed
    // only when the read did not fail.
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = vfs_read(f.file, buf, count, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    return ret;
}

long SyS_write(unsigned int fd, const char __user *buf, size_t count)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = vfs_write(f.file, buf, count, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    return ret;
}

// Joins two halves into a 64-bit offset: hi 1, lo 5 gives 0x100000005, 4294967301.
static inline loff_t pair(unsigned long lo, unsigned long hi) { return (loff_t)(((u64)hi << 32) | lo); }

// The 64-bit position is the register pair of slots five and six.
long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long, unsigned long pos_lo,
                 unsigned long pos_hi)
{
    loff_t pos = pair(pos_lo, pos_hi);
    // A negative position is rejected before the descriptor is looked up; files without FM_PREAD
    // give -ESPIPE. The file's own position is neither read nor changed.
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.file->f_mode & FM_PREAD)
        ret = vfs_read(f.file, buf, count, &pos);
    fdput(f);
    return ret;
}

long SyS_pwrite64(unsigned int fd, const char __user *buf, size_t count, unsigned long, unsigned long pos_lo,
                  unsigned long pos_hi)
{
    loff_t pos = pair(pos_lo, pos_hi);
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.file->f_mode & FM_PWRITE)
        ret = vfs_write(f.file, buf, count, &pos);
    fdput(f);
    return ret;
}

// Copies a user iovec array and returns the total length. *ret_pointer is set on every path, to
// fast_pointer or to a kmalloc'd array when nr_segs exceeds fast_segs; the caller frees it when it
// differs from fast_pointer, even after an error. Zero segments return 0.
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer)
{
    struct iovec *iov = fast_pointer;
    ssize_t ret = 0;
    if (nr_segs == 0)
        goto out;
    if (nr_segs > UIO_MAXIOV) {
        ret = -EINVAL;
        goto out;
    }
    if (nr_segs > fast_segs) {
        iov = (struct iovec *)kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL);
        if (!iov) {
            ret = -ENOMEM;
            iov = fast_pointer; // nothing of ours to free
            goto out;
        }
    }
    // The whole array is copied before any segment is checked, so each length is read once.
    if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
        ret = -EFAULT;
        goto out;
    }
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        void __user *buf = iov[seg].iov_base;
        ssize_t len = (ssize_t)iov[seg].iov_len;
        if (len < 0) {
            ret = -EINVAL;
            goto out;
        }
        // A negative type skips the user-range check on each buffer.
        if (type >= 0 && unlikely(!access_ok(buf, (size_t)len))) {
            ret = -EFAULT;
            goto out;
        }
        // The total is capped at IO_BYTES_MAX by trimming: lengths IO_BYTES_MAX - 10 then 100
        // leave the second at 10; any further segments are cut to 0.
        if (len > IO_BYTES_MAX - ret) {
            len = IO_BYTES_MAX - ret;
            iov[seg].iov_len = (size_t)len;
        }
        ret += len;
    }
out:
    *ret_pointer = iov;
    return ret;
}

// Trims the array so its lengths sum to at most `to` and returns how many segments remain. Lengths
// 4, 4, 4 with to 6 keep two, the second cut to 2. If the total is below `to`, all nr_segs are
// returned unchanged.
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
    unsigned long seg = 0;
    size_t len = 0;
    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}

// write is cast to this type so one loop serves both directions.
typedef ssize_t (*plain_rw_t)(struct file *, char __user *, size_t, loff_t *);

// Emulates a vectored transfer with one plain call per segment. Only PRWV_HIPRI is tolerated, and
// it has no effect here.
static ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, plain_rw_t fn,
                                    int flags)
{
    ssize_t ret = 0;
    if (flags & ~PRWV_HIPRI)
        return -EOPNOTSUPP;
    while (iov_iter_count(iter)) {
        struct iovec iovec;
        // The segment rest and the total rest: a user iterator only.
        const struct iovec *cur = iter->iov;
        iovec.iov_base = (char __user *)cur->iov_base + iter->offset;
        iovec.iov_len = cur->iov_len - iter->offset;
        if (iovec.iov_len > iter->count)
            iovec.iov_len = iter->count;
        ssize_t nr = fn(filp, (char __user *)iovec.iov_base, iovec.iov_len, ppos);
        // An error is returned only if nothing was moved: segments of 100 and 50 where the second
        // call fails return 100.
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        // A short transfer ends the loop without advancing the iterator.
        if ((size_t)nr != iovec.iov_len)
            break;
        iov_iter_advance(iter, (size_t)nr);
    }
    return ret;
}

static ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, int flags)
{
    // Flags outside PRWV_VALID give -EOPNOTSUPP before the file is touched.
    if (flags & ~PRWV_VALID)
        return -EOPNOTSUPP;
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_flags |= kiocb_vector_flags(flags);
    kiocb.ki_pos = *ppos;
    ssize_t ret = type == READ ? filp->f_op->read_iter(&kiocb, iter) : filp->f_op->write_iter(&kiocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    *ppos = kiocb.ki_pos;
    return ret;
}

static ssize_t do_readv_writev(int type, struct file *file, const struct iovec __user *uvector,
                               unsigned long nr_segs, loff_t *pos, int flags)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    struct iov_iter iter;
    // Up to UIO_FASTIOV segments fit in the stack array; larger vectors are allocated by
    // import_iovec.
    ssize_t ret = import_iovec(type, uvector, (unsigned)nr_segs, UIO_FASTIOV, &iov, &iter);
    if (ret < 0)
        return ret;
    size_t tot_len = iov_iter_count(&iter);
    // A zero total skips the range check and the transfer.
    if (!tot_len)
        goto out;
    ret = rw_verify_area(type, file, pos, tot_len);
    if (ret < 0)
        goto out;
    if (type != READ)
        file_start_write(file);
    {
        // An iterator method is chosen when the file has one for this direction; otherwise each
        // segment goes through the plain method.
        bool iter_op = type == READ ? file->f_op->read_iter != nullptr : file->f_op->write_iter != nullptr;
        if (iter_op)
            ret = do_iter_readv_writev(file, &iter, pos, type, flags);
        else
            ret = do_loop_readv_writev(file, &iter, pos,
                                       type == READ ? file->f_op->read : (plain_rw_t)file->f_op->write, flags);
    }
    if (type != READ)
        file_end_write(file);
out:
    kfree(iov);
    // Adding one for reads means a read returning 0 still reports access, while a write must
    // return more than 0 to report a change; errors report nothing.
    if ((ret + (type == READ)) > 0) {
        if (type == READ)
            fsnotify_access(file);
        else
            fsnotify_modify(file);
    }
    return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos, int flags)
{
    // The mode checks match vfs_read and vfs_write; segment and range checks happen in
    // do_readv_writev.
    if (!(file->f_mode & FM_READ))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_READ))
        return -EINVAL;
    return do_readv_writev(READ, file, vec, vlen, pos, flags);
}

ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
                   int flags)
{
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    return do_readv_writev(WRITE, file, vec, vlen, pos, flags);
}

// The vectored calls on a descriptor, at its own position or at `pos`; the
// direction picks the worker.
static ssize_t vec_at_fpos(int type, unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
                           int flags)
{
    struct fd f = fdget_pos((unsigned)fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        // The position is read from the file and written back only when the transfer did not fail.
        ret = type == READ ? vfs_readv(f.file, vec, vlen, &pos, flags) : vfs_writev(f.file, vec, vlen, &pos, flags);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    return ret;
}

static ssize_t vec_at(int type, unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos,
                      int flags)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    // A direction the file cannot do at an explicit offset gives -ESPIPE; the file's position is
    // untouched.
    if (type == READ && (f.file->f_mode & FM_PREAD))
        ret = vfs_readv(f.file, vec, vlen, &pos, flags);
    else if (type == WRITE && (f.file->f_mode & FM_PWRITE))
        ret = vfs_writev(f.file, vec, vlen, &pos, flags);
    fdput(f);
    return ret;
}

long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
    // The plain vectored calls pass no flags.
    return vec_at_fpos(READ, fd, vec, vlen, 0);
}

long SyS_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
    return vec_at_fpos(WRITE, fd, vec, vlen, 0);
}

long sys_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h)
{
    return vec_at(READ, fd, vec, vlen, pair(pos_l, pos_h), 0);
}

long sys_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h)
{
    return vec_at(WRITE, fd, vec, vlen, pair(pos_l, pos_h), 0);
}

long SyS_preadv2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags)
{
    loff_t pos = pair(pos_l, pos_h);
    // A position of -1 means the call uses and updates the file's own position; lo and hi both
    // 0xffffffff join to -1. Other negative values get -EINVAL in vec_at.
    if (pos == -1)
        return vec_at_fpos(READ, fd, vec, vlen, flags);
    return vec_at(READ, fd, vec, vlen, pos, flags);
}

long SyS_pwritev2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags)
{
    loff_t pos = pair(pos_l, pos_h);
    if (pos == -1)
        return vec_at_fpos(WRITE, fd, vec, vlen, flags);
    return vec_at(WRITE, fd, vec, vlen, pos, flags);
}

// Seeking.

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    // A negative offset is allowed only with unsigned offsets, and none may exceed maxsize; both
    // give -EINVAL.
    if (offset < 0 && !unsigned_offsets(file))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    // f_version is cleared only when the position actually changes.
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        // SEEK_END is relative to eof: offset -10 with eof 100 seeks to 90.
        offset += eof;
        break;
    case SEEK_CUR:
        // A position query takes no lock.
        if (offset == 0)
            return file->f_pos;
        spin_lock(&file->f_lock);
        offset = vfs_setpos(file, file->f_pos + offset, maxsize);
        spin_unlock(&file->f_lock);
        return offset;
    case SEEK_DATA:
        // The whole file counts as data, so SEEK_DATA keeps the offset when it is before eof.
        if (offset >= eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset >= eof)
            return -ENXIO;
        // The only hole is at eof: offset 40 with eof 100 seeks to 100, offset 100 gives -ENXIO.
        offset = eof;
        break;
    }
    // SEEK_SET arrives here with the offset unchanged.
    return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->m_host;
    // The limit is the superblock's s_maxbytes and eof is the inode's current size.
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        // The same size bounds and acts as eof; SEEK_DATA and SEEK_HOLE are refused.
        return generic_file_llseek_size(file, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
        // With SEEK_END refused, the eof of 0 is never used.
        return generic_file_llseek_size(file, offset, whence, 0x7fffffffffffffffLL, 0);
    default:
        return -EINVAL;
    }
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
        return generic_file_llseek_size(file, offset, whence, size, 0);
    default:
        return -EINVAL;
    }
}

// noop_llseek reports the position without moving it; no_llseek always fails with -ESPIPE.
loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }
loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t retval;
    // The whole seek runs under the inode lock, and there is no upper limit on the result, unlike
    // generic_file_llseek_size.
    inode_lock(inode);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = file->f_pos;
            goto out;
        }
        offset += file->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        offset = inode->i_size;
        break;
    }
    retval = -EINVAL;
    // A negative result is -EINVAL unless offsets are unsigned.
    if (offset >= 0 || unsigned_offsets(file)) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
        retval = offset;
    }
out:
    inode_unlock(inode);
    return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    // A file without FM_LSEEK or without an llseek method gives -ESPIPE.
    if ((file->f_mode & FM_LSEEK) && file->f_op->llseek)
        return file->f_op->llseek(file, offset, whence);
    return no_llseek(file, offset, whence);
}

long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    loff_t retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(f.file, offset, (int)whence);
        retval = res;
        // A result that does not survive a round trip through long gives -EOVERFLOW, though the
        // seek has already happened.
        if (res != (loff_t)(long)res)
            retval = -EOVERFLOW;
    }
    fdput_pos(f);
    return (long)retval;
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
                unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        // The offset is joined from the high and low halves; the result goes to *result and the
        // call returns 0, or the negative error directly.
        loff_t offset = vfs_llseek(f.file, pair(offset_low, offset_high), (int)whence);
        retval = (long)offset;
        if (offset >= 0) {
            retval = -EFAULT;
            // If the copy fails the call returns -EFAULT even though the position has moved.
            if (!copy_to_user(result, &offset, sizeof(offset)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}

// sendfile.

static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    ssize_t retval;
    loff_t pos, out_pos;
    struct inode *in_inode, *out_inode;
    struct fd out;
    struct fd in = fdget((unsigned)in_fd);
    retval = -EBADF;
    if (!in.file)
        goto out;
    if (!(in.file->f_mode & FM_READ))
        goto fput_in;
    retval = -ESPIPE;
    // A null ppos uses and later updates the input file's own position; an explicit position
    // requires FM_PREAD.
    if (!ppos) {
        pos = in.file->f_pos;
    } else {
        pos = *ppos;
        if (!(in.file->f_mode & FM_PREAD))
            goto fput_in;
    }
    // The input range is checked with the caller's count, before it is capped at IO_BYTES_MAX.
    retval = rw_verify_area(READ, in.file, &pos, count);
    if (retval < 0)
        goto fput_in;
    if (count > (size_t)IO_BYTES_MAX)
        count = IO_BYTES_MAX;

    retval = -EBADF;
    out = fdget((unsigned)out_fd);
    if (!out.file)
        goto fput_in;
    if (!(out.file->f_mode & FM_WRITE))
        goto fput_out;
    in_inode = file_inode(in.file);
    out_inode = file_inode(out.file);
    // Output always goes at the output file's own position.
    out_pos = out.file->f_pos;
    retval = rw_verify_area(WRITE, out.file, &out_pos, count);
    if (retval < 0)
        goto fput_out;
    // A max of 0 means the smaller of the two superblocks' s_maxbytes.
    if (!max)
        max = in_inode->i_sb->s_maxbytes < out_inode->i_sb->s_maxbytes ? in_inode->i_sb->s_maxbytes
                                                                      : out_inode->i_sb->s_maxbytes;
    // A transfer crossing max is shortened: max 1000, pos 990, count 50 copies 10. At or past max
    // nothing is copied and -EOVERFLOW is returned.
    if (unlikely(pos + (loff_t)count > max)) {
        retval = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = (size_t)(max - pos);
    }
    // do_splice_direct is weak; without it sendfile reports the absence and fails with -EINVAL.
    if (!do_splice_direct) {
        call_missing("do_splice_direct");
        retval = -EINVAL;
        goto fput_out;
    }
    file_start_write(out.file);
    retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
    file_end_write(out.file);
    // Positions are committed and events reported only when bytes moved.
    if (retval > 0) {
        fsnotify_access(in.file);
        fsnotify_modify(out.file);
        out.file->f_pos = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in.file->f_pos = pos;
    }
    // Ending past max turns even a successful count into -EOVERFLOW.
    if (pos > max)
        retval = -EOVERFLOW;
// The labels release the descriptors in reverse order of acquisition, so each early exit drops
// exactly what it holds.
fput_out:
    fdput(out);
fput_in:
    fdput(in);
out:
    return retval;
}

long SyS_sendfile(int out_fd, int in_fd, long __user *offset, size_t count)
{
    if (offset) {
        long off;
        if (copy_from_user(&off, offset, sizeof(off)))
            return -EFAULT;
        loff_t pos = off;
        // The 32-bit-offset form limits the end position to 0x7fffffff.
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
        off = (long)pos;
        // The updated offset is copied back whatever do_sendfile returned.
        if (copy_to_user(offset, &off, sizeof(off)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (copy_from_user(&pos, offset, sizeof(loff_t)))
            return -EFAULT;
        // A max of 0 lets the superblock limits apply.
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (copy_to_user(offset, &pos, sizeof(loff_t)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

} // extern "C"
