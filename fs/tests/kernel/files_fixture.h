/*
 * fixture_init registers the filesystem type once, mounts an instance, gives the thread a copied
 * fs_struct pointing into it and a table with nothing open, and keeps what it replaced in st;
 * fixture_exit restores those in reverse order, running deferred releases before the unmount.
 * Inodes are made by ffs_mknod, which picks their operations from the first letter of the name.
 * The plain read and write, open, fsync and fallocate all record into one plog, zeroed at each
 * fixture_init, so a case sees only calls made since its own start. make_file and every path the
 * suites open resolve against the instance, so they need fixture_init to have run.
 */
#pragma once
// A small memory filesystem for the open-file suites: regular files keep
// their bytes in one buffer and serve them through the iterator operations;
// files whose name starts with "p" use the plain read and write operations
// and log what they were asked.  Each case runs in a fresh instance, as the
// root and working directory of the running thread, with a descriptor table
// of its own.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include <karvo/stat.h>
#include "../../internal.h"

extern "C" {
// Kernel entry points and library helpers the fixture and suites call by their C names.
int register_filesystem(struct file_system_type *fs);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
void kill_litter_super(struct super_block *sb);
// Laid out as simple_fill_super reads its list of files.
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_symlink_inode_operations;
long SyS_open(const char __user *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long sys_creat(const char __user *pathname, umode_t mode);
long SyS_close(unsigned int fd);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long SyS_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_read(unsigned int fd, char __user *buf, size_t count);
long SyS_write(unsigned int fd, const char __user *buf, size_t count);
long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long, unsigned long pos_lo,
                 unsigned long pos_hi);
long SyS_pwrite64(unsigned int fd, const char __user *buf, size_t count, unsigned long, unsigned long pos_lo,
                  unsigned long pos_hi);
long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
long SyS_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
long SyS_preadv2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
                unsigned int whence);
long SyS_sendfile(int out_fd, int in_fd, long __user *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count);
long SyS_mkdir(const char __user *pathname, umode_t mode);
long SyS_mknod(const char __user *filename, umode_t mode, unsigned dev);
long SyS_symlink(const char __user *oldname, const char __user *newname);
}

namespace files_fixture {

constexpr unsigned long FFS_MAGIC = 0x6b666673;
// Each regular file has a zeroed buffer of this many bytes; reads stop and writes are cut short at
// its end.
constexpr size_t FFS_DATA = 65536;

// What the plain operations were last asked.
struct plain_log {
    // Length and position the last plain read or write was given.
    size_t last_count;
    loff_t last_pos;
    int reads, writes;
    int opens; // of regular files through the filesystem's open
    int fallocs;
    // Counters only grow and the last-call fields are overwritten, until fixture_init clears the
    // whole log.
    int last_falloc_mode;
    int fsyncs;
    loff_t last_fsync_start, last_fsync_end;
    int last_datasync;
};
// One log for every instance and file.
inline plain_log plog;

inline char *ffs_data(struct inode *inode)
{
    // i_private holds the buffer made with the inode; it is freed at eviction.
    return (char *)inode->i_private;
}

inline ssize_t ffs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    loff_t size = i_size_read(inode);
    // A position at or past the size, or past the buffer, reads as end of file.
    if (iocb->ki_pos >= size || iocb->ki_pos >= (loff_t)FFS_DATA)
        return 0;
    // Bytes left are the smaller of size and buffer length minus the position: size 10 at position
    // 4 leaves 6, which is then cut to the caller's room.
    size_t n = (size_t)((size < (loff_t)FFS_DATA ? size : (loff_t)FFS_DATA) - iocb->ki_pos);
    if (n > iov_iter_count(to))
        n = iov_iter_count(to);
    size_t got = copy_to_iter(ffs_data(inode) + iocb->ki_pos, n, to);
    iocb->ki_pos += (loff_t)got;
    // A short copy still counts; only when nothing was copied though bytes were due is it EFAULT.
    return got ? (ssize_t)got : (n ? -EFAULT : 0);
}

inline ssize_t ffs_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    // Append starts at the current size whatever the position was.
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    if (iocb->ki_pos >= (loff_t)FFS_DATA)
        return -EFBIG;
    size_t n = iov_iter_count(from);
    // Cut to what is left: at position 65530 a 100-byte write stores 6, while at 65536 the check
    // above has already given EFBIG.
    if (n > FFS_DATA - (size_t)iocb->ki_pos)
        n = FFS_DATA - (size_t)iocb->ki_pos;
    size_t got = copy_from_iter(ffs_data(inode) + iocb->ki_pos, n, from);
    iocb->ki_pos += (loff_t)got;
    // Size only grows; a write inside existing data leaves it as it was.
    if (iocb->ki_pos > i_size_read(inode))
        i_size_write(inode, iocb->ki_pos);
    return got ? (ssize_t)got : (n ? -EFAULT : 0);
}

// Logs and claims to have moved everything, touching no memory.
inline ssize_t ffs_plain_read(struct file *, char __user *, size_t len, loff_t *ppos)
{
    plog.last_count = len;
    plog.last_pos = *ppos;
    plog.reads++;
    *ppos += (loff_t)len;
    return (ssize_t)len;
}

// Mirror of the plain read: logged, reported fully written, nothing copied.
inline ssize_t ffs_plain_write(struct file *, const char __user *, size_t len, loff_t *ppos)
{
    plog.last_count = len;
    plog.last_pos = *ppos;
    plog.writes++;
    *ppos += (loff_t)len;
    return (ssize_t)len;
}

inline int ffs_open(struct inode *inode, struct file *filp)
{
    // Only ffs_file_ops has this open, so plain files and directories are not counted.
    plog.opens++;
    return generic_file_open(inode, filp);
}

// An inode marked wide reports an inode number past 32 bits, as a
// filesystem with 64-bit numbers would.
constexpr u32 FFS_WIDE = 0x71de;
// Set on top of the real number, so the low 32 bits stay those of the inode.
constexpr u64 FFS_WIDE_BIT = 1ULL << 32;

inline int ffs_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = path->dentry->d_inode;
    generic_fillattr(inode, stat);
    // ffs_get_inode never sets this mark; an inode reports the wide number only once its
    // i_generation holds FFS_WIDE.
    if (inode->i_generation == FFS_WIDE)
        stat->ino |= FFS_WIDE_BIT;
    return 0;
}

// Shared by plain and iterator regular files.
inline const struct inode_operations ffs_file_iops = {
    .getattr = ffs_getattr,
};

// Directories whose name starts with "w": ".", ".." and one wide entry "w".
inline int ffs_wide_readdir(struct file *, struct dir_context *ctx)
{
    // The 'w' entry's number has bit 32 set, beyond what a 32-bit field can hold.
    static const struct {
        const char *name;
        u64 ino;
        unsigned type;
    } ents[] = { { ".", 1, DT_DIR }, { "..", 1, DT_DIR }, { "w", FFS_WIDE_BIT | 7, DT_REG } };
    // pos indexes the next entry, so a reader that ran out of room resumes at the entry dir_emit
    // refused.
    while (ctx->pos < 3) {
        const auto &e = ents[ctx->pos];
        if (!dir_emit(ctx, e.name, (int)strlen(e.name), e.ino, e.type))
            return 0;
        ctx->pos++;
    }
    return 0;
}

// Only the listing is special; the 'w' entry it reports is not created as an inode.
inline const struct file_operations ffs_wide_dir_ops = {
    .llseek = generic_file_llseek,
    .iterate_shared = ffs_wide_readdir,
};

// Records the mode and succeeds without changing the file.
inline long ffs_fallocate(struct file *, int mode, loff_t, loff_t)
{
    plog.fallocs++;
    plog.last_falloc_mode = mode;
    return 0;
}

// Records the range and the data-only flag, and succeeds with nothing written out.
inline int ffs_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
    plog.fsyncs++;
    plog.last_fsync_start = start;
    plog.last_fsync_end = end;
    plog.last_datasync = datasync;
    return 0;
}

// Given to regular files whose name does not start with 'p'.
inline const struct file_operations ffs_file_ops = {
    .llseek = generic_file_llseek,
    .open = ffs_open,
    .read_iter = ffs_read_iter,
    .write_iter = ffs_write_iter,
    .fsync = ffs_fsync,
    .fallocate = ffs_fallocate,
};

inline const struct file_operations ffs_plain_ops = {
    .llseek = generic_file_llseek,
    .read = ffs_plain_read,
    .write = ffs_plain_write,
};

// Declared ahead because create and mkdir call it.
int ffs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);

inline int ffs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return ffs_mknod(dir, dentry, mode | S_IFREG, 0);
}

inline int ffs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    // The parent gains a link for the new directory's '..'.
    int err = ffs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!err)
        inc_nlink(dir);
    return err;
}

inline int ffs_symlink(struct inode *dir, struct dentry *dentry, const char *target);

inline const struct inode_operations ffs_dir_iops = {
    .lookup = simple_lookup,
    .create = ffs_create,
    .unlink = simple_unlink,
    .symlink = ffs_symlink,
    .mkdir = ffs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ffs_mknod,
};

// plain matters only for regular files and wide only for directories; other types ignore both.
inline struct inode *ffs_get_inode(struct super_block *sb, umode_t mode, dev_t dev, bool plain, bool wide = false)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    inode->i_uid = current_cred()->fsuid;
    inode->i_gid = current_cred()->fsgid;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    switch (mode & S_IFMT) {
    case S_IFREG:
        // A failed allocation drops the new inode and returns null, which callers turn into
        // ENOSPC.
        inode->i_private = kzalloc(FFS_DATA, GFP_KERNEL);
        if (!inode->i_private) {
            iput(inode);
            return nullptr;
        }
        inode->i_fop = plain ? &ffs_plain_ops : &ffs_file_ops;
        inode->i_op = &ffs_file_iops;
        break;
    case S_IFDIR:
        inode->i_op = &ffs_dir_iops;
        inode->i_fop = wide ? &ffs_wide_dir_ops : &simple_dir_operations;
        // Directories get an extra link on top of what new_inode gave.
        inc_nlink(inode);
        break;
    case S_IFLNK:
        // The target is set by ffs_symlink after this returns.
        inode->i_op = &simple_symlink_inode_operations;
        break;
    default:
        // Devices, fifos and sockets get their operations from mode and dev.
        init_special_inode(inode, mode, dev);
        break;
    }
    return inode;
}

inline int ffs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    // Only the first character counts: 'p' makes a plain regular file, 'w' a directory with the
    // wide listing; the other type ignores the letter.
    bool plain = dentry->d_name.name[0] == 'p';
    bool wide = dentry->d_name.name[0] == 'w';
    struct inode *inode = ffs_get_inode(dir->i_sb, mode, dev, plain, wide);
    if (!inode)
        return -ENOSPC;
    d_instantiate(dentry, inode);
    // The extra reference pins the dentry in the cache, so the entry lives until unlink or
    // teardown.
    dget(dentry);
    return 0;
}

inline int ffs_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
    struct inode *inode = ffs_get_inode(dir->i_sb, S_IFLNK | 0777, 0, false);
    if (!inode)
        return -ENOSPC;
    inode->i_link = kstrdup(target, GFP_KERNEL);
    // The link size is the target's length.
    i_size_write(inode, (loff_t)strlen(target));
    d_instantiate(dentry, inode);
    dget(dentry);
    return 0;
}

// Frees by type what ffs_get_inode and ffs_symlink allocated.
inline void ffs_evict(struct inode *inode)
{
    if (S_ISREG(inode->i_mode))
        kfree(inode->i_private);
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    clear_inode(inode);
}

inline const struct super_operations ffs_sops = {
    .evict_inode = ffs_evict,
    .statfs = simple_statfs,
};

inline int ffs_fill_super(struct super_block *sb, void *, int)
{
    static const struct tree_descr files[] = { { "", nullptr, 0 } };
    // Builds only the root directory; its list names no files.
    int err = simple_fill_super(sb, FFS_MAGIC, files);
    if (err)
        return err;
    sb->s_op = &ffs_sops;
    // Size checks pass up to the largest loff_t; the real cap on data is FFS_DATA in the write
    // path.
    sb->s_maxbytes = 0x7fffffffffffffffLL;
    // The root needs ffs_dir_iops so files can be made in it.
    sb->s_root->d_inode->i_op = &ffs_dir_iops;
    return 0;
}

inline struct dentry *ffs_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, ffs_fill_super);
}

// kill_litter_super drops the dentries pinned by mknod and symlink when the instance goes.
inline struct file_system_type ffs_type = { "ktestfiles", 0, ffs_mount, kill_litter_super, nullptr, nullptr, {} };

// What fixture_init replaced, for fixture_exit to restore.
struct state {
    struct vfsmount *mnt;
    struct fs_struct *saved_fs;
    struct files_struct *saved_files;
};
inline state st;

// A table with nothing open, whatever the thread had.
inline struct files_struct *empty_files(void)
{
    int err;
    // Copies the initial task's table, then closes each open slot.
    struct files_struct *f = dup_fd(&init_files, &err);
    if (!f)
        return nullptr;
    struct fdtable *fdt = files_fdtable(f);
    for (unsigned fd = 0; fd < fdt->max_fds; fd++)
        if (fdt->fd[fd])
            __close_fd(f, fd);
    return f;
}

inline int fixture_init(struct ktest *)
{
    // Registers once for every suite; a failure leaves the flag clear so the next case tries
    // again.
    static bool registered;
    if (!registered) {
        if (register_filesystem(&ffs_type))
            return -1;
        registered = true;
    }
    plog = {};
    st.mnt = kern_mount(&ffs_type);
    if (IS_ERR_OR_NULL(st.mnt))
        return -1;
    st.saved_fs = current->fs;
    // A private copy, so setting root and pwd leaves other holders of the old fs_struct alone.
    current->fs = copy_fs_struct(st.saved_fs);
    if (!current->fs) {
        // On failure the old fs_struct goes back.
        current->fs = st.saved_fs;
        return -1;
    }
    struct path root = { st.mnt, st.mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    st.saved_files = current->files;
    struct files_struct *mine = empty_files();
    if (!mine)
        return -1;
    // Swapped under task_lock, the lock readers of another task's files take.
    task_lock(current);
    current->files = mine;
    task_unlock(current);
    return 0;
}

inline void fixture_exit(struct ktest *)
{
    // Undoes init in reverse: table, queued releases, fs_struct, mount.
    struct files_struct *mine = current->files;
    task_lock(current);
    current->files = st.saved_files;
    task_unlock(current);
    if (mine)
        put_files_struct(mine);
    // Runs releases queued by dropping the table while the instance is still mounted.
    flush_delayed_fput();
    struct fs_struct *fs = current->fs;
    current->fs = st.saved_fs;
    free_fs_struct(fs);
    kern_unmount(st.mnt);
}

// A file of the instance with the given bytes.
inline void make_file(struct ktest *t, const char *name, const char *bytes, size_t len)
{
    // O_CREAT without O_TRUNC keeps an existing file's bytes, so a second call only overwrites the
    // first len bytes.
    long fd = SyS_open(name, O_CREAT | O_WRONLY, 0644);
    KTEST_ASSERT_GE(t, fd, 0L);
    if (len)
        KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, bytes, len), (long)len);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput(); // a kernel thread's last release is deferred
}

// A device number as mknod takes it from user space.
constexpr unsigned user_dev(unsigned major, unsigned minor)
{
    // Low 8 bits of minor, major from bit 8, the rest of minor from bit 20: user_dev(1, 3) is 259
    // and user_dev(1, 0x103) is 0x100103.
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

} // namespace files_fixture
