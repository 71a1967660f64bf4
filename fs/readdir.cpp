// Directory reading: the locked walk over a directory's iterator and the
// three user record formats.
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/fsnotify.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

extern "C" {

void touch_atime(const struct path *path) __weak;

// Takes the directory inode's lock shared when the file has iterate_shared, otherwise exclusively
// through a killable wait, whose nonzero result is returned with nothing read. A file with neither
// operation gets -ENOTDIR. The walk starts at f_pos, and the position the callbacks leave in
// ctx->pos is stored back into f_pos, so the next call resumes there.
int iterate_dir(struct file *file, struct dir_context *ctx) __no_thread_safety_analysis
{
    struct inode *inode = file_inode(file);
    bool shared = false;
    int res = -ENOTDIR;
    if (file->f_op->iterate_shared)
        shared = true;
    else if (!file->f_op->iterate)
        goto out;
    if (shared) {
        inode_lock_shared(inode);
    } else {
        res = down_write_killable(&inode->i_rwsem);
        if (res)
            goto out;
    }
    // A directory already marked dead gives -ENOENT without calling the iterator; the access event
    // and access time are only updated for a walk that ran.
    res = -ENOENT;
    if (!IS_DEADDIR(inode)) {
        ctx->pos = file->f_pos;
        if (shared)
            res = file->f_op->iterate_shared(file, ctx);
        else
            res = file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        fsnotify_access(file);
        // touch_atime is weak, so its address is tested before the call.
        if (!(file->f_flags & O_NOATIME) && touch_atime)
            touch_atime(&file->f_path);
    }
    if (shared)
        inode_unlock_shared(inode);
    else
        inode_unlock(inode);
out:
    return res;
}

// Each user record is written field by field: its place in the buffer
// need not be aligned.
static int put_bytes(void __user *to, const void *from, unsigned long n)
{
    return copy_to_user(to, from, n) ? -EFAULT : 0;
}

struct old_dirent_record {
    u32 d_ino;
    u32 d_offset;
    u16 d_namlen;
    char d_name[1];
};

struct readdir_callback {
    struct dir_context ctx;
    char __user *dirent;
    int result;
};

// Writes one record: 4-byte inode, 4-byte offset, 2-byte name length, the name and a trailing NUL,
// 11 + namlen bytes in all. result becomes 1 once a record is stored, so sys_old_readdir returns
// 1, 0 at the end of the directory, or a negative error.
static bool fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                       unsigned int)
{
    struct readdir_callback *buf = container_of(ctx, struct readdir_callback, ctx);
    // One entry per call: the second one stops the walk unread.
    if (buf->result)
        return false;
    u32 d_ino = (u32)ino;
    // An inode number that does not fit in 32 bits stops the walk with -EOVERFLOW instead of being
    // truncated.
    if (d_ino != ino) {
        buf->result = -EOVERFLOW;
        return false;
    }
    buf->result = 1;
    char __user *d = buf->dirent;
    u32 off = (u32)offset;
    u16 len = (u16)namlen;
    char zero = 0;
    if (!access_ok(d, (unsigned long)(10 + namlen + 1)) || put_bytes(d, &d_ino, 4) || put_bytes(d + 4, &off, 4) ||
        put_bytes(d + 8, &len, 2) || put_bytes(d + 10, name, (unsigned long)namlen) ||
        put_bytes(d + 10 + namlen, &zero, 1)) {
        buf->result = -EFAULT;
        return false;
    }
    return true;
}

long sys_old_readdir(unsigned int fd, char __user *dirent, unsigned int)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    struct readdir_callback buf = { { fillonedir, 0 }, dirent, 0 };
    int error = iterate_dir(f.file, &buf.ctx);
    // An error or count from the callback takes precedence over what iterate_dir returned.
    if (buf.result)
        error = buf.result;
    fdput_pos(f);
    return error;
}

// previous points at the last record written, whose offset field is filled in only when the next
// record arrives or, for the last one, by do_getdents; count is the space still free.
struct getdents_callback {
    struct dir_context ctx;
    char __user *current_dir;
    char __user *previous;
    int count;
    int error;
};

// Record: 4-byte inode, 4-byte offset, 2-byte length, name, NUL, and the type in the final byte,
// the length rounded up to 4. For namlen 5: 10 + 5 + 2 = 17, rounded to 20, with the name at
// 10..14, the NUL at 15 and the type at 19.
static bool filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                    unsigned int d_type)
{
    struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
    int reclen = (10 + namlen + 2 + 3) & ~3;
    // -EINVAL stays when the first record does not fit, telling the caller the buffer is too
    // small; once any record is written, do_getdents replaces it with the byte count.
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    u32 d_ino = (u32)ino;
    if (d_ino != ino) {
        buf->error = -EOVERFLOW;
        return false;
    }
    if (buf->previous) {
        // A pending signal stops the walk between records, but only after at least one record was
        // stored.
        if (signal_pending(current)) {
            buf->error = -EINTR;
            return false;
        }
        // The previous record's offset is the position of this entry, where a later call resumes
        // after reading the previous one.
        u32 off = (u32)offset;
        if (put_bytes(buf->previous + 4, &off, 4))
            goto efault;
    }
    {
        char __user *d = buf->current_dir;
        u16 len = (u16)reclen;
        char zero = 0;
        char type = (char)d_type;
        if (put_bytes(d, &d_ino, 4) || put_bytes(d + 8, &len, 2) || put_bytes(d + 10, name, (unsigned long)namlen) ||
            put_bytes(d + 10 + namlen, &zero, 1) || put_bytes(d + reclen - 1, &type, 1))
            goto efault;
        buf->previous = d;
        buf->current_dir = d + reclen;
        buf->count -= reclen;
    }
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

// 64-bit layout: 8-byte inode, 8-byte offset, 2-byte length, 1-byte type at 18, the name from 19
// and a NUL, the length rounded up to 8; namlen 5 gives 19 + 5 + 1 = 25, rounded to 32. The full
// inode fits, so there is no overflow check.
static bool filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                      unsigned int d_type)
{
    struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
    int reclen = (19 + namlen + 1 + 7) & ~7;
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    if (buf->previous) {
        if (signal_pending(current)) {
            buf->error = -EINTR;
            return false;
        }
        s64 off = offset;
        if (put_bytes(buf->previous + 8, &off, 8))
            goto efault;
    }
    {
        char __user *d = buf->current_dir;
        // Zero is a placeholder offset, overwritten through previous by the next record or by
        // do_getdents.
        s64 next = 0;
        u16 len = (u16)reclen;
        u8 type = (u8)d_type;
        char zero = 0;
        if (put_bytes(d, &ino, 8) || put_bytes(d + 8, &next, 8) || put_bytes(d + 16, &len, 2) ||
            put_bytes(d + 18, &type, 1) || put_bytes(d + 19, name, (unsigned long)namlen) ||
            put_bytes(d + 19 + namlen, &zero, 1))
            goto efault;
        buf->previous = d;
        buf->current_dir = d + reclen;
        buf->count -= reclen;
    }
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

// off_at and off_size give where and how wide the offset field is in the record format of actor.
// After the walk, the last record gets ctx.pos as its offset and the return value becomes the
// bytes written, count minus the space left; with no record written, it stays the walk's error, or
// the callback's, or 0 at the end of the directory.
static long do_getdents(unsigned int fd, char __user *dirent, unsigned int count, filldir_t actor, int off_at,
                        int off_size)
{
    if (!access_ok(dirent, count))
        return -EFAULT;
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    struct getdents_callback buf = { { actor, 0 }, dirent, nullptr, (int)count, 0 };
    long error = iterate_dir(f.file, &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.previous) {
        s64 d_off = buf.ctx.pos;
        if (put_bytes(buf.previous + off_at, &d_off, (unsigned long)off_size))
            error = -EFAULT;
        else
            error = (long)count - buf.count;
    }
    fdput_pos(f);
    return error;
}

long SyS_getdents(unsigned int fd, char __user *dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, filldir, 4, 4);
}

long sys_getdents64(unsigned int fd, char __user *dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, filldir64, 8, 8);
}

} // extern "C"
