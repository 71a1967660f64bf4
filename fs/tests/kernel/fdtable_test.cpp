// Descriptor tables and open-file records: growth, reservation, dup and
// close rules, close-on-exec, the fork copy, the order of the last release
// and the system-wide limit.
#include <karvo/capability.h>
#include <karvo/fcntl.h>
#include <karvo/kthread.h>
#include <karvo/completion.h>
#include "files_fixture.h"
#include "../../file_internal.h"

using namespace files_fixture;

// Not a system call: maps the highest number wanted to the slot count a new table gets.
extern "C" unsigned int fdtable_size_for(unsigned int nr);

namespace {

// Slots of the table now installed; the value changes whenever the table is replaced by a larger
// one.
unsigned max_fds(void) { return files_fdtable(current->files)->max_fds; }

void table_grows_at_33_256_and_1000(struct ktest *t)
{
    make_file(t, "f", "x", 1);
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_EQ(t, fd, 0L);
    // The fixture's empty table gave the open number 0, and a fresh table has 32 slots.
    KTEST_EXPECT_EQ(t, max_fds(), 32u);
    // Descriptors 1..31 fit the inline table; the 33rd needs 256 slots.
    for (long i = 1; i < 32; i++)
        KTEST_ASSERT_EQ(t, sys_dup(0), i);
    KTEST_EXPECT_EQ(t, max_fds(), 32u);
    KTEST_ASSERT_EQ(t, sys_dup(0), 32L);
    KTEST_EXPECT_EQ(t, max_fds(), 256u);
    KTEST_ASSERT_EQ(t, sys_dup2(0, 255), 255L);
    KTEST_EXPECT_EQ(t, max_fds(), 256u);
    // 256 is one past the 256 slots, so the next size is 512; 1000 then needs 1024.
    KTEST_ASSERT_EQ(t, sys_dup2(0, 256), 256L);
    KTEST_EXPECT_EQ(t, max_fds(), 512u);
    KTEST_ASSERT_EQ(t, sys_dup2(0, 1000), 1000L);
    KTEST_EXPECT_EQ(t, max_fds(), 1024u);
    // The files moved with the growth: every number still reads the file.
    char c = 0;
    KTEST_EXPECT_EQ(t, sys_pread64(32, &c, 1, 0, 0, 0), 1L);
    KTEST_EXPECT_EQ(t, c, 'x');
    KTEST_EXPECT_EQ(t, sys_pread64(1000, &c, 1, 0, 0, 0), 1L);
    // The soft limit of 1024 stops dup2 at 1024.
    KTEST_EXPECT_EQ(t, sys_dup2(0, 1024), (long)-EBADF);

    // Each expected size is the smallest power of two above nr and never under 256: 255 gives 256,
    // 256 gives 512, 5000 gives 8192.
    static const struct {
        unsigned nr, slots;
    } sizes[] = { { 0, 256 }, { 255, 256 }, { 256, 512 }, { 511, 512 }, { 512, 1024 }, { 1023, 1024 },
                  { 1024, 2048 }, { 2047, 2048 }, { 5000, 8192 } };
    for (const auto &s : sizes)
        KTEST_EXPECT_EQ(t, fdtable_size_for(s.nr), s.slots);
}

void nr_open_caps_the_table(struct ktest *t)
{
    // The limit is global, so it is put back at the end of the case.
    unsigned saved = sysctl_nr_open;
    sysctl_nr_open = 100;
    // With nr_open at 100 even 99 gets only 128 slots, below the usual minimum of 256.
    KTEST_EXPECT_EQ(t, fdtable_size_for(99), 128u);
    make_file(t, "f", "", 0);
    KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY, 0), 0L);
    // No table may reach descriptor 100: EMFILE, shown by dup2 as EBADF.
    KTEST_EXPECT_EQ(t, sys_dup2(0, 100), (long)-EBADF);
    // The allocator called directly shows the EMFILE, and the failed attempts leave the table at
    // its 32 slots.
    KTEST_EXPECT_EQ(t, __alloc_fd(current->files, 100, 1024, 0), -EMFILE);
    KTEST_EXPECT_EQ(t, max_fds(), 32u);
    // 99 fits, in a table cut to nr_open rounded up to whole words.
    KTEST_EXPECT_EQ(t, sys_dup2(0, 99), 99L);
    KTEST_EXPECT_EQ(t, max_fds(), 128u);
    sysctl_nr_open = saved;
}

void dup_rules(struct ktest *t)
{
    make_file(t, "f", "", 0);
    // Only 0 is open at first, so 3, 7 and 9 are closed numbers.
    KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY, 0), 0L);
    static const struct {
        unsigned oldfd, newfd;
        int flags;
        bool dup2;
        long want;
    } cases[] = {
        { 0, 0, 0, true, 0 },                  // same open number: itself
        { 7, 7, 0, true, -EBADF },             // same closed number
        { 0, 0, 0, false, -EINVAL },           // dup3 onto itself
        { 0, 3, 1, false, -EINVAL },           // a flag other than O_CLOEXEC
        { 9, 3, 0, false, -EBADF },            // old not open
        { 0, 5000, 0, false, -EBADF },         // beyond the soft limit
        { 0, 4, O_CLOEXEC, false, 4 },
        { 0, 6, 0, true, 6 },
    };
    // The cases run in order on one table; the last two leave 4 and 6 open for the checks after
    // the loop.
    for (const auto &c : cases) {
        long got = c.dup2 ? sys_dup2(c.oldfd, c.newfd) : SyS_dup3(c.oldfd, c.newfd, c.flags);
        KTEST_EXPECT_EQ(t, got, c.want);
    }
    // Only the dup3 with O_CLOEXEC marked its new number.
    KTEST_EXPECT_TRUE(t, get_close_on_exec(4));
    KTEST_EXPECT_FALSE(t, get_close_on_exec(6));
    // dup clears close-on-exec.
    KTEST_EXPECT_EQ(t, sys_dup(4), 1L);
    KTEST_EXPECT_FALSE(t, get_close_on_exec(1));
    KTEST_EXPECT_EQ(t, SyS_close(9), (long)-EBADF);
}

void dup2_onto_reserved_is_busy(struct ktest *t)
{
    make_file(t, "f", "a", 1);
    make_file(t, "g", "b", 1);
    KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY, 0), 0L);
    KTEST_ASSERT_EQ(t, SyS_open("g", O_RDONLY, 0), 1L);
    // An open in progress holds number 2 with no file in it yet.
    int reserved = get_unused_fd_flags(0);
    KTEST_ASSERT_EQ(t, reserved, 2);
    // The reserved slot has no file to replace, so dup2 reports EBUSY; once put_unused_fd frees
    // number 2 the same call succeeds.
    KTEST_EXPECT_EQ(t, sys_dup2(0, 2), (long)-EBUSY);
    put_unused_fd(2);
    KTEST_EXPECT_EQ(t, sys_dup2(0, 2), 2L);
    // Onto an installed descriptor: the old file goes, the new is in place.
    KTEST_EXPECT_EQ(t, sys_dup2(0, 1), 1L);
    char c = 0;
    // Reading 'a' shows number 1 now refers to f, not g.
    KTEST_EXPECT_EQ(t, sys_pread64(1, &c, 1, 0, 0, 0), 1L);
    KTEST_EXPECT_EQ(t, c, 'a');
}

void lowest_free_number_comes_back(struct ktest *t)
{
    make_file(t, "f", "", 0);
    for (long i = 0; i < 10; i++)
        KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY, 0), i);
    // next_fd is the allocation hint; after ten opens it sits just past 9.
    KTEST_EXPECT_EQ(t, current->files->next_fd, 10u);
    KTEST_EXPECT_EQ(t, SyS_close(5), 0L);
    // Closing 5 lowers the hint, so the next open refills 5 and the one after goes to 10.
    KTEST_EXPECT_EQ(t, SyS_open("f", O_RDONLY, 0), 5L);
    KTEST_EXPECT_EQ(t, SyS_open("f", O_RDONLY, 0), 10L);
    // A start above next_fd leaves the hint alone.
    KTEST_EXPECT_EQ(t, SyS_close(3), 0L);
    // The start of 20 is honoured even with 3 free below it, and the open after that still finds
    // 3.
    int fd = __alloc_fd(current->files, 20, 1024, 0);
    KTEST_EXPECT_EQ(t, fd, 20);
    put_unused_fd(20);
    KTEST_EXPECT_EQ(t, SyS_open("f", O_RDONLY, 0), 3L);
}

// Marks come from open and dup3 and are then flipped by set_close_on_exec, so the pass must follow
// the current bits: 0 and 41 close, 1 and 40 stay.
void close_on_exec_pass(struct ktest *t)
{
    make_file(t, "f", "", 0);
    KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY | O_CLOEXEC, 0), 0L);
    KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY, 0), 1L);
    KTEST_ASSERT_EQ(t, SyS_dup3(1, 40, O_CLOEXEC), 40L);
    KTEST_ASSERT_EQ(t, SyS_dup3(1, 41, 0), 41L);
    set_close_on_exec(41, 1);
    set_close_on_exec(40, 0);
    do_close_on_exec(current->files);
    struct fdtable *fdt = files_fdtable(current->files);
    KTEST_EXPECT_TRUE(t, fdt->fd[0] == nullptr);
    KTEST_EXPECT_TRUE(t, fdt->fd[1] != nullptr);
    KTEST_EXPECT_TRUE(t, fdt->fd[40] != nullptr);
    KTEST_EXPECT_TRUE(t, fdt->fd[41] == nullptr);
    // The pass clears the open bits as well as the slots.
    KTEST_EXPECT_FALSE(t, fd_is_open(0, fdt));
    KTEST_EXPECT_FALSE(t, fd_is_open(41, fdt));
    KTEST_EXPECT_EQ(t, fdt->close_on_exec[1], 0ul);
    // The freed 0 is the lowest number again.
    KTEST_EXPECT_EQ(t, SyS_open("f", O_RDONLY, 0), 0L);
}

void fork_copy_frees_reserved_numbers(struct ktest *t)
{
    make_file(t, "f", "", 0);
    KTEST_ASSERT_EQ(t, SyS_open("f", O_RDONLY, 0), 0L);
    KTEST_ASSERT_EQ(t, get_unused_fd_flags(0), 1); // a sibling's open in progress
    // Number 70 needs a 256-slot table and carries a close-on-exec mark for the copy to keep.
    KTEST_ASSERT_EQ(t, SyS_dup3(0, 70, O_CLOEXEC), 70L);
    struct file *f0 = files_fdtable(current->files)->fd[0];
    long before = atomic_read(&f0->f_count);
    int err = 0;
    // Copies the table as a fork would; on failure it returns null with the code in err.
    struct files_struct *child = dup_fd(current->files, &err);
    KTEST_ASSERT_TRUE(t, child != nullptr);
    struct fdtable *cfdt = files_fdtable(child);
    KTEST_EXPECT_EQ(t, cfdt->max_fds, 256u);
    KTEST_EXPECT_TRUE(t, cfdt->fd[0] == f0);
    KTEST_EXPECT_TRUE(t, cfdt->fd[70] == f0);
    // Reserved number 1 holds no file, so the copy leaves it free.
    KTEST_EXPECT_FALSE(t, fd_is_open(1, cfdt));
    KTEST_EXPECT_TRUE(t, test_bit(70, cfdt->close_on_exec));
    // One new reference for each of the two slots that hold f0.
    KTEST_EXPECT_EQ(t, (long)atomic_read(&f0->f_count), before + 2);
    KTEST_EXPECT_EQ(t, __alloc_fd(child, 0, 1024, 0), 1);
    put_files_struct(child);
    // The flush runs any release the drop queued before the count is compared.
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, (long)atomic_read(&f0->f_count), before);
    // Gives back the parent's reservation of 1.
    put_unused_fd(1);
}

// The release side: which operations the last reference reaches, in order.
struct rel_log {
    // Call letters in order: f for flush, a for fasync, r for release; no case logs more than
    // five.
    char order[8];
    int n;
    // Arguments of the last fasync call.
    int fasync_fd, fasync_on;
    // What rel_flush returns, set by a case before its close.
    int flush_result;
} rlog;

int rel_fasync(int fd, struct file *, int on)
{
    rlog.order[rlog.n++] = 'a';
    rlog.fasync_fd = fd;
    rlog.fasync_on = on;
    return 0;
}
int rel_release(struct inode *, struct file *)
{
    rlog.order[rlog.n++] = 'r';
    return 0;
}
int rel_flush(struct file *, void *)
{
    rlog.order[rlog.n++] = 'f';
    return rlog.flush_result;
}
// No read or write: the cases only open, close and release.
const struct file_operations rel_ops = {
    .release = rel_release,
    .flush = rel_flush,
    .fasync = rel_fasync,
};

// Opens f through the filesystem's open and then swaps in ops, so the ops' own open never runs;
// the file holds one reference and sits in no table.
struct file *open_with(struct ktest *t, const struct file_operations *ops)
{
    struct file *f = filp_open("f", O_RDWR, 0);
    if (IS_ERR(f))
        return f;
    // The case's own operations, as a driver's open would set them.
    f->f_op = ops;
    (void)t;
    return f;
}

void last_release_order_and_deferral(struct ktest *t)
{
    make_file(t, "f", "", 0);
    rlog = {};
    struct file *f = open_with(t, &rel_ops);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    // FASYNC set by hand makes the last release call fasync as well.
    f->f_flags |= FASYNC;
    unsigned long deferred = fput_deferred_count;
    // Reserve then install, putting the file in the table without an open system call.
    int fd = get_unused_fd_flags(0);
    fd_install((unsigned)fd, f);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    // A kernel thread never runs the release inline.
    KTEST_EXPECT_EQ(t, rlog.n, 1);
    KTEST_EXPECT_EQ(t, fput_deferred_count, deferred + 1);
    // Running the queue completes the release: flush at close, then fasync, then release.
    flush_delayed_fput();
    KTEST_ASSERT_EQ(t, rlog.n, 3);
    KTEST_EXPECT_EQ(t, rlog.order[0], 'f');
    KTEST_EXPECT_EQ(t, rlog.order[1], 'a');
    KTEST_EXPECT_EQ(t, rlog.order[2], 'r');
    // fasync gets -1 as the number and 0 for off.
    KTEST_EXPECT_EQ(t, rlog.fasync_fd, -1);
    KTEST_EXPECT_EQ(t, rlog.fasync_on, 0);
}

void close_reports_flush_but_always_closes(struct ktest *t)
{
    make_file(t, "f", "", 0);
    static const struct {
        int flush_result;
        long want;
    } cases[] = { { 0, 0 }, { -EIO, -EIO }, { -ERESTARTSYS, -EINTR }, { -ERESTARTNOHAND, -EINTR },
                  { -ERESTARTNOINTR, -EINTR }, { -ERESTART_RESTARTBLOCK, -EINTR } };
    for (const auto &c : cases) {
        rlog = {};
        rlog.flush_result = c.flush_result;
        struct file *f = open_with(t, &rel_ops);
        KTEST_ASSERT_FALSE(t, IS_ERR(f));
        int fd = get_unused_fd_flags(0);
        fd_install((unsigned)fd, f);
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), c.want);
        KTEST_EXPECT_TRUE(t, files_fdtable(current->files)->fd[fd] == nullptr);
        flush_delayed_fput();
        // Two entries, flush and release, since FASYNC is not set here.
        KTEST_EXPECT_EQ(t, rlog.n, 2);
    }
}

void many_deferred_releases_run_once_each(struct ktest *t)
{
    make_file(t, "f", "", 0);
    rlog = {};
    struct file *files[5];
    for (auto &f : files) {
        f = open_with(t, &rel_ops);
        KTEST_ASSERT_FALSE(t, IS_ERR(f));
    }
    // Dropping the only reference of each file queues its release; none runs yet.
    for (auto *f : files)
        fput(f);
    KTEST_EXPECT_EQ(t, rlog.n, 0);
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, rlog.n, 5);
    // A second flush finds the queue empty, so no release runs twice.
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, rlog.n, 5);
}

void file_limit_spares_the_administrator(struct ktest *t)
{
    unsigned long saved = files_stat.max_files;
    // A limit of 0 is reached whatever the per-CPU counts hold.
    files_stat.max_files = 0;
    struct cred *c = prepare_creds();
    KTEST_ASSERT_TRUE(t, c != nullptr);
    // With no capabilities the limit applies and the allocation fails with ENFILE.
    c->cap_effective = CAP_EMPTY_SET;
    const struct cred *old = override_creds(c);
    struct file *f = get_empty_filp();
    KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENFILE);
    revert_creds(old);
    put_cred(c);
    // Under the thread's own credentials the same zero limit is expected to be passed over.
    f = get_empty_filp();
    KTEST_EXPECT_FALSE(t, IS_ERR(f));
    if (!IS_ERR(f))
        put_filp(f);
    files_stat.max_files = saved;
}

void max_files_sizing(struct ktest *t)
{
    static const struct {
        unsigned long total;
        long free;
        unsigned long want;
    } cases[] = {
        { 16384, 16384 - 2560, 8192 },          // 64 MiB, 10 MiB used: 5017, raised
        { 262144, 262144 - 2560, 103321 },      // 1 GiB, 10 MiB used
        { 262144, -5, 8192 },                   // a negative free count reads as 0
        { 262144, 262144, 104857 },             // nothing used
    };
    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, files_maxfiles_compute(c.total, c.free), c.want);
    // 8192 is the least any row expects, and the running system's limit is held to the same floor.
    KTEST_EXPECT_GE(t, get_max_files(), 8192ul);
}

const struct ktest_case fdtable_cases[] = {
    KTEST_CASE(table_grows_at_33_256_and_1000),
    KTEST_CASE(nr_open_caps_the_table),
    KTEST_CASE(dup_rules),
    KTEST_CASE(dup2_onto_reserved_is_busy),
    KTEST_CASE(lowest_free_number_comes_back),
    KTEST_CASE(close_on_exec_pass),
    KTEST_CASE(fork_copy_frees_reserved_numbers),
    KTEST_CASE(last_release_order_and_deferral),
    KTEST_CASE(close_reports_flush_but_always_closes),
    KTEST_CASE(many_deferred_releases_run_once_each),
    KTEST_CASE(file_limit_spares_the_administrator),
    KTEST_CASE(max_files_sizing),
    {},
};

} // namespace

// Same fixture as the fcntl suite, so each case starts with an empty table.
KTEST_SUITE_FULL(fdtable, fdtable_cases, fixture_init, fixture_exit);
