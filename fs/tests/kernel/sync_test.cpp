// fsync and fdatasync: the file's own operation over the whole file, with
// the data-only flag telling them apart, and the descriptor and operation
// checks before it.
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long sys_fsync(unsigned int fd);
long SyS_fdatasync(unsigned int fd);
}

namespace {

void whole_file_through_the_operation(struct ktest *t)
{
    make_file(t, "f", "abc", 3);
    long rd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, rd, 0L);
    static const struct {
        long (*call)(unsigned int);
        int datasync;
    } calls[] = { { sys_fsync, 0 }, { SyS_fdatasync, 1 }, { sys_fsync, 0 } };
    for (const auto &c : calls) {
        int before = plog.fsyncs;
        plog.last_datasync = -1;
        // A descriptor open for reading is enough.
        KTEST_EXPECT_EQ(t, c.call((unsigned)rd), 0L);
        KTEST_EXPECT_EQ(t, plog.fsyncs - before, 1);
        KTEST_EXPECT_EQ(t, plog.last_fsync_start, 0LL);
        KTEST_EXPECT_EQ(t, plog.last_fsync_end, 0x7fffffffffffffffLL);
        KTEST_EXPECT_EQ(t, plog.last_datasync, c.datasync);
    }
}

void refused_before_the_operation(struct ktest *t)
{
    make_file(t, "f", "abc", 3);
    make_file(t, "plain", "", 0); // its operations have no fsync
    long path = SyS_open("f", O_PATH, 0);
    long plain = SyS_open("plain", O_RDWR, 0);
    long closed = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, path, 0L);
    KTEST_ASSERT_GE(t, plain, 0L);
    KTEST_ASSERT_GE(t, closed, 0L);
    KTEST_ASSERT_EQ(t, SyS_close((unsigned)closed), 0L);
    const struct {
        long fd;
        long want;
    } cases[] = {
        { closed, -EBADF },
        { path, -EBADF },
        { plain, -EINVAL },
    };
    for (const auto &c : cases) {
        int before = plog.fsyncs;
        KTEST_EXPECT_EQ(t, sys_fsync((unsigned)c.fd), c.want);
        KTEST_EXPECT_EQ(t, SyS_fdatasync((unsigned)c.fd), c.want);
        KTEST_EXPECT_EQ(t, plog.fsyncs, before);
    }
}

void directories_sync_through_theirs(struct ktest *t)
{
    // The simple directory operations claim to have nothing to write.
    long dir = SyS_open(".", O_RDONLY | O_DIRECTORY, 0);
    KTEST_ASSERT_GE(t, dir, 0L);
    KTEST_EXPECT_EQ(t, sys_fsync((unsigned)dir), 0L);
    KTEST_EXPECT_EQ(t, SyS_fdatasync((unsigned)dir), 0L);
}

const struct ktest_case sync_cases[] = {
    KTEST_CASE(whole_file_through_the_operation),
    KTEST_CASE(refused_before_the_operation),
    KTEST_CASE(directories_sync_through_theirs),
    {},
};

} // namespace

KTEST_SUITE_FULL(file_sync, sync_cases, fixture_init, fixture_exit);
