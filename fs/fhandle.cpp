// Persistent file handles: name_to_handle_at encodes a file through its
// filesystem's export operations, open_by_handle_at opens what a handle
// names, for a caller that may bypass directory search permission.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/uaccess.h>
#include "mount.h"

// Upper bound on handle_bytes taken from the caller in both calls, so each kmalloc below is at
// most the 8-byte header plus this many bytes.
#define MAX_HANDLE_SZ 128
#define CAP_DAC_READ_SEARCH 2
#define FILEID_INVALID 0xff

extern "C" {
struct fid;
// The export layer: encode a dentry into words, decode words back.
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable) __weak;
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  int (*acceptable)(void *, struct dentry *), void *context) __weak;
int vfs_dentry_acceptable(void *context, struct dentry *dentry);
long sys_name_to_handle_at(int dfd, const char __user *name, struct file_handle __user *handle,
                           int __user *mnt_id, int flag);
long SyS_open_by_handle_at(int mountdirfd, struct file_handle __user *ufh, int open_flag);
}

// Header the caller places in front of the handle bytes; handle_bytes counts only the bytes of
// f_handle, not the header.
struct file_handle {
    u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[];
};
static_assert(sizeof(struct file_handle) == 8, "the user's header");

namespace {

// Copies the caller's header, lets the export layer encode the dentry into a scratch handle of
// that capacity, and writes header plus handle back; a handle_bytes of 0 passes the checks here,
// giving the encoder zero words of room.
int do_sys_name_to_handle(struct path *path, struct file_handle __user *ufh, int __user *mnt_id)
{
    if (!path->dentry->d_sb->s_export_op || !exportfs_encode_fh)
        return -EOPNOTSUPP;
    struct file_handle f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
        return -EFAULT;
    if (f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    struct file_handle *handle =
        (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes, GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    // Capacity in 32-bit words, rounded down: 22 bytes gives 5 words; the value is read back after
    // the call as the word count.
    int handle_dwords = (int)(f_handle.handle_bytes >> 2);
    int type = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle, &handle_dwords, 0);
    handle->handle_type = type;
    // Words back to bytes: 8 words read back gives 32, and with a 20-byte buffer 32 > 20 sends the
    // call down the -EOVERFLOW branch.
    u32 handle_bytes = (u32)handle_dwords * sizeof(u32);
    handle->handle_bytes = handle_bytes;
    int retval = 0;
    // Too small: the caller learns the size it needs from the header alone.
    if (handle->handle_bytes > f_handle.handle_bytes || handle->handle_type == FILEID_INVALID ||
        type == -ENOSPC) {
        // Zero shrinks the copy below to the header alone, so the user's f_handle area is left
        // untouched.
        handle_bytes = 0;
        retval = -EOVERFLOW;
    }
    // The mount id is written on the overflow path too, and a fault in either copy replaces any
    // earlier result with -EFAULT.
    if (copy_to_user(mnt_id, &real_mount(path->mnt)->mnt_id, sizeof(*mnt_id)) ||
        copy_to_user(ufh, handle, sizeof(struct file_handle) + handle_bytes))
        retval = -EFAULT;
    kfree(handle);
    return retval;
}

// Returns a mount with a reference taken by mntget, from the current directory for AT_FDCWD or
// from the open file otherwise; the caller must mntput it.
struct vfsmount *get_vfsmount_from_fd(int fd)
{
    struct vfsmount *mnt;
    if (fd == AT_FDCWD) {
        struct path pwd;
        get_fs_pwd(current->fs, &pwd);
        mnt = mntget(pwd.mnt);
        path_put(&pwd);
    } else {
        struct fd f = fdget((unsigned)fd);
        if (!f.file)
            return (struct vfsmount *)ERR_PTR(-EBADF);
        mnt = mntget(f.file->f_path.mnt);
        fdput(f);
    }
    return mnt;
}

} // namespace

extern "C" {

// Any alias of the file will do.
int vfs_dentry_acceptable(void *, struct dentry *) { return 1; }

long sys_name_to_handle_at(int dfd, const char __user *name, struct file_handle __user *handle,
                           int __user *mnt_id, int flag)
{
    // Only the two AT_ flags are allowed; they become walk flags for the lookup, and the path
    // reference is dropped once encoding is done.
    if ((flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
    struct path path;
    int err = user_path_at_empty(dfd, name, lookup_flags, &path, nullptr);
    if (!err) {
        err = do_sys_name_to_handle(&path, handle, mnt_id);
        path_put(&path);
    }
    return err;
}

// Capability check, header then body from user memory, mount from mountdirfd, decode, reserve a
// descriptor, open, install; each failure releases what earlier steps took and leaves through
// out_handle.
long SyS_open_by_handle_at(int mountdirfd, struct file_handle __user *ufh, int open_flag)
{
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;
    struct file_handle f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
        return -EFAULT;
    // Unlike the encode side, a zero-length handle is refused here.
    if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
        return -EINVAL;
    struct file_handle *handle =
        (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes, GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    long retval = -EFAULT;
    *handle = f_handle;
    if (copy_from_user(handle->f_handle, ufh->f_handle, f_handle.handle_bytes))
        goto out_handle;

    {
        struct path path;
        path.mnt = get_vfsmount_from_fd(mountdirfd);
        if (IS_ERR(path.mnt)) {
            retval = PTR_ERR(path.mnt);
            goto out_handle;
        }
        if (!exportfs_decode_fh) {
            mntput(path.mnt);
            retval = -EOPNOTSUPP;
            goto out_handle;
        }
        path.dentry = exportfs_decode_fh(path.mnt, (struct fid *)handle->f_handle,
                                         (int)(handle->handle_bytes >> 2), handle->handle_type,
                                         vfs_dentry_acceptable, nullptr);
        if (IS_ERR(path.dentry)) {
            retval = PTR_ERR(path.dentry);
            mntput(path.mnt);
            goto out_handle;
        }
        // The number is reserved before opening so a failed open only gives it back with
        // put_unused_fd; fd_install makes it usable only on success.
        int fd = get_unused_fd_flags((unsigned)open_flag);
        if (fd < 0) {
            path_put(&path);
            retval = fd;
            goto out_handle;
        }
        struct file *file = dentry_open(&path, open_flag, current_cred());
        if (IS_ERR(file)) {
            put_unused_fd((unsigned)fd);
            retval = PTR_ERR(file);
        } else {
            fd_install((unsigned)fd, file);
            retval = fd;
        }
        // Releases the mount and dentry references from the steps above on both branches.
        path_put(&path);
    }
out_handle:
    kfree(handle);
    return retval;
}

} // extern "C"
