// Proc inside the booted kernel, read through the internal mount of the
// initial PID namespace: the entry tree's order, name checks and removal
// while files are open or providers run; the sysctl tree's checks,
// permissions, handlers and poll; the mount options.
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/delay.h>
#include <karvo/init.h>
#include <karvo/mm.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/jiffies.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include <karvo/sysinfo.h>
#include <karvo/utsname.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include "../../../kernel/printk/internal.h"
#include "../internal.h"
#include "proc_fixture.h"

namespace {

using namespace proc_test;

// Where the log stood before a step, to look for the step's messages.
struct log_mark {
    // seq is the sequence number of the next record to be logged, and idx is where that record
    // will sit in the buffer.
    u64 seq;
    u32 idx;
};

log_mark mark_log()
{
    unsigned long flags;
    // Both values are read under the lock so they describe the same point in the log.
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    log_mark m = { log_next_seq, log_next_idx };
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return m;
}

// Whether the records since `m`, joined, contain `text`.
bool log_has(const log_mark &m, const char *text)
{
    // The static buffer is shared by every call. Records that do not fit are skipped, but the walk
    // still advances through them.
    static char joined[4096];
    size_t len = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    // When the mark's record has already been overwritten, nothing is joined and the search finds
    // nothing.
    if (log_first_seq <= m.seq) {
        u32 idx = m.idx;
        for (u64 seq = m.seq; seq < log_next_seq; seq++) {
            struct log_record *r = log_from_idx(idx);
            size_t n = r->text_size;
            if (len + n + 1 < sizeof(joined)) {
                memcpy(joined + len, log_text(r), n);
                len += n;
                // A newline is appended after each record, so text made of several lines can match
                // across records.
                joined[len++] = '\n';
            }
            idx = log_next(idx);
        }
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    joined[len] = '\0';
    return strstr(joined, text) != nullptr;
}

struct vfsmount *proc_mnt() { return init_pid_ns.proc_internal_mount; }

int proc_suite_init(struct ktest *t)
{
    // Both paths return 0, so a missing mount only marks the suite skipped.
    if (IS_ERR_OR_NULL(proc_mnt())) {
        ktest_skip(t, "proc has no internal mount in this image");
        return 0;
    }
    return 0;
}

bool skipped(struct ktest *t) { return t->status == KTEST_SKIP; }

// Opens a path below the proc mount; an error pointer when it fails.
struct file *proc_open(const char *name, unsigned flags)
{
    // Works like the per-process suite's opener: the final link is followed, and a file whose open
    // failed goes back through put_filp.
    struct path p;
    int err = vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), name, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_flags = flags;
    f->f_mode = (flags & O_ACCMODE) == O_RDONLY ? FMODE_READ
                : (flags & O_ACCMODE) == O_WRONLY ? FMODE_WRITE
                                                   : FMODE_READ | FMODE_WRITE;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

// Makes a single call to the read handler at the caller's position, which the handler advances.
// The kernel_ds scope lets it copy into a kernel buffer.
ssize_t read_at(struct file *f, char *buf, size_t len, loff_t *pos)
{
    kernel_ds ds;
    return f->f_op->read(f, buf, len, pos);
}

ssize_t write_at(struct file *f, const char *buf, size_t len, loff_t *pos)
{
    kernel_ds ds;
    return f->f_op->write(f, buf, len, pos);
}

// Reads the whole file from position 0 into buf, NUL-terminated.
ssize_t read_all(const char *name, char *buf, size_t size)
{
    // Loops until the file ends, fails, or fills size - 1 bytes. The file is closed before the
    // result is returned, so its release has already run.
    struct file *f = proc_open(name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t n;
    while (got + 1 < size && (n = read_at(f, buf + got, size - 1 - got, &pos)) > 0)
        got += (size_t)n;
    buf[got] = '\0';
    close_file(f);
    return n < 0 ? n : (ssize_t)got;
}

ssize_t write_text(const char *name, const char *text)
{
    struct file *f = proc_open(name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    // Makes one write of the text at position 0, without the terminator.
    ssize_t n = write_at(f, text, strlen(text), &pos);
    close_file(f);
    return n;
}

// Collects a directory listing as "name name ...".
struct listing {
    // Names are joined by single blanks, with no blank at either end, as in ". .. b".
    struct dir_context ctx;
    char text[512];
    size_t len;
};

bool collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    listing *l = container_of(ctx, listing, ctx);
    // When the next name does not fit, this stops the walk, and the listing is cut short without
    // an error.
    if (l->len + (size_t)len + 2 >= sizeof(l->text))
        return false;
    // Only names after the first get a separating blank.
    if (l->len)
        l->text[l->len++] = ' ';
    memcpy(l->text + l->len, name, (size_t)len);
    l->len += (size_t)len;
    l->text[l->len] = '\0';
    return true;
}

int list_dir(const char *name, listing *l)
{
    l->ctx.actor = collect;
    l->ctx.pos = 0;
    l->len = 0;
    l->text[0] = '\0';
    struct file *f = proc_open(name, O_RDONLY | O_DIRECTORY);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    // A positive return is reported as 0.
    int err = f->f_op->iterate_shared(f, &l->ctx);
    close_file(f);
    return err < 0 ? err : 0;
}

// ---- the entry tree ----

void listing_follows_length_then_bytes(struct ktest *t)
{
    if (skipped(t))
        return;
    struct proc_dir_entry *dir = proc_mkdir("ktest_order", nullptr);
    KTEST_ASSERT_TRUE(t, dir != nullptr);
    // The entries are listed but never opened, so empty operations are enough.
    static const struct file_operations none = {};
    static const char *const names[] = { "zz", "b", "aaa", "ab" };
    for (const char *n : names)
        KTEST_ASSERT_TRUE(t, proc_create(n, 0444, dir, &none) != nullptr);
    listing l;
    KTEST_EXPECT_EQ(t, list_dir("ktest_order", &l), 0);
    // The names were created as "zz", "b", "aaa", "ab". The listing sorts shorter names first and
    // then by bytes: "b" (1 byte), then "ab" and "zz" (2 bytes), then "aaa" (3 bytes).
    KTEST_EXPECT_STREQ(t, l.text, ". .. b ab zz aaa");
    // A listing resumed in the middle goes on with the next name.
    struct file *f = proc_open("ktest_order", O_RDONLY | O_DIRECTORY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    l.ctx.actor = collect;
    // The expected "zz aaa" shows that position 4 skips ".", "..", "b" and "ab".
    l.ctx.pos = 4;
    l.len = 0;
    KTEST_EXPECT_EQ(t, f->f_op->iterate_shared(f, &l.ctx), 1);
    KTEST_EXPECT_STREQ(t, l.text, "zz aaa");
    close_file(f);
    KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_order", nullptr), 0);
}

void creation_checks_names(struct ktest *t)
{
    if (skipped(t))
        return;
    static const struct file_operations none = {};
    struct proc_dir_entry *sub = proc_mkdir("ktest_names", nullptr);
    KTEST_ASSERT_TRUE(t, sub != nullptr);
    struct {
        const char *name;
        struct proc_dir_entry *parent;
        bool made;
        const char *message;
    } cases[] = {
        { "42", nullptr, false, "create '/proc/42' by hand" },
        { "0", nullptr, false, "create '/proc/0' by hand" },
        { "4294967279", nullptr, false, "create '/proc/4294967279' by hand" },
        { "4294967295", nullptr, true, nullptr },
        { "042", nullptr, true, nullptr },
        { "4x", nullptr, true, nullptr },
        { "42", sub, true, nullptr },
        { "missing/leaf", nullptr, false, "name 'missing/leaf'" },
        { "ktest_names/", nullptr, false, "name len 0" },
        { "ktest_names", nullptr, false, "proc_dir_entry '/proc/ktest_names' already registered" },
    };
    for (auto &c : cases) {
        // The mark is taken per case, so the warning must come from this creation and not from an
        // earlier one.
        log_mark m = mark_log();
        struct proc_dir_entry *e = proc_create(c.name, 0444, c.parent, &none);
        if ((e != nullptr) != c.made) {
            KTEST_FAIL(t, "creation of");
            ktest_log_str(t, c.name);
        }
        if (c.message && !log_has(m, c.message)) {
            KTEST_FAIL(t, "no warning for");
            ktest_log_str(t, c.name);
        }
        // Each created entry is removed at once, so the next case starts from a clean tree.
        if (e)
            proc_remove(e);
    }
    char long_name[300];
    // A 256-byte name is refused and the warning gives its length.
    memset(long_name, 'x', 256);
    long_name[256] = '\0';
    log_mark m = mark_log();
    KTEST_EXPECT_TRUE(t, proc_create(long_name, 0444, nullptr, &none) == nullptr);
    KTEST_EXPECT_TRUE(t, log_has(m, "name len 256"));
    // Subdirectories raise the parent's link count, and their removal
    // lowers it again.
    u32 links = sub->link_count;
    struct proc_dir_entry *d = proc_mkdir("ktest_names/d", nullptr);
    KTEST_ASSERT_TRUE(t, d != nullptr);
    KTEST_EXPECT_EQ(t, sub->link_count, links + 1);
    remove_proc_entry("d", sub);
    KTEST_EXPECT_EQ(t, sub->link_count, links);
    m = mark_log();
    remove_proc_entry("not_there", sub);
    KTEST_EXPECT_TRUE(t, log_has(m, "name 'not_there'"));
    // Removing a missing name warns when removed as one entry, and returns -ENOENT when removed as
    // a subtree.
    KTEST_EXPECT_EQ(t, remove_proc_subtree("not_there", sub), -ENOENT);
    proc_remove(sub);
}

void subtree_removal_takes_everything(struct ktest *t)
{
    if (skipped(t))
        return;
    static const struct file_operations none = {};
    struct proc_dir_entry *top = proc_mkdir("ktest_tree", nullptr);
    KTEST_ASSERT_TRUE(t, top != nullptr);
    // "a/b" and "a/b/f" are made by paths relative to top, so each needs the earlier parts to
    // exist first.
    KTEST_ASSERT_TRUE(t, proc_mkdir("a", top) && proc_mkdir("a/b", top) && proc_create("a/b/f", 0, top, &none));
    KTEST_ASSERT_TRUE(t, proc_symlink("l", top, "a/b/f") != nullptr);
    // The one-entry removal of a non-empty directory warns and leaves its
    // children in place (unreachable); the subtree removal takes them all.
    struct proc_dir_entry *leaky = proc_mkdir("ktest_leak", nullptr);
    KTEST_ASSERT_TRUE(t, leaky && proc_create("child", 0, leaky, &none));
    // The root's link count is sampled before both removals, so each can be measured against it.
    u32 root_links = proc_root.link_count;
    log_mark m = mark_log();
    remove_proc_entry("ktest_leak", nullptr);
    KTEST_EXPECT_TRUE(t, log_has(m, "removing non-empty directory '/proc/ktest_leak', leaking at least 'child'"));
    // Removing the non-empty directory still drops the root's count by one. The warning names the
    // first leaked child.
    KTEST_EXPECT_EQ(t, proc_root.link_count, root_links - 1);
    KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_tree", nullptr), 0);
    // The subtree removal drops the root's count once more, for ktest_tree.
    KTEST_EXPECT_EQ(t, proc_root.link_count, root_links - 2);
    listing l;
    KTEST_EXPECT_EQ(t, list_dir("ktest_tree", &l), -ENOENT);
}

// A provider that counts its calls and can hold a read inside itself.
struct provider_state {
    // The counters are raised by the three handlers. hold makes a read signal entered and then
    // block until leave is completed.
    int opens, releases, reads;
    struct completion entered, leave;
    bool hold;
};
// One shared instance holds the state. Each case resets it with ps = {}, so the completions must
// be initialized again before a read can block on them.
provider_state ps;

int prov_open(struct inode *, struct file *)
{
    ps.opens++;
    return 0;
}
int prov_release(struct inode *, struct file *)
{
    ps.releases++;
    return 0;
}
ssize_t prov_read(struct file *, char __user *, size_t len, loff_t *)
{
    ps.reads++;
    if (ps.hold) {
        complete(&ps.entered);
        wait_for_completion(&ps.leave);
    }
    // The read reports len bytes without writing anything into the buffer.
    return (ssize_t)len;
}

const struct file_operations prov_fops = {
    .read = prov_read,
    .open = prov_open,
    .release = prov_release,
};

void removed_file_gives_removed_results(struct ktest *t)
{
    if (skipped(t))
        return;
    // The counters start from zero so the counts below reflect only this case.
    ps = {};
    struct proc_dir_entry *e = proc_create("ktest_gone", 0444, nullptr, &prov_fops);
    KTEST_ASSERT_TRUE(t, e != nullptr);
    struct file *f1 = proc_open("ktest_gone", O_RDONLY);
    struct file *f2 = proc_open("ktest_gone", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f1) || IS_ERR(f2));
    char buf[8];
    loff_t pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f1, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    // The entry has no poll handler, and this is the value expected from it. The same value is
    // expected again after removal.
    KTEST_EXPECT_EQ(t, (int)f1->f_op->poll(f1, nullptr), 0x45);
    // One file closed before the removal, one left open across it.
    close_file(f2);
    KTEST_EXPECT_EQ(t, ps.releases, 1);
    // Removal runs the release for f1, which is still open, so the count reaches 2 before f1 is
    // closed.
    proc_remove(e);
    KTEST_EXPECT_EQ(t, ps.releases, 2);
    // After removal, every operation on the open file returns a fixed result and never reaches the
    // provider.
    KTEST_EXPECT_EQ(t, read_at(f1, buf, sizeof(buf), &pos), (ssize_t)-EIO);
    KTEST_EXPECT_EQ(t, write_at(f1, buf, 1, &pos), (ssize_t)-EIO);
    KTEST_EXPECT_EQ(t, f1->f_op->llseek(f1, 0, 0), (loff_t)-EINVAL);
    KTEST_EXPECT_EQ(t, (int)f1->f_op->poll(f1, nullptr), 0x45);
    KTEST_EXPECT_EQ(t, f1->f_op->unlocked_ioctl(f1, 0, 0), -ENOTTY);
    KTEST_EXPECT_EQ(t, f1->f_op->mmap(f1, nullptr), -EIO);
    KTEST_EXPECT_EQ(t, (long)f1->f_op->get_unmapped_area(f1, 0, 4096, 0, 0), (long)-EIO);
    // The release already ran for this file: closing it now calls nothing.
    close_file(f1);
    KTEST_EXPECT_EQ(t, ps.releases, 2);
    // Two opens are counted, and the removed entry can no longer be looked up.
    KTEST_EXPECT_EQ(t, ps.opens, 2);
    struct file *f3 = proc_open("ktest_gone", O_RDONLY);
    KTEST_EXPECT_EQ(t, PTR_ERR(f3), (long)-ENOENT);
}

// Runs in its own thread so that it can block inside prov_read while the test goes on.
int hold_reader(void *arg)
{
    struct file *f = (struct file *)arg;
    char buf[4];
    loff_t pos = 0;
    read_at(f, buf, sizeof(buf), &pos);
    return 0;
}

struct remover_state {
    struct proc_dir_entry *e;
    struct completion done;
};

// Completes done only after proc_remove returns, so done shows when the removal has finished.
int remover(void *arg)
{
    auto *r = (remover_state *)arg;
    proc_remove(r->e);
    complete(&r->done);
    return 0;
}

void removal_waits_for_a_running_read(struct ktest *t)
{
    if (skipped(t))
        return;
    ps = {};
    init_completion(&ps.entered);
    init_completion(&ps.leave);
    ps.hold = true;
    struct proc_dir_entry *e = proc_create("ktest_busy", 0444, nullptr, &prov_fops);
    KTEST_ASSERT_TRUE(t, e != nullptr);
    struct file *f = proc_open("ktest_busy", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    struct task_struct *reader = kthread_run(hold_reader, f, "ktest_procrd");
    KTEST_ASSERT_FALSE(t, IS_ERR(reader));
    // The remover starts only after the reader is inside prov_read.
    wait_for_completion(&ps.entered);
    static remover_state r;
    r.e = e;
    init_completion(&r.done);
    struct task_struct *rm = kthread_run(remover, &r, "ktest_procrm");
    KTEST_ASSERT_FALSE(t, IS_ERR(rm));
    // After 30 ms the removal must still be waiting, and no release may have run. This shows only
    // that the removal did not finish within that time.
    msleep(30);
    KTEST_EXPECT_FALSE(t, completion_done(&r.done));
    KTEST_EXPECT_EQ(t, ps.releases, 0);
    // Letting the read finish allows the removal to finish, and the removal runs the one release.
    complete(&ps.leave);
    wait_for_completion(&r.done);
    KTEST_EXPECT_EQ(t, ps.releases, 1);
    close_file(f);
    // Closing afterwards adds no second release.
    KTEST_EXPECT_EQ(t, ps.releases, 1);
}

// ---- the sysctl tree ----

int iv[4] = { 7, 4, 1, 7 };
// The values below are shared by every sysctl case, and the cases change them in order, so each
// case starts from what the previous one left.
int mm_val = 1;
int mm_lo = 0, mm_hi = 2;
unsigned long ul_val = 10;
unsigned long ul_lo = 5, ul_hi = 20;
// 8 bytes hold at most 7 characters and the terminator.
char str_val[8] = "abc";
// The value is kept in jiffies and shows in seconds, so it reads as 5.
int jif_val = 5 * HZ;
int ro_val = 3;
unsigned long bits[2];
// The bitmap row's data is the address of this pointer, not of the array. Its max_len is 64, and
// the cases expect bit 60 accepted and bit 64 refused.
unsigned long *bits_ptr = bits;
DEFINE_CTL_TABLE_POLL(poll_rec);
int poll_val;

// Each row ties a name to its data and handler. minmax and ulong also carry bounds, and polled
// carries the poll record. The empty row ends the table.
struct ctl_table test_rows[] = {
    { .name = "vec", .data = iv, .max_len = sizeof(iv), .mode = 0644, .handler = proc_dointvec },
    { .name = "minmax", .data = &mm_val, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec_minmax,
      .lower_bound = &mm_lo, .upper_bound = &mm_hi },
    { .name = "ulong", .data = &ul_val, .max_len = sizeof(long), .mode = 0644, .handler = proc_doulongvec_minmax,
      .lower_bound = &ul_lo, .upper_bound = &ul_hi },
    { .name = "str", .data = str_val, .max_len = sizeof(str_val), .mode = 0644, .handler = proc_dostring },
    { .name = "jif", .data = &jif_val, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec_jiffies },
    { .name = "ro", .data = &ro_val, .max_len = sizeof(int), .mode = 0444, .handler = proc_dointvec },
    { .name = "bits", .data = &bits_ptr, .max_len = 64, .mode = 0644, .handler = proc_do_large_bitmap },
    { .name = "polled", .data = &poll_val, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec,
      .poll = &poll_rec },
    {},
};

struct ctl_table_header *test_header;

int sysctl_suite_init(struct ktest *t)
{
    proc_suite_init(t);
    if (skipped(t))
        return 0;
    // Registered under "ktest/tbl", the rows appear as "sys/ktest/tbl/<name>" below the mount. A
    // failed registration fails the suite's init.
    test_header = register_sysctl("ktest/tbl", test_rows);
    return test_header ? 0 : -1;
}

void sysctl_suite_exit(struct ktest *t)
{
    unregister_sysctl_table(test_header);
    test_header = nullptr;
}

void handlers_parse_and_print(struct ktest *t)
{
    if (skipped(t))
        return;
    struct {
        const char *file;
        // A row with no write only reads the current value.
        const char *write; // nullptr: only read
        ssize_t result;
        const char *reads;
    } cases[] = {
        { "vec", nullptr, 0, "7\t4\t1\t7\n" },
        { "vec", "1 2 3", 5, "1\t2\t3\t7\n" },
        { "vec", "9 8 7 6 5", 8, "9\t8\t7\t6\n" },
        { "vec", "-2147483648", 11, "-2147483648\t8\t7\t6\n" },
        { "vec", "2147483648", -EINVAL, "-2147483648\t8\t7\t6\n" },
        { "vec", "12x", -EINVAL, "-2147483648\t8\t7\t6\n" },
        { "vec", "12\n", 3, "12\t8\t7\t6\n" },
        { "vec", "-", -EINVAL, "12\t8\t7\t6\n" },
        { "vec", "0x10 010", 8, "16\t8\t7\t6\n" },
        { "vec", "123456789012345678901", -EINVAL, "16\t8\t7\t6\n" },
        { "vec", "   ", -EINVAL, "16\t8\t7\t6\n" },
        { "minmax", "5", -EINVAL, "1\n" },
        { "minmax", "-1", -EINVAL, "1\n" },
        { "minmax", "2", 1, "2\n" },
        { "ulong", "30", 2, "10\n" },
        { "ulong", "-7", 2, "10\n" },
        { "ulong", "15", 2, "15\n" },
        { "str", "xyz\nuvw", 7, "xyz\n" },
        { "str", "0123456789", 10, "0123456\n" },
        { "str", "", 0, "0123456\n" },
        { "jif", nullptr, 0, "5\n" },
        { "jif", "7", 1, "7\n" },
        { "jif", "2147484", -EINVAL, "7\n" },
        { "bits", "1,3-5,60", 8, "1,3-5,60\n" },
        { "bits", "64", -EINVAL, "1,3-5,60\n" },
        { "bits", "5-3", -EINVAL, "1,3-5,60\n" },
        { "bits", "\n7", 2, "7\n" },
    };
    char path[64], buf[128];
    for (auto &c : cases) {
        snprintf(path, sizeof(path), "sys/ktest/tbl/%s", c.file);
        if (c.write) {
            ssize_t r = write_text(path, c.write);
            if (r != c.result) {
                KTEST_FAIL(t, "write to");
                ktest_log_str(t, c.file);
                ktest_log_str(t, " of ");
                ktest_log_str(t, c.write);
                ktest_log_str(t, " gave ");
                ktest_log_s64(t, r);
            }
        }
        // The file is read after every row, even after a refused write, to show the value did not
        // change.
        ssize_t n = read_all(path, buf, sizeof(buf));
        if (n < 0 || strcmp(buf, c.reads) != 0) {
            KTEST_FAIL(t, "read of");
            ktest_log_str(t, c.file);
            ktest_log_str(t, " gave ");
            ktest_log_str(t, n < 0 ? "an error" : buf);
        }
    }
    // The "7" written in seconds is stored as 7 * HZ.
    KTEST_EXPECT_EQ(t, jif_val, 7 * HZ);
    KTEST_EXPECT_EQ(t, ul_val, 15ul);
}

void positions_follow_the_strict_rule(struct ktest *t)
{
    if (skipped(t))
        return;
    struct file *f = proc_open("sys/ktest/tbl/vec", O_RDWR);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    char buf[16];
    loff_t pos = 0;
    // A one-byte read gives the first digit; the next read, at a non-zero
    // position, ends the file.
    KTEST_EXPECT_EQ(t, write_at(f, "31 2", 4, &pos), (ssize_t)4);
    KTEST_EXPECT_EQ(t, iv[0], 31);
    KTEST_EXPECT_EQ(t, pos, (loff_t)4);
    // A second write on the same open file is accepted and changes nothing.
    KTEST_EXPECT_EQ(t, write_at(f, "99", 2, &pos), (ssize_t)2);
    KTEST_EXPECT_EQ(t, iv[0], 31);
    pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f, buf, 1, &pos), (ssize_t)1);
    KTEST_EXPECT_EQ(t, buf[0], '3');
    // The one-byte read moved the position to 1, and a read at a non-zero position returns 0.
    KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), &pos), (ssize_t)0);
    close_file(f);
    // A string continues at the position of a later write.
    f = proc_open("sys/ktest/tbl/str", O_RDWR);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    pos = 0;
    // The second write begins at position 2, so "cd" lands after "ab".
    KTEST_EXPECT_EQ(t, write_at(f, "ab", 2, &pos), (ssize_t)2);
    KTEST_EXPECT_EQ(t, write_at(f, "cd", 2, &pos), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, str_val, "abcd");
    close_file(f);
}

void read_only_rows_refuse_everyone(struct ktest *t)
{
    if (skipped(t))
        return;
    // The test runs with effective uid 0, so the refusals below hold even for that user.
    KTEST_ASSERT_EQ(t, (int)current_cred()->euid, 0);
    KTEST_EXPECT_EQ(t, write_text("sys/ktest/tbl/ro", "5"), (ssize_t)-EPERM);
    KTEST_EXPECT_EQ(t, ro_val, 3);
    struct path p;
    KTEST_ASSERT_EQ(t, vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), "sys/ktest/tbl/ro", 0, &p), 0);
    struct inode *ino = p.dentry->d_inode;
    KTEST_EXPECT_EQ(t, inode_permission(ino, PERM_WRITE), -EACCES);
    KTEST_EXPECT_EQ(t, inode_permission(ino, PERM_READ), 0);
    KTEST_EXPECT_EQ(t, inode_permission(ino, PERM_EXEC), -EACCES);
    struct iattr chmod = {};
    chmod.ia_valid = IA_MODE;
    chmod.ia_mode = 0666;
    // A mode change is refused, while a time-only change succeeds and leaves the mode at 0444.
    KTEST_EXPECT_EQ(t, ino->i_op->setattr(p.dentry, &chmod), -EPERM);
    struct iattr touch = {};
    touch.ia_valid = IA_MTIME;
    KTEST_EXPECT_EQ(t, ino->i_op->setattr(p.dentry, &touch), 0);
    struct kstat st;
    KTEST_EXPECT_EQ(t, ino->i_op->getattr(&p, &st, 0, 0), 0);
    KTEST_EXPECT_EQ(t, (unsigned)st.mode, (unsigned)(S_IFREG | 0444));
    path_put(&p);
    listing l;
    KTEST_EXPECT_EQ(t, list_dir("sys/ktest/tbl", &l), 0);
    // sysctl directories list alphabetically, unlike the length-first order of proc entries.
    KTEST_EXPECT_STREQ(t, l.text, ". .. bits jif minmax polled ro str ulong vec");
}

void table_checks_and_duplicates(struct ktest *t)
{
    if (skipped(t))
        return;
    static int v;
    static struct ctl_table bad[] = {
        { .name = "nodata", .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec },
        { .name = "nohandler", .data = &v, .max_len = sizeof(int), .mode = 0644 },
        { .name = "exec", .data = &v, .max_len = sizeof(int), .mode = 0755, .handler = proc_dointvec },
        {},
    };
    // All three bad rows are reported, each with its path and reason, and the whole table is
    // refused.
    log_mark m = mark_log();
    KTEST_EXPECT_TRUE(t, register_sysctl("ktest/bad", bad) == nullptr);
    KTEST_EXPECT_TRUE(t, log_has(m, "sysctl table check failed: ktest/bad/nodata No data"));
    KTEST_EXPECT_TRUE(t, log_has(m, "sysctl table check failed: ktest/bad/nohandler No proc_handler"));
    KTEST_EXPECT_TRUE(t, log_has(m, "sysctl table check failed: ktest/bad/exec bogus .mode 0755"));
    static struct ctl_table dup[] = {
        { .name = "aaa", .data = &v, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec },
        { .name = "vec", .data = &v, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec },
        {},
    };
    m = mark_log();
    // "vec" already exists under ktest/tbl, so the whole table is refused. The unchanged listing
    // shows that "aaa" was not added either.
    KTEST_EXPECT_TRUE(t, register_sysctl("ktest/tbl", dup) == nullptr);
    KTEST_EXPECT_TRUE(t, log_has(m, "sysctl duplicate entry: /ktest/tbl//vec"));
    listing l;
    KTEST_EXPECT_EQ(t, list_dir("sys/ktest/tbl", &l), 0);
    KTEST_EXPECT_STREQ(t, l.text, ". .. bits jif minmax polled ro str ulong vec");
    // Nested tables land in their directories, which go with them.
    static struct ctl_table leaf[] = {
        { .name = "x", .data = &v, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec },
        {},
    };
    static struct ctl_table mid[] = {
        { .name = "y", .data = &v, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec },
        { .name = "deep", .mode = 0555, .child = leaf },
        {},
    };
    static struct ctl_table top[] = { { .name = "ktest_nest", .mode = 0555, .child = mid }, {} };
    // The child tables create the directories ktest_nest and deep, and unregistering the table
    // removes them.
    struct ctl_table_header *h = register_sysctl_table(top);
    KTEST_ASSERT_TRUE(t, h != nullptr);
    v = 11;
    char buf[16];
    KTEST_EXPECT_EQ(t, read_all("sys/ktest_nest/deep/x", buf, sizeof(buf)), (ssize_t)3);
    KTEST_EXPECT_STREQ(t, buf, "11\n");
    KTEST_EXPECT_EQ(t, list_dir("sys/ktest_nest", &l), 0);
    KTEST_EXPECT_STREQ(t, l.text, ". .. deep y");
    unregister_sysctl_table(h);
    KTEST_EXPECT_EQ(t, list_dir("sys/ktest_nest", &l), -ENOENT);
}

void poll_reports_each_change_once(struct ktest *t)
{
    if (skipped(t))
        return;
    struct file *f = proc_open("sys/ktest/tbl/polled", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    // One notify changes the poll result for exactly one call, after which the earlier value
    // returns.
    KTEST_EXPECT_EQ(t, (int)f->f_op->poll(f, nullptr), 0x45);
    proc_sys_poll_notify(&poll_rec);
    KTEST_EXPECT_EQ(t, (int)f->f_op->poll(f, nullptr), 0x4B);
    KTEST_EXPECT_EQ(t, (int)f->f_op->poll(f, nullptr), 0x45);
    close_file(f);
}

void unregistered_rows_fail_open_files(struct ktest *t)
{
    if (skipped(t))
        return;
    static int v = 4;
    static struct ctl_table rows[] = {
        { .name = "gone", .data = &v, .max_len = sizeof(int), .mode = 0644, .handler = proc_dointvec },
        {},
    };
    struct ctl_table_header *h = register_sysctl("ktest_gone_dir", rows);
    KTEST_ASSERT_TRUE(t, h != nullptr);
    struct file *f = proc_open("sys/ktest_gone_dir/gone", O_RDWR);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    // The file is opened before the table is unregistered and stays open after it.
    unregister_sysctl_table(h);
    char buf[8];
    loff_t pos = 0;
    KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf), &pos), (ssize_t)-ENOENT);
    KTEST_EXPECT_EQ(t, write_at(f, "1", 1, &pos), (ssize_t)-ENOENT);
    KTEST_EXPECT_EQ(t, (int)f->f_op->poll(f, nullptr), 0x18);
    close_file(f);
    // The failed write left v at 4, and the directory disappears with its only table.
    KTEST_EXPECT_EQ(t, v, 4);
    listing l;
    KTEST_EXPECT_EQ(t, list_dir("sys/ktest_gone_dir", &l), -ENOENT);
}

// ---- the mounts ----

void mount_options_parse_and_show(struct ktest *t)
{
    if (skipped(t))
        return;
    struct {
        const char *text;
        int ok;
        gid_t gid;
        int hidepid;
        const char *message;
    } cases[] = {
        { "hidepid=2,gid=5", 1, 5, 2, nullptr },
        { "gid=7,,hidepid=1", 1, 7, 1, nullptr },
        { "hidepid=3", 0, 0, 0, "proc: hidepid value must be between 0 and 2." },
        { "foo", 0, 0, 0, "proc: unrecognized mount option \"foo\" or missing value" },
        { "gid", 0, 0, 0, "unrecognized mount option \"gid\"" },
        { "", 1, 0, 0, nullptr },
    };
    // A private namespace receives the parsed options, so the mounted namespace is left alone.
    static struct pid_namespace ns;
    for (auto &c : cases) {
        ns.proc_gid = 0;
        ns.proc_hidepid = 0;
        char text[32];
        // The parser gets a writable copy, and gid and hidepid are reset for each case.
        strlcpy(text, c.text, sizeof(text));
        log_mark m = mark_log();
        int ok = proc_parse_options(text, &ns);
        // The values are checked only when parsing succeeds. On failure only the result and the
        // logged message are checked.
        if (ok != c.ok || (ok && (ns.proc_gid != c.gid || ns.proc_hidepid != c.hidepid)) ||
            (c.message && !log_has(m, c.message))) {
            KTEST_FAIL(t, "options");
            ktest_log_str(t, c.text);
        }
    }
    // The options show back in the mount listing's form.
    struct super_block *sb = proc_mnt()->mnt_sb;
    struct pid_namespace *pns = (struct pid_namespace *)sb->s_fs_info;
    KTEST_EXPECT_TRUE(t, pns == &init_pid_ns);
    gid_t saved_gid = pns->proc_gid;
    int saved_hide = pns->proc_hidepid;
    // Temporary values are set in the mounted namespace so show_options has something to print,
    // and they are restored afterwards.
    pns->proc_gid = 5;
    pns->proc_hidepid = 2;
    char out[64] = {};
    struct seq_file m = {};
    m.buf = out;
    m.size = sizeof(out);
    KTEST_EXPECT_EQ(t, sb->s_op->show_options(&m, sb->s_root), 0);
    // The seq_file writes into out without terminating it, so the terminator is placed at count.
    out[m.count] = '\0';
    KTEST_EXPECT_STREQ(t, out, ",gid=5,hidepid=2");
    pns->proc_gid = saved_gid;
    pns->proc_hidepid = saved_hide;
    // A second mount in the namespace shares the superblock.
    struct vfsmount *again = kern_mount_data(&proc_fs_type, &init_pid_ns);
    KTEST_ASSERT_FALSE(t, IS_ERR(again));
    KTEST_EXPECT_TRUE(t, again->mnt_sb == sb);
    kern_unmount(again);
}

void root_shows_its_skeleton(struct ktest *t)
{
    if (skipped(t))
        return;
    listing l;
    KTEST_EXPECT_EQ(t, list_dir(".", &l), 0);
    char padded[sizeof(l.text) + 2];
    // The blanks on both sides let each lookup match a whole name.
    snprintf(padded, sizeof(padded), " %s ", l.text);
    static const char *const fixed[] = { " fs ", " bus ", " sys ", " driver ", " mounts ", " sysvipc " };
    for (const char *n : fixed) {
        if (!strstr(padded, n)) {
            KTEST_FAIL(t, "root lacks");
            ktest_log_str(t, n);
        }
    }
    KTEST_EXPECT_EQ(t, list_dir("fs/nfsd", &l), 0);
    KTEST_EXPECT_STREQ(t, l.text, ". ..");
    static const struct file_operations none = {};
    log_mark m = mark_log();
    // fs/nfsd is permanently empty, so adding to it fails with a warning.
    KTEST_EXPECT_TRUE(t, proc_create("fs/nfsd/x", 0444, nullptr, &none) == nullptr);
    KTEST_EXPECT_TRUE(t, log_has(m, "attempt to add to permanently empty directory"));
    struct path p;
    KTEST_ASSERT_EQ(t, vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), "mounts", 0, &p), 0);
    KTEST_EXPECT_TRUE(t, S_ISLNK(p.dentry->d_inode->i_mode));
    KTEST_EXPECT_EQ(t, (long)p.dentry->d_inode->i_size, 11l);
    KTEST_EXPECT_GE(t, p.dentry->d_inode->i_ino, 0xF0000000ul);
    path_put(&p);
}

// ---- the system files ----

// Counts the numbers of a line of blank-separated decimals; -1 when a word
// is not a number.
int count_numbers(const char *s, const char *end)
{
    // Blanks are skipped. Each word must be all digits and end at a blank or at end. For example,
    // " 1 22 x" returns -1 and " 1 22" returns 2.
    int n = 0;
    while (s < end) {
        while (s < end && *s == ' ')
            s++;
        if (s == end)
            break;
        const char *w = s;
        while (s < end && *s >= '0' && *s <= '9')
            s++;
        if (s == w || (s < end && *s != ' '))
            return -1;
        n++;
    }
    return n;
}

void system_files_follow_their_formats(struct ktest *t)
{
    if (skipped(t))
        return;
    static char buf[4096];
    // Room for the longest command line the board may be given.
    static char want[COMMAND_LINE_SIZE + 1];
    KTEST_ASSERT_GE(t, read_all("cmdline", buf, sizeof(buf)), (ssize_t)1);
    // The file must be the saved command line followed by a newline.
    snprintf(want, sizeof(want), "%s\n", saved_command_line);
    KTEST_EXPECT_STREQ(t, buf, want);

    KTEST_ASSERT_GE(t, read_all("version", buf, sizeof(buf)), (ssize_t)1);
    // Only the start and end of the version line are fixed, and the text between them can vary.
    snprintf(want, sizeof(want), "%s version %s (", init_utsname()->sysname, init_utsname()->release);
    KTEST_EXPECT_EQ(t, strncmp(buf, want, strlen(want)), 0);
    size_t len = strlen(buf);
    snprintf(want, sizeof(want), ") %s\n", init_utsname()->version);
    KTEST_EXPECT_TRUE(t, len > strlen(want) && strcmp(buf + len - strlen(want), want) == 0);

    // "a.bc d.ef" with two hundredths each.
    KTEST_ASSERT_GE(t, read_all("uptime", buf, sizeof(buf)), (ssize_t)1);
    char *dot1 = strchr(buf, '.'), *sp = strchr(buf, ' ');
    // Both values have two digits after the point. For example, in "12.34 56.78\n" the blank
    // follows the first point by 3, and so does the newline after the second.
    KTEST_EXPECT_TRUE(t, dot1 && sp && sp - dot1 == 3 && buf[strlen(buf) - 1] == '\n');
    KTEST_EXPECT_TRUE(t, sp && strchr(sp, '.') && strchr(sp, '\n') - strchr(sp, '.') == 3);

    KTEST_ASSERT_GE(t, read_all("loadavg", buf, sizeof(buf)), (ssize_t)1);
    char *slash = strchr(buf, '/');
    KTEST_ASSERT_TRUE(t, slash != nullptr);
    // The first load value must be one digit, a point and two digits. The number after '/' must
    // match nr_threads.
    KTEST_EXPECT_EQ(t, buf[4], ' ');
    KTEST_EXPECT_EQ(t, buf[1], '.');
    int threads = 0;
    for (char *q = slash + 1; *q >= '0' && *q <= '9'; q++)
        threads = threads * 10 + (*q - '0');
    KTEST_EXPECT_EQ(t, threads, nr_threads);

    KTEST_ASSERT_GE(t, read_all("meminfo", buf, sizeof(buf)), (ssize_t)1);
    static const char *const labels[] = {
        "MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:", "SwapCached:", "Active:",
        "Inactive:", "Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):",
        "Unevictable:", "Mlocked:", "SwapTotal:", "SwapFree:", "Dirty:", "Writeback:", "AnonPages:",
        "Mapped:", "Shmem:", "Slab:", "SReclaimable:", "SUnreclaim:", "KernelStack:", "PageTables:",
        "NFS_Unstable:", "Bounce:", "WritebackTmp:", "CommitLimit:", "Committed_AS:", "VmallocTotal:",
        "VmallocUsed:", "VmallocChunk:",
    };
    const char *line = buf;
    for (const char *label : labels) {
        const char *nl = strchr(line, '\n');
        // "MemTotal:" padded to 16 columns plus an 8-wide number fills 24 columns, so index 23
        // holds the number's last digit and is never blank. Add " kB" and the line is at least 27
        // long.
        if (!nl || strncmp(line, label, strlen(label)) != 0 || nl - line < 27 ||
            strncmp(nl - 3, " kB", 3) != 0 || line[23] == ' ') {
            KTEST_FAIL(t, "meminfo line");
            ktest_log_str(t, label);
            break;
        }
        line = nl + 1;
    }
    // The labels must be the whole file, in this order.
    KTEST_EXPECT_EQ(t, *line, '\0');
    KTEST_EXPECT_TRUE(t, strstr(buf, "\nVmallocTotal:     509876 kB\n") != nullptr);
    struct sysinfo si;
    si_meminfo(&si);
    // totalram times 4 gives the kB figure the file prints.
    snprintf(want, sizeof(want), "MemTotal:       %8lu kB\n", si.totalram * 4);
    KTEST_EXPECT_EQ(t, strncmp(buf, want, strlen(want)), 0);

    KTEST_ASSERT_GE(t, read_all("stat", buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_EQ(t, strncmp(buf, "cpu  ", 5), 0);
    const char *nl = strchr(buf, '\n');
    // The count starts after "cpu", so the two blanks that follow are skipped.
    KTEST_EXPECT_EQ(t, count_numbers(buf + 3, nl), 10);
    KTEST_EXPECT_EQ(t, strncmp(nl + 1, "cpu0 ", 5), 0);
    static const char *const keys[] = { "\nintr ", "\nctxt ", "\nbtime ", "\nprocesses ", "\nprocs_running ",
                                        "\nprocs_blocked ", "\nsoftirq " };
    for (const char *k : keys) {
        if (!strstr(buf, k)) {
            KTEST_FAIL(t, "stat lacks");
            ktest_log_str(t, k + 1);
        }
    }
    const char *soft = strstr(buf, "\nsoftirq ");
    // 9 is the length of "\nsoftirq ", so the count starts at the first number.
    KTEST_EXPECT_TRUE(t, soft && count_numbers(soft + 9, strchr(soft + 1, '\n')) == 11);

    KTEST_ASSERT_GE(t, read_all("softirqs", buf, sizeof(buf)), (ssize_t)1);
    KTEST_EXPECT_EQ(t, strncmp(buf, "                    CPU0       ", 31), 0);
    KTEST_EXPECT_TRUE(t, strstr(buf, "\n          HI:") != nullptr);
    KTEST_EXPECT_TRUE(t, strstr(buf, "\n         RCU:") != nullptr);
}

// The entry cases run in this order.
const struct ktest_case proc_entry_cases[] = {
    KTEST_CASE(listing_follows_length_then_bytes),
    KTEST_CASE(creation_checks_names),
    KTEST_CASE(subtree_removal_takes_everything),
    KTEST_CASE(removed_file_gives_removed_results),
    KTEST_CASE(removal_waits_for_a_running_read),
    KTEST_CASE(mount_options_parse_and_show),
    KTEST_CASE(root_shows_its_skeleton),
    KTEST_CASE(system_files_follow_their_formats),
    {},
};

// The sysctl cases run in this order and share the row values, so each case's expectations depend
// on the cases before it.
const struct ktest_case proc_sysctl_cases[] = {
    KTEST_CASE(handlers_parse_and_print),
    KTEST_CASE(positions_follow_the_strict_rule),
    KTEST_CASE(read_only_rows_refuse_everyone),
    KTEST_CASE(table_checks_and_duplicates),
    KTEST_CASE(poll_reports_each_change_once),
    KTEST_CASE(unregistered_rows_fail_open_files),
    {},
};

} // namespace

KTEST_SUITE_FULL(proc_entries, proc_entry_cases, proc_suite_init, nullptr);
// The exit unregisters the table that the init registered.
KTEST_SUITE_FULL(proc_sysctl, proc_sysctl_cases, sysctl_suite_init, sysctl_suite_exit);
