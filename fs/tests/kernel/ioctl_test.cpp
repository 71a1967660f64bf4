// ioctl dispatch: the commands handled for every file, the regular-file
// ones, the full 32-bit numbers with their MIPS direction bits, what the
// file's own operation gets, and the extent-map helpers.
#include <karvo/fiemap.h>
#include <karvo/pipe_fs_i.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_pipe2(int __user *fildes, int flags);
}

namespace {

struct file *file_of(long fd) { return files_fdtable(current->files)->fd[fd]; }

// A device-like file whose operation logs what it was handed.
struct ioctl_log {
    unsigned int cmd;
    unsigned long arg;
    int calls;
};
ioctl_log ilog;

long logging_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    ilog.cmd = cmd;
    ilog.arg = arg;
    ilog.calls++;
    return cmd == 0x5401 ? 7 : -ENOIOCTLCMD;
}

const struct file_operations logging_fops = { .unlocked_ioctl = logging_ioctl };
const struct file_operations silent_fops = {};

// A filesystem answer of three extents: two data runs and a last one.
int three_extents(struct inode *, struct fiemap_extent_info *fi, u64, u64)
{
    int err = fiemap_check_flags(fi, FIEMAP_FLAG_SYNC);
    if (err)
        return err;
    static const struct {
        u64 logical, physical, len;
        u32 flags;
    } ext[] = { { 0, 8192, 4096, 0 }, { 4096, 65536, 4096, FIEMAP_EXTENT_DELALLOC },
                { 8192, 0, 100, FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_DATA_INLINE } };
    for (const auto &e : ext) {
        int r = fiemap_fill_next_extent(fi, e.logical, e.physical, e.len, e.flags);
        if (r < 0)
            return r;
        if (r == 1)
            break;
    }
    return 0;
}

const struct inode_operations fiemap_iops = { .fiemap = three_extents };

void generic_commands(struct ktest *t)
{
    make_file(t, "f", "0123456789", 10);
    long fd = SyS_open("f", O_RDWR, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_EXPECT_EQ(t, sys_ioctl(77, 0x6601, 0), (long)-EBADF);
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x6601, 0), 0L); // FIOCLEX
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 1, 0), 1L);
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x6602, 0), 0L); // FIONCLEX
    KTEST_EXPECT_EQ(t, sys_fcntl((unsigned)fd, 1, 0), 0L);
    int on = 1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x667E, (unsigned long)&on), 0L); // FIONBIO
    KTEST_EXPECT_TRUE(t, (file_of(fd)->f_flags & O_NONBLOCK) != 0);
    on = 0;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x667E, (unsigned long)&on), 0L);
    KTEST_EXPECT_EQ(t, file_of(fd)->f_flags & O_NONBLOCK, 0u);
    // FIOASYNC without a fasync operation fails only when the state changes.
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x667D, (unsigned long)&on), 0L);
    on = 1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x667D, (unsigned long)&on), (long)-ENOTTY);
    // FIONREAD on a regular file: what lies past the position.
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 4, 0), 4L);
    int n = -1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x467F, (unsigned long)&n), 0L);
    KTEST_EXPECT_EQ(t, n, 6);
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x20000002, (unsigned long)&n), 0L); // FIGETBSZ
    KTEST_EXPECT_EQ(t, n, 4096);
    loff_t bytes = -1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x667F, (unsigned long)&bytes), 0L); // FIOQSIZE
    KTEST_EXPECT_EQ(t, bytes, 0LL); // the fixture counts no blocks
    // A regular file without an ioctl operation of its own.
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x5401, 0), (long)-ENOTTY);
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x20000001, (unsigned long)&n), (long)-EINVAL); // no bmap
    // FIONREAD on a pipe: the driver's answer, the bytes it holds.
    int fds[2];
    KTEST_ASSERT_EQ(t, sys_pipe2(fds, 0), 0L);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fds[1], "abcde", 5), 5L);
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fds[0], 0x467F, (unsigned long)&n), 0L);
    KTEST_EXPECT_EQ(t, n, 5);
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fds[0], 0x667F, (unsigned long)&bytes), (long)-ENOTTY);
}

// Numbers are compared whole: the same type and number with other
// direction or size bits is another command and reaches the driver.
void full_numbers_reach_the_driver(struct ktest *t)
{
    make_file(t, "dev", "", 0);
    long fd = SyS_open("dev", O_RDWR, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct file *f = file_of(fd);
    const struct file_operations *saved = f->f_op;
    f->f_op = &logging_fops;
    file_inode(f)->i_mode = S_IFCHR | 0644;
    static const struct {
        unsigned int cmd;
        long result;
        bool reached;
    } rows[] = {
        { 0x5401, 7, true },             // the driver's own, passed through
        { 0x40045401, -ENOTTY, true },   // unknown to it: -ENOIOCTLCMD becomes -ENOTTY
        { 0x467F, -ENOTTY, true },       // FIONREAD is the driver's outside regular files
        { 0x4004667F, -ENOTTY, true },   // not FIOQSIZE: read direction and a size
        { 0x8004667E, -ENOTTY, true },   // not FIONBIO: write direction and a size
        { 0x20006601, -ENOTTY, true },   // not FIOCLEX: the "none" direction bit
        { 0x6601, 0, false },            // FIOCLEX itself
        { 0x667F, -ENOTTY, false },      // FIOQSIZE on a device
    };
    for (const auto &r : rows) {
        ilog = {};
        KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, r.cmd, 0x1234), r.result);
        KTEST_EXPECT_EQ(t, ilog.calls != 0, r.reached);
        if (r.reached) {
            KTEST_EXPECT_EQ(t, ilog.cmd, r.cmd);
            KTEST_EXPECT_EQ(t, ilog.arg, 0x1234ul);
        }
    }
    f->f_op = &silent_fops;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x5401, 0), (long)-ENOTTY);
    f->f_op = saved;
    file_inode(f)->i_mode = S_IFREG | 0644;
}

void extent_maps(struct ktest *t)
{
    make_file(t, "m", "x", 1);
    long fd = SyS_open("m", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct inode *inode = file_inode(file_of(fd));
    const struct inode_operations *saved = inode->i_op;
    struct {
        struct fiemap h;
        struct fiemap_extent e[4];
    } req;
    const unsigned int FS_IOC_FIEMAP = 0xC020660B;
    // No fiemap operation.
    req = {};
    req.h.fm_length = 1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), (long)-EOPNOTSUPP);
    inode->i_op = &fiemap_iops;
    // Counting only: no records written.
    req = {};
    req.h.fm_length = ~0ull;
    req.e[0].fe_logical = 0x55;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), 0L);
    KTEST_EXPECT_EQ(t, req.h.fm_mapped_extents, 3u);
    KTEST_EXPECT_EQ(t, req.e[0].fe_logical, 0x55ull);
    // Records, with the derived flags.
    req = {};
    req.h.fm_length = ~0ull;
    req.h.fm_extent_count = 4;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), 0L);
    KTEST_EXPECT_EQ(t, req.h.fm_mapped_extents, 3u);
    KTEST_EXPECT_EQ(t, req.e[0].fe_physical, 8192ull);
    KTEST_EXPECT_EQ(t, req.e[1].fe_flags, (u32)(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
    KTEST_EXPECT_EQ(t, req.e[2].fe_flags,
                    (u32)(FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED));
    KTEST_EXPECT_EQ(t, req.e[2].fe_length, 100ull);
    // A full array stops the walk.
    req = {};
    req.h.fm_length = ~0ull;
    req.h.fm_extent_count = 1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), 0L);
    KTEST_EXPECT_EQ(t, req.h.fm_mapped_extents, 1u);
    // Extended attributes are refused with the flag that was not supported.
    req = {};
    req.h.fm_length = 10;
    req.h.fm_flags = FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), (long)-EBADR);
    KTEST_EXPECT_EQ(t, req.h.fm_flags, (u32)FIEMAP_FLAG_XATTR);
    // The range rules.
    req = {};
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), (long)-EINVAL);
    req.h.fm_length = 1;
    req.h.fm_extent_count = 0x4924925;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), (long)-EINVAL);
    loff_t saved_max = inode->i_sb->s_maxbytes;
    inode->i_sb->s_maxbytes = 1 << 20;
    req.h.fm_extent_count = 0;
    req.h.fm_start = (1 << 20) + 1;
    KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)&req), (long)-EFBIG);
    inode->i_sb->s_maxbytes = saved_max;
    inode->i_op = saved;
}

const struct ktest_case ioctl_cases[] = {
    KTEST_CASE(generic_commands),
    KTEST_CASE(full_numbers_reach_the_driver),
    KTEST_CASE(extent_maps),
    {},
};

} // namespace

KTEST_SUITE_FULL(ioctl, ioctl_cases, fixture_init, fixture_exit);
