// Task creation: the task record with its 8 KiB kernel stack, copied from
// the caller under the clone flags, and its final freeing.
//
// copy_process builds the child step by step; a failure unwinds exactly
// what was built, in reverse.  What the subsystems not in this image would
// hand the child (descriptor tables, fs records, semaphore undo, tracing,
// control groups) is reached through weak calls and skipped while absent.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/ktime.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mmzone.h>
#include <karvo/nsproxy.h>
#include <karvo/percpu.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/ptrace.h>
#include <karvo/rcupdate.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include <karvo/vmstat.h>
#include <karvo/uaccess.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

// Lower and upper clamp that set_max_threads applies to max_threads, and the bounds that a
// threads-max write must pass.
#define MIN_THREADS 20
#define MAX_THREADS 0x3fffffff
// Returned by copy_process when a signal reached the caller during the fork, so the call is
// restarted once the signal is handled.
#define ERESTARTNOINTR 513
#define SIGTRAP 5
// Tracing events. _do_fork tests option bit event + 3 in current->ptrace for each one; for example
// CLONE (3) is bit 6, 0x40. It reports the event as (event << 8) | SIGTRAP, which is 0x305 for
// CLONE.
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_VFORK_DONE 5

extern "C" {
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg,
                struct task_struct *p);
void exit_thread(struct task_struct *tsk);
void free_kthread_struct(struct task_struct *k) __weak;
// Address spaces (mm_lifetime.cpp).
void mmput(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *dup_mm(struct task_struct *tsk);
void mm_cache_init(void);
// The subsystems a child takes its share of, when they are in the image.
ktime_t ktime_get(void) __weak;
ktime_t ktime_get_boottime(void) __weak;
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk) __weak;
void exit_sem(struct task_struct *tsk) __weak;
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp) __weak;
struct files_struct *get_files_struct(struct task_struct *task) __weak;
void exit_files(struct task_struct *tsk) __weak;
struct fs_struct *copy_fs_struct(struct fs_struct *old) __weak;
int fs_struct_share(struct fs_struct *fs) __weak;  // -EAGAIN while an exec runs on it
void exit_fs(struct task_struct *tsk) __weak;
struct tty_struct *tty_kref_get(struct tty_struct *tty) __weak;
void ptrace_init_task(struct task_struct *child, bool ptrace) __weak;
void ptrace_notify(int exit_code) __weak;
void cgroup_fork(struct task_struct *child) __weak;
int cgroup_can_fork(struct task_struct *child) __weak;
void cgroup_cancel_fork(struct task_struct *child) __weak;
void cgroup_post_fork(struct task_struct *child) __weak;
void cgroup_free(struct task_struct *task) __weak;
void recalc_sigpending(void) __weak;
void freezer_count(void) __weak;
void posix_cpu_timers_init(struct task_struct *tsk) __weak;
void posix_cpu_timers_init_group(struct signal_struct *sig) __weak;
void posix_timers_init_group(struct signal_struct *sig) __weak;

// Count of tasks linked by copy_process. It rises at the end of copy_process under tasklist_lock
// and is checked against max_threads before any subsystem state is copied.
int nr_threads;
// Rises for every copy_process that succeeds, idle tasks included, which nr_threads skips.
unsigned long total_forks;
int max_threads;
DEFINE_RWLOCK(tasklist_lock);
// The number of the copy_process step to fail with its own error, for the
// unwinding tests; 0 fails none.
int fork_fault_step;
// Thread-group leaders created on each CPU, less those released there.
DEFINE_PER_CPU(unsigned long, process_counts);
// Also the cache exec takes a private handler table from.
struct kmem_cache *sighand_cachep;
}

namespace {

// Created in fork_init. Objects return to it through free_task and through dup_task_struct's
// failure path.
struct kmem_cache *task_struct_cachep;
// Created in proc_caches_init. A record is freed when its sigcnt reaches zero, or directly when
// copy_process unwinds a new group.
struct kmem_cache *signal_cachep;

// One of the steps below fails on request.
bool fault_at(int step)
{
    // READ_ONCE lets a test change the step while forks run. Each step number is tested at one
    // place, and 0 matches none since no step uses it.
    return unlikely(READ_ONCE(fork_fault_step) == step);
}

struct task_struct *alloc_task_struct(void)
{
    if (fault_at(2))
        return nullptr;
    return (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
}

// Order 1 means two contiguous pages. They are freed with the same order in release_task_stack and
// on dup_task_struct's failure path.
void *alloc_thread_stack(void)
{
    if (fault_at(3))
        return nullptr;
    return (void *)__get_free_pages(GFP_KERNEL, 1);
}

// The zone's kernel-stack count in KiB.
void account_kernel_stack(struct task_struct *tsk, int account)
{
    // The stack's zone is found from its page. The count moves by THREAD_SIZE / 1024 per stack,
    // for example 8 for an 8 KiB stack: up on creation, down on release.
    struct zone *zone = page_zone(virt_to_page(tsk->stack));
    mod_zone_page_state(zone, NR_KERNEL_STACK_KB, account * (THREAD_SIZE / 1024));
}

// Only a task marked TASK_STATE_DEAD gives its stack back, which is why copy_process's last
// unwinding step sets that state before free_task.
void release_task_stack(struct task_struct *tsk)
{
    if (WARN_ON(tsk->state != TASK_STATE_DEAD))
        return; // a stack still in use is kept
    account_kernel_stack(tsk, -1);
    free_pages((unsigned long)tsk->stack, 1);
    tsk->stack = nullptr;
}

// Returns a record with its own stack and a usage count of 2, or null after freeing whatever it
// got; each failure point frees exactly what was allocated before it.
struct task_struct *dup_task_struct(struct task_struct *orig)
{
    struct task_struct *tsk = alloc_task_struct();
    if (!tsk)
        return nullptr;
    void *stack = alloc_thread_stack();
    if (!stack) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    int err = fault_at(4) ? -ENOMEM : arch_dup_task_struct(tsk, orig);
    // Assigned after arch_dup_task_struct has run on tsk, so anything that call wrote into these
    // fields is replaced by the child's own stack and an empty splice pipe.
    tsk->stack = stack;
    tsk->splice_pipe = nullptr;
    // The stack is freed directly rather than through release_task_stack: it was never counted in
    // the zone and the state is not DEAD.
    if (err) {
        free_pages((unsigned long)stack, 1);
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    *task_thread_info(tsk) = *task_thread_info(orig);
    // The copied thread_info names the parent, so it is pointed back at the child, and a
    // reschedule pending for the parent is not carried over.
    task_thread_info(tsk)->task = tsk;
    clear_bit(TIF_NEED_RESCHED, &task_thread_info(tsk)->flags);
    set_task_stack_end_magic(tsk);
    // Two references mean put_task_struct must run twice before __put_task_struct frees the
    // record; a failed fork skips the count and calls free_task directly.
    atomic_set(&tsk->usage, 2);
    // Counted only once the record is complete, matching the -1 in release_task_stack.
    account_kernel_stack(tsk, 1);
    return tsk;
}

void free_signal_struct(struct signal_struct *sig)
{
    kmem_cache_free(signal_cachep, sig);
}

// sigcnt counts the tasks whose record points here: copy_signal starts it at 1 and copy_process
// adds one per thread joining the group.
void put_signal_struct(struct signal_struct *sig)
{
    if (atomic_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

// With CLONE_SIGHAND the caller's handler table gains a reference and nothing is allocated.
// Otherwise the child gets its own table holding a copy of the caller's actions. On failure
// tsk->sighand is left null.
int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&current->sighand->count);
        return 0;
    }
    struct sighand_struct *sig =
        fault_at(16) ? nullptr : (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
    tsk->sighand = sig;
    if (!sig)
        return -ENOMEM;
    // The lock and wait queue are not set here: the cache constructor sighand_ctor set them up
    // when the object was first made.
    atomic_set(&sig->count, 1);
    spin_lock_irq(&current->sighand->siglock);
    // Copied under the caller's siglock so the actions are not read while another path changes
    // them.
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

// Slab constructor for sighand_cachep, run when an object is first created rather than on each
// allocation.
void sighand_ctor(void *data)
{
    struct sighand_struct *sighand = (struct sighand_struct *)data;
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

// A thread shares its group's record. Otherwise the child gets a zeroed record counting one
// thread, one live task and one reference, with the caller's limits and out-of-memory settings.
int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    struct signal_struct *sig =
        fault_at(17) ? nullptr : (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;
    sig->nr_threads = 1;
    atomic_set(&sig->live, 1);
    atomic_set(&sig->sigcnt, 1);
    // Points the group head and the child's node at each other, forming a circular list whose one
    // member is the child.
    sig->thread_head = (struct list_head)LIST_HEAD_INIT(tsk->thread_node);
    tsk->thread_node = (struct list_head)LIST_HEAD_INIT(sig->thread_head);
    sig->curr_target = tsk;
    init_waitqueue_head(&sig->wait_chldexit);
    seqcount_init(&sig->stats_lock);
    init_sigpending(&sig->shared_pending);
    mutex_init(&sig->cred_guard_mutex);
    task_lock(current->group_leader);
    // Limits are copied under the group leader's task lock.
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    if (posix_timers_init_group && posix_cpu_timers_init_group) {
        posix_timers_init_group(sig);
        posix_cpu_timers_init_group(sig);
    } else {
        call_missing("posix_cpu_timers_init_group: the process timers");
    }
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    // The child is under a subreaper if the caller's group is under one or is one itself.
    sig->has_child_subreaper =
        current->signal->has_child_subreaper || current->signal->is_child_subreaper;
    return 0;
}

// A caller with no address space leaves the child's mm null and succeeds. CLONE_VM shares the
// caller's mm by raising mm_users; otherwise dup_mm makes a copy.
int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    // Fault and context-switch counters start at zero. mm and active_mm are cleared first, so the
    // unwinding in copy_process finds null when nothing was taken.
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    struct mm_struct *oldmm = current->mm;
    if (!oldmm)
        return 0;
    // The copied region cache names the parent's regions, and a copied mm
    // starts with the parent's sequence number: neither may be trusted.
    tsk->vmacache_seqnum = 0;
    memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
    if (fault_at(18))
        return -ENOMEM;
    struct mm_struct *mm;
    if (clone_flags & CLONE_VM) {
        atomic_inc(&oldmm->mm_users);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = tsk->active_mm = mm;
    return 0;
}

// No table on the caller means none on the child. CLONE_FILES takes a shared reference; otherwise
// dup_fd copies the table. An absent subsystem fails the fork with -ENOMEM rather than leave the
// child without descriptors.
int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
    struct files_struct *oldf = current->files;
    tsk->files = nullptr;
    if (!oldf)
        return 0;
    if (fault_at(14))
        return -ENOMEM;
    if (clone_flags & CLONE_FILES) {
        if (!get_files_struct) {
            call_missing("sharing a descriptor table");
            return -ENOMEM;
        }
        tsk->files = get_files_struct(current);
        return 0;
    }
    if (!dup_fd) {
        call_missing("dup_fd");
        return -ENOMEM;
    }
    // Preset so that a null from dup_fd that leaves error untouched is still reported as a
    // failure.
    int error = -ENOMEM;
    struct files_struct *nf = dup_fd(oldf, &error);
    if (!nf)
        return error;
    tsk->files = nf;
    return 0;
}

// Same shape as copy_files: with CLONE_FS the caller's record is shared once fs_struct_share
// agrees. Otherwise copy_fs_struct copies it, and its absence or failure gives -ENOMEM.
int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
    struct fs_struct *fs = current->fs;
    tsk->fs = nullptr;
    if (!fs)
        return 0;
    if (fault_at(15))
        return -ENOMEM;
    if (clone_flags & CLONE_FS) {
        if (!fs_struct_share) {
            call_missing("sharing an fs record");
            return -ENOMEM;
        }
        int err = fs_struct_share(fs);
        if (err)
            return err;
        tsk->fs = fs;
        return 0;
    }
    tsk->fs = copy_fs_struct ? copy_fs_struct(fs) : nullptr;
    return tsk->fs ? 0 : -ENOMEM;
}

// Undoes copy_files and, when fs is set, copy_fs. Each record is released only if it was taken and
// its release function is present.
void release_files_fs(struct task_struct *p, bool fs)
{
    if (fs && p->fs && exit_fs)
        exit_fs(p);
    if (p->files && exit_files)
        exit_files(p);
}

// Gives 0 as the start time when the clock function is absent.
u64 now_ns(ktime_t (*clock)(void))
{
    return clock ? (u64)clock() : 0;
}

// Resets the per-task fields a child must not inherit: lists, accounting times, pending signals,
// tracing message, and the worker, idle and superuser flags. PF_FORKNOEXEC marks a child that has
// not yet run an exec.
void init_new_task_fields(struct task_struct *p)
{
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
    p->flags |= PF_FORKNOEXEC;
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    p->utime = p->stime = p->gtime = 0;
    p->prev_cputime.utime = p->prev_cputime.stime = 0;
    raw_spin_lock_init(&p->prev_cputime.lock);
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->start_time = now_ns(ktime_get);
    p->real_start_time = now_ns(ktime_get_boottime);
    p->io_context = nullptr;
    p->ptrace_message = 0;
    if (cgroup_fork)
        cgroup_fork(p);
    // The mask and the alternate stack are inherited; nothing is pending.
    clear_bit(TIF_SIGPENDING, &task_thread_info(p)->flags);
    init_sigpending(&p->pending);
    sigemptyset(&p->real_blocked);
    p->last_siginfo = nullptr;
    if (posix_cpu_timers_init)
        posix_cpu_timers_init(p);
    else
        call_missing("posix_cpu_timers_init: the thread CPU timers");
}

// Builds the child of the current task.  `pid` is given for the idle
// tasks (init_struct_pid) and allocated otherwise; `trace` is the tracing
// event the caller's tracer asked for, 0 for none.
struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
                                 unsigned long stack_size, int __user *child_tidptr, struct pid *pid,
                                 int trace)
{
    // Each step below either succeeds or jumps to the label that undoes every earlier step; the
    // labels fall through in reverse order of the steps, and retval carries the error to the end.
    int retval;
    struct task_struct *p;

    // An init process may not make siblings: they would have no reaper.
    if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGF_UNKILLABLE))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    // A new thread must stay in the caller's user and pid namespaces, so asking for new ones, or
    // having a different pid namespace for children, is refused.
    if (clone_flags & CLONE_THREAD) {
        if ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
            current->nsproxy->pid_ns_for_children != task_active_pid_ns(current))
            return (struct task_struct *)ERR_PTR(-EINVAL);
    }

    retval = -ENOMEM;
    p = dup_task_struct(current);
    if (!p)
        return (struct task_struct *)ERR_PTR(retval);
    // The priority-inheritance state starts empty; the robust list and
    // the PI futexes are the parent's own.
    rt_mutex_init_task(p);
    p->robust_list = nullptr;
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;

    // Gives -EAGAIN when the user's process count has reached RLIMIT_NPROC, for example 100
    // processes against a limit of 100. The root user and holders of CAP_SYS_RESOURCE or
    // CAP_SYS_ADMIN are exempt.
    retval = -EAGAIN;
    if (fault_at(7) ||
        (atomic_read(&p->real_cred->user->processes) >=
             (int)current->signal->rlim[RLIMIT_NPROC].rlim_cur &&
         p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)))
        goto bad_fork_free;
    // The caller is below the limit again, so its exceeded mark is cleared.
    current->flags &= ~PF_NPROC_EXCEEDED;

    // From here on the creds are the child's, so later failures go to bad_fork_cleanup_count,
    // which drops the user's process count and the creds.
    retval = fault_at(9) ? -ENOMEM : copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    // Checked before any subsystem state is copied, so a full thread table costs only the creds to
    // undo.
    if (fault_at(10) || nr_threads >= max_threads)
        goto bad_fork_cleanup_count;

    init_new_task_fields(p);

    // An absent sched_fork counts as success.
    if (fault_at(12))
        retval = -ENOMEM;
    else if (sched_fork)
        retval = sched_fork(clone_flags, p);
    else
        retval = 0;
    if (retval)
        goto bad_fork_cleanup_count;

    // When copy_semundo is absent, retval stays 0 from the previous step, so the fork goes on.
    if (fault_at(13))
        retval = -ENOMEM;
    else if (copy_semundo)
        retval = copy_semundo(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_count;
    retval = copy_files(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_semundo;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = fault_at(19) ? -ENOMEM : copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    // The block I/O context: nobody has one in this image yet.
    retval = fault_at(20) ? -ENOMEM : 0;
    if (retval)
        goto bad_fork_cleanup_namespaces;
    // copy_thread receives stack_start and stack_size as given; for kernel_thread these are the
    // function and its argument.
    retval = fault_at(21) ? -ENOMEM : copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_cleanup_io;

    // The idle tasks keep init_struct_pid. Every other task gets a number in the child's pid
    // namespace, and a failure here is returned as it is, for example -EAGAIN.
    if (pid != &init_struct_pid) {
        pid = fault_at(22) ? (struct pid *)ERR_PTR(-EAGAIN)
                           : alloc_pid(p->nsproxy->pid_ns_for_children);
        if (IS_ERR(pid)) {
            retval = (int)PTR_ERR(pid);
            goto bad_fork_cleanup_thread;
        }
    }

    // The same user address serves both the set and the clear request, each kept only if its flag
    // was given.
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
    p->plug = nullptr;
    clear_bit(TIF_SYSCALL_TRACE, &task_thread_info(p)->flags);
    p->pid = pid_nr(pid);
    // A thread joins the caller's group and sends no exit signal (-1). A new group leads itself
    // and takes its own pid as tgid. It signals its parent with the low byte of the flags, or with
    // the leader's signal under CLONE_PARENT.
    if (clone_flags & CLONE_THREAD) {
        p->exit_signal = -1;
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
                                                      : (int)(clone_flags & CSIGNAL);
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 32;
    p->dirty_paused_when = 0;
    p->parent_death_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);
    p->task_works = nullptr;
    p->nameidata = nullptr;

    // retval is 0 here from copy_thread, so an absent cgroup_can_fork lets the fork go on.
    if (fault_at(29))
        retval = -ENOMEM;
    else if (cgroup_can_fork)
        retval = cgroup_can_fork(p);
    if (retval)
        goto bad_fork_free_pid;

    // The tasklist lock is held, with the caller's siglock inside it, from choosing the parent to
    // linking the child. Anyone taking the same locks sees these steps together.
    write_lock_irq(&tasklist_lock);
    // Under CLONE_PARENT or CLONE_THREAD the child becomes a sibling of the caller, taking the
    // caller's parent and that parent's exec id.
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
    }
    spin_lock(&current->sighand->siglock);

    // A signal for the caller arrived meanwhile: the call restarts after
    // it, rather than making a child that missed it.
    if (recalc_sigpending)
        recalc_sigpending();
    if (fault_at(33) || signal_pending(current)) {
        // Both locks are dropped before unwinding, and the cgroup reservation is cancelled because
        // cgroup_can_fork already succeeded.
        spin_unlock(&current->sighand->siglock);
        write_unlock_irq(&tasklist_lock);
        retval = -ERESTARTNOINTR;
        if (cgroup_cancel_fork)
            cgroup_cancel_fork(p);
        goto bad_fork_free_pid;
    }

    // Idle tasks have pid 0 and are linked nowhere; for them only total_forks still moves.
    if (likely(p->pid)) {
        INIT_LIST_HEAD(&p->ptrace_entry);
        INIT_LIST_HEAD(&p->ptraced);
        p->jobctl = 0;
        p->ptrace = 0;
        p->parent = p->real_parent;
        // The child is traced only when a tracing event or CLONE_PTRACE was asked for and the
        // caller itself is traced.
        if (unlikely(trace || (clone_flags & CLONE_PTRACE)) && current->ptrace && ptrace_init_task)
            ptrace_init_task(p, true);

        p->pid_links[PIDTYPE_PID].pid = pid;
        if (thread_group_leader(p)) {
            p->pid_links[PIDTYPE_PGID].pid = current->group_leader->pid_links[PIDTYPE_PGID].pid;
            p->pid_links[PIDTYPE_SID].pid = current->group_leader->pid_links[PIDTYPE_SID].pid;
            // A leader numbered 1 at its own namespace level becomes that namespace's reaper and
            // is marked unkillable. That mark is what the CLONE_PARENT check at the top of
            // copy_process tests.
            if (pid->numbers[pid->level].nr == 1) {
                pid->numbers[pid->level].ns->child_reaper = p;
                p->signal->flags |= SIGF_UNKILLABLE;
            }
            p->signal->leader_pid = pid;
            p->signal->tty = (tty_kref_get && current->signal->tty) ? tty_kref_get(current->signal->tty)
                                                                    : nullptr;
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            // Counted on the CPU running the fork; nr_processes sums the counts over all CPUs.
            per_cpu(process_counts, smp_processor_id())++;
        } else {
            // A thread adds to the group's thread count, live count and sigcnt. put_signal_struct
            // drops the sigcnt reference when the thread's record is freed.
            current->signal->nr_threads++;
            atomic_inc(&current->signal->live);
            atomic_inc(&current->signal->sigcnt);
            list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
            list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
        }
        attach_pid(p, PIDTYPE_PID);
        nr_threads++;
    }
    total_forks++;
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
    if (cgroup_post_fork)
        cgroup_post_fork(p);
    return p;

// The labels fall through from the latest step to the earliest; each one undoes the step it names
// and then everything before it.
bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_thread:
    exit_thread(p);
bad_fork_cleanup_io:
// The I/O step takes nothing, so its label shares the namespace cleanup.
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm)
        mmput(p->mm);
bad_fork_cleanup_signal:
    // Only a new group's record was allocated by copy_signal; a thread's record belongs to its
    // group.
    if (!(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
    // Releases both the fs record and the files, then jumps past the files-only release so the
    // descriptor table is not put twice.
    release_files_fs(p, true);
    goto bad_fork_cleanup_semundo;
bad_fork_cleanup_files:
    release_files_fs(p, false);
bad_fork_cleanup_semundo:
    if (exit_sem)
        exit_sem(p);
bad_fork_cleanup_count:
    // Undoes copy_creds's share: the user's process count and the child's creds.
    atomic_dec(&p->cred->user->processes);
    exit_creds(p);
bad_fork_free:
    // Marks the record dead so that release_task_stack in free_task gives the stack back instead
    // of warning and keeping it.
    p->state = TASK_STATE_DEAD;
    free_task(p);
    return (struct task_struct *)ERR_PTR(retval);
}

// The vfork parent waits until the child has let go of the address space;
// a fatal signal ends the wait early, and the child's later release then
// completes nothing.  0 when the child released it.
int wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
    // The vfork completion lives on _do_fork's stack. PF_FREEZER_SKIP is set only for the length
    // of the wait.
    current->flags |= PF_FREEZER_SKIP;
    int killed = wait_for_completion_killable(vfork);
    current->flags &= ~PF_FREEZER_SKIP;
    if (freezer_count)
        freezer_count();
    // After a kill the parent returns and the completion goes out of scope, so the child's pointer
    // to it is cleared under the child's task lock.
    if (killed) {
        task_lock(child);
        child->vfork_done = nullptr;
        task_unlock(child);
    }
    // Drops the reference _do_fork took for the vfork wait.
    put_task_struct(child);
    return killed;
}

// Idle tasks are in no list and have pid 0: their links all point at the
// static pid, unhashed.
void init_idle_pids(struct task_struct *idle)
{
    // Every pid type from PIDTYPE_PID up to just below PIDTYPE_MAX gets an unhashed node and the
    // static pid.
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
        INIT_HLIST_NODE(&idle->pid_links[type].node);
        idle->pid_links[type].pid = &init_struct_pid;
    }
}

void set_max_threads(unsigned int max_threads_suggested)
{
    // One thread per eight stacks' worth of memory: with an 8 KiB THREAD_SIZE, 256 MiB / 64 KiB
    // gives 4096. The suggestion caps this, and the result is clamped to MIN_THREADS..MAX_THREADS.
    u64 threads = (u64)totalram_pages * PAGE_SIZE / (8 * THREAD_SIZE);
    if (threads > max_threads_suggested)
        threads = max_threads_suggested;
    max_threads = (int)clamp_t(u64, threads, MIN_THREADS, MAX_THREADS);
}

} // namespace

extern "C" {

// Drops one reference to a handler table, and the last one frees it to the cache. copy_sighand's
// CLONE_SIGHAND path adds the references this undoes.
void __cleanup_sighand(struct sighand_struct *sighand)
{
    if (atomic_dec_and_test(&sighand->count))
        kmem_cache_free(sighand_cachep, sighand);
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}

void get_task_struct(struct task_struct *t)
{
    atomic_inc(&t->usage);
}

// The last reference, counting the two set by dup_task_struct and any taken later, frees the
// record through __put_task_struct.
void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}

// Frees the record and its stack without looking at the usage count. It serves both
// __put_task_struct and a failed copy_process. The stack goes first because release_task_stack
// reads the record.
void free_task(struct task_struct *tsk)
{
    kfree(tsk->pi_state_cache);
    release_task_stack(tsk);
    if (tsk->flags & PF_KTHREAD && free_kthread_struct)
        free_kthread_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

// Expects an exited task with no references left that is not the one running. It drops the cgroup
// link, the creds and the signal record reference before freeing the memory.
void __put_task_struct(struct task_struct *tsk)
{
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    if (cgroup_free)
        cgroup_free(tsk);
    exit_creds(tsk);
    put_signal_struct(tsk->signal);
    free_task(tsk);
}

// Sums process_counts over every possible CPU, offline ones included.
int nr_processes(void)
{
    int total = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        total += (int)per_cpu(process_counts, cpu);
    return total;
}

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls)
{
    // The tracer hears of the new task only when it asked for this kind.
    int trace = 0;
    // The event is chosen from the flags: VFORK for CLONE_VFORK, CLONE when the exit signal is not
    // SIGCHLD, FORK otherwise. It drops to 0 unless the tracer set bit event + 3, for example bit
    // 4 for FORK.
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if ((clone_flags & CSIGNAL) != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        if (!(current->ptrace & (1u << (trace + 3))))
            trace = 0;
    }
    // Flag combinations refused before anything is built: a shared fs record with a new mount or
    // user namespace, a thread without shared handlers, and shared handlers without a shared
    // address space.
    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return -EINVAL;
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return -EINVAL;
    (void)tls; // copy_thread reads it from the caller's frame

    struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace);
    if (IS_ERR(p))
        return PTR_ERR(p);
    // Keeps the child's pid alive until put_pid at the end, even if the child has exited by then.
    struct pid *pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);

    // The child exists whatever becomes of this store.
    if ((clone_flags & CLONE_PARENT_SETTID) && access_ok(parent_tidptr, 2 * sizeof(int)))
        (void)put_user((int)nr, parent_tidptr);

    struct completion vfork;
    // For vfork the completion is set up before the child is woken. An extra reference keeps the
    // child's record until wait_for_vfork_done drops it.
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    if (wake_up_new_task)
        wake_up_new_task(p);

    // Reported only if the tracer still asks for the event. The message holds the child's number,
    // and the code is, for example, (1 << 8) | 5 = 0x105 for FORK.
    if (unlikely(trace) && ptrace_notify && (current->ptrace & (1u << (trace + 3)))) {
        current->ptrace_message = (unsigned long)nr;
        ptrace_notify((trace << 8) | SIGTRAP);
    }

    if (clone_flags & CLONE_VFORK) {
        // VFORK_DONE is reported only when the child released the memory, not when the wait was
        // killed.
        if (!wait_for_vfork_done(p, &vfork) && ptrace_notify &&
            (current->ptrace & (1u << (PTRACE_EVENT_VFORK_DONE + 3)))) {
            current->ptrace_message = (unsigned long)nr;
            ptrace_notify((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
        }
    }
    put_pid(pid);
    return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int __user *parent_tidptr, int __user *child_tidptr)
{
    return _do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, 0);
}

// A plain fork: exit signal SIGCHLD, no shared state, and the FORK tracing event.
long sys_fork(void)
{
    return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0);
}

// The o32 order: flags, new stack, parent TID address, tls, child TID address.
long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
               unsigned long tls, int __user *child_tidptr)
{
    // Reorders the o32 arguments into _do_fork's order, with a stack size of 0.
    return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

// Records the address to clear at this task's exit and returns the task's number as seen from its
// own pid namespace.
long SyS_set_tid_address(int __user *tidptr)
{
    current->clear_child_tid = tidptr;
    return pid_vnr(task_pid(current));
}

// fn and arg travel in the stack start and stack size positions for copy_thread. CLONE_VM shares
// the caller's address space, and CLONE_UNTRACED keeps tracers from hearing of the thread.
long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    return _do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
                    nullptr, 0);
}

// The idle task keeps init_struct_pid, so it gets no number and is linked nowhere. Its pid links
// are then pointed at the static pid, and init_idle, when present, sets it up for cpu.
struct task_struct *fork_idle(int cpu)
{
    struct task_struct *task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0);
    if (!IS_ERR(task)) {
        init_idle_pids(task);
        if (init_idle)
            init_idle(task, cpu);
    }
    return task;
}

// strlcpy truncates a long name to fit comm; the task lock lets readers that take it see a whole
// name.
void set_task_comm(struct task_struct *tsk, const char *buf)
{
    task_lock(tsk);
    strlcpy(tsk->comm, buf, sizeof(tsk->comm));
    task_unlock(tsk);
}

// Builds the task cache every fork allocates from. The per-user process and pending-signal limits,
// and each user-namespace count, start at half of max_threads, for example 2048 when max_threads
// is 4096.
void __init fork_init(void)
{
    task_struct_cachep =
        kmem_cache_create("task_struct", sizeof(struct task_struct), 8, CF_PANIC | CF_ACCOUNT, nullptr);
    set_max_threads(MAX_THREADS);
    init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)(max_threads / 2);
    init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)(max_threads / 2);
    init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        init_user_ns.ucount_max[i] = max_threads / 2;
}

// "threads-max": writes pass the standard bounds, then the memory bound.
int sysctl_max_threads(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                       loff_t *ppos)
{
    // Works on a copy of the table that points at a local, so a write reaches max_threads only
    // through set_max_threads, which also applies the memory bound. Writing 1000000 on a machine
    // whose bound is 4096 sets 4096; a read returns the current value.
    if (!proc_dointvec_minmax)
        return -ENOSYS;
    int threads = max_threads;
    int min = MIN_THREADS, max = MAX_THREADS;
    struct ctl_table t = *table;
    t.data = &threads;
    t.lower_bound = &min;
    t.upper_bound = &max;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    set_max_threads((unsigned int)threads);
    return 0;
}

// Another task's address space for a reader that may trace it in mode: with
// a user reference, none for a task without one, or the refusal.  The
// credential-guard mutex keeps an exec from changing the task's
// credentials between the check and the taking.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
    // Returns null, with no reference, when the task has no address space. The caller's own mm is
    // handed back without the tracing check.
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return (struct mm_struct *)ERR_PTR(err);
    struct mm_struct *mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = (struct mm_struct *)ERR_PTR(-EACCES);
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    return mm;
}

// The handler cache frees through RCU and is built with sighand_ctor, so a table's lock is set up
// once per object. Its memory is not given back to the page allocator before a grace period.
void __init proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                       CF_HWALIGN | CF_PANIC | CF_RCU_FREE | CF_ACCOUNT, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
                                      CF_HWALIGN | CF_PANIC | CF_ACCOUNT, nullptr);
    mm_cache_init();
    nsproxy_cache_init();
}

} // extern "C"
