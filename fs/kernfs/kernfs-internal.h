#pragma once
// What the kernfs files share among themselves.
#include <karvo/fs.h>
#include <karvo/kernfs.h>
#include <karvo/list.h>

struct dentry;
struct kmem_cache;
struct super_block;

// One extended attribute of a node, name and value in one allocation.
struct kernfs_xattr {
    struct list_head list;
    char *name;
    size_t size;
    char value[];
};

// A node's attributes, kept apart from any inode so that they outlive it.
struct kernfs_iattrs {
    struct iattr ia_iattr;
    struct list_head xattrs;
};

// The private data of every kernfs superblock.
struct kernfs_super_info {
    struct super_block *sb;
    struct kernfs_root *root;
    const void *ns;
    struct list_head node;
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
    return (struct kernfs_super_info *)sb->s_fs_info;
}

extern "C" {
extern struct kmem_cache *kernfs_node_cache;
extern const struct super_operations kernfs_sops;
extern const struct dentry_operations kernfs_dops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_iops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct file_operations kernfs_file_fops;
extern const struct address_space_operations kernfs_aops;

struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
void kernfs_free_iattrs(struct kernfs_node *kn);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
// Sets a node's parent's modification and change times after a change below it.
void kernfs_touch_parent(struct kernfs_node *kn);
}
