// Opening and closing: the common open step every open file goes through,
// the kernel's own open calls, and the open, creat, openat and close calls.
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/fsnotify.h>
#include <karvo/missing.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include "file_internal.h"

extern "C" {

// Later subsystems an open or a close reaches.
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) __weak;
void dnotify_flush(struct file *filp, void *id) __weak;
void locks_remove_posix(struct file *filp, void *owner) __weak;
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping) __weak;
int build_open_flags(int flags, umode_t mode, struct open_params *op);
void __mnt_drop_write(struct vfsmount *mnt);
int __mnt_want_write(struct vfsmount *mnt);

extern const struct file_operations empty_fops;
const struct file_operations empty_fops = {};

static bool special_for_write(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
    int error;
    f->f_mode = ((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FM_NONOTIFY) | FM_LSEEK | FM_PREAD |
                FM_PWRITE;
    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;

    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FM_PATH;
        f->f_op = &empty_fops;
        return 0;
    }
    if ((f->f_mode & FM_WRITE) && !special_for_write(inode->i_mode)) {
        error = get_write_access(inode);
        if (unlikely(error))
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (unlikely(error)) {
            put_write_access(inode);
            goto cleanup_file;
        }
        f->f_mode |= FM_WRITER;
    }
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FM_ATOMIC_POS;

    f->f_op = fops_get(inode->i_fop);
    if (unlikely(WARN_ON(!f->f_op))) {
        error = -ENODEV;
        goto cleanup_all;
    }
    if (unlikely(inode->i_flctx)) {
        if (__break_lease) {
            error = __break_lease(inode, f->f_flags, 0);
            if (error)
                goto cleanup_all;
        } else {
            call_missing("__break_lease");
        }
    }
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }
    if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FM_CAN_READ;
    if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FM_CAN_WRITE;
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    if (file_ra_state_init)
        file_ra_state_init(&f->f_ra, f->f_mapping->m_host->i_mapping);
    return 0;

cleanup_all:
    fops_put(f->f_op);
    if (f->f_mode & FM_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    f->f_op = nullptr;
    return error;
}

int vfs_open(const struct path *path, struct file *file, const struct cred *)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    if (unlikely(dentry->d_flags & DF_OP_REAL) && dentry->d_op && dentry->d_op->d_real_dentry) {
        struct dentry *real = dentry->d_op->d_real_dentry(dentry, nullptr, file->f_flags);
        if (IS_ERR(real))
            return (int)PTR_ERR(real);
        inode = real->d_inode;
    }
    file->f_path = *path;
    return do_dentry_open(file, inode, nullptr);
}

int open_check_o_direct(struct file *f)
{
    if (f->f_flags & O_DIRECT) {
        if (!f->f_mapping->m_ops || !f->f_mapping->m_ops->direct_IO)
            return -EINVAL;
    }
    return 0;
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    BUG_ON(!path->mnt);
    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return f;
    f->f_flags = (unsigned)flags;
    int error = vfs_open(path, f, cred);
    if (!error) {
        error = open_check_o_direct(f);
        if (error) {
            fput(f);
            return (struct file *)ERR_PTR(error);
        }
        return f;
    }
    put_filp(f);
    return (struct file *)ERR_PTR(error);
}

struct file *filp_clone_open(struct file *oldfile)
{
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_flags = oldfile->f_flags;
    int retval = vfs_open(&oldfile->f_path, file, oldfile->f_cred);
    if (retval) {
        put_filp(file);
        return (struct file *)ERR_PTR(retval);
    }
    return file;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
                int *opened)
{
    BUG_ON(*opened & OPEN_RESULT_OPENED);
    file->f_path.dentry = dentry;
    int error = do_dentry_open(file, d_backing_inode_of(dentry), open);
    if (!error)
        *opened |= OPEN_RESULT_OPENED;
    return error;
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
    file->f_path.dentry = dentry;
    return 1;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > 0x7fffffffLL)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(struct inode *, struct file *filp)
{
    filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
    return 0;
}

int filp_close(struct file *filp, void *id)
{
    int retval = 0;
    if (!atomic_read(&filp->f_count)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    if (likely(!(filp->f_mode & FM_PATH))) {
        if (dnotify_flush)
            dnotify_flush(filp, id);
        if (locks_remove_posix)
            locks_remove_posix(filp, id);
    }
    fput(filp);
    return retval;
}

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
    struct open_params op;
    int fd = build_open_flags(flags, mode, &op);
    if (fd)
        return fd;
    struct filename *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    fd = get_unused_fd_flags((unsigned)flags);
    if (fd >= 0) {
        struct file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned)fd);
            fd = (int)PTR_ERR(f);
        } else {
            fsnotify_open(f);
            fd_install((unsigned)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long SyS_open(const char __user *filename, int flags, umode_t mode)
{
    return do_sys_open(AT_FDCWD, filename, flags, (umode_t)(mode & 0xffff));
}

long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode)
{
    return do_sys_open(dfd, filename, flags, (umode_t)(mode & 0xffff));
}

long sys_creat(const char __user *pathname, umode_t mode)
{
    return do_sys_open(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

long SyS_close(unsigned int fd)
{
    int retval = __close_fd(current->files, fd);
    // The descriptor is gone already: the call cannot be restarted.
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
                 retval == -ERESTART_RESTARTBLOCK))
        retval = -EINTR;
    return retval;
}

} // extern "C"
