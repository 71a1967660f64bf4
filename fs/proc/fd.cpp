// "fd" and "fdinfo" of the process and thread directories: one link and
// one text file per open descriptor of the task's descriptor table.  The
// entries follow the table: a closed descriptor fails its next
// revalidation, a reused one refreshes its mode.
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/kernel.h>
#include <karvo/namei.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include "../mount.h"
#include "internal.h"
#include "pid_internal.h"

extern "C" {

ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files) __weak;

#define PROC_FD_O_CLOEXEC 0x80000

// The close-on-exec bitmap is read in 32-bit words. For example, fd 35 tests word 1, bit 3.
static bool fd_cloexec(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = files_fdtable(files);
    return fdt->close_on_exec[fd / 32] & (1UL << (fd % 32));
}

// The inode comes from the private data given to single_open. The task reference is dropped as
// soon as the files table is pinned.
static int seq_show(struct seq_file *m, void *)
{
    struct inode *inode = (struct inode *)m->private_data;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    unsigned int fd = PROC_I(inode)->fd;
    unsigned int f_flags = 0;
    struct file *file;
    // The lookup happens under file_lock, where the flags and close-on-exec bit are copied.
    // Raising f_count keeps the file alive after the lock is dropped, while it is printed.
    spin_lock(&files->file_lock);
    file = __fcheck_files(files, fd);
    if (file) {
        f_flags = file->f_flags;
        if (fd_cloexec(files, fd))
            f_flags |= PROC_FD_O_CLOEXEC;
        atomic_inc(&file->f_count);
    }
    spin_unlock(&files->file_lock);
    // A descriptor closed since this entry was made reads as ENOENT.
    if (!file) {
        put_files_struct(files);
        return -ENOENT;
    }
    // This prints lines such as "pos:\t0", the flags in octal, and the mount id of the file's
    // mount.
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, f_flags,
               real_mount(file->f_path.mnt)->mnt_id);
    if (show_fd_locks)
        show_fd_locks(m, file, files);
    // Driver-specific lines are skipped once the buffer has overflowed.
    if (!seq_has_overflowed(m) && file->f_op && file->f_op->show_fdinfo)
        file->f_op->show_fdinfo(m, file);
    // Drops the files reference and the file reference taken above.
    put_files_struct(files);
    fput(file);
    return 0;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file)
{
    return single_open(file, seq_show, inode);
}

static const struct file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

// The open mode of descriptor `fd` of the task, or false when it is closed.
static bool tid_fd_mode(struct task_struct *task, unsigned int fd, unsigned int *mode)
{
    // Uses RCU rather than file_lock because only f_mode is copied out, and the file is never held
    // past the unlock.
    struct files_struct *files = get_files_struct(task);
    if (!files)
        return false;
    bool open = false;
    rcu_read_lock();
    struct file *file = __fcheck_files(files, fd);
    if (file) {
        *mode = file->f_mode;
        open = true;
    }
    rcu_read_unlock();
    put_files_struct(files);
    return open;
}

// Read access gives owner r-x and write access gives owner -wx. A descriptor open for both reads
// back as lrwx------.
static umode_t fd_link_mode(unsigned int f_mode)
{
    umode_t mode = S_IFLNK;
    if (f_mode & FMODE_READ)
        mode |= S_IRUSR | S_IXUSR;
    if (f_mode & FMODE_WRITE)
        mode |= S_IWUSR | S_IXUSR;
    return mode;
}

static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
    // Refuses RCU-mode walks with ECHILD, so the walk is retried in a mode where taking task and
    // cred references is allowed.
    if (flags & WALK_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    unsigned int f_mode;
    bool open = tid_fd_mode(task, PROC_I(inode)->fd, &f_mode);
    if (open) {
        const struct cred *cred = nullptr;
        // Ownership falls back to uid and gid 0 on every revalidation. Only a task whose mm is
        // marked SUID_DUMP_USER exposes its effective uid and gid.
        inode->i_uid = 0;
        inode->i_gid = 0;
        task_lock(task);
        bool dumpable = task->mm && (task->mm->flags & MMF_DUMPABLE_MASK) == SUID_DUMP_USER;
        task_unlock(task);
        if (dumpable) {
            cred = get_task_cred(task);
            inode->i_uid = cred->euid;
            inode->i_gid = cred->egid;
            put_cred(cred);
        }
        // Only link entries get their mode refreshed from the descriptor. The fdinfo regular files
        // keep the S_IRUSR mode they were made with.
        if (S_ISLNK(inode->i_mode))
            inode->i_mode = fd_link_mode(f_mode);
    }
    put_task_struct(task);
    // Returning 0 for a dead task or a closed descriptor marks the dentry stale, so the next
    // lookup runs instantiate again.
    return open ? 1 : 0;
}

static const struct dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

// Resolves the link target by copying the open file's path under file_lock and taking a reference
// on it. The caller then owns that reference.
static int proc_fd_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    int ret = -ENOENT;
    spin_lock(&files->file_lock);
    struct file *file = __fcheck_files(files, PROC_I(dentry->d_inode)->fd);
    if (file) {
        *path = file->f_path;
        path_get(path);
        ret = 0;
    }
    spin_unlock(&files->file_lock);
    put_files_struct(files);
    return ret;
}

static int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                               const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFLNK);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    // The descriptor number travels through the const void pointer as an integer, and the fdinfo
    // instantiate does the same.
    ei->fd = (unsigned int)(uintptr_t)ptr;
    inode->i_op = &proc_pid_link_inode_operations;
    // Every fd link reports a fixed size of 64, whatever its target.
    inode->i_size = 64;
    ei->op.proc_get_link = proc_fd_link;
    return proc_add_pid_dentry(dentry, inode, &tid_fd_dentry_operations);
}

static int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                                   const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFREG | S_IRUSR);
    if (!inode)
        return -ENOENT;
    PROC_I(inode)->fd = (unsigned int)(uintptr_t)ptr;
    inode->i_fop = &proc_fdinfo_file_operations;
    return proc_add_pid_dentry(dentry, inode, &tid_fd_dentry_operations);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
    struct task_struct *task = get_proc_task(dir);
    int result = -ENOENT;
    if (!task)
        goto out_no_task;
    {
        // A name that does not parse as a number comes back as ~0u and leaves result at ENOENT. A
        // result of 0 returns nullptr, meaning the given dentry is used as filled in.
        unsigned int fd = proc_name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
        if (fd != ~0u)
            result = instantiate(dir, dentry, task, (const void *)(uintptr_t)fd);
    }
    put_task_struct(task);
out_no_task:
    return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ENOENT;
    if (!proc_emit_dots(file, ctx))
        goto out;
    {
        struct files_struct *files = get_files_struct(p);
        if (!files)
            goto out;
        rcu_read_lock();
        // Positions 0 and 1 are the dot entries, so fd is pos minus 2; for example, pos 5 resumes
        // at descriptor 3. ctx->pos advances over closed slots too, so directory offsets stay tied
        // to descriptor numbers.
        for (unsigned int fd = (unsigned int)(ctx->pos - 2); fd < files_fdtable(files)->max_fds;
             fd++, ctx->pos++) {
            if (!__fcheck_files(files, fd))
                continue;
            // Emitting may make dentries and sleep.
            rcu_read_unlock();
            // Twelve bytes hold the ten digits of the largest unsigned int plus the terminator.
            char name[12];
            int len = snprintf(name, sizeof(name), "%u", fd);
            // A false return means the caller's buffer is full. ctx->pos is left at this fd, so
            // the next call starts with it again.
            if (!proc_fill_cache(file, ctx, name, (unsigned int)len, instantiate, p, (const void *)(uintptr_t)fd)) {
                put_files_struct(files);
                goto out;
            }
            cond_resched();
            // The table may be replaced while unlocked, which is why files_fdtable and max_fds are
            // read afresh on each loop test.
            rcu_read_lock();
        }
        rcu_read_unlock();
        put_files_struct(files);
    }
out:
    put_task_struct(p);
    // Returns 0 once the task was found, even when the files table or the buffer stopped the
    // listing early.
    return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// The mode bits decide, except that the task's own threads may always
// look at its descriptors.
int proc_fd_permission(struct inode *inode, int mask)
{
    int rv = generic_permission(inode, mask);
    if (rv == 0)
        return 0;
    rcu_read_lock();
    // The task is looked up from the inode's pid under RCU. If it is gone, the result of the mode
    // check stands.
    struct task_struct *p = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (p && same_thread_group(p, current))
        rv = 0;
    rcu_read_unlock();
    return rv;
}

const struct file_operations proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfd,
};

// Only the fd directory has a permission hook. The fdinfo directory below relies on the mode bits
// alone.
const struct inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

// Lookups here build regular fdinfo files, which share the fd links' revalidation.
const struct inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

// Directory listing walks the same descriptor table as the fd directory, emitting fdinfo entries
// instead of links.
const struct file_operations proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfdinfo,
};

} // extern "C"
