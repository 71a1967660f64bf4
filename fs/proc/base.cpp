// The per-process directories of a proc mount: /proc/<tgid> for every
// process the mount's PID namespace sees, /proc/<tgid>/task/<tid> for each
// of its threads, the fixed tables of what each holds, and the rules that
// keep their ownership and visibility in step with the task.  An inode
// holds the task's pid, never the task: every use finds the task again and
// fails once it is gone.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs_struct.h>
#include <karvo/kallsyms.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stat.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include <asm/uaccess.h>
#include "../internal.h"
#include "internal.h"
#include "pid_internal.h"

extern "C" {

ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
int setattr_prepare(struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
// Declared weak, so the symbol may be absent; proc_pid_wchan tests its address before calling it
// and shows '0' when it is missing.
unsigned long get_wchan(struct task_struct *task) __weak;

// Inode numbers that proc_pid_readdir gives the "self" and "thread-self" entries it emits ahead of
// the processes.
extern unsigned int self_inum;
extern unsigned int thread_self_inum;
// Link counts set on every /proc/<tgid> and task/<tid> directory when its inode is made.
extern unsigned int pid_entry_nlink_tgid;
extern unsigned int pid_entry_nlink_tid;

// ------------------------------------------------------------------ access

bool proc_fd_access_allowed(struct inode *inode)
{
    // The task reference is held only for the ptrace check, so a task that has already gone yields
    // false rather than an error.
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return false;
    bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    put_task_struct(task);
    return allowed;
}

// Grants sight of a task when the mount's hidepid level is below hide_pid_min, when the caller is
// in the mount's proc_gid group, or when ptrace read access holds. Callers pass 1 to guard
// entering a directory and 2 to guard listing and stat. With hidepid 1, a process is still listed
// and stat'ed (1 < 2 returns true at once) but cannot be entered by an outsider.
static bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min)
{
    if (pid->proc_hidepid < hide_pid_min)
        return true;
    if (in_group_p(pid->proc_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

// True only when the task has an address space whose dump bits equal SUID_DUMP_USER. A task with
// no mm, or with any other dump setting, counts as not dumpable. The task lock keeps task->mm from
// changing under the read.
static int task_dumpable(struct task_struct *task)
{
    int dumpable = 0;
    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm)
        dumpable = (int)(mm->flags & MMF_DUMPABLE_MASK);
    task_unlock(task);
    return dumpable == SUID_DUMP_USER;
}

// Fills the owner shown for a proc inode. It is root by default, and the task's effective ids when
// the inode is the process directory itself (mode exactly dir r-x for all) or the task is
// dumpable. For a non-dumpable task, /proc/<pid> thus shows the owner while the files inside show
// root.
static void task_dump_owner(struct task_struct *task, umode_t mode, uid_t *ruid, gid_t *rgid)
{
    *ruid = 0;
    *rgid = 0;
    if (mode == (S_IFDIR | S_IRUGO | S_IXUGO) || task_dumpable(task)) {
        const struct cred *cred = get_task_cred(task);
        *ruid = cred->euid;
        *rgid = cred->egid;
        put_cred(cred);
    }
}

// ----------------------------------------------------------------- inodes

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_mode = mode;
    // A fresh number each time, so a name made again after its dentry was dropped may get a
    // different inode number.
    inode->i_ino = get_next_ino();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_op = &proc_def_inode_operations;
    // The inode keeps a pid reference, not the task; get_proc_task resolves it at each use. If no
    // pid can be taken, the inode is released and the caller sees null.
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    // The directory of a process shows its owner even when it is not
    // dumpable; everything else below it then belongs to root.
    inode->i_uid = 0;
    inode->i_gid = 0;
    if (task_dumpable(task)) {
        const struct cred *cred = get_task_cred(task);
        inode->i_uid = cred->euid;
        inode->i_gid = cred->egid;
        put_cred(cred);
    }
    return inode;
}

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
    // Resolving the task takes references and locks that an RCU walk may not take; -ECHILD makes
    // the walk retry in ref mode.
    if (flags & WALK_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    // A task that is gone returns 0, which tells the dcache the name is stale.
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    // Owner is recomputed on every walk, so changes to the task's credentials or dumpability show
    // up without a fresh lookup.
    task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    // Set-id bits are stripped each time, so these inodes never carry them.
    inode->i_mode &= ~(S_ISUID | S_ISGID);
    put_task_struct(task);
    return 1;
}

int pid_delete_dentry(const struct dentry *dentry)
{
    // Asks the dcache to drop the dentry at its last reference once the pid is gone or has no
    // task, so names of dead processes do not stay cached.
    return !proc_pid(dentry->d_inode) || !pid_task(proc_pid(dentry->d_inode), PIDTYPE_PID);
}

const struct dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

// Reports root as owner until the task is found. With hidepid 2 or more, a caller failing
// has_pid_permissions gets -ENOENT, as if no such process existed.
int pid_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = path->dentry->d_inode;
    struct pid_namespace *pid = proc_ns_of(inode);
    generic_fillattr(inode, stat);
    stat->uid = 0;
    stat->gid = 0;
    rcu_read_lock();
    // Only the RCU lock protects this task pointer; it must not be used after rcu_read_unlock.
    struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (task) {
        if (!has_pid_permissions(pid, task, 2)) {
            rcu_read_unlock();
            return -ENOENT;
        }
        task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
    }
    rcu_read_unlock();
    return 0;
}

int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
    // Mode changes are refused outright. Other attributes pass the generic checks and are stored,
    // but pid_revalidate resets uid and gid on the next walk.
    if (attr->ia_valid & IA_MODE)
        return -EPERM;
    int error = setattr_prepare(dentry, attr);
    if (error)
        return error;
    setattr_copy(dentry->d_inode, attr);
    mark_inode_dirty(dentry->d_inode);
    return 0;
}

const struct inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

// ----------------------------------------------------- names and listings

// The number a name spells, or ~0u when it is no number: no leading zero,
// decimal digits only, and nothing that would pass 32 bits.
unsigned int proc_name_to_int(const char *name, unsigned int len)
{
    // Examples: "0" gives 0; "007" gives ~0u for its leading zero; "12a" gives ~0u. An empty name
    // (len 0) leaves the loop unrun and gives 0.
    unsigned int n = 0;
    if (len > 1 && *name == '0')
        return ~0u;
    while (len-- > 0) {
        // A character below '0' wraps to a large unsigned value, so the single test c > 9 rejects
        // every non-digit.
        unsigned int c = (unsigned char)*name++ - '0';
        if (c > 9)
            return ~0u;
        // Stops before n*10+c could reach ~0u. With 32-bit unsigned it rejects once n reaches
        // 429496728, so the largest accepted value is 4294967279 and ~0u never comes back as a
        // real number.
        if (n >= (~0u - 9) / 10)
            return ~0u;
        n = n * 10 + c;
    }
    return n;
}

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
    // Emits one readdir entry, first making its dentry in the cache when it is absent, so the
    // inode number listed matches what a later lookup of the name returns.
    struct dentry *dir = file->f_path.dentry;
    struct hashed_name qname;
    qname.name = (const unsigned char *)name;
    qname.len = len;
    unsigned int type = DT_UNKNOWN;
    u64 ino = 1;
    struct dentry *child = d_hash_and_lookup(dir, &qname);
    if (!child) {
        wait_queue_head_t wq;
        init_waitqueue_head(&wq);
        // Returns either a dentry another lookup already filled or a new one still in lookup
        // state. Only the latter is instantiated here, and d_lookup_done wakes any parallel lookup
        // waiting on it.
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            goto end_instantiate;
        if (d_in_lookup(child)) {
            int err = instantiate(dir->d_inode, child, task, ptr);
            d_lookup_done(child);
            if (err < 0) {
                dput(child);
                goto end_instantiate;
            }
        }
    } else if (IS_ERR(child)) {
        goto end_instantiate;
    }
    // A negative dentry keeps ino 1 and DT_UNKNOWN. Failures jump to end_instantiate, which still
    // emits the name, so the listing does not lose its place.
    if (child->d_inode) {
        ino = child->d_inode->i_ino;
        // The top bits of the mode are the file type and equal the DT_ code: S_IFDIR 0040000 >> 12
        // is 4, which is DT_DIR.
        type = child->d_inode->i_mode >> 12;
    }
    dput(child);
    // False means the caller's buffer is full. Callers then stop without advancing ctx->pos, so
    // the next call retries this name.
    return dir_emit(ctx, name, (int)len, ino, type);
end_instantiate:
    return dir_emit(ctx, name, (int)len, 1, DT_UNKNOWN);
}

bool proc_emit_dots(struct file *file, struct dir_context *ctx)
{
    // Positions 0 and 1 are "." and "..". Table entries start at 2, and pos advances only after
    // each emit succeeds, so a full buffer resumes at the same entry.
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file->f_path.dentry->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *parent = file->f_path.dentry->d_parent;
        if (!dir_emit(ctx, "..", 2, parent->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// Adds a freshly made per-process dentry and checks it once, so that a
// task that died meanwhile does not leave a live-looking name behind.
int proc_add_pid_dentry(struct dentry *dentry, struct inode *inode, const struct dentry_operations *ops)
{
    d_set_d_op(dentry, ops);
    d_add(dentry, inode);
    // Flags 0 keeps d_revalidate off its RCU-walk branch. Its return of 0 for a vanished task
    // becomes -ENOENT for the lookup.
    return ops->d_revalidate(dentry, 0) > 0 ? 0 : -ENOENT;
}

// ------------------------------------------------------------ show files

static int proc_single_show(struct seq_file *m, void *)
{
    struct inode *inode = (struct inode *)m->private_data;
    struct pid *pid = proc_pid(inode);
    // The task is found again at every show. The table row's proc_show callback gets the
    // namespace, the pid and a referenced task, and the reference is dropped after it returns.
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(inode)->op.proc_show(m, proc_ns_of(inode), pid, task);
    put_task_struct(task);
    return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
    // The inode, not the task, is stored as the seq private data, so no task reference outlives
    // the open.
    return single_open(filp, proc_single_show, inode);
}

const struct file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// ------------------------------------------------------------------ links

static const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_release *done)
{
    // A null dentry signals an RCU walk; -ECHILD asks the walker to retry with references, because
    // fetching the link takes locks and references.
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    if (!proc_fd_access_allowed(inode))
        return (const char *)ERR_PTR(-EACCES);
    struct path path;
    // The table row's proc_get_link fills path with a reference of its own, or returns an error
    // such as -ENOENT when the task or its data is gone.
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return (const char *)ERR_PTR(error);
    // The walk takes over the path's reference.
    nd_jump_link(&path);
    (void)done;
    // Null with the jump already done tells the walker to continue from the jumped path instead of
    // parsing a string.
    return nullptr;
}

static int do_proc_readlink(struct path *path, char __user *buffer, int buflen)
{
    char *tmp = (char *)__get_free_page(GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    // d_path writes the name ending at the page's last byte and returns where it starts.
    char *pathname = d_path(path, tmp, PAGE_SIZE);
    // len holds d_path's error until the result is known to be a real pointer.
    int len = (int)PTR_ERR(pathname);
    if (!IS_ERR(pathname)) {
        // The length excludes the trailing NUL: for "/tmp", pathname is tmp+PAGE_SIZE-5 and len is
        // 4. Longer names are cut to buflen with no NUL added.
        len = (int)(tmp + PAGE_SIZE - 1 - pathname);
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, (unsigned long)len))
            len = -EFAULT;
    }
    free_page((unsigned long)tmp);
    return len;
}

int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return -EACCES;
    struct path path;
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return error;
    error = do_proc_readlink(&path, buffer, buflen);
    // Releases the reference proc_get_link took on the path.
    path_put(&path);
    return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

static int proc_fs_path_link(struct dentry *dentry, struct path *path, bool root)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    int result = -ENOENT;
    if (task) {
        // The task lock keeps task->fs from being released while its root or pwd is taken. A task
        // with no fs struct gives -ENOENT.
        task_lock(task);
        if (task->fs) {
            if (root)
                get_fs_root(task->fs, path);
            else
                get_fs_pwd(task->fs, path);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

static int proc_cwd_link(struct dentry *dentry, struct path *path) { return proc_fs_path_link(dentry, path, false); }

static int proc_root_link(struct dentry *dentry, struct path *path) { return proc_fs_path_link(dentry, path, true); }

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct file *exe_file = nullptr;
    task_lock(task);
    struct mm_struct *mm = task->mm;
    // Kernel threads are excluded even if they carry an mm.
    if (mm && !(task->flags & PF_KTHREAD)) {
        exe_file = mm->exe_file;
        if (exe_file)
            atomic_inc(&exe_file->f_count);
    }
    task_unlock(task);
    put_task_struct(task);
    if (!exe_file)
        return -ENOENT;
    *exe_path = exe_file->f_path;
    path_get(exe_path);
    fput(exe_file);
    return 0;
}

// ---------------------------------------------------------- attribute files

static ssize_t proc_pid_cmdline_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    struct task_struct *tsk = get_proc_task(file_inode(file));
    if (!tsk)
        return -ESRCH;
    // The task reference is dropped as soon as mm has its own; a task without an mm reads as
    // empty.
    struct mm_struct *mm = get_task_mm(tsk);
    put_task_struct(tsk);
    if (!mm)
        return 0;
    ssize_t rv = 0;
    char *page = nullptr;
    unsigned long arg_start, arg_end, env_start, env_end;
    // An mm whose env_end is zero reads as empty without touching its memory.
    if (!mm->env_end)
        goto out_mmput;
    page = (char *)__get_free_page(GFP_KERNEL);
    if (!page) {
        rv = -ENOMEM;
        goto out_mmput;
    }
    // The four bounds are copied together under mmap_sem so they agree with each other; all later
    // reads use the copies.
    down_read(&mm->mmap_sem);
    arg_start = mm->arg_start;
    arg_end = mm->arg_end;
    env_start = mm->env_start;
    env_end = mm->env_end;
    up_read(&mm->mmap_sem);
    if (arg_start >= arg_end)
        goto out_free;
    {
        // A program that overwrote the last zero of its arguments shows its
        // text running on into the environment up to the first zero.
        char c;
        rv = access_remote_vm(mm, arg_end - 1, &c, 1, 0);
        // A failed or empty read of that last byte ends the read with 0 or the error.
        if (rv <= 0)
            goto out_free;
        rv = 0;
        bool whole = c == '\0';
        struct {
            unsigned long start, end;
        } ranges[2] = { { arg_start, arg_end }, { env_start, env_end } };
        // *pos counts bytes across both ranges as one stream. With 10 argument bytes and pos 12,
        // the argument range is skipped and reading starts 2 bytes into the environment.
        unsigned long skip = (unsigned long)*pos;
        for (int r = 0; r < (whole ? 1 : 2) && count > 0; r++) {
            unsigned long len = ranges[r].end - ranges[r].start;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            unsigned long p = ranges[r].start + skip;
            skip = 0;
            bool stop = false;
            while (count > 0 && p < ranges[r].end) {
                // Each chunk is bounded by what the caller still wants, by one page, and by the
                // end of the current range.
                size_t chunk = min_t(size_t, min_t(size_t, count, PAGE_SIZE), ranges[r].end - p);
                int nr = access_remote_vm(mm, p, page, (int)chunk, 0);
                if (nr <= 0) {
                    if (nr < 0)
                        rv = nr;
                    stop = true;
                    break;
                }
                size_t n = (size_t)nr;
                // In the run-on case the first zero anywhere in the output ends it, and the zero
                // itself is not copied. When the arguments end in a zero, the whole range is
                // copied with its zeros.
                if (!whole) {
                    size_t z = strnlen(page, n);
                    if (z < n) {
                        n = z;
                        stop = true;
                    }
                }
                if (copy_to_user(buf, page, n)) {
                    rv = -EFAULT;
                    goto out_free;
                }
                p += n;
                buf += n;
                count -= n;
                rv += (ssize_t)n;
                if (stop)
                    break;
            }
            if (stop)
                break;
        }
        // pos advances only by the bytes delivered, so the next read resumes in the right range.
        if (rv > 0)
            *pos += rv;
    }
out_free:
    free_page((unsigned long)page);
out_mmput:
    mmput(mm);
    return rv;
}

static const struct file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};

// The address space of the inode's task if the opener may look into it:
// with a structure reference and no user reference, none for a task
// without one, or the refusal.
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return (struct mm_struct *)ERR_PTR(-ESRCH);
    // mm_access performs the ptrace-mode check and returns a user reference. That reference is
    // traded for a structure reference, so the open file pins only the structure; readers take a
    // user reference again with mmget_not_zero.
    struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    if (!IS_ERR_OR_NULL(mm)) {
        atomic_inc(&mm->mm_count);
        mmput(mm);
    }
    return mm;
}

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
    struct mm_struct *mm = proc_mem_open(inode, mode);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    // private_data may be null for a task without an mm; environ_read and mem_release both accept
    // null.
    file->private_data = mm;
    return 0;
}

int mem_release(struct inode *, struct file *file)
{
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    if (mm)
        mmdrop(mm);
    return 0;
}

static int environ_open(struct inode *inode, struct file *file)
{
    return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    if (!mm || !mm->env_end)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    // Once the address space has no users left, the read returns 0 bytes.
    if (!mmget_not_zero(mm))
        goto free;
    {
        down_read(&mm->mmap_sem);
        unsigned long env_start = mm->env_start, env_end = mm->env_end;
        up_read(&mm->mmap_sem);
        unsigned long src = (unsigned long)*ppos;
        while (count > 0) {
            // this_len is computed before the bounds test but only used after it, when env_start +
            // src is below env_end.
            unsigned long this_len = env_end - (env_start + src);
            if (env_start + src >= env_end)
                break;
            size_t max_len = min_t(size_t, PAGE_SIZE, count);
            this_len = min_t(unsigned long, max_len, this_len);
            // Reads at most one page per turn. With a 100-byte environment, pos 90 and count 50,
            // one turn reads 10 bytes and the next turn stops at env_end.
            int retval = access_remote_vm(mm, env_start + src, page, (int)this_len, 0);
            // A failed or empty remote read ends the loop with that value as the result.
            if (retval <= 0) {
                ret = retval;
                break;
            }
            if (copy_to_user(buf, page, (unsigned long)retval)) {
                ret = -EFAULT;
                break;
            }
            ret += retval;
            src += (unsigned long)retval;
            buf += retval;
            count -= (size_t)retval;
        }
        *ppos = (loff_t)src;
        mmput(mm);
    }
free:
    free_page((unsigned long)page);
    return ret;
}

static const struct file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

static int comm_show(struct seq_file *m, void *)
{
    struct inode *inode = (struct inode *)m->private_data;
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    // The task lock keeps comm from changing mid-print.
    task_lock(p);
    seq_printf(m, "%s\n", p->comm);
    task_unlock(p);
    put_task_struct(p);
    return 0;
}

static int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

static ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    // The buffer starts zeroed and takes at most TASK_COMM_LEN-1 bytes, so the name is always
    // terminated. A longer write is cut, but the full count is still reported as written.
    char buffer[TASK_COMM_LEN] = {};
    size_t len = min_t(size_t, sizeof(buffer) - 1, count);
    if (copy_from_user(buffer, buf, len))
        return -EFAULT;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    // The name goes in as written: a trailing newline stays part of it.
    if (same_thread_group(current, p))
        set_task_comm(p, buffer);
    else
        count = (size_t)-EINVAL;
    put_task_struct(p);
    return (ssize_t)count;
}

static const struct file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

static int proc_tid_comm_permission(struct inode *inode, int mask)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool is_same_tgroup = same_thread_group(current, task);
    put_task_struct(task);
    // A thread's siblings may rename it whatever the mode says.
    if (is_same_tgroup && !(mask & PERM_EXEC))
        return 0;
    // Execute checks, and callers outside the thread group, still go through the mode bits.
    return generic_permission(inode, mask);
}

static const struct inode_operations proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
};

// One row of the limits table: label and unit text, where a null unit prints no unit column.
struct limit_name {
    const char *name;
    const char *unit;
};

// Row i labels limit i of the task's rlim array, so the order must match that array's indices;
// proc_pid_limits prints all sixteen.
static constexpr limit_name lnames[16] = {
    { "Max cpu time", "seconds" },       { "Max file size", "bytes" },
    { "Max data size", "bytes" },        { "Max stack size", "bytes" },
    { "Max core file size", "bytes" },   { "Max open files", "files" },
    { "Max address space", "bytes" },    { "Max resident set", "bytes" },
    { "Max processes", "processes" },    { "Max locked memory", "bytes" },
    { "Max file locks", "locks" },       { "Max pending signals", "signals" },
    { "Max msgqueue size", "bytes" },    { "Max nice priority", nullptr },
    { "Max realtime priority", nullptr }, { "Max realtime timeout", "us" },
};

static int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    struct rlimit rlim[16];
    unsigned long flags;
    // All limits are copied under the sighand lock so the table is one consistent snapshot. A task
    // whose sighand cannot be locked gives an empty file.
    if (!__lock_task_sighand(task, &flags))
        return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    unlock_task_sighand(task, &flags);
    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (unsigned int i = 0; i < 16; i++) {
        // RLIM_INFINITY prints as "unlimited" for either the soft or the hard column; other values
        // print as unsigned decimals.
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", rlim[i].rlim_max);
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

static int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    char symname[128];
    unsigned long wchan = get_wchan ? get_wchan(task) : 0;
    // The symbol is printed only when the address is nonzero, the caller may ptrace-read the task,
    // and the lookup succeeds; otherwise "0". Neither output ends in a newline.
    if (wchan && ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) && !lookup_symbol_name(wchan, symname))
        seq_printf(m, "%s", symname);
    else
        seq_putc(m, '0');
    return 0;
}

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *,
                                struct task_struct *task)
{
    // Needs attach-level access rather than read access; the value prints as eight hex digits.
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS))
        return -EPERM;
    seq_printf(m, "%08x\n", task->personality);
    return 0;
}

// ------------------------------------------------------ the entry tables

#define NOD(NAME, MODE, IOP, FOP, OP) \
    { NAME, sizeof(NAME) - 1, (umode_t)(MODE), IOP, FOP, OP }
// Directory rows carry no op. ONE rows carry the show callback that proc_single_show calls. LNK
// rows share the link inode operations and carry proc_get_link. NOD's length is sizeof less the
// NUL, so "task" gives 4.
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link) \
    NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, { .proc_get_link = get_link })
// A null iop leaves the inode with proc_def_inode_operations from proc_pid_make_inode, because
// instantiate overrides only non-null pointers.
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show) \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, { .proc_show = show })

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
                                         unsigned int nents);
static int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
                               unsigned int nents);

static int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                                   const void *ptr)
{
    // ptr is the table row being made. Mode comes from the row and owner from proc_pid_make_inode;
    // subdirectories start with a link count of 2.
    const struct pid_entry *p = (const struct pid_entry *)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task, p->mode);
    if (!inode)
        return -ENOENT;
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iop)
        inode->i_op = p->iop;
    if (p->fop)
        inode->i_fop = p->fop;
    // The row's op is copied into the inode so later show or get_link calls find it without the
    // table.
    PROC_I(inode)->op = p->op;
    return proc_add_pid_dentry(dentry, inode, &pid_dentry_operations);
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
                                         unsigned int nents)
{
    struct task_struct *task = get_proc_task(dir);
    int error = -ENOENT;
    if (!task)
        goto out_no_task;
    // Linear scan comparing lengths first. A name not in the table yields -ENOENT; a match returns
    // null with the dentry filled in place, or instantiate's error.
    for (const struct pid_entry *p = ents; p < ents + nents; p++) {
        if (p->len != dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, p->name, p->len)) {
            error = proc_pident_instantiate(dir, dentry, task, p);
            break;
        }
    }
    put_task_struct(task);
out_no_task:
    return error ? (struct dentry *)ERR_PTR(error) : nullptr;
}

static int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
                               unsigned int nents)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    // If the dots do not fit, nothing else is emitted and 0 is returned; the next call resumes at
    // the same position.
    if (proc_emit_dots(file, ctx)) {
        // ctx->pos - 2 is the table index: pos 5 resumes at the fourth row.
        for (loff_t i = ctx->pos - 2; i < (loff_t)nents; i++) {
            const struct pid_entry *p = ents + i;
            if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

// Row order is the listing order and fixes readdir positions. A DIR row added here also changes
// proc_tgid_base_dir_rows.
static const struct pid_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    REG("auxv", S_IRUSR, proc_auxv_operations),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    ONE("limits", S_IRUGO, proc_pid_limits),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("mountstats", S_IRUSR, proc_mountstats_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    ONE("wchan", S_IRUGO, proc_pid_wchan),
    ONE("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
};

// The thread table has no "task" row and omits the process-wide mountstats and coredump_filter.
// Its comm row adds proc_tid_comm_inode_operations so sibling threads may rename the thread.
static const struct pid_entry tid_base_stuff[] = {
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    REG("auxv", S_IRUSR, proc_auxv_operations),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    ONE("limits", S_IRUGO, proc_pid_limits),
    NOD("comm", S_IFREG | S_IRUGO | S_IWUSR, &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, {}),
    REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_tid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_tid_smaps_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    ONE("wchan", S_IRUGO, proc_pid_wchan),
    ONE("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
};

// Evaluated at compile time from the tables: the tgid table has four DIR rows (task, fd, fdinfo,
// ns) and the tid table three.
static constexpr unsigned int count_dirs(const struct pid_entry *ents, unsigned int n)
{
    unsigned int dirs = 0;
    for (unsigned int i = 0; i < n; i++)
        dirs += S_ISDIR(ents[i].mode);
    return dirs;
}

// What proc_root_init turns into the two link counts.
extern const unsigned int proc_tgid_base_dir_rows = count_dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
extern const unsigned int proc_tid_base_dir_rows = count_dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff));

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static int proc_pid_permission(struct inode *inode, int mask)
{
    // Entering needs has_pid_permissions at level 1. A refused caller gets -ENOENT under hidepid
    // 2, so the process seems absent, and -EPERM otherwise. Past that, the normal mode bits apply.
    struct pid_namespace *pid = proc_ns_of(inode);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool has_perms = has_pid_permissions(pid, task, 1);
    put_task_struct(task);
    if (!has_perms)
        return pid->proc_hidepid == 2 ? -ENOENT : -EPERM;
    return generic_permission(inode, mask);
}

static const struct file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static const struct file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};

// Thread directories have no permission operation of their own; they are reached through task/,
// which uses proc_pid_permission.
static const struct inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// ------------------------------------------------- the root's processes

static int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
    // Mode is exactly the value task_dump_owner treats as the process directory, so this inode
    // keeps the task's owner even when it is not dumpable.
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
    if (!inode)
        return -ENOENT;
    inode->i_op = &proc_tgid_base_inode_operations;
    inode->i_fop = &proc_tgid_base_operations;
    inode->i_flags |= IFL_IMMUTABLE;
    set_nlink(inode, pid_entry_nlink_tgid);
    return proc_add_pid_dentry(dentry, inode, &pid_dentry_operations);
}

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    // The namespace comes from the superblock. The number is looked up among all tasks that
    // namespace sees, not only group leaders.
    struct pid_namespace *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
    unsigned int tgid = proc_name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
    if (tgid == ~0u)
        return (struct dentry *)ERR_PTR(-ENOENT);
    rcu_read_lock();
    struct task_struct *task = find_task_by_pid_ns((int)tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return (struct dentry *)ERR_PTR(-ENOENT);
    int result = proc_pid_instantiate(dir, dentry, task, nullptr);
    put_task_struct(task);
    return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

// Positions below FIRST_PROCESS_ENTRY belong to the root's other entries. The next two are self
// and thread-self, and the process with tgid n sits at n + TGID_OFFSET.
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)

// The number the search starts from, and the referenced leader found there, or null at the end.
struct tgid_iter {
    unsigned int tgid;
    struct task_struct *task;
};

static struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
    // Drops the previous task's reference, then finds the smallest pid at or above tgid visible in
    // ns whose task leads its group. Pids without a task, or owned by non-leader threads, are
    // skipped by stepping one past them.
    if (iter.task)
        put_task_struct(iter.task);
    rcu_read_lock();
    for (;;) {
        iter.task = nullptr;
        struct pid *pid = find_ge_pid((int)iter.tgid, ns);
        if (!pid)
            break;
        // The number as this namespace sees it, which is what the listing shows and resumes from.
        iter.tgid = (unsigned int)pid_nr_ns(pid, ns);
        struct task_struct *task = pid_task(pid, PIDTYPE_PID);
        // Only a group's leader stands for the process at the root.
        if (task && task->group_leader == task && thread_group_leader(task)) {
            iter.task = task;
            get_task_struct(task);
            break;
        }
        iter.tgid += 1;
    }
    rcu_read_unlock();
    return iter;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    struct pid_namespace *ns = (struct pid_namespace *)file_inode(file)->i_sb->s_fs_info;
    loff_t pos = ctx->pos;
    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    if (pos == TGID_OFFSET - 2) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    if (pos == TGID_OFFSET - 1) {
        if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    struct tgid_iter iter;
    // Turns the position back into a tgid: pos TGID_OFFSET+100 resumes the search at pid 100. A
    // process that exited since the last call therefore does not shift the rest.
    iter.tgid = (unsigned int)(pos - TGID_OFFSET);
    iter.task = nullptr;
    // Each turn, next_tgid drops the reference of the task before it.
    for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
        cond_resched();
        // Hidden processes are skipped, but the walk continues past them.
        if (!has_pid_permissions(ns, iter.task, 2))
            continue;
        char name[12];
        int len = snprintf(name, sizeof(name), "%u", iter.tgid);
        // pos is set before the emit, so a full buffer leaves pos at this process and the next
        // call retries it.
        ctx->pos = iter.tgid + TGID_OFFSET;
        if (!proc_fill_cache(file, ctx, name, (unsigned int)len, proc_pid_instantiate, iter.task, nullptr)) {
            // The loop's next_tgid will not run to drop this reference, so it is dropped here.
            put_task_struct(iter.task);
            return 0;
        }
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// --------------------------------------------------------- threads: "task"

static int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
    if (!inode)
        return -ENOENT;
    inode->i_op = &proc_tid_base_inode_operations;
    inode->i_fop = &proc_tid_base_operations;
    inode->i_flags |= IFL_IMMUTABLE;
    // Like the process directory, but with the thread tables and the thread link count.
    set_nlink(inode, pid_entry_nlink_tid);
    return proc_add_pid_dentry(dentry, inode, &pid_dentry_operations);
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct pid_namespace *ns = proc_ns_of(dir);
    struct task_struct *leader = get_proc_task(dir);
    int result = -ENOENT;
    if (!leader)
        return (struct dentry *)ERR_PTR(result);
    unsigned int tid = proc_name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
    if (tid != ~0u) {
        rcu_read_lock();
        struct task_struct *task = find_task_by_pid_ns((int)tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            // Only threads of the directory's own process can be named. Another process's number,
            // a malformed name, or a vanished leader all give -ENOENT.
            if (same_thread_group(leader, task))
                result = proc_task_instantiate(dir, dentry, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

// A task whose signal struct is gone counts as one thread.
static int get_nr_threads_of(struct task_struct *task) { return task->signal ? task->signal->nr_threads : 1; }

// The thread a listing resumes at: the one it stopped at if it is still in
// the group, else the n-th from the leader.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
    struct task_struct *pos = nullptr;
    unsigned long nr = (unsigned long)f_pos;
    // A position that does not fit in unsigned long ends the listing.
    if (nr != f_pos)
        return nullptr;
    rcu_read_lock();
    struct task_struct *task = pid_task(pid, PIDTYPE_PID);
    if (!task)
        goto fail;
    // tid is the thread where the previous call stopped, taken from f_version. At nr 0 the walk
    // starts from the leader and tid is ignored.
    if (tid && nr) {
        pos = find_task_by_pid_ns(tid, ns);
        if (pos && same_thread_group(pos, task))
            goto found;
    }
    // Beyond the thread count there is nothing to list.
    if (nr >= (unsigned long)get_nr_threads_of(task))
        goto fail;
    // Steps nr links from the leader: nr 2 gives the second thread after the leader. Coming back
    // round to the leader first means the group shrank, and the listing ends.
    pos = task = task->group_leader;
    while (nr--) {
        pos = list_entry(READ_ONCE(pos->thread_group.next), struct task_struct, thread_group);
        if (pos == task)
            goto fail;
    }
found:
    get_task_struct(pos);
    rcu_read_unlock();
    return pos;
fail:
    rcu_read_unlock();
    return nullptr;
}

static struct task_struct *next_tid(struct task_struct *start)
{
    // Consumes start's reference and returns the next thread with its own. Reaching the leader
    // again, or start no longer being alive, ends the walk with null.
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    if (pid_alive(start)) {
        pos = list_entry(READ_ONCE(start->thread_group.next), struct task_struct, thread_group);
        if (thread_group_leader(pos))
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (!pid_task(proc_pid(inode), PIDTYPE_PID))
        return -ENOENT;
    if (!proc_emit_dots(file, ctx))
        return 0;
    struct pid_namespace *ns = proc_ns_of(inode);
    // f_version carries the tid where the last call stopped, so a thread exiting between calls
    // does not make the listing skip or repeat others. It is cleared so a stale value is not
    // reused.
    int tid = (int)file->f_version;
    file->f_version = 0;
    for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
         task = next_tid(task), ctx->pos++) {
        tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
        char name[12];
        int len = snprintf(name, sizeof(name), "%d", tid);
        if (!proc_fill_cache(file, ctx, name, (unsigned int)len, proc_task_instantiate, task, nullptr)) {
            // Remembers the thread that did not fit so the next call restarts with it.
            file->f_version = (u64)tid;
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

static int proc_task_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
    struct inode *inode = path->dentry->d_inode;
    struct task_struct *p = get_proc_task(inode);
    generic_fillattr(inode, stat);
    if (p) {
        // The stored count of 2 plus the current thread count: with 3 threads, stat shows 5.
        stat->nlink += (unsigned int)get_nr_threads_of(p);
        put_task_struct(p);
    }
    return 0;
}

const struct inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

// ------------------------------------------------------- release flushing

static void proc_flush_name(struct dentry *dir, const char *name)
{
    struct hashed_name q;
    q.name = (const unsigned char *)name;
    q.len = (u32)strlen(name);
    // Only a name already in the cache is invalidated, so the next lookup goes through again; an
    // uncached name is left alone.
    struct dentry *d = d_hash_and_lookup(dir, &q);
    if (d && !IS_ERR(d)) {
        d_invalidate(d);
        dput(d);
    }
}

static void proc_flush_task_mnt(struct vfsmount *mnt, int pid, int tgid)
{
    char buf[12];
    snprintf(buf, sizeof(buf), "%d", pid);
    // Drops /<pid> at the mount's root. For a thread that is not the leader, it also drops
    // /<tgid>/task/<pid> when both dentries are cached.
    proc_flush_name(mnt->mnt_root, buf);
    if (pid == tgid)
        return;
    snprintf(buf, sizeof(buf), "%d", tgid);
    struct hashed_name q;
    q.name = (const unsigned char *)buf;
    q.len = (u32)strlen(buf);
    struct dentry *leader = d_hash_and_lookup(mnt->mnt_root, &q);
    if (!leader || IS_ERR(leader))
        return;
    q.name = (const unsigned char *)"task";
    q.len = 4;
    struct dentry *dir = d_hash_and_lookup(leader, &q);
    if (dir && !IS_ERR(dir)) {
        snprintf(buf, sizeof(buf), "%d", pid);
        proc_flush_name(dir, buf);
        dput(dir);
    }
    dput(leader);
}

void proc_flush_task(struct task_struct *task)
{
    struct pid *pid = task_pid(task);
    struct pid *tgid = task->group_leader ? task_pid(task->group_leader) : nullptr;
    if (!pid)
        return;
    // A pid has one number for each namespace level from 0 to level, and each namespace with its
    // own internal proc mount is flushed with the numbers it sees. A thread whose level-0 and
    // level-1 numbers are 812 and 5 flushes 812 in the outer mount and 5 in the inner.
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = &pid->numbers[i];
        struct vfsmount *mnt = upid->ns->proc_internal_mount;
        if (!mnt)
            continue;
        // If the leader's pid has no number at this level, the thread's own number is used, which
        // makes pid equal tgid and flushes only the top-level name.
        int leader_nr = tgid && tgid->level >= i ? tgid->numbers[i].nr : upid->nr;
        proc_flush_task_mnt(mnt, upid->nr, leader_nr);
    }
}

} // extern "C"
