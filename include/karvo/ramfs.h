#pragma once
// ramfs: files in the page cache only, never written back or reclaimed.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct super_block;
struct inode;
struct file_system_type;

__BEGIN_DECLS
extern struct file_system_type ramfs_fs_type;
int init_ramfs_fs(void);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
__END_DECLS
