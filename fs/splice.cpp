// Splice, tee and vmsplice: page references handed through pipe rings
// instead of copies through user memory, and the file-to-file path that
// sendfile takes through a private pipe.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/poll.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/splice.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include "internal.h"

extern "C" {
void kill_fasync(struct fasync_struct **fp, int sig, int band);
void touch_atime(const struct path *path);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                unsigned int flags);
long SyS_tee(int fdin, int fdout, size_t len, unsigned int flags);
long SyS_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags);
}

namespace {

// Upper bound on one request to a file's read side; do_splice_to cuts longer lengths down to it.
constexpr unsigned int kMaxRwCount = 0x7ffff000u;

bool pipe_full(const struct pipe_inode_info *p) { return p->nrbufs >= p->buffers; }
// Ring index of the first free slot; the mask assumes buffers is a power of two. With buffers 16,
// curbuf 14 and nrbufs 3: (14 + 3) & 15 = 1.
unsigned int next_free(const struct pipe_inode_info *p) { return (p->curbuf + p->nrbufs) & (p->buffers - 1); }

void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
    // The sync instruction with a memory clobber orders the ring updates made before this call
    // ahead of the waitqueue_active test; fasync readers then get SIGIO.
    __asm__ __volatile__("sync" ::: "memory");
    if (waitqueue_active(&pipe->wait))
        wake_up_interruptible(&pipe->wait);
    kill_fasync(&pipe->readers_fasync, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
    __asm__ __volatile__("sync" ::: "memory");
    if (waitqueue_active(&pipe->wait))
        wake_up_interruptible(&pipe->wait);
    kill_fasync(&pipe->writers_fasync, SIGIO, POLL_OUT);
}

// Called with the pipe locked. Missing readers are checked first, raising SIGPIPE and -EPIPE,
// before fullness, non-blocking mode and signals; while sleeping the task is counted in
// waiting_writers, which ipipe_prep, link_pipe and splice_from_pipe_next consult.
int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
    for (;;) {
        if (unlikely(!pipe->readers)) {
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe))
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
}

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);

} // namespace

extern "C" {

// Drops the page reference of an entry that splice_to_pipe could not place.
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// A producer's arrays start as its own 16 on-stack entries; a larger ring
// needs arrays of the ring's size, both or neither.
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    // buffers is read once, so the recorded capacity and the allocated sizes agree; capacity is
    // set even for the on-stack case so splice_shrink_spd knows whether to free.
    unsigned int buffers = READ_ONCE(pipe->buffers);
    spd->capacity = buffers;
    if (buffers <= PIPE_DEF_BUFFERS)
        return 0;
    spd->pages = (struct page **)kmalloc_array(buffers, sizeof(struct page *), GFP_KERNEL);
    spd->partials = (struct partial_page *)kmalloc_array(buffers, sizeof(struct partial_page), GFP_KERNEL);
    if (spd->pages && spd->partials)
        return 0;
    kfree(spd->pages);
    kfree(spd->partials);
    spd->pages = nullptr;
    spd->partials = nullptr;
    return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
    // Only arrays from splice_grow_spd are freed; a capacity within PIPE_DEF_BUFFERS means the
    // caller's own arrays.
    if (spd->capacity <= PIPE_DEF_BUFFERS)
        return;
    kfree(spd->pages);
    kfree(spd->partials);
}

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int spd_pages = (unsigned int)spd->count;
    unsigned int page_nr = 0;
    ssize_t ret = 0;
    if (!spd_pages)
        return 0;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    // Entries go into free slots in order until the ring fills or spd->count reaches zero; each
    // placed entry hands its page reference to the pipe.
    while (!pipe_full(pipe)) {
        struct pipe_buffer *buf = pipe->bufs + next_free(pipe);
        buf->page = spd->pages[page_nr];
        buf->offset = spd->partials[page_nr].offset;
        buf->len = spd->partials[page_nr].len;
        buf->private_data = spd->partials[page_nr].private_data;
        buf->ops = spd->ops;
        buf->flags = 0;
        pipe->nrbufs++;
        page_nr++;
        ret += buf->len;
        if (!--spd->count)
            break;
    }
    // A ring full on entry places nothing and yields -EAGAIN.
    if (!ret)
        ret = -EAGAIN;
out:
    // Entries not placed, all of them after -EPIPE, are released here, so the caller holds no page
    // references after the call.
    while (page_nr < spd_pages)
        spd->release(spd, page_nr++);
    return ret;
}

// Takes over the reference in buf: on success the slot is copied into the ring and its length
// returned; with no readers or a full ring the buffer's own release drops it.
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    ssize_t ret;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe_full(pipe)) {
        ret = -EAGAIN;
    } else {
        pipe->bufs[next_free(pipe)] = *buf;
        pipe->nrbufs++;
        return buf->len;
    }
    buf->ops->release(pipe, buf);
    return ret;
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int)
{
    struct iov_iter to;
    // The iterator writes straight into free pipe slots, up to len bytes.
    iov_iter_pipe(&to, ITER_PIPE | READ, pipe, len);
    // Slot index before the read, kept so a failed read can hand back the slots it filled.
    int idx = to.idx;
    struct kiocb kiocb = {};
    kiocb.ki_filp = in;
    kiocb.ki_pos = *ppos;
    ssize_t ret = in->f_op->read_iter ? in->f_op->read_iter(&kiocb, &to) : -EINVAL;
    if (ret > 0) {
        *ppos = kiocb.ki_pos;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(&in->f_path);
    } else if (ret < 0) {
        // Give back every slot the read had filled.
        to.idx = idx;
        to.offset = 0;
        iov_iter_advance(&to, 0);
        // -EFAULT from filling pipe pages is reported as -EAGAIN.
        if (ret == -EFAULT)
            ret = -EAGAIN;
    }
    return ret;
}

// Files without a splice_read: a kernel read into fresh pages, slot by slot.
static ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                        unsigned int)
{
    if (pipe_full(pipe))
        return -EAGAIN;
    ssize_t total = 0;
    // The first page starts at the in-page offset of *ppos so pipe pages line up with file pages:
    // ppos 5000 with 4096-byte pages gives offset 904 and at most 3192 bytes; later pages start at
    // 0.
    unsigned int offset = (unsigned int)(*ppos & (PAGE_SIZE - 1));
    while (len && !pipe_full(pipe)) {
        struct page *page = alloc_page(GFP_USER);
        if (!page)
            return total ? total : -ENOMEM;
        size_t chunk = min_t(size_t, len, PAGE_SIZE - offset);
        loff_t pos = *ppos;
        ssize_t n = kernel_read(in, pos, (char *)page_address(page) + offset, chunk);
        // End of file or an error frees the unused page; bytes already queued take precedence over
        // the error.
        if (n <= 0) {
            put_page(page);
            return total ? total : n;
        }
        *ppos = pos + n;
        struct pipe_buffer buf = {};
        buf.page = page;
        buf.offset = offset;
        buf.len = (unsigned int)n;
        buf.ops = &default_pipe_buf_ops;
        add_to_pipe(pipe, &buf);
        total += n;
        len -= (size_t)n;
        offset = 0;
        // A read shorter than asked ends the loop.
        if ((size_t)n < chunk)
            break;
    }
    return total;
}

// ------------------------------------------------------- out of a pipe

static int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_request *sd)
{
    // Returns 1 when a slot is ready, 0 when no more data should be awaited, and a negative value
    // on a signal or in non-blocking mode.
    if (signal_pending(current))
        return -ERESTARTSYS;
    while (!pipe->nrbufs) {
        if (!pipe->writers)
            return 0;
        // Once something has moved and no writer is waiting to refill the pipe, the caller gets
        // what it has instead of sleeping.
        if (!pipe->waiting_writers && sd->done)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // Writers are woken once, before sleeping, for slots freed by the previous feed.
        if (sd->wake_writers) {
            wakeup_pipe_writers(pipe);
            sd->wake_writers = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}

// Feeds the head slot to actor repeatedly, with chunk the slot's length clipped to remaining.
// Returns 0 when remaining is used up or on a stop, 1 when the ring is drained and more may come,
// and a negative error from confirm or the actor.
static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor *actor)
{
    while (pipe->nrbufs) {
        struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
        sd->chunk = buf->len;
        if (sd->chunk > sd->remaining)
            sd->chunk = sd->remaining;
        int ret = buf->ops->confirm(pipe, buf);
        if (unlikely(ret)) {
            // -ENODATA from confirm ends the splice without an error.
            if (ret == -ENODATA)
                ret = 0;
            return ret;
        }
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;
        // The actor may take less than chunk; the slot then stays at the head with its offset
        // advanced and the next round continues from there.
        buf->offset += (unsigned int)ret;
        buf->len -= (unsigned int)ret;
        sd->done += (unsigned int)ret;
        sd->chunk -= (unsigned int)ret;
        sd->pos += ret;
        sd->remaining -= (unsigned int)ret;
        if (!buf->len) {
            pipe_buf_release(pipe, buf);
            pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
            pipe->nrbufs--;
            // Writers are woken only for pipes with open files; the private pipe of
            // splice_direct_to_actor has files 0.
            if (pipe->files)
                sd->wake_writers = true;
        }
        if (!sd->remaining)
            return 0;
    }
    return 1;
}

// Caller holds the pipe lock. Alternates waiting for data and feeding it to actor until either
// returns 0 or less; bytes already moved take precedence over a later error or stop code.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor *actor)
{
    int ret;
    sd->done = 0;
    sd->wake_writers = false;
    do {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    if (sd->wake_writers)
        wakeup_pipe_writers(pipe);
    return sd->done ? (ssize_t)sd->done : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor)
{
    // *ppos is only read here; a caller that owns a position advances it from the result, as
    // default_file_splice_write does.
    struct splice_request sd = {};
    sd.remaining = (unsigned int)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.file = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

static int write_pipe_buf(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_request *sd)
{
    // A copy of pos is passed so __kernel_write cannot move sd->pos; splice_from_pipe_feed
    // advances it by the returned count.
    loff_t tmp = sd->pos;
    char *data = (char *)page_address(buf->page);
    return (int)__kernel_write(sd->target.file, data + buf->offset, sd->chunk, &tmp);
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags)
{
    ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags)
{
    struct splice_request sd = {};
    sd.remaining = (unsigned int)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.file = out;
    // One bio_vec per ring slot, so a whole ring can go out in one vfs_iter_write.
    unsigned int nbufs = pipe->buffers;
    struct bio_vec *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
    if (unlikely(!array))
        return -ENOMEM;

    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.remaining) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        // The ring may have grown since the array was sized; it is then replaced by one of the new
        // size.
        if (unlikely(nbufs < pipe->buffers)) {
            kfree(array);
            nbufs = pipe->buffers;
            array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        size_t left = sd.remaining;
        unsigned int n = 0;
        // Collects consecutive slots from the head until remaining is covered; left is what the
        // gathered slots do not cover, so sd.remaining - left is the length handed to the
        // iterator.
        for (unsigned int i = 0; left && i < pipe->nrbufs; i++) {
            struct pipe_buffer *buf = pipe->bufs + ((pipe->curbuf + i) & (pipe->buffers - 1));
            size_t this_len = min_t(size_t, buf->len, left);
            // Each slot is confirmed before its page is used; -ENODATA stops with nothing more
            // written.
            ret = buf->ops->confirm(pipe, buf);
            if (unlikely(ret)) {
                if (ret == -ENODATA)
                    ret = 0;
                goto done;
            }
            array[n].bv_page = buf->page;
            array[n].bv_len = (unsigned int)this_len;
            array[n].bv_offset = buf->offset;
            left -= this_len;
            n++;
        }
        struct iov_iter from;
        iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.remaining - left);
        ret = vfs_iter_write(out, &from, &sd.pos);
        if (ret <= 0)
            break;
        sd.done += (unsigned int)ret;
        sd.remaining -= (unsigned int)ret;
        *ppos = sd.pos;
        // Consume what was written: whole slots go, a partly written one shrinks.
        for (size_t w = (size_t)ret; w;) {
            struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
            // Example: slots of 4096 and 4096 bytes and a write of 5000: the first slot is
            // released leaving w = 904, and the second keeps offset +904 and length 3192.
            if (w < buf->len) {
                buf->offset += (unsigned int)w;
                buf->len -= (unsigned int)w;
                break;
            }
            w -= buf->len;
            pipe_buf_release(pipe, buf);
            pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
            pipe->nrbufs--;
            if (pipe->files)
                sd.wake_writers = true;
        }
    }
done:
    kfree(array);
    if (sd.wake_writers)
        wakeup_pipe_writers(pipe);
    pipe_unlock(pipe);
    // Bytes written if any, otherwise the last result, 0 or an error.
    return sd.done ? (ssize_t)sd.done : ret;
}

static int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd)
{
    struct file *file = sd->target.file;
    if (!file->f_op->sendpage)
        return -EINVAL;
    // The flag word passed to sendpage carries one bit when the caller set SPLICE_F_MORE and
    // another when this chunk is not the last of the request and further slots are queued.
    int more = (sd->flags & SPLICE_F_MORE) ? 0x8000 : 0;
    if (sd->chunk < sd->remaining && pipe->nrbufs > 1)
        more |= 0x20000;
    loff_t pos = sd->pos;
    // pos is a copy; sd->pos moves only through splice_from_pipe_feed.
    return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->chunk, &pos, more);
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// -------------------------------------------------- file to file directly

// Each task keeps one private pipe for this, made on first use; its ring is
// emptied before every return, so the next call finds it empty.
ssize_t splice_direct_to_actor(struct file *in, struct splice_request *sd, splice_direct_actor *actor)
{
    umode_t i_mode = file_inode(in)->i_mode;
    // Only regular files and block devices are accepted as the source.
    if (unlikely(!(S_ISREG(i_mode) || S_ISBLK(i_mode))))
        return -EINVAL;
    struct pipe_inode_info *pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->readers = 1; // files stays 0: never locked
        current->splice_pipe = pipe;
    }

    ssize_t ret = 0;
    size_t bytes = 0;
    size_t len = sd->remaining;
    unsigned int flags = sd->flags;
    // The actor side always blocks; do_splice_to still gets the caller's original flags.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    // more keeps the caller's own SPLICE_F_MORE so it can be restored after a round that forced it
    // on.
    unsigned int more = sd->flags & SPLICE_F_MORE;
    while (len) {
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_to(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto out_release;
        size_t read_len = (size_t)ret;
        // The actor is asked to write exactly what was just read into the pipe.
        sd->remaining = (unsigned int)read_len;
        // A short read means more of the request remains, so the writer is told more follows; a
        // full read restores the caller's choice.
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;
        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            // A failed write rewinds the input position to where this round's read started.
            sd->pos = prev_pos;
            goto out_release;
        }
        bytes += (size_t)ret;
        len -= (size_t)ret;
        sd->pos = pos;
        // Partial write: the input position covers only what was written, e.g. prev_pos 1000, 8192
        // read and 5000 written give sd->pos 6000; the unwritten rest is dropped from the pipe
        // below.
        if ((size_t)ret < read_len) {
            sd->pos = prev_pos + ret;
            goto out_release;
        }
    }
done:
    // The ring is reset to empty so the next call on this task's pipe starts clean.
    pipe->nrbufs = pipe->curbuf = 0;
    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    // Bytes written if any, otherwise the last read or write result.
    return bytes ? (ssize_t)bytes : ret;

out_release:
    // Each slot still holding a buffer is released, wherever in the ring it lies.
    for (unsigned int i = 0; i < pipe->buffers; i++)
        if (pipe->bufs[i].ops)
            pipe_buf_release(pipe, pipe->bufs + i);
    goto done;
}

static long direct_splice_actor(struct pipe_inode_info *pipe, struct splice_request *sd)
{
    struct file *file = sd->target.file;
    // out_pos is the output position, apart from sd->pos, which tracks the input.
    if (file->f_op->splice_write)
        return file->f_op->splice_write(pipe, file, sd->out_pos, sd->remaining, sd->flags);
    return default_file_splice_write(pipe, file, sd->out_pos, sd->remaining, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags)
{
    // The output must be open for writing, not in append mode, and pass rw_verify_area before any
    // data is read.
    if (unlikely(!(out->f_mode & FM_WRITE)))
        return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int ret = rw_verify_area(WRITE, out, opos, len);
    if (unlikely(ret < 0))
        return ret;
    struct splice_request sd = {};
    sd.remaining = (unsigned int)len;
    sd.chunk = (unsigned int)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.file = out;
    sd.out_pos = opos;
    long r = splice_direct_to_actor(in, &sd, direct_splice_actor);
    // The input position is written back only when bytes moved.
    if (r > 0)
        *ppos = sd.pos;
    return r;
}

} // extern "C"

namespace {

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
    // Needs the input open for reading and a verified range; the length is capped, then the file's
    // splice_read is used or, without one, the page-by-page default.
    if (unlikely(!(in->f_mode & FM_READ)))
        return -EBADF;
    int ret = rw_verify_area(READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (unlikely(len > kMaxRwCount))
        len = kMaxRwCount;
    if (in->f_op->splice_read)
        return in->f_op->splice_read(in, ppos, pipe, len, flags);
    return default_file_splice_read(in, ppos, pipe, len, flags);
}

// --------------------------------------------------- pipe to pipe and tee

int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    // Lockless early return when data is already queued; otherwise waits under the lock until a
    // slot arrives, the writers are gone (returning 0, so the caller sees an empty pipe with no
    // writers), a signal comes, or non-blocking mode applies with no writer waiting.
    if (pipe->nrbufs)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nrbufs) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    // Same pattern for the output: waits for a free slot, giving SIGPIPE and -EPIPE when the
    // readers are gone.
    if (pipe->nrbufs < pipe->buffers)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe->nrbufs >= pipe->buffers) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    return ret;
}

// A duplicate of an input slot: the page is now shared between the two
// rings, so neither writer may append into it through the copy.
void share_slot(struct pipe_inode_info *ipipe, struct pipe_buffer *ibuf, struct pipe_buffer *obuf)
{
    // A second page reference is taken for the copy, so each ring releases its own.
    ibuf->ops->get(ipipe, ibuf);
    *obuf = *ibuf;
    // Clearing GIFT keeps the shared page from being stolen through the copy.
    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
    obuf->flags |= PIPE_BUF_FLAG_NOMERGE;
}

long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
                         unsigned int flags)
{
    long ret = 0;
    bool input_wakeup = false;
// Both ends are prepared without holding both locks, then locked together; when waiting is needed
// again the loop comes back here.
retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;
    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        // Empty input with no writers is end of data.
        if (!ipipe->nrbufs && !ipipe->writers)
            break;
        // Need to wait: bytes already moved are returned at once, non-blocking mode gives -EAGAIN,
        // otherwise both locks are dropped and the waits start over.
        if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }
        struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
        struct pipe_buffer *obuf = opipe->bufs + next_free(opipe);
        if (len >= ibuf->len) {
            // The whole slot moves, as it is.
            *obuf = *ibuf;
            // The page reference now belongs to the output slot; the input slot's ops are cleared.
            ibuf->ops = nullptr;
            opipe->nrbufs++;
            ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
            ipipe->nrbufs--;
            input_wakeup = true;
        } else {
            // Example: a head slot of 4096 bytes and len 1000: the output gets a shared 1000-byte
            // slot, the input slot keeps offset +1000 and 3096 bytes, and len reaches 0.
            share_slot(ipipe, ibuf, obuf);
            obuf->len = (unsigned int)len;
            opipe->nrbufs++;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        ret += obuf->len;
        len -= obuf->len;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    // Wakeups happen only after both locks are released.
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
    long ret = 0;
    pipe_double_lock(ipipe, opipe);
    // Copies slots from the input head onward without consuming them; i indexes input slots
    // relative to curbuf.
    for (unsigned int i = 0;; i++) {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
            break;
        struct pipe_buffer *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
        struct pipe_buffer *obuf = opipe->bufs + next_free(opipe);
        share_slot(ipipe, ibuf, obuf);
        // The last copy is cut down to the bytes still wanted.
        if (obuf->len > len)
            obuf->len = (unsigned int)len;
        opipe->nrbufs++;
        ret += obuf->len;
        len -= obuf->len;
        if (!len)
            break;
    }
    // Nothing copied while a writer waits on the input in non-blocking mode gives -EAGAIN instead
    // of 0.
    if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
        ret = -EAGAIN;
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in);
    struct pipe_inode_info *opipe = get_pipe_info(out);
    // Both ends must be pipes, and distinct ones.
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    // The waits are done before link_pipe takes both locks.
    long ret = ipipe_prep(ipipe, flags);
    if (!ret) {
        ret = opipe_prep(opipe, flags);
        if (!ret)
            ret = link_pipe(ipipe, opipe, len, flags);
    }
    return ret;
}

long do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out, size_t len,
               unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in);
    struct pipe_inode_info *opipe = get_pipe_info(out);
    loff_t offset;
    long ret;

    if (ipipe && opipe) {
        // Pipe to pipe: pipes take no offsets, and a pipe cannot splice into itself.
        if (off_in || off_out)
            return -ESPIPE;
        if (ipipe == opipe)
            return -EINVAL;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        // An explicit output offset needs positional writes on the file and is read from user
        // memory; otherwise the file's own position is used and updated.
        if (off_out) {
            if (!(out->f_mode & FM_PWRITE))
                return -EINVAL;
            if (copy_from_user(&offset, off_out, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = out->f_pos;
        }
        if (unlikely(!(out->f_mode & FM_WRITE)))
            return -EBADF;
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        ret = rw_verify_area(WRITE, out, &offset, len);
        if (unlikely(ret < 0))
            return ret;
        bool regular = S_ISREG(file_inode(out)->i_mode);
        // Regular files are held at the write-freeze level of their superblock for the duration of
        // the write.
        if (regular)
            __sb_start_write(file_inode(out)->i_sb, SB_FREEZE_WRITE, true);
        if (out->f_op->splice_write)
            ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
        else
            ret = default_file_splice_write(ipipe, out, &offset, len, flags);
        if (regular)
            __sb_end_write(file_inode(out)->i_sb, SB_FREEZE_WRITE);
        // The resulting position goes back where it came from: the file position or the user's
        // offset.
        if (!off_out)
            out->f_pos = offset;
        else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FM_PREAD))
                return -EINVAL;
            if (copy_from_user(&offset, off_in, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = in->f_pos;
        }
        // The output pipe stays locked across the wait for a free slot and the read; readers are
        // woken after unlocking.
        pipe_lock(opipe);
        ret = wait_for_space(opipe, flags);
        if (!ret)
            ret = do_splice_to(in, &offset, opipe, len, flags);
        pipe_unlock(opipe);
        if (ret > 0)
            wakeup_pipe_readers(opipe);
        if (!off_in)
            in->f_pos = offset;
        else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    return -EINVAL;
}

// ---------------------------------------------------------------- vmsplice

int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_request *sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->chunk, sd->target.iter);
    // A short copy to user memory fails the whole chunk with -EFAULT.
    return n == sd->chunk ? (int)n : -EFAULT;
}

// Drops the page reference taken when the user page was pinned.
void user_page_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

int user_page_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    // Only pages given with SPLICE_F_GIFT may be stolen; 1 refuses the steal.
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

long iter_to_pipe(struct iov_iter *from, struct pipe_inode_info *pipe, unsigned int flags);

long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    pipe_lock(pipe);
    // Under the pipe lock: wait for a free slot, then pin and queue the user pages.
    long ret = wait_for_space(pipe, flags);
    if (!ret)
        ret = iter_to_pipe(iter, pipe, flags);
    pipe_unlock(pipe);
    if (ret > 0)
        wakeup_pipe_readers(pipe);
    return ret;
}

long vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    long ret = 0;
    // An empty iterator returns 0 without locking the pipe; otherwise the pipe drains into user
    // memory up to the iterator's length.
    if (iov_iter_count(iter)) {
        struct splice_request sd = {};
        sd.remaining = (unsigned int)iov_iter_count(iter);
        sd.flags = flags;
        sd.target.iter = iter;
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    return ret;
}

} // namespace

// can_merge 0 keeps later pipe writes from appending into pinned user pages.
extern "C" const struct pipe_buf_operations user_page_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = user_page_release,
    .steal = user_page_steal,
    .get = generic_pipe_buf_get,
};

namespace {

// User pages pinned 16 at a time, one slot per page fragment.
long iter_to_pipe(struct iov_iter *from, struct pipe_inode_info *pipe, unsigned int flags)
{
    struct pipe_buffer buf = {};
    buf.ops = &user_page_pipe_buf_ops;
    // Each slot of this call carries GIFT when the caller offered the pages.
    buf.flags = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
    long total = 0;
    long ret = 0;
    bool failed = false;
    while (iov_iter_count(from) && !failed) {
        struct page *pages[16];
        size_t start;
        // Pins up to 16 pages covering the iterator's next bytes; start is the offset in the first
        // page and copied the byte count.
        ssize_t copied = iov_iter_get_pages(from, pages, ~0U, 16, &start);
        if (copied <= 0) {
            ret = copied;
            break;
        }
        // Example: start 100 and 8000 bytes with 4096-byte pages give (100 + 8000 + 4095) / 4096 =
        // 2 pages, queued as 3996 and 4004 bytes.
        int npages = (int)((start + (size_t)copied + PAGE_SIZE - 1) / PAGE_SIZE);
        for (int n = 0; n < npages; n++) {
            size_t size = min_t(size_t, (size_t)copied, PAGE_SIZE - start);
            buf.page = pages[n];
            buf.offset = (unsigned int)start;
            buf.len = (unsigned int)size;
            ret = add_to_pipe(pipe, &buf);
            if (unlikely(ret < 0)) {
                // Drop what was pinned but never placed.
                failed = true;
                // The page that failed was already released by add_to_pipe, so only the later ones
                // are put here.
                while (++n < npages)
                    put_page(pages[n]);
                break;
            }
            // The iterator advances only by bytes actually queued.
            iov_iter_advance(from, (size_t)ret);
            total += ret;
            copied -= (ssize_t)size;
            start = 0;
        }
    }
    return total ? total : ret;
}

} // namespace

extern "C" {

long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                unsigned int flags)
{
    // A zero length returns before any descriptor lookup.
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    struct fd in = fdget(fd_in);
    if (in.file) {
        // The input must be readable and the output writable, else -EBADF.
        if (in.file->f_mode & FM_READ) {
            struct fd out = fdget(fd_out);
            if (out.file) {
                if (out.file->f_mode & FM_WRITE)
                    error = do_splice(in.file, off_in, out.file, off_out, len, flags);
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

long SyS_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    struct fd in = fdget(fdin);
    if (in.file) {
        if (in.file->f_mode & FM_READ) {
            struct fd out = fdget(fdout);
            if (out.file) {
                if (out.file->f_mode & FM_WRITE)
                    error = do_tee(in.file, out.file, len, flags);
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

long SyS_vmsplice(int fd, const struct iovec __user *uiov, unsigned long nr_segs, unsigned int flags)
{
    // nr_segs above UIO_MAXIOV gives -EINVAL and zero gives 0.
    if (unlikely(nr_segs > UIO_MAXIOV))
        return -EINVAL;
    if (unlikely(!nr_segs))
        return 0;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    struct iov_iter iter;
    long error = -EBADF;
    // Direction follows the descriptor: a writable one gets the user pages spliced in, a readable
    // one has the pipe copied out to user memory.
    if (f.file->f_mode & FM_WRITE) {
        // import_iovec may replace iov with a larger array when more than UIO_FASTIOV segments are
        // given; that array is freed below.
        error = import_iovec(WRITE, uiov, (unsigned)nr_segs, UIO_FASTIOV, &iov, &iter);
        if (error >= 0)
            error = vmsplice_to_pipe(f.file, &iter, flags);
    } else if (f.file->f_mode & FM_READ) {
        error = import_iovec(READ, uiov, (unsigned)nr_segs, UIO_FASTIOV, &iov, &iter);
        if (error >= 0)
            error = vmsplice_to_user(f.file, &iter, flags);
    }
    if (iov != iovstack)
        kfree(iov);
    fdput(f);
    return error;
}

// The task's private splice pipe goes with the task.
void exit_splice_pipe(struct task_struct *tsk)
{
    struct pipe_inode_info *pipe = tsk->splice_pipe;
    // The pointer is cleared before the pipe is freed, so the task no longer refers to it.
    tsk->splice_pipe = nullptr;
    free_pipe_info(pipe);
}

} // extern "C"
