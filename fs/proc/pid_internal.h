/*
 * Holds the helpers and declarations the per-process procfs files share. An inode's proc data
 * names a struct pid, and get_proc_task turns it into a counted task reference that each caller
 * releases with put_task_struct; the superblock's fs_info gives the pid namespace. Address spaces
 * carry two counts: mm_users, taken by mmget_not_zero or get_task_mm and released by mmput, and
 * mm_count, released by mmdrop, which calls __mmdrop when it reaches zero. Listings pair
 * proc_emit_dots with proc_fill_cache, which builds entries through an instantiate_t.
 */
#pragma once
// What the per-process files of procfs share among themselves.
#include <karvo/atomic.h>
#include <karvo/fs.h>
#include <karvo/mm_types.h>
#include <karvo/pid.h>
#include <karvo/proc_fs.h>
#include <karvo/ptrace.h>
#include <karvo/sched.h>

struct seq_file;

// Positions below this in the root's listing are the fixed entries'.
#define FIRST_PROCESS_ENTRY 256

// Builds the inode for dentry from task; ptr carries per-entry data, such as a namespace kind's
// operations, and a nonzero return is an error.
typedef int (*instantiate_t)(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                             const void *ptr);

// One row of a process or thread directory.
struct pid_entry {
    const char *name;
    unsigned int len;
    umode_t mode;
    const struct inode_operations *iop;
    const struct file_operations *fop;
    union proc_op op;
};

static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }

static inline struct task_struct *get_proc_task(const struct inode *inode)
{
    // Null once no task holds the pid; callers turn that into -ESRCH, -ENOENT or -EACCES.
    return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

static inline struct pid_namespace *proc_ns_of(const struct inode *inode)
{
    return (struct pid_namespace *)inode->i_sb->s_fs_info;
}

__BEGIN_DECLS
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);

extern const struct inode_operations proc_def_inode_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct file_operations proc_single_file_operations;
extern const struct dentry_operations pid_dentry_operations;
extern const struct inode_operations proc_task_inode_operations;
extern const struct file_operations proc_task_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;

bool proc_fd_access_allowed(struct inode *inode);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int flags);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen);
unsigned int proc_name_to_int(const char *name, unsigned int len);
// Returns false when the entry could not be emitted; the caller then stops without advancing
// ctx->pos.
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr);
// A false return makes the namespace listing skip its entries.
bool proc_emit_dots(struct file *file, struct dir_context *ctx);
int proc_add_pid_dentry(struct dentry *dentry, struct inode *inode, const struct dentry_operations *ops);
// Returns an ERR_PTR on failure and may return null, which the readers treat as an empty file;
// mem_release pairs with it.
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
int mem_release(struct inode *inode, struct file *file);

// pid_mem.cpp
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_coredump_filter_operations;
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);

// task_mmu.cpp
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;

// array.cpp
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
__END_DECLS

// A user reference on an address space whose users have not all gone.
static inline bool mmget_not_zero(struct mm_struct *mm)
{
    // Retries with the value seen until it takes a reference or finds zero: from 3 it tries 3 to
    // 4; if another thread made it 2 first, cmpxchg returns 2 and the next try is 2 to 3.
    int v = atomic_read(&mm->mm_users);
    while (v) {
        int old = atomic_cmpxchg(&mm->mm_users, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
    // Zero users means the space is being torn down; it is never brought back.
    return false;
}

static inline void mmdrop(struct mm_struct *mm)
{
    // Pairs with an atomic_inc of mm_count, as in __set_oom_adj.
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}
