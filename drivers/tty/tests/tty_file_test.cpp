// Terminals as files, from kernel threads: a registered two-line driver
// opened through device nodes, the data path through N_TTY, the final
// close, hang-up, "/dev/console" and its redirection, and controlling
// terminals with job control.
#include <karvo/completion.h>
#include <karvo/console.h>
#include <karvo/jiffies.h>
#include <karvo/kdev_t.h>
#include <karvo/pid.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>
#include <karvo/workqueue.h>

#include "../../../fs/tests/kernel/files_fixture.h"
#include "suite_alone.h"

using namespace files_fixture;

extern "C" {
// Calls the children and the tests make directly to set sessions and groups, wait for children and
// exit.
long sys_setsid(void);
long SyS_setpgid(int pid, int pgid);
long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru);
void do_exit(long code) __noreturn;
}

namespace {

// Number of lines of the test driver; kf.line is indexed by tty->index, so it must hold at least
// this many.
constexpr int LINES = 2;

// What the driver saw, per line.
struct kf_line {
    struct tty_port port;
    char out[8192];
    int out_len;
    int writes[8]; // sizes of the first writes
    int nwrites;
    int opens, closes, hangups;
};

// The single global driver state; kf_init zeroes it and kf_exit clears the driver pointer.
struct kf_state {
    struct tty_driver *driver;
    kf_line line[LINES];
} kf;

int kf_install(struct tty_driver *driver, struct tty_struct *tty)
{
    // Each tty is bound to the port of its own line index.
    return tty_port_install(&kf.line[tty->index].port, driver, tty);
}

int kf_open(struct tty_struct *tty, struct file *filp)
{
    kf.line[tty->index].opens++;
    return 0;
}

void kf_close(struct tty_struct *tty, struct file *filp)
{
    kf.line[tty->index].closes++;
}

// Bytes beyond the 8192 capture are dropped, yet count is returned so the writer always sees the
// whole write taken.
int kf_write(struct tty_struct *tty, const u8 *buf, int count)
{
    kf_line *l = &kf.line[tty->index];
    if (l->nwrites < 8)
        l->writes[l->nwrites] = count;
    l->nwrites++;
    int room = (int)sizeof(l->out) - l->out_len;
    int n = count < room ? count : room;
    memcpy(l->out + l->out_len, buf, (size_t)n);
    l->out_len += n;
    return count; // the wire takes everything
}

// A fixed large room means N_TTY never waits on the driver.
int kf_write_room(struct tty_struct *tty)
{
    return 65536;
}

void kf_hangup(struct tty_struct *tty)
{
    kf.line[tty->index].hangups++;
}

// Accepts any settings without doing anything.
void kf_set_termios(struct tty_struct *tty, struct termios *old) {}

const struct tty_operations kf_ops = {
    .install = kf_install,
    .open = kf_open,
    .close = kf_close,
    .write = kf_write,
    .write_room = kf_write_room,
    .set_termios = kf_set_termios,
    .hangup = kf_hangup,
};

// Order matters: the file fixture first, then the zeroed state, the driver, its ports before
// registration, and last the device nodes.
int kf_init(struct ktest *t)
{
    if (fixture_init(t))
        return -1;
    memset(&kf, 0, sizeof(kf));
    struct tty_driver *d =
        tty_alloc_driver(LINES, TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(d))
        return -1;
    d->driver_name = "ktfile";
    d->name = "ttykf";
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->subtype = SERIAL_TYPE_NORMAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &kf_ops);
    for (kf_line &l : kf.line)
        tty_port_init(&l.port);
    if (tty_register_driver(d)) {
        tty_driver_kref_put(d);
        return -1;
    }
    kf.driver = d;
    for (int i = 0; i < LINES; i++) {
        // The node names are "l" followed by the line's digit, so this works for up to 10 lines.
        char name[4] = {'l', (char)('0' + i), 0};
        if (SyS_mknod(name, S_IFCHR | 0600, user_dev((unsigned)d->major, (unsigned)(d->minor_start + i))))
            return -1;
    }
    // The "tty" and "console" nodes use the fixed numbers 5,0 and 5,1.
    if (SyS_mknod("tty", S_IFCHR | 0666, user_dev(5, 0)) || SyS_mknod("console", S_IFCHR | 0600, user_dev(5, 1)))
        return -1;
    return 0;
}

void kf_exit(struct ktest *t)
{
    // After the file fixture is gone, pending final frees are flushed before the driver is
    // unregistered and its reference dropped; the ports are destroyed last.
    fixture_exit(t);
    // Final frees run on the system queue and hold the driver.
    flush_scheduled_work();
    if (kf.driver) {
        tty_unregister_driver(kf.driver);
        tty_driver_kref_put(kf.driver);
    }
    for (kf_line &l : kf.line)
        tty_port_destroy(&l.port);
    kf.driver = nullptr;
}

struct file *fd_file(long fd)
{
    // Indexes the caller's descriptor table directly; fd must be open there.
    return files_fdtable(current->files)->fd[fd];
}

long fd_ioctl(long fd, unsigned cmd, unsigned long arg)
{
    struct file *f = fd_file(fd);
    // Calls the file's ioctl directly; a file without one answers -ENOTTY.
    return f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
}

void kf_input(int line, const char *s)
{
    // The push hands the bytes to the flip worker; N_TTY sees them only once that worker runs.
    tty_insert_flip_string(&kf.line[line].port, (const u8 *)s, strlen(s));
    tty_flip_buffer_push(&kf.line[line].port);
}

void open_write_read_and_the_final_close(struct ktest *t)
{
    long fd = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct file *f = fd_file(fd);
    KTEST_EXPECT_TRUE(t, f->f_op == &tty_fops);
    struct tty_struct *tty = file_tty(f);
    KTEST_ASSERT_TRUE(t, tty != nullptr);
    KTEST_EXPECT_STREQ(t, tty->name, "ttykf0");
    KTEST_EXPECT_TRUE(t, kf.driver->ttys[0] == tty);
    KTEST_EXPECT_EQ(t, kf.line[0].opens, 1);

    // Output goes through N_TTY's output processing.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, "hi\n", 3), 3L);
    // ONLCR turns the single newline into CR LF: 3 bytes written, 4 received.
    KTEST_EXPECT_EQ(t, kf.line[0].out_len, 4);
    KTEST_EXPECT_EQ(t, memcmp(kf.line[0].out, "hi\r\n", 4), 0);

    // Input through the flip buffers; the read sleeps until the worker ran.
    kf_input(0, "abc\nrest");
    char buf[16] = {};
    // The canonical read returns one line, 4 bytes; "rest" has no newline and stays queued.
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, sizeof(buf)), 4L);
    KTEST_EXPECT_EQ(t, memcmp(buf, "abc\n", 4), 0);
    // The echo of the input came back out.
    KTEST_EXPECT_EQ(t, memcmp(kf.line[0].out + 4, "abc\r\nrest", 9), 0);

    // Mode and window requests reach the line through the file.
    struct termios tio = {};
    KTEST_EXPECT_EQ(t, fd_ioctl(fd, TCGETS, (unsigned long)&tio), 0L);
    KTEST_EXPECT_TRUE(t, (tio.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO));
    struct winsize ws = {24, 80, 0, 0}, got_ws = {};
    KTEST_EXPECT_EQ(t, fd_ioctl(fd, TIOCSWINSZ, (unsigned long)&ws), 0L);
    KTEST_EXPECT_EQ(t, fd_ioctl(fd, TIOCGWINSZ, (unsigned long)&got_ws), 0L);
    KTEST_EXPECT_EQ(t, got_ws.ws_row, (u16)24);
    KTEST_EXPECT_EQ(t, got_ws.ws_col, (u16)80);
    // An unknown request gives -ENOTTY.
    KTEST_EXPECT_EQ(t, fd_ioctl(fd, 0x7fff, 0), (long)-ENOTTY);

    // A second open finds the same line; the other line is its own.
    long fd2 = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, fd2, 0L);
    KTEST_EXPECT_TRUE(t, file_tty(fd_file(fd2)) == tty);
    // A second open of the same node shares the tty and raises its count to 2.
    KTEST_EXPECT_EQ(t, tty->count, 2);
    long fd3 = SyS_open("l1", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, fd3, 0L);
    KTEST_EXPECT_STREQ(t, file_tty(fd_file(fd3))->name, "ttykf1");

    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    // File release is deferred; flushing it makes the count drop before it is checked.
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, tty->count, 1);
    KTEST_EXPECT_TRUE(t, kf.driver->ttys[0] == tty);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd2), 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd3), 0L);
    flush_delayed_fput();
    // The last close took the line off its driver.
    KTEST_EXPECT_TRUE(t, kf.driver->ttys[0] == nullptr);
    KTEST_EXPECT_TRUE(t, kf.driver->ttys[1] == nullptr);
    KTEST_EXPECT_EQ(t, kf.line[0].closes, 2);
    // A number past the driver's lines has no terminal.
    KTEST_ASSERT_EQ(t, SyS_mknod("l9", S_IFCHR | 0600,
                                 user_dev((unsigned)kf.driver->major, (unsigned)kf.driver->minor_start + 9)),
                    0L);
    // An index 9 node exists but the driver has only LINES lines, so the open fails.
    KTEST_EXPECT_LT(t, SyS_open("l9", O_RDWR | O_NOCTTY, 0), 0L);
}

void writes_reach_the_discipline_in_chunks(struct ktest *t)
{
    // Each row gives whether splitting is disabled and the number and sizes of driver writes
    // expected for one 5000-byte write.
    static const struct {
        bool no_split;
        int n;
        int sizes[3];
    } cases[] = {
        {false, 3, {2048, 2048, 904}},
        {true, 1, {5000, 0, 0}},
    };
    static char big[5000];
    memset(big, 'x', sizeof(big));
    for (const auto &c : cases) {
        // Each row opens afresh; the previous close freed the tty, so the settings and the flag
        // are set again.
        long fd = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
        KTEST_ASSERT_GE(t, fd, 0L);
        struct tty_struct *tty = file_tty(fd_file(fd));
        struct termios raw = tty->termios;
        raw.c_oflag &= ~OPOST; // one driver write per chunk
        tty_set_termios(tty, &raw);
        if (c.no_split)
            set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
        // Earlier writes are forgotten so writes[] starts from the first chunk of this write.
        kf.line[0].nwrites = 0;
        KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, big, sizeof(big)), 5000L);
        KTEST_EXPECT_EQ(t, kf.line[0].nwrites, c.n);
        for (int i = 0; i < c.n; i++)
            KTEST_EXPECT_EQ(t, kf.line[0].writes[i], c.sizes[i]);
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
        flush_delayed_fput();
    }
}

void a_hung_up_line_reads_0_and_writes_eio(struct ktest *t)
{
    long a = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    long b = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, a, 0L);
    KTEST_ASSERT_GE(t, b, 0L);
    struct tty_struct *tty = file_tty(fd_file(a));
    // A hang-up reaches the driver's hangup and marks the tty, affecting both open files.
    tty_vhangup(tty);
    KTEST_EXPECT_EQ(t, kf.line[0].hangups, 1);
    KTEST_EXPECT_TRUE(t, test_bit(TTY_HUPPED, &tty->flags));
    const long both[] = {a, b};
    for (long fd : both) {
        struct file *f = fd_file(fd);
        KTEST_EXPECT_TRUE(t, tty_hung_up_p(f));
        char c;
        // A hung-up file reads end of file and fails writes with -EIO; poll, TIOCSPGRP and TCGETS
        // also give fixed results.
        KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, &c, 1), 0L);
        KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, "x", 1), (long)-EIO);
        KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x5Du);
        KTEST_EXPECT_EQ(t, fd_ioctl(fd, TIOCSPGRP, 0), (long)-ENOTTY);
        KTEST_EXPECT_EQ(t, fd_ioctl(fd, TCGETS, 0), (long)-EIO);
    }
    // A second hang-up finds the line hung up already.
    tty_vhangup(tty);
    KTEST_EXPECT_EQ(t, kf.line[0].hangups, 1);

    // A new open gets a working file and clears the mark.
    long c = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, c, 0L);
    KTEST_EXPECT_TRUE(t, fd_file(c)->f_op == &tty_fops);
    // The new open clears the mark and writes work again.
    KTEST_EXPECT_FALSE(t, test_bit(TTY_HUPPED, &tty->flags));
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)c, "ok", 2), 2L);
    const long all[] = {a, b, c};
    for (long fd : all)
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
    // After all three closes the line is released.
    KTEST_EXPECT_TRUE(t, kf.driver->ttys[0] == nullptr);
}

void the_console_node_reaches_the_console_and_its_redirection(struct ktest *t)
{
    int index = -1;
    // The console's driver and index come back together; a null driver means no console has a
    // terminal.
    struct tty_driver *cd = console_device(&index);
    if (!cd) {
        ktest_skip(t, "no console with a terminal in this boot");
        return;
    }
    long con = SyS_open("console", O_RDWR, 0);
    KTEST_ASSERT_GE(t, con, 0L);
    struct file *cf = fd_file(con);
    KTEST_EXPECT_TRUE(t, cf->f_op == &console_fops);
    struct tty_struct *ctty = file_tty(cf);
    KTEST_EXPECT_TRUE(t, ctty->driver == cd);
    KTEST_EXPECT_EQ(t, ctty->index, index);
    // The console never becomes a controlling terminal.
    KTEST_EXPECT_TRUE(t, current->signal->tty != ctty);
    // The open's own O_NONBLOCK is not left on the file.
    KTEST_EXPECT_EQ(t, cf->f_flags & O_NONBLOCK, 0u);

    long a = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    long b = SyS_open("l1", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, a, 0L);
    KTEST_ASSERT_GE(t, b, 0L);
    KTEST_ASSERT_EQ(t, fd_ioctl(a, TIOCCONS, 0), 0L);
    // Only one redirection at a time: the second line gets -EBUSY.
    KTEST_EXPECT_EQ(t, fd_ioctl(b, TIOCCONS, 0), (long)-EBUSY);
    int before = kf.line[0].out_len;
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)con, "redir\n", 6), 6L);
    // The 6 bytes written to the console arrive on l0 as 7, with the newline expanded.
    KTEST_EXPECT_EQ(t, kf.line[0].out_len, before + 7);
    KTEST_EXPECT_EQ(t, memcmp(kf.line[0].out + before, "redir\r\n", 7), 0);
    // Issued on the console itself it ends the redirection.
    KTEST_EXPECT_EQ(t, fd_ioctl(con, TIOCCONS, 0), 0L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)con, "tty_file: console write\n", 24), 24L);
    // After redirection ends, console output no longer reaches l0.
    KTEST_EXPECT_EQ(t, kf.line[0].out_len, before + 7);
    // Now the other line may take it; a hang-up of that line drops it.
    KTEST_EXPECT_EQ(t, fd_ioctl(b, TIOCCONS, 0), 0L);
    // Hanging up b drops its redirection, which is why a can take it again.
    tty_vhangup(file_tty(fd_file(b)));
    KTEST_EXPECT_EQ(t, fd_ioctl(a, TIOCCONS, 0), 0L);
    // Ends the redirection again so none is left after the case.
    KTEST_EXPECT_EQ(t, fd_ioctl(con, TIOCCONS, 0), 0L);

    const long all[] = {a, b, con};
    for (long fd : all)
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
}

// ---- controlling terminals, in a child that leads its own session ----------

struct ctty_run {
    long setsid;
    long tty_before, tty_open, tty_after;
    bool became_ctty, session_set, pgrp_set;
    bool dev_tty_same;
    long gpgrp, gsid, self_pid;
    // Results of TIOCSPGRP for the four groups tried, in order.
    long spgrp[4];
    long sctty_again, sctty_second, notty_other, notty;
    bool cleared;
    long parent_pgrp;
};

int ctty_child(void *data)
{
    ctty_run *r = (ctty_run *)data;
    // Before the child leads a session it has no controlling terminal, so /dev/tty is expected to
    // fail.
    r->tty_before = SyS_open("tty", O_RDWR, 0);
    r->setsid = sys_setsid();
    r->self_pid = task_pid_vnr(current);
    // Opened without O_NOCTTY by a session leader, the line becomes its controlling terminal,
    // taking its session and group.
    long fd = SyS_open("l0", O_RDWR, 0);
    if (fd < 0) {
        r->tty_open = fd;
        // On failure the negative open result is left in tty_open for the parent to see.
        do_exit(0);
    }
    struct tty_struct *tty = file_tty(fd_file(fd));
    r->became_ctty = current->signal->tty == tty;
    r->session_set = tty->session == task_session(current);
    r->pgrp_set = tty->pgrp == task_pgrp(current);

    r->tty_open = SyS_open("tty", O_RDWR, 0);
    if (r->tty_open >= 0)
        r->dev_tty_same = file_tty(fd_file(r->tty_open)) == tty;

    pid_t v = -1;
    r->gpgrp = fd_ioctl(fd, TIOCGPGRP, (unsigned long)&v);
    if (!r->gpgrp)
        r->gpgrp = v;
    r->gsid = fd_ioctl(fd, TIOCGSID, (unsigned long)&v);
    if (!r->gsid)
        r->gsid = v;
    // Groups tried in turn: -1 is invalid, 30000 is expected not to exist, the parent's belongs to
    // another session, the child's own succeeds.
    const pid_t groups[4] = {-1, 30000, (pid_t)r->parent_pgrp, (pid_t)r->self_pid};
    for (int i = 0; i < 4; i++)
        r->spgrp[i] = fd_ioctl(fd, TIOCSPGRP, (unsigned long)&groups[i]);

    // Setting the same terminal again succeeds, a second terminal for the same session is refused,
    // and TIOCNOTTY on a terminal that is not the controlling one gives -ENOTTY.
    r->sctty_again = fd_ioctl(fd, TIOCSCTTY, 0);
    long fd1 = SyS_open("l1", O_RDWR, 0);
    r->sctty_second = fd_ioctl(fd1, TIOCSCTTY, 0);
    r->notty_other = fd_ioctl(fd1, TIOCNOTTY, 0);

    // Giving the terminal up signals the foreground group: this one.
    spin_lock_irq(&current->sighand->siglock);
    // SIGHUP and SIGCONT are ignored first so the signals sent to its own foreground group do not
    // end the child.
    current->sighand->action[SIGHUP - 1].sa.sa_handler = SIG_IGN;
    current->sighand->action[SIGCONT - 1].sa.sa_handler = SIG_IGN;
    spin_unlock_irq(&current->sighand->siglock);
    r->notty = fd_ioctl(fd, TIOCNOTTY, 0);
    // Giving the terminal up must clear the task's terminal and the tty's session and group alike.
    r->cleared = current->signal->tty == nullptr && tty->session == nullptr && tty->pgrp == nullptr;
    r->tty_after = SyS_open("tty", O_RDWR, 0);
    // The table is the parent's: leave nothing open in it.
    SyS_close((unsigned)fd);
    SyS_close((unsigned)fd1);
    if (r->tty_open >= 0)
        SyS_close((unsigned)r->tty_open);
    do_exit(0);
}

void a_session_leader_gets_its_controlling_terminal(struct ktest *t)
{
    ctty_run r = {};
    // A number of the parent's session: the parent itself.
    r.parent_pgrp = task_tgid_vnr(current);
    // CLONE_FILES shares the descriptor table, so nodes are found the same way and every file must
    // be closed by the child.
    long pid = kernel_thread(ctty_child, &r, CLONE_FS | CLONE_FILES | SIGCHLD);
    KTEST_ASSERT_GT(t, pid, 0L);
    int status;
    KTEST_ASSERT_EQ(t, SyS_wait4((int)pid, (int __user *)&status, 0, nullptr), pid);
    // The child's closes are deferred, so they are flushed before the lines are checked.
    flush_delayed_fput();

    KTEST_EXPECT_EQ(t, r.tty_before, (long)-ENXIO);
    KTEST_EXPECT_EQ(t, r.setsid, pid);
    KTEST_EXPECT_GE(t, r.tty_open, 0L);
    KTEST_EXPECT_TRUE(t, r.became_ctty);
    KTEST_EXPECT_TRUE(t, r.session_set);
    KTEST_EXPECT_TRUE(t, r.pgrp_set);
    KTEST_EXPECT_TRUE(t, r.dev_tty_same);
    KTEST_EXPECT_EQ(t, r.gpgrp, pid);
    KTEST_EXPECT_EQ(t, r.gsid, pid);
    KTEST_EXPECT_EQ(t, r.spgrp[0], (long)-EINVAL);
    KTEST_EXPECT_EQ(t, r.spgrp[1], (long)-ESRCH);
    KTEST_EXPECT_EQ(t, r.spgrp[2], (long)-EPERM); // another session's group
    KTEST_EXPECT_EQ(t, r.spgrp[3], 0L);
    KTEST_EXPECT_EQ(t, r.sctty_again, 0L);        // the session owns it already
    KTEST_EXPECT_EQ(t, r.sctty_second, (long)-EPERM);
    KTEST_EXPECT_EQ(t, r.notty_other, (long)-ENOTTY);
    KTEST_EXPECT_EQ(t, r.notty, 0L);
    KTEST_EXPECT_TRUE(t, r.cleared);
    KTEST_EXPECT_EQ(t, r.tty_after, (long)-ENXIO);
    // The child's exit closed the lines.
    KTEST_EXPECT_TRUE(t, kf.driver->ttys[0] == nullptr);
}

// Becomes a leader, opens l0 as its controlling terminal, reports success and exits without
// closing anything.
int leader_exits_child(void *data)
{
    sys_setsid();
    long fd = SyS_open("l0", O_RDWR, 0);
    *(bool *)data = fd >= 0 && current->signal->tty != nullptr;
    do_exit(0);
}

void a_session_leaders_exit_hangs_up_its_terminal(struct ktest *t)
{
    // The parent keeps a file of its own on l0 to observe the hang-up.
    long mine = SyS_open("l0", O_RDWR | O_NOCTTY, 0);
    KTEST_ASSERT_GE(t, mine, 0L);
    // The child shares no descriptors: its exit is what releases its file.
    bool got_ctty = false;
    long pid = kernel_thread(leader_exits_child, &got_ctty, CLONE_FS | SIGCHLD);
    KTEST_ASSERT_GT(t, pid, 0L);
    int status;
    KTEST_ASSERT_EQ(t, SyS_wait4((int)pid, (int __user *)&status, 0, nullptr), pid);
    // The exit of the session leader hangs the line up once, so the parent's file reads end of
    // file.
    KTEST_ASSERT_TRUE(t, got_ctty);
    KTEST_EXPECT_EQ(t, kf.line[0].hangups, 1);
    KTEST_EXPECT_TRUE(t, tty_hung_up_p(fd_file(mine)));
    char c;
    KTEST_EXPECT_EQ(t, sys_read((unsigned)mine, &c, 1), 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)mine), 0L);
    flush_delayed_fput();
}

// ---- background groups -------------------------------------------------------

struct bg_run {
    int fd;
    long setpgid;
    long write_ignored, read_ignored, read_caught, write_caught;
    bool ttin_pending, ttou_pending;
};

void set_handler(int sig, __sighandler_t h)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa.sa_handler = h;
    spin_unlock_irq(&current->sighand->siglock);
}

int background_child(void *data)
{
    bg_run *r = (bg_run *)data;
    // A group of its own puts the child out of the foreground group.
    r->setpgid = SyS_setpgid(0, 0);
    char c;
    set_handler(SIGTTOU, SIG_IGN);
    set_handler(SIGTTIN, SIG_IGN);
    // SIGTTOU ignored lets the write go out despite TOSTOP; SIGTTIN ignored makes the read fail
    // with -EIO.
    r->write_ignored = SyS_write((unsigned)r->fd, "bg", 2);
    r->read_ignored = sys_read((unsigned)r->fd, &c, 1);
    set_handler(SIGTTIN, SIG_DFL);
    // With the default action the read fails with -ERESTARTSYS and SIGTTIN is left pending for the
    // group; the same follows for the write and SIGTTOU.
    r->read_caught = sys_read((unsigned)r->fd, &c, 1);
    r->ttin_pending = sigismember(&current->signal->shared_pending.signal, SIGTTIN);
    set_handler(SIGTTOU, SIG_DFL);
    r->write_caught = SyS_write((unsigned)r->fd, "bg", 2);
    r->ttou_pending = sigismember(&current->signal->shared_pending.signal, SIGTTOU);
    do_exit(0);
}

// The background child's results plus what wait4 returned for it.
struct leader_run {
    bg_run bg;
    long wait;
};

int foreground_leader(void *data)
{
    leader_run *r = (leader_run *)data;
    sys_setsid();
    long fd = SyS_open("l0", O_RDWR, 0);
    // Without a controlling terminal there is nothing to test; bg.fd stays -1 and the parent's
    // check fails.
    if (fd < 0 || !current->signal->tty)
        do_exit(0);
    struct tty_struct *tty = file_tty(fd_file(fd));
    struct termios tio = tty->termios;
    // TOSTOP makes background writes subject to SIGTTOU.
    tio.c_lflag |= TOSTOP;
    tty_set_termios(tty, &tio);
    r->bg.fd = (int)fd;
    // The child shares the table so r->bg.fd names the same open file.
    long pid = kernel_thread(background_child, &r->bg, CLONE_FS | CLONE_FILES | SIGCHLD);
    int status;
    r->wait = pid > 0 ? SyS_wait4((int)pid, (int __user *)&status, 0, nullptr) : pid;
    // Leave without hanging the line up for the next case.
    set_handler(SIGHUP, SIG_IGN);
    no_tty();
    do_exit(0);
}

void background_groups_are_stopped_at_the_terminal(struct ktest *t)
{
    leader_run r = {};
    // -1 shows whether the leader got as far as setting up the terminal.
    r.bg.fd = -1;
    long pid = kernel_thread(foreground_leader, &r, CLONE_FS | SIGCHLD);
    KTEST_ASSERT_GT(t, pid, 0L);
    int status;
    KTEST_ASSERT_EQ(t, SyS_wait4((int)pid, (int __user *)&status, 0, nullptr), pid);
    KTEST_ASSERT_GE(t, r.bg.fd, 0);
    KTEST_ASSERT_GT(t, r.wait, 0L);
    KTEST_EXPECT_EQ(t, r.bg.setpgid, 0L);
    KTEST_EXPECT_EQ(t, r.bg.write_ignored, 2L); // SIGTTOU ignored: the write goes out
    KTEST_EXPECT_EQ(t, r.bg.read_ignored, (long)-EIO);
    KTEST_EXPECT_EQ(t, r.bg.read_caught, (long)-ERESTARTSYS);
    KTEST_EXPECT_TRUE(t, r.bg.ttin_pending);
    KTEST_EXPECT_EQ(t, r.bg.write_caught, (long)-ERESTARTSYS);
    KTEST_EXPECT_TRUE(t, r.bg.ttou_pending);
    // The leader gave up the terminal before exiting, so no hang-up reached the driver.
    KTEST_EXPECT_EQ(t, kf.line[0].hangups, 0);
    flush_delayed_fput();
}

// The empty entry ends the list for run_suite_alone.
const struct ktest_case tty_file_cases[] = {
    KTEST_CASE(open_write_read_and_the_final_close),
    KTEST_CASE(writes_reach_the_discipline_in_chunks),
    KTEST_CASE(a_hung_up_line_reads_0_and_writes_eio),
    KTEST_CASE(the_console_node_reaches_the_console_and_its_redirection),
    KTEST_CASE(a_session_leader_gets_its_controlling_terminal),
    KTEST_CASE(a_session_leaders_exit_hangs_up_its_terminal),
    KTEST_CASE(background_groups_are_stopped_at_the_terminal),
    {},
};

} // namespace

// Binds the cases to kf_init and kf_exit around them.
KTEST_SUITE_FULL(tty_file, tty_file_cases, kf_init, kf_exit);

// The board harness runs this suite alone from where the boot stopped.
extern "C" noinline int tty_file_suite_run(void)
{
    // Runs the suite object registered above through run_suite_alone and returns its failure
    // count.
    return tty_test::run_suite_alone(&__ktest_suite_tty_file);
}

// For the board harness: a serial line opened through its node, and reads
// from it, in the context of whatever task the boot stopped in.
extern "C" noinline long tty_file_serial_open(int line)
{
    char name[] = "/dev/ttyS0";
    // The digit at index 9 is replaced, so line must be 0 to 9; the node uses major 4, minor 64 +
    // line.
    name[9] = (char)('0' + line);
    long err = SyS_mknod(name, S_IFCHR | 0600, user_dev(4, 64 + (unsigned)line));
    // An existing node is not an error; the open goes ahead.
    if (err && err != -EEXIST)
        return err;
    return SyS_open(name, O_RDWR | O_NOCTTY, 0);
}

// A read that also waits for the line's echo to leave the port.
extern "C" noinline long tty_file_read(int fd, char *buf, int len)
{
    long n = sys_read((unsigned)fd, buf, (size_t)len);
    struct file *f = fd_file(fd);
    // Only after a read that returned data, and if the file is found, does it wait up to 2 * HZ
    // for output to leave.
    if (n > 0 && f)
        tty_wait_until_sent(file_tty(f), 2 * HZ);
    return n;
}
