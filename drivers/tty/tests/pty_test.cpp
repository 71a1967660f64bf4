// Pseudo-terminals over private devpts mounts: a pair's data both ways,
// the slave lock, the master's close hanging the slave up, packet mode,
// and the index space of an instance with its limits.
#include <karvo/delay.h>
#include <karvo/devpts_fs.h>
#include <karvo/kdev_t.h>
#include <karvo/sprintf.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>

#include "../../../fs/tests/kernel/files_fixture.h"
#include "suite_alone.h"

using namespace files_fixture;

extern "C" {
// VFS entry points called directly, so the tests can mount devpts and open its nodes without a
// path lookup from user space.
struct file_system_type *get_fs_type(const char *name);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
void kern_unmount(struct vfsmount *mnt);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
}

namespace {

// The mount data parameter is a writable char pointer, so the options are first copied into a
// static 64-byte buffer. Longer options are truncated, and each call overwrites the previous copy.
struct vfsmount *pts_mount(const char *opts)
{
    struct file_system_type *type = get_fs_type("devpts");
    if (!type)
        return (struct vfsmount *)ERR_PTR(-ENODEV);
    static char buf[64];
    strlcpy(buf, opts, sizeof(buf));
    return vfs_kern_mount(type, 0, "devpts", buf);
}

// Opens `name` in the root of the mount as a descriptor.
long pts_open(struct vfsmount *mnt, const char *name, int flags = O_RDWR | O_NOCTTY)
{
    // The name is looked up in the mount's root under the root inode's lock, and a negative dentry
    // becomes -ENOENT. Once the file is opened, the lookup's reference is dropped; if no
    // descriptor is free, the file is released again.
    struct dentry *root = mnt->mnt_root;
    inode_lock(d_inode(root));
    struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
    inode_unlock(d_inode(root));
    if (IS_ERR(d))
        return PTR_ERR(d);
    if (d_is_negative(d)) {
        dput(d);
        return -ENOENT;
    }
    struct path p = {mnt, d};
    struct file *f = dentry_open(&p, flags, current_cred());
    dput(d);
    if (IS_ERR(f))
        return PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// Calls the file's unlocked_ioctl straight from the current descriptor table, and returns -ENOTTY
// when the file has no such handler.
long fd_ioctl(long fd, unsigned cmd, unsigned long arg)
{
    struct file *f = files_fdtable(current->files)->fd[fd];
    return f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
}

// Returns the master's index from TIOCGPTN, or -1 if the ioctl fails.
int ptn(long master)
{
    int n = -1;
    return fd_ioctl(master, TIOCGPTN, (unsigned long)&n) ? -1 : n;
}

long open_slave(struct vfsmount *mnt, long master)
{
    char name[12];
    // The slave's node is named by its decimal index; 12 bytes hold any int with its sign and
    // terminator.
    snprintf(name, sizeof(name), "%d", ptn(master));
    return pts_open(mnt, name);
}

// Reads until `want` bytes came or the line has nothing more for a while.
long read_some(long fd, char *buf, size_t want)
{
    size_t got = 0;
    for (int tries = 0; got < want && tries < 50; tries++) {
        long n = sys_read((unsigned)fd, buf + got, want - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n != -EAGAIN)
            return got ? (long)got : n;
        msleep(2);
    }
    return (long)got;
}

struct vfsmount *mnt;

// Each case gets its own default devpts mount after the file fixture is set up; a failure in
// either fails the case's setup.
int pty_init_case(struct ktest *t)
{
    if (fixture_init(t))
        return -1;
    mnt = pts_mount("");
    return IS_ERR(mnt) ? -1 : 0;
}

void pty_exit_case(struct ktest *t)
{
    // Pending work is flushed before the unmount, so deferred releases of the case's pairs finish
    // while the instance still exists.
    fixture_exit(t);
    flush_scheduled_work();
    if (!IS_ERR_OR_NULL(mnt))
        kern_unmount(mnt);
    mnt = nullptr;
}

// A new master starts with its slave locked (TIOCGPTLCK reads 1), so opening the slave fails with
// -EIO until TIOCSPTLCK clears the lock. The slave then has the master's index and device number
// 136:n.
void a_pair_carries_data_both_ways(struct ktest *t)
{
    long m = pts_open(mnt, "ptmx");
    KTEST_ASSERT_GE(t, m, 0L);
    int n = ptn(m);
    KTEST_ASSERT_GE(t, n, 0);
    // Locked until the owner says otherwise.
    KTEST_EXPECT_EQ(t, open_slave(mnt, m), (long)-EIO);
    int lock = -1;
    KTEST_EXPECT_EQ(t, fd_ioctl(m, TIOCGPTLCK, (unsigned long)&lock), 0L);
    KTEST_EXPECT_EQ(t, lock, 1);
    int zero = 0;
    KTEST_ASSERT_EQ(t, fd_ioctl(m, TIOCSPTLCK, (unsigned long)&zero), 0L);
    long s = open_slave(mnt, m);
    KTEST_ASSERT_GE(t, s, 0L);
    struct tty_struct *slave = file_tty(files_fdtable(current->files)->fd[s]);
    KTEST_EXPECT_EQ(t, slave->index, n);
    KTEST_EXPECT_EQ(t, (long)tty_devnum(slave), (long)MKDEV(136, n));

    // Master to slave: the slave's line discipline edits a line.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)m, "hx\x7fi\r", 5), 5L);
    char buf[32] = {};
    KTEST_EXPECT_EQ(t, read_some(s, buf, 3), 3L);
    KTEST_EXPECT_EQ(t, memcmp(buf, "hi\n", 3), 0);
    // Slave to master, with the slave's output processing and echo first.
    memset(buf, 0, sizeof(buf));
    int nb = 1;
    // The master is made non-blocking so that read_some sees -EAGAIN instead of sleeping.
    KTEST_EXPECT_EQ(t, fd_ioctl(m, FIONBIO, (unsigned long)&nb), 0L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)s, "ok\n", 3), 3L);
    // ECHOE takes the erased character back off the screen.
    KTEST_EXPECT_EQ(t, read_some(m, buf, 12), 12L);
    // Twelve bytes in all: the echo of the edited line, "hx\b \bi\r\n", followed by the slave's
    // own output "ok\n" with ONLCR applied.
    KTEST_EXPECT_EQ(t, memcmp(buf, "hx\b \bi\r\nok\r\n", 12), 0);

    // The master's close hangs the slave up.
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)m), 0L);
    // Runs the deferred final release, so the master is really gone before the slave is checked.
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, sys_read((unsigned)s, buf, 1), 0L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)s, "x", 1), (long)-EIO);
    // Its node went with the master.
    char name[12];
    snprintf(name, sizeof(name), "%d", n);
    KTEST_EXPECT_EQ(t, pts_open(mnt, name), (long)-ENOENT);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)s), 0L);
    flush_delayed_fput();
}

// After the slave's last close, reads on the master fail with -EIO, but a write to the master is
// still accepted.
void the_slaves_last_close_gives_the_masters_reads_eio(struct ktest *t)
{
    long m = pts_open(mnt, "ptmx");
    KTEST_ASSERT_GE(t, m, 0L);
    int zero = 0;
    KTEST_ASSERT_EQ(t, fd_ioctl(m, TIOCSPTLCK, (unsigned long)&zero), 0L);
    long s = open_slave(mnt, m);
    KTEST_ASSERT_GE(t, s, 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)s), 0L);
    flush_delayed_fput();
    char c;
    KTEST_EXPECT_EQ(t, sys_read((unsigned)m, &c, 1), (long)-EIO);
    // Writes still go in: the next opener of the slave reads them.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)m, "x", 1), 1L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)m), 0L);
    flush_delayed_fput();
}

// Packet mode is enabled on the master, which is also made non-blocking. Each state change on the
// slave then arrives at the master as a single status byte, and data arrives behind a zero byte.
void packet_mode_reports_flushes_and_flow_control(struct ktest *t)
{
    long m = pts_open(mnt, "ptmx");
    KTEST_ASSERT_GE(t, m, 0L);
    int zero = 0, one = 1;
    KTEST_ASSERT_EQ(t, fd_ioctl(m, TIOCSPTLCK, (unsigned long)&zero), 0L);
    long s = open_slave(mnt, m);
    KTEST_ASSERT_GE(t, s, 0L);
    KTEST_ASSERT_EQ(t, fd_ioctl(m, TIOCPKT, (unsigned long)&one), 0L);
    int pkt = 0;
    KTEST_EXPECT_EQ(t, fd_ioctl(m, TIOCGPKT, (unsigned long)&pkt), 0L);
    KTEST_EXPECT_EQ(t, pkt, 1);
    KTEST_EXPECT_EQ(t, fd_ioctl(m, FIONBIO, (unsigned long)&one), 0L);

    struct tty_struct *st = file_tty(files_fdtable(current->files)->fd[s]);
    // Input flushed on the slave: one status byte.
    KTEST_EXPECT_EQ(t, fd_ioctl(s, TCFLSH, TCIFLUSH), 0L);
    char buf[8] = {};
    KTEST_EXPECT_EQ(t, sys_read((unsigned)m, buf, sizeof(buf)), 1L);
    KTEST_EXPECT_EQ(t, (int)(u8)buf[0], TIOCPKT_FLUSHREAD);
    // ^S/^Q flow control turned off.
    struct termios tio = st->termios;
    // Turning off IXON on the slave is reported to the master as TIOCPKT_NOSTOP.
    tio.c_iflag &= ~IXON;
    tty_set_termios(st, &tio);
    KTEST_EXPECT_EQ(t, sys_read((unsigned)m, buf, sizeof(buf)), 1L);
    KTEST_EXPECT_EQ(t, (int)(u8)buf[0], TIOCPKT_NOSTOP);
    // Data comes with a zero status byte in front.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)s, "d", 1), 1L);
    KTEST_EXPECT_EQ(t, read_some(m, buf, 2), 2L);
    KTEST_EXPECT_EQ(t, buf[0], 0);
    KTEST_EXPECT_EQ(t, buf[1], 'd');
    // Only the three job signals go to the slave's group.
    KTEST_EXPECT_EQ(t, fd_ioctl(m, TIOCSIG, SIGHUP), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, fd_ioctl(m, TIOCSIG, SIGINT), 0L);

    KTEST_EXPECT_EQ(t, SyS_close((unsigned)s), 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)m), 0L);
    flush_delayed_fput();
}

// Indices start at 0 in each instance. After index 1 is closed and both the deferred releases and
// the scheduled work are flushed, the next master gets 1 again, the lowest free index.
void indices_are_the_lowest_free_per_instance(struct ktest *t)
{
    long m[3];
    for (int i = 0; i < 3; i++) {
        m[i] = pts_open(mnt, "ptmx");
        KTEST_ASSERT_GE(t, m[i], 0L);
        KTEST_EXPECT_EQ(t, ptn(m[i]), i);
    }
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)m[1]), 0L);
    flush_delayed_fput();
    flush_scheduled_work();
    long again = pts_open(mnt, "ptmx");
    KTEST_ASSERT_GE(t, again, 0L);
    KTEST_EXPECT_EQ(t, ptn(again), 1);

    // Another mount is another instance: its own index 0.
    struct vfsmount *other = pts_mount("newinstance,max=2");
    KTEST_ASSERT_FALSE(t, IS_ERR(other));
    long o[3];
    o[0] = pts_open(other, "ptmx");
    o[1] = pts_open(other, "ptmx");
    o[2] = pts_open(other, "ptmx");
    KTEST_EXPECT_EQ(t, ptn(o[0]), 0);
    KTEST_EXPECT_EQ(t, ptn(o[1]), 1);
    KTEST_EXPECT_EQ(t, o[2], (long)-ENOSPC); // max=2
    // Only descriptors that were actually opened are closed.
    const long all[] = {m[0], m[2], again, o[0], o[1]};
    for (long fd : all)
        if (fd >= 0)
            SyS_close((unsigned)fd);
    flush_delayed_fput();
    flush_scheduled_work();
    kern_unmount(other);
}

// With the reserve at 2 and the limit at pty_count + 3, exactly one more pty fits outside the
// reserve. This mount belongs to the initial namespace and may also use the reserve, so b and c
// succeed and d is the first to fail. The globals are restored at the end.
void the_global_limit_keeps_a_reserve(struct ktest *t)
{
    const int saved_limit = pty_limit, saved_reserve = pty_reserve;
    // Room for one more outside the reserve.
    pty_reserve = 2;
    pty_limit = pty_count + 3;
    long a = pts_open(mnt, "ptmx");
    KTEST_EXPECT_GE(t, a, 0L);
    // A mount of the initial namespace may use the reserve as well.
    long b = pts_open(mnt, "ptmx");
    long c = pts_open(mnt, "ptmx");
    long d = pts_open(mnt, "ptmx");
    KTEST_EXPECT_GE(t, b, 0L);
    KTEST_EXPECT_GE(t, c, 0L);
    KTEST_EXPECT_EQ(t, d, (long)-ENOSPC);
    const long all[] = {a, b, c};
    for (long fd : all)
        if (fd >= 0)
            SyS_close((unsigned)fd);
    flush_delayed_fput();
    flush_scheduled_work();
    pty_limit = saved_limit;
    pty_reserve = saved_reserve;
}

// max is accepted up to 1048576 and refused one above that. A negative uid and unknown words are
// refused, while empty items between commas are ignored.
void mount_options_are_checked(struct ktest *t)
{
    static const struct {
        const char *opts;
        bool ok;
    } cases[] = {
        {"mode=620,ptmxmode=666", true},
        {"max=1048576", true},
        {"max=1048577", false},
        {"uid=-1", false},
        {"bogus", false},
        {",,newinstance,,", true},
    };
    for (const auto &c : cases) {
        struct vfsmount *m = pts_mount(c.opts);
        KTEST_EXPECT_EQ(t, !IS_ERR(m), c.ok);
        if (IS_ERR(m))
            continue;
        // Only the mode row is inspected: its ptmx node has to be a 0666 character device numbered
        // 5:2.
        if (!strcmp(c.opts, "mode=620,ptmxmode=666")) {
            struct dentry *root = m->mnt_root;
            inode_lock(d_inode(root));
            struct dentry *p = lookup_one_len("ptmx", root, 4);
            inode_unlock(d_inode(root));
            KTEST_ASSERT_FALSE(t, IS_ERR(p));
            KTEST_EXPECT_EQ(t, (unsigned)d_inode(p)->i_mode, (unsigned)(S_IFCHR | 0666));
            KTEST_EXPECT_EQ(t, (unsigned)d_inode(p)->i_rdev, (unsigned)MKDEV(5, 2));
            dput(p);
        }
        kern_unmount(m);
    }
}

const struct ktest_case pty_cases[] = {
    KTEST_CASE(a_pair_carries_data_both_ways),
    KTEST_CASE(the_slaves_last_close_gives_the_masters_reads_eio),
    KTEST_CASE(packet_mode_reports_flushes_and_flow_control),
    KTEST_CASE(indices_are_the_lowest_free_per_instance),
    KTEST_CASE(the_global_limit_keeps_a_reserve),
    KTEST_CASE(mount_options_are_checked),
    {},
};

} // namespace

KTEST_SUITE_FULL(pty, pty_cases, pty_init_case, pty_exit_case);

// Runs the pty suite on its own through the shared helper.
extern "C" noinline int pty_suite_run(void)
{
    return tty_test::run_suite_alone(&__ktest_suite_pty);
}
