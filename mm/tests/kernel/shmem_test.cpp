// tmpfs and the initial root in the booted kernel: the tree start-up left
// in rootfs, the mount options and limits of fresh tmpfs instances, reads
// and writes through the page cache, truncation, hole punching,
// preallocation, data/hole seeking and seals.
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/kdev_t.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/percpu_counter.h>
#include <karvo/shmem_fs.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uio.h>

#include "../../shmem_internal.h"

extern "C" {
// Kernel functions used by these tests, declared with C linkage so the C++ calls link against the
// kernel's own symbols.
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
void iput(struct inode *inode);
void fput(struct file *file);
// Declared weak, so its address is null when nothing in the image defines it;
// internal_files_need_the_file_layer tests for that before calling shmem_file_setup.
struct file *alloc_file(const struct path *path, unsigned int mode, const struct file_operations *fop) __weak;
}

// Local layout of the statistics block that a superblock's statfs operation fills in; only these
// fields are read by the tests below.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    long f_namelen;
};

namespace {

// One page in bytes, as a file offset type; statfs_reports_the_magic_and_the_limits checks that
// the instance reports the same block size.
constexpr loff_t kPage = 4096;

// Zeroes the block first, so any field the statfs operation leaves alone reads as 0, then calls
// the operation of the superblock that owns the dentry.
int statfs_of(struct dentry *d, struct kstatfs *st)
{
    memset(st, 0, sizeof(*st));
    return d->d_sb->s_op->statfs(d, st);
}

// --------------------------------------------------------------- rootfs

struct node_case {
    // Absolute path looked up from the root with kern_path.
    const char *path;
    umode_t type;
    umode_t perm;
    dev_t rdev;
};

void rootfs_holds_the_minimal_tree(struct ktest *t)
{
    // Nodes that must already exist in rootfs once start-up is over, with their type, permission
    // bits and, for the console, its device number.
    static const node_case nodes[] = {
        {"/dev", S_IFDIR, 0755, 0},
        {"/dev/console", S_IFCHR, 0600, MKDEV(5, 1)},
        {"/root", S_IFDIR, 0700, 0},
    };
    for (const node_case &c : nodes) {
        struct path p;
        KTEST_ASSERT_EQ(t, kern_path(c.path, 0, &p), 0);
        struct inode *inode = p.dentry->d_inode;
        // S_IFMT keeps only the file type and 07777 only the permission, set-id and sticky bits,
        // so type and permissions are checked apart.
        KTEST_EXPECT_EQ(t, inode->i_mode & S_IFMT, c.type);
        KTEST_EXPECT_EQ(t, inode->i_mode & 07777, c.perm);
        // Only character devices carry a device number worth checking; for directories rdev is 0
        // in the table and is not compared.
        if (c.type == S_IFCHR)
            KTEST_EXPECT_EQ(t, inode->i_rdev, c.rdev);
        path_put(&p);
    }
    // The root reports the tmpfs magic through statfs while its filesystem type is named rootfs.
    struct path root;
    KTEST_ASSERT_EQ(t, kern_path("/", 0, &root), 0);
    struct kstatfs st;
    KTEST_EXPECT_EQ(t, statfs_of(root.dentry, &st), 0);
    KTEST_EXPECT_EQ(t, st.f_type, (long)TMPFS_MAGIC);
    KTEST_EXPECT_STREQ(t, root.mnt->mnt_sb->s_type->name, "rootfs");
    path_put(&root);
}

void rootfs_mounts_only_once(struct ktest *t)
{
    struct file_system_type *type = get_fs_type("rootfs");
    KTEST_ASSERT_NOT_NULL(t, type);
    // rootfs is already mounted, so a second kernel mount must fail with -ENODEV; if it succeeds
    // anyway, the mount is released so later tests do not inherit it.
    struct vfsmount *m = vfs_kern_mount(type, MS_KERNMOUNT, "rootfs", nullptr);
    put_filesystem(type);
    KTEST_EXPECT_TRUE(t, IS_ERR(m));
    if (IS_ERR(m))
        KTEST_EXPECT_EQ(t, PTR_ERR(m), (long)-ENODEV);
    else
        kern_unmount(m);
}

// Zero-filled last entry ends the case list.
const struct ktest_case rootfs_cases[] = {
    KTEST_CASE(rootfs_holds_the_minimal_tree),
    KTEST_CASE(rootfs_mounts_only_once),
    {},
};

// ---------------------------------------------------------------- tmpfs

struct vfsmount *mount_tmpfs(const char *options)
{
    // Options longer than 127 bytes are cut short by strlcpy; a null pointer, rather than an empty
    // buffer, is passed when there are no options.
    char buf[128] = {};
    if (options)
        strlcpy(buf, options, sizeof(buf)); // the parser writes into its string
    return vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", options ? buf : nullptr);
}

// err 0 means the mount must succeed and the remaining fields are its expected limits and root
// attributes; a negative err means the mount must fail with that code.
struct option_case {
    const char *options;
    int err;
    unsigned long max_blocks; // ~0ul: the default
    unsigned long max_inodes;
    umode_t root_mode;
    uid_t uid;
    gid_t gid;
};

void mount_options_set_the_limits_and_root(struct ktest *t)
{
    // With no options both limits default to half of totalram_pages.
    const unsigned long defb = totalram_pages / 2, defi = totalram_pages / 2;
    // A percentage size is taken of RAM in bytes and rounded up to whole pages: with 1000 RAM
    // pages, 4096000 bytes times 10/100 is 409600 bytes, which is 100 pages.
    const unsigned long pct = (unsigned long)DIV_ROUND_UP((u64)totalram_pages * 4096 * 10 / 100, 4096);
    // Traced sizes: 40k is 40960 bytes, which is 10 pages; 4097 bytes rounds up to 2 pages; 1M is
    // 256 pages; nr_blocks gives pages directly, an empty option between commas is skipped, and 1k
    // inodes is 1024. gid=0x10 is read as hex, 16. mode=117777 keeps only its 07777 bits. size=0
    // sets a limit of 0. Trailing letters, a missing or empty value, a negative uid and an option
    // not in the list all fail with -EINVAL.
    const option_case cases[] = {
        {nullptr, 0, defb, defi, 01777, 0, 0},
        {"size=40k", 0, 10, defi, 01777, 0, 0},
        {"size=4097", 0, 2, defi, 01777, 0, 0},
        {"size=10%", 0, pct, defi, 01777, 0, 0},
        {"size=1M,nr_inodes=3", 0, 256, 3, 01777, 0, 0},
        {"nr_blocks=7,,nr_inodes=1k", 0, 7, 1024, 01777, 0, 0},
        {"mode=0700,uid=5,gid=0x10", 0, defb, defi, 0700, 5, 16},
        {"mode=117777", 0, defb, defi, 07777, 0, 0},
        {"size=0", 0, 0, defi, 01777, 0, 0},
        {"size=10x", -EINVAL, 0, 0, 0, 0, 0},
        {"size", -EINVAL, 0, 0, 0, 0, 0},
        {"nr_inodes=5q", -EINVAL, 0, 0, 0, 0, 0},
        {"mode=9", -EINVAL, 0, 0, 0, 0, 0},
        {"uid=-1", -EINVAL, 0, 0, 0, 0, 0},
        {"gid=", -EINVAL, 0, 0, 0, 0, 0},
        {"huge=always", -EINVAL, 0, 0, 0, 0, 0},
    };
    for (const option_case &c : cases) {
        struct vfsmount *m = mount_tmpfs(c.options);
        if (c.err) {
            KTEST_EXPECT_TRUE(t, IS_ERR(m));
            if (IS_ERR(m))
                KTEST_EXPECT_EQ(t, PTR_ERR(m), (long)c.err);
            else
                kern_unmount(m);
            continue;
        }
        // Every case below this point expects a mounted instance.
        KTEST_ASSERT_FALSE(t, IS_ERR(m));
        struct shmem_sb *sbinfo = SHMEM_SB(m->mnt_sb);
        KTEST_EXPECT_EQ(t, sbinfo->max_blocks, c.max_blocks);
        KTEST_EXPECT_EQ(t, sbinfo->max_inodes, c.max_inodes);
        struct inode *root = m->mnt_root->d_inode;
        // The root mode is compared whole, so the directory type bit must be set and no other bits
        // besides the requested permissions.
        KTEST_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | c.root_mode));
        KTEST_EXPECT_EQ(t, root->i_uid, c.uid);
        KTEST_EXPECT_EQ(t, root->i_gid, c.gid);
        kern_unmount(m);
    }
}

// A regular file on the instance, without a name, opened for reading and
// writing.
struct tfile {
    // A fresh inode that is not linked into any directory, so releasing it with iput frees it and
    // gives its blocks back.
    struct inode *inode;
    // Embedded and filled in by hand here, not opened through the file layer; nothing else holds a
    // reference to it.
    struct file file;
};

// Returns false when the instance cannot give another inode, as when nr_inodes is exhausted; on
// success the file points at the inode's own mapping and operations.
bool tfile_open(struct tfile *f, struct vfsmount *m)
{
    memset(f, 0, sizeof(*f));
    f->inode = shmem_get_inode(m->mnt_sb, m->mnt_root->d_inode, S_IFREG | 0644, 0, VM_NORESERVE);
    if (!f->inode)
        return false;
    f->file.f_inode = f->inode;
    f->file.f_mapping = f->inode->i_mapping;
    f->file.f_op = f->inode->i_fop;
    f->file.f_mode = FMODE_READ | FMODE_WRITE;
    f->file.f_flags = O_RDWR | O_LARGEFILE | O_NOATIME;
    f->file.f_path.mnt = m;
    // The path names the mount's root dentry, since the inode has no dentry of its own.
    f->file.f_path.dentry = m->mnt_root;
    return true;
}

// Calls the file's write_iter over a single kernel buffer; the result is the byte count written or
// a negative errno. The position lives only in the local kiocb, so f_pos is not moved.
ssize_t tfile_write(struct tfile *f, loff_t pos, const void *buf, size_t len)
{
    struct kvec kv = {const_cast<void *>(buf), len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | WRITE, &kv, 1, len);
    struct kiocb kio = {};
    kio.ki_filp = &f->file;
    kio.ki_pos = pos;
    return f->file.f_op->write_iter(&kio, &it);
}

// Same as tfile_write but through read_iter; reading at or past the end of the file returns 0.
ssize_t tfile_read(struct tfile *f, loff_t pos, void *buf, size_t len)
{
    struct kvec kv = {buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | READ, &kv, 1, len);
    struct kiocb kio = {};
    kio.ki_filp = &f->file;
    kio.ki_pos = pos;
    return f->file.f_op->read_iter(&kio, &it);
}

// shmem_setattr takes a dentry, so a zeroed dentry on the stack carries only the inode; the size
// change runs under the inode lock.
int tfile_truncate(struct tfile *f, loff_t size)
{
    struct dentry d = {};
    d.d_inode = f->inode;
    struct iattr attr = {};
    attr.ia_valid = IA_SIZE;
    attr.ia_size = size;
    inode_lock(f->inode);
    int err = shmem_setattr(&d, &attr);
    inode_unlock(f->inode);
    return err;
}

// Returns true when n is 0.
bool all_bytes(const unsigned char *p, size_t n, unsigned char v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// With nr_blocks=8 and nr_inodes=4, three written pages leave 5 free blocks and the root plus the
// file leave 2 free inodes; i_blocks counts 512-byte units, 3 pages times 8 is 24.
void statfs_reports_the_magic_and_the_limits(struct ktest *t)
{
    struct vfsmount *m = mount_tmpfs("nr_blocks=8,nr_inodes=4");
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile f;
    KTEST_ASSERT_TRUE(t, tfile_open(&f, m));
    static unsigned char buf[4096 * 3];
    memset(buf, 0x5a, sizeof(buf));
    KTEST_EXPECT_EQ(t, tfile_write(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    struct kstatfs st;
    KTEST_EXPECT_EQ(t, statfs_of(m->mnt_root, &st), 0);
    KTEST_EXPECT_EQ(t, st.f_type, (long)0x01021994);
    KTEST_EXPECT_EQ(t, st.f_bsize, 4096l);
    KTEST_EXPECT_EQ(t, st.f_namelen, 255l);
    KTEST_EXPECT_EQ(t, st.f_blocks, 8ull);
    KTEST_EXPECT_EQ(t, st.f_bfree, 5ull);
    KTEST_EXPECT_EQ(t, st.f_files, 4ull);
    KTEST_EXPECT_EQ(t, st.f_ffree, 2ull); // the root and the file
    KTEST_EXPECT_EQ(t, f.inode->i_blocks, 24ull);
    // Releasing the unlinked inode returns its 3 blocks and its inode to the instance.
    iput(f.inode);
    KTEST_EXPECT_EQ(t, statfs_of(m->mnt_root, &st), 0);
    KTEST_EXPECT_EQ(t, st.f_bfree, 8ull);
    KTEST_EXPECT_EQ(t, st.f_ffree, 3ull);
    kern_unmount(m);

    // Limits of 0 are reported as 0 total blocks and files.
    m = mount_tmpfs("size=0,nr_inodes=0");
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    KTEST_EXPECT_EQ(t, statfs_of(m->mnt_root, &st), 0);
    KTEST_EXPECT_EQ(t, st.f_blocks, 0ull);
    KTEST_EXPECT_EQ(t, st.f_files, 0ull);
    kern_unmount(m);
}

void writes_stop_with_enospc_at_the_size_limit(struct ktest *t)
{
    // size=8k allows 2 blocks for the whole instance, shared by both files.
    struct vfsmount *m = mount_tmpfs("size=8k");
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile a, b;
    KTEST_ASSERT_TRUE(t, tfile_open(&a, m));
    KTEST_ASSERT_TRUE(t, tfile_open(&b, m));
    static unsigned char buf[4096 * 3];
    memset(buf, 1, sizeof(buf));
    // The limit is the instance's, over all its files.
    KTEST_EXPECT_EQ(t, tfile_write(&a, 0, buf, 4096), (ssize_t)4096);
    // Only one block is left after a's page, so the three-page write stops after 4096 bytes with a
    // short count rather than an error.
    KTEST_EXPECT_EQ(t, tfile_write(&b, 0, buf, sizeof(buf)), (ssize_t)4096);
    KTEST_EXPECT_EQ(t, tfile_write(&b, 4096, buf, 1), (ssize_t)-ENOSPC);
    // The failed write does not grow the file.
    KTEST_EXPECT_EQ(t, i_size_read(b.inode), kPage);
    // Truncation gives the page back, and the next write finds it.
    KTEST_EXPECT_EQ(t, tfile_truncate(&a, 0), 0);
    // The byte at 4096 starts b's second page, which needs a new block.
    KTEST_EXPECT_EQ(t, tfile_write(&b, 4096, buf, 1), (ssize_t)1);
    // Rewriting a page it holds needs no new block.
    KTEST_EXPECT_EQ(t, tfile_write(&b, 0, buf, 4096), (ssize_t)4096);
    iput(a.inode);
    iput(b.inode);
    kern_unmount(m);

    m = mount_tmpfs("nr_inodes=2");
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    KTEST_ASSERT_TRUE(t, tfile_open(&a, m));
    // The root already holds one of the 2 inodes and a holds the other.
    KTEST_EXPECT_FALSE(t, tfile_open(&b, m)); // the root holds the other
    iput(a.inode);
    KTEST_EXPECT_TRUE(t, tfile_open(&b, m));
    iput(b.inode);
    kern_unmount(m);
}

void reads_see_holes_as_zeros_and_writes_extend(struct ktest *t)
{
    struct vfsmount *m = mount_tmpfs(nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile f;
    KTEST_ASSERT_TRUE(t, tfile_open(&f, m));
    const unsigned char one = 0xa7;
    // Writing one byte at offset 10000 makes the size 10001 and allocates only the page holding
    // that offset, page 2 because 10000 / 4096 is 2.
    KTEST_EXPECT_EQ(t, tfile_write(&f, 10000, &one, 1), (ssize_t)1);
    KTEST_EXPECT_EQ(t, i_size_read(f.inode), (loff_t)10001);
    KTEST_EXPECT_EQ(t, f.inode->i_mapping->m_nr_pages, 1ul);
    static unsigned char back[10001 + 100];
    memset(back, 0xff, sizeof(back));
    // The buffer asks for 100 bytes more than the file has; the read stops at the size and the
    // hole before the byte reads as zeros.
    KTEST_EXPECT_EQ(t, tfile_read(&f, 0, back, sizeof(back)), (ssize_t)10001);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 10000, 0));
    KTEST_EXPECT_EQ(t, back[10000], one);
    KTEST_EXPECT_EQ(t, tfile_read(&f, 10001, back, 10), (ssize_t)0);
    iput(f.inode);
    kern_unmount(m);
}

void truncation_zeroes_the_tail_and_frees_pages(struct ktest *t)
{
    struct vfsmount *m = mount_tmpfs(nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile f;
    KTEST_ASSERT_TRUE(t, tfile_open(&f, m));
    static unsigned char buf[4096 * 3];
    memset(buf, 0x33, sizeof(buf));
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    // Truncating 3 pages to 5000 bytes keeps pages 0 and 1, since byte 4999 lies in page 1, and
    // drops page 2: 2 pages, 16 units of 512 bytes.
    KTEST_EXPECT_EQ(t, tfile_truncate(&f, 5000), 0);
    KTEST_EXPECT_EQ(t, f.inode->i_mapping->m_nr_pages, 2ul);
    KTEST_EXPECT_EQ(t, SHMEM_I(f.inode)->alloced, 2ul);
    KTEST_EXPECT_EQ(t, f.inode->i_blocks, 16ull);
    // Growing again must not bring back the old bytes.
    KTEST_EXPECT_EQ(t, tfile_truncate(&f, 3 * kPage), 0);
    memset(buf, 0xee, sizeof(buf));
    // The buffer is filled with 0xee first, so a byte the read did not write would show up in the
    // checks.
    KTEST_EXPECT_EQ(t, tfile_read(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    KTEST_EXPECT_TRUE(t, all_bytes(buf, 5000, 0x33));
    // Bytes 5000 to the end of page 1 were zeroed by the truncation; page 2 is a fresh hole.
    KTEST_EXPECT_TRUE(t, all_bytes(buf + 5000, sizeof(buf) - 5000, 0));
    iput(f.inode);
    kern_unmount(m);
}

void punch_and_preallocate(struct ktest *t)
{
    // Four blocks for the whole instance, which the ENOSPC checks below rely on.
    struct vfsmount *m = mount_tmpfs("nr_blocks=4");
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile f;
    KTEST_ASSERT_TRUE(t, tfile_open(&f, m));
    struct shmem_inode *info = SHMEM_I(f.inode);
    static unsigned char buf[4096 * 3];

    // Preallocation without keep-size grows the file; the pages read as zeros.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, 0, 0, 3 * kPage), 0l);
    KTEST_EXPECT_EQ(t, i_size_read(f.inode), 3 * kPage);
    KTEST_EXPECT_EQ(t, info->alloced, 3ul);
    memset(buf, 0xee, sizeof(buf));
    KTEST_EXPECT_EQ(t, tfile_read(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    KTEST_EXPECT_TRUE(t, all_bytes(buf, sizeof(buf), 0));
    // Punching them all out returns every block.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 3 * kPage), 0l);
    KTEST_EXPECT_EQ(t, info->alloced, 0ul);
    KTEST_EXPECT_EQ(t, i_size_read(f.inode), 3 * kPage);

    // A short punch inside one page only zeroes its bytes.
    memset(buf, 0x44, sizeof(buf));
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    // Bytes 4196 to 4295 lie inside page 1 (4096 to 8191), so no page is freed and only those
    // bytes are zeroed.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4196, 100), 0l);
    KTEST_EXPECT_EQ(t, info->alloced, 3ul);
    KTEST_EXPECT_EQ(t, tfile_read(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    KTEST_EXPECT_TRUE(t, all_bytes(buf, 4196, 0x44));
    KTEST_EXPECT_TRUE(t, all_bytes(buf + 4196, 100, 0));
    KTEST_EXPECT_TRUE(t, all_bytes(buf + 4296, sizeof(buf) - 4296, 0x44));

    // Beyond the instance's limit in one call: nothing is allocated.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_KEEP_SIZE, 0, 5 * kPage), (long)-ENOSPC);
    KTEST_EXPECT_EQ(t, info->alloced, 3ul);
    // Failing part-way removes only the pages that call added and never
    // wrote: the written ones stay.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_KEEP_SIZE, 0, 4 * kPage), 0l);
    KTEST_EXPECT_EQ(t, info->alloced, 4ul);
    // Frees page 3 again, leaving one free block in the instance.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * kPage, kPage), 0l);
    struct tfile g;
    KTEST_ASSERT_TRUE(t, tfile_open(&g, m));
    // g needs 2 pages with only one block free; the page it did get is removed again and its size
    // is not grown.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&g.file, 0, 0, 2 * kPage), (long)-ENOSPC);
    KTEST_EXPECT_EQ(t, SHMEM_I(g.inode)->alloced, 0ul);
    KTEST_EXPECT_EQ(t, i_size_read(g.inode), (loff_t)0);
    KTEST_EXPECT_EQ(t, info->alloced, 3ul);

    // A mode value this call does not handle gives -EOPNOTSUPP.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, 0x10, 0, kPage), (long)-EOPNOTSUPP);
    iput(g.inode);
    iput(f.inode);
    kern_unmount(m);
}

// want is either the expected position or the negative errno the seek must return.
struct seek_case {
    loff_t offset;
    int whence;
    loff_t want;
};

void seek_data_and_hole(struct ktest *t)
{
    struct vfsmount *m = mount_tmpfs(nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile f;
    KTEST_ASSERT_TRUE(t, tfile_open(&f, m));
    // Pages: 0 data, 1 hole, 2 preallocated (a hole), 3 data, size 3.5 pages.
    static unsigned char buf[4096];
    memset(buf, 9, sizeof(buf));
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, 4096), (ssize_t)4096);
    KTEST_ASSERT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_KEEP_SIZE, 2 * kPage, kPage), 0l);
    // Half of page 3 is written, so the size ends 2048 bytes into that page.
    KTEST_ASSERT_EQ(t, tfile_write(&f, 3 * kPage, buf, 2048), (ssize_t)2048);
    const loff_t size = 3 * kPage + 2048;
    // Traced: a seek inside data returns its own offset; SEEK_HOLE from page 3 finds no hole
    // before the end and returns the size; the preallocated page 2 counts as a hole for both
    // SEEK_DATA and SEEK_HOLE; from the size itself both directions give -ENXIO, and a negative
    // offset gives -EINVAL.
    const seek_case cases[] = {
        {0, SEEK_DATA, 0},
        {0, SEEK_HOLE, kPage},
        {100, SEEK_HOLE, kPage},
        {kPage, SEEK_DATA, 3 * kPage},
        {kPage + 5, SEEK_DATA, 3 * kPage},
        {2 * kPage, SEEK_HOLE, 2 * kPage},
        {3 * kPage, SEEK_HOLE, size},
        {3 * kPage + 10, SEEK_DATA, 3 * kPage + 10},
        {size, SEEK_DATA, -ENXIO},
        {size, SEEK_HOLE, -ENXIO},
        {-1, SEEK_DATA, -EINVAL},
    };
    for (const seek_case &c : cases) {
        loff_t got = shmem_file_llseek(&f.file, c.offset, c.whence);
        KTEST_EXPECT_EQ(t, got, c.want);
        // The file position moves only on success, and then to the returned offset.
        if (got >= 0)
            KTEST_EXPECT_EQ(t, f.file.f_pos, c.want);
    }
    iput(f.inode);
    kern_unmount(m);
}

void seals_forbid_their_changes(struct ktest *t)
{
    struct vfsmount *m = mount_tmpfs(nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    struct tfile f;
    KTEST_ASSERT_TRUE(t, tfile_open(&f, m));
    struct shmem_inode *info = SHMEM_I(f.inode);
    static unsigned char buf[4096];
    memset(buf, 7, sizeof(buf));
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, 4096), (ssize_t)4096);

    // An ordinary tmpfs file is born sealed against sealing.
    KTEST_EXPECT_EQ(t, shmem_get_seals(&f.file), F_SEAL_SEAL);
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, F_SEAL_GROW), -EPERM);
    info->seals &= ~F_SEAL_SEAL; // as a memfd created to be sealed
    // The value 0x10 is refused with -EINVAL.
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, 0x10), -EINVAL);
    // A file not open for writing may not add seals, whatever the seal.
    f.file.f_mode = FMODE_READ;
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, F_SEAL_SHRINK), -EPERM);
    f.file.f_mode = FMODE_READ | FMODE_WRITE;

    KTEST_EXPECT_EQ(t, shmem_fcntl(&f.file, F_ADD_SEALS, F_SEAL_SHRINK), 0l);
    // The shrink seal refuses a size smaller than the current 4096 but still lets the file grow.
    KTEST_EXPECT_EQ(t, tfile_truncate(&f, 100), -EPERM);
    KTEST_EXPECT_EQ(t, tfile_truncate(&f, 2 * kPage), 0);
    KTEST_EXPECT_EQ(t, shmem_fcntl(&f.file, F_ADD_SEALS, F_SEAL_GROW), 0l);
    KTEST_EXPECT_EQ(t, tfile_truncate(&f, 3 * kPage), -EPERM);
    // With the grow seal a write at the current size, 2 pages, would extend the file and is
    // refused; a write within the size still goes through.
    KTEST_EXPECT_EQ(t, tfile_write(&f, 2 * kPage, buf, 1), (ssize_t)-EPERM);
    KTEST_EXPECT_EQ(t, tfile_write(&f, 0, buf, 10), (ssize_t)10);
    // Preallocation without keep-size past the size would grow the file and is refused.
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, 0, 2 * kPage, kPage), (long)-EPERM);

    // A shared writable mapping keeps the write seal out.
    atomic_inc(&f.inode->i_mapping->m_writable_maps);
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, F_SEAL_WRITE), -EBUSY);
    atomic_dec(&f.inode->i_mapping->m_writable_maps);
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, F_SEAL_WRITE), 0);
    // Adding the write seal moved the count from 0 to -1.
    KTEST_EXPECT_EQ(t, atomic_read(&f.inode->i_mapping->m_writable_maps), -1);
    KTEST_EXPECT_EQ(t, tfile_write(&f, 0, buf, 10), (ssize_t)-EPERM);
    KTEST_EXPECT_EQ(t, shmem_fallocate(&f.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kPage), (long)-EPERM);
    KTEST_EXPECT_EQ(t, shmem_fcntl(&f.file, F_GET_SEALS, 0), (long)(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE));
    // Once F_SEAL_SEAL is set, every further add fails with -EPERM.
    KTEST_EXPECT_EQ(t, shmem_fcntl(&f.file, F_ADD_SEALS, F_SEAL_SEAL), 0l);
    KTEST_EXPECT_EQ(t, shmem_fcntl(&f.file, F_ADD_SEALS, F_SEAL_SHRINK), (long)-EPERM);
    KTEST_EXPECT_EQ(t, shmem_fcntl(&f.file, 1035, 0), (long)-EINVAL);

    // Puts the count that the write seal left at -1 back to 0 before the inode is released.
    atomic_set(&f.inode->i_mapping->m_writable_maps, 0);
    iput(f.inode);
    kern_unmount(m);
}

void internal_files_need_the_file_layer(struct ktest *t)
{
    // The weak alloc_file is null when the image lacks it, and shmem_file_setup is not called at
    // all then.
    if (!alloc_file) {
        ktest_skip(t, "open-file records are not in this image yet");
        return;
    }
    struct file *file = shmem_file_setup("test", 3 * kPage, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR(file));
    char buf[64];
    // The file has no name in any directory, so its dentry name comes from d_dname, which shows
    // the name with a deleted suffix.
    char *name = file->f_path.dentry->d_op->d_dname(file->f_path.dentry, buf, sizeof(buf));
    KTEST_EXPECT_STREQ(t, name, "/test (deleted)");
    KTEST_EXPECT_EQ(t, i_size_read(file_inode(file)), 3 * kPage);
    // No link count: the file lives only as long as its references, and fput drops the last one.
    KTEST_EXPECT_EQ(t, file_inode(file)->i_nlink, 0u);
    fput(file);
}

// Zero-filled last entry ends the case list.
const struct ktest_case tmpfs_cases[] = {
    KTEST_CASE(mount_options_set_the_limits_and_root),
    KTEST_CASE(statfs_reports_the_magic_and_the_limits),
    KTEST_CASE(writes_stop_with_enospc_at_the_size_limit),
    KTEST_CASE(reads_see_holes_as_zeros_and_writes_extend),
    KTEST_CASE(truncation_zeroes_the_tail_and_frees_pages),
    KTEST_CASE(punch_and_preallocate),
    KTEST_CASE(seek_data_and_hole),
    KTEST_CASE(seals_forbid_their_changes),
    KTEST_CASE(internal_files_need_the_file_layer),
    {},
};

} // namespace

// Two suites: the rootfs checks run apart from the tmpfs cases, which mount their own instances.
KTEST_SUITE(rootfs, rootfs_cases);
KTEST_SUITE(tmpfs, tmpfs_cases);
