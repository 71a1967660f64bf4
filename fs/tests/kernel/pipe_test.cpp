// Pipes and FIFOs: the slot and merge rules of writes, packet mode, the
// reader and writer counts behind EOF, EPIPE and EAGAIN, FIFO opens, sizes
// and the per-user page limits.
#include <karvo/capability.h>
#include <karvo/delay.h>
#include <karvo/kthread.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/poll.h>
#include <karvo/signal.h>
#include <karvo/sysctl.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long sys_pipe2(int __user *fildes, int flags);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos);
}

namespace {

constexpr unsigned F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;

struct file *file_of(long fd) { return files_fdtable(current->files)->fd[fd]; }
struct pipe_inode_info *pipe_of(long fd) { return (struct pipe_inode_info *)file_of(fd)->private_data; }

// A pattern that tells every byte's position apart.
char pattern(size_t i, char seed) { return (char)(seed + i * 7 + (i >> 8)); }

void fill(char *buf, size_t n, char seed)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = pattern(i, seed);
}

bool make_pipe(struct ktest *t, int fds[2], int flags = 0)
{
    long err = sys_pipe2(fds, flags);
    KTEST_EXPECT_EQ(t, err, 0L);
    return err == 0;
}

bool sigpipe_raised(void)
{
    bool raised = sigismember(&current->pending.signal, SIGPIPE) ||
                  sigismember(&current->signal->shared_pending.signal, SIGPIPE);
    flush_signals(current);
    return raised;
}

void pipe2_flags_and_ends(struct ktest *t)
{
    int fds[2] = { -1, -1 };
    KTEST_EXPECT_EQ(t, sys_pipe2(fds, O_APPEND), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, fds[0], -1);
    if (!make_pipe(t, fds, O_CLOEXEC | O_NONBLOCK))
        return;
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[0], 1, 0), 1L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], 1, 0), 1L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[0], 3, 0), (long)(O_RDONLY | O_NONBLOCK));
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], 3, 0), (long)(O_WRONLY | O_NONBLOCK));
    struct inode *inode = file_inode(file_of(fds[0]));
    KTEST_EXPECT_EQ(t, (unsigned)inode->i_mode, 0x1180u);
    KTEST_EXPECT_TRUE(t, inode == file_inode(file_of(fds[1])));
    KTEST_EXPECT_EQ(t, pipe_of(fds[0])->buffers, 16u);
    // Each end reads or writes only.
    char c = 'x';
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[0], &c, 1), (long)-EBADF);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[1], &c, 1), (long)-EBADF);
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fds[0], 0, 0), (long)-ESPIPE);
    // A zero-byte write needs no reader.
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fds[0]), 0L);
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], &c, 0), 0L);
}

// Writes merge only their remainder modulo a page, into the newest slot.
void writes_merge_and_take_slots(struct ktest *t)
{
    int fds[2];
    if (!make_pipe(t, fds, O_NONBLOCK))
        return;
    static char out[70000], in[70000];
    fill(out, sizeof(out), 3);
    struct pipe_inode_info *pipe = pipe_of(fds[0]);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out, 100), 100L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out + 100, 100), 100L);
    KTEST_EXPECT_EQ(t, pipe->nrbufs, 1u);
    int avail = -1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fds[0], FIONREAD, (unsigned long)&avail), 0L);
    KTEST_EXPECT_EQ(t, avail, 200);
    // Of 5000 bytes the first 904 (5000 mod 4096) join the newest slot and
    // the other 4096 take a new one.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out + 200, 5000), 5000L);
    KTEST_EXPECT_EQ(t, pipe->nrbufs, 2u);
    KTEST_EXPECT_EQ(t, pipe->bufs[pipe->curbuf].len, 1104u);
    KTEST_EXPECT_EQ(t, pipe->bufs[(pipe->curbuf + 1) & 15].len, 4096u);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, sizeof(in)), 5200L);
    KTEST_EXPECT_MEMEQ(t, in, out, 5200);
    // The reader's last page is kept for the next write.
    KTEST_EXPECT_TRUE(t, pipe->spare_page != nullptr);

    // 16 slots take 65536 bytes; a non-blocking 65537 stops there.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out, 65537), 65536L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out, 1), (long)-EAGAIN);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, sizeof(in)), 65536L);
    KTEST_EXPECT_MEMEQ(t, in, out, 65536);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, 1), (long)-EAGAIN);
    // Writers gone: end of file.
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fds[1]), 0L);
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, pipe->writers, 0u);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, 1), 0L);
}

void packet_mode_keeps_writes_apart(struct ktest *t)
{
    int fds[2];
    if (!make_pipe(t, fds, O_DIRECT | O_NONBLOCK))
        return;
    // Packet mode belongs to the write end only.
    KTEST_EXPECT_EQ(t, file_of(fds[0])->f_flags & O_DIRECT, 0u);
    static char out[300], in[4096];
    fill(out, sizeof(out), 9);
    for (int k = 0; k < 3; k++)
        KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out + 100 * k, 100), 100L);
    KTEST_EXPECT_EQ(t, pipe_of(fds[0])->nrbufs, 3u);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, sizeof(in)), 100L);
    KTEST_EXPECT_MEMEQ(t, in, out, 100);
    // A short read takes the start of a packet and drops its rest.
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, 10), 10L);
    KTEST_EXPECT_MEMEQ(t, in, out + 100, 10);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, sizeof(in)), 100L);
    KTEST_EXPECT_MEMEQ(t, in, out + 200, 100);
}

void no_reader_gives_epipe_and_sigpipe(struct ktest *t)
{
    int fds[2];
    if (!make_pipe(t, fds))
        return;
    sigset_t saved = current->blocked;
    sigaddset(&current->blocked, SIGPIPE);
    flush_signals(current);
    char c = 'q';
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], &c, 1), 1L);
    KTEST_EXPECT_FALSE(t, sigpipe_raised());
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fds[0]), 0L);
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, pipe_of(fds[1])->readers, 0u);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], &c, 1), (long)-EPIPE);
    KTEST_EXPECT_TRUE(t, sigpipe_raised());
    current->blocked = saved;
    recalc_sigpending();
}

void fifo_open_rules(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mknod("fifo", S_IFIFO | 0666, 0), 0L);
    // No reader: a non-blocking writer is refused, a non-blocking reader is not.
    KTEST_EXPECT_EQ(t, SyS_open("fifo", O_WRONLY | O_NONBLOCK, 0), (long)-ENXIO);
    long r = SyS_open("fifo", O_RDONLY | O_NONBLOCK, 0);
    KTEST_ASSERT_GE(t, r, 0L);
    struct pipe_inode_info *pipe = pipe_of(r);
    KTEST_EXPECT_EQ(t, pipe->readers, 1u);
    // Nor data nor a hang-up until a writer has come.
    KTEST_EXPECT_EQ(t, file_of(r)->f_op->poll(file_of(r), nullptr), 0u);
    char buf[8];
    KTEST_EXPECT_EQ(t, sys_read((unsigned)r, buf, sizeof(buf)), 0L);
    long w = SyS_open("fifo", O_WRONLY | O_NONBLOCK, 0);
    KTEST_ASSERT_GE(t, w, 0L);
    KTEST_EXPECT_TRUE(t, pipe_of(w) == pipe);
    KTEST_EXPECT_EQ(t, pipe->files, 2u);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)w, "abc", 3), 3L);
    KTEST_EXPECT_EQ(t, file_of(r)->f_op->poll(file_of(r), nullptr), (unsigned)(POLLIN | POLLRDNORM));
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)w), 0L);
    flush_delayed_fput();
    // The writer came and went: now a hang-up, with the data still there.
    KTEST_EXPECT_EQ(t, file_of(r)->f_op->poll(file_of(r), nullptr), (unsigned)(POLLIN | POLLRDNORM | POLLHUP));
    KTEST_EXPECT_EQ(t, sys_read((unsigned)r, buf, sizeof(buf)), 3L);
    KTEST_EXPECT_MEMEQ(t, buf, "abc", 3);
    // Read-write never waits, even blocking.
    long rw = SyS_open("fifo", O_RDWR, 0);
    KTEST_ASSERT_GE(t, rw, 0L);
    KTEST_EXPECT_EQ(t, pipe->readers, 2u);
    KTEST_EXPECT_EQ(t, pipe->writers, 1u);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)rw), 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)r), 0L);
    flush_delayed_fput();
    // The last close frees the pipe and detaches it from the inode.
    struct path p;
    KTEST_ASSERT_EQ(t, kern_path("fifo", 0, &p), 0);
    KTEST_EXPECT_TRUE(t, p.dentry->d_inode->i_pipe == nullptr);
    path_put(&p);
}

void pipe_sizes(struct ktest *t)
{
    int fds[2];
    if (!make_pipe(t, fds, O_NONBLOCK))
        return;
    static const struct {
        unsigned long arg;
        long result;
    } rows[] = {
        { 0, 4096 },        { 1, 4096 },           { 4096, 4096 },   { 4097, 8192 },
        { 100000, 131072 }, { 1048576, 1048576 }, { 65536, 65536 }, { 0x80000001ul, -EINVAL },
    };
    for (const auto &r : rows) {
        KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], F_SETPIPE_SZ, r.arg), r.result);
        if (r.result > 0)
            KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[0], F_GETPIPE_SZ, 0), r.result);
    }
    // The ring keeps its data, in order, across a change of size.
    static char out[3 * 4096], in[3 * 4096];
    fill(out, sizeof(out), 21);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out, 4096), 4096L);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, 4096), 4096L); // moves the oldest slot along
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], out, sizeof(out)), (long)sizeof(out));
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], F_SETPIPE_SZ, 2 * 4096), (long)-EBUSY);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], F_SETPIPE_SZ, 4 * 4096), 4L * 4096);
    KTEST_EXPECT_EQ(t, pipe_of(fds[0])->curbuf, 0u);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], in, sizeof(in)), (long)sizeof(in));
    KTEST_EXPECT_MEMEQ(t, in, out, sizeof(in));
    // Only pipes have a size.
    make_file(t, "f", "", 0);
    long f = SyS_open("f", O_RDONLY, 0);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)f, F_GETPIPE_SZ, 0), (long)-EBADF);
    // Beyond pipe-max-size without the capability.
    unsigned saved_max = pipe_max_size;
    pipe_max_size = 65536;
    kernel_cap_t saved_caps = current_cred()->cap_effective;
    ((struct cred *)current_cred())->cap_effective.cap[0] &= ~(1u << CAP_SYS_RESOURCE);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], F_SETPIPE_SZ, 2 * 65536), (long)-EPERM);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fds[1], F_SETPIPE_SZ, 65536), 65536L);
    ((struct cred *)current_cred())->cap_effective = saved_caps;
    pipe_max_size = saved_max;
}

// The pages a user's pipes hold: beyond the soft limit new pipes get one
// slot, at the hard limit none is made.
void per_user_page_limits(struct ktest *t)
{
    struct user_struct *user = current_cred()->user;
    unsigned long saved_soft = pipe_user_pages_soft, saved_hard = pipe_user_pages_hard;
    int base = atomic_read(&user->pipe_bufs);
    int fds[2];
    if (!make_pipe(t, fds))
        return;
    KTEST_EXPECT_EQ(t, atomic_read(&user->pipe_bufs), base + 16);
    pipe_user_pages_soft = (unsigned long)base + 16 + 16;
    int soft[2];
    if (make_pipe(t, soft)) // reaches the soft limit
        KTEST_EXPECT_EQ(t, pipe_of(soft[0])->buffers, 1u);
    KTEST_EXPECT_EQ(t, atomic_read(&user->pipe_bufs), base + 17);
    pipe_user_pages_soft = 0;
    pipe_user_pages_hard = (unsigned long)base + 17 + 16;
    int hard[2] = { -1, -1 };
    KTEST_EXPECT_EQ(t, sys_pipe2(hard, 0), (long)-ENFILE);
    KTEST_EXPECT_EQ(t, atomic_read(&user->pipe_bufs), base + 17);
    pipe_user_pages_hard = saved_hard;
    pipe_user_pages_soft = saved_soft;
    SyS_close((unsigned)soft[0]);
    SyS_close((unsigned)soft[1]);
    SyS_close((unsigned)fds[0]);
    SyS_close((unsigned)fds[1]);
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, atomic_read(&user->pipe_bufs), base);
}

// A reader that sleeps in an empty pipe is woken by the writer's data.
struct blocking_ctx {
    int wfd;
    struct file *wfile;
    char byte;
};

int late_writer(void *data)
{
    auto *c = (blocking_ctx *)data;
    msleep(20);
    loff_t pos = 0;
    __kernel_write(c->wfile, &c->byte, 1, &pos);
    return 0;
}

void blocked_reader_wakes_for_data(struct ktest *t)
{
    int fds[2];
    if (!make_pipe(t, fds))
        return;
    blocking_ctx c = { fds[1], file_of(fds[1]), 'z' };
    struct task_struct *k = kthread_run(late_writer, &c, "pipe-writer");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    char got = 0;
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], &got, 1), 1L);
    KTEST_EXPECT_EQ(t, got, 'z');
}

// The pipe-max-size setting: at least a page, stored as a power-of-two
// number of pages.
void max_size_setting(struct ktest *t)
{
    unsigned int saved = pipe_max_size;
    struct ctl_table row = { "pipe-max-size", &pipe_max_size, (int)sizeof(pipe_max_size), 0644, nullptr,
                             pipe_proc_fn, nullptr, &pipe_min_size, nullptr };
    static const struct {
        const char *text;
        int result;
        unsigned int stored;
    } rows[] = {
        { "5000", 0, 8192 },  { "4096", 0, 4096 },    { "100", -EINVAL, 4096 },
        { "65537", 0, 131072 }, { "1048576", 0, 1048576 },
    };
    for (const auto &r : rows) {
        char buf[16] = {};
        size_t len = strlen(r.text);
        memcpy(buf, r.text, len);
        loff_t pos = 0;
        int ret = pipe_proc_fn(&row, 1, buf, &len, &pos);
        KTEST_EXPECT_EQ(t, ret < 0 ? ret : 0, r.result);
        KTEST_EXPECT_EQ(t, pipe_max_size, r.stored);
    }
    pipe_max_size = saved;
}

struct fifo_partner {
    struct path path;
    struct file *opened;
};

int late_fifo_writer(void *data)
{
    auto *c = (fifo_partner *)data;
    msleep(20);
    c->opened = dentry_open(&c->path, O_WRONLY, current_cred());
    return 0;
}

// A blocking read-only open waits until a writer has opened.
void blocking_fifo_open_waits_for_a_writer(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mknod("fifo", S_IFIFO | 0666, 0), 0L);
    static fifo_partner c;
    c.opened = nullptr;
    KTEST_ASSERT_EQ(t, kern_path("fifo", 0, &c.path), 0);
    struct task_struct *k = kthread_run(late_fifo_writer, &c, "fifo-writer");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    long r = SyS_open("fifo", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, r, 0L);
    // Only the writer's arrival ends the wait.
    KTEST_EXPECT_EQ(t, pipe_of(r)->writers, 1u);
    while (!READ_ONCE(c.opened))
        msleep(1);
    KTEST_ASSERT_FALSE(t, IS_ERR(c.opened));
    KTEST_EXPECT_TRUE(t, c.opened->private_data == pipe_of(r));
    fput(c.opened);
    flush_delayed_fput();
    path_put(&c.path);
}

const struct ktest_case pipe_cases[] = {
    KTEST_CASE(blocking_fifo_open_waits_for_a_writer),
    KTEST_CASE(max_size_setting),
    KTEST_CASE(pipe2_flags_and_ends),
    KTEST_CASE(writes_merge_and_take_slots),
    KTEST_CASE(packet_mode_keeps_writes_apart),
    KTEST_CASE(no_reader_gives_epipe_and_sigpipe),
    KTEST_CASE(fifo_open_rules),
    KTEST_CASE(pipe_sizes),
    KTEST_CASE(per_user_page_limits),
    KTEST_CASE(blocked_reader_wakes_for_data),
    {},
};

} // namespace

KTEST_SUITE_FULL(pipe, pipe_cases, fixture_init, fixture_exit);
