// The end of a task: do_exit lets go of what the task holds, hands its
// children to the reaper, tells the parent, and either leaves a zombie or
// releases the task at once; release_task unlinks it and drops the
// reference of the lists.
//
// So far a task holds no address space, files or IPC state of its own
// (kernel threads only), so the exit releases its namespaces, task work and
// architecture state; the wait calls come with the process code.
#include <asm/bitops.h>
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/nsproxy.h>
#include <karvo/panic.h>
#include <karvo/percpu.h>
#include <karvo/pid.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

extern "C" {
void exit_thread(struct task_struct *tsk);
void complete(struct completion *x) __weak;
void __wake_up_sync_key(struct wait_queue_head *q, unsigned int mode, int nr, void *key) __weak;
DECLARE_PER_CPU(unsigned long, process_counts);
}

namespace {

// The task's exit completion (a kernel thread's `exited`), completed once
// the task has let go of its address space.
void mm_release(struct task_struct *tsk)
{
    struct completion *vfork_done = tsk->vfork_done;
    if (!vfork_done)
        return;
    tsk->vfork_done = nullptr;
    if (complete)
        complete(vfork_done);
}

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

    spin_lock(&sighand->siglock);
    if (!group_dead && sig->curr_target == tsk)
        sig->curr_target = list_entry(tsk->thread_node.next, struct task_struct, thread_node);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    // What is still queued dies with the task (and with the group).
    flush_sigqueue(&tsk->pending);
    if (group_dead)
        flush_sigqueue(&sig->shared_pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_bit(TIF_SIGPENDING, &task_thread_info(tsk)->flags);
}

// The exit's hand-off of the children: to another live thread of the
// group, else to the namespace's reaper.  Called with tasklist_lock held.
struct task_struct *find_new_reaper(struct task_struct *father)
{
    struct task_struct *t;
    list_for_each_entry(t, &father->thread_group, thread_group)
        if (!(t->flags & PF_EXITING))
            return t;
    struct task_struct *reaper = init_pid_ns.child_reaper;
    if (reaper == father)
        panic("Attempted to kill init! exitcode=0x%08x\n",
              father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
    return reaper;
}

void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
    if (list_empty(&father->children))
        return;
    struct task_struct *reaper = find_new_reaper(father);
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &father->children, sibling) {
        p->real_parent = reaper;
        if (p->parent == father)
            p->parent = reaper;
        if (reaper->signal != father->signal) {
            if (p->exit_state != EXIT_STATE_DEAD)
                p->exit_signal = SIGCHLD;
            if (!p->ptrace && p->exit_state == EXIT_STATE_ZOMBIE && thread_group_empty(p) &&
                do_notify_parent(p, p->exit_signal)) {
                p->exit_state = EXIT_STATE_DEAD;
                list_add(&p->ptrace_entry, dead);
            }
        }
        list_move_tail(&p->sibling, &reaper->children);
    }
}

void exit_notify(struct task_struct *tsk)
{
    LIST_HEAD(dead);
    write_lock_irq(&tasklist_lock);
    forget_original_parent(tsk, &dead);

    bool autoreap;
    if (thread_group_leader(tsk))
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    else
        autoreap = true;
    tsk->exit_state = autoreap ? EXIT_STATE_DEAD : EXIT_STATE_ZOMBIE;
    if (tsk->exit_state == EXIT_STATE_DEAD)
        list_add(&tsk->ptrace_entry, &dead);
    write_unlock_irq(&tasklist_lock);

    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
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

    write_lock_irq(&tasklist_lock);
    __exit_signal(p);

    // A thread whose leader is a zombie alone in its group now lets the
    // parent hear of the leader.
    zap_leader = false;
    leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_STATE_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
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

__noreturn void do_exit(long code)
{
    struct task_struct *tsk = current;

    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");

    // Later stores to user addresses cannot reach the kernel.
    current_thread_info()->address_limit = USER_DS;

    if (unlikely(tsk->flags & PF_EXITING)) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->flags |= PF_EXITPIDONE;
        set_current_state(TASK_STATE_UNINTERRUPTIBLE);
        if (schedule)
            schedule();
    }

    exit_signals(tsk); // sets PF_EXITING

    if (unlikely(preempt_count() & PREEMPT_MASK)) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
               preempt_count());
        current_thread_info()->preempt_count &= ~PREEMPT_MASK;
    }

    atomic_dec(&tsk->signal->live);
    tsk->exit_code = (int)code;
    mm_release(tsk);

    exit_task_namespaces(tsk);
    task_work_run();
    exit_thread(tsk);

    exit_notify(tsk);
    tsk->flags |= PF_EXITPIDONE;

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
