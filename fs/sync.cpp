// Pushing one file to stable storage: fsync and fdatasync, and the kernel's
// own entry points that write paths and filesystems call.  The work is the
// file's own fsync operation; what is generic here is the descriptor check,
// the whole-file range and the lazily dirtied timestamps that only a full
// sync must write.
#include <karvo/address_space.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/missing.h>
#include <karvo/spinlock.h>

extern "C" {
void __mark_inode_dirty(struct inode *inode, int flags) __weak;
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
long sys_fsync(unsigned int fd);
long SyS_fdatasync(unsigned int fd);
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    struct inode *inode = file->f_mapping->m_host;
    // Timestamps dirtied lazily wait for a full sync: turn them into an
    // ordinary metadata change so that the fsync below writes them.  The
    // state is kept when nothing could take it over.
    if (!datasync && inode && (inode->i_state & IST_DIRTY_TIME)) {
        if (__mark_inode_dirty) {
            spin_lock(&inode->i_lock);
            inode->i_state &= ~IST_DIRTY_TIME;
            spin_unlock(&inode->i_lock);
            __mark_inode_dirty(inode, IST_DIRTY_SYNC);
        } else {
            call_missing("inode write-back (__mark_inode_dirty)");
        }
    }
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync)
{
    return vfs_fsync_range(file, 0, 0x7fffffffffffffffLL, datasync);
}

namespace {

long do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = vfs_fsync(f.file, datasync);
    fdput(f);
    return ret;
}

} // namespace

long sys_fsync(unsigned int fd)
{
    return do_fsync(fd, 0);
}

long SyS_fdatasync(unsigned int fd)
{
    return do_fsync(fd, 1);
}
