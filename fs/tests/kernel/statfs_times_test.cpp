// Filesystem statistics in both user layouts, the time-setting calls and
// the argument rules of the file-handle calls.
#include <karvo/kdev_t.h>
#include <karvo/statfs.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long SyS_statfs(const char __user *pathname, struct statfs __user *buf);
long sys_fstatfs(unsigned int fd, struct statfs __user *buf);
long sys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf);
long SyS_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf);
long sys_ustat(unsigned dev, struct ustat __user *ubuf);
long SyS_utime(const char __user *filename, const s32 __user *times);
long sys_utimes(const char __user *filename, const struct timeval __user *utimes);
long SyS_futimesat(int dfd, const char __user *filename, const struct timeval __user *utimes);
long sys_utimensat(int dfd, const char __user *filename, const struct timespec __user *utimes, int flags);
struct file_handle;
long sys_name_to_handle_at(int dfd, const char __user *name, struct file_handle __user *handle,
                           int __user *mnt_id, int flag);
long SyS_open_by_handle_at(int mountdirfd, struct file_handle __user *ufh, int open_flag);
}

namespace {

// Sentinel tv_nsec values: NOW sets a time to the current time and OMIT leaves it unchanged.
constexpr long UTIME_NOW = (1L << 30) - 1, UTIME_OMIT = (1L << 30) - 2;

struct inode *inode_of(const char *name)
{
    struct path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    struct inode *inode = p.dentry->d_inode;
    path_put(&p);
    return inode;
}

// word and dword use memcpy so that reads at any offset in the byte buffer are not subject to
// alignment.
u32 word(const void *buf, size_t off)
{
    u32 v;
    memcpy(&v, (const char *)buf + off, 4);
    return v;
}

u64 dword(const void *buf, size_t off)
{
    u64 v;
    memcpy(&v, (const char *)buf + off, 8);
    return v;
}

// Counts a filesystem of 2^32 + 5 blocks would report.
int big_statfs(struct dentry *, struct kstatfs *buf)
{
    buf->f_type = 0x1234;
    buf->f_bsize = 1024;
    // 2^32 + 5 blocks cannot be stored in a 32-bit field, which is what makes the 68-byte layout
    // fail with EOVERFLOW.
    buf->f_blocks = (1ull << 32) + 5;
    buf->f_bfree = 77;
    buf->f_bavail = 66;
    buf->f_files = ~0ull; // unknown
    buf->f_ffree = 12;
    buf->f_fsid.val[0] = 0xabc;
    buf->f_fsid.val[1] = 0xdef;
    buf->f_namelen = 200;
    return 0;
}

void both_layouts_field_by_field(struct ktest *t)
{
    make_file(t, "f", "", 0);
    unsigned char b[96];
    memset(b, 0xee, sizeof(b));
    // The 68-byte layout: type, block size, fragment size, name length at 40, flags at 44, and
    // five zero spare words from 48 to 64.
    KTEST_ASSERT_EQ(t, SyS_statfs("f", (struct statfs *)b), 0L);
    KTEST_EXPECT_EQ(t, word(b, 0), (u32)FFS_MAGIC);
    KTEST_EXPECT_EQ(t, word(b, 4), 4096u);
    KTEST_EXPECT_EQ(t, word(b, 8), 4096u); // fragment size from the block size
    KTEST_EXPECT_EQ(t, word(b, 40), 255u);
    KTEST_EXPECT_EQ(t, word(b, 44), 0x20u); // always valid
    for (size_t off = 48; off < 68; off += 4)
        KTEST_EXPECT_EQ(t, word(b, off), 0u);
    KTEST_EXPECT_EQ(t, b[68], 0xee); // 68 bytes, no more

    // s_op is pointed at a stack copy whose statfs is big_statfs. It must be set back to saved
    // before the function returns, because big goes out of scope.
    struct super_block *sb = st.mnt->mnt_sb;
    const struct super_operations *saved = sb->s_op;
    struct super_operations big = *saved;
    big.statfs = big_statfs;
    sb->s_op = &big;
    KTEST_EXPECT_EQ(t, SyS_statfs("f", (struct statfs *)b), (long)-EOVERFLOW);
    memset(b, 0xee, sizeof(b));
    // A size of 88 is refused even for a name that does not exist, so the size check happens
    // before any lookup. 96 is accepted.
    KTEST_EXPECT_EQ(t, sys_statfs64("f", 88, (struct statfs64 *)b), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_statfs64("nothing here", 88, (struct statfs64 *)b), (long)-EINVAL);
    KTEST_ASSERT_EQ(t, sys_statfs64("f", 96, (struct statfs64 *)b), 0L);
    static const struct {
        size_t off;
        int width;
        u64 value;
    } rows[] = {
        { 0, 4, 0x1234 }, { 4, 4, 1024 },    { 8, 4, 1024 },  { 12, 4, 0 },     { 16, 8, (1ull << 32) + 5 },
        { 24, 8, 77 },    { 32, 8, ~0ull },  { 40, 8, 12 },   { 48, 8, 66 },    { 56, 4, 0xabc },
        { 60, 4, 0xdef }, { 64, 4, 200 },    { 68, 4, 0x20 }, { 72, 4, 0 },     { 88, 4, 0 },
        { 92, 4, 0 },
    };
    // Each row gives offset, width and expected value. The 8-byte counters from 16 to 48 hold the
    // full 64-bit block and file counts, and the words at 72 and from 88 stay zero.
    for (const auto &r : rows)
        KTEST_EXPECT_EQ(t, r.width == 4 ? (u64)word(b, r.off) : dword(b, r.off), r.value);
    // The descriptor forms read the same superblock.
    long fd = SyS_open("f", O_PATH, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_EXPECT_EQ(t, SyS_fstatfs64((unsigned)fd, 96, (struct statfs64 *)b), 0L);
    KTEST_EXPECT_EQ(t, dword(b, 16), (1ull << 32) + 5);
    // Editing big changes what the installed copy does with no further swap: first the normal
    // statfs again, then none, which gives ENOSYS.
    big.statfs = saved->statfs;
    KTEST_EXPECT_EQ(t, sys_fstatfs((unsigned)fd, (struct statfs *)b), 0L);
    KTEST_EXPECT_EQ(t, word(b, 0), (u32)FFS_MAGIC);
    KTEST_EXPECT_EQ(t, sys_fstatfs(90, (struct statfs *)b), (long)-EBADF);
    big.statfs = nullptr;
    KTEST_EXPECT_EQ(t, sys_fstatfs((unsigned)fd, (struct statfs *)b), (long)-ENOSYS);
    sb->s_op = saved;
}

// The old call finds the filesystem by its device number in the 32-bit
// encoding (major in bits 8-19, minor in 0-7 and 20-31).
void ustat_by_device_number(struct ktest *t)
{
    struct super_block *sb = st.mnt->mnt_sb;
    const struct super_operations *saved = sb->s_op;
    struct super_operations big = *saved;
    big.statfs = big_statfs;
    sb->s_op = &big;
    // Example: major 8, minor 300 gives 44 | (8 << 8) | (256 << 12) = 1050668.
    unsigned major = MAJOR(sb->s_dev), minor = MINOR(sb->s_dev);
    unsigned old = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    unsigned char b[24];
    memset(b, 0xee, sizeof(b));
    KTEST_EXPECT_EQ(t, sys_ustat(old, (struct ustat *)b), 0L);
    // The record has free blocks (77) at 0, free inodes (12) at 4, then 12 zero bytes.
    KTEST_EXPECT_EQ(t, word(b, 0), 77u);
    KTEST_EXPECT_EQ(t, word(b, 4), 12u);
    for (size_t i = 8; i < 20; i++)
        KTEST_EXPECT_EQ(t, b[i], 0);
    KTEST_EXPECT_EQ(t, b[20], 0xee); // 20 bytes, no more
    // The normal operations are restored before the lookup that must fail.
    sb->s_op = saved;
    // A number that no mounted filesystem has.
    KTEST_EXPECT_EQ(t, sys_ustat((250u << 8) | 0x7u | (0x123u << 20), (struct ustat *)b), (long)-EINVAL);
}

void setting_times(struct ktest *t)
{
    make_file(t, "f", "", 0);
    struct inode *inode = inode_of("f");
    KTEST_ASSERT_NOT_NULL(t, inode);
    struct timespec ts[2] = { { 1000, 5 }, { 2000, 6 } };
    KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "f", ts, 0), 0L);
    KTEST_EXPECT_EQ(t, inode->i_atime.tv_sec, 1000);
    KTEST_EXPECT_EQ(t, inode->i_atime.tv_nsec, 5);
    KTEST_EXPECT_EQ(t, inode->i_mtime.tv_sec, 2000);
    // Keep one, set the other.
    ts[0] = { 3000, (s32)UTIME_OMIT };
    ts[1] = { 4000, 0 };
    KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "f", ts, 0), 0L);
    KTEST_EXPECT_EQ(t, inode->i_atime.tv_sec, 1000);
    KTEST_EXPECT_EQ(t, inode->i_mtime.tv_sec, 4000);
    // Both kept: nothing is looked up at all.
    ts[0].tv_nsec = ts[1].tv_nsec = (s32)UTIME_OMIT;
    KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "missing", ts, 0), 0L);
    // Out of range.
    ts[0] = { 1, 1000000000 };
    ts[1] = { 1, 0 };
    KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "f", ts, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "f", nullptr, 0x200), (long)-EINVAL);
    // A negative microsecond value is rejected. A valid one of 999999 is stored as 999999000
    // nanoseconds.
    struct timeval tv[2] = { { 10, -1 }, { 20, 0 } };
    KTEST_EXPECT_EQ(t, sys_utimes("f", tv), (long)-EINVAL);
    tv[0] = { 10, 999999 };
    KTEST_EXPECT_EQ(t, sys_utimes("f", tv), 0L);
    KTEST_EXPECT_EQ(t, inode->i_atime.tv_sec, 10);
    KTEST_EXPECT_EQ(t, inode->i_atime.tv_nsec, 999999000);
    // The old form takes access then modification seconds as 32-bit values and sets nanoseconds to
    // 0.
    s32 old[2] = { 77, 88 };
    KTEST_EXPECT_EQ(t, SyS_utime("f", old), 0L);
    KTEST_EXPECT_EQ(t, inode->i_mtime.tv_sec, 88);
    KTEST_EXPECT_EQ(t, inode->i_mtime.tv_nsec, 0);
    // No name: the descriptor itself, never with the no-follow flag.
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    ts[0] = { 555, 0 };
    ts[1] = { 666, 0 };
    // A null name acts on the descriptor itself. An unknown descriptor such as 70 gives EBADF.
    KTEST_EXPECT_EQ(t, sys_utimensat((int)fd, nullptr, ts, AT_SYMLINK_NOFOLLOW), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_utimensat((int)fd, nullptr, ts, 0), 0L);
    KTEST_EXPECT_EQ(t, inode->i_mtime.tv_sec, 666);
    KTEST_EXPECT_EQ(t, sys_utimensat(70, nullptr, ts, 0), (long)-EBADF);
    // "Now" for both is a touch: all three times become the change time.
    ts[0].tv_nsec = ts[1].tv_nsec = (s32)UTIME_NOW;
    KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "f", ts, 0), 0L);
    KTEST_EXPECT_TRUE(t, inode->i_mtime.tv_sec == inode->i_ctime.tv_sec &&
                             inode->i_mtime.tv_nsec == inode->i_ctime.tv_nsec);
    KTEST_EXPECT_TRUE(t, inode->i_atime.tv_sec == inode->i_ctime.tv_sec &&
                             inode->i_atime.tv_nsec == inode->i_ctime.tv_nsec);
    KTEST_EXPECT_EQ(t, SyS_futimesat(AT_FDCWD, "missing", nullptr), (long)-ENOENT);
}

void handle_argument_rules(struct ktest *t)
{
    make_file(t, "f", "", 0);
    // Laid out as a handle header, a byte count and a type, followed by 128 bytes of handle space.
    struct {
        u32 bytes;
        int type;
        unsigned char h[128];
    } fh = {};
    int mnt_id = -1;
    KTEST_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "f", (struct file_handle *)&fh, &mnt_id, 0x1),
                    (long)-EINVAL);
    // This filesystem exports nothing.
    KTEST_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "f", (struct file_handle *)&fh, &mnt_id, 0),
                    (long)-EOPNOTSUPP);
    // A byte count of 0 is rejected, and so is 129, which is more than 128.
    KTEST_EXPECT_EQ(t, SyS_open_by_handle_at(AT_FDCWD, (struct file_handle *)&fh, O_RDONLY), (long)-EINVAL);
    fh.bytes = 129;
    KTEST_EXPECT_EQ(t, SyS_open_by_handle_at(AT_FDCWD, (struct file_handle *)&fh, O_RDONLY), (long)-EINVAL);
    // Without the capability the handle is not even read.
    kernel_cap_t saved = current_cred()->cap_effective;
    ((struct cred *)current_cred())->cap_effective.cap[0] &= ~(1u << 2);
    // The capability bit is cleared in the current credentials, so the call fails with EPERM even
    // for a null handle, before the handle is read. The saved set is restored afterwards.
    KTEST_EXPECT_EQ(t, SyS_open_by_handle_at(AT_FDCWD, nullptr, O_RDONLY), (long)-EPERM);
    ((struct cred *)current_cred())->cap_effective = saved;
}

// The empty entry ends the list.
const struct ktest_case statfs_times_cases[] = {
    KTEST_CASE(both_layouts_field_by_field),
    KTEST_CASE(ustat_by_device_number),
    KTEST_CASE(setting_times),
    KTEST_CASE(handle_argument_rules),
    {},
};

} // namespace

KTEST_SUITE_FULL(statfs_times, statfs_times_cases, fixture_init, fixture_exit);
