// Truncate, fallocate, access, directory changes, mode and owner changes
// through names and descriptors.
#include <karvo/capability.h>
#include <karvo/stat.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long SyS_truncate(const char __user *path, long length);
long sys_truncate64(const char __user *path, unsigned long, unsigned long lo, unsigned long hi);
long sys_ftruncate(unsigned int fd, unsigned long length);
long SyS_ftruncate64(unsigned int fd, unsigned long, unsigned long lo, unsigned long hi);
long SyS_fallocate(int fd, int mode, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
                   unsigned long len_hi);
long SyS_access(const char __user *filename, int mode);
long sys_chdir(const char __user *filename);
long sys_chroot(const char __user *filename);
long SyS_fchdir(unsigned int fd);
long SyS_chmod(const char __user *filename, umode_t mode);
long sys_fchmod(unsigned int fd, umode_t mode);
long SyS_chown(const char __user *filename, uid_t user, gid_t group);
long SyS_lchown(const char __user *filename, uid_t user, gid_t group);
long SyS_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag);
unsigned int chown_request(umode_t mode, uid_t user, gid_t group);
}

namespace {

loff_t size_of(const char *name)
{
    struct kstat st;
    if (vfs_stat(name, &st))
        return -1;
    return st.size;
}

struct inode *inode_at(const char *name, unsigned flags)
{
    struct path p;
    if (kern_path(name, flags, &p))
        return nullptr;
    struct inode *i = p.dentry->d_inode;
    path_put(&p);
    return i;
}

void truncation(struct ktest *t)
{
    // The file starts with 10 bytes and the directory "d" gives truncate a name that is not a
    // regular file.
    make_file(t, "f", "0123456789", 10);
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0L);
    // A negative length fails before the name is looked up.
    KTEST_EXPECT_EQ(t, SyS_truncate("missing", -1), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_truncate("missing", 1), (long)-ENOENT);
    KTEST_EXPECT_EQ(t, SyS_truncate("d", 0), (long)-EISDIR);
    KTEST_EXPECT_EQ(t, SyS_truncate("f", 4), 0L);
    KTEST_EXPECT_EQ(t, size_of("f"), 4LL);
    // The length arrives as two words, lo 0x10 and hi 0x1, so the new size is (0x1 << 32) + 0x10 =
    // 0x100000010, as the next check reads it back.
    KTEST_EXPECT_EQ(t, sys_truncate64("f", 0, 0x10, 0x1), 0L);
    KTEST_EXPECT_EQ(t, size_of("f"), 0x100000010LL);
    // So large a file opens only with O_LARGEFILE.
    KTEST_EXPECT_EQ(t, SyS_open("f", O_WRONLY, 0), (long)-EOVERFLOW);
    // Shrinking back to 10 bytes lets the plain O_WRONLY open below succeed again.
    KTEST_EXPECT_EQ(t, SyS_truncate("f", 10), 0L);
    // Without O_LARGEFILE the 32-bit call stops at 2 GiB; the 64-bit one does not.
    long fd = SyS_open("f", O_WRONLY, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    // 0x80000000 is one past 0x7fffffff, the largest length the 32-bit call takes on a descriptor
    // opened without O_LARGEFILE.
    KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 0x80000000u), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 0x7fffffffu), 0L);
    // Same descriptor, lo 0x80000000 and hi 0: the 64-bit call accepts the length the 32-bit one
    // refused.
    KTEST_EXPECT_EQ(t, SyS_ftruncate64((unsigned)fd, 0, 0x80000000u, 0), 0L);
    KTEST_EXPECT_EQ(t, size_of("f"), 0x80000000LL);
    // The file is now 0x80000000 bytes, past 0x7fffffff, so this open needs O_LARGEFILE as the
    // earlier EOVERFLOW showed.
    long rd = SyS_open("f", O_RDONLY | O_LARGEFILE, 0);
    KTEST_ASSERT_GE(t, rd, 0L);
    KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)rd, 0), (long)-EINVAL); // not open for writing
    // Descriptor 77 is expected to be one this test never opened.
    KTEST_EXPECT_EQ(t, sys_ftruncate(77, 0), (long)-EBADF);
    // creat truncates and gives a write-only descriptor.
    KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 6), 0L);
    // After the ftruncate to 6, creat must bring the size back to 0.
    long c = sys_creat("f", 0644);
    KTEST_ASSERT_GE(t, c, 0L);
    KTEST_EXPECT_EQ(t, size_of("f"), 0LL);
    char b;
    // The descriptor from creat is write-only, so reading through it fails with EBADF.
    KTEST_EXPECT_EQ(t, sys_read((unsigned)c, &b, 1), (long)-EBADF);
}

void fallocate_modes(struct ktest *t)
{
    make_file(t, "f", "x", 1);
    long fd = SyS_open("f", O_RDWR, 0);
    KTEST_ASSERT_GE(t, fd, 0L);
    // Each row pairs a mode word with the result the call must give; the values are used as they
    // stand.
    static const struct {
        int mode;
        long want;
    } cases[] = {
        { 0x0, 0 }, { 0x2, -EOPNOTSUPP }, { 0x3, 0 }, { 0x12, -EOPNOTSUPP }, { 0x9, -EINVAL },
        { 0x41, 0 }, { 0x4, -EOPNOTSUPP }, { 0x28, -EINVAL }, { 0x60, -EINVAL }, { 0x80, -EOPNOTSUPP },
    };
    for (const auto &c : cases) {
        int before = plog.fallocs;
        // Offset 0, length 100, both split into low and high halves.
        KTEST_EXPECT_EQ(t, SyS_fallocate((int)fd, c.mode, 0, 0, 100, 0), c.want);
        // plog counts the calls that reach the filesystem: an accepted mode reaches it exactly
        // once, a refused one never.
        KTEST_EXPECT_EQ(t, plog.fallocs - before, c.want == 0 ? 1 : 0);
        if (c.want == 0)
            KTEST_EXPECT_EQ(t, plog.last_falloc_mode, c.mode);
    }
    KTEST_EXPECT_EQ(t, SyS_fallocate((int)fd, 0, 0, 0, 0, 0), (long)-EINVAL);      // no length
    KTEST_EXPECT_EQ(t, SyS_fallocate((int)fd, 0, 0, 0x80000000u, 1, 0), (long)-EINVAL); // negative offset
    // Offset lo 0xffffffff and hi 0x7fffffff is 0x7fffffffffffffff; adding length 2 passes the
    // largest offset, giving EFBIG instead of EINVAL.
    KTEST_EXPECT_EQ(t, SyS_fallocate((int)fd, 0, 0xffffffffu, 0x7fffffff, 2, 0), (long)-EFBIG);
    long rd = SyS_open("f", O_RDONLY, 0);
    KTEST_EXPECT_EQ(t, SyS_fallocate((int)rd, 0, 0, 0, 1, 0), (long)-EBADF);
}

void access_checks(struct ktest *t)
{
    make_file(t, "x", "", 0);
    KTEST_ASSERT_EQ(t, SyS_chmod("x", 0755), 0L);
    // 8 is outside the usual R_OK, W_OK and X_OK bits, while 7 is all three together.
    KTEST_EXPECT_EQ(t, SyS_access("x", 8), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_access("x", 7), 0L);
    KTEST_EXPECT_EQ(t, SyS_access("nothing", 0), (long)-ENOENT);
    // The mount flags are changed in place, so they are saved here and restored at the end for the
    // later cases.
    int saved = st.mnt->mnt_flags;
    st.mnt->mnt_flags |= MNT_NOEXEC;
    KTEST_EXPECT_EQ(t, SyS_access("x", 1), (long)-EACCES);
    KTEST_EXPECT_EQ(t, SyS_access("x", 4), 0L);
    // NOEXEC is dropped here and only READONLY is added, so the read check below tests READONLY on
    // its own.
    st.mnt->mnt_flags = saved | MNT_READONLY;
    KTEST_EXPECT_EQ(t, SyS_access("x", 2), (long)-EROFS); // even for root
    KTEST_EXPECT_EQ(t, SyS_access("x", 4), 0L);
    st.mnt->mnt_flags = saved;
}

void directory_changes(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0L);
    make_file(t, "d/in", "", 0);
    make_file(t, "f", "", 0);
    KTEST_EXPECT_EQ(t, sys_chdir("f"), (long)-ENOTDIR);
    KTEST_EXPECT_EQ(t, sys_chdir("nothing"), (long)-ENOENT);
    KTEST_ASSERT_EQ(t, sys_chdir("d"), 0L);
    KTEST_EXPECT_GE(t, SyS_open("in", O_RDONLY, 0), 0L);
    // From inside "d", ".." is the top directory, opened only as a path.
    long top = SyS_open("..", O_PATH | O_DIRECTORY, 0);
    KTEST_ASSERT_GE(t, top, 0L);
    KTEST_EXPECT_EQ(t, SyS_fchdir((unsigned)top), 0L); // an O_PATH descriptor will do
    // The fchdir took effect: "f" resolves again from the top.
    KTEST_EXPECT_GE(t, SyS_open("f", O_RDONLY, 0), 0L);
    long f = SyS_open("f", O_RDONLY, 0);
    KTEST_EXPECT_EQ(t, SyS_fchdir((unsigned)f), (long)-ENOTDIR);
    KTEST_EXPECT_EQ(t, SyS_fchdir(99), (long)-EBADF);
    // chroot needs its capability once the directory passes the check.
    struct cred *c = prepare_creds();
    KTEST_ASSERT_TRUE(t, c != nullptr);
    // Only the effective capabilities are emptied; the ids stay those of the suite.
    c->cap_effective = CAP_EMPTY_SET;
    const struct cred *old = override_creds(c);
    long r = sys_chroot("d");
    // Still without the capability, a missing name fails with ENOENT and not EPERM, because the
    // lookup comes first.
    long r2 = sys_chroot("nothing");
    revert_creds(old);
    put_cred(c);
    KTEST_EXPECT_EQ(t, r, (long)-EPERM);
    KTEST_EXPECT_EQ(t, r2, (long)-ENOENT);
    // With the credentials restored, the same chroot succeeds.
    KTEST_EXPECT_EQ(t, sys_chroot("d"), 0L);
    // Inside the new root, "/in" is d/in.
    KTEST_EXPECT_GE(t, SyS_open("/in", O_RDONLY, 0), 0L);
}

void mode_and_owner_changes(struct ktest *t)
{
    make_file(t, "f", "", 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("f", "l"), 0L);
    KTEST_ASSERT_EQ(t, SyS_mkdir("d", 0755), 0L);
    struct inode *fi = inode_at("f", 0);
    struct inode *li = inode_at("l", 0);
    KTEST_ASSERT_TRUE(t, fi && li);
    KTEST_EXPECT_EQ(t, SyS_chmod("f", 0104711), 0L); // the type bits given are ignored
    KTEST_EXPECT_EQ(t, fi->i_mode, (umode_t)(S_IFREG | 04711));
    // Owner changes of a regular file clear set-user-ID.
    KTEST_EXPECT_EQ(t, SyS_chown("f", 5, 6), 0L);
    KTEST_EXPECT_EQ(t, fi->i_uid, 5u);
    KTEST_EXPECT_EQ(t, fi->i_gid, 6u);
    // chown kept the permission bits but cleared 04000, so 04711 became 0711.
    KTEST_EXPECT_EQ(t, fi->i_mode, (umode_t)(S_IFREG | 0711));
    // lchown acts on the link itself: the link's owner becomes 9 and the target keeps owner 5.
    KTEST_EXPECT_EQ(t, SyS_lchown("l", 9, (gid_t)-1), 0L);
    KTEST_EXPECT_EQ(t, li->i_uid, 9u);
    KTEST_EXPECT_EQ(t, fi->i_uid, 5u);
    KTEST_EXPECT_EQ(t, SyS_fchownat(AT_FDCWD, "f", 1, 1, 0x2), (long)-EINVAL);
    long p = SyS_open("f", O_PATH, 0);
    // An O_PATH descriptor is refused, while the plain read-only one below is enough for fchmod.
    KTEST_EXPECT_EQ(t, sys_fchmod((unsigned)p, 0600), (long)-EBADF);
    long fd = SyS_open("f", O_RDONLY, 0);
    KTEST_EXPECT_EQ(t, sys_fchmod((unsigned)fd, 0600), 0L);
    KTEST_EXPECT_EQ(t, fi->i_mode, (umode_t)(S_IFREG | 0600));
    // What each change of owner asks for.
    KTEST_EXPECT_EQ(t, chown_request(S_IFREG, (uid_t)-1, (gid_t)-1), 0x5840u);
    KTEST_EXPECT_EQ(t, chown_request(S_IFDIR, (uid_t)-1, (gid_t)-1), 0x40u);
    KTEST_EXPECT_EQ(t, chown_request(S_IFDIR, 1, (gid_t)-1), 0x42u);
    KTEST_EXPECT_EQ(t, chown_request(S_IFREG, 1, 2), 0x5846u);
}

// The empty entry ends the table.
const struct ktest_case attr_calls_cases[] = {
    KTEST_CASE(truncation),
    KTEST_CASE(fallocate_modes),
    KTEST_CASE(access_checks),
    KTEST_CASE(directory_changes),
    KTEST_CASE(mode_and_owner_changes),
    {},
};

} // namespace

// fixture_init and fixture_exit are given as the suite's setup and teardown hooks around these
// cases.
KTEST_SUITE_FULL(attr_calls, attr_calls_cases, fixture_init, fixture_exit);
