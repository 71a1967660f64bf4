// For the board's serial wire tests, which drive the host end of a line:
// calls the harness makes from where the boot stopped, to open a line with
// the settings under test, read what reached it without waiting, write to
// it, and read its counters through TIOCGICOUNT and the driver's /proc file
// as a program would.
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/serial_core.h>
#include <karvo/string.h>
#include <karvo/termios.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>
#include <asm/uaccess.h>

#include "../../../fs/tests/kernel/files_fixture.h"

using namespace files_fixture;

extern "C" {
struct file *get_empty_filp(void);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
void fput(struct file *file);
void flush_delayed_fput(void);
void put_filp(struct file *file);
}

namespace {

struct kernel_ds {
    unsigned long old;
    kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

struct file *fd_file(long fd)
{
    return files_fdtable(current->files)->fd[fd];
}

long fd_ioctl(long fd, unsigned cmd, void *arg)
{
    struct file *f = fd_file(fd);
    if (!f)
        return -EBADF;
    kernel_ds ds;
    return f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg) : -ENOTTY;
}

} // namespace

// The line opened without becoming a controlling terminal and without
// waiting for carrier, then set raw with the control and input flags under
// test (the control flags bring their own speed and framing).  Output is
// left unprocessed so the host sees exactly what is written.
extern "C" noinline long serial_wire_open(int line, unsigned cflag, unsigned iflag)
{
    char name[] = "/dev/ttyS0";
    name[9] = (char)('0' + line);
    long err = SyS_mknod(name, S_IFCHR | 0600, user_dev(4, 64 + (unsigned)line));
    if (err && err != -EEXIST)
        return err;
    long fd = SyS_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return fd;
    struct termios t;
    err = fd_ioctl(fd, TCGETS, &t);
    if (err)
        return err;
    t.c_iflag = iflag;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = cflag;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    err = fd_ioctl(fd, TCSETS, &t);
    return err ? err : fd;
}

// Everything that reaches the line in the next `ms` milliseconds, up to
// `len` bytes; the board runs meanwhile, so the host end's input keeps
// coming at the line's rate.
extern "C" noinline long serial_wire_read(int fd, char *buf, int len, int ms)
{
    kernel_ds ds;
    long got = 0;
    unsigned long end = jiffies + msecs_to_jiffies((unsigned)ms);
    while (got < len) {
        long n = sys_read((unsigned)fd, buf + got, (size_t)(len - got));
        if (n < 0 && n != -EAGAIN)
            return got ? got : n;
        if (n > 0) {
            got += n;
            continue;
        }
        if (time_after(jiffies, end))
            break;
        msleep(1);
    }
    return got;
}

// Lets the board run: what the port sends drains, what the host changed arrives.
extern "C" noinline long serial_wire_sleep(int ms)
{
    msleep((unsigned)ms);
    return 0;
}

extern "C" noinline long serial_wire_write(int fd, const char *buf, int len)
{
    kernel_ds ds;
    return SyS_write((unsigned)fd, buf, (size_t)len);
}

// Writes `bytes` in lines of 64 with output processing (ONLCR), waiting as
// a program's write does, then until the last byte has left the port; the
// bytes written.  For the terminal benchmark.
extern "C" noinline long serial_wire_write_lines(int fd, int bytes)
{
    struct file *f = fd_file(fd);
    if (!f)
        return -EBADF;
    struct termios t;
    long err = fd_ioctl(fd, TCGETS, &t);
    if (err)
        return err;
    t.c_oflag = OPOST | ONLCR;
    err = fd_ioctl(fd, TCSETS, &t);
    if (err)
        return err;
    f->f_flags &= ~O_NONBLOCK;
    static char text[64];
    memset(text, 'w', sizeof(text));
    text[63] = '\n';
    kernel_ds ds;
    long sent = 0;
    while (sent < bytes) {
        long n = SyS_write((unsigned)fd, text, (size_t)min_t(long, (long)sizeof(text), bytes - sent));
        if (n <= 0)
            return sent ? sent : n;
        sent += n;
    }
    tty_wait_until_sent(file_tty(f), 10 * HZ);
    return sent;
}

extern "C" noinline long serial_wire_ioctl(int fd, unsigned cmd, void *arg)
{
    return fd_ioctl(fd, cmd, arg);
}

extern "C" noinline long serial_wire_close(int fd)
{
    return SyS_close((unsigned)fd);
}

// A file of proc read whole into `buf` (NUL-terminated), through the
// initial namespace's own mount of it.
extern "C" noinline long serial_wire_read_proc(const char *name, char *buf, int size)
{
    struct vfsmount *mnt = init_pid_ns.proc_internal_mount;
    if (IS_ERR_OR_NULL(mnt))
        return -ENOENT;
    struct path p;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &p);
    if (err)
        return err;
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return PTR_ERR(f);
    }
    f->f_flags = O_RDONLY;
    f->f_mode = FMODE_READ;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        put_filp(f);
        return err;
    }
    kernel_ds ds;
    loff_t pos = 0;
    long got = 0;
    ssize_t n = 0;
    while (got + 1 < size && (n = f->f_op->read(f, buf + got, (size_t)(size - 1 - got), &pos)) > 0)
        got += n;
    buf[got] = '\0';
    fput(f);
    flush_delayed_fput();
    return n < 0 ? n : got;
}
