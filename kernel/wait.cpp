// The exit and wait system calls: a task ends itself or its whole group,
// and a parent learns how its children stopped, continued or ended, and
// reaps the ended ones.
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/pid.h>
#include <karvo/rcupdate.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/signal_types.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include <asm/cmpxchg.h>
#include <asm/uaccess.h>

#ifndef SIGCONT
// Fallback values, used only when the headers leave these names undefined.
#define SIGCONT 25
#endif
#ifndef SIGF_STOP_CONTINUED
#define SIGF_STOP_CONTINUED 0x02
#endif
#ifndef CLD_EXITED
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#endif
// Returned by do_wait when a signal interrupts its sleep.
#define ERESTARTSYS 512

#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000u
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
// Set above the real pid types so that wo_type < PIDTYPE_ANY means a specific pid or group was
// asked for, as do_wait and SyS_waitid test.
#define PIDTYPE_ANY 3  // a wait for any child
#define JOBCTL_LISTENING 0x400000u

extern "C" {
// Weak declarations: either may be absent, so callers test the pointer before calling.
void __ptrace_unlink(struct task_struct *child) __weak;
void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st) __weak;
__noreturn void do_group_exit(int exit_code);
// The uid reported instead of (uid_t)-1; see munged_uid.
extern int overflowuid;
}

namespace {

// The child's signal record: the wait calls write only its first six words,
// the SIGCHLD ones.
using wait_siginfo = siginfo_t;

// One per wait call, on the caller's stack. child_wait hooks it onto the caller's
// signal->wait_chldexit queue. notask_error starts at -ECHILD and becomes 0 once an eligible child
// exists that may report later.
struct wait_opts {
    int wo_type;           // PIDTYPE_PID, PIDTYPE_PGID or PIDTYPE_ANY
    unsigned int wo_flags;
    struct pid *wo_pid;
    wait_siginfo __user *wo_info;
    int __user *wo_stat;
    struct rusage __user *wo_rusage;
    wait_queue_entry_t child_wait;
    int notask_error;
};

bool notify_parent(struct task_struct *tsk, int sig)
{
    return do_notify_parent(tsk, sig);
}

bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
    // PIDTYPE_ANY matches every child; otherwise the child's struct pid of the asked type must be
    // wo_pid, e.g. its process group for PIDTYPE_PGID.
    return wo->wo_type == PIDTYPE_ANY || task_pid_type(p, (enum pid_type)wo->wo_type) == wo->wo_pid;
}

int eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    if (!eligible_pid(wo, p))
        return 0;
    // A clone child (exit signal not SIGCHLD) answers __WCLONE waits only.
    if (ptrace || (wo->wo_flags & __WALL))
        return 1;
    // The XOR excludes mismatches: a SIGCHLD child without __WCLONE gives 0 ^ 0 and a non-SIGCHLD
    // child with __WCLONE gives 1 ^ 1, so both stay; the other two combinations give 1 and are
    // skipped.
    if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
        return 0;
    return 1;
}

uid_t munged_uid(uid_t uid)
{
    return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

int fill_wait_info(struct wait_opts *wo, int why, int pid, uid_t uid, int status, int retval)
{
    wait_siginfo __user *infop = wo->wo_info;
    // A nonzero retval from an earlier step skips every write and is passed through; each put_user
    // runs only after the previous one succeeded, so the first fault ends the copy.
    if (!retval && infop) {
        retval = put_user(SIGCHLD, &infop->si_signo);
        if (!retval)
            retval = put_user(0, &infop->si_errno);
        if (!retval)
            retval = put_user((int)(short)why, &infop->si_code); // the user sees the low half
        if (!retval)
            retval = put_user(pid, &infop->si_pid);
        if (!retval)
            retval = put_user((int)uid, &infop->si_uid);
        if (!retval)
            retval = put_user(status, &infop->si_status);
    }
    return retval;
}

// Splits a wait status: low seven bits are the killing signal, 0x80 marks a core dump, otherwise
// bits 8–15 are the exit status. 0x0100 gives CLD_EXITED with 1; 0x008b gives CLD_DUMPED with 139
// & 0x7f = 11.
void exit_code_report(int exit_code, int *why, int *status)
{
    if (exit_code & 0x7f) {
        *why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
        *status = exit_code & 0x7f;
    } else {
        *why = CLD_EXITED;
        *status = exit_code >> 8;
    }
}

// Reports p without consuming anything; the task reference taken by the
// caller is dropped here.
int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, int pid, uid_t uid, int why,
                        int status)
{
    // Usage is read before the reference is dropped, since getrusage reads p. Returns pid on
    // success or the first error.
    int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    put_task_struct(p);
    retval = fill_wait_info(wo, why, pid, uid, status, retval);
    return retval ? retval : pid;
}

// Called with tasklist_lock held for reading; returns with it released when
// the result is not 0.
int wait_task_zombie(struct wait_opts *wo, struct task_struct *p) __no_thread_safety_analysis
{
    // Read while tasklist_lock is still held, before either path releases it.
    int pid = task_pid_vnr(p);
    uid_t uid = munged_uid(task_uid(p));

    if (!(wo->wo_flags & WEXITED))
        return 0;

    // WNOWAIT reports the exit and leaves the zombie for a later wait; the task reference keeps p
    // alive after the unlock.
    if (unlikely(wo->wo_flags & WNOWAIT)) {
        int why, status;
        get_task_struct(p);
        read_unlock(&tasklist_lock);
        exit_code_report(p->exit_code, &why, &status);
        return wait_noreap_copyout(wo, p, pid, uid, why, status);
    }

    // A leader traced by another group goes back to its real parent after
    // the tracer has seen it.
    int state = (p->ptrace && thread_group_leader(p) && !same_thread_group(p->real_parent, p->parent))
                    ? EXIT_STATE_TRACE
                    : EXIT_STATE_DEAD;
    // Only one waiter can move the task out of ZOMBIE; a loser returns 0 and the scan goes on to
    // other children.
    if (cmpxchg(&p->exit_state, EXIT_STATE_ZOMBIE, state) != EXIT_STATE_ZOMBIE)
        return 0;
    read_unlock(&tasklist_lock);

    // Only the reaper of a dead leader folds the group's own and children's times, faults,
    // switches and I/O into the parent's cumulative totals, under siglock and inside the seqcount
    // so readers see one consistent set.
    if (state == EXIT_STATE_DEAD && thread_group_leader(p)) {
        struct signal_struct *sig = p->signal;
        struct signal_struct *psig = current->signal;
        unsigned long tgutime = p->utime + sig->utime, tgstime = p->stime + sig->stime;
        if (thread_group_cputime_adjusted)
            thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        spin_lock_irq(&current->sighand->siglock);
        write_seqcount_begin(&psig->stats_lock);
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        psig->cinblock += sig->inblock + sig->cinblock;
        psig->coublock += sig->oublock + sig->coublock;
        // The parent keeps the largest RSS of any reaped descendant: the larger of the group's own
        // maximum and its children's.
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        write_seqcount_end(&psig->stats_lock);
        spin_unlock_irq(&current->sighand->siglock);
    }

    int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    // After a group exit every thread reports the group's code, not its own.
    int status = (p->signal->flags & SIGF_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    if (!retval && wo->wo_stat)
        retval = put_user(status, wo->wo_stat);
    if (!retval && wo->wo_info) {
        int why, st;
        exit_code_report(status, &why, &st);
        retval = fill_wait_info(wo, why, pid, uid, st, 0);
    }
    if (!retval)
        retval = pid;

    // A traced leader reaped by its tracer is unlinked and handed back: it stays a zombie for its
    // real parent unless notify_parent says nobody will wait, in which case it is released here.
    if (state == EXIT_STATE_TRACE) {
        write_lock_irq(&tasklist_lock);
        if (p->ptrace && __ptrace_unlink)
            __ptrace_unlink(p);
        // Now the real parent can hear of it.
        state = EXIT_STATE_ZOMBIE;
        if (notify_parent(p, p->exit_signal))
            state = EXIT_STATE_DEAD;
        p->exit_state = state;
        write_unlock_irq(&tasklist_lock);
    }
    if (state == EXIT_STATE_DEAD)
        release_task(p);
    return retval;
}

// Points at the word a stop report consumes: exit_code while ptrace-stopped and not listening,
// group_exit_code for a group stop; null when there is nothing to report.
int *task_stopped_code(struct task_struct *p, bool ptrace)
{
    if (ptrace) {
        if ((p->state & STATE_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
            return &p->exit_code;
    } else {
        if (p->signal->flags & SIGF_STOP_STOPPED)
            return &p->signal->group_exit_code;
    }
    return nullptr;
}

int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p) __no_thread_safety_analysis
{
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    // A check without the lock to skip running children cheaply; it is repeated under siglock
    // because the state may change meanwhile.
    if (!task_stopped_code(p, ptrace))
        return 0;

    int exit_code = 0;
    spin_lock_irq(&p->sighand->siglock);
    int *p_code = task_stopped_code(p, ptrace);
    if (p_code) {
        exit_code = *p_code;
        // Zeroing the code consumes the stop so the next wait does not report it again; WNOWAIT
        // leaves it in place.
        if (exit_code && !(wo->wo_flags & WNOWAIT))
            *p_code = 0;
    }
    uid_t uid = munged_uid(task_uid(p));
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code)
        return 0;

    get_task_struct(p);
    int pid = task_pid_vnr(p);
    int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    read_unlock(&tasklist_lock);

    if (unlikely(wo->wo_flags & WNOWAIT))
        return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

    int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    if (!retval && wo->wo_stat)
        retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat);
    retval = fill_wait_info(wo, why, pid, uid, exit_code, retval);
    if (!retval)
        retval = pid;
    put_task_struct(p);
    return retval;
}

int wait_task_continued(struct wait_opts *wo, struct task_struct *p) __no_thread_safety_analysis
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    // Unlocked peek; the flag is checked again under siglock before it is consumed.
    if (!(p->signal->flags & SIGF_STOP_CONTINUED))
        return 0;

    spin_lock_irq(&p->sighand->siglock);
    if (!(p->signal->flags & SIGF_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGF_STOP_CONTINUED;
    uid_t uid = munged_uid(task_uid(p));
    spin_unlock_irq(&p->sighand->siglock);

    int pid = task_pid_vnr(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);

    int retval;
    if (!wo->wo_info) {
        retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
        put_task_struct(p);
        if (!retval && wo->wo_stat)
            retval = put_user(0xffff, wo->wo_stat);
        if (!retval)
            retval = pid;
    } else {
        // wait_noreap_copyout returns either the pid or an error, and a reported pid is nonzero.
        retval = wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
        BUG_ON(retval == 0);
    }
    return retval;
}

bool traced_by_own_parent_group(struct task_struct *p)
{
    // True when the tracer and the real parent are in one thread group, so a single group answers
    // for the child.
    return p->ptrace && same_thread_group(p->parent, p->real_parent);
}

// Nonzero ends the scan with a pid or an error, and tasklist_lock has then been released; 0 means
// go on to the next task. DEAD tasks are being released and are skipped.
int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
    int exit_state = READ_ONCE(p->exit_state);
    if (unlikely(exit_state == EXIT_STATE_DEAD))
        return 0;
    int ret = eligible_child(wo, ptrace, p);
    if (!ret)
        return ret;

    // The tracer has reaped it and the real parent will be notified, so the parent keeps waiting.
    if (unlikely(exit_state == EXIT_STATE_TRACE)) {
        // The tracer has it; the real parent will hear of it.
        if (likely(!ptrace))
            wo->notask_error = 0;
        return 0;
    }

    // A child traced by another group is reported by its tracer; one traced by its own parent's
    // group is handled as a traced child.
    if (likely(!ptrace) && unlikely(p->ptrace)) {
        if (!traced_by_own_parent_group(p))
            return 0; // the tracer reports it
        ptrace = 1;
    }

    if (exit_state == EXIT_STATE_ZOMBIE) {
        // A leader is not reaped while other threads of its group live; a traced zombie is reaped
        // only by the tracing side.
        if (!(p->group_leader == p && !thread_group_empty(p)) && (ptrace || !p->ptrace))
            return wait_task_zombie(wo, p);
        // The zombie may still become reapable; a tracer keeps waiting only when it asked for exit
        // or continue events.
        if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        // A live child may still stop, continue or exit, so the caller keeps waiting.
        wo->notask_error = 0;
    }

    ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    // The task's own children, with ptrace = 0.
    list_for_each_entry(p, &tsk->children, sibling) {
        int ret = wait_consider_task(wo, 0, p);
        if (ret)
            return ret;
    }
    return 0;
}

int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    // The tasks this thread traces, with ptrace = 1.
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
        int ret = wait_consider_task(wo, 1, p);
        if (ret)
            return ret;
    }
    return 0;
}

// Wake filter; the key is the child. It wakes only for an eligible pid and, with __WNOTHREAD, only
// when the waiting thread is the child's parent.
int child_wait_callback(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
    struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
    struct task_struct *p = (struct task_struct *)key;
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_data != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

long do_wait(struct wait_opts *wo) __no_thread_safety_analysis
{
    long retval;
    // Queued before the first scan so a child that changes state between scan and sleep still
    // wakes this waiter.
    wo->child_wait.flags = 0;
    wo->child_wait.private_data = current;
    wo->child_wait.wake_fn = child_wait_callback;
    INIT_LIST_HEAD(&wo->child_wait.node);
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
    // No child may ever match a pid that has no task of the asked type.
    wo->notask_error = -ECHILD;
    // Null wo_pid (the pid was not found) or no task attached to it: -ECHILD without scanning.
    if (wo->wo_type < PIDTYPE_ANY && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type])))
        goto notask;

    // Set before the scan: a wake-up during the scan makes the later schedule return at once
    // instead of being lost.
    set_current_state(TASK_STATE_INTERRUPTIBLE);
    read_lock(&tasklist_lock);
    {
        struct task_struct *tsk = current;
        // Every thread's children and tracees belong to the group's wait, so all threads are
        // scanned; __WNOTHREAD limits the scan to the caller.
        do {
            retval = do_wait_thread(wo, tsk);
            // A nonzero result returns with tasklist_lock already released by the callee, so the
            // jump skips the unlock.
            if (retval)
                goto end;
            retval = ptrace_do_wait(wo, tsk);
            if (retval)
                goto end;
            if (wo->wo_flags & __WNOTHREAD)
                break;
        } while_each_thread(current, tsk);
    }
    read_unlock(&tasklist_lock);

notask:
    // -ECHILD when nothing eligible exists; 0 when something may report later, which means sleep
    // and rescan unless WNOHANG. A pending signal gives -ERESTARTSYS.
    retval = wo->notask_error;
    if (!retval && !(wo->wo_flags & WNOHANG)) {
        retval = -ERESTARTSYS;
        if (!signal_pending(current)) {
            schedule();
            goto repeat;
        }
    }
end:
    __set_current_state(TASK_STATE_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}


} // namespace

extern "C" {

long SyS_exit(int error_code)
{
    // The status goes in bits 8–15: exit(3) gives 0x300.
    do_exit((error_code & 0xff) << 8);
}

long sys_exit_group(int error_code)
{
    do_group_exit((error_code & 0xff) << 8);
}

long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru)
{
    // Rejects WNOWAIT and an explicit WEXITED; WEXITED is added below, so wait4 always waits for
    // exits.
    if ((unsigned)options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;

    struct wait_opts wo;
    struct pid *pid = nullptr;
    int type;
    // -1 is any child, 0 the caller's process group, below -1 the group -upid (e.g. -42 is group
    // 42), above 0 that one pid.
    if (upid == -1) {
        type = PIDTYPE_ANY;
    } else if (upid < 0) {
        type = PIDTYPE_PGID;
        pid = find_get_pid(-upid);
    } else if (upid == 0) {
        type = PIDTYPE_PGID;
        pid = get_task_pid(current, PIDTYPE_PGID);
    } else {
        type = PIDTYPE_PID;
        pid = find_get_pid(upid);
    }
    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = (unsigned)options | WEXITED;
    wo.wo_info = nullptr;
    wo.wo_stat = stat_addr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    // Drops the reference taken by find_get_pid or get_task_pid.
    put_pid(pid);
    return ret;
}

long SyS_waitpid(int pid, int __user *stat_addr, int options)
{
    return SyS_wait4(pid, stat_addr, options, nullptr);
}

long SyS_waitid(int which, int upid, struct siginfo __user *infop, int options, struct rusage __user *ru)
{
    if ((unsigned)options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE |
                              __WALL))
        return -EINVAL;
    // At least one kind of event must be asked for.
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;

    struct pid *pid = nullptr;
    int type;
    switch (which) {
    case P_ALL:
        type = PIDTYPE_ANY;
        break;
    case P_PID:
        type = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        break;
    case P_PGID:
        type = PIDTYPE_PGID;
        if (upid <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    // Only P_PID and P_PGID name a pid to look up.
    if (type < PIDTYPE_ANY)
        pid = find_get_pid(upid);

    struct wait_opts wo;
    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = (unsigned)options;
    wo.wo_info = (wait_siginfo __user *)infop;
    wo.wo_stat = nullptr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);

    // waitid returns 0 on success and hands the data back through infop.
    if (ret > 0) {
        ret = 0;
    } else if (infop && ret == 0) {
        // WNOHANG with nothing to report: the record says so.
        wait_siginfo __user *info = wo.wo_info;
        // Each field is zeroed only while the previous store succeeded; the first fault is
        // returned.
        ret = put_user(0, &info->si_signo);
        if (!ret)
            ret = put_user(0, &info->si_errno);
        if (!ret)
            ret = put_user(0, &info->si_code);
        if (!ret)
            ret = put_user(0, &info->si_pid);
        if (!ret)
            ret = put_user(0, &info->si_uid);
        if (!ret)
            ret = put_user(0, &info->si_status);
    }
    put_pid(pid);
    return ret;
}


} // extern "C"
