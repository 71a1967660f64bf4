// Symlink bodies kept in the page cache: writing them at creation, reading
// them for the walk (lock-free only while the page is there) and for
// readlink, with its truncation and buffer rules.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include "testfs.h"

extern "C" {
long SyS_mkdir(const char __user *pathname, umode_t mode);
long SyS_mknod(const char __user *filename, umode_t mode, unsigned dev);
long SyS_symlink(const char __user *oldname, const char __user *newname);
long SyS_readlink(const char __user *path, char __user *buf, int bufsiz);
int page_symlink(struct inode *inode, const char *symname, int len);
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_release *callback);
extern const struct inode_operations page_symlink_inode_operations;
extern unsigned walk_forced_mode;
}

namespace {

using namespace ktestmnt;

// The "disk" of a link is a copy of its body kept in the inode, so an
// evicted page reads back.
int lnk_readpage(struct file *, struct page *page)
{
    // Zeroes the whole page before copying the saved body, so the body read back is always
    // NUL-terminated within the page.
    struct inode *inode = page->mapping->m_host;
    char *dst = (char *)page_address(page);
    memset(dst, 0, PAGE_SIZE);
    if (inode->i_private)
        memcpy(dst, inode->i_private, strlen((const char *)inode->i_private));
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

int lnk_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned, unsigned flags,
                    struct page **pagep, void **)
{
    // The page index is the byte position shifted by PAGE_SHIFT.
    struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    return 0;
}

int lnk_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned, unsigned copied,
                  struct page *page, void *)
{
    SetPageUptodate(page);
    struct inode *inode = mapping->m_host;
    // Only grows the size. A shorter write never shrinks it.
    if (pos + copied > i_size_read(inode))
        i_size_write(inode, pos + copied);
    unlock_page(page);
    put_page(page);
    return (int)copied;
}

const struct address_space_operations lnk_aops = {
    .readpage = lnk_readpage,
    .write_begin = lnk_write_begin,
    .write_end = lnk_write_end,
};

int lnk_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
    struct inode *inode = new_inode(dir->i_sb);
    if (!inode)
        return -ENOSPC;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, S_IFLNK | 0777);
    inode->i_op = &page_symlink_inode_operations;
    inode_nohighmem(inode); // the body is used through the page's kernel address
    inode->i_mapping->m_ops = &lnk_aops;
    inode->i_private = kstrdup(target, GFP_KERNEL);
    // len includes the terminating NUL. readlink_buffer_rules still expects an i_size of 6 for
    // "target", the length without it.
    int len = strlen(target) + 1;
    int err = inode->i_private ? page_symlink(inode, target, len) : -ENOMEM;
    // On failure iput drops the new inode; lnk_evict then frees the saved copy.
    if (err) {
        iput(inode);
        return err;
    }
    d_instantiate(dentry, inode);
    // The extra reference keeps the link's dentry alive after lookups drop theirs. lookup_nofollow
    // relies on this.
    dget(dentry);
    return 0;
}

void lnk_evict(struct inode *inode)
{
    // Pages are dropped before the saved body is freed and the inode is cleared.
    truncate_inode_pages_final(&inode->i_data);
    kfree(inode->i_private);
    clear_inode(inode);
}

struct inode_operations lnk_dir_iops;
struct super_operations lnk_sops;

struct fixture {
    struct vfsmount *mnt;
    struct fs_struct *saved_fs;
} fx;

int lnk_init(struct ktest *)
{
    if (!mfs_register())
        return -1;
    fx.mnt = kern_mount(&mfs_type);
    if (IS_ERR_OR_NULL(fx.mnt))
        return -1;
    // This instance keeps its link bodies in pages.
    lnk_dir_iops = mfs_dir_iops;
    lnk_dir_iops.symlink = lnk_symlink;
    lnk_sops = mfs_sops;
    lnk_sops.evict_inode = lnk_evict;
    fx.mnt->mnt_sb->s_op = &lnk_sops;
    fx.mnt->mnt_root->d_inode->i_op = &lnk_dir_iops;
    fx.saved_fs = current->fs;
    // The task gets its own fs_struct so that root and working directory can point at this mount.
    // lnk_exit puts the saved one back and frees the copy.
    current->fs = copy_fs_struct(fx.saved_fs);
    if (!current->fs) {
        current->fs = fx.saved_fs;
        return -1;
    }
    struct path root = { fx.mnt, fx.mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    return 0;
}

void lnk_exit(struct ktest *)
{
    struct fs_struct *mine = current->fs;
    current->fs = fx.saved_fs;
    free_fs_struct(mine);
    // Reset because evicted_body_reads_back_in_reference_mode changes the walk mode.
    walk_forced_mode = 0;
    kern_unmount(fx.mnt);
}

// Flags of 0 do not follow a final symlink. The dentry is returned after its path reference is
// dropped.
struct dentry *lookup_nofollow(const char *name)
{
    struct path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    struct dentry *d = p.dentry;
    path_put(&p);
    return d;
}

void readlink_buffer_rules(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_symlink("target", "lnk"), 0);
    KTEST_ASSERT_EQ(t, SyS_mknod("file", S_IFREG | 0644, 0), 0);
    char buf[16];
    struct {
        const char *name;
        int size;
        long ret;
        const char *want; // the bytes written, then an untouched 'x'
    } rows[] = {
        { "lnk", 16, 6, "target" },
        { "lnk", 3, 3, "tar" },
        { "lnk", 0, -EINVAL, "" },
        { "file", 16, -EINVAL, "" },
        { "missing", 16, -ENOENT, "" },
    };
    for (auto &r : rows) {
        memset(buf, 'x', sizeof(buf));
        KTEST_EXPECT_EQ(t, SyS_readlink(r.name, buf, r.size), r.ret);
        size_t n = strlen(r.want);
        KTEST_EXPECT_MEMEQ(t, buf, r.want, n);
        KTEST_EXPECT_EQ(t, buf[n], 'x');
    }
    struct dentry *d = lookup_nofollow("lnk");
    KTEST_ASSERT_NOT_NULL(t, d);
    // Unlike the system call, vfs_readlink with a zero-length buffer returns 0.
    KTEST_EXPECT_EQ(t, vfs_readlink(d, buf, 0), 0);
    // The body is stored without its NUL; the size is its length.
    KTEST_EXPECT_EQ(t, i_size_read(d->d_inode), (loff_t)6);
    struct delayed_release done = {};
    KTEST_EXPECT_EQ(t, PTR_ERR(vfs_get_link(lookup_nofollow("file"), &done)), -EINVAL);
    // The returned body stays valid until do_delayed_release runs the release recorded in done.
    const char *body = vfs_get_link(d, &done);
    KTEST_ASSERT_FALSE(t, IS_ERR(body));
    KTEST_EXPECT_STREQ(t, body, "target");
    do_delayed_release(&done);
}

void oversized_body_is_cut(struct ktest *t)
{
    // The target is PAGE_SIZE - 1 bytes of 'a' plus a NUL, so it fills the single page exactly.
    char *target = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    char *buf = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, target && buf);
    memset(target, 'a', PAGE_SIZE - 1);
    target[PAGE_SIZE - 1] = 0;
    KTEST_ASSERT_EQ(t, SyS_symlink(target, "long"), 0);
    struct dentry *d = lookup_nofollow("long");
    KTEST_ASSERT_NOT_NULL(t, d);
    // A size beyond the page is never believed.
    i_size_write(d->d_inode, 5000);
    KTEST_EXPECT_EQ(t, SyS_readlink("long", buf, 2 * PAGE_SIZE), (long)(PAGE_SIZE - 1));
    i_size_write(d->d_inode, 10);
    KTEST_EXPECT_EQ(t, SyS_readlink("long", buf, 2 * PAGE_SIZE), 10L);
    kfree(target);
    kfree(buf);
}

void evicted_body_reads_back_in_reference_mode(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("dir", 0755), 0);
    KTEST_ASSERT_EQ(t, SyS_symlink("dir", "lnk"), 0);
    struct dentry *d = lookup_nofollow("lnk");
    struct dentry *dir = lookup_nofollow("dir");
    KTEST_ASSERT_TRUE(t, d && dir);
    struct inode *inode = d->d_inode;
    struct delayed_release done = {};
    // Present and read: the lock-free call answers.
    const char *body = page_get_link(nullptr, inode, &done);
    KTEST_ASSERT_FALSE(t, IS_ERR(body));
    KTEST_EXPECT_STREQ(t, body, "dir");
    do_delayed_release(&done);
    // After the page is dropped, the lock-free call gives ECHILD instead of reading.
    truncate_inode_pages(inode->i_mapping, 0);
    KTEST_EXPECT_EQ(t, PTR_ERR(page_get_link(nullptr, inode, &done)), -ECHILD);
    // The walk starting lock-free falls back and reads the page.
    walk_forced_mode = 0;
    struct path p;
    // A following walk must still reach "dir", which makes the page be read back through
    // lnk_readpage. The page is then found in the cache again.
    KTEST_ASSERT_EQ(t, kern_path("lnk", WALK_FOLLOW, &p), 0);
    KTEST_EXPECT_EQ(t, p.dentry, dir);
    path_put(&p);
    struct page *page = find_get_page(inode->i_mapping, 0);
    KTEST_EXPECT_NOT_NULL(t, page);
    if (page)
        put_page(page);
}

// The empty entry ends the list.
const struct ktest_case symlink_cases[] = {
    KTEST_CASE(readlink_buffer_rules),
    KTEST_CASE(oversized_body_is_cut),
    KTEST_CASE(evicted_body_reads_back_in_reference_mode),
    {},
};

} // namespace

KTEST_SUITE_FULL(page_symlinks, symlink_cases, lnk_init, lnk_exit);
