#pragma once
// Files of the proc filesystem: the entry tree that providers anywhere in
// the kernel add to, and the inode record procfs shares.  Callers outside
// procfs keep their weak declarations so that images without it still link.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/list_types.h>
#include <karvo/rbtree.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct pid;
struct pid_namespace;
struct proc_ns_operations;
struct seq_operations;

// One name under /proc that is not a per-process directory or a sysctl file.
// Allocated as one block with its name behind it.
struct proc_dir_entry {
    u32 inode_number;
    umode_t mode;
    u32 link_count;
    uid_t uid;
    gid_t gid;
    loff_t size;
    const struct inode_operations *inode_ops;
    const struct file_operations *file_ops;
    struct proc_dir_entry *parent;
    struct rb_root children;
    struct rb_node sibling_node;
    void *data;
    atomic_t refcount;
    // Calls in progress through file_ops; removal adds a bias that makes it
    // negative for ever, and the last call out completes rundown_done.
    atomic_t in_use;
    struct completion *rundown_done;
    struct list_head openers; // under openers_lock, newest first
    spinlock_t openers_lock;
    u8 name_length;
    // Inline, NUL-terminated; sized for the static root's name, and longer
    // names run on into the rest of the entry's block.
    char name[8];
};

union proc_op {
    int (*proc_get_link)(struct dentry *dentry, struct path *path);
    int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

// The inode of every "proc" superblock; the VFS inode is embedded.
struct proc_inode {
    struct pid *pid;
    unsigned int fd;
    union proc_op op;
    struct proc_dir_entry *entry;
    struct ctl_table_header *sysctl_header;
    struct ctl_table *sysctl_table_entry;
    const struct proc_ns_operations *namespace_ops;
    struct inode inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
    return (struct proc_inode *)((char *)inode - __builtin_offsetof(struct proc_inode, inode));
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->entry; }

__BEGIN_DECLS
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *proc_fops) __weak;
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data) __weak;
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) __weak;
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent) __weak;
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       void *data) __weak;
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *target) __weak;
struct proc_dir_entry *proc_create_mount_point(const char *name) __weak;
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) __weak;
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent) __weak;
void proc_remove(struct proc_dir_entry *de) __weak;
void proc_set_size(struct proc_dir_entry *de, loff_t size) __weak;
void proc_set_user(struct proc_dir_entry *de, uid_t uid, gid_t gid) __weak;
void *PDE_DATA(const struct inode *inode) __weak;
void *proc_get_parent_data(const struct inode *inode) __weak;
__END_DECLS
