#pragma once
// Files of a kernel mount, opened, read, written, listed and followed the
// way user space would, for the suites of kernfs, sysfs and devtmpfs.
#include <karvo/dcache.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/file.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/string.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

extern "C" {
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
}

namespace vfs_files {

struct kernel_ds {
    unsigned long old;
    kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

// A kernel mount of the named type, or null when the type is not there.
inline struct vfsmount *mount_type(const char *type_name, void *data = nullptr)
{
    struct file_system_type *type = get_fs_type(type_name);
    if (!type)
        return nullptr;
    struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type_name, data);
    put_filesystem(type);
    return IS_ERR(mnt) ? nullptr : mnt;
}

inline int lookup(struct vfsmount *mnt, const char *name, struct path *p, unsigned flags = 0)
{
    return vfs_path_lookup(mnt->mnt_root, mnt, name, flags, p);
}

inline struct file *open(struct vfsmount *mnt, const char *name, unsigned mode)
{
    struct path p;
    int err = lookup(mnt, name, &p, WALK_FOLLOW);
    if (err)
        return (struct file *)ERR_PTR(err);
    int flags = (mode & FMODE_WRITE) ? ((mode & FMODE_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    struct file *f = dentry_open(&p, flags, current_cred());
    path_put(&p);
    return f;
}

inline ssize_t read_at(struct file *f, char *buf, size_t size, loff_t *pos)
{
    kernel_ds ds;
    return f->f_op->read ? f->f_op->read(f, buf, size, pos) : -EINVAL;
}

// The whole text from position 0, NUL-terminated.
inline ssize_t read_all(struct vfsmount *mnt, const char *name, char *buf, size_t size)
{
    struct file *f = open(mnt, name, FMODE_READ);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t total = 0;
    for (;;) {
        ssize_t n = read_at(f, buf + total, size - 1 - (size_t)total, &pos);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
        if ((size_t)total == size - 1)
            break;
    }
    buf[total > 0 ? total : 0] = 0;
    fput(f);
    return total;
}

// One write call, as one system call would make it.
inline ssize_t write_once(struct file *f, const char *text, size_t len, loff_t *pos)
{
    kernel_ds ds;
    return f->f_op->write ? f->f_op->write(f, text, len, pos) : -EINVAL;
}

inline ssize_t write_text(struct vfsmount *mnt, const char *name, const char *text)
{
    struct file *f = open(mnt, name, FMODE_WRITE);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = write_once(f, text, strlen(text), &pos);
    fput(f);
    return n;
}

// The body of a link, as readlink would give it.
inline int readlink(struct vfsmount *mnt, const char *name, char *buf, size_t size)
{
    struct path p;
    int err = lookup(mnt, name, &p);
    if (err)
        return err;
    struct inode *inode = d_inode(p.dentry);
    if (!S_ISLNK(inode->i_mode) || !inode->i_op->get_link) {
        path_put(&p);
        return -EINVAL;
    }
    struct delayed_release done = {};
    const char *body = inode->i_op->get_link(p.dentry, inode, &done);
    if (IS_ERR(body)) {
        path_put(&p);
        return (int)PTR_ERR(body);
    }
    strlcpy(buf, body, size);
    do_delayed_release(&done);
    path_put(&p);
    return 0;
}

// The names of a directory in listing order, each followed by '\n'.
struct listing {
    struct dir_context ctx;
    char *buf;
    size_t size;
    size_t used;
};

inline bool collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
    auto *l = reinterpret_cast<struct listing *>(ctx);
    if (l->used + (size_t)len + 2 > l->size)
        return false;
    memcpy(l->buf + l->used, name, (size_t)len);
    l->used += (size_t)len;
    l->buf[l->used++] = '\n';
    l->buf[l->used] = 0;
    return true;
}

inline int list_dir(struct vfsmount *mnt, const char *name, char *buf, size_t size)
{
    struct file *f = open(mnt, name, FMODE_READ);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    struct listing l = {};
    l.ctx.actor = collect;
    l.buf = buf;
    l.size = size;
    buf[0] = 0;
    int err = 0;
    // Until a call emits nothing more.
    for (;;) {
        size_t before = l.used;
        err = f->f_op->iterate_shared(f, &l.ctx);
        if (err || l.used == before)
            break;
    }
    fput(f);
    return err;
}

} // namespace vfs_files
