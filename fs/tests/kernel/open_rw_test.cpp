// Opening and the transfer path: access modes, the flag checks, the size
// limit of files without O_LARGEFILE, the byte cap of one transfer,
// vectored and positional I/O with the o32 register pairs, and seeking.
#include <karvo/fcntl.h>
#include "files_fixture.h"
#include "../../file_internal.h"

using namespace files_fixture;

extern "C" {
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);
}

namespace {

struct inode *inode_of(unsigned fd)
{
    return file_inode(files_fdtable(current->files)->fd[fd]);
}

// Opens with access-mode value 3 and expects no transfer at all: both read and write give EBADF,
// and f_mode has no read, write or writer bits.
void access_mode_three_moves_nothing(struct ktest *t)
{
    make_file(t, "f", "abc", 3);
    long fd = SyS_open("f", 3, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    char buf[4];
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 1), (long)-EBADF);
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, buf, 1), (long)-EBADF);
    struct file *f = files_fdtable(current->files)->fd[fd];
    KTEST_EXPECT_EQ(t, f->f_mode & (FM_READ | FM_WRITE | FM_WRITER), 0u);
    // Read-write: both, and write access on the inode.
    long rw = SyS_open("f", O_RDWR, 0);
    KTEST_ASSERT_GE(t, rw, 0L);
    struct file *g = files_fdtable(current->files)->fd[rw];
    KTEST_EXPECT_EQ(t, g->f_mode & (FM_READ | FM_WRITE | FM_WRITER | FM_CAN_READ | FM_CAN_WRITE | FM_ATOMIC_POS),
                    (unsigned)(FM_READ | FM_WRITE | FM_WRITER | FM_CAN_READ | FM_CAN_WRITE | FM_ATOMIC_POS));
    // The count is 1 because only the O_RDWR open took write access on the inode. The mode-3 open
    // of the same file added nothing, as the drop to 0 after closing rw shows.
    KTEST_EXPECT_EQ(t, atomic_read(&inode_of((unsigned)rw)->i_writecount), 1);
    // Open-time flags do not stay.
    long c = SyS_open("f", O_RDONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
    KTEST_ASSERT_GE(t, c, 0L);
    KTEST_EXPECT_EQ(t, files_fdtable(current->files)->fd[c]->f_flags & (O_CREAT | O_NOCTTY | O_CLOEXEC), 0u);
    // O_CLOEXEC does not stay in f_flags, yet it is recorded on the descriptor, which
    // get_close_on_exec reads.
    KTEST_EXPECT_TRUE(t, get_close_on_exec((unsigned)c));
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)rw), 0L);
    // The close may defer the final fput. Flushing makes the release, and with it the drop of
    // i_writecount, happen before the check below.
    flush_delayed_fput();
    // fd and rw name the same file "f", so inode_of(fd) reads the count that rw had raised.
    KTEST_EXPECT_EQ(t, atomic_read(&inode_of((unsigned)fd)->i_writecount), 0);
}

// Each row opens a name with flags and expects one error. "f" is made first so the ENOTDIR and
// EEXIST rows find an existing regular file.
void flag_checks(struct ktest *t)
{
    make_file(t, "f", "abc", 3);
    static const struct {
        const char *name;
        int flags;
        long want;
    } cases[] = {
        { "", O_TMPFILE | O_RDONLY, -EINVAL },        // without write access
        { "", O_TMPFILE | O_RDWR | O_CREAT, -EINVAL },
        { "", __O_TMPFILE | O_RDWR, -EINVAL },        // without O_DIRECTORY
        { "missing", O_RDONLY, -ENOENT },
        { "f", O_RDONLY | O_DIRECTORY, -ENOTDIR },
        { "f", O_RDONLY | O_CREAT | O_EXCL, -EEXIST },
    };
    for (const auto &c : cases) {
        // Read before each call: a refused open must leave the next-free hint where it was.
        unsigned before = current->files->next_fd;
        KTEST_EXPECT_EQ(t, SyS_open(c.name, c.flags, 0600), c.want);
        // A failed open leaves no number behind.
        KTEST_EXPECT_EQ(t, current->files->next_fd, before);
        // Descriptor 0, the lowest number an allocation could take, must stay closed after every
        // refused open.
        KTEST_EXPECT_FALSE(t, fd_is_open(0, files_fdtable(current->files)));
    }
    // After all rows the root inode's writer count must still be 0, so no refused open kept write
    // access on it.
    KTEST_EXPECT_EQ(t, atomic_read(&current->fs->root.dentry->d_inode->i_writecount), 0);
}

void o_path_keeps_only_the_location(struct ktest *t)
{
    make_file(t, "f", "abc", 3);
    // plog counts calls into the test filesystem. Comparing the count before and after shows
    // whether its open ran.
    int opens = plog.opens;
    long fd = SyS_open("f", O_PATH | O_RDWR | O_TRUNC | O_APPEND, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_EXPECT_EQ(t, plog.opens, opens); // the filesystem's open is not called
    struct file *f = files_fdtable(current->files)->fd[fd];
    // Exactly FM_PATH, and f_flags keeps only O_PATH, so O_RDWR, O_TRUNC and O_APPEND were all
    // dropped at open.
    KTEST_EXPECT_EQ(t, f->f_mode, (unsigned)FM_PATH);
    KTEST_EXPECT_EQ(t, f->f_flags, (unsigned)O_PATH);
    char c;
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, &c, 1), (long)-EBADF);
    // Light look-ups refuse it, dup takes it.
    KTEST_EXPECT_TRUE(t, fget((unsigned)fd) == nullptr);
    long d = sys_dup((unsigned)fd);
    KTEST_EXPECT_GE(t, d, 0L);
    // The size was kept: O_TRUNC had no effect.
    KTEST_EXPECT_EQ(t, i_size_read(file_inode(f)), 3LL);
}

// The size is changed in place with i_size_write between opens, so each row's open sees a
// different size without any data being written.
void open_size_limit_without_largefile(struct ktest *t)
{
    make_file(t, "f", "", 0);
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct inode *inode = inode_of((unsigned)fd);
    static const struct {
        loff_t size;
        int flags;
        long want; // the error, 0 for success
    } cases[] = {
        { 0x7fffffffLL, O_RDONLY, 0 },
        { 0x80000000LL, O_RDONLY, -EOVERFLOW },
        { 0x80000000LL, O_RDONLY | O_LARGEFILE, 0 },
    };
    // Worked: 0x7fffffff is accepted by a plain open, one byte more gives EOVERFLOW, and adding
    // O_LARGEFILE accepts that same size.
    for (const auto &c : cases) {
        i_size_write(inode, c.size);
        long g = SyS_open("f", c.flags, 0);
        if (c.want)
            KTEST_EXPECT_EQ(t, g, c.want);
        else
            KTEST_EXPECT_GE(t, g, 0L);
    }
    // Puts the size back to 0 so the inode does not keep a size with no data behind it.
    i_size_write(inode, 0);
}

void transfer_is_capped(struct ktest *t)
{
    make_file(t, "p", "", 0);
    long fd = SyS_open("p", O_RDWR, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    char buf[1];
    // A request for 0x80000000 bytes reaches the filesystem as 0x7ffff000, and that is the count
    // returned. A one-byte buffer is enough because plog only records the count.
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 0x80000000u), 0x7ffff000L);
    KTEST_EXPECT_EQ(t, plog.last_count, (size_t)0x7ffff000);
    // 0xfffff000 is cut to the same 0x7ffff000, and the filesystem's write runs only once.
    KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, buf, 0xfffff000u), 0x7ffff000L);
    KTEST_EXPECT_EQ(t, plog.writes, 1);
    // Segments are cut at the cap, later ones left empty.
    struct iovec v[3] = { { buf, 0x40000000 }, { buf, 0x40000000 }, { buf, 100 } };
    struct iovec fast[8];
    struct iovec *used = nullptr;
    // Worked: 0x40000000 + 0x40000000 + 100 passes the cap. The first segment keeps 0x40000000,
    // the second is cut to 0x7ffff000 - 0x40000000 = 0x3ffff000, and the third becomes 0.
    KTEST_EXPECT_EQ(t, rw_copy_check_uvector(READ, v, 3, 8, fast, &used), (ssize_t)0x7ffff000);
    // Three segments fit in the eight fast slots, so the result points at fast instead of a
    // separate array.
    KTEST_ASSERT_TRUE(t, used == fast);
    KTEST_EXPECT_EQ(t, fast[1].iov_len, (size_t)0x3ffff000);
    KTEST_EXPECT_EQ(t, fast[2].iov_len, (size_t)0);
    // The plain operation sees one segment at a time.
    plog = {};
    KTEST_EXPECT_EQ(t, sys_readv((unsigned)fd, v, 3), 0x7ffff000L);
    KTEST_EXPECT_EQ(t, plog.reads, 2);
    KTEST_EXPECT_EQ(t, plog.last_count, (size_t)0x3ffff000);
}

void vector_checks(struct ktest *t)
{
    make_file(t, "f", "0123456789", 10);
    long fd = SyS_open("f", O_RDWR, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    // Static to keep 1025 segments off the stack. Every segment has length 0, so only the count
    // can make the call fail.
    static struct iovec many[1025];
    char buf[16];
    for (auto &v : many)
        v = { buf, 0 };
    // 1025 segments is one over what is accepted. 1024 empty segments succeed and read 0 bytes.
    KTEST_EXPECT_EQ(t, sys_readv((unsigned)fd, many, 1025), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_readv((unsigned)fd, many, 1024), 0L);
    // A second segment of 0x80000000 bytes makes the whole vector invalid, even though the first
    // segment is fine.
    struct iovec bad[2] = { { buf, 1 }, { buf, 0x80000000u } };
    KTEST_EXPECT_EQ(t, sys_readv((unsigned)fd, bad, 2), (long)-EINVAL);
    // Two segments through the iterator operation, and the position moves.
    char a[3] = {}, b[4] = {};
    struct iovec two[2] = { { a, 3 }, { b, 4 } };
    // Reads from position 0: "012" into a and "3456" into b, leaving the position at 7.
    KTEST_EXPECT_EQ(t, sys_readv((unsigned)fd, two, 2), 7L);
    KTEST_EXPECT_EQ(t, memcmp(a, "012", 3), 0);
    KTEST_EXPECT_EQ(t, memcmp(b, "3456", 4), 0);
    // preadv2: -1 is the file position, which moves; flag 8 is refused.
    char c[3] = {};
    struct iovec one = { c, 3 };
    // Both halves all ones make position -1, so the read starts at the current position 7 and
    // moves it to 10.
    KTEST_EXPECT_EQ(t, SyS_preadv2((unsigned)fd, &one, 1, 0xffffffffu, 0xffffffffu, 0), 3L);
    KTEST_EXPECT_EQ(t, memcmp(c, "789", 3), 0);
    KTEST_EXPECT_EQ(t, files_fdtable(current->files)->fd[fd]->f_pos, 10LL);
    KTEST_EXPECT_EQ(t, SyS_preadv2((unsigned)fd, &one, 1, 0, 0, 0x8), (long)-EOPNOTSUPP);
    // Reads at position 2 and leaves the file position at 10.
    KTEST_EXPECT_EQ(t, SyS_preadv2((unsigned)fd, &one, 1, 2, 0, 0x1), 3L);
    KTEST_EXPECT_EQ(t, memcmp(c, "234", 3), 0);
    KTEST_EXPECT_EQ(t, files_fdtable(current->files)->fd[fd]->f_pos, 10LL);
    // writev gathers.
    struct iovec w[2] = { { (void *)"AB", 2 }, { (void *)"CD", 2 } };
    // Written at position 10, the end, so the file grows to 14 bytes.
    KTEST_EXPECT_EQ(t, SyS_writev((unsigned)fd, w, 2), 4L);
    char all[14] = {};
    // The fourth argument is the padding slot, the last two are the low and high halves of the
    // position.
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, all, sizeof(all), 0, 0, 0), 14L);
    KTEST_EXPECT_EQ(t, memcmp(all, "0123456789ABCD", 14), 0);

    struct iovec s[3] = { { buf, 4 }, { buf, 4 }, { buf, 4 } };
    // Worked: with three 4-byte segments and a limit of 6, the first keeps 4, the second is cut to
    // 2, and 2 segments remain in use.
    KTEST_EXPECT_EQ(t, iov_shorten(s, 3, 6), 2ul);
    KTEST_EXPECT_EQ(t, s[1].iov_len, (size_t)2);
    // The remaining lengths total 10, below 100, so no segment changes and all three count.
    KTEST_EXPECT_EQ(t, iov_shorten(s, 3, 100), 3ul);
}

void positional_calls_use_the_register_pair(struct ktest *t)
{
    make_file(t, "p", "", 0);
    long fd = SyS_open("p", O_RDWR, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    char buf[4];
    // Slot four is padding; the position is (high << 32) | low.
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, buf, 4, 0xdead, 0x10, 0x2), 4L);
    // High 0x2 and low 0x10 join as (0x2 << 32) | 0x10 = 0x200000010.
    KTEST_EXPECT_EQ(t, plog.last_pos, 0x200000010LL);
    KTEST_EXPECT_EQ(t, SyS_pwrite64((unsigned)fd, buf, 4, 0, 0xfffffff0u, 0x7fffffff), 4L);
    // High 0x7fffffff and low 0xfffffff0 give 0x7ffffffffffffff0. A positional write leaves f_pos
    // at 0.
    KTEST_EXPECT_EQ(t, plog.last_pos, 0x7ffffffffffffff0LL);
    KTEST_EXPECT_EQ(t, files_fdtable(current->files)->fd[fd]->f_pos, 0LL);
    // A high half of 0x80000000 sets the sign bit, making the position negative.
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, buf, 4, 0, 0, 0x80000000u), (long)-EINVAL);
    // A position plus count past the sign is refused.
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, buf, 0x20, 0, 0xfffffff0u, 0x7fffffff), (long)-EINVAL);
    // Without positional reads: ESPIPE.
    files_fdtable(current->files)->fd[fd]->f_mode &= ~(FM_PREAD | FM_PWRITE);
    // Once both bits are cleared, the same calls fail with ESPIPE instead of transferring.
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, buf, 4, 0, 0, 0), (long)-ESPIPE);
    KTEST_EXPECT_EQ(t, SyS_pwrite64((unsigned)fd, buf, 4, 0, 0, 0), (long)-ESPIPE);
}

void seeking(struct ktest *t)
{
    char hundred[100];
    memset(hundred, 'h', sizeof(hundred));
    // 100 bytes, so positions counted from the end start at 100.
    make_file(t, "f", hundred, sizeof(hundred));
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    static const struct {
        long offset;
        unsigned whence;
        long want;
    } cases[] = {
        { 10, 0, 10 },   { 5, 1, 15 },     { -10, 2, 90 },  { 10, 4, 100 }, { 100, 3, -ENXIO },
        { 100, 4, -ENXIO }, { 10, 3, 10 }, { -1, 0, -EINVAL }, { 0, 5, -EINVAL }, { 0, 1, 10 },
    };
    // Trace: 10, +5 gives 15, end-10 gives 90, whence 4 with 10 gives 100, whence 3 and 4 at 100
    // give ENXIO, whence 3 at 10 gives 10, and -1 and whence 5 are refused. The last row reads
    // back 10, so the refused calls did not move the position.
    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, c.offset, c.whence), c.want);
    // 0x80000000 moves the position but does not fit the 32-bit result.
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 0), 0L);
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0x7fffffff, 1), 0x7fffffffL);
    // f_pos moves to 0x80000000 anyway; only the returned value overflows.
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 1, 1), (long)-EOVERFLOW);
    struct file *f = files_fdtable(current->files)->fd[fd];
    KTEST_EXPECT_EQ(t, f->f_pos, 0x80000000LL);
    loff_t res = 0;
    // High 0x1 and low 0x2 join as 0x100000002 from the start, written to res and to f_pos.
    KTEST_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0x1, 0x00000002, &res, 0), 0L);
    KTEST_EXPECT_EQ(t, res, 0x100000002LL);
    KTEST_EXPECT_EQ(t, f->f_pos, 0x100000002LL);
    KTEST_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0, 0, &res, 7), (long)-EINVAL);

    // With size 50: whence 3 is refused, 60 lies past 50, and end minus 5 gives 45.
    KTEST_EXPECT_EQ(t, fixed_size_llseek(f, 0, 3, 50), (loff_t)-EINVAL);
    KTEST_EXPECT_EQ(t, fixed_size_llseek(f, 60, 0, 50), (loff_t)-EINVAL);
    KTEST_EXPECT_EQ(t, fixed_size_llseek(f, -5, 2, 50), 45LL);
    KTEST_EXPECT_EQ(t, no_seek_end_llseek(f, 0, 2), (loff_t)-EINVAL);
    KTEST_EXPECT_EQ(t, no_seek_end_llseek(f, 7, 0), 7LL);
    KTEST_EXPECT_EQ(t, no_llseek(f, 0, 0), (loff_t)-ESPIPE);
    KTEST_EXPECT_EQ(t, noop_llseek(f, 99, 0), 7LL);
    // From end: the inode size 100 minus 1 gives 99. Then -200 from 99 would be negative and is
    // refused.
    KTEST_EXPECT_EQ(t, default_llseek(f, -1, 2), 99LL);
    KTEST_EXPECT_EQ(t, default_llseek(f, -200, 1), (loff_t)-EINVAL);
    // A nonzero cookie makes vfs_setpos's effect visible. It survives a set to the same position
    // and is cleared by a real move.
    f->f_version = 5;
    KTEST_EXPECT_EQ(t, vfs_setpos(f, 99, 100), 99LL);
    KTEST_EXPECT_EQ(t, f->f_version, 5ull); // unchanged position: the cookie stays
    KTEST_EXPECT_EQ(t, vfs_setpos(f, 3, 100), 3LL);
    KTEST_EXPECT_EQ(t, f->f_version, 0ull);
    // Unseekable: ESPIPE.
    f->f_mode &= ~FM_LSEEK;
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 0), (long)-ESPIPE);
}

void kernel_calls_take_kernel_buffers(struct ktest *t)
{
    struct file *f = filp_open("k", O_CREAT | O_RDWR, 0600);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    // kernel_write at offset 0 leaves f_pos at 0, while __kernel_write advances the caller's pos
    // from 5 to 11.
    KTEST_EXPECT_EQ(t, kernel_write(f, "hello", 5, 0), 5L);
    KTEST_EXPECT_EQ(t, f->f_pos, 0LL);
    loff_t pos = 5;
    KTEST_EXPECT_EQ(t, __kernel_write(f, " world", 6, &pos), 6L);
    KTEST_EXPECT_EQ(t, pos, 11LL);
    char buf[16] = {};
    // Asks for 16 bytes from offset 6 of an 11-byte file, so only "world" comes back.
    KTEST_EXPECT_EQ(t, kernel_read(f, 6, buf, sizeof(buf)), 5L);
    KTEST_EXPECT_EQ(t, memcmp(buf, "world", 5), 0);
    fput(f);
    // Read-only: a kernel write is refused.
    struct file *r = filp_open("k", O_RDONLY, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR(r));
    pos = 0;
    // A read-only file makes the kernel write fail with EINVAL, not EBADF.
    KTEST_EXPECT_EQ(t, __kernel_write(r, "x", 1, &pos), (ssize_t)-EINVAL);
    fput(r);
}

// Cases run in this order; the empty entry ends the table.
const struct ktest_case open_rw_cases[] = {
    KTEST_CASE(access_mode_three_moves_nothing),
    KTEST_CASE(flag_checks),
    KTEST_CASE(o_path_keeps_only_the_location),
    KTEST_CASE(open_size_limit_without_largefile),
    KTEST_CASE(transfer_is_capped),
    KTEST_CASE(vector_checks),
    KTEST_CASE(positional_calls_use_the_register_pair),
    KTEST_CASE(seeking),
    KTEST_CASE(kernel_calls_take_kernel_buffers),
    {},
};

} // namespace

KTEST_SUITE_FULL(open_rw, open_rw_cases, fixture_init, fixture_exit);
