// The end of a task: do_exit lets go of what the task holds, hands its
// children to a new parent, tells its own parent, and either leaves a
// zombie or releases the task at once; release_task unlinks it and drops
// the reference of the lists.  The wait calls are wait.cpp's.
//
// Lock order: tasklist_lock, then a task's siglock.
#include <asm/bitops.h>
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm_types.h>
#include <karvo/nsproxy.h>
#include <karvo/panic.h>
#include <karvo/percpu.h>
#include <karvo/pid.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/resource.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include <asm/cmpxchg.h>
#include <asm/uaccess.h>

#ifndef SIGCONT
#define SIGCONT 25
#endif
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SEND_SIG_NOINFO
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV ((struct siginfo *)1)
#endif

#define PTRACE_EVENT_EXIT 6
#define PT_TRACE_EXIT 0x200u
#define SIGTRAP_EXIT ((PTRACE_EVENT_EXIT << 8) | 5)
#define TIF_MEMDIE 18

extern "C" {
void exit_thread(struct task_struct *tsk);
void complete(struct completion *x) __weak;
void __wake_up_sync_key(struct wait_queue_head *q, unsigned int mode, int nr, void *key) __weak;
DECLARE_PER_CPU(unsigned long, process_counts);
// Address spaces (mm_lifetime.cpp).
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void mmput(struct mm_struct *mm);
void mm_update_next_owner(struct mm_struct *mm);
// The signal code's, and the other subsystems a task lets go of at exit.
void exit_signals(struct task_struct *tsk) __weak;
int zap_other_threads(struct task_struct *p) __weak;
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p) __weak;
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp) __weak;
void ptrace_notify(int exit_code) __weak;
void exit_ptrace(struct task_struct *tracer, struct list_head *dead) __weak;
void __ptrace_unlink(struct task_struct *child) __weak;
void exit_itimers(struct signal_struct *sig) __weak;
void itimer_real_cancel(struct signal_struct *sig) __weak;
void posix_cpu_timers_exit(struct task_struct *tsk) __weak;
void posix_cpu_timers_exit_group(struct task_struct *tsk) __weak;
void exit_sem(struct task_struct *tsk) __weak;
void exit_shm(struct task_struct *tsk) __weak;
void exit_files(struct task_struct *tsk) __weak;
void exit_fs(struct task_struct *tsk) __weak;
void exit_splice_pipe(struct task_struct *tsk) __weak;
void disassociate_ctty(int on_exit) __weak;
void tty_kref_put(struct tty_struct *tty) __weak;
void cgroup_exit(struct task_struct *tsk) __weak;
void proc_flush_task(struct task_struct *task) __weak;
void exit_oom_victim(void) __weak;
void exit_rcu(void) __weak;
void dirty_throttle_task_exit(struct task_struct *tsk) __weak;
void add_device_randomness(const void *buf, unsigned int size) __weak;
int probe_kernel_read(void *dst, const void *src, size_t size) __weak;
}

namespace {

void __unhash_process(struct task_struct *p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        per_cpu(process_counts, smp_processor_id())--;
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

// Called with tasklist_lock held for writing.
void __exit_signal(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    struct sighand_struct *sighand = tsk->sighand;
    struct tty_struct *tty = nullptr;

    spin_lock(&sighand->siglock);
    if (posix_cpu_timers_exit)
        posix_cpu_timers_exit(tsk);
    if (group_dead) {
        if (posix_cpu_timers_exit_group)
            posix_cpu_timers_exit_group(tsk);
        tty = sig->tty;
        sig->tty = nullptr;
    } else {
        // exec gave this thread the leader's pid: the group's timers go.
        if (unlikely(tsk->pid_links[PIDTYPE_PID].pid == sig->leader_pid) && posix_cpu_timers_exit_group)
            posix_cpu_timers_exit_group(tsk);
        if (sig->notify_count > 0 && !--sig->notify_count && wake_up_process)
            wake_up_process(sig->group_exit_task);
        if (tsk == sig->curr_target)
            sig->curr_target = list_entry(tsk->thread_node.next, struct task_struct, thread_node);
    }

    u64 runtime = tsk->se.sum_exec_runtime;
    if (add_device_randomness)
        add_device_randomness(&runtime, sizeof(runtime));
    write_seqcount_begin(&sig->stats_lock);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += runtime;
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    write_seqcount_end(&sig->stats_lock);

    // What is still queued dies with the task (and with the group).
    flush_sigqueue(&tsk->pending);
    if (group_dead)
        flush_sigqueue(&sig->shared_pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_bit(TIF_SIGPENDING, &task_thread_info(tsk)->flags);
    if (tty && tty_kref_put)
        tty_kref_put(tty);
}

bool notify_parent(struct task_struct *tsk, int sig)
{
    return do_notify_parent(tsk, sig);
}

// Whether pgrp would have no member whose parent is in another group of
// the same session, ignoring `ignored`, lone zombies and children of init.
bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored)
{
    struct task_struct *p;
    hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID].node) {
        if ((p == ignored) || (p->exit_state && thread_group_empty(p)) || p->real_parent->tgid == 1)
            continue;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
            return false;
    }
    return true;
}

bool has_stopped_jobs(struct pid *pgrp)
{
    struct task_struct *p;
    hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID].node)
        if (p->signal->flags & SIGF_STOP_STOPPED)
            return true;
    return false;
}

// A group stopped by job control that loses its last outside parent would
// wait for a SIGCONT nobody sends: it gets SIGHUP and SIGCONT instead.
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
    struct pid *pgrp = task_pgrp(tsk);
    struct task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        if (!__kill_pgrp_info) {
            call_missing("signals to an orphaned process group");
            return;
        }
        __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
        __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

struct task_struct *find_alive_thread_locked(struct task_struct *p)
{
    struct task_struct *t;
    for_each_thread(p, t)
        if (!(t->flags & PF_EXITING))
            return t;
    return nullptr;
}

// The reaper role passes to a live thread of the group when it has one.
// Called and returns with tasklist_lock held for writing.
struct task_struct *find_child_reaper(struct task_struct *father) __no_thread_safety_analysis
{
    struct pid_namespace *pid_ns = task_active_pid_ns(father);
    struct task_struct *reaper = pid_ns->child_reaper;
    if (likely(reaper != father))
        return reaper;
    reaper = find_alive_thread_locked(father);
    if (reaper) {
        pid_ns->child_reaper = reaper;
        return reaper;
    }
    write_unlock_irq(&tasklist_lock);
    BUG_ON(pid_ns != &init_pid_ns);
    panic("Attempted to kill init! exitcode=0x%08x\n",
          father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
}

// Another live thread of the group; else the nearest ancestor group that
// asked to adopt orphans, when some ancestor did; else the reaper.
struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
    struct task_struct *thread = find_alive_thread_locked(father);
    if (thread)
        return thread;
    if (father->signal->has_child_subreaper) {
        for (struct task_struct *reaper = father; reaper != &init_task && reaper->signal != child_reaper->signal;
             reaper = reaper->real_parent) {
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread_locked(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
    if (unlikely(p->exit_state == EXIT_STATE_DEAD))
        return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace && p->exit_state == EXIT_STATE_ZOMBIE && thread_group_empty(p)) {
        if (notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_STATE_DEAD;
            list_add(&p->ptrace_entry, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
    if (unlikely(!list_empty(&father->ptraced)) && exit_ptrace)
        exit_ptrace(father, dead);
    struct task_struct *reaper = find_child_reaper(father);
    if (list_empty(&father->children))
        return;
    reaper = find_new_reaper(father, reaper);

    struct task_struct *p, *t;
    list_for_each_entry(p, &father->children, sibling) {
        for_each_thread(p, t) {
            t->real_parent = reaper;
            BUG_ON((!t->ptrace) != (t->parent == father));
            if (likely(!t->ptrace))
                t->parent = t->real_parent;
            if (t->parent_death_signal && group_send_sig_info)
                group_send_sig_info(t->parent_death_signal, SEND_SIG_NOINFO, t);
        }
        if (!same_thread_group(reaper, father))
            reparent_leader(father, p, dead);
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
    LIST_HEAD(dead);
    write_lock_irq(&tasklist_lock);
    forget_original_parent(tsk, &dead);

    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);

    bool autoreap;
    if (unlikely(tsk->ptrace)) {
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
                          same_thread_group(tsk->real_parent, tsk->parent)
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        autoreap = thread_group_empty(tsk) && notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    tsk->exit_state = autoreap ? EXIT_STATE_DEAD : EXIT_STATE_ZOMBIE;
    if (tsk->exit_state == EXIT_STATE_DEAD)
        list_add(&tsk->ptrace_entry, &dead);

    // exec waits for the leader to go.
    if (unlikely(tsk->signal->notify_count < 0) && wake_up_process)
        wake_up_process(tsk->signal->group_exit_task);
    write_unlock_irq(&tasklist_lock);

    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}

void exit_mm(struct task_struct *tsk) __no_thread_safety_analysis
{
    struct mm_struct *mm = tsk->mm;
    mm_release(tsk, mm);
    if (!mm)
        return;
    // A core dump in progress would collect this thread; the dumper is
    // exec's and not in this image, so nothing waits here yet.
    down_read(&mm->mmap_sem);
    atomic_inc(&mm->mm_count);
    BUG_ON(mm != tsk->active_mm);
    task_lock(tsk);
    tsk->mm = nullptr;
    up_read(&mm->mmap_sem);
    mm_update_next_owner(mm);
    task_unlock(tsk);
    mmput(mm);
    if (test_bit(TIF_MEMDIE, &task_thread_info(tsk)->flags) && exit_oom_victim)
        exit_oom_victim();
}

unsigned long mm_max_rss(struct mm_struct *mm)
{
    unsigned long rss = (unsigned long)(atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
                                        atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
                                        atomic_read(&mm->rss_stat[MM_SHMEMPAGES]));
    return rss > mm->hiwater_rss ? rss : mm->hiwater_rss;
}

} // namespace

extern "C" {



void delayed_put_task_struct(struct callback_head *rhp)
{
    put_task_struct(container_of(rhp, struct task_struct, rcu));
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    if (__wake_up_sync_key)
        __wake_up_sync_key(&parent->signal->wait_chldexit, WAKE_MODE_INTERRUPTIBLE, 1, p);
}

void release_task(struct task_struct *p)
{
    struct task_struct *leader;
    bool zap_leader;
repeat:
    atomic_dec(&p->real_cred->user->processes);
    if (proc_flush_task)
        proc_flush_task(p);

    write_lock_irq(&tasklist_lock);
    if (unlikely(p->ptrace) && __ptrace_unlink)
        __ptrace_unlink(p);
    BUG_ON(!list_empty(&p->ptraced));
    __exit_signal(p);

    // A thread whose leader is a zombie alone in its group now lets the
    // parent hear of the leader.
    zap_leader = false;
    leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_STATE_ZOMBIE) {
        zap_leader = notify_parent(leader, leader->exit_signal);
        if (zap_leader)
            leader->exit_state = EXIT_STATE_DEAD;
    }
    write_unlock_irq(&tasklist_lock);

    if (call_rcu)
        call_rcu(&p->rcu, delayed_put_task_struct);
    else
        delayed_put_task_struct(&p->rcu); // one CPU, no reader holds it across this

    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

int is_current_pgrp_orphaned(void)
{
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

struct task_struct *find_alive_thread(struct task_struct *p)
{
    return find_alive_thread_locked(p);
}

// A task pointer read under RCU that may point at a released task: the
// released task has no sighand any more, and its memory may be reused, so
// the read of sighand must not fault.
struct task_struct *task_rcu_dereference(struct task_struct **ptask)
{
    for (;;) {
        struct task_struct *task = READ_ONCE(*ptask);
        if (!task)
            return nullptr;
        struct sighand_struct *sighand = nullptr;
        if (probe_kernel_read) {
            if (probe_kernel_read(&sighand, &task->sighand, sizeof(sighand)))
                sighand = nullptr;
        } else {
            sighand = READ_ONCE(task->sighand);
        }
        smp_rmb();
        if (unlikely(task != READ_ONCE(*ptask)))
            continue;
        return sighand ? task : nullptr;
    }
}

struct task_struct *try_get_task_struct(struct task_struct **ptask)
{
    rcu_read_lock();
    struct task_struct *task = task_rcu_dereference(ptask);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    return task;
}

__noreturn void do_exit(long code)
{
    struct task_struct *tsk = current;

    if (unlikely(tsk->plug))
        WARN(1, "exit with a plugged block queue");
    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");

    // Later stores to user addresses cannot reach the kernel.
    current_thread_info()->address_limit = USER_DS;

    if (unlikely(tsk->ptrace & PT_TRACE_EXIT) && ptrace_notify) {
        tsk->ptrace_message = (unsigned long)code;
        ptrace_notify(SIGTRAP_EXIT);
    }

    if (unlikely(tsk->flags & PF_EXITING)) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->flags |= PF_EXITPIDONE;
        set_current_state(TASK_STATE_UNINTERRUPTIBLE);
        if (schedule)
            schedule();
    }

    exit_signals(tsk); // sets PF_EXITING
    // The priority-inheritance code may still be looking at this task.
    raw_spin_lock_irq(&tsk->pi_lock);
    raw_spin_unlock_irq(&tsk->pi_lock);

    if (unlikely(preempt_count() & PREEMPT_MASK)) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
               preempt_count());
        current_thread_info()->preempt_count &= ~PREEMPT_MASK;
    }

    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead) {
        if (itimer_real_cancel)
            itimer_real_cancel(tsk->signal);
        if (exit_itimers)
            exit_itimers(tsk->signal);
        if (tsk->mm) {
            unsigned long rss = mm_max_rss(tsk->mm);
            if (tsk->signal->maxrss < rss)
                tsk->signal->maxrss = rss;
        }
    }
    tsk->exit_code = (int)code;

    exit_mm(tsk);
    if (exit_sem)
        exit_sem(tsk);
    if (exit_shm)
        exit_shm(tsk);
    if (tsk->files && exit_files)
        exit_files(tsk);
    if (tsk->fs && exit_fs)
        exit_fs(tsk);
    if (tsk->splice_pipe && exit_splice_pipe)
        exit_splice_pipe(tsk);
    if (group_dead && disassociate_ctty)
        disassociate_ctty(1);
    exit_task_namespaces(tsk);
    task_work_run();
    exit_thread(tsk);
    if (cgroup_exit)
        cgroup_exit(tsk);

    exit_notify(tsk, group_dead);
    tsk->flags |= PF_EXITPIDONE;
    if (dirty_throttle_task_exit)
        dirty_throttle_task_exit(tsk);
    if (exit_rcu)
        exit_rcu();

    if (do_task_dead)
        do_task_dead();
    // Without the scheduler nothing can take the CPU from a dead task.
    BUG();
}

__noreturn void complete_and_exit(struct completion *comp, long code)
{
    if (comp && complete)
        complete(comp);
    do_exit(code);
}


} // extern "C"
