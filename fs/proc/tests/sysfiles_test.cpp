// The namespace files and links, the kernel log's readers (the syslog
// actions, /proc/kmsg and the kmsg device) and the kernel core image,
// inside the booted kernel over proc's internal mount.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/nsproxy.h>
#include <karvo/pid.h>
#include <karvo/poll.h>
#include <karvo/printk.h>
#include <karvo/proc_ns.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/syslog.h>
#include <karvo/uio.h>
#include <asm/cpu-info.h>
#include <asm/uaccess.h>
#include "../../../kernel/printk/internal.h"
#include "../../mount.h"
#include "proc_fixture.h"

// The tests open the kmsg device without a device node by calling this table's open and release
// directly, through open_kmsg_device and release_kmsg_device.
extern "C" const struct file_operations kmsg_fops;

namespace {

using namespace proc_test;

// Every proc lookup in these tests starts at the internal mount of the initial pid namespace. The
// results therefore do not depend on where proc is mounted for the test thread, or whether it is
// mounted at all.
struct vfsmount *proc_mnt() { return init_pid_ns.proc_internal_mount; }

// An error pointer or null mount marks the suite skipped, not failed. The cases that open proc
// files test skipped() before anything else.
int sysfiles_init(struct ktest *t)
{
    if (IS_ERR_OR_NULL(proc_mnt()))
        ktest_skip(t, "proc has no internal mount in this image");
    return 0;
}

// True only when the status is KTEST_SKIP, as sysfiles_init sets when proc has no internal mount.
bool skipped(struct ktest *t) { return t->status == KTEST_SKIP; }

// Resolves name from the mount's root, following links, and opens the result with the caller's
// credentials. It returns an error pointer if the lookup or the open fails. The lookup's reference
// is dropped once the open has been tried, whether or not it succeeded.
struct file *open_below(struct vfsmount *mnt, const char *name, unsigned flags)
{
    struct path p;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    struct file *f = dentry_open(&p, (int)flags, current_cred());
    path_put(&p);
    return f;
}

// Read-only unless flags are given; the namespace test passes O_DIRECTORY for "self/ns".
struct file *proc_open(const char *name, unsigned flags = O_RDONLY) { return open_below(proc_mnt(), name, flags); }

// Calls the read method directly with a kernel buffer; the kernel_ds guard is what lets a kernel
// address serve as the destination for this call. pos is moved by the read, so a caller can either
// continue from where the last read stopped or set any offset first.
ssize_t read_at(struct file *f, char *buf, size_t len, loff_t *pos)
{
    kernel_ds ds;
    return f->f_op->read(f, buf, len, pos);
}

// Reads from offset 0 until a read returns 0 or an error, or the buffer holds size - 1 bytes, and
// always NUL-terminates. If a read fails after some bytes arrived, the error is returned and the
// count is lost. With size 2048, at most 2047 bytes are read.
ssize_t read_all(const char *name, char *buf, size_t size)
{
    struct file *f = proc_open(name);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t n = 0;
    // Each read asks for at most size - 1 - got bytes, so got never passes size - 1 and the
    // terminator write below stays inside buf.
    while (got + 1 < size && (n = read_at(f, buf + got, size - 1 - got, &pos)) > 0)
        got += (size_t)n;
    buf[got] = '\0';
    close_file(f);
    return n < 0 ? n : (ssize_t)got;
}

// collect() finds this struct from the dir_context through container_of and appends names to text;
// len is the string length without its NUL.
struct listing {
    struct dir_context ctx;
    char text[256];
    size_t len;
};

// Actor for iterate_shared: appends each name, with a space before every name but the first, and
// keeps text NUL-terminated. It returns false, ending the walk, when the name, a separator and the
// NUL might not fit. For example, at len 250 a 4-byte name needs 250 + 4 + 2 = 256 and is refused,
// so later names are lost.
bool collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    listing *l = container_of(ctx, listing, ctx);
    if (l->len + (size_t)len + 2 >= sizeof(l->text))
        return false;
    if (l->len)
        l->text[l->len++] = ' ';
    memcpy(l->text + l->len, name, (size_t)len);
    l->len += (size_t)len;
    l->text[l->len] = '\0';
    return true;
}

// The test thread without one capability, for as long as it lives.
struct without_cap {
    const struct cred *old;
    struct cred *nw;
    // Copies the current credentials, clears one effective capability and installs the copy,
    // keeping the old credentials to restore. If prepare_creds returns null, nothing is overridden
    // and the capability stays raised.
    explicit without_cap(int cap) : old(nullptr), nw(prepare_creds())
    {
        if (nw) {
            cap_lower(&nw->cap_effective, cap);
            old = override_creds(nw);
        }
    }
    // Puts the saved credentials back and drops the copy. When two of these are declared together,
    // C++ destroys them in reverse order, so the outer object restores the original credentials
    // last.
    ~without_cap()
    {
        if (nw) {
            revert_creds(old);
            put_cred(nw);
        }
    }
};

// Null when the thread has no nsproxy, which the namespace test treats as a reason to skip.
struct mnt_namespace *my_mnt_ns() { return current->nsproxy ? current->nsproxy->mnt_ns : nullptr; }

// ---- namespace files ----

void ns_directory_and_links(struct ktest *t)
{
    if (skipped(t))
        return;
    struct mnt_namespace *ns = my_mnt_ns();
    if (!ns) {
        ktest_skip(t, "the test thread has no mount namespace");
        return;
    }
    // Zero-initialised, so len is 0 and text is empty before the walk.
    listing l = {};
    l.ctx.actor = collect;
    struct file *dir = proc_open("self/ns", O_RDONLY | O_DIRECTORY);
    KTEST_ASSERT_FALSE(t, IS_ERR(dir));
    KTEST_EXPECT_EQ(t, dir->f_op->iterate_shared(dir, &l.ctx), 0);
    close_file(dir);
    // Control-group namespaces come with the control groups.
    KTEST_EXPECT_STREQ(t, l.text, &cgroupns_operations ? ". .. mnt cgroup" : ". .. mnt");

    char want[32], got[64] = {};
    // The link text is the type name followed by the namespace's inode number in brackets; for
    // example, inum 7 gives "mnt:[7]".
    snprintf(want, sizeof(want), "mnt:[%u]", ns->ns.inum);
    struct path p;
    // Flag 0 leaves the last component unfollowed, so p is the link itself and vfs_readlink can
    // read it.
    KTEST_ASSERT_EQ(t, vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), "self/ns/mnt", 0, &p), 0);
    {
        kernel_ds ds;
        // readlink writes no NUL; got is zero-filled and one byte is held back, so the result is
        // still a string.
        KTEST_EXPECT_EQ(t, vfs_readlink(p.dentry, got, sizeof(got) - 1), (int)strlen(want));
    }
    path_put(&p);
    KTEST_EXPECT_STREQ(t, got, want);
    // A 5-byte buffer is cut to "mnt:" plus NUL while the full length is still returned, in the
    // way snprintf behaves.
    KTEST_EXPECT_EQ(t, ns_get_name(got, 5, current, &mntns_operations), (int)strlen(want));
    KTEST_EXPECT_STREQ(t, got, "mnt:");

    // Two opens share one dentry and inode, numbered as the namespace.
    struct file *a = proc_open("self/ns/mnt"), *b = proc_open("self/ns/mnt");
    KTEST_ASSERT_FALSE(t, IS_ERR(a) || IS_ERR(b));
    KTEST_EXPECT_EQ(t, a->f_path.dentry, b->f_path.dentry);
    KTEST_EXPECT_EQ(t, (unsigned)file_inode(a)->i_ino, ns->ns.inum);
    // The opened file lives on the nsfs mount, not on proc's, because following the proc link ends
    // there.
    KTEST_EXPECT_EQ(t, a->f_path.mnt, nsfs_mnt);
    KTEST_EXPECT_TRUE(t, proc_ns_file(a));
    KTEST_EXPECT_EQ(t, file_inode(a)->i_mode, (umode_t)(S_IFREG | 0444));
    // A mount namespace is expected to refuse NS_GET_PARENT with EINVAL and NS_GET_USERNS with
    // EPERM. A request number this file does not handle gives ENOTTY.
    KTEST_EXPECT_EQ(t, a->f_op->unlocked_ioctl(a, NS_GET_PARENT, 0), -EINVAL);
    KTEST_EXPECT_EQ(t, a->f_op->unlocked_ioctl(a, NS_GET_USERNS, 0), -EPERM);
    KTEST_EXPECT_EQ(t, a->f_op->unlocked_ioctl(a, 0x2000b703u, 0), -ENOTTY);
    char *name = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, name);
    // d_path on the nsfs file yields the same text as the link, so the page-sized buffer is
    // compared with want.
    char *path = d_path(&a->f_path, name, PAGE_SIZE);
    KTEST_EXPECT_FALSE(t, IS_ERR(path));
    if (!IS_ERR(path))
        KTEST_EXPECT_STREQ(t, path, want);
    kfree(name);
    close_file(a);
    // The stashed field is nonzero while b still holds the shared dentry, and reads 0 only after
    // the last close.
    KTEST_EXPECT_NE(t, atomic_read(&ns->ns.stashed), 0);
    close_file(b);
    // The last close frees the dentry at once; the next open makes another.
    KTEST_EXPECT_EQ(t, atomic_read(&ns->ns.stashed), 0);
    a = proc_open("self/ns/mnt");
    KTEST_ASSERT_FALSE(t, IS_ERR(a));
    // The dentry made by the second open still carries the namespace's number, so the inode number
    // does not depend on which dentry exists.
    KTEST_EXPECT_EQ(t, (unsigned)file_inode(a)->i_ino, ns->ns.inum);
    close_file(a);
}

// Checks that proc_ns_fget accepts only namespace files: a proc file that is not one gives EINVAL,
// and an empty slot gives EBADF.
void ns_fget_refuses_other_files(struct ktest *t)
{
    if (skipped(t))
        return;
    if (!current->files) {
        ktest_skip(t, "the test thread has no descriptor table");
        return;
    }
    // A real descriptor is installed so the lookup finds a file, just not a namespace file.
    struct file *f = proc_open("version");
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    KTEST_ASSERT_GE(t, fd, 0);
    fd_install((unsigned)fd, f);
    // Comparing f_count before and after shows that the refused lookup keeps no reference.
    long before = atomic_read(&f->f_count);
    KTEST_EXPECT_EQ(t, PTR_ERR(proc_ns_fget(fd)), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, (long)atomic_read(&f->f_count), before);
    KTEST_EXPECT_EQ(t, PTR_ERR(proc_ns_fget(fd + 100)), (long)-EBADF);
    // Closing drops the table's reference. flush_delayed_fput then runs the postponed final
    // release, so the file is gone before the next case starts.
    KTEST_EXPECT_EQ(t, __close_fd(current->files, (unsigned)fd), 0);
    flush_delayed_fput();
}

// ---- the kernel log ----

// Consumes whatever the destructive reader has not read yet.
void drain_syslog()
{
    // Kept static to keep 1 KiB off the kernel stack; what is read into it is discarded.
    static char sink[1024];
    kernel_ds ds;
    // Reads in chunks of at most 1024 bytes until the proc-side unread count reaches 0.
    while (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) > 0)
        (void)do_syslog(SYSLOG_ACTION_READ, sink, sizeof(sink), SYSLOG_FROM_PROC);
}

// Runs without the proc skip check because it calls do_syslog directly. It also changes
// console_loglevel and dmesg_restrict and puts both back before returning.
void syslog_actions_and_rules(struct ktest *t)
{
    char buf[256];
    kernel_ds ds;
    // Each row is one call and its expected result. A null buffer or negative length is refused,
    // length 0 reads nothing, console levels 0 and 9 are out of range, and types 11 and -1 are
    // expected to be unknown.
    struct {
        int type;
        char *buf;
        int len;
        int result;
    } cases[] = {
        { SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, (int)log_buf_len },
        { SYSLOG_ACTION_READ, nullptr, 10, -EINVAL },
        { SYSLOG_ACTION_READ, buf, -1, -EINVAL },
        { SYSLOG_ACTION_READ, buf, 0, 0 },
        { SYSLOG_ACTION_READ_ALL, nullptr, 10, -EINVAL },
        { SYSLOG_ACTION_READ_ALL, buf, 0, 0 },
        { SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, -EINVAL },
        { SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, -EINVAL },
        { 11, nullptr, 0, -EINVAL },
        { -1, nullptr, 0, -EINVAL },
    };
    for (const auto &c : cases) {
        int got = do_syslog(c.type, c.buf, c.len, SYSLOG_FROM_READER);
        if (got != c.result) {
            KTEST_FAIL(t, "syslog action");
            // No case uses type -100, so this check always fails, and the report then shows the
            // type that went wrong next to its result.
            KTEST_EXPECT_EQ(t, c.type, -100);
            KTEST_EXPECT_EQ(t, got, c.result);
        }
    }
    // The console level is held at the minimum and comes back on "on".
    int level = console_loglevel;
    // Asking for level 1 is raised to minimum_console_loglevel when that is higher; for example, a
    // minimum of 4 gives 4.
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
    KTEST_EXPECT_EQ(t, console_loglevel, minimum_console_loglevel > 1 ? minimum_console_loglevel : 1);
    // The level is restored by hand here, so CONSOLE_ON below is expected to bring back this
    // original value.
    console_loglevel = level;
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    KTEST_EXPECT_EQ(t, console_loglevel, minimum_console_loglevel);
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    KTEST_EXPECT_EQ(t, console_loglevel, level);

    // Without CAP_SYSLOG (and CAP_SYS_ADMIN) only reading all and the
    // size are open to everyone; the proc file was checked at its open.
    {
        // b copies credentials that already lack CAP_SYSLOG, so inside this block both
        // capabilities are gone. Leaving the block restores b first, then a.
        without_cap a(CAP_SYSLOG), b(CAP_SYS_ADMIN);
        KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
        KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
        // Opening from proc is refused, yet the unread size from proc is allowed: the proc file's
        // rights were checked when it was opened.
        KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
        KTEST_EXPECT_GE(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 0);
        KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len);
        KTEST_EXPECT_GE(t, do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), 0);
        // dmesg_restrict closes READ_ALL as well. It is cleared again inside the block, so later
        // cases see 0.
        dmesg_restrict = 1;
        KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), -EPERM);
        dmesg_restrict = 0;
    }
    // CAP_SYS_ADMIN alone still opens the restricted actions.
    {
        without_cap a(CAP_SYSLOG);
        KTEST_EXPECT_GE(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
    }
}

// Uses one test record to show that the destructive read can split a record across calls while the
// count falls byte by byte, and that READ_ALL leaves records in place.
void syslog_reads_records_in_pieces(struct ktest *t)
{
    char buf[512];
    kernel_ds ds;
    // Draining first makes the record printed below the only unread one.
    drain_syslog();
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
    printk(KERN_NOTICE "ktest-syslog-piece 0123456789\n");
    // Counted in records from proc, in bytes from the call.
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 1);
    // Counted in bytes, the record includes its level prefix and timestamp, so it must be longer
    // than the 10 bytes read next.
    int whole = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);
    KTEST_ASSERT_GT(t, whole, 12);
    // A 10-byte read takes part of the record; the unread size then drops by exactly 10, so the
    // rest stays queued.
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ, buf, 10, SYSLOG_FROM_READER), 10);
    KTEST_EXPECT_EQ(t, strncmp(buf, "<5>", 3), 0);
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), whole - 10);
    // The remainder goes right after the first 10 bytes, leaving the last byte of buf free for the
    // NUL.
    int rest = do_syslog(SYSLOG_ACTION_READ, buf + 10, sizeof(buf) - 11, SYSLOG_FROM_READER);
    KTEST_EXPECT_EQ(t, rest, whole - 10);
    // A negative result is clamped to 0, so the NUL lands at index 10 and never before buf.
    buf[10 + (rest > 0 ? rest : 0)] = '\0';
    KTEST_EXPECT_TRUE(t, strstr(buf, "] ktest-syslog-piece 0123456789\n") != nullptr);
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);

    // Reading all leaves the records to read again; a small buffer gets
    // the youngest that fit.
    int all = do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf) - 1, SYSLOG_FROM_READER);
    KTEST_ASSERT_GT(t, all, 0);
    // all is at most sizeof(buf) - 1, so this write stays inside buf.
    buf[all] = '\0';
    const char *tail = strstr(buf, "ktest-syslog-piece 0123456789\n");
    // The test record must be the last one copied, with the NUL directly after its newline.
    KTEST_EXPECT_TRUE(t, tail && tail[strlen("ktest-syslog-piece 0123456789\n")] == '\0');
    // A 5-byte buffer holds no whole record, so nothing is copied and 0 is expected.
    KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ_ALL, buf, 5, SYSLOG_FROM_READER), 0);
}

// Reads through /proc/kmsg: it is destructive, non-blocking when opened with O_NONBLOCK, and its
// right to read is checked at open.
void proc_kmsg_waits_and_polls(struct ktest *t)
{
    if (skipped(t))
        return;
    char buf[256];
    drain_syslog();
    // O_NONBLOCK makes an empty log return EAGAIN instead of waiting.
    struct file *f = proc_open("kmsg", O_RDONLY | O_NONBLOCK);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    KTEST_EXPECT_EQ(t, file_inode(f)->i_mode, (umode_t)(S_IFREG | 0400));
    loff_t pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), &pos), (ssize_t)-EAGAIN);
    // With a null poll table only readiness is reported: 0 while the log is drained, POLLIN |
    // POLLRDNORM after the printk.
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);
    printk(KERN_INFO "ktest-proc-kmsg\n");
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned)(POLLIN | POLLRDNORM));
    ssize_t n = read_at(f, buf, sizeof(buf) - 1, &pos);
    KTEST_ASSERT_GT(t, n, (ssize_t)0);
    buf[n] = '\0';
    KTEST_EXPECT_EQ(t, strncmp(buf, "<6>", 3), 0);
    KTEST_EXPECT_TRUE(t, strstr(buf, "] ktest-proc-kmsg\n") != nullptr);
    // The read consumed the record, so poll reports nothing again.
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);
    close_file(f);
    {
        without_cap a(CAP_SYSLOG), b(CAP_SYS_ADMIN);
        KTEST_EXPECT_EQ(t, PTR_ERR(proc_open("kmsg")), (long)-EPERM);
    }
}

// The kmsg device's file, opened as the memory device would open it.
struct file *open_kmsg_device(unsigned flags)
{
    // Builds the file by hand: flags and kmsg_fops are set before open, which is called with a
    // null inode. Returns an error pointer on failure, after giving the file back.
    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return f;
    f->f_flags = flags;
    f->f_op = &kmsg_fops;
    int err = kmsg_fops.open(nullptr, f);
    if (err) {
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

// Each file from open_kmsg_device ends here: release first, then the file itself is returned.
void release_kmsg_device(struct file *f)
{
    kmsg_fops.release(nullptr, f);
    put_filp(f);
}

// Sends text as one kernel segment through write_iter and returns the bytes taken or a negative
// error. text must be NUL-terminated, and the NUL is not sent.
ssize_t kmsg_write(struct file *f, const char *text)
{
    struct kvec kv = { (void *)text, strlen(text) };
    struct iov_iter from;
    iov_iter_kvec(&from, WRITE | ITER_KVEC, &kv, 1, kv.iov_len);
    struct kiocb kiocb = {};
    kiocb.ki_filp = f;
    kernel_ds ds;
    return f->f_op->write_iter(&kiocb, &from);
}

// Drives the kmsg device: seeks, non-blocking reads, prefix parsing on write, the refusal of
// records that do not fit, and open rights by access mode.
void kmsg_device_reads_whole_records(struct ktest *t)
{
    char buf[256];
    struct file *f = open_kmsg_device(O_RDWR | O_NONBLOCK);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    // Whence 2 with offset 0 is accepted; any other offset there gives ESPIPE. Whence 1 gives
    // EINVAL.
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 0, 2), (loff_t)0);
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 1, 2), (loff_t)-ESPIPE);
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 0, 1), (loff_t)-EINVAL);
    loff_t pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), &pos), (ssize_t)-EAGAIN);
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);

    // The facility and level come from the prefix; a facility of 0 is the
    // user's.  Lines end in a newline, as writers of the device send them.
    struct {
        const char *write;
        const char *header;
        const char *body;
    } cases[] = {
        { "<14>ktest-dev one\n", "14,", ";ktest-dev one\n" },
        { "<3>ktest-dev two\n", "11,", ";ktest-dev two\n" },
        { "<x>ktest-dev three\n", "", ";<x>ktest-dev three\n" },
    };
    for (const auto &c : cases) {
        KTEST_EXPECT_EQ(t, kmsg_write(f, c.write), (ssize_t)strlen(c.write));
        KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned)(POLLIN | POLLRDNORM));
        ssize_t n = read_at(f, buf, sizeof(buf) - 1, &pos);
        KTEST_ASSERT_GT(t, n, (ssize_t)0);
        buf[n] = '\0';
        // An empty header skips the prefix check.
        if (*c.header)
            KTEST_EXPECT_EQ(t, strncmp(buf, c.header, strlen(c.header)), 0);
        KTEST_EXPECT_TRUE(t, strstr(buf, c.body) != nullptr);
    }
    // A record longer than the reader's buffer is refused and skipped.
    KTEST_EXPECT_GT(t, kmsg_write(f, "ktest-dev too long for eight\n"), (ssize_t)0);
    // The record does not fit 8 bytes, so EINVAL is returned. The following EAGAIN shows the
    // reader has moved past that record instead of offering it again.
    KTEST_EXPECT_EQ(t, read_at(f, buf, 8, &pos), (ssize_t)-EINVAL);
    KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), &pos), (ssize_t)-EAGAIN);
    // Static, so the 1000th byte stays zero: 999 'x' bytes and a NUL, a write refused whole with
    // EINVAL.
    static char big[1000];
    memset(big, 'x', sizeof(big) - 1);
    KTEST_EXPECT_EQ(t, kmsg_write(f, big), (ssize_t)-EINVAL);
    // From the start again: the oldest record is what the reader sees.
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 0, 0), (loff_t)0);
    KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned)(POLLIN | POLLRDNORM));
    release_kmsg_device(f);

    // A writer alone needs no right to read.
    without_cap a(CAP_SYSLOG), b(CAP_SYS_ADMIN);
    dmesg_restrict = 1;
    KTEST_EXPECT_EQ(t, PTR_ERR(open_kmsg_device(O_RDONLY)), (long)-EPERM);
    f = open_kmsg_device(O_WRONLY);
    // Cleared before the assertion, so a failing assertion cannot leave the restriction on.
    dmesg_restrict = 0;
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    release_kmsg_device(f);
}

// ---- the kernel core image ----

struct elf_header {
    u8 ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
// The 32-bit ELF program header: eight 4-byte fields, 32 bytes, matching the phentsize checked
// below. elf_header above is the 52-byte file header.
struct elf_phdr {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

void kcore_is_an_elf_core(struct ktest *t)
{
    if (skipped(t))
        return;
    {
        // Without CAP_SYS_RAWIO the open itself fails with EPERM.
        without_cap a(CAP_SYS_RAWIO);
        KTEST_EXPECT_EQ(t, PTR_ERR(proc_open("kcore")), (long)-EPERM);
    }
    struct file *f = proc_open("kcore");
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    char *buf = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, buf);
    loff_t pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f, buf, 52, &pos), (ssize_t)52);
    const elf_header *eh = (const elf_header *)buf;
    // Only the first seven ident bytes are given; the other nine are zero and are compared as
    // well.
    static constexpr u8 ident[16] = { 0x7f, 'E', 'L', 'F', 1, 1, 1 };
    KTEST_EXPECT_MEMEQ(t, eh->ident, ident, sizeof(ident));
    KTEST_EXPECT_EQ(t, eh->type, 4);
    KTEST_EXPECT_EQ(t, eh->machine, 8);
    KTEST_EXPECT_EQ(t, eh->phoff, 52u);
    KTEST_EXPECT_EQ(t, eh->phentsize, 32);
    unsigned phnum = eh->phnum;
    KTEST_ASSERT_GE(t, phnum, 3u); // the notes, vmalloc and RAM
    // The header length is derived as 2096 plus 32 bytes for each program header plus two more,
    // rounded up to a page. For example, phnum 3 gives 2096 + 160 = 2256, which is 4096 with 4 KiB
    // pages.
    u32 header = (u32)PAGE_ALIGN(2096 + 32 * (phnum + 2));

    pos = 0;
    // buf holds two pages, so this read fits as long as the header rounds up to no more than two
    // pages.
    KTEST_ASSERT_EQ(t, read_at(f, buf, header, &pos), (ssize_t)header);
    const elf_phdr *ph = (const elf_phdr *)(buf + 52);
    KTEST_EXPECT_EQ(t, ph[0].type, 4u);
    // The notes follow the program headers directly: with 3 headers they start at 52 + 96 = 148.
    KTEST_EXPECT_EQ(t, ph[0].offset, 52 + 32 * phnum);
    KTEST_EXPECT_EQ(t, ph[0].filesz, 2044u);
    KTEST_EXPECT_EQ(t, ph[1].vaddr, 0xE0000000u);
    // File offsets follow the virtual address: header + (vaddr - 0x80000000). RAM at 0x80000000
    // sits at header, and 0xE0000000 sits at header + 0x60000000.
    KTEST_EXPECT_EQ(t, ph[1].offset, header + 0x60000000u);
    KTEST_EXPECT_EQ(t, ph[1].filesz, 0x1F1ED000u);
    KTEST_EXPECT_EQ(t, ph[2].vaddr, 0x80000000u);
    KTEST_EXPECT_EQ(t, ph[2].offset, header);
    KTEST_EXPECT_EQ(t, ph[2].flags, 7u);
    KTEST_EXPECT_EQ(t, ph[2].align, 4096u);
    KTEST_EXPECT_EQ(t, ph[2].filesz, ph[2].memsz);
    // The process-information note names the program and the command line.
    const char *psinfo = buf + ph[0].offset + 276;
    KTEST_EXPECT_EQ(t, *(const u32 *)(psinfo + 8), 3u);
    KTEST_EXPECT_STREQ(t, psinfo + 12, "CORE");
    KTEST_EXPECT_EQ(t, psinfo[20 + 1], 'R');
    KTEST_EXPECT_STREQ(t, psinfo + 20 + 32, "zaredur");
    KTEST_EXPECT_EQ(t, strncmp(psinfo + 20 + 48, saved_command_line, 79), 0);
    KTEST_EXPECT_EQ(t, *(const u32 *)(psinfo + 148 + 4), 1600u);

    // A read across the end of the header goes on with the start of RAM.
    pos = header - 16;
    // The first 16 bytes are the end of the header; bytes 16 to 47 must equal the first 32 bytes
    // of RAM.
    KTEST_ASSERT_EQ(t, read_at(f, buf, 48, &pos), (ssize_t)48);
    KTEST_EXPECT_MEMEQ(t, buf + 16, (const void *)0x80000000u, 32);
    // Kernel text read through the file is the kernel text.
    u32 text = (u32)(uintptr_t)&printk & ~3u;
    pos = header + (text - 0x80000000u);
    KTEST_ASSERT_EQ(t, read_at(f, buf, 64, &pos), (ssize_t)64);
    KTEST_EXPECT_MEMEQ(t, buf, (const void *)(uintptr_t)text, 64);
    // Between RAM and the vmalloc area: zeros, not an error.
    pos = header + (ph[2].vaddr + ph[2].memsz - 0x80000000u) + PAGE_SIZE;
    // Filling with 0x5a first means any zeros can only have come from the read.
    memset(buf, 0x5a, PAGE_SIZE);
    KTEST_ASSERT_EQ(t, read_at(f, buf, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
    bool zeros = true;
    for (size_t i = 0; i < PAGE_SIZE; i++)
        zeros &= buf[i] == 0;
    KTEST_EXPECT_TRUE(t, zeros);
    kfree(buf);
    close_file(f);
}

// ---- processor information ----

void cpuinfo_follows_the_processor_record(struct ktest *t)
{
    if (skipped(t))
        return;
    // Static to keep 2 KiB off the stack; read_all keeps at most 2047 bytes of the output.
    static char buf[2048];
    KTEST_ASSERT_GT(t, read_all("cpuinfo", buf, sizeof(buf)), (ssize_t)0);
    KTEST_EXPECT_EQ(t, strncmp(buf, "system type\t\t: ", 15), 0);
    const struct cpuinfo_mips *c = &cpu_data[0];
    char want[64];
    // BogoMIPS is udelay_val / 500 with two decimals from (udelay_val / 5) % 100; for example,
    // 123456 gives "246.91".
    snprintf(want, sizeof(want), "\nBogoMIPS\t\t: %u.%02u\n", (unsigned)(c->udelay_val / 500),
             (unsigned)((c->udelay_val / 5) % 100));
    KTEST_EXPECT_TRUE(t, strstr(buf, want) != nullptr);
    snprintf(want, sizeof(want), "\ntlb_entries\t\t: %d\n", c->tlbsize);
    KTEST_EXPECT_TRUE(t, strstr(buf, want) != nullptr);
    // One block per online processor, each ending in an empty line.
    unsigned blocks = 0;
    // Each match needs a newline before "processor", which holds because the output starts with
    // "system type". p++ steps past the match so the same one is not found again.
    for (const char *p = buf; (p = strstr(p, "\nprocessor\t\t: ")) != nullptr; p++)
        blocks++;
    KTEST_EXPECT_EQ(t, blocks, num_online_cpus());
    size_t len = strlen(buf);
    // The output ends in a blank line, so the last block is closed as well.
    KTEST_EXPECT_TRUE(t, len > 2 && buf[len - 1] == '\n' && buf[len - 2] == '\n');
}

// ---- symbols and resources ----

// Calls `line` for every line of a proc file, however it is cut by reads.
template <typename F> ssize_t for_each_line(const char *name, F line)
{
    // Lines are cut from a static 1 KiB buffer, and the unfinished tail is moved to the front
    // before the next read. Returns 0 at end of file, or the error from the open or a read. A last
    // line without a newline is never passed to line.
    struct file *f = proc_open(name);
    if (IS_ERR(f))
        return PTR_ERR(f);
    static char buf[1024];
    size_t have = 0;
    loff_t pos = 0;
    ssize_t n;
    while ((n = read_at(f, buf + have, sizeof(buf) - 1 - have, &pos)) > 0) {
        have += (size_t)n;
        buf[have] = '\0';
        char *start = buf, *nl;
        while ((nl = strchr(start, '\n')) != nullptr) {
            *nl = '\0';
            line(start);
            start = nl + 1;
        }
        // have becomes the length of the unfinished line; for example, a chunk ending in "abc"
        // leaves 3.
        have = (size_t)(buf + have - start);
        memmove(buf, start, have);
    }
    close_file(f);
    return n;
}

// Weak, so the image links without a symbol table; the address is then null, as tested below.
extern "C" const u32 kallsyms_num_syms __weak;
extern "C" int kptr_restrict;

void kallsyms_lists_every_kernel_symbol(struct ktest *t)
{
    if (skipped(t))
        return;
    if (!&kallsyms_num_syms) {
        ktest_skip(t, "this image has no symbol table");
        return;
    }
    char want[48];
    // The expected line: eight hex digits, a space, the type letter, a space and the name.
    snprintf(want, sizeof(want), "%08lx T printk", (unsigned long)(uintptr_t)&printk);
    u32 lines = 0;
    bool found = false, malformed = false;
    KTEST_EXPECT_EQ(t, for_each_line("kallsyms", [&](const char *l) {
                        lines++;
                        found |= !strcmp(l, want);
                        // Every line needs a space at positions 8 and 10 and at least 12
                        // characters.
                        malformed |= strlen(l) < 12 || l[8] != ' ' || l[10] != ' ';
                    }),
                    (ssize_t)0);
    KTEST_EXPECT_EQ(t, lines, kallsyms_num_syms);
    KTEST_EXPECT_TRUE(t, found);
    KTEST_EXPECT_FALSE(t, malformed);
    // Hidden from everyone: the addresses read as zeros.
    int saved = kptr_restrict;
    // Set to 2, the read shows zeros instead of addresses. The old value is restored before the
    // result is checked, so the setting does not outlast the read.
    kptr_restrict = 2;
    found = false;
    KTEST_EXPECT_EQ(t, for_each_line("kallsyms", [&](const char *l) { found |= !strcmp(l, "00000000 T printk"); }),
                    (ssize_t)0);
    kptr_restrict = saved;
    KTEST_EXPECT_TRUE(t, found);
}

void iomem_shows_the_tree_to_admins(struct ktest *t)
{
    if (skipped(t))
        return;
    char first[64] = {};
    bool ram = false, indented = false;
    KTEST_EXPECT_EQ(t, for_each_line("iomem", [&](const char *l) {
                        if (!first[0])
                            (void)strscpy(first, l, sizeof(first));
                        // System RAM must appear at the top level, on a line with no leading
                        // space.
                        ram |= strstr(l, " : System RAM") != nullptr && l[0] != ' ';
                        // Two spaces and then a non-space mark a child one level down.
                        indented |= l[0] == ' ' && l[1] == ' ' && l[2] != ' ';
                    }),
                    (ssize_t)0);
    KTEST_EXPECT_TRUE(t, ram);
    KTEST_EXPECT_TRUE(t, indented);
    // Eight digits, a dash, eight digits.
    KTEST_EXPECT_TRUE(t, strlen(first) > 20 && first[8] == '-' && !strncmp(first + 17, " : ", 3));
    bool zeros = true;
    {
        // Without CAP_SYS_ADMIN every range reads as zeros, whatever its indentation.
        without_cap a(CAP_SYS_ADMIN);
        KTEST_EXPECT_EQ(t, for_each_line("iomem", [&](const char *l) {
                            while (*l == ' ')
                                l++;
                            zeros &= !strncmp(l, "00000000-00000000 : ", 20);
                        }),
                        (ssize_t)0);
    }
    KTEST_EXPECT_TRUE(t, zeros);
    char port[32] = {};
    KTEST_EXPECT_EQ(t, for_each_line("ioports", [&](const char *l) {
                        if (!port[0])
                            (void)strscpy(port, l, sizeof(port));
                    }),
                    (ssize_t)0);
    // Four digits when there is any port at all.
    KTEST_EXPECT_TRUE(t, !port[0] || port[4] == '-' || port[0] == ' ');
}

// ---- page frames ----

u64 frame_value(const char *name, unsigned long pfn, ssize_t *res)
{
    // Preset to all ones, so a failed open or short read leaves that value. Each frame has 8 bytes
    // at pfn * 8; res gets the open error or the read result.
    u64 v = ~0ull;
    struct file *f = proc_open(name);
    if (IS_ERR(f)) {
        *res = PTR_ERR(f);
        return v;
    }
    loff_t pos = (loff_t)pfn * 8;
    *res = read_at(f, (char *)&v, sizeof(v), &pos);
    close_file(f);
    return v;
}

extern "C" unsigned long max_pfn;

void page_frame_tables(struct ktest *t)
{
    if (skipped(t))
        return;
    struct file *f = proc_open("kpageflags");
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    char buf[16];
    loff_t pos = 0;
    // Reads of 12 bytes, or from offset 4, are expected to be refused, because they do not take
    // whole 8-byte entries at an entry boundary.
    KTEST_EXPECT_EQ(t, read_at(f, buf, 12, &pos), (ssize_t)-EINVAL);
    pos = 4;
    KTEST_EXPECT_EQ(t, read_at(f, buf, 8, &pos), (ssize_t)-EINVAL);
    // max_pfn * 8 is just past the last frame, so the read is expected to give 0 bytes, not an
    // error.
    pos = (loff_t)max_pfn * 8;
    KTEST_EXPECT_EQ(t, read_at(f, buf, 8, &pos), (ssize_t)0);
    // Seeking from the start or from the current position works; seeking from the end gives
    // EINVAL.
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 16, 0), (loff_t)16);
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 8, 1), (loff_t)24);
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 0, 2), (loff_t)-EINVAL);
    close_file(f);

    // A slab page is in use but mapped nowhere: count 0, the slab bit.
    void *obj = kmalloc(64, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, obj);
    unsigned long pfn = page_to_pfn(virt_to_page(obj));
    ssize_t res;
    KTEST_EXPECT_EQ(t, frame_value("kpagecount", pfn, &res), 0ull);
    KTEST_EXPECT_EQ(t, res, (ssize_t)8);
    u64 flags = frame_value("kpageflags", pfn, &res);
    KTEST_EXPECT_EQ(t, res, (ssize_t)8);
    KTEST_EXPECT_EQ(t, flags & (1ull << 7), 1ull << 7);
    KTEST_EXPECT_EQ(t, flags & (1ull << 20), 0ull);
    KTEST_EXPECT_EQ(t, frame_value("kpagecgroup", pfn, &res), 0ull);
    kfree(obj);
    // The zero page says so; a free page is a buddy page.  Two pages, so
    // that the free goes to the buddy lists and not to a CPU's cache.
    KTEST_EXPECT_EQ(t, frame_value("kpageflags", zero_pfn, &res) & (1ull << 24), 1ull << 24);
    struct page *pg = alloc_pages(GFP_KERNEL, 1);
    KTEST_ASSERT_NOT_NULL(t, pg);
    // The second page of the order-1 block is the one checked, before and after the free.
    pfn = page_to_pfn(pg) + 1;
    KTEST_EXPECT_EQ(t, frame_value("kpageflags", pfn, &res) & (1ull << 10), 0ull);
    __free_pages(pg, 1);
    KTEST_EXPECT_EQ(t, frame_value("kpageflags", pfn, &res) & (1ull << 10), 1ull << 10);
}

// The empty entry at the end marks the end of the table.
const struct ktest_case sysfiles_cases[] = {
    KTEST_CASE(ns_directory_and_links),
    KTEST_CASE(ns_fget_refuses_other_files),
    KTEST_CASE(syslog_actions_and_rules),
    KTEST_CASE(syslog_reads_records_in_pieces),
    KTEST_CASE(proc_kmsg_waits_and_polls),
    KTEST_CASE(kmsg_device_reads_whole_records),
    KTEST_CASE(kcore_is_an_elf_core),
    KTEST_CASE(cpuinfo_follows_the_processor_record),
    KTEST_CASE(kallsyms_lists_every_kernel_symbol),
    KTEST_CASE(iomem_shows_the_tree_to_admins),
    KTEST_CASE(page_frame_tables),
    {},
};

} // namespace

// Registers the cases with sysfiles_init as the init hook and no exit hook.
KTEST_SUITE_FULL(proc_system_files, sysfiles_cases, sysfiles_init, nullptr);
