// fcntl commands, file owners and the asynchronous-notification lists.
#include <karvo/pid.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
// Declared with C linkage so the C++ cases call the kernel's own entry points; the fasync helpers
// are driven directly on a file, with no descriptor involved.
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
struct fasync_struct;
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
long sigio_band(int reason);
}

namespace {

// Reads the slot straight from the current table without taking a reference, so the pointer is
// only good while the descriptor stays open.
struct file *file_of(long fd) { return files_fdtable(current->files)->fd[fd]; }

void descriptor_and_status_flags(struct ktest *t)
{
    make_file(t, "f", "", 0);
    long fd = SyS_open("f", O_RDWR | O_CLOEXEC, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    // The O_CLOEXEC from the open reads back as 1 through command 1; after command 2 with 0 the
    // same query gives 0.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 1, 0), 1L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 2, 0), 0L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 1, 0), 0L);
    // The fixture's empty table gave the open number 0, so command 0 with 5 returns 5, command
    // 1030 with 5 then skips the used 5 and returns 6, and command 1 on 6 shows its close-on-exec
    // mark.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 0, 5), 5L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 1030, 5), 6L);
    KTEST_EXPECT_EQ(t, sys_fcntl(6, 1, 0), 1L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 0, 5000), (long)-EINVAL); // at or past the limit
    // Only append, non-blocking, direct and no-atime change.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 4, O_APPEND | O_NONBLOCK | O_RDONLY | O_TRUNC), 0L);
    // O_RDONLY is zero and O_TRUNC is not kept, so the read-back is the open's O_RDWR plus the two
    // flags that took.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 3, 0), (long)(O_RDWR | O_APPEND | O_NONBLOCK));
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 4, O_DIRECT), (long)-EINVAL); // no direct I/O here
    // Clears the flags again so the next call asks to turn append on rather than keep it.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 4, 0), 0L);
    // Marks the inode append-only by hand and clears it again at once, since the O_PATH open below
    // uses the same inode.
    file_inode(file_of(fd))->i_flags |= IFL_APPEND;
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 4, O_APPEND), (long)-EPERM);
    file_inode(file_of(fd))->i_flags &= ~IFL_APPEND;
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 9999, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_fcntl(88, 3, 0), (long)-EBADF);
    // The open-description lock commands exist only in the 64-bit call.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 37, 0), (long)-EINVAL);
    // O_PATH: the descriptor commands only.
    long p = SyS_open("f", O_PATH, 0);
    KTEST_ASSERT_GE(t, p, 0L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)p, 3, 0), (long)O_PATH);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)p, 4, O_NONBLOCK), (long)-EBADF);
    KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)p, 24, 1), (long)-EBADF);
}

void owners_and_signals(struct ktest *t)
{
    make_file(t, "f", "", 0);
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    int me = task_tgid_vnr(current);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 23, 0), 0L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 24, (unsigned long)me), 0L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 23, 0), (long)me);
    // The stored owner is the task's pid structure, not the number.
    KTEST_EXPECT_TRUE(t, file_of(fd)->f_owner.pid == task_pid(current));
    // A number without a process clears the owner and still succeeds.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 24, 30000), 0L);
    KTEST_EXPECT_TRUE(t, file_of(fd)->f_owner.pid == nullptr);
    // Type then pid, as commands 15 and 16 take them; unlike the plain set above, a number naming
    // no process fails here with ESRCH.
    struct { int type, pid; } ex = { 1, 30000 };
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 15, (unsigned long)&ex), (long)-ESRCH);
    ex = { 7, me };
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 15, (unsigned long)&ex), (long)-EINVAL);
    ex = { 0, me };
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 15, (unsigned long)&ex), 0L);
    // Filled with -1 so the read-back must overwrite both fields.
    ex = { -1, -1 };
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 16, (unsigned long)&ex), 0L);
    KTEST_EXPECT_EQ(t, ex.type, 0);
    KTEST_EXPECT_EQ(t, ex.pid, me);
    // 128 is accepted and read back by command 11; 129 is refused and leaves 128 in place.
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 10, 128), 0L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 11, 0), 128L);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 10, 129), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 11, 0), 128L);
    static const struct {
        int reason;
        long band;
    } bands[] = { { 0x20001, 0x41 }, { 0x20002, 0x104 }, { 0x20003, 0x441 }, { 0x20004, 0x8 },
                  { 0x20005, 0x82 }, { 0x20006, 0x18 }, { 0x20007, -1 } };
    // Each reason has its expected band; the last reason, one past the others, expects -1.
    for (const auto &b : bands)
        KTEST_EXPECT_EQ(t, sigio_band(b.reason), b.band);
}

void fasync_list_keeps_one_entry_per_file(struct ktest *t)
{
    make_file(t, "f", "", 0);
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct file *f = file_of(fd);
    struct fasync_struct *list = nullptr;
    // The first add returns 1 and marks the file FASYNC.
    KTEST_EXPECT_EQ(t, fasync_helper(3, f, 1, &list), 1);
    KTEST_EXPECT_TRUE(t, (f->f_flags & FASYNC) != 0);
    KTEST_EXPECT_EQ(t, fasync_helper(4, f, 1, &list), 0); // the number is updated, no second entry
    // Nobody owns the file: the signal reaches nobody.
    kill_fasync(&list, 22, 0x20001);
    // Removal returns 1 once, empties the list and clears FASYNC; a second removal finds no entry
    // and returns 0.
    KTEST_EXPECT_EQ(t, fasync_helper(4, f, 0, &list), 1);
    KTEST_EXPECT_TRUE(t, list == nullptr);
    KTEST_EXPECT_EQ(t, f->f_flags & FASYNC, 0u);
    KTEST_EXPECT_EQ(t, fasync_helper(4, f, 0, &list), 0);
}

const struct ktest_case fcntl_cases[] = {
    KTEST_CASE(descriptor_and_status_flags),
    KTEST_CASE(owners_and_signals),
    KTEST_CASE(fasync_list_keeps_one_entry_per_file),
    {},
};

} // namespace

// Each case runs between fixture_init and fixture_exit, so every one starts on a fresh instance
// and an empty table.
KTEST_SUITE_FULL(fcntl, fcntl_cases, fixture_init, fixture_exit);
