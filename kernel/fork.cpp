// Task creation: the task record with its 8 KiB kernel stack, copied from
// the caller under the clone flags, and its final freeing.
//
// copy_process builds the child step by step; a failure unwinds exactly
// what was built, in reverse.  So far only callers without an address space
// of their own (kernel threads and the idle tasks) get through: copying or
// sharing a user address space comes with the address-space code.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mmzone.h>
#include <karvo/nsproxy.h>
#include <karvo/percpu.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>
#include <asm/thread_info.h>

#define MIN_THREADS 20
#define MAX_THREADS 0x3fffffff
#define ERESTARTNOINTR 513

extern "C" {
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg,
                struct task_struct *p);
void exit_thread(struct task_struct *tsk);
void free_kthread_struct(struct task_struct *k) __weak;

int nr_threads;
unsigned long total_forks;
int max_threads;
DEFINE_RWLOCK(tasklist_lock);
// The number of the copy_process step to fail with its own error, for the
// unwinding tests; 0 fails none.
int fork_fault_step;
// Thread-group leaders created on each CPU, less those released there.
DEFINE_PER_CPU(unsigned long, process_counts);
}

namespace {

struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;

// One of the steps below fails on request.
bool fault_at(int step)
{
    return unlikely(READ_ONCE(fork_fault_step) == step);
}

struct task_struct *alloc_task_struct(void)
{
    if (fault_at(2))
        return nullptr;
    return (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
}

void *alloc_thread_stack(void)
{
    if (fault_at(3))
        return nullptr;
    return (void *)__get_free_pages(GFP_KERNEL, 1);
}

// The zone's kernel-stack count in KiB.
void account_kernel_stack(struct task_struct *tsk, int account)
{
    struct zone *zone = page_zone(virt_to_page(tsk->stack));
    mod_zone_page_state(zone, NR_KERNEL_STACK_KB, account * (THREAD_SIZE / 1024));
}

void release_task_stack(struct task_struct *tsk)
{
    if (WARN_ON(tsk->state != TASK_STATE_DEAD))
        return; // a stack still in use is kept
    account_kernel_stack(tsk, -1);
    free_pages((unsigned long)tsk->stack, 1);
    tsk->stack = nullptr;
}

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
    tsk->stack = stack;
    if (err) {
        free_pages((unsigned long)stack, 1);
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    *task_thread_info(tsk) = *task_thread_info(orig);
    task_thread_info(tsk)->task = tsk;
    clear_bit(TIF_NEED_RESCHED, &task_thread_info(tsk)->flags);
    set_task_stack_end_magic(tsk);
    atomic_set(&tsk->usage, 2);
    account_kernel_stack(tsk, 1);
    return tsk;
}

void free_signal_struct(struct signal_struct *sig)
{
    kmem_cache_free(signal_cachep, sig);
}

void put_signal_struct(struct signal_struct *sig)
{
    if (atomic_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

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
    atomic_set(&sig->count, 1);
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

void sighand_ctor(void *data)
{
    struct sighand_struct *sighand = (struct sighand_struct *)data;
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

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
    sig->thread_head = (struct list_head)LIST_HEAD_INIT(tsk->thread_node);
    tsk->thread_node = (struct list_head)LIST_HEAD_INIT(sig->thread_head);
    sig->curr_target = tsk;
    init_waitqueue_head(&sig->wait_chldexit);
    init_sigpending(&sig->shared_pending);
    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    return 0;
}

// Copying or sharing a user address space is the address-space code's.
int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    struct mm_struct *oldmm = current->mm;
    if (!oldmm)
        return 0;
    if (!(clone_flags & CLONE_VM))
        return -ENOMEM;
    atomic_inc(&oldmm->mm_users);
    tsk->mm = tsk->active_mm = oldmm;
    return 0;
}

void init_new_task_fields(struct task_struct *p)
{
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
    p->flags |= PF_FORKNOEXEC;
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    p->utime = p->stime = p->gtime = 0;
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->start_time = 0;
    p->real_start_time = 0;
    p->io_context = nullptr;
    // The mask and the alternate stack are inherited; nothing is pending.
    clear_bit(TIF_SIGPENDING, &task_thread_info(p)->flags);
    init_sigpending(&p->pending);
    sigemptyset(&p->real_blocked);
    p->last_siginfo = nullptr;
}

// The kernel-thread path of process creation.  `pid` is given for the
// idle tasks (init_struct_pid) and allocated otherwise.
struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
                                 unsigned long stack_size, int __user *child_tidptr, struct pid *pid,
                                 int trace)
{
    int retval;
    struct task_struct *p;

    if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGF_UNKILLABLE))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & CLONE_THREAD) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
        return (struct task_struct *)ERR_PTR(-EINVAL);

    retval = -ENOMEM;
    p = dup_task_struct(current);
    if (!p)
        return (struct task_struct *)ERR_PTR(retval);
    // The priority-inheritance state starts empty.
    rt_mutex_init_task(p);

    retval = -EAGAIN;
    if (fault_at(7) ||
        (atomic_read(&p->real_cred->user->processes) >=
             (int)current->signal->rlim[RLIMIT_NPROC].rlim_cur &&
         p->real_cred->user != &root_user))
        goto bad_fork_free;
    current->flags &= ~PF_NPROC_EXCEEDED;

    retval = fault_at(9) ? -ENOMEM : copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    if (fault_at(10) || nr_threads >= max_threads)
        goto bad_fork_cleanup_count;

    init_new_task_fields(p);

    if (fault_at(12))
        retval = -ENOMEM;
    else if (sched_fork)
        retval = sched_fork(clone_flags, p);
    else
        retval = 0;
    if (retval)
        goto bad_fork_cleanup_count;

    // The System V undo list, the descriptor table and the fs record: a
    // kernel thread's creator has none, so there is nothing to copy.
    p->fs = nullptr;
    p->files = nullptr;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = fault_at(19) ? -ENOMEM : copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = fault_at(21) ? -ENOMEM : copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_cleanup_io;

    if (pid != &init_struct_pid) {
        pid = fault_at(22) ? (struct pid *)ERR_PTR(-EAGAIN)
                           : alloc_pid(p->nsproxy->pid_ns_for_children);
        if (IS_ERR(pid)) {
            retval = (int)PTR_ERR(pid);
            goto bad_fork_cleanup_thread;
        }
    }

    p->set_child_tid = nullptr;
    p->clear_child_tid = nullptr;
    (void)child_tidptr;
    clear_bit(TIF_SYSCALL_TRACE, &task_thread_info(p)->flags);
    p->pid = pid_nr(pid);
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

    write_lock_irq(&tasklist_lock);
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
    if (fault_at(33) || signal_pending(current)) {
        spin_unlock(&current->sighand->siglock);
        write_unlock_irq(&tasklist_lock);
        retval = -ERESTARTNOINTR;
        goto bad_fork_free_pid;
    }

    if (likely(p->pid)) {
        INIT_LIST_HEAD(&p->ptrace_entry);
        INIT_LIST_HEAD(&p->ptraced);
        p->jobctl = 0;
        p->ptrace = 0;
        p->parent = p->real_parent;
        (void)trace;

        p->pid_links[PIDTYPE_PID].pid = pid;
        if (thread_group_leader(p)) {
            p->pid_links[PIDTYPE_PGID].pid = current->group_leader->pid_links[PIDTYPE_PGID].pid;
            p->pid_links[PIDTYPE_SID].pid = current->group_leader->pid_links[PIDTYPE_SID].pid;
            if (pid->numbers[0].nr == 1) {
                pid->numbers[0].ns->child_reaper = p;
                p->signal->flags |= SIGF_UNKILLABLE;
            }
            p->signal->leader_pid = pid;
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            per_cpu(process_counts, smp_processor_id())++;
        } else {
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
    return p;

bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_thread:
    exit_thread(p);
bad_fork_cleanup_io:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm)
        atomic_dec(&p->mm->mm_users);
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_files:
bad_fork_cleanup_count:
    atomic_dec(&p->cred->user->processes);
    exit_creds(p);
bad_fork_free:
    p->state = TASK_STATE_DEAD;
    free_task(p);
    return (struct task_struct *)ERR_PTR(retval);
}

// Idle tasks are in no list and have pid 0: their links all point at the
// static pid, unhashed.
void init_idle_pids(struct task_struct *idle)
{
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
        INIT_HLIST_NODE(&idle->pid_links[type].node);
        idle->pid_links[type].pid = &init_struct_pid;
    }
}

void set_max_threads(unsigned int max_threads_suggested)
{
    u64 threads = (u64)totalram_pages * PAGE_SIZE / (8 * THREAD_SIZE);
    if (threads > max_threads_suggested)
        threads = max_threads_suggested;
    max_threads = (int)clamp_t(u64, threads, MIN_THREADS, MAX_THREADS);
}

} // namespace

extern "C" {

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

void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}

void free_task(struct task_struct *tsk)
{
    release_task_stack(tsk);
    if (tsk->flags & PF_KTHREAD && free_kthread_struct)
        free_kthread_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    exit_creds(tsk);
    put_signal_struct(tsk->signal);
    free_task(tsk);
}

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
    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return -EINVAL;
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return -EINVAL;
    // Forking a process with an address space, the vfork wait and the tid
    // stores come with the address-space and process-tracing code.
    if (!(clone_flags & CLONE_VM) && current->mm)
        return -EINVAL;
    (void)parent_tidptr;
    (void)tls;

    struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, 0);
    if (IS_ERR(p))
        return PTR_ERR(p);
    struct pid *pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if (wake_up_new_task)
        wake_up_new_task(p);
    put_pid(pid);
    return nr;
}

long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    return _do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
                    nullptr, 0);
}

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

void set_task_comm(struct task_struct *tsk, const char *buf)
{
    task_lock(tsk);
    strlcpy(tsk->comm, buf, sizeof(tsk->comm));
    task_unlock(tsk);
}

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

void __init proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                       CF_HWALIGN | CF_PANIC | CF_RCU_FREE | CF_ACCOUNT, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
                                      CF_HWALIGN | CF_PANIC | CF_ACCOUNT, nullptr);
    nsproxy_cache_init();
}

} // extern "C"
