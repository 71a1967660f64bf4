// The per-process side of proc, read through the internal mount of the
// initial PID namespace: the self links, process numbers at the root, the
// process and thread directories of a known kernel thread and the text of
// its status files, and the descriptor links and their info files.
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stat.h>
#include <karvo/string.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include "../../mount.h"
#include "proc_fixture.h"

namespace {

using namespace proc_test;

// Every helper below resolves names from the root of this mount, so a name such as "self" or
// "42/stat" is relative to proc's root and not to the caller's root directory.
struct vfsmount *proc_mnt() { return init_pid_ns.proc_internal_mount; }

// When there is no internal mount, this marks the suite skipped but still returns 0; each case
// then returns at once through skipped() instead of touching a missing mount.
int pid_suite_init(struct ktest *t)
{
    if (IS_ERR_OR_NULL(proc_mnt()))
        ktest_skip(t, "proc has no internal mount in this image");
    return 0;
}

// Each case starts with this check, so a suite marked skipped by its init does no proc lookup at
// all.
bool skipped(struct ktest *t) { return t->status == KTEST_SKIP; }

// The flags pass straight through: 0 leaves a final symlink unresolved, as read_link needs, while
// WALK_FOLLOW resolves it. On success the caller owns a path reference and must drop it with
// path_put.
int lookup(const char *name, unsigned flags, struct path *p)
{
    return vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), name, flags, p);
}

// Opens a proc entry without a descriptor. It looks the name up with links followed, takes an
// empty file, sets the flags and the mode, then calls vfs_open. On any failure it gives back what
// it took and returns an error pointer.
struct file *proc_open(const char *name, unsigned flags)
{
    struct path p;
    int err = lookup(name, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_flags = flags;
    // Only the O_ACCMODE bits choose the mode. For example, O_RDONLY | O_DIRECTORY still gives
    // FMODE_READ, and O_RDWR falls through to read and write.
    f->f_mode = (flags & O_ACCMODE) == O_RDONLY ? FMODE_READ
                : (flags & O_ACCMODE) == O_WRONLY ? FMODE_WRITE
                                                   : FMODE_READ | FMODE_WRITE;
    // The lookup's reference is dropped whether or not the open succeeds.
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        // A file whose open failed goes back through put_filp, not close_file.
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

// Reads from position 0 until the file ends, fails, or the buffer holds size - 1 bytes, and always
// leaves room for the terminator. For example, with size 8 and a file of "abc\n", the first read
// gets 4 bytes and the second returns 0, so buf is "abc\n" and the result is 4. A negative read
// wins over any bytes already read. With size 1 or less no read is done and 0 is returned.
ssize_t read_file(struct file *f, char *buf, size_t size)
{
    // For this scope, the read's user copy accepts the kernel buffer.
    kernel_ds ds;
    loff_t pos = 0;
    size_t got = 0;
    ssize_t n = 0;
    while (got + 1 < size && (n = f->f_op->read(f, buf + got, size - 1 - got, &pos)) > 0)
        got += (size_t)n;
    buf[got] = '\0';
    return n < 0 ? n : (ssize_t)got;
}

// The file is closed through close_file before returning, so its release has already run by the
// time the caller checks the result.
ssize_t read_all(const char *name, char *buf, size_t size)
{
    struct file *f = proc_open(name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = read_file(f, buf, size);
    close_file(f);
    return n;
}

// Makes one write of the whole text at position 0, without its terminator, and returns whatever
// the handler returns. A short write is not retried.
ssize_t write_text(const char *name, const char *text)
{
    struct file *f = proc_open(name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds ds;
    loff_t pos = 0;
    ssize_t n = f->f_op->write(f, text, strlen(text), &pos);
    close_file(f);
    return n;
}

// The text of a link below proc, without following it.
int read_link(const char *name, char *buf, int size)
{
    // Flags 0 stop at the link itself rather than its target.
    struct path p;
    int err = lookup(name, 0, &p);
    if (err)
        return err;
    int n;
    {
        kernel_ds ds;
        // size - 1 keeps a byte for the terminator. buf is terminated only when the read succeeds,
        // and a negative error comes back unchanged.
        n = vfs_readlink(p.dentry, buf, size - 1);
    }
    path_put(&p);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

// The dir_context is embedded so that collect can get back to its listing with container_of. len
// counts the used bytes, not the terminator.
struct listing {
    struct dir_context ctx;
    char text[2048];
    size_t len;
};

// Appends a blank and the name, then a trailing blank and a terminator, without counting the
// trailing blank in len. The next name's leading blank overwrites it, so single blanks separate
// the names. Tracing "." and then "..": the text becomes " . " with len 2, then " . .. " with len
// 5.
bool collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    listing *l = container_of(ctx, listing, ctx);
    // The entry needs its leading blank, the name, a trailing blank and the terminator. When they
    // do not fit, returning false stops the walk, so a full buffer quietly truncates the listing.
    if (l->len + (size_t)len + 2 >= sizeof(l->text))
        return false;
    l->text[l->len++] = ' ';
    memcpy(l->text + l->len, name, (size_t)len);
    l->len += (size_t)len;
    l->text[l->len] = ' ';
    l->text[l->len + 1] = '\0';
    return true;
}

// The listing as " name name ... ", so that " name " finds a whole name.
int list_dir(const char *name, listing *l)
{
    // Resets the position and the text so a static listing can be reused across calls. A positive
    // return from iterate_shared is reported as 0.
    l->ctx.actor = collect;
    l->ctx.pos = 0;
    l->len = 0;
    l->text[0] = '\0';
    struct file *f = proc_open(name, O_RDONLY | O_DIRECTORY);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int err = f->f_op->iterate_shared(f, &l->ctx);
    close_file(f);
    return err < 0 ? err : 0;
}

bool has_name(const listing &l, const char *name)
{
    // The blanks on both sides keep "1" from matching inside "12" or "100". The 32-byte buffer
    // takes names of up to 29 characters.
    char want[32];
    snprintf(want, sizeof(want), " %s ", name);
    return strstr(l.text, want) != nullptr;
}

// A kernel thread with a known name that sleeps until released.
struct sleeper {
    // go is completed only by stop_sleeper. task holds a reference of its own, so its fields stay
    // readable after the thread ends.
    struct completion go;
    struct task_struct *task;
    int pid;
};

int sleeper_fn(void *arg)
{
    sleeper *s = (sleeper *)arg;
    // The wait on the completion is uninterruptible, which is why the status tests expect the
    // state "D". Only after go is released does the thread poll for kthread_stop.
    wait_for_completion(&s->go);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

bool start_sleeper(struct ktest *t, sleeper *s, const char *name)
{
    init_completion(&s->go);
    // The name is passed through "%s", so any '%' in it is printed as is.
    s->task = kthread_run(sleeper_fn, s, "%s", name);
    if (IS_ERR(s->task)) {
        KTEST_FAIL(t, "no sleeper thread");
        return false;
    }
    // This extra reference keeps s->task valid for stop_sleeper and for reads of its fields after
    // the thread exits.
    get_task_struct(s->task);
    s->pid = task_pid_nr(s->task);
    // Let it reach its sleep, so that its state is known.
    for (int i = 0; i < 100 && s->task->state != STATE_UNINTERRUPTIBLE; i++)
        msleep(1);
    return true;
}

void stop_sleeper(sleeper *s)
{
    // The order matters. The thread is blocked on go and never checks kthread_should_stop, so
    // calling kthread_stop first would wait forever.
    complete(&s->go);
    kthread_stop(s->task);
    put_task_struct(s->task);
}

// The n-th blank-separated field of a "stat" line (1-based), the name in
// parentheses counting as one however many blanks it holds.
const char *stat_field(const char *line, int n, char *out, size_t size)
{
    // The last ')' closes the name, so a name that holds ')' or blanks still counts as field 2.
    // Tracing "42 (a b) S 2 0": field 1 is "42", field 2 is "(a b)", field 3 starts two bytes past
    // ')' and gives "S", and field 4 skips one blank to give "2". It returns nullptr when there is
    // no ')', when the field lies past the end, or when the value and its terminator do not fit in
    // out.
    const char *close = strrchr(line, ')');
    if (!close)
        return nullptr;
    const char *p;
    int field;
    if (n == 1) {
        p = line;
        field = 1;
    } else if (n == 2) {
        const char *open = strchr(line, '(');
        size_t len = (size_t)(close - open + 1);
        if (len >= size)
            return nullptr;
        memcpy(out, open, len);
        out[len] = '\0';
        return out;
    } else {
        // Skips the ')' and the blank after it, so p starts at field 3.
        p = close + 2;
        field = 3;
    }
    for (; field < n; field++) {
        p = strchr(p, ' ');
        if (!p)
            return nullptr;
        p++;
    }
    size_t len = 0;
    // A field ends at a blank, a newline or the end of the line, so the last field does not take
    // the trailing newline.
    while (p[len] && p[len] != ' ' && p[len] != '\n')
        len++;
    if (len >= size)
        return nullptr;
    memcpy(out, p, len);
    out[len] = '\0';
    return out;
}

// Counts from field 2 upward until stat_field fails or returns an empty field. For "1 (x) S\n",
// fields 2 and 3 are found and field 4 fails, so the count is 3.
int count_fields(const char *line)
{
    char f[32];
    int n = 1;
    while (stat_field(line, n + 1, f, sizeof(f)) && f[0])
        n++;
    return n;
}

// ---- self links and numbers at the root ----

void self_links_name_the_reader(struct ktest *t)
{
    if (skipped(t))
        return;
    char buf[64], want[64];
    // The reader's numbers are taken in the initial namespace because the mount belongs to it.
    int tgid = task_tgid_nr_ns(current, &init_pid_ns);
    int pid = task_pid_nr(current);
    snprintf(want, sizeof(want), "%d", tgid);
    // The return value is checked against the length as well as the text, so trailing bytes would
    // fail the check.
    KTEST_EXPECT_EQ(t, read_link("self", buf, sizeof(buf)), (int)strlen(want));
    KTEST_EXPECT_STREQ(t, buf, want);
    snprintf(want, sizeof(want), "%d/task/%d", tgid, pid);
    KTEST_EXPECT_EQ(t, read_link("thread-self", buf, sizeof(buf)), (int)strlen(want));
    KTEST_EXPECT_STREQ(t, buf, want);

    // Following them lands in the reader's own directories.
    static char text[1024];
    KTEST_ASSERT_GE(t, read_all("self/status", text, sizeof(text)), (ssize_t)1);
    // The leading newline anchors the match at the start of a line, so it cannot match inside
    // "PPid:" or "TracerPid:".
    snprintf(want, sizeof(want), "\nPid:\t%d\n", pid);
    KTEST_EXPECT_TRUE(t, strstr(text, want) != nullptr);
    KTEST_ASSERT_GE(t, read_all("thread-self/comm", text, sizeof(text)), (ssize_t)1);
    // comm reads back as the name followed by a newline.
    snprintf(want, sizeof(want), "%s\n", current->comm);
    KTEST_EXPECT_STREQ(t, text, want);
}

void root_numbers_follow_the_rules(struct ktest *t)
{
    if (skipped(t))
        return;
    char own[16];
    // The reader's own thread-group number is one name that must resolve, alongside "1".
    snprintf(own, sizeof(own), "%d", task_tgid_nr_ns(current, &init_pid_ns));
    struct {
        const char *name;
        int want;
    } cases[] = {
        { own, 0 }, { "1", 0 }, { "01", -ENOENT }, { "1a", -ENOENT }, { "0", -ENOENT },
        { "4294967296", -ENOENT }, { "32768", -ENOENT },
    };
    for (auto &c : cases) {
        struct path p;
        int err = lookup(c.name, 0, &p);
        if (err != c.want) {
            KTEST_FAIL(t, "root lookup result");
            ktest_log_str(t, c.name);
        }
        if (!err) {
            // Every number that resolves must be a directory with permission bits exactly 0555.
            KTEST_EXPECT_TRUE(t, S_ISDIR(p.dentry->d_inode->i_mode));
            KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_mode & 07777, 0555u);
            path_put(&p);
        }
    }
}

void root_lists_self_and_processes(struct ktest *t)
{
    if (skipped(t))
        return;
    sleeper s;
    // The sleeper gives a known live process number besides "1" to look for.
    if (!start_sleeper(t, &s, "ktest_pidlist"))
        return;
    static listing l;
    KTEST_EXPECT_EQ(t, list_dir(".", &l), 0);
    char name[16];
    snprintf(name, sizeof(name), "%d", s.pid);
    KTEST_EXPECT_TRUE(t, has_name(l, name));
    KTEST_EXPECT_TRUE(t, has_name(l, "1"));
    // The links come after the fixed entries and before the processes.
    const char *self = strstr(l.text, " self thread-self ");
    const char *sys = strstr(l.text, " sys ");
    const char *one = strstr(l.text, " 1 ");
    KTEST_EXPECT_TRUE(t, self && sys && one && sys < self && self < one);
    stop_sleeper(&s);

    // Once the thread is reaped its number resolves no more.
    struct path p;
    int err = 0;
    // Reaping happens after kthread_stop returns, so the lookup is retried for up to about 200 ms.
    // The loop leaves at the first error, and that error must be -ENOENT.
    for (int i = 0; i < 200; i++) {
        err = lookup(name, 0, &p);
        if (err)
            break;
        path_put(&p);
        msleep(1);
    }
    KTEST_EXPECT_EQ(t, err, -ENOENT);
}

// ---- the directories of a known thread ----

void process_directory_holds_its_rows(struct ktest *t)
{
    if (skipped(t))
        return;
    sleeper s;
    if (!start_sleeper(t, &s, "ktest_pidrows"))
        return;
    char dir[32];
    snprintf(dir, sizeof(dir), "%d", s.pid);
    static listing l;
    KTEST_EXPECT_EQ(t, list_dir(dir, &l), 0);
    // The whole listing is compared, so both its contents and its order are fixed.
    KTEST_EXPECT_STREQ(t, l.text,
                       " . .. task fd fdinfo ns environ auxv status personality limits comm cmdline stat statm maps "
                       "mem cwd root exe mounts mountinfo mountstats clear_refs smaps pagemap wchan oom_score "
                       "oom_adj oom_score_adj coredump_filter ");
    char task[48];
    snprintf(task, sizeof(task), "%d/task", s.pid);
    KTEST_EXPECT_EQ(t, list_dir(task, &l), 0);
    char want[48];
    snprintf(want, sizeof(want), " . .. %d ", s.pid);
    KTEST_EXPECT_STREQ(t, l.text, want);
    snprintf(task, sizeof(task), "%d/task/%d", s.pid, s.pid);
    KTEST_EXPECT_EQ(t, list_dir(task, &l), 0);
    // The thread's own directory lists the same rows as the process directory, except that it
    // lacks task, mountstats and coredump_filter.
    KTEST_EXPECT_STREQ(t, l.text,
                       " . .. fd fdinfo ns environ auxv status personality limits comm cmdline stat statm maps mem "
                       "cwd root exe mounts mountinfo clear_refs smaps pagemap wchan oom_score oom_adj "
                       "oom_score_adj ");

    // The "task" directory counts its threads; thread 1 is not of this group.
    struct path p;
    struct kstat st;
    snprintf(task, sizeof(task), "%d/task", s.pid);
    KTEST_ASSERT_EQ(t, lookup(task, 0, &p), 0);
    KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_op->getattr(&p, &st, 0, 0), 0);
    // The expected 3 is for a group with a single thread.
    KTEST_EXPECT_EQ(t, st.nlink, 3u);
    path_put(&p);
    snprintf(task, sizeof(task), "%d/task/1", s.pid);
    // Process 1 exists, yet it cannot be reached under another group's task directory.
    KTEST_EXPECT_EQ(t, lookup(task, 0, &p), -ENOENT);

    // No mode change is allowed on any per-process entry.
    snprintf(task, sizeof(task), "%d/status", s.pid);
    KTEST_ASSERT_EQ(t, lookup(task, 0, &p), 0);
    struct iattr attr = {};
    attr.ia_valid = IA_MODE;
    attr.ia_mode = S_IFREG | 0666;
    // The mode change is refused with -EPERM whoever makes it.
    KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_op->setattr(p.dentry, &attr), -EPERM);
    path_put(&p);
    stop_sleeper(&s);
}

void status_files_describe_the_thread(struct ktest *t)
{
    if (skipped(t))
        return;
    sleeper s;
    if (!start_sleeper(t, &s, "ktest_pidstat"))
        return;
    static char buf[2048];
    char name[48], want[96], f[32];
    // The parent is given by its thread-group number in the initial namespace, the same form that
    // stat and status print.
    int ppid = task_tgid_nr_ns(s.task->real_parent, &init_pid_ns);

    snprintf(name, sizeof(name), "%d/stat", s.pid);
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    // There must be 52 fields, and the stat line must end in a newline.
    KTEST_EXPECT_EQ(t, count_fields(buf), 52);
    KTEST_EXPECT_EQ(t, buf[strlen(buf) - 1], '\n');
    struct {
        int field;
        long want;
    } fields[] = {
        { 1, s.pid }, { 4, ppid }, { 19, s.task->static_prio - 120 }, { 20, 1 }, { 21, 0 },
        // A kernel thread has no address space: no sizes, no code or stack.
        { 23, 0 }, { 24, 0 }, { 26, 0 }, { 27, 0 }, { 28, 0 }, { 38, s.task->exit_signal },
        { 39, (long)task_thread_info(s.task)->cpu }, { 41, (long)s.task->policy }, { 45, 0 }, { 51, 0 },
    };
    for (auto &c : fields) {
        char num[24];
        snprintf(num, sizeof(num), "%ld", c.want);
        if (!stat_field(buf, c.field, f, sizeof(f)) || strcmp(f, num) != 0) {
            KTEST_FAIL(t, "stat field");
            // The field number is logged, so a failure shows which field went wrong.
            ktest_log_s64(t, c.field);
        }
    }
    KTEST_EXPECT_STREQ(t, stat_field(buf, 2, f, sizeof(f)), "(ktest_pidstat)");
    // The state is "D" because start_sleeper waited for the thread to block uninterruptibly.
    KTEST_EXPECT_STREQ(t, stat_field(buf, 3, f, sizeof(f)), "D");

    snprintf(name, sizeof(name), "%d/statm", s.pid);
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, buf, "0 0 0 0 0 0 0\n");

    snprintf(name, sizeof(name), "%d/status", s.pid);
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    // 20 is the length of "Name:\tktest_pidstat\n": 6 bytes of label and tab, 13 of name, and the
    // newline.
    KTEST_EXPECT_EQ(t, strncmp(buf, "Name:\tktest_pidstat\n", 20), 0);
    // These lines are matched as one run, so their order counts. Tgid equals Pid because the
    // sleeper leads its own group.
    snprintf(want, sizeof(want), "State:\tD (disk sleep)\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n",
             s.pid, s.pid, ppid);
    KTEST_EXPECT_TRUE(t, strstr(buf, want) != nullptr);
    // Each string starts with a newline so it matches from the start of a line. The last two check
    // only that the label is present.
    static const char *const lines[] = {
        "\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", "\nGroups:\t \n", "\nThreads:\t1\n",
        "\nSigPnd:\t00000000000000000000000000000000\n", "\nNoNewPrivs:\t0\nSeccomp:\t0\n",
        "\nCpus_allowed_list:\t", "\nvoluntary_ctxt_switches:\t",
    };
    for (const char *l : lines) {
        if (!strstr(buf, l)) {
            KTEST_FAIL(t, "status lacks");
            // The pointer is advanced by one so the log skips the leading newline.
            ktest_log_str(t, l + 1);
        }
    }
    KTEST_EXPECT_TRUE(t, strstr(buf, "VmSize:") == nullptr);

    // A name with a newline and a backslash: escaped in status, raw in stat.
    set_task_comm(s.task, "a\\b\nc) d");
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    // In status, the backslash is doubled and the newline is shown as "\n". That makes 6 bytes of
    // "Name:\t", 10 of escaped name and the newline, 17 bytes in all.
    KTEST_EXPECT_EQ(t, strncmp(buf, "Name:\ta\\\\b\\nc) d\n", 17), 0);
    snprintf(name, sizeof(name), "%d/stat", s.pid);
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    // stat prints the name raw. The field runs up to the last ')', so the ") " inside the name
    // does not end it.
    KTEST_EXPECT_STREQ(t, stat_field(buf, 2, f, sizeof(f)), "(a\\b\nc) d)");
    // The name's blank and its inner ')' must not change the field count.
    KTEST_EXPECT_EQ(t, count_fields(buf), 52);

    // comm: read back, and refused to another thread group.
    snprintf(name, sizeof(name), "%d/comm", s.pid);
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, buf, "a\\b\nc) d\n");
    // The write is refused because the sleeper is not in the writer's thread group.
    KTEST_EXPECT_EQ(t, write_text(name, "other"), (ssize_t)-EINVAL);

    snprintf(name, sizeof(name), "%d/cmdline", s.pid);
    // A kernel thread's command line reads as zero bytes.
    KTEST_EXPECT_EQ(t, read_all(name, buf, sizeof(buf)), (ssize_t)0);

    snprintf(name, sizeof(name), "%d/limits", s.pid);
    KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
    // The columns have fixed widths: 26 for the label, 21 for each limit and 10 for the units.
    // That gives 78 bytes plus the newline, which is the 79 compared here.
    KTEST_EXPECT_EQ(t, strncmp(buf,
                               "Limit                     Soft Limit           Hard Limit           Units     \n",
                               79),
                    0);
    KTEST_EXPECT_TRUE(t, strstr(buf, "\nMax cpu time              unlimited            unlimited            "
                                     "seconds   \n") != nullptr);
    // A row with no units ends right after the hard value's padding.
    KTEST_EXPECT_TRUE(t, strstr(buf, "\nMax nice priority         0                    0                    \n") !=
                             nullptr);

    // A file kept open across the task's end reports it gone.
    snprintf(name, sizeof(name), "%d/status", s.pid);
    // The file is opened while the task is alive and kept open past stop_sleeper.
    struct file *held = proc_open(name, O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(held));
    stop_sleeper(&s);
    ssize_t n = 0;
    // Each read_file restarts at position 0. Reads are retried for up to about 200 ms because the
    // task ends asynchronously.
    for (int i = 0; i < 200 && n != -ESRCH; i++) {
        n = read_file(held, buf, sizeof(buf));
        msleep(1);
    }
    KTEST_EXPECT_EQ(t, n, (ssize_t)-ESRCH);
    close_file(held);
}

// ---- descriptors ----

void fd_links_follow_the_table(struct ktest *t)
{
    if (skipped(t))
        return;
    // Descriptors are installed into the current table, so a thread without a table cannot run
    // this case.
    if (!current->files) {
        ktest_skip(t, "the test thread has no descriptor table");
        return;
    }
    struct {
        unsigned flags;
        unsigned link_mode;
    } cases[] = {
        { O_RDONLY, 0500 },
        { O_WRONLY, 0300 },
        { O_RDWR | O_CLOEXEC, 0700 },
    };
    // The file is created once, closed, and reopened for each case with that case's access mode.
    struct file *made = filp_open("/ktest_procfd", O_CREAT | O_RDWR, 0600);
    if (IS_ERR(made)) {
        ktest_skip(t, "no writable root to open a file on");
        return;
    }
    close_file(made);
    for (auto &c : cases) {
        // Close-on-exec belongs to the descriptor, so it is stripped from the open flags and
        // requested from get_unused_fd_flags instead.
        struct file *f = filp_open("/ktest_procfd", (int)(c.flags & ~O_CLOEXEC), 0);
        KTEST_ASSERT_FALSE(t, IS_ERR(f));
        int fd = get_unused_fd_flags(c.flags & O_CLOEXEC);
        KTEST_ASSERT_GE(t, fd, 0);
        fd_install((unsigned)fd, f);

        char name[48], buf[128], want[128];
        snprintf(name, sizeof(name), "self/fd/%d", fd);
        // 13 is the length of "/ktest_procfd".
        KTEST_EXPECT_EQ(t, read_link(name, buf, sizeof(buf)), 13);
        KTEST_EXPECT_STREQ(t, buf, "/ktest_procfd");
        struct path p;
        KTEST_ASSERT_EQ(t, lookup(name, 0, &p), 0);
        // The link's owner bits follow the access mode: read gives 0500, write 0300, and both
        // 0700.
        KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_mode, (umode_t)(S_IFLNK | c.link_mode));
        KTEST_EXPECT_EQ(t, (long)p.dentry->d_inode->i_size, 64l);
        path_put(&p);
        // Following the link reaches the file itself.
        KTEST_ASSERT_EQ(t, lookup(name, WALK_FOLLOW, &p), 0);
        // Following the link must land on the very inode that the open file refers to.
        KTEST_EXPECT_TRUE(t, p.dentry->d_inode == f->f_path.dentry->d_inode);
        path_put(&p);

        static listing l;
        KTEST_EXPECT_EQ(t, list_dir("self/fd", &l), 0);
        snprintf(want, sizeof(want), "%d", fd);
        KTEST_EXPECT_TRUE(t, has_name(l, want));

        snprintf(name, sizeof(name), "self/fdinfo/%d", fd);
        KTEST_ASSERT_GE(t, read_all(name, buf, sizeof(buf)), (ssize_t)1);
        // fdinfo prints the file's flags in octal, with an extra bit added only when the
        // descriptor has close-on-exec.
        unsigned shown = f->f_flags | ((c.flags & O_CLOEXEC) ? 02000000u : 0u);
        snprintf(want, sizeof(want), "pos:\t0\nflags:\t0%o\nmnt_id:\t%d\n", shown,
                 real_mount(f->f_path.mnt)->mnt_id);
        KTEST_EXPECT_STREQ(t, buf, want);

        // Closed, the number resolves no more in either directory.
        KTEST_EXPECT_EQ(t, __close_fd(current->files, (unsigned)fd), 0);
        snprintf(name, sizeof(name), "self/fd/%d", fd);
        KTEST_EXPECT_EQ(t, lookup(name, 0, &p), -ENOENT);
        snprintf(name, sizeof(name), "self/fdinfo/%d", fd);
        KTEST_EXPECT_EQ(t, read_all(name, buf, sizeof(buf)), (ssize_t)-ENOENT);
    }
    struct path p;
    // Descriptor names with a leading zero, a non-digit, or a value past 32 bits must not resolve.
    static const char *const bad[] = { "self/fd/00", "self/fd/0x", "self/fd/4294967296" };
    for (const char *b : bad) {
        if (lookup(b, 0, &p) != -ENOENT) {
            KTEST_FAIL(t, "bad descriptor name resolved");
            ktest_log_str(t, b);
        }
    }
}

// ---- terminal drivers ----

void tty_drivers_lists_fixed_devices_then_drivers(struct ktest *t)
{
    if (skipped(t))
        return;
    static char buf[2048];
    ssize_t n = read_all("tty/drivers", buf, sizeof(buf));
    // Without a terminal core the file does not exist, and the case is skipped rather than failed.
    if (n == -ENOENT) {
        ktest_skip(t, "no terminal core in this image");
        return;
    }
    KTEST_ASSERT_GE(t, n, (ssize_t)1);
    static const char fixed[] = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                                "/dev/console         /dev/console    5       1 system:console\n"
                                "/dev/ptmx            /dev/ptmx       5       2 system\n"
                                "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
    // The first four lines must match byte for byte, with no terminator involved.
    KTEST_EXPECT_EQ(t, strncmp(buf, fixed, sizeof(fixed) - 1), 0);
    // Every driver line keeps the columns; the board's serial ports are one.
    bool serial = false;
    for (const char *line = buf + sizeof(fixed) - 1; *line;) {
        const char *nl = strchr(line, '\n');
        KTEST_ASSERT_TRUE(t, nl != nullptr);
        // The first column is 20 wide, so each driver line has " /dev/" at column 20 and the
        // device name at column 26.
        KTEST_EXPECT_EQ(t, strncmp(line + 20, " /dev/", 6), 0);
        // nl - 7 points at the last seven bytes before the newline, which must be " serial".
        if (!strncmp(line + 26, "ttyS", 4) && !strncmp(nl - 7, " serial", 7))
            serial = true;
        line = nl + 1;
    }
    KTEST_EXPECT_TRUE(t, serial);
}

// The empty entry ends the case list.
const struct ktest_case proc_pid_cases[] = {
    KTEST_CASE(self_links_name_the_reader),
    KTEST_CASE(root_numbers_follow_the_rules),
    KTEST_CASE(root_lists_self_and_processes),
    KTEST_CASE(process_directory_holds_its_rows),
    KTEST_CASE(status_files_describe_the_thread),
    KTEST_CASE(fd_links_follow_the_table),
    KTEST_CASE(tty_drivers_lists_fixed_devices_then_drivers),
    {},
};

} // namespace

// The suite has an init but no exit.
KTEST_SUITE_FULL(proc_pid, proc_pid_cases, pid_suite_init, nullptr);
