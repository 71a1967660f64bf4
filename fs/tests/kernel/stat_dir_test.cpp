// The stat family in the two layouts of this ABI, readlink, the byte
// counters of an inode, and directory reading in its three record formats.
#include <karvo/kdev_t.h>
#include <karvo/stat.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long sys_old_readdir(unsigned int fd, char __user *dirent, unsigned int count);
long SyS_getdents(unsigned int fd, char __user *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, char __user *dirent, unsigned int count);
long SyS_rmdir(const char __user *pathname);
}

namespace {

template <typename T> T at(const unsigned char *b, unsigned off)
{
    T v;
    memcpy(&v, b + off, sizeof(v));
    return v;
}

struct inode *lookup_inode(struct ktest *t, const char *name)
{
    struct path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    struct inode *i = p.dentry->d_inode;
    path_put(&p);
    return i; // pinned by the instance's tree
}

// A file with every field set to something recognisable.
struct inode *prepared(struct ktest *t)
{
    make_file(t, "f", "hello", 5);
    struct inode *i = lookup_inode(t, "f");
    if (!i)
        return nullptr;
    i->i_ino = 0x1234;
    i->i_uid = (uid_t)-1;
    i->i_gid = 77;
    i->i_nlink = 3;
    i->i_atime = { 1000, 11 };
    i->i_mtime = { 2000, 22 };
    i->i_ctime = { 3000, 33 };
    i->i_blkbits = 12;
    i->i_blocks = 9;
    return i;
}

// Buffer pre-filled with 0xee so the byte at offset 144 shows whether the call wrote past the
// 144-byte record. With i_blkbits 12 the block size at offset 80 is 1 << 12 = 4096, and the uid of
// -1 set by prepared is expected as 65534 at offset 28.
void stat_layout_144(struct ktest *t)
{
    struct inode *i = prepared(t);
    KTEST_ASSERT_TRUE(t, i != nullptr);
    unsigned char b[160];
    memset(b, 0xee, sizeof(b));
    KTEST_ASSERT_EQ(t, sys_newstat("f", (struct stat *)b), 0L);
    dev_t sdev = i->i_sb->s_dev;
    static const struct {
        unsigned off;
        u32 want;
    } fields[] = {
        { 16, 0x1234 }, { 20, S_IFREG | 0644 }, { 24, 3 }, { 28, 65534 }, { 32, 77 }, { 36, 0 },
        { 48, 5 }, { 56, 1000 }, { 60, 11 }, { 64, 2000 }, { 68, 22 }, { 72, 3000 }, { 76, 33 },
        { 80, 4096 }, { 84, 9 },
    };
    // The device at offset 0 is packed as major << 8 | minor.
    KTEST_EXPECT_EQ(t, at<u32>(b, 0), (MAJOR(sdev) << 8) | MINOR(sdev));
    for (const auto &f : fields)
        KTEST_EXPECT_EQ(t, at<u32>(b, f.off), f.want);
    // Reserved words are zero and nothing is written past 144 bytes.
    static const unsigned zero[] = { 4, 8, 12, 40, 44, 52, 88, 100, 140 };
    for (unsigned z : zero)
        KTEST_EXPECT_EQ(t, at<u32>(b, z), 0u);
    KTEST_EXPECT_EQ(t, b[144], 0xee);
}

void stat_layout_104(struct ktest *t)
{
    struct inode *i = prepared(t);
    KTEST_ASSERT_TRUE(t, i != nullptr);
    // With i_generation set to FFS_WIDE, the inode number reported at offset 16 is expected to
    // carry FFS_WIDE_BIT above 0x1234.
    i->i_generation = FFS_WIDE;
    // The 104-byte record is checked through b[104], which must keep its 0xee fill. Size at 56 and
    // block count at 96 are 64-bit and read separately from the 32-bit words.
    unsigned char b[120];
    memset(b, 0xee, sizeof(b));
    KTEST_ASSERT_EQ(t, SyS_stat64("f", (struct stat64 *)b), 0L);
    KTEST_EXPECT_EQ(t, at<u64>(b, 16), FFS_WIDE_BIT | 0x1234);
    static const struct {
        unsigned off;
        u32 want;
    } fields[] = {
        { 24, S_IFREG | 0644 }, { 28, 3 }, { 32, 65534 }, { 36, 77 }, { 40, 0 }, { 64, 1000 }, { 68, 11 },
        { 72, 2000 }, { 76, 22 }, { 80, 3000 }, { 84, 33 }, { 88, 4096 },
        { 4, 0 }, { 8, 0 }, { 12, 0 }, { 44, 0 }, { 48, 0 }, { 52, 0 }, { 92, 0 },
    };
    for (const auto &f : fields)
        KTEST_EXPECT_EQ(t, at<u32>(b, f.off), f.want);
    KTEST_EXPECT_EQ(t, at<s64>(b, 56), 5LL);
    KTEST_EXPECT_EQ(t, at<s64>(b, 96), 9LL);
    KTEST_EXPECT_EQ(t, b[104], 0xee);
    // The old layout cannot carry the inode number.
    KTEST_EXPECT_EQ(t, sys_newstat("f", (struct stat *)b), (long)-EOVERFLOW);
}

void overflow_boundaries(struct ktest *t)
{
    struct inode *i = prepared(t);
    KTEST_ASSERT_TRUE(t, i != nullptr);
    // A size of 0x7fffffff still fits the 144-byte layout and 0x80000000 does not. The 64-bit
    // layout reports both, read back at offset 56.
    unsigned char b[144];
    static const struct {
        loff_t size;
        long want;
    } sizes[] = { { 0x7fffffffLL, 0 }, { 0x80000000LL, -EOVERFLOW } };
    for (const auto &s : sizes) {
        i_size_write(i, s.size);
        KTEST_EXPECT_EQ(t, sys_newstat("f", (struct stat *)b), s.want);
        KTEST_EXPECT_EQ(t, SyS_stat64("f", (struct stat64 *)b), 0L);
        KTEST_EXPECT_EQ(t, at<s64>(b, 56), s.size);
    }
    // Restores the size of 5 so later calls see the file as prepared() left it.
    i_size_write(i, 5);
    KTEST_ASSERT_EQ(t, SyS_mknod("c", S_IFCHR | 0600, user_dev(4, 300)), 0L);
    KTEST_EXPECT_EQ(t, sys_newstat("c", (struct stat *)b), (long)-EOVERFLOW);
    KTEST_ASSERT_EQ(t, SyS_stat64("c", (struct stat64 *)b), 0L);
    // Minor 300 does not fit 8 bits, so the old layout refuses the device. The 64-bit rdev splits
    // it: 44 | 1024 | (256 << 12) = 1049644.
    KTEST_EXPECT_EQ(t, at<u32>(b, 40), (300u & 0xff) | (4u << 8) | ((300u & ~0xffu) << 12));
    KTEST_ASSERT_EQ(t, SyS_mknod("c2", S_IFCHR | 0600, user_dev(4, 255)), 0L);
    KTEST_EXPECT_EQ(t, sys_newstat("c2", (struct stat *)b), 0L);
    // Minor 255 still fits, so the old layout carries rdev at offset 36 as (4 << 8) | 255 = 1279.
    KTEST_EXPECT_EQ(t, at<u32>(b, 36), (4u << 8) | 255u);
}

void stat_variants(struct ktest *t)
{
    prepared(t);
    KTEST_ASSERT_EQ(t, SyS_symlink("f", "l"), 0L);
    unsigned char b[144];
    // lstat describes the link itself, so the mode type is S_IFLNK. stat follows it to "f" and
    // reports the inode number 0x1234 set by prepared().
    KTEST_ASSERT_EQ(t, SyS_newlstat("l", (struct stat *)b), 0L);
    KTEST_EXPECT_EQ(t, at<u32>(b, 20) & S_IFMT, (u32)S_IFLNK);
    KTEST_ASSERT_EQ(t, sys_newstat("l", (struct stat *)b), 0L);
    KTEST_EXPECT_EQ(t, at<u32>(b, 16), 0x1234u);
    long fd = SyS_open("f", O_PATH, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_ASSERT_EQ(t, sys_newfstat((unsigned)fd, (struct stat *)b), 0L); // O_PATH is enough
    KTEST_EXPECT_EQ(t, at<u32>(b, 16), 0x1234u);
    // An empty name with AT_EMPTY_PATH stats the descriptor itself. Without that flag the empty
    // name fails with ENOENT.
    KTEST_EXPECT_EQ(t, sys_fstatat64((int)fd, "", (struct stat64 *)b, AT_EMPTY_PATH), 0L);
    KTEST_EXPECT_EQ(t, at<u64>(b, 16), 0x1234ull);
    KTEST_EXPECT_EQ(t, sys_fstatat64((int)fd, "", (struct stat64 *)b, 0), (long)-ENOENT);
    KTEST_EXPECT_EQ(t, sys_fstatat64(AT_FDCWD, "f", (struct stat64 *)b, 0x2), (long)-EINVAL);
    // In the 64-bit layout the mode sits at offset 24 rather than 20.
    KTEST_EXPECT_EQ(t, SyS_lstat64("l", (struct stat64 *)b), 0L);
    KTEST_EXPECT_EQ(t, at<u32>(b, 24) & S_IFMT, (u32)S_IFLNK);
    KTEST_EXPECT_EQ(t, sys_newfstat(99, (struct stat *)b), (long)-EBADF);
    KTEST_EXPECT_EQ(t, sys_newstat("nothing", (struct stat *)b), (long)-ENOENT);
}

void readlink_rules(struct ktest *t)
{
    make_file(t, "f", "", 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("a/b/c", "l"), 0L);
    char buf[16];
    // Fill bytes reveal exactly how many bytes readlink wrote.
    memset(buf, '#', sizeof(buf));
    KTEST_EXPECT_EQ(t, SyS_readlink("l", buf, 3), 3L);
    KTEST_EXPECT_EQ(t, memcmp(buf, "a/b#", 4), 0); // cut, and no terminating zero
    KTEST_EXPECT_EQ(t, SyS_readlink("l", buf, sizeof(buf)), 5L);
    KTEST_EXPECT_EQ(t, memcmp(buf, "a/b/c", 5), 0);
    // A zero-length buffer is rejected, and so is a name that is not a symlink.
    KTEST_EXPECT_EQ(t, SyS_readlink("l", buf, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_readlink("f", buf, sizeof(buf)), (long)-EINVAL);
    long fd = SyS_open("f", O_PATH, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    // An O_PATH descriptor of a regular file with an empty name gives ENOENT. One opened on the
    // link with O_NOFOLLOW reads the link's own body, 5 bytes.
    KTEST_EXPECT_EQ(t, SyS_readlinkat((int)fd, "", buf, sizeof(buf)), (long)-ENOENT);
    long lfd = SyS_open("l", O_PATH | O_NOFOLLOW, 0);
    KTEST_ASSERT_GE(t, lfd, 0L);
    KTEST_EXPECT_EQ(t, SyS_readlinkat((int)lfd, "", buf, sizeof(buf)), 5L);
}

// Space is kept as whole 512-byte blocks in i_blocks plus a remainder in i_bytes. Each case starts
// from a given pair and expects the pair normalised after the add or subtract.
void inode_byte_counters(struct ktest *t)
{
    make_file(t, "f", "", 0);
    struct inode *i = lookup_inode(t, "f");
    KTEST_ASSERT_TRUE(t, i != nullptr);
    static const struct {
        u64 blocks;
        unsigned short bytes;
        loff_t delta; // positive adds, negative subtracts
        u64 want_blocks;
        unsigned short want_bytes;
    } cases[] = {
        { 5, 400, 700, 7, 76 },
        { 1, 0, -100, 0, 412 },
        { 3, 100, 1024, 5, 100 },
        { 3, 100, -612, 2, 0 },
        { 3, 100, -700, 1, 424 },
        { 0, 511, 1, 1, 0 },
    };
    // Example, first row: 5 * 512 + 400 = 2960, plus 700 = 3660 = 7 * 512 + 76. Fifth row: 1636 -
    // 700 = 936 = 1 * 512 + 424.
    for (const auto &c : cases) {
        i->i_blocks = c.blocks;
        i->i_bytes = c.bytes;
        if (c.delta > 0)
            inode_add_bytes(i, c.delta);
        else
            inode_sub_bytes(i, -c.delta);
        KTEST_EXPECT_EQ(t, i->i_blocks, c.want_blocks);
        KTEST_EXPECT_EQ(t, i->i_bytes, c.want_bytes);
        KTEST_EXPECT_EQ(t, inode_get_bytes(i), (loff_t)(c.want_blocks * 512 + c.want_bytes));
    }
    // 1025 bytes become 2 blocks and 1 byte. The size is then reset to 0 before the fixture tears
    // down.
    inode_set_bytes(i, 1025);
    KTEST_EXPECT_EQ(t, i->i_blocks, 2ull);
    KTEST_EXPECT_EQ(t, i->i_bytes, (unsigned short)1);
    inode_set_bytes(i, 0);
}

// Entries of the directory as the records report them.
struct seen {
    // Names are copied with strlcpy, so at most 7 characters are kept.
    char names[8][8];
    u64 ino[8];
    s64 next[8];
    int n;
};

// Walks 64-bit records: inode at 0, next position at 8, record length at 16, type at 18, name from
// 19. Returns -1 on a zero record length, which would loop forever, or on a ninth entry, which
// would overrun seen.
int parse64(const unsigned char *b, long len, seen *s)
{
    for (long off = 0; off < len;) {
        u16 reclen = at<u16>(b, (unsigned)off + 16);
        if (!reclen || s->n >= 8)
            return -1;
        s->ino[s->n] = at<u64>(b, (unsigned)off);
        s->next[s->n] = at<s64>(b, (unsigned)off + 8);
        strlcpy(s->names[s->n], (const char *)b + off + 19, sizeof(s->names[0]));
        s->n++;
        off += reclen;
    }
    return 0;
}

void getdents_formats_and_resume(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0L);
    make_file(t, "d/a", "", 0);
    make_file(t, "d/b", "", 0);
    make_file(t, "d/c", "", 0);
    long fd = SyS_open("d", O_RDONLY | O_DIRECTORY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    unsigned char b[256];
    // Too small for one record.
    KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)fd, (char *)b, 20), (long)-EINVAL);
    // Two records of 24 bytes fit in 50: ".", "..".
    long n = sys_getdents64((unsigned)fd, (char *)b, 50);
    KTEST_ASSERT_EQ(t, n, 48L);
    seen s = {};
    KTEST_ASSERT_EQ(t, parse64(b, n, &s), 0);
    KTEST_ASSERT_EQ(t, s.n, 2);
    KTEST_EXPECT_STREQ(t, s.names[0], ".");
    KTEST_EXPECT_STREQ(t, s.names[1], "..");
    // The next-position field gives where reading resumes after each entry: 1 after ".", 2 after
    // "..".
    KTEST_EXPECT_EQ(t, s.next[0], 1LL);
    KTEST_EXPECT_EQ(t, s.next[1], 2LL);
    KTEST_EXPECT_EQ(t, at<u8>(b, 18), (u8)DT_DIR);
    // The rest, in the old-style records (10 + 1 + 2 bytes rounded up to
    // 16): resumed where it stopped.
    n = SyS_getdents((unsigned)fd, (char *)b, sizeof(b));
    KTEST_ASSERT_EQ(t, n, 48L);
    int names = 0;
    for (long off = 0; off < n; off += 16) {
        KTEST_EXPECT_EQ(t, at<u16>(b, (unsigned)off + 8), (u16)16);
        KTEST_EXPECT_EQ(t, b[off + 15], (unsigned char)DT_REG);
        KTEST_EXPECT_EQ(t, at<u32>(b, (unsigned)off + 4), (u32)(3 + off / 16));
        // Sets one bit per name, a=1, b=2, c=4, so 7 means all three were seen whatever their
        // order.
        names |= 1 << (b[off + 10] - 'a');
    }
    KTEST_EXPECT_EQ(t, names, 7);
    // The end: nothing more in any format.
    KTEST_EXPECT_EQ(t, SyS_getdents((unsigned)fd, (char *)b, sizeof(b)), 0L);
    KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)fd, (char *)b, sizeof(b)), 0L);
    KTEST_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, (char *)b, 1), 0L);
    // From the start, one legacy entry per call.
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 0), 0L);
    memset(b, 0xee, sizeof(b));
    KTEST_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, (char *)b, 1), 1L);
    // Unlike the other formats, the legacy entry reports its own position, 0 for "." and 1 for
    // "..", with the name length at 8 and a NUL-terminated name at 10.
    KTEST_EXPECT_EQ(t, at<u32>(b, 4), 0u);
    KTEST_EXPECT_EQ(t, at<u16>(b, 8), (u16)1);
    KTEST_EXPECT_EQ(t, memcmp(b + 10, ".", 2), 0);
    KTEST_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, (char *)b, 1), 1L);
    KTEST_EXPECT_EQ(t, at<u32>(b, 4), 1u);
    KTEST_EXPECT_EQ(t, memcmp(b + 10, "..", 3), 0);
    KTEST_EXPECT_EQ(t, SyS_getdents(55, (char *)b, sizeof(b)), (long)-EBADF);
}

void wide_inode_numbers(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("wd", 0755), 0L);
    long fd = SyS_open("wd", O_RDONLY | O_DIRECTORY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    unsigned char b[256];
    // Position 2 skips "." and "..". The entry there has an inode number carrying FFS_WIDE_BIT,
    // which neither 32-bit format can hold.
    KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 2, 0), 2L);
    KTEST_EXPECT_EQ(t, SyS_getdents((unsigned)fd, (char *)b, sizeof(b)), (long)-EOVERFLOW);
    KTEST_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, (char *)b, 1), (long)-EOVERFLOW);
    // Nothing was consumed: the 64-bit records still get the entry.
    long n = sys_getdents64((unsigned)fd, (char *)b, sizeof(b));
    KTEST_ASSERT_EQ(t, n, 24L);
    KTEST_EXPECT_EQ(t, at<u64>(b, 0), FFS_WIDE_BIT | 7);
    // The entry's next position is 3.
    KTEST_EXPECT_EQ(t, at<s64>(b, 8), 3LL);
}

void removed_directory_reads_enoent(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0L);
    long fd = SyS_open("d", O_RDONLY | O_DIRECTORY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_ASSERT_EQ(t, SyS_rmdir("d"), 0L);
    unsigned char b[64];
    // Reading a directory after it was removed fails with ENOENT, even though the descriptor is
    // still open. A regular file fails with ENOTDIR.
    KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)fd, (char *)b, sizeof(b)), (long)-ENOENT);
    make_file(t, "f", "", 0);
    long f = SyS_open("f", O_RDONLY, 0);
    KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)f, (char *)b, sizeof(b)), (long)-ENOTDIR);
}

// The empty entry ends the list.
const struct ktest_case stat_dir_cases[] = {
    KTEST_CASE(stat_layout_144),
    KTEST_CASE(stat_layout_104),
    KTEST_CASE(overflow_boundaries),
    KTEST_CASE(stat_variants),
    KTEST_CASE(readlink_rules),
    KTEST_CASE(inode_byte_counters),
    KTEST_CASE(getdents_formats_and_resume),
    KTEST_CASE(wide_inode_numbers),
    KTEST_CASE(removed_directory_reads_enoent),
    {},
};

} // namespace

// Registers the cases with fixture_init and fixture_exit as setup and teardown.
KTEST_SUITE_FULL(stat_dir, stat_dir_cases, fixture_init, fixture_exit);
