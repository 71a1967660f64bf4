// Opening and closing: the common open step every open file goes through,
// the kernel's own open calls, and the open, creat, openat and close calls.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/fs_struct.h>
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

// Operations with no methods, given to O_PATH files so that no open, read or write method is
// reachable through them.
extern const struct file_operations empty_fops;
const struct file_operations empty_fops = {};

// Devices, FIFOs and sockets: opening them for writing takes no write access on the inode or the
// mount, and faccessat gives no -EROFS for them.
static bool special_for_write(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Fills f from the path already in f_path and the chosen inode, takes write access where needed,
// installs the operations and runs the open method, which is open when given and f_op->open
// otherwise. On failure it releases everything it took, the path included, and clears the path,
// inode and operations fields, so the file holds none of them.
int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
    int error;
    // Access modes 0, 1, 2 and 3 become 1, 2, 3 and 0: a read-write open carries both low bits and
    // mode 3 carries neither.
    f->f_mode = ((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FM_NONOTIFY) | FM_LSEEK | FM_PREAD |
                FM_PWRITE;
    // Taken before any check so both failure labels can drop it with path_put.
    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;

    if (unlikely(f->f_flags & O_PATH)) {
        // An O_PATH file keeps only FM_PATH: no seek or positional bits, no write access and no
        // open method.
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
        // Records that inode write access and mount write are held, so cleanup_all releases them
        // only when taken.
        f->f_mode |= FM_WRITER;
    }
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FM_ATOMIC_POS;

    f->f_op = fops_get(inode->i_fop);
    // A missing operations table warns and fails with -ENODEV.
    if (unlikely(WARN_ON(!f->f_op))) {
        error = -ENODEV;
        goto cleanup_all;
    }
    // An inode with a lock context may have leases to break before this open; without the lease
    // code the call is reported through call_missing and the open goes on.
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
    // FM_CAN_READ and FM_CAN_WRITE need both the access bit and a method to carry it out.
    if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FM_CAN_READ;
    if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FM_CAN_WRITE;
    // Creation and truncation flags are cleared once the open has succeeded, so they do not stay
    // on the file.
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    if (file_ra_state_init)
        file_ra_state_init(&f->f_ra, f->f_mapping->m_host->i_mapping);
    return 0;

// Unwinds in reverse order: operations and write access here, then the path below.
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

// Opens the real inode when the dentry has DF_OP_REAL and supplies d_real_dentry, while f_path
// still records the path given. The credentials are not used.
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

// A failed vfs_open leaves the file holding nothing, so put_filp discards it; once opened, a later
// failure goes through fput so the file is released in full.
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

// Opens the same path with the old file's flags into a new struct file, which has its own position
// and state.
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

// The caller has set f_path.mnt and passes the dentry; opening an already opened file is a bug.
// Success adds OPEN_RESULT_OPENED to *opened.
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

// Records the dentry without opening it and returns 1, leaving the open to the caller.
int finish_no_open(struct file *file, struct dentry *dentry)
{
    file->f_path.dentry = dentry;
    return 1;
}

// Without O_LARGEFILE a size of 0x80000000 gives -EOVERFLOW, while exactly 0x7fffffff still opens.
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

// Returns the flush method's result but still drops the caller's reference with fput; a file whose
// count is already 0 is only logged. O_PATH files skip dnotify and POSIX lock removal, and each
// hook is skipped when its code is absent.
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

// build_open_flags returns 0 or an error. The descriptor is reserved before the open, so a failed
// open only gives it back, and is installed only once the file exists; the copied name is released
// on every path that got it.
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

// Attribute changes through a name or a descriptor.

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int dentry_needs_remove_privs(struct dentry *dentry);
void tty_vhangup_self(void) __weak;
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);

// dentry_needs_remove_privs returns an error, 0, or extra ia_valid bits that drop privileges, and
// those come with IA_FORCE. notify_change runs under the inode lock; a negative length gives
// -EINVAL before anything is touched.
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
    if (length < 0)
        return -EINVAL;
    struct iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = IA_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= IA_FILE;
    }
    int ret = dentry_needs_remove_privs(dentry);
    if (ret < 0)
        return ret;
    if (ret)
        newattrs.ia_valid |= (unsigned)ret | IA_FORCE;
    struct inode *inode = dentry->d_inode;
    inode_lock(inode);
    ret = notify_change(dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return ret;
}

// Checks in order: directory, non-regular, mount write, write permission, append-only, inode write
// access, leases. The labels release in reverse, so an error after get_write_access drops both
// holds and an earlier one only the mount.
long vfs_truncate(const struct path *path, loff_t length)
{
    struct inode *inode = path->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    long error = mnt_want_write(path->mnt);
    if (error)
        return error;
    error = inode_permission(inode, PERM_WRITE);
    if (error)
        goto mnt_drop_write_and_out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto mnt_drop_write_and_out;
    error = get_write_access(inode);
    if (error)
        goto mnt_drop_write_and_out;
    if (inode->i_flctx && __break_lease) {
        error = __break_lease(inode, O_WRONLY, 0);
        if (error)
            goto put_write_and_out;
    }
    error = do_truncate(path->dentry, length, 0, nullptr);
put_write_and_out:
    put_write_access(inode);
mnt_drop_write_and_out:
    mnt_drop_write(path->mnt);
    return error;
}

// A -ESTALE from lookup or truncate gets one more try with WALK_REVAL set; a second -ESTALE is
// returned.
static long do_sys_truncate(const char __user *pathname, loff_t length)
{
    unsigned int lookup_flags = WALK_FOLLOW;
    struct path path;
    if (length < 0)
        return -EINVAL;
retry:
    long error = user_path_at_empty(AT_FDCWD, pathname, lookup_flags, &path, nullptr);
    if (!error) {
        error = vfs_truncate(&path, length);
        path_put(&path);
    }
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long SyS_truncate(const char __user *path, long length) { return do_sys_truncate(path, length); }

// The length comes in two 32-bit halves: hi 1 and lo 0 give 4294967296. The second argument is
// ignored.
long sys_truncate64(const char __user *path, unsigned long, unsigned long lo, unsigned long hi)
{
    return do_sys_truncate(path, (loff_t)(((u64)hi << 32) | lo));
}

// small caps the length at 0x7fffffff unless the file has O_LARGEFILE. The file must be regular
// and open for writing, else -EINVAL; the truncate runs in a SB_FREEZE_WRITE section and also sets
// the modification and change times.
static long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = -EINVAL;
    struct inode *inode = file_inode(f.file);
    if (f.file->f_flags & O_LARGEFILE)
        small = 0;
    if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE))
        goto out;
    if (small && length > 0x7fffffffLL)
        goto out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto out;
    __sb_start_write(inode->i_sb, SB_FREEZE_WRITE, true);
    error = do_truncate(f.file->f_path.dentry, length, IA_MTIME | IA_CTIME, f.file);
    __sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
out:
    fdput(f);
    return error;
}

long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, (loff_t)length, 1); }

long SyS_ftruncate64(unsigned int fd, unsigned long, unsigned long lo, unsigned long hi)
{
    return do_sys_ftruncate(fd, (loff_t)(((u64)hi << 32) | lo), 0);
}

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_UNSHARE_RANGE 0x40
#define FALLOC_FL_SUPPORTED                                                                    \
    (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE | \
     FALLOC_FL_INSERT_RANGE | FALLOC_FL_UNSHARE_RANGE)

// Unknown bits, punch with zero, or punch without keep-size give -EOPNOTSUPP; collapse or insert
// mixed with any other bit, or unshare with anything but keep-size, give -EINVAL. The file must be
// open for writing, not immutable, not append-only unless only keep-size is set, and not a swap
// file.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_SUPPORTED)
        return -EOPNOTSUPP;
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
        return -EINVAL;
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
        return -EPERM;
    if (IS_IMMUTABLE(inode))
        return -EPERM;
    if (inode->i_flags & IFL_SWAPFILE)
        return -ETXTBSY;
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode) && !S_ISBLK(inode->i_mode))
        return -ENODEV;
    // The sum is formed unsigned so it cannot overflow: offset 0x7fffffffffffffff with len 1 gives
    // 0x8000000000000000, past the limit, so -EFBIG.
    if ((u64)offset + (u64)len > 0x7fffffffffffffffULL || offset + len > inode->i_sb->s_maxbytes)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    __sb_start_write(inode->i_sb, SB_FREEZE_WRITE, true);
    int ret = (int)file->f_op->fallocate(file, mode, offset, len);
    if (ret == 0)
        fsnotify_modify(file);
    __sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
    return ret;
}

long SyS_fallocate(int fd, int mode, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
                   unsigned long len_hi)
{
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_fallocate(f.file, mode, (loff_t)(((u64)off_hi << 32) | off_lo),
                              (loff_t)(((u64)len_hi << 32) | len_lo));
    fdput(f);
    return error;
}

// Checks access with the caller's real ids: the override credentials copy uid and gid into the fs
// ids, and unless bit 0x4 of securebits is set, a non-root caller loses every effective capability
// while uid 0 gets its whole permitted set. Only mode values 0 to 7 are accepted; the override is
// reverted and dropped on every exit.
long SyS_faccessat(int dfd, const char __user *filename, int mode)
{
    if (mode & ~7)
        return -EINVAL;
    struct cred *override_cred = prepare_creds();
    if (!override_cred)
        return -ENOMEM;
    override_cred->fsuid = override_cred->uid;
    override_cred->fsgid = override_cred->gid;
    if (!(override_cred->securebits & 0x4)) {
        if (override_cred->uid != 0)
            override_cred->cap_effective = CAP_EMPTY_SET;
        else
            override_cred->cap_effective = override_cred->cap_permitted;
    }
    const struct cred *old_cred = override_creds(override_cred);
    unsigned int lookup_flags = WALK_FOLLOW;
    struct path path;
    long res;
retry:
    res = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
    if (res)
        goto out;
    {
        struct inode *inode = d_backing_inode_of(path.dentry);
        // Execute on a regular file under a noexec mount or superblock fails with -EACCES before
        // any permission check.
        if ((mode & PERM_EXEC) && S_ISREG(inode->i_mode)) {
            res = -EACCES;
            if ((path.mnt->mnt_flags & MNT_NOEXEC) || (path.mnt->mnt_sb->s_iflags & SB_I_NOEXEC))
                goto out_path_release;
        }
        res = inode_permission(inode, mode | PERM_ACCESS);
        // A passing write check on a read-only mount or inode then gives -EROFS, except for the
        // files special_for_write names.
        if (res || !(mode & PERM_WRITE) || special_for_write(inode->i_mode))
            goto out_path_release;
        if ((path.mnt->mnt_flags & MNT_READONLY) || IS_RDONLY(inode))
            res = -EROFS;
    }
out_path_release:
    path_put(&path);
    if (res == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
out:
    revert_creds(old_cred);
    put_cred(override_cred);
    return res;
}

long SyS_access(const char __user *filename, int mode) { return SyS_faccessat(AT_FDCWD, filename, mode); }

// Shared by chdir and chroot: the target must be a directory with execute permission, and chroot
// also needs FILE_CAP_SYS_CHROOT. On success the root or working directory in current->fs is set;
// -ESTALE gets one retry with WALK_REVAL.
static long change_dir(const char __user *filename, bool root)
{
    struct path path;
    unsigned int lookup_flags = WALK_FOLLOW | WALK_DIRECTORY;
retry:
    long error = user_path_at_empty(AT_FDCWD, filename, lookup_flags, &path, nullptr);
    if (error)
        return error;
    error = inode_permission(path.dentry->d_inode, PERM_EXEC | PERM_CHDIR);
    if (!error && root && !capable(FILE_CAP_SYS_CHROOT))
        error = -EPERM;
    if (!error) {
        if (root)
            set_fs_root(current->fs, &path);
        else
            set_fs_pwd(current->fs, &path);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long sys_chdir(const char __user *filename) { return change_dir(filename, false); }
long sys_chroot(const char __user *filename) { return change_dir(filename, true); }

long SyS_fchdir(unsigned int fd)
{
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    long error = -ENOTDIR;
    if (S_ISDIR(file_inode(f.file)->i_mode)) {
        error = inode_permission(file_inode(f.file), PERM_EXEC | PERM_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &f.file->f_path);
    }
    fdput(f);
    return error;
}

// Keeps the inode's file-type bits and replaces the rest: S_IFREG|0644 with mode 0755 becomes
// S_IFREG|0755. Mount write is held around the change and the inode lock inside it.
static int chmod_common(const struct path *path, umode_t mode)
{
    struct inode *inode = path->dentry->d_inode;
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    inode_lock(inode);
    struct iattr newattrs = {};
    newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
    newattrs.ia_valid = IA_MODE | IA_CTIME;
    error = notify_change(path->dentry, &newattrs, nullptr);
    inode_unlock(inode);
    mnt_drop_write(path->mnt);
    return error;
}

long sys_fchmod(unsigned int fd, umode_t mode)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    int err = chmod_common(&f.file->f_path, (umode_t)(mode & 0xffff));
    fdput(f);
    return err;
}

// The WALK_REVAL retry happens only when lookup succeeded and the change itself returned -ESTALE.
long SyS_fchmodat(int dfd, const char __user *filename, umode_t mode)
{
    struct path path;
    unsigned int lookup_flags = WALK_FOLLOW;
retry:
    long error = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
    if (!error) {
        error = chmod_common(&path, mode);
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
            lookup_flags |= WALK_REVAL;
            goto retry;
        }
    }
    return error;
}

long SyS_chmod(const char __user *filename, umode_t mode) { return SyS_fchmodat(AT_FDCWD, filename, mode); }

// The attribute request of a change of owner, for the tests as well.
unsigned int chown_request(umode_t mode, uid_t user, gid_t group)
{
    // A user or group of -1 leaves that id out: user 1000 with group -1 on a regular file gives
    // IA_CTIME, IA_UID and the three kill bits, and directories never get the kill bits.
    unsigned int valid = IA_CTIME;
    if (user != (uid_t)-1)
        valid |= IA_UID;
    if (group != (gid_t)-1)
        valid |= IA_GID;
    if (!S_ISDIR(mode))
        valid |= IA_KILL_SUID | IA_KILL_SGID | IA_KILL_PRIV;
    return valid;
}

// Callers hold mount write; both ids are stored even when -1, and ia_valid says which of them are
// meant.
static int chown_common(const struct path *path, uid_t user, gid_t group)
{
    struct inode *inode = path->dentry->d_inode;
    struct iattr newattrs = {};
    newattrs.ia_valid = chown_request(inode->i_mode, user, group);
    newattrs.ia_uid = user;
    newattrs.ia_gid = group;
    inode_lock(inode);
    int error = notify_change(path->dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return error;
}

// Only AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH are accepted, else -EINVAL; without NOFOLLOW the
// final symlink is followed. Mount write is held around the change, and -ESTALE is retried once
// with WALK_REVAL.
long SyS_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= WALK_EMPTY;
    struct path path;
retry:
    long error = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = chown_common(&path, user, group);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long SyS_chown(const char __user *filename, uid_t user, gid_t group)
{
    return SyS_fchownat(AT_FDCWD, filename, user, group, 0);
}

long SyS_lchown(const char __user *filename, uid_t user, gid_t group)
{
    return SyS_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

long SyS_fchown(unsigned int fd, uid_t user, gid_t group)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = mnt_want_write_file(f.file);
    if (!error) {
        error = chown_common(&f.file->f_path, user, group);
        mnt_drop_write_file(f.file);
    }
    fdput(f);
    return error;
}

// Needs FILE_CAP_SYS_TTY_CONFIG; past that check the result is 0 whether or not the tty code is
// present.
long sys_vhangup(void)
{
    if (!capable(FILE_CAP_SYS_TTY_CONFIG))
        return -EPERM;
    if (tty_vhangup_self)
        tty_vhangup_self();
    else
        call_missing("tty_vhangup_self");
    return 0;
}

} // extern "C"
