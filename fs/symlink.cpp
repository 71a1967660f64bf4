// Symlink bodies: kept in page 0 of the link's page cache for filesystems
// that store them there, read back for the walk and for readlink.
#include <karvo/bug.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/mm.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include "internal.h"

extern "C" {
long SyS_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
void touch_atime(const struct path *path);

// Flags handed to pagecache_write_begin by __page_symlink: the first on every write, the second
// only when the mapping's allocations may not enter the filesystem.
#define WRITE_UNINTERRUPTIBLE 0x1
#define WRITE_NOFS 0x4
// At most this much of a body is ever seen, whatever the recorded size.
#define SYMLINK_BODY_MAX (PAGE_SIZE - 1)

// Copies the body without its NUL and returns the count copied, cut to buflen: body "abc" with
// buflen 2 copies "ab" and returns 2. An error pointer from get_link comes back as its code.
int readlink_copy(char __user *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return PTR_ERR(link);
    int len = strlen(link);
    if ((unsigned)len > (unsigned)buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        return -EFAULT;
    return len;
}

static void page_put_link_cb(void *arg) { put_page((struct page *)arg); }

void page_put_link(void *arg) { page_put_link_cb(arg); }

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_release *callback)
{
    struct address_space *mapping = inode->i_mapping;
    struct page *page;
    if (!dentry) {
        // Lock-free: only a page already there and read.
        page = find_get_page(mapping, 0);
        // An absent or not yet read page fails with -ECHILD, because this mode may not read the
        // page or wait for it.
        if (!page)
            return (const char *)ERR_PTR(-ECHILD);
        if (!PageUptodate(page)) {
            put_page(page);
            return (const char *)ERR_PTR(-ECHILD);
        }
    } else {
        // Reads page 0 through the filesystem's readpage when it is not cached, which may block.
        page = read_cache_page(mapping, 0, (int (*)(void *, struct page *))mapping->m_ops->readpage, nullptr);
        if (IS_ERR(page))
            return (const char *)page;
    }
    // Registered before the page is used, so the caller's do_delayed_release drops the reference
    // once it is done with the string.
    set_delayed_release(callback, page_put_link_cb, page);
    // page_address needs a page with a permanent kernel mapping, which highmem pages lack.
    BUG_ON(mapping->m_gfp & __GFP_HIGHMEM);
    char *kaddr = (char *)page_address(page);
    loff_t size = i_size_read(inode);
    // Terminates at the inode size, capped at PAGE_SIZE - 1 so the NUL stays in the page: with
    // 4096-byte pages, size 10 writes kaddr[10] and size 5000 writes kaddr[4095].
    kaddr[size < SYMLINK_BODY_MAX ? size : SYMLINK_BODY_MAX] = 0;
    return kaddr;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    // done starts zeroed and is filled only when page_get_link succeeds; an error pointer goes to
    // readlink_copy, which returns its code.
    struct delayed_release done = {};
    int res = readlink_copy(buffer, buflen, page_get_link(dentry, dentry->d_inode, &done));
    do_delayed_release(&done);
    return res;
}

int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
    struct address_space *mapping = inode->i_mapping;
    unsigned flags = WRITE_UNINTERRUPTIBLE | (nofs ? WRITE_NOFS : 0);
    for (;;) {
        struct page *page;
        void *fsdata;
        // len counts the terminating NUL, so only len - 1 body bytes go to page 0: len 4 for "abc"
        // writes 3.
        int err = pagecache_write_begin(nullptr, mapping, 0, len - 1, flags, &page, &fsdata);
        if (err)
            return err;
        memcpy(page_address(page), symname, len - 1);
        err = pagecache_write_end(nullptr, mapping, 0, len - 1, len - 1, page, fsdata);
        if (err < 0)
            return err;
        // A short copy returns fewer bytes than asked; the whole write starts over at offset 0.
        if (err < len - 1)
            continue;
        mark_inode_dirty(inode);
        return 0;
    }
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
    // Writes without entering the filesystem when the mapping's gfp mask lacks __GFP_FS.
    return __page_symlink(inode, symname, len, !(inode->i_mapping->m_gfp & __GFP_FS));
}

extern const struct inode_operations page_symlink_inode_operations = { .get_link = page_get_link };

const char *vfs_get_link(struct dentry *dentry, struct delayed_release *done)
{
    if (!d_is_symlink(dentry))
        return (const char *)ERR_PTR(-EINVAL);
    struct inode *inode = dentry->d_inode;
    return inode->i_op->get_link(dentry, inode, done);
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    // The flag records that this inode reads through get_link, so the checks below run only until
    // it is set.
    if (unlikely(!(inode->i_opflags & IOPF_READLINK_VIA_GET_LINK))) {
        if (inode->i_op->readlink)
            return inode->i_op->readlink(dentry, buffer, buflen);
        if (!d_is_symlink(dentry))
            return -EINVAL;
        // i_opflags is shared with other flag updates, so the bit is set under i_lock.
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOPF_READLINK_VIA_GET_LINK;
        spin_unlock(&inode->i_lock);
    }
    struct delayed_release done = {};
    // A body kept in i_link needs no get_link call and nothing to release.
    const char *link = inode->i_link;
    if (!link) {
        link = inode->i_op->get_link(dentry, inode, &done);
        if (IS_ERR(link))
            return PTR_ERR(link);
    }
    int res = readlink_copy(buffer, buflen, link);
    do_delayed_release(&done);
    return res;
}

long SyS_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    struct path path;
    int empty = 0;
    // WALK_EMPTY accepts an empty path naming dfd itself, and empty reports that case.
    unsigned lookup_flags = WALK_EMPTY;
    int error;
retry:
    error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    if (!error) {
        struct inode *inode = path.dentry->d_inode;
        // Result for something that is not a link: -ENOENT when the empty path named dfd, -EINVAL
        // otherwise.
        error = empty ? -ENOENT : -EINVAL;
        if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
            error = vfs_readlink(path.dentry, buf, bufsiz);
            // Any non-negative result, a zero-length body too, counts as a read and updates the
            // access time.
            if (!error || error > 0)
                touch_atime(&path);
        }
        path_put(&path);
        // A stale lookup is retried once with WALK_REVAL; the flag check stops a second retry.
        if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
            lookup_flags |= WALK_REVAL;
            goto retry;
        }
    }
    return error;
}

long SyS_readlink(const char __user *path, char __user *buf, int bufsiz)
{
    return SyS_readlinkat(AT_FDCWD, path, buf, bufsiz);
}
}
