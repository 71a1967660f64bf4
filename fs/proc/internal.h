/*
 * Declares the procfs objects and functions that one source file defines and the others use,
 * grouped under the name of the defining file, together with constants they share. Everything
 * between __BEGIN_DECLS and __END_DECLS gets C linkage. The poll bits are supplied only when no
 * earlier header has defined them. The one inline helper tells a permanently empty directory from
 * an ordinary one by its mode and its inode operations.
 */
#pragma once
// What the files of procfs share and nothing outside it sees.
#include <karvo/fs.h>
#include <karvo/proc_fs.h>
#include <karvo/spinlock.h>

// Incomplete declarations are enough, because the prototypes below only pass pointers to these
// types.
struct kstat;
struct pid_namespace;

// The bias removal adds to an entry's in_use count.
#define PDE_RUNDOWN_BIAS ((int)0x80000000u)
#define PROC_DYNAMIC_FIRST_INO 0xF0000000u

#ifndef POLLIN
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLRDNORM 0x0040
#endif

// Up to __END_DECLS the names have C linkage, matching definitions that the .cpp files place
// inside extern "C" blocks.
__BEGIN_DECLS
extern struct proc_dir_entry proc_root;
extern rwlock_t proc_subdir_lock;

// generic.cpp
extern const struct inode_operations proc_dir_inode_operations;
extern const struct file_operations proc_dir_operations;
extern const struct inode_operations proc_file_inode_operations;
extern const struct inode_operations proc_link_inode_operations;
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
void pde_put(struct proc_dir_entry *pde);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
int proc_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int flags);
int proc_notify_change(struct dentry *dentry, struct iattr *attr);
int proc_fill_attr(struct inode *inode, struct kstat *stat);
int proc_apply_attr(struct dentry *dentry, struct iattr *attr);

// inode.cpp
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
struct inode *proc_alloc_inode(struct super_block *sb);
void proc_destroy_inode(struct inode *inode);
void proc_evict_inode(struct inode *inode);
void proc_entry_rundown(struct proc_dir_entry *de);
void proc_init_kmemcache(void);
void proc_make_empty_dir_inode(struct inode *inode);
loff_t proc_plain_llseek(struct file *file, loff_t offset, int whence);
extern const struct file_operations proc_reg_file_ops;

// root.cpp
extern struct file_system_type proc_fs_type;
int proc_parse_options(char *options, struct pid_namespace *ns);

// proc_sysctl.cpp
int proc_sys_init(void);
void sysctl_head_put(struct ctl_table_header *head);
__END_DECLS

static inline bool pde_is_permanent_empty(const struct proc_dir_entry *de)
{
    // The mode test comes first, so a regular file with no inode operations is not counted; only a
    // directory without them is.
    return S_ISDIR(de->mode) && !de->inode_ops;
}
