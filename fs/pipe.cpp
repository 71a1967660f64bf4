// Pipes and FIFOs: the ring of page slots behind both, its read, write,
// poll and release, FIFO open rules, the per-user page accounting and the
// size controls.  Anonymous pipes live on the internal "pipefs".
#include <asm/uaccess.h>
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/log2.h>
#include <karvo/mm.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/poll.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include "internal.h"

#define PIPEFS_MAGIC 0x50495045
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032

extern "C" {
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs) __weak;
void kill_anon_super(struct super_block *sb);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);
int set_anon_super(struct super_block *s, void *);
void deactivate_locked_super(struct super_block *s);
struct dentry *d_make_root(struct inode *root_inode);
struct dentry *dget(struct dentry *dentry);
ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from);
unsigned int pipe_poll(struct file *filp, struct poll_table_struct *wait);
long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int fifo_open(struct inode *inode, struct file *filp);
int pipe_release(struct inode *inode, struct file *file);
int pipe_fasync(int fd, struct file *filp, int on);
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos);
struct dentry *pipefs_mount(struct file_system_type *type, int flags, const char *dev_name, void *data);
char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen);
int __init init_pipe_fs(void);
long sys_pipe2(int __user *fildes, int flags);
long SyS_pipe(int __user *fildes);
void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int anon_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
struct vfsmount *pipe_mnt;
}

// Byte limit for pipe sizes chosen without CAP_SYS_RESOURCE, used both for a new pipe's default
// slot count and for F_SETPIPE_SZ growth; writes through the sysctl are rounded up to a
// power-of-two number of pages.
unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;
// Per-user page ceiling; zero disables it, because too_many_pipe_buffers_hard tests the limit for
// non-zero first.
unsigned long pipe_user_pages_hard;
// Per-user page threshold above which new pipes get a single slot; zero disables it the same way.
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

namespace {

// Falls back to root_user when there is no credential hook, no credentials or no user in them, so
// the charging code always has a user to charge.
struct user_struct *caller_user(void)
{
    const struct cred *c = current_cred ? current_cred() : nullptr;
    return c && c->user ? c->user : &root_user;
}

// Adds nw minus old to the user's page count atomically and returns the new total, so (0, n)
// charges, (n, 0) refunds and (old, new) moves a charge; the unsigned difference is cast to int,
// so old 16 and nw 1 subtracts 15.
unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long nw)
{
    return (unsigned long)atomic_add_return((int)(nw - old), &user->pipe_bufs);
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
    return pipe_user_pages_soft && user_bufs >= pipe_user_pages_soft;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
    return pipe_user_pages_hard && user_bufs >= pipe_user_pages_hard;
}

// Wakes sleepers and pollers waiting for input and sends SIGIO to files registered as readers
// through pipe_fasync.
void wake_readers(struct pipe_inode_info *pipe)
{
    wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
    kill_fasync(&pipe->readers_fasync, SIGIO, POLL_IN);
}

void wake_writers(struct pipe_inode_info *pipe)
{
    wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
    kill_fasync(&pipe->writers_fasync, SIGIO, POLL_OUT);
}

// Drops one file reference under i_lock; the last one detaches the pipe from the inode, and the
// pipe is freed only after the spinlock is released.
void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
    bool kill = false;
    spin_lock(&inode->i_lock);
    if (!--pipe->files) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->i_lock);
    if (kill)
        free_pipe_info(pipe);
}

// The page count of a requested size: whole pages, then a power of two.
// 0 when the size cannot be represented.
unsigned long round_pipe_size(unsigned long size)
{
    if (size > (1UL << 31))
        return 0;
    // With 4096-byte pages, 5000 bytes gives 2 pages and 9000 gives 3, rounded up to 4; zero or
    // one page gives 1.
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (pages <= 1)
        return 1;
    return roundup_pow_of_two(pages);
}

} // namespace

extern "C" {

// ------------------------------------------------------------ slot operations

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *) { return 0; }

// Takes an extra page reference so the slot's page can be shared with another holder.
void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf) { get_page(buf->page); }

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf) { put_page(buf->page); }

// Steals only when this slot holds the sole reference, locking the page and returning 0; 1 means
// the page stays shared.
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (page_count(page) == 1) {
        lock_page(page);
        return 0;
    }
    return 1;
}

// Always refuses, so pages behind nosteal slots are never handed over.
int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }

void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    // The last reader of a page nobody else holds keeps it for the next write.
    if (page_count(page) == 1 && !pipe->spare_page)
        pipe->spare_page = page;
    else
        put_page(page);
}

int anon_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (page_count(page) != 1)
        return 1;
    // Nobody else can hold it: lock it without waiting.
    if (!trylock_page(page))
        return 1;
    return 0;
}

// The only table with can_merge set: pipe_write may append a small write to the last slot of this
// kind.
extern const struct pipe_buf_operations anon_pipe_buf_ops = {
    .can_merge = 1,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Slots written with O_DIRECT: no merging, so each slot stays one packet for pipe_read.
extern const struct pipe_buf_operations packet_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Releases by dropping the page reference instead of keeping it as the pipe's spare page.
extern const struct pipe_buf_operations default_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

extern const struct pipe_buf_operations nosteal_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

// ------------------------------------------------------------------ locking

void pipe_lock(struct pipe_inode_info *pipe) __no_thread_safety_analysis
{
    // The mutex is taken only while some file holds the pipe; pipe_unlock applies the same test so
    // the pair stays balanced.
    if (pipe->files)
        mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe) __no_thread_safety_analysis
{
    if (pipe->files)
        mutex_unlock(&pipe->mutex);
}

// Locking in address order means two tasks locking the same pair from opposite sides cannot
// deadlock; one pipe passed twice would lock its mutex twice, hence the BUG_ON.
void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b)
{
    BUG_ON(a == b);
    if (a < b) {
        pipe_lock(a);
        pipe_lock(b);
    } else {
        pipe_lock(b);
        pipe_lock(a);
    }
}

// Caller holds the mutex. Joining the wait queue before unlocking keeps a wake-up sent between
// unlock and schedule from being lost; the mutex is held again on return, so the caller must
// re-check its condition.
void pipe_wait(struct pipe_inode_info *pipe)
{
    DEFINE_WAIT(wait);
    prepare_to_wait(&pipe->wait, &wait, STATE_INTERRUPTIBLE);
    pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &wait);
    pipe_lock(pipe);
}

// ---------------------------------------------------------------- the ring

struct pipe_inode_info *alloc_pipe_info(void)
{
    // The user reference taken here is kept in charged_user and dropped by free_pipe_info or on
    // failure below.
    struct user_struct *user = get_uid(caller_user());
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)kzalloc(sizeof(*pipe), GFP_KERNEL_ACCOUNT);
    if (!pipe) {
        free_uid(user);
        return nullptr;
    }
    unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
    // Without CAP_SYS_RESOURCE the default slot count is cut to what pipe_max_size allows in whole
    // pages.
    if (pipe_bufs * PAGE_SIZE > pipe_max_size && !capable(CAP_SYS_RESOURCE))
        pipe_bufs = pipe_max_size >> PAGE_SHIFT;
    // The charge is made before any slot memory is allocated, so the limits judge the total
    // including this pipe.
    unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
    if (too_many_pipe_buffers_soft(user_bufs)) {
        // Over the soft limit the pipe still opens with one slot: adding 1 minus pipe_bufs returns
        // the rest of the charge.
        user_bufs = account_pipe_buffers(user, pipe_bufs, 1);
        pipe_bufs = 1;
    }
    // The hard limit is checked on the total after the soft cut, so a user past it gets no pipe at
    // all.
    if (too_many_pipe_buffers_hard(user_bufs))
        goto out_revert;
    // Zeroed slots have no ops, which free_pipe_info reads as empty.
    pipe->bufs = (struct pipe_buffer *)kcalloc(pipe_bufs, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT);
    if (!pipe->bufs)
        goto out_revert;
    init_waitqueue_head(&pipe->wait);
    // These counters start at 1 and are only ever increased here; fifo_open and pipe_poll compare
    // snapshots of them to see whether a partner has opened since.
    pipe->read_opens = pipe->write_opens = 1;
    pipe->buffers = (unsigned int)pipe_bufs;
    pipe->charged_user = user;
    mutex_init(&pipe->mutex);
    return pipe;

out_revert:
    // Refunds whatever pipe_bufs holds at this point, one page after the soft cut.
    account_pipe_buffers(user, pipe_bufs, 0);
    kfree(pipe);
    free_uid(user);
    return nullptr;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
    // Refunds the full slot count charged for this pipe, whether or not the slots are filled.
    account_pipe_buffers(pipe->charged_user, pipe->buffers, 0);
    free_uid(pipe->charged_user);
    // Releases each slot whose ops is set; the spare page held for reuse is freed on its own
    // below.
    for (unsigned int i = 0; i < pipe->buffers; i++) {
        struct pipe_buffer *buf = pipe->bufs + i;
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (pipe->spare_page)
        __free_page(pipe->spare_page);
    kfree(pipe->bufs);
    kfree(pipe);
}

// A file counts as a pipe only if it uses pipefifo_fops; pipe_fcntl turns the null for other files
// into -EBADF.
struct pipe_inode_info *get_pipe_info(struct file *file)
{
    return file->f_op == &pipefifo_fops ? (struct pipe_inode_info *)file->private_data : nullptr;
}

// ------------------------------------------------------- read, write, poll

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
    size_t total_len = iov_iter_count(to);
    struct file *filp = iocb->ki_filp;
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
    // An empty read returns 0 without taking the mutex or checking for writers.
    if (unlikely(total_len == 0))
        return 0;

    bool do_wakeup = false;
    ssize_t ret = 0;
    mutex_lock(&pipe->mutex);
    for (;;) {
        // nrbufs filled slots follow curbuf around the ring; buffers is a power of two, so the
        // index wraps with a mask.
        unsigned int bufs = pipe->nrbufs;
        if (bufs) {
            unsigned int curbuf = pipe->curbuf;
            struct pipe_buffer *buf = pipe->bufs + curbuf;
            size_t chars = buf->len;
            if (chars > total_len)
                chars = total_len;
            // A confirm or copy failure is reported only when nothing was read yet; otherwise the
            // byte count read so far is returned.
            int error = buf->ops->confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
            if (unlikely(written < chars)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += (ssize_t)chars;
            buf->offset += (unsigned int)chars;
            buf->len -= (unsigned int)chars;
            // One read, one packet: the rest of it is dropped.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            // A drained slot is released, which may keep its page as the spare, and the ring
            // advances: with 16 slots, curbuf 15 becomes 0.
            if (!buf->len) {
                pipe_buf_release(pipe, buf);
                curbuf = (curbuf + 1) & (pipe->buffers - 1);
                pipe->curbuf = curbuf;
                pipe->nrbufs = --bufs;
                do_wakeup = true;
            }
            total_len -= chars;
            if (!total_len)
                break;
            // More filled slots and more room in the request: keep copying without sleeping.
            if (bufs)
                continue;
        }
        // An empty pipe with no writers is end of file: 0 if nothing was read, otherwise the
        // partial count.
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers) {
            // A writer sleeping in its call is about to give more: wait for
            // it even when non-blocking or after partial data.
            if (ret)
                break;
            if (filp->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        // A signal ends the read with the data already copied, or with -ERESTARTSYS if there is
        // none.
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        // Slots freed in this call are announced before sleeping so writers can refill the pipe
        // while this reader waits.
        if (do_wakeup)
            wake_writers(pipe);
        pipe_wait(pipe);
    }
    mutex_unlock(&pipe->mutex);
    if (do_wakeup)
        wake_writers(pipe);
    // Access time is updated only when bytes were returned.
    if (ret > 0 && !(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    return ret;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *filp = iocb->ki_filp;
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
    size_t total_len = iov_iter_count(from);
    // An empty write returns 0 without checking for readers or raising SIGPIPE.
    if (unlikely(total_len == 0))
        return 0;

    ssize_t ret = 0;
    bool do_wakeup = false;
    mutex_lock(&pipe->mutex);
    // With no readers the writer gets SIGPIPE and -EPIPE before anything is copied.
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }

    // Only the request's remainder modulo a page merges, and it leads, so a
    // write of up to a page is never split and never interleaves.
    {
        // With 4096-byte pages a 5000-byte write merges its first 904 bytes into the last slot
        // when they fit, then the remaining 4096 bytes fill a fresh page.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (pipe->nrbufs && chars != 0) {
            // The last filled slot sits nrbufs-1 after curbuf, wrapped by the mask.
            unsigned int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
            struct pipe_buffer *buf = pipe->bufs + lastbuf;
            unsigned int offset = buf->offset + buf->len;
            // Merging needs a mergeable table, no NOMERGE flag and room for the whole remainder in
            // the same page.
            if (buf->ops->can_merge && !(buf->flags & PIPE_BUF_FLAG_NOMERGE) && offset + chars <= PAGE_SIZE) {
                int error = buf->ops->confirm(pipe, buf);
                if (error) {
                    mutex_unlock(&pipe->mutex);
                    return error;
                }
                size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
                if (unlikely(copied < chars)) {
                    mutex_unlock(&pipe->mutex);
                    return -EFAULT;
                }
                do_wakeup = true;
                buf->len += (unsigned int)copied;
                ret = (ssize_t)copied;
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }

    for (;;) {
        // Readers are re-checked on each pass because pipe_wait drops the mutex and the last
        // reader may have gone meanwhile.
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        unsigned int bufs = pipe->nrbufs;
        if (bufs < pipe->buffers) {
            unsigned int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
            struct pipe_buffer *buf = pipe->bufs + newbuf;
            // The spare page is used first and stays in spare_page until the slot is committed, so
            // a failed copy keeps it for the next write.
            struct page *page = pipe->spare_page;
            if (!page) {
                page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
                if (unlikely(!page)) {
                    if (!ret)
                        ret = -ENOMEM;
                    break;
                }
                pipe->spare_page = page;
            }
            // Readers get a wake-up even if the copy fails.
            do_wakeup = true;
            size_t copied = copy_page_from_iter(page, 0, PAGE_SIZE, from);
            // A short copy is a fault only when data remains; a short copy that empties the
            // iterator is just the last partial page.
            if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += (ssize_t)copied;
            buf->page = page;
            buf->offset = 0;
            buf->len = (unsigned int)copied;
            buf->flags = 0;
            // O_DIRECT writers make packet slots, which pipe_read delivers one per read and never
            // merges.
            if (filp->f_flags & O_DIRECT) {
                buf->ops = &packet_pipe_buf_ops;
                buf->flags = PIPE_BUF_FLAG_PACKET;
            } else {
                buf->ops = &anon_pipe_buf_ops;
            }
            pipe->nrbufs = ++bufs;
            pipe->spare_page = nullptr;
            if (!iov_iter_count(from))
                break;
        }
        // Room left: fill the next slot without waiting.
        if (bufs < pipe->buffers)
            continue;
        // A full non-blocking pipe returns the bytes written so far, or -EAGAIN when none were.
        if (filp->f_flags & O_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        // Readers are woken before this writer sleeps so they can drain what it already queued.
        if (do_wakeup) {
            wake_readers(pipe);
            do_wakeup = false;
        }
        // The count lets pipe_read keep waiting for this writer even after a partial read or under
        // O_NONBLOCK.
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
out:
    mutex_unlock(&pipe->mutex);
    if (do_wakeup)
        wake_readers(pipe);
    // Times are updated only after bytes were written, and only if the superblock is not frozen,
    // since the freeze check does not wait; an update error replaces the byte count.
    if (ret > 0) {
        struct super_block *sb = file_inode(filp)->i_sb;
        if (__sb_start_write(sb, SB_FREEZE_WRITE, false)) {
            int err = file_update_time(filp);
            if (err)
                ret = err;
            __sb_end_write(sb, SB_FREEZE_WRITE);
        }
    }
    return ret;
}

unsigned int pipe_poll(struct file *filp, struct poll_table_struct *wait)
{
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
    // Registers on the one wait queue shared by readers and writers before the state is sampled,
    // so a later change still wakes the poller.
    poll_wait(filp, &pipe->wait, wait);

    // Read once without the mutex, so the mask is a snapshot that may already be stale.
    unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
    unsigned int mask = 0;
    if (filp->f_mode & FM_READ) {
        mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
        // A non-blocking reader that has not yet seen a writer is not hung up.
        if (!pipe->writers && filp->f_version != pipe->write_opens)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FM_WRITE) {
        // Writable while at least one slot is free, not when a full write would fit.
        mask |= nrbufs < pipe->buffers ? POLLOUT | POLLWRNORM : 0;
        // POLLERR marks a write end that has lost every reader.
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
    // FIONREAD is the only command; anything else is left to the generic ioctl path.
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    int count = 0;
    {
        mutex_guard g(&pipe->mutex);
        unsigned int buf = pipe->curbuf;
        // Sums the unread bytes of each filled slot, walking the ring from curbuf under the mutex;
        // the result is stored to the user after unlocking.
        for (unsigned int n = pipe->nrbufs; n; n--) {
            count += (int)pipe->bufs[buf].len;
            buf = (buf + 1) & (pipe->buffers - 1);
        }
    }
    return put_user(count, (int __user *)arg);
}

int pipe_fasync(int fd, struct file *filp, int on)
{
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
    int retval = 0;
    mutex_guard g(&pipe->mutex);
    // A read-write file is registered on both lists.
    if (filp->f_mode & FM_READ)
        retval = fasync_helper(fd, filp, on, &pipe->readers_fasync);
    if (retval >= 0 && (filp->f_mode & FM_WRITE)) {
        retval = fasync_helper(fd, filp, on, &pipe->writers_fasync);
        // When the writer registration fails, the reader registration made just before is undone,
        // so the file ends up on both lists or neither.
        if (retval < 0 && (filp->f_mode & FM_READ))
            fasync_helper(-1, filp, 0, &pipe->readers_fasync);
    }
    return retval;
}

int pipe_release(struct inode *inode, struct file *file)
{
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;
    mutex_lock(&pipe->mutex);
    if (file->f_mode & FM_READ)
        pipe->readers--;
    if (file->f_mode & FM_WRITE)
        pipe->writers--;
    // While any side remains, everyone is woken with every event so sleepers see end of file or a
    // lost reader, and async owners of both ends get SIGIO.
    if (pipe->readers || pipe->writers) {
        wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM | POLLERR | POLLHUP);
        kill_fasync(&pipe->readers_fasync, SIGIO, POLL_IN);
        kill_fasync(&pipe->writers_fasync, SIGIO, POLL_OUT);
    }
    mutex_unlock(&pipe->mutex);
    // Called after the mutex is released because the last put frees the pipe, mutex included.
    put_pipe_info(inode, pipe);
    return 0;
}

// --------------------------------------------------------------- FIFO open

static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
    // Sleeps until the open counter changes from its value on entry, meaning a partner opened; a
    // signal before that yields -ERESTARTSYS.
    unsigned int cur = *cnt;
    while (cur == *cnt) {
        pipe_wait(pipe);
        if (signal_pending(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible(&pipe->wait); }

int fifo_open(struct inode *inode, struct file *filp)
{
    struct pipe_inode_info *pipe;
    int ret = 0;
    // Zero keeps pipe_poll reporting hang-up normally; only a non-blocking read open with no
    // writer changes it below.
    filp->f_version = 0;

    spin_lock(&inode->i_lock);
    if (inode->i_pipe) {
        pipe = inode->i_pipe;
        pipe->files++;
        spin_unlock(&inode->i_lock);
    } else {
        // The pipe is allocated outside the spinlock, since the allocation may sleep.
        spin_unlock(&inode->i_lock);
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        spin_lock(&inode->i_lock);
        // Another opener attached its pipe while the lock was dropped: that one is used and this
        // one freed, which also refunds its charge.
        if (unlikely(inode->i_pipe)) {
            inode->i_pipe->files++;
            spin_unlock(&inode->i_lock);
            free_pipe_info(pipe);
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->i_lock);
        }
    }
    filp->private_data = pipe;
    mutex_lock(&pipe->mutex);

    // Reopening an anonymous pipe through its descriptor link never waits.
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    // Only the read and write bits decide the open mode below.
    filp->f_mode &= (FM_READ | FM_WRITE);
    switch (filp->f_mode) {
    case FM_READ:
        pipe->read_opens++;
        // The first reader wakes writers sleeping in wait_for_partner; the read_opens bump above
        // is what ends their wait.
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        // A named FIFO with no writer: non-blocking returns at once, blocking sleeps until a
        // writer opens.
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up on poll until a writer has come.
                filp->f_version = pipe->write_opens;
            } else if (wait_for_partner(pipe, &pipe->write_opens)) {
                ret = -ERESTARTSYS;
                // On interruption the reader count is undone, and waiters are woken if it drops
                // back to zero.
                if (!--pipe->readers)
                    wake_up_partner(pipe);
                goto err;
            }
        }
        break;
    case FM_WRITE:
        ret = -ENXIO;
        // Non-blocking write opens of a named FIFO fail with -ENXIO when no reader exists.
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        pipe->write_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        // A blocking writer waits for a reader; a signal undoes the writer count as the read path
        // does.
        if (!is_pipe && !pipe->readers) {
            if (wait_for_partner(pipe, &pipe->read_opens)) {
                ret = -ERESTARTSYS;
                if (!--pipe->writers)
                    wake_up_partner(pipe);
                goto err;
            }
        }
        break;
    // A read-write open is its own partner and never waits; waiters are woken when it is the first
    // of either side.
    case FM_READ | FM_WRITE:
        pipe->readers++;
        pipe->writers++;
        pipe->read_opens++;
        pipe->write_opens++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        // Opens with neither mode bit fail with -EINVAL.
        ret = -EINVAL;
        goto err;
    }
    mutex_unlock(&pipe->mutex);
    return 0;

err:
    mutex_unlock(&pipe->mutex);
    // Drops the file reference taken at the start of this open.
    put_pipe_info(inode, pipe);
    return ret;
}

// Shared by anonymous pipes and named FIFOs; get_pipe_info recognizes pipes by this table's
// address.
extern const struct file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .open = fifo_open,
    .release = pipe_release,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .fasync = pipe_fasync,
};

// ------------------------------------------------------------ pipe(2) and pipefs

static const struct super_operations pipefs_ops = {
    .statfs = simple_statfs,
};

static const struct dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

// The name at the end of the buffer, as path building expects.
char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char name[64];
    // snprintf returns the length without the terminator, hence +1: inode 42 gives "pipe:[42]" and
    // 10 bytes, copied into the last 10 bytes of the buffer.
    int len = snprintf(name, sizeof(name), "pipe:[%lu]", d_inode(dentry)->i_ino) + 1;
    if (len > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    buffer += buflen - len;
    return (char *)memcpy(buffer, name, (size_t)len);
}

static int pipefs_fill_super(struct super_block *s, void *, int)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = PIPEFS_MAGIC;
    s->s_op = &pipefs_ops;
    s->s_dentry_d_op = &pipefs_dentry_operations;
    s->s_time_gran = 1;
    // Marks the superblock as one user space does not mount; pipes reach it only through pipe_mnt.
    s->s_flags |= MS_NOUSER;
    struct inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    // The root is a directory inode numbered 1; pipe inodes later take numbers from get_next_ino.
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
    s->s_root = d_make_root(root);
    return s->s_root ? 0 : -ENOMEM;
}

// The internal mount's one superblock; its root is named "pipe:".
struct dentry *pipefs_mount(struct file_system_type *type, int flags, const char *, void *)
{
    // With no test function nothing is matched or shared, so each mount gets its own anonymous
    // superblock.
    struct super_block *s = sget(type, nullptr, set_anon_super, flags | MS_NOUSER, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;
    int error = pipefs_fill_super(s, nullptr, 0);
    if (error) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(error);
    }
    s->s_flags |= MS_ACTIVE;
    // The caller receives its own reference to the root dentry.
    return dget(s->s_root);
}

static struct file_system_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

static struct inode *get_pipe_inode(void)
{
    struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    // Two files will share this pipe, the read end and the write end, so the last put_pipe_info
    // comes only after both are released.
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &pipefifo_fops;
    // Never queued for writeback: the inode is dirty from birth.
    inode->i_state = IST_DIRTY_ALL;
    inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    const struct cred *c = current_cred ? current_cred() : nullptr;
    // Owner is the caller's filesystem uid and gid, or 0 when there are no credentials.
    inode->i_uid = c ? c->fsuid : 0;
    inode->i_gid = c ? c->fsgid : 0;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    return inode;
}

int create_pipe_files(struct file **res, int flags)
{
    // Without the internal mount set up by init_pipe_fs no pipe can be made.
    if (!pipe_mnt)
        return -ENFILE;
    struct inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;
    struct hashed_name name = HASHED_NAME_INIT("", 0);
    struct path path;
    path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
    if (!path.dentry) {
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return -ENOMEM;
    }
    path.mnt = mntget(pipe_mnt);
    d_instantiate(path.dentry, inode);

    // The write end is made first; on success res[0] is the read end and res[1] the write end.
    struct file *f = alloc_file(&path, FM_WRITE, &pipefifo_fops);
    if (IS_ERR(f)) {
        int err = (int)PTR_ERR(f);
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        path_put(&path);
        return err;
    }
    // Only the write end keeps O_DIRECT, since packet mode is decided when writing; the read end
    // keeps just O_NONBLOCK.
    f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
    f->private_data = inode->i_pipe;

    // The second file needs its own reference to the path.
    path_get(&path);
    res[0] = alloc_file(&path, FM_READ, &pipefifo_fops);
    if (IS_ERR(res[0])) {
        int err = (int)PTR_ERR(res[0]);
        path_put(&path);
        put_filp(f);
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        path_put(&path);
        return err;
    }
    res[0]->private_data = inode->i_pipe;
    res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
    res[1] = f;
    return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
    // Flags other than O_CLOEXEC, O_NONBLOCK and O_DIRECT are rejected before anything is
    // allocated.
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
        return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    // Descriptor numbers are reserved but not installed, so on failure they are handed back with
    // the files and nothing became reachable.
    error = get_unused_fd_flags((unsigned)flags);
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags((unsigned)flags);
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    return 0;

err_fdr:
    put_unused_fd((unsigned)fd[0]);
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int do_pipe_flags(int *fd, int flags)
{
    struct file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        // Read end in fd[0], write end in fd[1].
        fd_install((unsigned)fd[0], files[0]);
        fd_install((unsigned)fd[1], files[1]);
    }
    return error;
}

// Nothing is visible to the process before the numbers reached it.
long sys_pipe2(int __user *fildes, int flags)
{
    struct file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        // If the numbers cannot be stored, both files and both reserved descriptors are released
        // and the call fails with -EFAULT.
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd((unsigned)fd[0]);
            put_unused_fd((unsigned)fd[1]);
            error = -EFAULT;
        } else {
            fd_install((unsigned)fd[0], files[0]);
            fd_install((unsigned)fd[1], files[1]);
        }
    }
    return error;
}

// Same as pipe2 with no flags.
long SyS_pipe(int __user *fildes) { return sys_pipe2(fildes, 0); }

// ------------------------------------------------------------------ sizes

static long pipe_set_size(struct pipe_inode_info *pipe, unsigned long arg)
{
    // Sizes above 2^31 round to 0 and are refused; a size of 0 still gives one page.
    unsigned long nr_pages = round_pipe_size(arg);
    if (!nr_pages)
        return -EINVAL;
    unsigned long size = nr_pages << PAGE_SHIFT;
    // Growing past pipe_max_size needs CAP_SYS_RESOURCE; shrinking, or any size within the limit,
    // needs no capability.
    if (nr_pages > pipe->buffers && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
        return -EPERM;

    // The charge moves from the current slot count to the new one first; every failure below moves
    // it back through out_revert.
    unsigned long user_bufs = account_pipe_buffers(pipe->charged_user, pipe->buffers, nr_pages);
    long ret;
    // Only growth is checked against the user limits, and either capability lifts them.
    if (nr_pages > pipe->buffers &&
        (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
        !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto out_revert;
    }
    // Shrinking below the occupied slots would drop data.
    if (nr_pages < pipe->nrbufs) {
        ret = -EBUSY;
        goto out_revert;
    }
    {
        struct pipe_buffer *bufs =
            (struct pipe_buffer *)kcalloc(nr_pages, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
        if (unlikely(!bufs)) {
            ret = -ENOMEM;
            goto out_revert;
        }
        if (pipe->nrbufs) {
            // Unwrap the ring: with 8 slots, curbuf 6 and 4 filled, tail is 10 & 7 = 2 and head 2,
            // so slots 6, 7, 0 and 1 become 0 to 3; with curbuf 1 and 3 filled, tail stays below 8
            // and becomes 0.
            unsigned int tail = pipe->curbuf + pipe->nrbufs;
            unsigned int head;
            if (tail < pipe->buffers)
                tail = 0;
            else
                tail &= (pipe->buffers - 1);
            head = pipe->nrbufs - tail;
            if (head)
                memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
            if (tail)
                memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
        }
        // Filled slots now start at index 0 of the new array, so nrbufs keeps its value and curbuf
        // restarts.
        pipe->curbuf = 0;
        kfree(pipe->bufs);
        pipe->bufs = bufs;
        pipe->buffers = (unsigned int)nr_pages;
        // Returns the new size in bytes, a whole power of two of pages.
        return (long)(nr_pages * PAGE_SIZE);
    }

out_revert:
    account_pipe_buffers(pipe->charged_user, nr_pages, pipe->buffers);
    return ret;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    // The size is read and changed under the pipe mutex, so no read or write sees the ring
    // mid-resize.
    mutex_guard g(&pipe->mutex);
    switch (cmd) {
    case F_SETPIPE_SZ:
        // The argument is cut to unsigned int before rounding.
        return pipe_set_size(pipe, (unsigned int)arg);
    case F_GETPIPE_SZ:
        return (long)(pipe->buffers * PAGE_SIZE);
    default:
        return -EINVAL;
    }
}

int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos)
{
    // Without the integer sysctl handler the value can be neither read nor written.
    if (!proc_dointvec_minmax)
        return -ENOSYS;
    int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
    if (ret < 0 || !write)
        return ret;
    // Writes are rounded up to whole power-of-two pages: with 4096-byte pages, 5000 becomes 8192.
    pipe_max_size = (unsigned int)(round_pipe_size(pipe_max_size) * PAGE_SIZE);
    return ret;
}

// Three entries under "fs", ended by the empty entry; only pipe-max-size has a lower bound,
// pipe_min_size.
static struct ctl_table pipe_sysctls[] = {
    { .name = "pipe-max-size", .data = &pipe_max_size, .max_len = sizeof(pipe_max_size), .mode = 0644,
      .handler = pipe_proc_fn, .lower_bound = &pipe_min_size },
    { .name = "pipe-user-pages-hard", .data = &pipe_user_pages_hard, .max_len = sizeof(pipe_user_pages_hard),
      .mode = 0644, .handler = proc_doulongvec_minmax },
    { .name = "pipe-user-pages-soft", .data = &pipe_user_pages_soft, .max_len = sizeof(pipe_user_pages_soft),
      .mode = 0644, .handler = proc_doulongvec_minmax },
    {},
};

int __init init_pipe_fs(void)
{
    // The filesystem type must be registered before the internal mount can be made.
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    struct vfsmount *mnt = kern_mount_data ? kern_mount_data(&pipe_fs_type, nullptr) : (struct vfsmount *)ERR_PTR(-ENOSYS);
    if (IS_ERR(mnt)) {
        err = (int)PTR_ERR(mnt);
        // A failed mount unregisters the type when unregistering is available.
        if (unregister_filesystem)
            unregister_filesystem(&pipe_fs_type);
        return err;
    }
    // From here on create_pipe_files can make pipes; the sysctls are registered only when
    // registration is available, and their absence does not fail start-up.
    pipe_mnt = mnt;
    if (register_sysctl)
        register_sysctl("fs", pipe_sysctls);
    return 0;
}

} // extern "C"

fs_initcall(init_pipe_fs);
