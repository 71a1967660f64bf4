// /proc/<pid>/ns: one link per kind of namespace, reading as the kind's
// name and the namespace's inode number, and leading to its nsfs inode.
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/namei.h>
#include <karvo/proc_ns.h>
#include <karvo/ptrace.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include "internal.h"
#include "pid_internal.h"

extern "C" {
ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
int readlink_copy(char __user *buffer, int buflen, const char *link);

// In listing order.  Kinds whose subsystem is not in the image are left out.
static const struct proc_ns_operations *ns_entry(unsigned int i)
{
    switch (i) {
    case 0:
        return &mntns_operations;
    case 1:
        // A null address for the cgroup kind's operations yields null, and both the listing and
        // the lookup then skip this slot.
        return &cgroupns_operations ? &cgroupns_operations : nullptr;
    default:
        return nullptr;
    }
}
// Bounds the loops in readdir and lookup; adding a kind needs both a case in ns_entry and a larger
// count here.
#define NS_ENTRIES 2u

// A null dentry means a walk that may not sleep; -ECHILD makes the caller retry the walk with
// references held.
static const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_release *)
{
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->namespace_ops;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return (const char *)ERR_PTR(-EACCES);
    int error = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        struct path ns_path;
        // On success nd_jump_link moves the walk to the namespace's nsfs path, so the ERR_PTR(0)
        // returned below, a null pointer, tells the walker there is no link text to follow.
        error = ns_get_path(&ns_path, task, ns_ops);
        if (!error)
            nd_jump_link(&ns_path);
    }
    put_task_struct(task);
    return (const char *)ERR_PTR(error);
}

static int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    struct inode *inode = d_inode(dentry);
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->namespace_ops;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EACCES;
    // Holds the kind's name and inode number as ns_get_name formats them; a negative result from
    // it is returned as it is and nothing is copied.
    char name[50];
    int res = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        res = ns_get_name(name, sizeof(name), task, ns_ops);
        if (res >= 0)
            res = readlink_copy(buffer, buflen, name);
    }
    put_task_struct(task);
    return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

static int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFLNK | S_IRWXUGO);
    if (!inode)
        return -ENOENT;
    inode->i_op = &proc_ns_link_inode_operations;
    // The kind travels on the inode, where get_link and readlink later read it back.
    PROC_I(inode)->namespace_ops = ns_ops;
    return proc_add_pid_dentry(dentry, inode, &pid_dentry_operations);
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (proc_emit_dots(file, ctx)) {
        // Positions 0 and 1 belong to the dot entries, so entry i sits at position i + 2 and a
        // later call resumes where the last one stopped; for example, pos 3 restarts at i = 1.
        for (unsigned int i = (unsigned int)(ctx->pos - 2); i < NS_ENTRIES; i++) {
            const struct proc_ns_operations *ops = ns_entry(i);
            // When proc_fill_cache returns false the loop breaks before pos moves, so that entry
            // is offered again on the next call; a null slot still advances pos.
            if (ops && !proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name),
                                        proc_ns_instantiate, task, ops))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

const struct file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct task_struct *task = get_proc_task(dir);
    int error = -ENOENT;
    if (!task)
        return (struct dentry *)ERR_PTR(error);
    for (unsigned int i = 0; i < NS_ENTRIES; i++) {
        const struct proc_ns_operations *ops = ns_entry(i);
        // Comparing lengths first keeps memcmp from reading past the shorter name.
        if (!ops || strlen(ops->name) != dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, ops->name, dentry->d_name.len)) {
            error = proc_ns_instantiate(dir, dentry, task, ops);
            break;
        }
    }
    put_task_struct(task);
    // Found gives a null return with the dentry instantiated in place; a name matching no kind
    // gives -ENOENT.
    return error ? (struct dentry *)ERR_PTR(error) : nullptr;
}

const struct inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

} // extern "C"
