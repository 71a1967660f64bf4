// Kernfs superblocks: one per (hierarchy, tag) pair, found again by a keyed
// search, and the walk from a node to its dentry below a superblock.
#include <karvo/bug.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/printk.h>
#include <karvo/rwsem.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/cred.h>
#include <karvo/xattr.h>

#include "../internal.h"
#include "kernfs-internal.h"

extern "C" {
struct super_block *sget_userns(struct file_system_type *type, int (*test)(struct super_block *, void *),
                                int (*set)(struct super_block *, void *), int flags,
                                struct user_namespace *user_ns, void *data);
void deactivate_locked_super(struct super_block *s);
void kill_anon_super(struct super_block *sb);
int set_anon_super(struct super_block *s, void *);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
extern const struct xattr_handler *kernfs_xattr_handlers[];
}

namespace {

// Hands the remount to the hierarchy's remount_fs hook when one is set; with no hook it reports
// success and leaves the flags alone.
int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data)
{
    struct kernfs_root *root = kernfs_info(sb)->root;
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->remount_fs)
        return scops->remount_fs(root, flags, data);
    return 0;
}

// The root is found through the node stored in the dentry. With no show_options hook, nothing is
// written and the result is 0.
int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
    struct kernfs_root *root = kernfs_root_of(kernfs_node_from_dentry(dentry));
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_options)
        return scops->show_options(sf, root);
    return 0;
}

// A show_path hook takes over completely. Without one, the dentry's path is written with separator
// characters escaped.
int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry)
{
    struct kernfs_node *node = kernfs_node_from_dentry(dentry);
    struct kernfs_root *root = kernfs_root_of(node);
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_path)
        return scops->show_path(sf, node, root);
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    // When dentry_path_raw is a null function pointer, the walk takes an -ENOSYS error pointer
    // instead, so nothing is printed.
    char *p = dentry_path_raw ? dentry_path_raw(dentry, buf, PATH_MAX) : (char *)ERR_PTR(-ENOSYS);
    if (!IS_ERR(p)) {
        // Space, tab, newline and backslash become a backslash plus three octal digits. For
        // example, "a b" is written as a\040b, so the path holds no bare separator.
        for (; *p; p++) {
            char c = *p;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
                seq_printf(sf, "\\%03o", (unsigned char)c);
            else
                seq_putc(sf, c);
        }
    }
    // Any path error is swallowed: the buffer is freed and 0 is returned with nothing written.
    kfree(buf);
    return 0;
}

// A superblock matches only when both root and tag are equal. Tags are compared as pointers, so
// two distinct objects are different tags even when their contents are equal.
int kernfs_test_super(struct super_block *sb, void *data)
{
    struct kernfs_super_info *sb_info = kernfs_info(sb);
    auto *info = (struct kernfs_super_info *)data;
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

// s_fs_info is set only after set_anon_super succeeds. kernfs_mount_ns relies on this and on the
// pointer compare to decide whether its candidate info was adopted.
int kernfs_set_super(struct super_block *sb, void *data)
{
    int error = set_anon_super(sb, data);
    if (!error)
        sb->s_fs_info = data;
    return error;
}

// Requires s_fs_info to already point at the kernfs_super_info installed by kernfs_set_super.
int kernfs_fill_super(struct super_block *sb, unsigned long magic)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    info->sb = sb;
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = magic;
    sb->s_op = &kernfs_sops;
    sb->s_xattr = kernfs_xattr_handlers;
    sb->s_time_gran = 1;
    struct inode *inode;
    {
        // The root inode is made from the root node while kernfs_mutex is held.
        mutex_guard g(&kernfs_mutex);
        inode = kernfs_get_inode(sb, info->root->kn);
    }
    if (!inode)
        return -ENOMEM;
    struct dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    // The root dentry keeps its own reference on the root node in d_fsdata, which is where
    // kernfs_node_from_dentry reads it.
    kernfs_get(info->root->kn);
    root->d_fsdata = info->root->kn;
    d_set_d_op(root, &kernfs_dops);
    sb->s_root = root;
    // Dentries created later under this superblock get kernfs_dops as well, not just the root.
    sb->s_dentry_d_op = &kernfs_dops;
    return 0;
}

// The ancestor of child whose parent is parent.
struct kernfs_node *find_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent)
{
    // Walks up from child until the next step would be parent. For a/c/d with parent a, it returns
    // c. If parent is never reached, the result is nullptr.
    if (child == parent) {
        printk_once(KERN_CRIT "BUG in find_next_ancestor: called with parent == child");
        return nullptr;
    }
    while (child->parent != parent) {
        if (!child->parent)
            return nullptr;
        child = child->parent;
    }
    return child;
}

} // namespace

extern "C" {

// The address of this table is what kernfs_root_from_sb and kernfs_node_from_dentry compare
// against to recognise a kernfs superblock.
const struct super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

const void *kernfs_super_ns(struct super_block *sb)
{
    return kernfs_info(sb)->ns;
}

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
    if (dentry->d_sb->s_op == &kernfs_sops)
        return (struct kernfs_node *)dentry->d_fsdata;
    return nullptr;
}

// Descends from the superblock's root dentry one level per pass. Each pass finds the next ancestor
// toward kn and looks up its name under the current directory's inode lock. For root/a/c/d, the
// passes look up a, then c, then d. The returned dentry carries a reference the caller must dput.
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb) __no_thread_safety_analysis
{
    struct dentry *dentry = dget(sb->s_root);
    struct kernfs_node *knparent = kernfs_info(sb)->root->kn;
    if (knparent == kn)
        return dentry;
    // A node of another hierarchy has no place below this root.
    if (kernfs_root_of(kn) != kernfs_info(sb)->root) {
        dput(dentry);
        return (struct dentry *)ERR_PTR(-EINVAL);
    }
    for (;;) {
        struct kernfs_node *kntmp = find_next_ancestor(kn, knparent);
        if (WARN_ON(!kntmp)) {
            dput(dentry);
            return (struct dentry *)ERR_PTR(-EINVAL);
        }
        struct inode *dir = d_inode(dentry);
        inode_lock(dir);
        struct dentry *dtmp = lookup_one_len(kntmp->name, dentry, (int)strlen(kntmp->name));
        inode_unlock(dir);
        // The parent's reference is dropped once the child lookup is done; dtmp holds its own.
        dput(dentry);
        if (IS_ERR(dtmp))
            return dtmp;
        knparent = kntmp;
        dentry = dtmp;
        if (kntmp == kn)
            return dentry;
    }
}

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns)
    __no_thread_safety_analysis
{
    // A candidate info is zero-filled. It becomes the superblock's private data only if
    // sget_userns creates a new superblock.
    auto *info = (struct kernfs_super_info *)kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL);
    if (!info)
        return (struct dentry *)ERR_PTR(-ENOMEM);
    info->root = root;
    info->ns = ns;
    INIT_LIST_HEAD(&info->node);

    struct super_block *sb =
        sget_userns(fs_type, kernfs_test_super, kernfs_set_super, flags, &init_user_ns, info);
    // The candidate is freed when sget_userns failed or returned an existing superblock, whose
    // s_fs_info is that superblock's own info.
    if (IS_ERR(sb) || sb->s_fs_info != info)
        kfree(info);
    if (IS_ERR(sb))
        return (struct dentry *)sb;
    // A superblock without a root has just been created, so *new_sb_created is true only on the
    // first mount of a (root, tag) pair.
    if (new_sb_created)
        *new_sb_created = !sb->s_root;
    if (!sb->s_root) {
        int error = kernfs_fill_super(sb, magic);
        if (error) {
            deactivate_locked_super(sb);
            return (struct dentry *)ERR_PTR(error);
        }
        sb->s_flags |= MS_ACTIVE;
        mutex_guard g(&kernfs_mutex);
        // The listing on root->supers is what kernfs_pin_sb searches. kernfs_kill_sb removes it.
        list_add(&kernfs_info(sb)->node, &root->supers);
    }
    struct dentry *dentry = dget(sb->s_root);
    // Drops the write hold on s_umount taken in sget_userns, after taking the dentry reference
    // that is returned.
    up_write(&sb->s_umount);
    return dentry;
}

// Unlinks from root->supers under kernfs_mutex first, so kernfs_pin_sb can no longer find a
// superblock being torn down. The info is freed last, since s_fs_info still points to it during
// kill_anon_super.
void kernfs_kill_sb(struct super_block *sb)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    {
        mutex_guard g(&kernfs_mutex);
        list_del(&info->node);
    }
    kill_anon_super(sb);
    kfree(info);
}

// Returns the superblock for ns with s_active raised by one, and the caller must drop that count.
// Returns ERR_PTR(-EINVAL) when that superblock has no active users left, and nullptr when no
// superblock has this tag.
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns)
{
    mutex_guard g(&kernfs_mutex);
    struct kernfs_super_info *info;
    list_for_each_entry(info, &root->supers, node) {
        if (info->ns == ns) {
            struct super_block *sb = info->sb;
            // A superblock whose last active user is gone is being torn down.
            int v = atomic_read(&sb->s_active);
            // The count is only ever raised from a nonzero value. If it changed between read and
            // swap, the loop retries with the value seen: v=2, a concurrent drop to 1 makes
            // cmpxchg return 1, and the retry swaps 1 for 2.
            for (;;) {
                if (!v)
                    return (struct super_block *)ERR_PTR(-EINVAL);
                int old = atomic_cmpxchg(&sb->s_active, v, v + 1);
                if (old == v)
                    break;
                v = old;
            }
            return sb;
        }
    }
    return nullptr;
}

} // extern "C"
