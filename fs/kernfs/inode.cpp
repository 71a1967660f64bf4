// Kernfs inodes: made on demand from nodes, refreshed from the node's own
// attribute record (so a chmod outlives the inode), and the in-memory
// extended attributes.
#include <karvo/bug.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mutex.h>
#include <karvo/namei.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/time64.h>
#include <karvo/xattr.h>

#include "../internal.h"
#include "kernfs-internal.h"

extern "C" {
void truncate_inode_pages_final(struct address_space *mapping) __weak;
struct timespec64 current_kernel_time64(void) __weak;
int setattr_prepare(struct dentry *dentry, struct iattr *attr) __weak;
void setattr_copy(struct inode *inode, const struct iattr *attr) __weak;
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata);
}

namespace {

// Serialises the creation of attribute records only.
DEFINE_MUTEX(iattr_mutex);

// Returns a zero time when current_kernel_time64 is not linked in.
struct timespec kernfs_now(void)
{
    struct timespec ts = {};
    if (current_kernel_time64) {
        struct timespec64 now = current_kernel_time64();
        ts.tv_sec = (s32)now.tv_sec;
        ts.tv_nsec = now.tv_nsec;
    }
    return ts;
}

// Example: gran 1000 and tv_nsec 123456789 give 123456000. A granularity of a second or more
// zeroes tv_nsec, and 0 or 1 leaves it as is.
struct timespec trunc_to_gran(struct timespec t, u32 gran)
{
    if (gran > 1 && gran < 1000000000u)
        t.tv_nsec -= t.tv_nsec % (long)gran;
    else if (gran >= 1000000000u)
        t.tv_nsec = 0;
    return t;
}

// Copies the node's mode, and its stored owner and times when an attribute record exists, so
// changes made through the node show on the inode. A directory with 3 subdirectories gets nlink 5.
void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode) __requires(kernfs_mutex)
{
    inode->i_mode = kn->mode;
    if (struct kernfs_iattrs *attrs = kn->iattr) {
        u32 gran = inode->i_sb->s_time_gran;
        inode->i_uid = attrs->ia_iattr.ia_uid;
        inode->i_gid = attrs->ia_iattr.ia_gid;
        inode->i_atime = trunc_to_gran(attrs->ia_iattr.ia_atime, gran);
        inode->i_mtime = trunc_to_gran(attrs->ia_iattr.ia_mtime, gran);
        inode->i_ctime = trunc_to_gran(attrs->ia_iattr.ia_ctime, gran);
    }
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(inode, (unsigned)kn->dir.subdirs + 2);
}

struct kernfs_xattr *xattr_find(struct kernfs_iattrs *attrs, const char *name)
{
    struct kernfs_xattr *x;
    list_for_each_entry(x, &attrs->xattrs, list)
        if (!strcmp(x->name, name))
            return x;
    return nullptr;
}

// Builds prefix + name in a fresh buffer.
char *xattr_full_name(const char *prefix, const char *name)
{
    size_t a = strlen(prefix), b = strlen(name);
    char *full = (char *)kmalloc(a + b + 1, GFP_KERNEL);
    if (!full)
        return nullptr;
    memcpy(full, prefix, a);
    memcpy(full + a, name, b + 1);
    return full;
}

// The full name, prefix included, is what is stored and looked up. A size of 0 returns only the
// value's length, and a nonzero size smaller than the value fails with -ERANGE.
int kernfs_xattr_get(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
                     const char *suffix, void *value, size_t size)
{
    auto *kn = (struct kernfs_node *)inode->i_private;
    // Creates the attribute record if it is missing, so even a lookup can fail with -ENOMEM.
    struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
    if (!attrs)
        return -ENOMEM;
    char *name = xattr_full_name(handler->prefix, suffix);
    if (!name)
        return -ENOMEM;
    int ret;
    {
        mutex_guard g(&kernfs_mutex);
        struct kernfs_xattr *x = xattr_find(attrs, name);
        if (!x)
            ret = -ENODATA;
        else if (!size)
            ret = (int)x->size;
        else if (size < x->size)
            ret = -ERANGE;
        else {
            memcpy(value, x->value, x->size);
            ret = (int)x->size;
        }
    }
    kfree(name);
    return ret;
}

// A null value removes the attribute. XATTR_CREATE fails on an existing name and XATTR_REPLACE on
// a missing one. On success the new entry owns name; otherwise name is freed here.
int kernfs_xattr_set(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
                     const char *suffix, const void *value, size_t size, int flags)
{
    auto *kn = (struct kernfs_node *)inode->i_private;
    struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
    if (!attrs)
        return -ENOMEM;
    char *name = xattr_full_name(handler->prefix, suffix);
    if (!name)
        return -ENOMEM;
    struct kernfs_xattr *nx = nullptr;
    if (value) {
        nx = (struct kernfs_xattr *)kmalloc(sizeof(*nx) + size, GFP_KERNEL);
        if (!nx) {
            kfree(name);
            return -ENOMEM;
        }
        nx->name = name;
        nx->size = size;
        memcpy(nx->value, value, size);
    }
    struct kernfs_xattr *old;
    int ret = 0;
    {
        mutex_guard g(&kernfs_mutex);
        old = xattr_find(attrs, name);
        if (old && (flags & XATTR_CREATE))
            ret = -EEXIST;
        else if (!old && (flags & XATTR_REPLACE))
            ret = -ENODATA;
        else if (!old && !nx)
            ret = -ENODATA;
        if (!ret) {
            if (old)
                list_del(&old->list);
            if (nx)
                list_add_tail(&nx->list, &attrs->xattrs);
        } else {
            old = nullptr;
        }
    }
    // The replaced or removed entry is freed only after kernfs_mutex is released.
    if (old) {
        kfree(old->name);
        kfree(old);
    }
    if (ret) {
        kfree(nx);
        kfree(name);
    } else if (!nx) {
        kfree(name);
    }
    return ret;
}

int kernfs_security_xattr_set(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *,
                              const void *, size_t, int)
{
    // No security module labels these nodes.
    if (!kernfs_iattrs((struct kernfs_node *)inode->i_private))
        return -ENOMEM;
    // The attribute record is created before the refusal, so a failed set can still leave one
    // behind.
    return -EOPNOTSUPP;
}

const struct xattr_handler kernfs_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .get = kernfs_xattr_get,
    .set = kernfs_xattr_set,
};

const struct xattr_handler kernfs_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .get = kernfs_xattr_get,
    .set = kernfs_security_xattr_set,
};

} // namespace

extern "C" {

const struct xattr_handler *kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    nullptr,
};

const struct address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const struct inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// Creates the node's attribute record on first use, with uid and gid 0, the node's mode and all
// three times set to now. Returns nullptr only when allocation fails. The record lives until
// kernfs_free_iattrs.
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn)
{
    mutex_guard g(&iattr_mutex);
    if (kn->iattr)
        return kn->iattr;
    auto *attrs = (struct kernfs_iattrs *)kzalloc(sizeof(*kn->iattr), GFP_KERNEL);
    if (!attrs)
        return nullptr;
    attrs->ia_iattr.ia_mode = kn->mode;
    attrs->ia_iattr.ia_uid = 0;
    attrs->ia_iattr.ia_gid = 0;
    struct timespec now = kernfs_now();
    attrs->ia_iattr.ia_atime = attrs->ia_iattr.ia_mtime = attrs->ia_iattr.ia_ctime = now;
    INIT_LIST_HEAD(&attrs->xattrs);
    kn->iattr = attrs;
    return attrs;
}

// Frees every extended attribute with its name, then the record, and clears kn->iattr so a later
// kernfs_iattrs starts fresh.
void kernfs_free_iattrs(struct kernfs_node *kn)
{
    struct kernfs_iattrs *attrs = kn->iattr;
    if (!attrs)
        return;
    struct kernfs_xattr *x, *n;
    list_for_each_entry_safe(x, n, &attrs->xattrs, list) {
        kfree(x->name);
        kfree(x);
    }
    kfree(attrs);
    kn->iattr = nullptr;
}

// A parent without an attribute record keeps no stored times, so nothing is updated.
void kernfs_touch_parent(struct kernfs_node *kn)
{
    struct kernfs_node *parent = kn->parent;
    if (!parent || !parent->iattr)
        return;
    struct timespec now = kernfs_now();
    parent->iattr->ia_iattr.ia_mtime = parent->iattr->ia_iattr.ia_ctime = now;
}

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
    if (!attrs)
        return -ENOMEM;
    struct iattr *ia = &attrs->ia_iattr;
    unsigned int valid = iattr->ia_valid;
    if (valid & IA_UID)
        ia->ia_uid = iattr->ia_uid;
    if (valid & IA_GID)
        ia->ia_gid = iattr->ia_gid;
    if (valid & IA_ATIME)
        ia->ia_atime = iattr->ia_atime;
    if (valid & IA_MTIME)
        ia->ia_mtime = iattr->ia_mtime;
    if (valid & IA_CTIME)
        ia->ia_ctime = iattr->ia_ctime;
    // The mode goes into kn->mode as well, because kernfs_refresh_inode takes the mode from the
    // node, not from the record.
    if (valid & IA_MODE) {
        ia->ia_mode = iattr->ia_mode;
        kn->mode = iattr->ia_mode;
    }
    return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    mutex_guard g(&kernfs_mutex);
    return __kernfs_setattr(kn, iattr);
}

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = d_inode(dentry);
    auto *kn = (struct kernfs_node *)inode->i_private;
    if (!kn)
        return -EINVAL;
    mutex_guard g(&kernfs_mutex);
    // setattr_prepare runs under kernfs_mutex and can refuse the change before anything is stored.
    // When it is not linked in, the change is accepted.
    int error = setattr_prepare ? setattr_prepare(dentry, iattr) : 0;
    if (error)
        return error;
    error = __kernfs_setattr(kn, iattr);
    if (error)
        return error;
    if (setattr_copy)
        setattr_copy(inode, iattr);
    return 0;
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
    // Refreshing takes kernfs_mutex, which may sleep, so a non-blocking check returns -ECHILD and
    // is retried in blocking mode.
    if (mask & PERM_NOT_BLOCK)
        return -ECHILD;
    auto *kn = (struct kernfs_node *)inode->i_private;
    {
        mutex_guard g(&kernfs_mutex);
        kernfs_refresh_inode(kn, inode);
    }
    // When generic_permission is not linked in, every access is allowed.
    return generic_permission ? generic_permission(inode, mask) : 0;
}

int kernfs_iop_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = d_inode(path->dentry);
    auto *kn = (struct kernfs_node *)inode->i_private;
    {
        mutex_guard g(&kernfs_mutex);
        kernfs_refresh_inode(kn, inode);
    }
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    stat->blksize = 1ul << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
    return 0;
}

// A size of 0 returns the bytes needed. Example: names "a.x" and "a.yy" need 4 + 5 = 9 bytes. A
// nonzero size too small for all names fails with -ERANGE.
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
    auto *kn = (struct kernfs_node *)d_inode(dentry)->i_private;
    struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
    if (!attrs)
        return -ENOMEM;
    mutex_guard g(&kernfs_mutex);
    size_t total = 0;
    struct kernfs_xattr *x;
    list_for_each_entry(x, &attrs->xattrs, list) {
        size_t len = strlen(x->name) + 1;
        if (size) {
            if (total + len > size)
                return -ERANGE;
            memcpy(buf + total, x->name, len);
        }
        total += len;
    }
    return (ssize_t)total;
}

// iget_locked returns an existing inode as is; only a newly created one is filled in here. The
// node reference taken for it is dropped in kernfs_evict_inode.
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn) __requires(kernfs_mutex)
{
    struct inode *inode = iget_locked(sb, kn->ino);
    if (!inode || !(inode->i_state & IST_NEW))
        return inode;
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->m_ops = &kernfs_aops;
    inode->i_op = &kernfs_iops;
    inode->i_mode = kn->mode;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    kernfs_refresh_inode(kn, inode);
    // Directories and links replace the default kernfs_iops set above. Files keep it and take
    // their size from the node.
    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    unlock_new_inode(inode);
    return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
    auto *kn = (struct kernfs_node *)inode->i_private;
    if (truncate_inode_pages_final)
        truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    // Drops the node reference that kernfs_get_inode took when the inode was created.
    kernfs_put(kn);
}

} // extern "C"
