// Turning a process into a new program: execve and execveat, the registry
// of executable formats, the argument area built in the new address space,
// the point of no return, and the state reset for the new program.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <karvo/binfmts.h>
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/module.h>
#include <karvo/mount.h>
#include <karvo/mutex.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/resource.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/vmalloc.h>

#include "../mm/gup.h"

struct files_struct;

extern "C" {

// What this file uses of subsystems that may not be in the image.
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos) __weak;
void fput(struct file *file) __weak;
int unshare_files(struct files_struct **displaced) __weak;
void reset_files_struct(struct files_struct *files) __weak;
void put_files_struct(struct files_struct *files) __weak;
void do_close_on_exec(struct files_struct *files) __weak;
struct file *fget(unsigned int fd) __weak;
bool get_close_on_exec(unsigned int fd) __weak;
void __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask) __weak;
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name,
             u32 cookie) __weak;
int __request_module(bool wait, const char *fmt, ...) __weak;
bool try_module_get(struct module *module) __weak;
void module_put(struct module *module) __weak;
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns) __weak;
bool mnt_may_suid(struct vfsmount *mnt) __weak;

// The address-space code's own steps, with no header of their own.
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
struct mm_struct *mm_alloc(void);
void mm_update_next_owner(struct mm_struct *mm) __weak;
void arch_pick_mmap_layout(struct mm_struct *mm);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_details *details);
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void __mmdrop(struct mm_struct *mm);
void lru_add_drain(void) __weak;
unsigned long arch_align_stack(unsigned long sp);

// The dumpable value setup_new_exec gives a program whose effective ids differ from its real ids.
int suid_dumpable = 0;
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *vm_area_cachep;
// The registered binary formats, tried in list order by search_binary_handler and SyS_uselib;
// binfmt_lock guards the list.
LIST_HEAD(formats);
DEFINE_RWLOCK(binfmt_lock);

} // extern "C"

namespace {

// Task and tracing bits this file tests.
constexpr unsigned int kPtraced = 0x1u;
constexpr unsigned int kSeized = 0x10000u;
constexpr unsigned int kTraceExecEvent = 0x80u; // the tracer asked for exec stops
constexpr int kPtraceEventExec = 4;
constexpr u32 kFsOpen = 0x20;
constexpr int kFsnotifyEventPath = 1;

const struct cred *cur_cred(void)
{
    return current->cred;
}

// Example: "a/b/c" gives "c", "abc" gives "abc", and "dir/" gives "".
const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

// Decrements only while the value is zero or below, retrying the compare-and-exchange with the
// freshly read value. For i_writecount this turns 0 into -1, and fails at once when there are
// writers, for instance a value of 2.
bool atomic_dec_unless_positive(atomic_t *v)
{
    for (int c = atomic_read(v);;) {
        if (c > 0)
            return false;
        int old = atomic_cmpxchg(v, c, c - 1);
        if (old == c)
            return true;
        c = old;
    }
}

// The stack region a new program starts with, before it moves to its top.
constexpr unsigned long kTempStackStart = 0x7ffff000ul;
constexpr unsigned long kTempStackEnd = 0x80000000ul;
constexpr unsigned long kStackFlags = 0x00118173ul; // growing down, accounted, set-up incomplete
constexpr unsigned long kStackSetupIncomplete = 0x18000ul;
constexpr unsigned long kRegionFlagsFinal = 0x00100173ul;
// Bits removed from current->flags in flush_old_exec.
constexpr unsigned int kTaskFlagsClearedAtExec = 0x04608040u;
// A personality bit that makes the stack region executable, tested in both bprm_mm_init and
// setup_arg_pages.
constexpr unsigned int kReadImpliesExec = 0x0400000u;
// Personality bits removed by flush_old_exec when prepare_binprm applies a set-id bit.
constexpr unsigned int kPerClearOnSetid = 0x0740000u;

// A null module counts as pinned, and so does any module when module support is not linked in;
// module_unpin mirrors this.
bool module_pin(struct module *m)
{
    if (!m)
        return true;
    return try_module_get ? try_module_get(m) : true;
}

void module_unpin(struct module *m)
{
    if (m && module_put)
        module_put(m);
}

unsigned long stack_soft_limit(void)
{
    return current->signal->rlim[RLIMIT_STACK].rlim_cur;
}

// A pointer of the user's vector: both words must lie in user space.
int get_user_arg_ptr(const char __user *const __user *argv, int nr, const char __user **out)
{
    // Only the pointer in slot nr is read here; the string it points to is checked later by
    // copy_strings.
    const char __user *const __user *slot = argv + nr;
    if (!__access_ok((unsigned long)slot, sizeof(*slot)))
        return -EFAULT;
    unsigned long p;
    if (__get_user(p, (const unsigned long __user *)slot))
        return -EFAULT;
    *out = (const char __user *)p;
    return 0;
}

// Counts entries up to the null terminator, and a null vector counts 0. Exactly max entries pass:
// with max=2, {a,b,NULL} gives 2, while {a,b,c,...} gives -E2BIG on seeing c. A fatal signal ends
// a long walk early.
int count(const char __user *const __user *argv, int max)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        const char __user *p;
        if (get_user_arg_ptr(argv, i, &p))
            return -EFAULT;
        if (!p)
            break;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

// Charges the difference to the caller's current mm, not to bprm->mm. For example, with 3 pages
// charged, a call with 5 adds 2, and a later call with 0 subtracts all 5, which the error and
// flush paths rely on.
void acct_arg_size(struct binprm *bprm, unsigned long pages)
{
    struct mm_struct *mm = current->mm;
    long diff = (long)(pages - bprm->stack_pages);
    if (!mm || !diff)
        return;
    bprm->stack_pages = pages;
    atomic_add((int)diff, &mm->rss_stat[MM_ANONPAGES]);
}

// Pins the page of the new address space that holds `pos`, charging the
// stack region to the caller on the way.  With `write` the argument-area
// limits apply: 128 KiB always, beyond it a quarter of the stack limit.
struct page *get_arg_page(struct binprm *bprm, unsigned long pos, bool write)
{
    unsigned int flags = GUP_FORCE | (write ? GUP_WRITE : 0);
    struct page *page;
    long ret = get_user_pages_remote(current, bprm->mm, pos, 1, flags, &page, nullptr, nullptr);
    if (ret <= 0)
        return nullptr;
    if (write) {
        // The size is measured after the fault, which may have grown the region downward. The
        // charge is made before the limit check, so a refusal leaves it in place for
        // acct_arg_size(bprm, 0) to undo.
        unsigned long size = bprm->stack_vma->vm_end - bprm->stack_vma->vm_start;
        acct_arg_size(bprm, size / PAGE_SIZE);
        // A region is refused only when it exceeds both the fixed floor and a quarter of the soft
        // limit. With an 8 MiB limit, 256 KiB passes and 3 MiB fails.
        if (size > MAX_ARG_PAGES_BYTES && size > stack_soft_limit() / 4) {
            put_page(page);
            return nullptr;
        }
    }
    return page;
}

void flush_arg_page(struct binprm *bprm, unsigned long pos, struct page *page)
{
    if (flush_cache_page)
        flush_cache_page(bprm->stack_vma, pos, page_to_pfn(page));
}

// Strings are copied from the last to the first, each placed just below arg_top, so argv[0] ends
// up lowest. Each string is copied from its end backward in pieces that never cross a page. One
// page stays pinned in kmapped and is reused while consecutive pieces land on it.
int copy_strings(int argc, const char __user *const __user *argv, struct binprm *bprm)
{
    struct page *kmapped = nullptr;
    unsigned long kpos = 0;
    int ret;

    while (argc-- > 0) {
        const char __user *str;
        ret = -EFAULT;
        if (get_user_arg_ptr(argv, argc, &str))
            goto out;
        // The length includes the NUL; 0 means the string could not be read.
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len)
            goto out;
        ret = -E2BIG;
        if (len > (long)MAX_ARG_STRLEN)
            goto out;

        unsigned long pos = bprm->arg_top;
        str += len;
        bprm->arg_top -= (unsigned long)len;

        while (len > 0) {
            ret = -ERESTARTNOHAND;
            if (fatal_signal_pending(current))
                goto out;
            cond_resched();

            // Example: pos at page offset 3 with len 10 copies the last 3 bytes to offsets 0..2.
            // The next pos then has offset 0, read as PAGE_SIZE, so the other 7 bytes go to the
            // top of the page below.
            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            unsigned long bytes_to_copy = offset;
            if (bytes_to_copy > (unsigned long)len)
                bytes_to_copy = (unsigned long)len;
            offset -= bytes_to_copy;
            pos -= bytes_to_copy;
            str -= bytes_to_copy;
            len -= (long)bytes_to_copy;

            if (!kmapped || kpos != (pos & PAGE_MASK)) {
                struct page *page = get_arg_page(bprm, pos, true);
                if (!page) {
                    ret = -E2BIG;
                    goto out;
                }
                if (kmapped) {
                    // The old page is flushed before its reference is dropped, and the new one is
                    // flushed after it is pinned.
                    flush_arg_page(bprm, kpos, kmapped);
                    put_page(kmapped);
                }
                kmapped = page;
                kpos = pos & PAGE_MASK;
                flush_arg_page(bprm, kpos, kmapped);
            }
            if (copy_from_user((char *)page_address(kmapped) + offset, str, bytes_to_copy)) {
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    if (kmapped) {
        flush_arg_page(bprm, kpos, kmapped);
        put_page(kmapped);
    }
    return ret;
}

// The new address space with one stack region at the top of user space.
int bprm_mm_init(struct binprm *bprm) __no_thread_safety_analysis
{
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    // From here bprm->mm is set even if a later step fails. stack_vma is freed here whenever it
    // could not be inserted.
    bprm->mm = mm;
    struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
    if (!vma)
        return -ENOMEM;
    INIT_LIST_HEAD(&vma->anon_chain_list);
    bprm->stack_vma = vma;
    if (down_write_killable(&mm->mmap_sem)) {
        kmem_cache_free(vm_area_cachep, vma);
        bprm->stack_vma = nullptr;
        return -EINTR;
    }
    vma->vm_mm = mm;
    vma->vm_end = kTempStackEnd;
    vma->vm_start = kTempStackStart;
    vma->vm_flags = kStackFlags | ((current->personality & kReadImpliesExec) ? VM_EXEC : 0);
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
        int err = insert_vm_struct(mm, vma);
    if (err) {
        up_write(&mm->mmap_sem);
        kmem_cache_free(vm_area_cachep, vma);
        bprm->stack_vma = nullptr;
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    up_write(&mm->mmap_sem);
    // The argument area starts ARG_AREA_TOP_GAP below the temporary region's end and grows down
    // from there.
    bprm->arg_top = vma->vm_end - ARG_AREA_TOP_GAP;
    return 0;
}

// Becomes the only thread of the group: the others are told to exit and
// waited for.
int de_thread(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct sighand_struct *oldsighand = tsk->sighand;
    spinlock_t *lock = &oldsighand->siglock;

    // A group leader with no other threads has nothing to wait for.
    if (sig->nr_threads == 1 && thread_group_leader(tsk))
        goto no_thread_group;

    spin_lock_irq(lock);
    // -EAGAIN is returned if the group is already exiting or another thread has claimed
    // group_exit_task.
    if ((sig->flags & SIGF_GROUP_EXIT) || sig->group_exit_task) {
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exit_task = tsk;
    // notify_count is the number of other threads still to exit. The caller sleeps killably until
    // it reaches zero, re-testing it under siglock after each wake-up.
    sig->notify_count = zap_other_threads(tsk);
    if (!thread_group_leader(tsk))
        sig->notify_count--;
    while (sig->notify_count) {
        __set_current_state(STATE_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (fatal_signal_pending(tsk))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    if (!thread_group_leader(tsk)) {
        // Taking over the leader's identity needs the PID hand-over of the
        // process code, which this image does not have yet.
        call_missing("exec from a thread that is not the group leader");
        goto killed;
    }
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;

no_thread_group:
    tsk->exit_signal = SIGCHLD;
    exit_itimers(sig);
    flush_itimer_signals();

    if (atomic_read(&oldsighand->count) != 1) {
        // The handler table is shared with another process: take a
        // private copy of its actions.
        struct sighand_struct *newsighand =
            (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
        if (!newsighand)
            return -ENOMEM;
        atomic_set(&newsighand->count, 1);
        spin_lock_init(&newsighand->siglock);
        init_waitqueue_head(&newsighand->signalfd_wqh);
        memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
        // The pointer is swapped under tasklist_lock and the old siglock, and only then is the
        // caller's reference on the shared table dropped.
        write_lock_irq(&tasklist_lock);
        spin_lock(&oldsighand->siglock);
        rcu_assign_pointer(tsk->sighand, newsighand);
        spin_unlock(&oldsighand->siglock);
        write_unlock_irq(&tasklist_lock);
        __cleanup_sighand(oldsighand);
    }
    return 0;

killed:
    read_lock(&tasklist_lock);
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    read_unlock(&tasklist_lock);
    return -EAGAIN;
}

// -EINTR is returned while the old mm is being core dumped. Otherwise the task switches to mm
// under task_lock and the per-task VMA cache is cleared so no stale entry of the old mm is used.
// With an old mm the task's user reference is dropped by mmput; without one, the borrowed
// active_mm's mm_count reference is dropped instead.
int exec_mmap(struct mm_struct *mm) __no_thread_safety_analysis
{
    struct task_struct *tsk = current;
    struct mm_struct *old_mm = current->mm;
    mm_release(tsk, old_mm);

    if (old_mm) {
        down_read(&old_mm->mmap_sem);
        if (old_mm->core_state) {
            up_read(&old_mm->mmap_sem);
            return -EINTR;
        }
    }
    task_lock(tsk);
    struct mm_struct *active_mm = tsk->active_mm;
    tsk->mm = mm;
    tsk->active_mm = mm;
    switch_mm(active_mm, mm, tsk);
    tsk->vmacache_seqnum = 0;
    memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
    task_unlock(tsk);
    if (old_mm) {
        up_read(&old_mm->mmap_sem);
        if (old_mm->hiwater_rss > tsk->signal->maxrss)
            tsk->signal->maxrss = old_mm->hiwater_rss;
        if (mm_update_next_owner)
            mm_update_next_owner(old_mm);
        mmput(old_mm);
        return 0;
    }
    if (atomic_dec_and_test(&active_mm->mm_count))
        __mmdrop(active_mm);
    return 0;
}

// Moves the argument pages down by `shift` bytes.  The pages are copied
// into the lower range in ascending order, so a page is read before the
// copy below it overwrites it; the vacated top is then unmapped.
int shift_arg_pages(struct binprm *bprm, struct vm_area_struct *vma, unsigned long shift)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;

    // new_start must fall inside this same region, meaning nothing else is mapped in the range the
    // region moves into.
    if (vma != find_vma(mm, new_start))
        return -EFAULT;
    if (__vma_adjust(vma, new_start, old_end, vma->file_pgoff, nullptr, nullptr))
        return -ENOMEM;
    // Example: region 0x7ffff000-0x80000000 with shift 0x1000 is first widened to start at
    // 0x7fffe000. Its page is copied to 0x7fffe000, the range 0x7ffff000-0x80000000 is zapped, and
    // the region becomes 0x7fffe000-0x7ffff000.
    for (unsigned long addr = bprm->arg_top & PAGE_MASK; addr < old_end; addr += PAGE_SIZE) {
        struct page *from, *to;
        if (get_user_pages_remote(current, mm, addr, 1, GUP_FORCE, &from, nullptr, nullptr) <= 0)
            return -ENOMEM;
        if (get_user_pages_remote(current, mm, addr - shift, 1, GUP_FORCE | GUP_WRITE, &to, nullptr,
                                  nullptr) <= 0) {
            put_page(from);
            return -ENOMEM;
        }
        memcpy(page_address(to), page_address(from), PAGE_SIZE);
        if (flush_cache_page)
            flush_cache_page(vma, addr - shift, page_to_pfn(to));
        put_page(to);
        put_page(from);
    }
    if (lru_add_drain)
        lru_add_drain();
    zap_page_range(vma, new_end, old_end - new_end, nullptr);
    if (__vma_adjust(vma, new_start, new_end, vma->file_pgoff, nullptr, nullptr))
        return -ENOMEM;
    return 0;
}

// A non-null cred means the cred_guard_mutex from prepare_bprm_creds is still held, so it is
// released and the credentials are discarded. The write denial taken in do_open_execat is lifted
// before the file is put. run_name is freed only when bprm_change_interp made it a separate copy.
void free_bprm(struct binprm *bprm) __no_thread_safety_analysis
{
    if (bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->run_name != bprm->prog_name)
        kfree(bprm->run_name);
    kfree(bprm);
}

// On success the mutex stays held until install_exec_creds or free_bprm. An interrupted wait
// returns -ERESTARTNOINTR.
int prepare_bprm_creds(struct binprm *bprm) __no_thread_safety_analysis
{
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    bprm->cred = prepare_exec_creds();
    if (bprm->cred)
        return 0;
    mutex_unlock(&current->signal->cred_guard_mutex);
    return -ENOMEM;
}

void check_unsafe_exec(struct binprm *bprm)
{
    struct task_struct *p = current;
    if (p->ptrace)
        bprm->unsafe |= (ptracer_capable && ptracer_capable(p, cur_cred()->user_ns)) ? LSM_UNSAFE_PTRACE_CAP
                                                                                   : LSM_UNSAFE_PTRACE;
    if (task_no_new_privs(p))
        bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

    if (!p->fs)
        return;
    // Threads of this group that share p->fs are counted. If fs->users exceeds that count,
    // something outside the group shares it; for example, 3 users against 2 threads marks the exec
    // LSM_UNSAFE_SHARE. Otherwise in_exec is set, and do_execveat_common clears it.
    unsigned int n_fs = 1;
    spin_lock(&p->fs->lock);
    rcu_read_lock();
    struct task_struct *t;
    list_for_each_entry_rcu(t, &p->signal->thread_head, thread_node)
        if (t != p && t->fs == p->fs)
            n_fs++;
    rcu_read_unlock();
    if ((unsigned int)p->fs->users > n_fs)
        bprm->unsafe |= LSM_UNSAFE_SHARE;
    else
        p->fs->in_exec = 1;
    spin_unlock(&p->fs->lock);
}

struct file *do_open_execat(int fd, struct filename *name, int flags)
{
    // Only AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH are accepted.
    if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return (struct file *)ERR_PTR(-EINVAL);
    struct open_params op = {
        .open_flag = O_LARGEFILE | O_RDONLY | FMODE_EXEC,
        .mode = 0,
        .acc_mode = PERM_EXEC,
        .intent = WALK_OPEN,
        .lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW,
    };
    if (flags & AT_EMPTY_PATH)
        op.lookup_flags |= WALK_EMPTY;
    if (!do_filp_open) {
        call_missing("do_filp_open: a program cannot be opened");
        return (struct file *)ERR_PTR(-ENOSYS);
    }
    // Before a root is mounted no name leads anywhere.
    if (!current->fs || !current->fs->root.mnt)
        return (struct file *)ERR_PTR(-ENOENT);
    struct file *file = do_filp_open(fd, name, &op);
    if (IS_ERR(file))
        return file;

    int err = -EACCES;
    if (!S_ISREG(file_inode(file)->i_mode) || path_noexec(&file->f_path))
        goto exit;
    // From here on, opens for writing fail until allow_write_access is called. An open writer
    // makes this step return -ETXTBSY.
    err = deny_write_access(file);
    if (err)
        goto exit;
    // An empty name, as with AT_EMPTY_PATH, raises no open event.
    if (name->name[0] != '\0' && __fsnotify_parent && fsnotify) {
        __fsnotify_parent(&file->f_path, file->f_path.dentry, kFsOpen);
        fsnotify(file_inode(file), kFsOpen, &file->f_path, kFsnotifyEventPath, nullptr, 0);
    }
    return file;
exit:
    // Write access was not denied on the paths that reach here, so only the file is put.
    fput(file);
    return (struct file *)ERR_PTR(err);
}

int exec_binprm(struct binprm *bprm)
{
    // The pid is taken as the parent's pid namespace sees it, before loading, so a tracer that
    // asked for exec events gets the value from before the exec. A tracee attached without seizing
    // and without that request gets a plain SIGTRAP instead.
    int old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->parent));
    int ret = search_binary_handler(bprm);
    if (ret >= 0) {
        if (current->ptrace & kTraceExecEvent) {
            current->ptrace_message = (unsigned long)old_vpid;
            ptrace_notify((kPtraceEventExec << 8) | SIGTRAP);
        } else if ((current->ptrace & (kPtraced | kSeized)) == kPtraced) {
            send_sig(SIGTRAP, current, 0);
        }
    }
    return ret;
}

struct user_vectors {
    const char __user *const __user *argv;
    const char __user *const __user *envp;
};

int do_execveat_common(int fd, struct filename *filename, const char __user *const __user *argv,
                       const char __user *const __user *envp, int flags)
{
    char *pathbuf = nullptr;
    struct binprm *bprm;
    struct file *file;
    struct files_struct *displaced = nullptr;
    int retval;

    if (IS_ERR(filename))
        return (int)PTR_ERR(filename);

    // The flag is only acted on while the user is still over RLIMIT_NPROC; either way it is
    // cleared.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        (unsigned long)atomic_read(&cur_cred()->user->processes) > current->signal->rlim[RLIMIT_NPROC].rlim_cur) {
        retval = -EAGAIN;
        goto out_ret;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    // The task gets its own descriptor table for the exec. The displaced one is put on success or
    // restored at out_files.
    if (unshare_files) {
        retval = unshare_files(&displaced);
        if (retval)
            goto out_ret;
    }

    retval = -ENOMEM;
    bprm = (struct binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
    if (!bprm)
        goto out_files;

    retval = prepare_bprm_creds(bprm);
    if (retval)
        goto out_free;

    check_unsafe_exec(bprm);
    current->in_execve = 1;

    file = do_open_execat(fd, filename, flags);
    retval = (int)PTR_ERR(file);
    if (IS_ERR(file))
        goto out_unmark;

    if (sched_exec)
        sched_exec();

    bprm->file = file;
    // Example: fd 3 with "bin/x" becomes "/dev/fd/3/bin/x", and with an empty name it becomes
    // "/dev/fd/3". AT_FDCWD and absolute names are used as they are.
    if (fd == AT_FDCWD || filename->name[0] == '/') {
        bprm->prog_name = filename->name;
    } else {
        if (filename->name[0] == '\0')
            pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
        else
            pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
        if (!pathbuf) {
            retval = -ENOMEM;
            goto out_unmark;
        }
        // A program named through a descriptor that the exec closes can
        // no longer be reached by its path: its interpreter cannot open it.
        if (get_close_on_exec && get_close_on_exec((unsigned int)fd))
            bprm->exec_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
        bprm->prog_name = pathbuf;
    }
    bprm->run_name = bprm->prog_name;

    retval = bprm_mm_init(bprm);
    if (retval)
        goto out_unmark;

    bprm->argc = count(argv, MAX_ARG_STRINGS);
    if ((retval = bprm->argc) < 0)
        goto out;
    bprm->envc = count(envp, MAX_ARG_STRINGS);
    if ((retval = bprm->envc) < 0)
        goto out;

    retval = prepare_binprm(bprm);
    if (retval < 0)
        goto out;

    // The program name is copied first, so it sits highest. Then envp, then argv, which therefore
    // ends lowest; execfn_addr records where the name landed.
    retval = copy_strings_kernel(1, &bprm->prog_name, bprm);
    if (retval < 0)
        goto out;
    bprm->execfn_addr = bprm->arg_top;
    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out;

    would_dump(bprm, bprm->file);

    retval = exec_binprm(bprm);
    if (retval < 0)
        goto out;

    // On success a format has passed flush_old_exec, which nulled bprm->mm, so free_bprm does not
    // touch the new address space.
    if (current->fs)
        current->fs->in_exec = 0;
    current->in_execve = 0;
    free_bprm(bprm);
    kfree(pathbuf);
    putname(filename);
    if (displaced && put_files_struct)
        put_files_struct(displaced);
    return retval;

// Each label undoes one more step than the next: the new mm and its charge, then the in-exec
// marks, then bprm and its credentials mutex, then the descriptor table.
out:
    if (bprm->mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->mm);
    }
out_unmark:
    if (current->fs)
        current->fs->in_exec = 0;
    current->in_execve = 0;
out_free:
    free_bprm(bprm);
    kfree(pathbuf);
out_files:
    if (displaced && reset_files_struct)
        reset_files_struct(displaced);
out_ret:
    putname(filename);
    return retval;
}

bool printable(unsigned char c)
{
    // Tab, newline and the characters 0x20 to 0x7e count as printable.
    return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e);
}

} // namespace

extern "C" {

// A positive i_writecount means open writers. Each denial lowers the count below zero, and
// allow_write_access raises it again; a null file is ignored.
int deny_write_access(struct file *file)
{
    struct inode *inode = file_inode(file);
    return atomic_dec_unless_positive(&inode->i_writecount) ? 0 : -ETXTBSY;
}

void allow_write_access(struct file *file)
{
    if (file)
        atomic_inc(&file_inode(file)->i_writecount);
}

void __register_binfmt(struct binfmt *fmt, int insert)
{
    BUG_ON(!fmt);
    // A format without load_binary is warned about and not added. With insert it goes to the front
    // of the list and is tried first.
    if (WARN_ON(!fmt->load_binary))
        return;
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}

bool path_noexec(const struct path *path)
{
    return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// Reads up to len bytes from pos into the user address addr. The instruction cache is flushed over
// the whole len even on a short read, and -ENOSYS is returned when vfs_read is absent.
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
    if (!vfs_read)
        return -ENOSYS;
    ssize_t res = vfs_read(file, (char __user *)addr, len, &pos);
    if (res > 0 && flush_icache_range)
        flush_icache_range(addr, addr + len);
    return res;
}

int copy_strings_kernel(int argc, const char *const *argv, struct binprm *bprm)
{
    unsigned long oldfs = get_fs();
    // KERNEL_DS lets the user accessors in copy_strings accept kernel pointers; the previous limit
    // is restored on every path.
    set_fs(KERNEL_DS);
    int r = copy_strings(argc, (const char __user *const __user *)argv, bprm);
    set_fs(oldfs);
    return r;
}

// Skips argv[0] by moving arg_top just past its NUL, scanning page by page. For example, a
// 10-character string starting at offset 4090 ends the first page after 6 characters, and the scan
// finds the NUL in the next page. Pages are pinned without write, so no limit or charge applies.
int remove_arg_zero(struct binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    int ret = 0;
    struct page *page = nullptr;
    unsigned long offset;
    char *kaddr;
    do {
        offset = bprm->arg_top & ~PAGE_MASK;
        page = get_arg_page(bprm, bprm->arg_top, false);
        if (!page)
            return -EFAULT;
        kaddr = (char *)page_address(page);
        for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->arg_top++)
            ;
        put_page(page);
    } while (offset == PAGE_SIZE);
    bprm->arg_top++;
    bprm->argc--;
    return ret;
}

// run_name points at prog_name until it is replaced; after that it owns a copy. If the copy fails
// it falls back to prog_name.
int bprm_change_interp(const char *interp, struct binprm *bprm)
{
    if (bprm->run_name != bprm->prog_name)
        kfree(bprm->run_name);
    bprm->run_name = kstrdup(interp, GFP_KERNEL);
    if (!bprm->run_name) {
        bprm->run_name = bprm->prog_name;
        return -ENOMEM;
    }
    return 0;
}

struct file *open_exec(const char *name)
{
    struct filename *filename = getname_kernel(name);
    if (IS_ERR(filename))
        return (struct file *)filename;
    struct file *f = do_open_execat(AT_FDCWD, filename, 0);
    putname(filename);
    return f;
}

int prepare_binprm(struct binprm *bprm)
{
    struct inode *inode = file_inode(bprm->file);
    struct cred *nw = bprm->cred;
    // The new program starts from the caller's effective ids.
    nw->euid = cur_cred()->euid;
    nw->egid = cur_cred()->egid;

    // Set-id bits count only when the mount allows them and no_new_privs is off. The mode and
    // owner are read again under the inode lock so they match each other.
    bool may_suid = !mnt_may_suid || mnt_may_suid(bprm->file->f_path.mnt);
    if (may_suid && !task_no_new_privs(current)) {
        umode_t mode = READ_ONCE(inode->i_mode);
        if (mode & (S_ISUID | S_ISGID)) {
            inode_lock(inode);
            mode = inode->i_mode;
            uid_t uid = inode->i_uid;
            gid_t gid = inode->i_gid;
            inode_unlock(inode);
            // An owner of -1 in either id makes both bits be ignored.
            if (uid != (uid_t)-1 && gid != (gid_t)-1) {
                if (mode & S_ISUID) {
                    bprm->per_clear |= kPerClearOnSetid;
                    nw->euid = uid;
                }
                // setgid takes effect only together with the group-execute bit.
                if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
                    bprm->per_clear |= kPerClearOnSetid;
                    nw->egid = gid;
                }
            }
        }
    }

    int retval = cap_bprm_set_creds(bprm);
    if (retval)
        return retval;
    bprm->creds_ready = 1;
    // The buffer is zeroed first, so after a short read of a small file the rest of the header
    // reads as zero. The return value is the number of bytes read or an error.
    memset(bprm->header, 0, BINPRM_BUF_SIZE);
    return (int)kernel_read(bprm->file, 0, bprm->header, BINPRM_BUF_SIZE);
}

int search_binary_handler(struct binprm *bprm)
{
    bool need_retry = __request_module != nullptr;
    int retval;

    // This bounds nested interpreters, such as a script whose interpreter is itself a script.
    if (bprm->depth > 5)
        return -ELOOP;
    retval = -ENOENT;
retry:
    read_lock(&binfmt_lock);
    {
        struct binfmt *fmt;
        list_for_each_entry(fmt, &formats, lh) {
            if (!module_pin(fmt->module))
                continue;
            // The lock is dropped while load_binary runs, and the format's module stays pinned so
            // it cannot be removed meanwhile.
            read_unlock(&binfmt_lock);
            bprm->depth++;
            retval = fmt->load_binary(bprm);
            read_lock(&binfmt_lock);
            module_unpin(fmt->module);
            bprm->depth--;
            // A null bprm->mm means flush_old_exec has already replaced the old program. A failure
            // after that cannot return to it, so the task gets SIGSEGV.
            if (retval < 0 && !bprm->mm) {
                read_unlock(&binfmt_lock);
                force_sigsegv(SIGSEGV, current);
                return retval;
            }
            // -ENOEXEC means the next format should be tried, unless the format has consumed
            // bprm->file.
            if (retval != -ENOEXEC || !bprm->file) {
                read_unlock(&binfmt_lock);
                return retval;
            }
        }
    }
    read_unlock(&binfmt_lock);

    if (need_retry) {
        const unsigned char *h = (const unsigned char *)bprm->header;
        // A header starting with four printable bytes, such as a text file, is not matched by
        // loading a module.
        if (printable(h[0]) && printable(h[1]) && printable(h[2]) && printable(h[3]))
            return retval;
        // Bytes 2 and 3 are combined little-endian; for example, 0x34 then 0x12 requests
        // "binfmt-1234". Only one such request and retry is made.
        if (__request_module(true, "binfmt-%04x", (unsigned)(h[2] | (h[3] << 8))) < 0)
            return retval;
        need_retry = false;
        goto retry;
    }
    return retval;
}

// The point of no return: once exec_mmap succeeds the old address space is gone and bprm->mm is
// nulled. The argument charge is removed from the old mm before the switch. Descriptors marked
// close-on-exec are then closed.
int flush_old_exec(struct binprm *bprm)
{
    int retval = de_thread(current);
    if (retval)
        return retval;

    set_mm_exe_file(bprm->mm, bprm->file);
    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->mm);
    if (retval)
        return retval;

    bprm->mm = nullptr;
    set_fs(USER_DS);
    current->flags &= ~kTaskFlagsClearedAtExec;
    current->personality &= ~bprm->per_clear;
    if (do_close_on_exec)
        do_close_on_exec(current->files);
    return 0;
}

void setup_new_exec(struct binprm *bprm)
{
    arch_pick_mmap_layout(current->mm);
    current->altstack_base = 0;
    current->altstack_size = 0;

    const struct cred *cred = cur_cred();
    // The new mm is dumpable by its user only when real and effective ids match; otherwise
    // suid_dumpable decides.
    if (cred->euid == cred->uid && cred->egid == cred->gid)
        set_dumpable(current->mm, SUID_DUMP_USER);
    else
        set_dumpable(current->mm, suid_dumpable);

    __set_task_comm(current, kbasename(bprm->prog_name), true);

    // A change of identity clears parent_death_signal. Without one, a file the caller could not
    // read still makes the mm follow suid_dumpable.
    if (bprm->cred->uid != cur_cred()->euid || bprm->cred->gid != cur_cred()->egid) {
        current->parent_death_signal = 0;
    } else if (bprm->exec_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) {
        set_dumpable(current->mm, suid_dumpable);
    }
    current->self_exec_id++;
    flush_signal_handlers(current, 0);
}

int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack)
    __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = bprm->stack_vma;
    struct vm_area_struct *prev = nullptr;
    int ret = 0;

    // The temporary region is moved so it ends at the aligned stack_top, and every address into
    // the argument area moves by the same amount. Example: end 0x80000000 and stack_top 0x7fff0000
    // give a shift of 0x10000.
    stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
    unsigned long min_addr = mmap_min_addr;
    // The result is -ENOMEM when stack_top is below mmap_min_addr or the region would not fit
    // between them.
    if (stack_top < min_addr || vma->vm_end - vma->vm_start >= stack_top - min_addr)
        return -ENOMEM;

    unsigned long stack_shift = vma->vm_end - stack_top;
    bprm->arg_top -= stack_shift;
    bprm->execfn_addr -= stack_shift;
    if (bprm->loader_addr)
        bprm->loader_addr -= stack_shift;
    mm->arg_start = bprm->arg_top;

    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    unsigned long vm_flags = kRegionFlagsFinal;
    if (current->personality & kReadImpliesExec)
        vm_flags |= VM_EXEC;
    // EXSTACK_ENABLE_X adds execute and EXSTACK_DISABLE_X removes it. Any other value keeps what
    // the personality chose.
    if (executable_stack == EXSTACK_ENABLE_X)
        vm_flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VM_EXEC;
    vm_flags |= mm->def_flags | kStackSetupIncomplete;

    ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
    if (ret)
        goto out_unlock;
    BUG_ON(prev != vma);

    if (stack_shift) {
        // The strings were copied under the old addresses: move them with
        // the region (the copy loop reads them at their unshifted place).
        bprm->arg_top += stack_shift;
        ret = shift_arg_pages(bprm, vma, stack_shift);
        bprm->arg_top -= stack_shift;
        if (ret)
            goto out_unlock;
    }

    vma->vm_flags &= ~kStackSetupIncomplete;
    {
        unsigned long stack_expand = STACK_GROWTH_RESERVE;
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long rlim_stack = stack_soft_limit() & PAGE_MASK;
        unsigned long stack_base;
        // The region grows down by STACK_GROWTH_RESERVE, but not past the soft limit. Example: a
        // 12 KiB region with an 8 MiB limit and a reserve larger than the difference gets its base
        // at vm_end minus 8 MiB.
        if (stack_size + stack_expand > rlim_stack)
            stack_base = vma->vm_end - rlim_stack;
        else
            stack_base = vma->vm_start - stack_expand;
        mm->start_stack = bprm->arg_top;
        if (expand_stack(vma, stack_base))
            ret = -EFAULT;
    }
out_unlock:
    up_write(&mm->mmap_sem);
    return ret;
}

void install_exec_creds(struct binprm *bprm) __no_thread_safety_analysis
{
    // Nulling cred keeps free_bprm from unlocking the mutex a second time or discarding
    // credentials that are now committed.
    commit_creds(bprm->cred);
    bprm->cred = nullptr;
    mutex_unlock(&current->signal->cred_guard_mutex);
}

// The module of the format in use is kept pinned while the mm refers to it. The old one is
// unpinned before the new one is pinned.
void set_binfmt(struct binfmt *fmt)
{
    struct mm_struct *mm = current->mm;
    if (mm->binfmt)
        module_unpin(mm->binfmt->module);
    mm->binfmt = fmt;
    if (fmt)
        module_pin(fmt->module);
}

void would_dump(struct binprm *bprm, struct file *file)
{
    // A program the caller cannot read is marked so setup_new_exec applies suid_dumpable to it.
    if (inode_permission && inode_permission(file_inode(file), PERM_READ) < 0)
        bprm->exec_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

void set_dumpable(struct mm_struct *mm, int value)
{
    // Values above SUID_DUMP_ROOT are refused. The loop replaces only the dumpable bits, retrying
    // if another flag bit changed meanwhile.
    if (WARN_ON((unsigned)value > SUID_DUMP_ROOT))
        return;
    unsigned long old, nw;
    do {
        old = READ_ONCE(mm->flags);
        nw = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
    } while (cmpxchg(&mm->flags, old, nw) != old);
}

// The credentials an exec starts from: the caller's, without the keys
// that belong to the old program's threads and process.
struct cred *prepare_exec_creds(void)
{
    struct cred *nw = prepare_creds();
    if (!nw)
        return nullptr;
    nw->thread_keyring = nullptr;
    nw->process_keyring = nullptr;
    return nw;
}

void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
    // The new reference is taken before the old one is dropped, so setting the same file again
    // never lets its count reach zero.
    if (new_exe_file)
        atomic_long_inc(&new_exe_file->f_count);
    struct file *old = mm->exe_file;
    rcu_assign_pointer(mm->exe_file, new_exe_file);
    if (old)
        fput(old);
}

int get_dumpable(struct mm_struct *mm)
{
    return (int)(mm->flags & MMF_DUMPABLE_MASK);
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
    (void)exec;
    task_lock(tsk);
    // The name is truncated to fit comm and always NUL-terminated; exec is unused.
    strlcpy(tsk->comm, buf, sizeof(tsk->comm));
    task_unlock(tsk);
}

// buf must hold sizeof(tsk->comm) bytes.
char *get_task_comm(char *buf, struct task_struct *tsk)
{
    task_lock(tsk);
    strncpy(buf, tsk->comm, sizeof(tsk->comm));
    task_unlock(tsk);
    return buf;
}

int do_execve(struct filename *filename, const char __user *const __user *argv,
              const char __user *const __user *envp)
{
    return do_execveat_common(AT_FDCWD, filename, argv, envp, 0);
}

int do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
                const char __user *const __user *envp, int flags)
{
    return do_execveat_common(fd, filename, argv, envp, flags);
}

long sys_execve(const char __user *filename, const char __user *const __user *argv,
                const char __user *const __user *envp)
{
    return do_execve(getname(filename), argv, envp);
}

long sys_execveat(int fd, const char __user *filename, const char __user *const __user *argv,
                  const char __user *const __user *envp, int flags)
{
    // With AT_EMPTY_PATH an empty name is accepted and refers to fd itself.
    int lookup_flags = (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0;
    return do_execveat(fd, getname_flags(filename, lookup_flags, nullptr), argv, envp, flags);
}

// The library must be a regular file on a mount that allows execution. Formats without load_shlib
// are skipped, and the first result other than -ENOEXEC ends the search.
long SyS_uselib(const char __user *library)
{
    struct filename *tmp = getname(library);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct open_params op = {
        .open_flag = O_LARGEFILE | O_RDONLY | FMODE_EXEC,
        .mode = 0,
        .acc_mode = PERM_READ | PERM_EXEC,
        .intent = WALK_OPEN,
        .lookup_flags = WALK_FOLLOW,
    };
    if (!do_filp_open) {
        putname(tmp);
        return -ENOSYS;
    }
    struct file *file = do_filp_open(AT_FDCWD, tmp, &op);
    putname(tmp);
    if (IS_ERR(file))
        return PTR_ERR(file);

    long error = -EINVAL;
    if (!S_ISREG(file_inode(file)->i_mode))
        goto exit;
    error = -EACCES;
    if (path_noexec(&file->f_path))
        goto exit;
    if (__fsnotify_parent && fsnotify) {
        __fsnotify_parent(&file->f_path, file->f_path.dentry, kFsOpen);
        fsnotify(file_inode(file), kFsOpen, &file->f_path, kFsnotifyEventPath, nullptr, 0);
    }
    error = -ENOEXEC;
    read_lock(&binfmt_lock);
    {
        struct binfmt *fmt;
        list_for_each_entry(fmt, &formats, lh) {
            if (!fmt->load_shlib || !module_pin(fmt->module))
                continue;
            read_unlock(&binfmt_lock);
            error = fmt->load_shlib(file);
            read_lock(&binfmt_lock);
            module_unpin(fmt->module);
            if (error != -ENOEXEC)
                break;
        }
    }
    read_unlock(&binfmt_lock);
exit:
    fput(file);
    return error;
}

// Reads the whole file into a vmalloc buffer, or into the caller's *buf for
// READING_FIRMWARE_PREALLOC_BUFFER, with writes denied meanwhile. A max_size of 0 means no limit;
// for example, a 10000-byte file with max 8192 gives -EFBIG. Empty files are refused.
int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size, int id)
{
    struct inode *inode = file_inode(file);
    if (!S_ISREG(inode->i_mode) || max_size < 0)
        return -EINVAL;
    int ret = deny_write_access(file);
    if (ret)
        return ret;

    loff_t i_size = i_size_read(inode);
    loff_t pos = 0;
    if (max_size > 0 && i_size > max_size) {
        ret = -EFBIG;
        goto out;
    }
    if (i_size <= 0) {
        ret = -EINVAL;
        goto out;
    }
    if (id != READING_FIRMWARE_PREALLOC_BUFFER)
        *buf = vmalloc((unsigned long)i_size);
    if (!*buf) {
        ret = -ENOMEM;
        goto out;
    }
    while (pos < i_size) {
        ssize_t bytes = kernel_read(file, pos, (char *)*buf + pos, (unsigned long)(i_size - pos));
        if (bytes < 0) {
            ret = (int)bytes;
            goto out_free;
        }
        if (bytes == 0)
            break;
        pos += bytes;
    }
    // Reaching end of file before i_size bytes gives -EIO, and only a buffer allocated here is
    // freed.
    if (pos != i_size) {
        ret = -EIO;
        goto out_free;
    }
    *size = pos;
    ret = 0;
out_free:
    if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
        vfree(*buf);
        *buf = nullptr;
    }
out:
    allow_write_access(file);
    return ret;
}

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size, int id)
{
    // A null or empty path gives -EINVAL.
    if (!path || !*path)
        return -EINVAL;
    struct file *file = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    int ret = kernel_read_file(file, buf, size, max_size, id);
    fput(file);
    return ret;
}

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, int id)
{
    // -EBADF covers both a bad descriptor and a missing fget.
    struct file *file = fget ? fget((unsigned int)fd) : nullptr;
    if (!file)
        return -EBADF;
    int ret = kernel_read_file(file, buf, size, max_size, id);
    fput(file);
    return ret;
}

} // extern "C"
