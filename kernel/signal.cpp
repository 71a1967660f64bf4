// Signals: sending and queueing, dequeueing and queue maintenance, delivery
// with job control and tracing stops, and the system calls.
//
// Lock order: tasklist_lock before a task's siglock, never the reverse; a
// POSIX timer's lock before siglock, which is why dequeue_signal lets go of
// siglock around a timer re-arm.  siglock is always taken with interrupts
// disabled.
#include <asm/bitops.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/ktime.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/time64.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include <karvo/wait_bit.h>

extern "C" {
// Neighbours that may not be in the image yet; each call is guarded.
__noreturn void do_group_exit(int exit_code) __weak;
void do_coredump(const siginfo_t *siginfo) __weak;
int is_current_pgrp_orphaned(void) __weak;
void do_schedule_next_timer(struct siginfo *info) __weak;
void itimer_real_dequeued(struct signal_struct *sig) __weak;
long schedule_timeout(long timeout) __weak;
void show_regs(struct pt_regs *regs) __weak;
extern uid_t overflowuid __weak;
// Bare images carry the signal code without the capability rules; there a
// cross-user signal is refused.
bool ns_capable(struct user_namespace *ns, int cap) __weak;
}

namespace {

// Slab for sigqueue records, created by signals_init; while it is null __sigqueue_alloc hands out
// no record.
struct kmem_cache *sigqueue_cachep;

// At most 10 RLIMIT_SIGPENDING drop messages in any interval of 5 * HZ jiffies.
DEFINE_RATELIMIT_STATE(sigpending_drop_rs, 5 * HZ, 10);

inline uid_t munged_uid(uid_t uid)
{
    if (uid != (uid_t)-1)
        return uid;
    // A uid of -1 is reported as overflowuid when that is linked, else as 65534.
    return &overflowuid ? overflowuid : 65534;
}

// Process times in the 100 Hz clock ticks of the child reports.
inline unsigned long ticks_of(unsigned long j)
{
    // Done in u64 so j * 100 cannot overflow: with HZ 250, 500 jiffies give 200 ticks.
    return (unsigned long)((u64)j * 100 / HZ);
}

inline long timeout_jiffies(const struct timespec64 *ts)
{
    u64 ns = (u64)ts->tv_sec * NSEC_PER_SEC + (u64)ts->tv_nsec;
    // Rounds up to whole jiffies: with HZ 100 a jiffy is 10,000,000 ns, so 15 ms becomes 2 and 1
    // ns becomes 1, while 0 stays 0, which do_sigtimedwait treats as a poll.
    u64 j = (ns + NSEC_PER_SEC / HZ - 1) / (NSEC_PER_SEC / HZ);
    // Capped one below MAX_SCHEDULE_TIMEOUT so a finite timeout never turns into the value for an
    // unbounded sleep.
    return j >= (u64)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT - 1 : (long)j;
}

inline struct sighand_struct *lock_sighand(struct task_struct *t, unsigned long *flags)
{
    return __lock_task_sighand(t, flags);
}

inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
    // SIG_DFL counts as ignored only for signals whose default action is to ignore them.
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

inline bool task_sigpending(struct task_struct *t)
{
    return test_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
}

inline void set_tsk_sigpending(struct task_struct *t)
{
    set_bit(TIF_SIGPENDING, &task_thread_info(t)->flags);
}

inline void clear_tsk_sigpending(struct task_struct *t)
{
    clear_bit(TIF_SIGPENDING, &task_thread_info(t)->flags);
}

inline bool task_is_stopped_or_traced(struct task_struct *t)
{
    return (t->state & (STATE_STOPPED | STATE_TRACED)) != 0;
}

inline struct task_struct *next_thread_of(struct task_struct *t)
{
    return list_entry(t->thread_group.next, struct task_struct, thread_group);
}

inline bool task_ptrace_seized(struct task_struct *t)
{
    return (t->ptrace & 0x10000) != 0;
}

inline bool signal_group_exit(const struct signal_struct *sig)
{
    // Either the flag or a recorded group_exit_task means the group is on its way out.
    return (sig->flags & SIGF_GROUP_EXIT) || sig->group_exit_task;
}

inline struct pid *task_session_pid(struct task_struct *t)
{
    return t->group_leader->pid_links[PIDTYPE_SID].pid;
}

inline struct pid *task_pgrp_pid(struct task_struct *t)
{
    return t->group_leader->pid_links[PIDTYPE_PGID].pid;
}

inline int task_pid_vnr_of(struct task_struct *t)
{
    // Pid numbers here are those seen from current's pid namespace; task_tgid_in below uses the
    // viewer's instead.
    return __task_pid_nr_ns(t, PIDTYPE_PID, task_active_pid_ns(current));
}

inline bool same_thread_group_of(struct task_struct *a, struct task_struct *b)
{
    return a->signal == b->signal;
}

inline int task_tgid_in(struct task_struct *t, struct task_struct *viewer)
{
    return task_tgid_nr_ns(t, task_active_pid_ns(viewer));
}

// ------------------------------------------------------------ queue records

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags, int override_rlimit)
{
    struct sigqueue *q = nullptr;
    rcu_read_lock();
    // The sigpending count of the target's real user is raised and a user reference taken before
    // the limit test, which therefore sees the count including this record: limit 100 with 100
    // pending makes 101 and refuses. Both are given back when no record results, so each record
    // returned owns one of each.
    struct user_struct *user = get_uid(t->real_cred->user);
    atomic_inc(&user->sigpending);
    rcu_read_unlock();

    unsigned long limit = t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
    // override_rlimit skips only the limit; a failed allocation or a missing cache still yields no
    // record.
    if (override_rlimit || (unsigned long)atomic_read(&user->sigpending) <= limit)
        q = sigqueue_cachep ? (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags) : nullptr;
    else if (print_fatal_signals && __ratelimit(&sigpending_drop_rs))
        printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
               current->pid, sig);

    if (!q) {
        atomic_dec(&user->sigpending);
        free_uid(user);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = 0;
    q->user = user;
    return q;
}

void __sigqueue_free(struct sigqueue *q)
{
    // Preallocated timer records survive dequeue; only sigqueue_free clears the flag so that a
    // later call here lets them go.
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    atomic_dec(&q->user->sigpending);
    free_uid(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}

// The part of a record a kernel-made code carries: the header and the
// child-class fields.
constexpr size_t SIGINFO_KERNEL_PART = 32;

void copy_siginfo(siginfo_t *to, const siginfo_t *from)
{
    // Negative codes come from user space and are copied whole; kernel codes copy only
    // SIGINFO_KERNEL_PART bytes, leaving the rest of to untouched.
    if (from->si_code < 0)
        memcpy(to, from, sizeof(*to));
    else
        memcpy(to, from, SIGINFO_KERNEL_PART);
}

void collect_signal(int sig, struct sigpending *list, siginfo_t *info)
{
    struct sigqueue *first = nullptr, *q;
    // Takes the first record of sig; meeting a second one jumps past the sigdelset, so the signal
    // stays pending for the next dequeue.
    list_for_each_entry(q, &list->list, list) {
        if (q->info.si_signo == sig) {
            if (first)
                goto still_pending;
            first = q;
        }
    }
    // Reached only when at most one record of sig was queued, so this dequeue takes the last
    // instance and the bit goes.
    sigdelset(&list->signal, sig);
    if (first) {
    still_pending:
        list_del_init(&first->list);
        copy_siginfo(info, &first->info);
        __sigqueue_free(first);
    } else {
        // Queued without a record: what is known is that it came.
        memset(info, 0, sizeof(*info));
        info->si_signo = sig;
        info->si_errno = 0;
        info->si_code = SI_USER;
        info->si_pid = 0;
        info->si_uid = 0;
    }
}

int __dequeue_signal(struct sigpending *pending, const sigset_t *mask, siginfo_t *info)
{
    // 0 when every pending signal is in mask; info is then left as it was.
    int sig = next_signal(pending, mask);
    if (sig)
        collect_signal(sig, pending, info);
    return sig;
}

// Removes the signals of mask from every queue of the thread group.
void flush_group_mask(struct task_struct *p, const sigset_t *mask)
{
    struct task_struct *t;
    flush_sigqueue_mask(mask, &p->signal->shared_pending);
    for_each_thread(p, t)
        flush_sigqueue_mask(mask, &t->pending);
}

bool wants_signal(int sig, struct task_struct *p)
{
    // Decides whether p can take sig right now: a blocked or exiting thread cannot; SIGKILL
    // reaches even a stopped or traced one; otherwise a thread that is running, or has no signal
    // flagged yet, is accepted.
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_is_stopped_or_traced(p))
        return false;
    return (task_curr && task_curr(p)) || !task_sigpending(p);
}

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
    __sighandler_t handler = t->sighand->action[sig - 1].sa.sa_handler;
    // A group marked SIGF_UNKILLABLE ignores default-action signals unless the send is forced.
    if ((t->signal->flags & SIGF_UNKILLABLE) && handler == SIG_DFL && !force)
        return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(struct task_struct *t, int sig, bool force)
{
    // A blocked signal is never ignored: the handler may change before it is
    // unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    if (!sig_task_ignored(t, sig, force))
        return false;
    // A tracer sees ignored signals too.
    return !t->ptrace;
}

bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
    // Word by word: true at the first word with a bit set in signal and clear in blocked.
    for (int i = 0; i < _NSIG_WORDS; i++)
        if (signal->sig[i] & ~blocked->sig[i])
            return true;
    return false;
}

void ptrace_do_notify(int signr, int exit_code, int why);
void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info)
    __requires(current->sighand->siglock);

} // namespace

extern "C" {

// Set from the print-fatal-signals= boot option; nonzero turns on the RLIMIT_SIGPENDING drop
// message and the report of fatal signals with registers.
int print_fatal_signals;

static int __init setup_print_fatal_signals(char *str)
{
    int v;
    // A value that does not parse leaves the setting as it was; returning 1 marks the option as
    // handled.
    if (get_option(&str, &v))
        print_fatal_signals = v;
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

void __init signals_init(void)
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), __alignof__(struct sigqueue),
                                        CF_PANIC, nullptr);
}

// ---------------------------------------------------------------- pending state

int recalc_sigpending_tsk(struct task_struct *t)
{
    // Raises TIF_SIGPENDING for pending job-control work or any unblocked private or shared signal
    // and returns 1; it never clears the flag, which is left to recalc_sigpending for current
    // alone.
    if ((t->jobctl & JOB_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_tsk_sigpending(t);
        return 1;
    }
    return 0;
}

void recalc_sigpending(void)
{
    // The freezer, when it lands, keeps the flag up while it freezes a task.
    if (!recalc_sigpending_tsk(current))
        clear_tsk_sigpending(current);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
    // The flag is set before the wake-up or kick, so the task finds it once it runs.
    set_tsk_sigpending(t);
    // Wakes the task from an interruptible sleep or the sleeps named by
    // state; a running task on another CPU is kicked into the kernel so it
    // looks at the flag on its way out.
    if (!wake_up_state || !wake_up_state(t, state | STATE_INTERRUPTIBLE)) {
        if (kick_process)
            kick_process(t);
    }
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
    // Wakes only when the recalculation found something; with state 0 only interruptible sleepers
    // are woken.
    if (recalc_sigpending_tsk(t))
        signal_wake_up_state(t, 0);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
    __no_thread_safety_analysis
{
    for (;;) {
        // Interrupts off and the RCU read lock keep the sighand from being freed while its lock is
        // taken; tsk->sighand is then read again, and if it changed meanwhile the lock is dropped
        // and the lookup retried. Null means the task has no sighand left; on success interrupts
        // stay off with the old state in *flags.
        unsigned long f = arch_local_irq_save();
        rcu_read_lock();
        struct sighand_struct *sighand = READ_ONCE(tsk->sighand);
        if (!sighand) {
            rcu_read_unlock();
            arch_local_irq_restore(f);
            return nullptr;
        }
        spin_lock(&sighand->siglock);
        if (likely(sighand == tsk->sighand)) {
            rcu_read_unlock();
            *flags = f;
            return sighand;
        }
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
        arch_local_irq_restore(f);
    }
}

void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags) __no_thread_safety_analysis
{
    // Restores the interrupt state saved by __lock_task_sighand.
    spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

int __fatal_signal_pending(struct task_struct *p)
{
    // Private queue only: complete_signal puts SIGKILL there for every thread when a group dies.
    return sigismember(&p->pending.signal, SIGKILL);
}

// ---------------------------------------------------------------- sending

bool prepare_signal(int sig, struct task_struct *p, bool force)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;
    sigset_t flush;

    // During a group coredump only SIGKILL passes; during a group exit the stop and continue
    // handling is skipped and only the ignore test below remains.
    if (signal->flags & (SIGF_GROUP_EXIT | SIGF_GROUP_COREDUMP)) {
        if (!(signal->flags & SIGF_GROUP_EXIT))
            return sig == SIGKILL;
        // A group exit is under way: only the ignore test is left.
    } else if (sig_kernel_stop(sig)) {
        // A stop signal discards any SIGCONT pending anywhere in the group.
        siginitset(&flush, sigmask(SIGCONT));
        flush_group_mask(p, &flush);
    } else if (sig == SIGCONT) {
        unsigned int why;
        // SIGCONT discards pending stop signals, cancels each thread's share of a group stop and
        // wakes stopped threads; seized ones get a trap notification instead.
        siginitset(&flush, SIG_KERNEL_STOP_MASK);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t) {
            flush_sigqueue_mask(&flush, &t->pending);
            task_clear_jobctl_pending(t, JOB_STOP_PENDING);
            if (!task_ptrace_seized(t)) {
                if (wake_up_state)
                    wake_up_state(t, STATE_STOPPED);
            } else {
                ptrace_trap_notify(t);
            }
        }
        // The parent must hear CLD_CONTINUED if the group had fully stopped, or CLD_STOPPED if a
        // stop was still only partway; get_signal sends that report later from these flags.
        why = 0;
        if (signal->flags & SIGF_STOP_STOPPED)
            why |= SIGF_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why |= SIGF_CLD_STOPPED;
        if (why) {
            WARN_ON(signal->flags & (SIGF_GROUP_EXIT | SIGF_GROUP_COREDUMP));
            signal->flags = (signal->flags & ~SIGF_STOP_MASK) | why | SIGF_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    // The caller queues the signal only on true; force lets a default-action signal past the
    // SIGF_UNKILLABLE rule.
    return !sig_ignored(p, sig, force);
}

void complete_signal(int sig, struct task_struct *p, int group)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;

    // p itself if it can take the signal; a private signal, or a group of one, goes nowhere else.
    // A shared signal is offered round-robin from curr_target, which is saved for the next one; if
    // no thread wants it, it stays pending and nobody is woken.
    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        return;
    } else {
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread_of(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }

    // A default-fatal signal: handler SIG_DFL, not a stop, ignore or coredump signal, the group
    // neither unkillable nor exiting, not held in real_blocked by a sigtimedwait, and untraced
    // unless it is SIGKILL.
    if (!sig_kernel_stop(sig) && !sig_kernel_ignore(sig) &&
        p->sighand->action[sig - 1].sa.sa_handler == SIG_DFL &&
        !(signal->flags & (SIGF_UNKILLABLE | SIGF_GROUP_EXIT)) && !sigismember(&t->real_blocked, sig) &&
        (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
        // The whole group dies: no thread needs to look at the signal first.
        signal->flags = SIGF_GROUP_EXIT;
        // flags is overwritten, not ORed, so any stop state of the group is dropped along with the
        // pending stop count.
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        t = p;
        do {
            task_clear_jobctl_pending(t, JOB_PENDING_MASK);
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up_state(t, STATE_WAKEKILL);
            t = next_thread_of(t);
        } while (t != p);
        return;
    }
    // Otherwise only the chosen thread is woken, from killable sleeps too when the signal is
    // SIGKILL.
    signal_wake_up_state(t, sig == SIGKILL ? STATE_WAKEKILL : 0);
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
    // Caller holds the target's siglock; do_send_sig_info takes it with lock_sighand.
    assert_spin_locked(&t->sighand->siglock);

    if (!prepare_signal(sig, t, info == SEND_SIG_FORCED))
        return 0;

    struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
    // legacy_queue_member signals merge: one already pending in the same queue swallows this send,
    // which returns 0 with nothing added.
    if (legacy_queue_member(sig) && sigismember(&pending->signal, sig))
        return 0;

    if (info != SEND_SIG_FORCED) {
        // override lets legacy_queue_member signals from special or kernel sources exceed
        // RLIMIT_SIGPENDING.
        int override = legacy_queue_member(sig) && (is_si_special(info) || info->si_code >= 0);
        struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            // The special info values become real records: NOINFO names current as sender as seen
            // from the target's pid namespace, PRIV names the kernel with pid and uid 0.
            if (info == SEND_SIG_NOINFO) {
                memset(&q->info, 0, sizeof(q->info));
                q->info.si_signo = sig;
                q->info.si_errno = 0;
                q->info.si_code = SI_USER;
                q->info.si_pid = task_tgid_in(current, t);
                q->info.si_uid = munged_uid(current->cred ? current->cred->uid : 0);
            } else if (info == SEND_SIG_PRIV) {
                memset(&q->info, 0, sizeof(q->info));
                q->info.si_signo = sig;
                q->info.si_errno = 0;
                q->info.si_code = SI_KERNEL;
                q->info.si_pid = 0;
                q->info.si_uid = 0;
            } else {
                copy_siginfo(&q->info, info);
            }
        } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
            // A real-time signal must arrive with its value or not at all.
            return -EAGAIN;
        }
    }

    // Also reached when no record could be made, for signals below SIGRTMIN and for special or
    // SI_USER sends: the bit alone goes in, and collect_signal makes up a record on dequeue.
    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up(&t->sighand->signalfd_wqh);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
    return 0;
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    return __send_signal(sig, info, p, 1);
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
    unsigned long flags;
    int ret = -ESRCH;
    // -ESRCH when the task has no sighand left to lock.
    if (lock_sighand(p, &flags)) {
        ret = __send_signal(sig, info, p, group);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    if (!valid_signal(sig))
        return -EINVAL;
    // Sent to p's private queue, not the group's.
    return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
    // priv selects a kernel record (SEND_SIG_PRIV), otherwise one naming current as sender.
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
    if (!valid_signal(sig))
        return -EINVAL;
    // Only sends from user space are checked, SEND_SIG_NOINFO or user codes; PRIV, FORCED and
    // kernel codes pass, as do sends within the own thread group.
    if (!(is_si_special(info) ? info == SEND_SIG_NOINFO : SI_FROMUSER(info)))
        return 0;
    if (t->signal == current->signal)
        return 0;

    const struct cred *cred = current->cred, *tcred = t->real_cred;
    // Any of the sender's real or effective uid matching the target's real or saved uid is enough;
    // then CAP_KILL in the target's namespace; then, for SIGCONT only, the same session or a
    // target with none.
    if (cred->euid == tcred->suid || cred->euid == tcred->uid || cred->uid == tcred->suid ||
        cred->uid == tcred->uid)
        return 0;
    if (ns_capable && ns_capable(tcred->user_ns, CAP_KILL))
        return 0;
    if (sig == SIGCONT) {
        struct pid *sid = task_session_pid(t);
        if (!sid || sid == task_session_pid(current))
            return 0;
    }
    return -EPERM;
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    rcu_read_lock();
    int ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    // Signal 0 stops after the permission check, the way kill probes whether a process exists.
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, true);
    return ret;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
    // Retries while the pid still names a task whose sighand was gone at the send.
    for (;;) {
        rcu_read_lock();
        struct task_struct *p = pid_task(pid, PIDTYPE_PID);
        int error = -ESRCH;
        if (p)
            error = group_send_sig_info(sig, info, p);
        rcu_read_unlock();
        // The task was reaped or exec'd under us: look again.
        if (likely(!p || error != -ESRCH))
            return error;
    }
}

int kill_pid(struct pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int kill_proc_info(int sig, struct siginfo *info, int pid)
{
    rcu_read_lock();
    int error = kill_pid_info(sig, info, find_vpid(pid));
    rcu_read_unlock();
    return error;
}

int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    // Success if any member took the signal, else the last error: -EPERM, 0, -EPERM gives 0, and
    // an empty group gives -ESRCH.
    bool success = false;
    int retval = -ESRCH;
    struct task_struct *p;
    hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID].node) {
        int err = group_send_sig_info(sig, info, p);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
    // tasklist_lock keeps the group's member list still during the walk.
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
    read_unlock(&tasklist_lock);
    return ret;
}

int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred)
{
    if (!valid_signal(sig))
        return -EINVAL;
    int ret = -EINVAL;
    rcu_read_lock();
    struct task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p) {
        ret = -ESRCH;
        goto out;
    }
    // Like kill_pid_info but with cred instead of current's credentials, uid match only and no
    // capability rule; the send is always group-wide and signal 0 only checks.
    if (is_si_special(info) ? info == SEND_SIG_NOINFO : SI_FROMUSER(info)) {
        const struct cred *pcred = p->real_cred;
        if (cred->euid != pcred->suid && cred->euid != pcred->uid && cred->uid != pcred->suid &&
            cred->uid != pcred->uid) {
            ret = -EPERM;
            goto out;
        }
    }
    ret = 0;
    if (sig) {
        unsigned long flags;
        if (lock_sighand(p, &flags)) {
            ret = __send_signal(sig, info, p, 1);
            unlock_task_sighand(p, &flags);
        } else {
            ret = -ESRCH;
        }
    }
out:
    rcu_read_unlock();
    return ret;
}

int do_send_specific(int tgid, int pid, int sig, struct siginfo *info)
{
    int error = -ESRCH;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    // tgid <= 0 accepts the thread whatever its group; otherwise it must belong to tgid.
    if (p && (tgid <= 0 || p->tgid == tgid)) {
        error = check_kill_permission(sig, info, p);
        // A thread that died meanwhile took the signal with it: not an error.
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, false);
            if (error == -ESRCH)
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

int force_sigsegv(int sig, struct task_struct *p)
{
    // Resetting a SIGSEGV handler first makes the forced signal take its default action rather
    // than the handler; any other sig still leads to a forced SIGSEGV.
    if (sig == SIGSEGV) {
        unsigned long flags;
        spin_lock_irqsave(&p->sighand->siglock, flags);
        p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
    force_sig(SIGSEGV, p);
    return 0;
}

// ---------------------------------------------------------------- timer records

struct sigqueue *sigqueue_alloc(void)
{
    // -1 only shows in the drop message, and the limit applies; the PREALLOC record survives
    // dequeues so send_sigqueue can reuse it.
    struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);
    if (q)
        q->flags |= SIGQUEUE_PREALLOC;
    return q;
}

void sigqueue_free(struct sigqueue *q)
{
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    spinlock_t *lock = &current->sighand->siglock;
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    // Cleared under siglock: a dequeue before this point unlinks but keeps the record, which is
    // then freed below; a dequeue after it frees the record itself.
    q->flags &= ~SIGQUEUE_PREALLOC;
    // Still queued: dequeueing frees it.
    bool queued = !list_empty(&q->list);
    spin_unlock_irqrestore(lock, flags);
    if (!queued)
        __sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    int sig = q->info.si_signo;
    unsigned long flags;
    if (!lock_sighand(t, &flags))
        return -1;
    // Returns -1 without a sighand, 1 when prepare_signal dropped the signal, 0 when it was queued
    // or counted.
    int ret = 1;
    if (prepare_signal(sig, t, false)) {
        ret = 0;
        if (unlikely(!list_empty(&q->list))) {
            // Queued already: the expiry is only counted.
            BUG_ON(q->info.si_code != SI_TIMER);
            // Three expiries before one dequeue leave a single queued record with si_overrun 2,
            // since the first queueing resets it to 0.
            q->info.si_overrun++;
        } else {
            q->info.si_overrun = 0;
            if (waitqueue_active(&t->sighand->signalfd_wqh))
                wake_up(&t->sighand->signalfd_wqh);
            struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
            list_add_tail(&q->list, &pending->list);
            sigaddset(&pending->signal, sig);
            complete_signal(sig, t, group);
        }
    }
    unlock_task_sighand(t, &flags);
    return ret;
}

// ---------------------------------------------------------------- dequeueing

int next_signal(struct sigpending *pending, const sigset_t *mask)
{
    const unsigned long *s = pending->signal.sig, *m = mask->sig;
    // The first word is handled apart so synchronous faults can win; otherwise the lowest number
    // wins: x = 0b1010 gives ctz 1 and signal 2.
    unsigned long x = s[0] & ~m[0];
    if (x) {
        // Synchronous faults first: the faulting instruction's signal is
        // handled before queued asynchronous ones.
        if (x & SYNCHRONOUS_MASK)
            x &= SYNCHRONOUS_MASK;
        return __builtin_ctzl(x) + 1;
    }
    for (int i = 1; i < _NSIG_WORDS; i++) {
        x = s[i] & ~m[i];
        // Word i, bit b is signal b + 1 + i * _NSIG_BPW; with 64-bit words, word 1 bit 0 is signal
        // 65.
        if (x)
            return __builtin_ctzl(x) + 1 + i * _NSIG_BPW;
    }
    return 0;
}

int dequeue_signal(struct task_struct *tsk, const sigset_t *mask, siginfo_t *info)
    __no_thread_safety_analysis
{
    // Private queue first, then the shared one; the caller holds siglock, which is let go and
    // retaken around a timer re-arm.
    int signr = __dequeue_signal(&tsk->pending, mask, info);
    if (!signr) {
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
        // A periodic real interval timer re-arms when its SIGALRM is taken.
        if (unlikely(signr == SIGALRM)) {
            if (itimer_real_dequeued)
                itimer_real_dequeued(tsk->signal);
            else
                call_missing("itimer_real_dequeued: the real interval timer");
        }
    }
    // Recomputed whether or not anything was taken, so a drained queue clears the flag.
    recalc_sigpending();
    if (!signr)
        return 0;
    // Marks that a stop signal really was taken; SIGCONT clears it through
    // task_clear_jobctl_pending, so a SIGCONT arriving before do_signal_stop runs keeps the group
    // stop from starting.
    if (unlikely(sig_kernel_stop(signr)))
        current->jobctl |= JOB_STOP_DEQUEUED;
    // A timer record with si_sys_private set asks for its timer to be re-armed.
    if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
        // Timer locks come before siglock; interrupts stay off in the gap.
        spin_unlock(&tsk->sighand->siglock);
        if (do_schedule_next_timer)
            do_schedule_next_timer(info);
        else
            call_missing("do_schedule_next_timer");
        spin_lock(&tsk->sighand->siglock);
    }
    return signr;
}

void flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    // Quick exit when none of mask is pending; otherwise the bits are cleared and every record of
    // a masked signal freed.
    if (sigisemptyset(&m))
        return;
    sigandnsets(&s->signal, &s->signal, mask);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
}

void flush_sigqueue(struct sigpending *queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void flush_signals(struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    clear_tsk_sigpending(t);
    flush_sigqueue(&t->pending);
    // Also clears TIF_SIGPENDING, so the task forgets everything pending for it and its group.
    flush_sigqueue(&t->signal->shared_pending);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

static void __flush_itimer_signals(struct sigpending *pending)
{
    sigset_t signal, retain;
    signal = pending->signal;
    sigemptyset(&retain);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        // Timer records are freed and their signal's bit dropped; any other record puts the bit
        // back, and a bit pending with no record is kept. A signal with one timer and one kill
        // record stays pending.
        if (likely(q->info.si_code != SI_TIMER)) {
            sigaddset(&retain, sig);
        } else {
            sigdelset(&signal, sig);
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    __flush_itimer_signals(&tsk->pending);
    __flush_itimer_signals(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
    // Every handler becomes SIG_IGN and both queues are flushed.
    for (int i = 0; i < _NSIG; ++i)
        t->sighand->action[i].sa.sa_handler = SIG_IGN;
    flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
    struct k_sigaction *ka = &t->sighand->action[0];
    for (int i = _NSIG; i != 0; i--, ka++) {
        // Caught signals go back to default; ignored ones stay ignored unless force_default. Flags
        // and masks are cleared for all.
        if (force_default || ka->sa.sa_handler != SIG_IGN)
            ka->sa.sa_handler = SIG_DFL;
        ka->sa.sa_flags = 0;
        sigemptyset(&ka->sa.sa_mask);
    }
}

void kernel_sigaction(int sig, __sighandler_t action)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa.sa_handler = action;
    // Pending instances are dropped from the shared queue and current's own, not from other
    // threads' queues.
    if (action == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &current->signal->shared_pending);
        flush_sigqueue_mask(&mask, &current->pending);
        recalc_sigpending();
    }
    spin_unlock_irq(&current->sighand->siglock);
}

} // extern "C"

// ---------------------------------------------------------------- job control

extern "C" {

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~(JOB_PENDING_MASK | JOB_STOP_CONSUME | JOB_STOP_SIGMASK | JOB_TRAPPING));
    BUG_ON((mask & JOB_TRAPPING) && !(mask & JOB_PENDING_MASK));
    // Refused (false) for a dying task: SIGKILL pending with the flag up, or PF_EXITING.
    // JOB_TRAPPING is accepted only together with a pending bit.
    if (unlikely((__fatal_signal_pending(task) && task_sigpending(task)) || (task->flags & PF_EXITING)))
        return false;
    // A new stop signal number replaces the old one rather than mixing bits.
    if (mask & JOB_STOP_SIGMASK)
        task->jobctl &= ~JOB_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
    if (unlikely(task->jobctl & JOB_TRAPPING)) {
        task->jobctl &= ~JOB_TRAPPING;
        // The barrier makes the clear visible before __wake_up_bit's lock-free test for waiters,
        // as that function requires.
        smp_mb();
        wake_up_bit(&task->jobctl, JOB_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~JOB_PENDING_MASK);
    // Clearing STOP_PENDING also drops CONSUME and DEQUEUED; with no pending bit left the trapping
    // phase is over too.
    if (mask & JOB_STOP_PENDING)
        mask |= JOB_STOP_CONSUME | JOB_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOB_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

void ptrace_trap_notify(struct task_struct *t)
{
    WARN_ON_ONCE(!task_ptrace_seized(t));
    assert_spin_locked(&t->sighand->siglock);
    task_set_jobctl_pending(t, JOB_TRAP_NOTIFY);
    // A task in JOB_LISTENING sleeps in STATE_TRACED, so that state is added to the wake-up.
    signal_wake_up_state(t, (t->jobctl & JOB_LISTENING) ? STATE_TRACED : 0);
}

bool task_participate_group_stop(struct task_struct *task)
{
    struct signal_struct *sig = task->signal;
    // Returns true only for the thread whose consumed share brings the count to zero while the
    // group is not yet marked stopped; the caller then tells the parent. With a count of 3 the
    // third consuming thread gets true; a thread without CONSUME counts nothing.
    bool consume = task->jobctl & JOB_STOP_CONSUME;

    WARN_ON_ONCE(!(task->jobctl & JOB_STOP_PENDING));
    task_clear_jobctl_pending(task, JOB_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last thread to stop marks the group stopped and reports it.
    if (!sig->group_stop_count && !(sig->flags & SIGF_STOP_STOPPED)) {
        WARN_ON(sig->flags & (SIGF_GROUP_EXIT | SIGF_GROUP_COREDUMP));
        sig->flags = (sig->flags & ~SIGF_STOP_MASK) | SIGF_STOP_STOPPED;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- parent reports

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
    struct task_struct *parent;
    // For the tracer the task reports itself to its parent; otherwise the group leader reports to
    // its real parent.
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }

    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
    info.si_uid = munged_uid(tsk->real_cred->uid);
    rcu_read_unlock();
    info.si_utime = (int)ticks_of(tsk->utime);
    info.si_stime = (int)ticks_of(tsk->stime);
    info.si_code = why;
    // si_status is SIGCONT when continued, the low seven bits of group_exit_code when stopped, and
    // of the task's exit_code when trapped.
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }

    struct sighand_struct *sighand = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&sighand->siglock, flags);
    // SIGCHLD goes out unless ignored or SA_NOCLDSTOP is set, but the parent's waiters are woken
    // in every case.
    if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
        !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
        __group_send_sig_info(SIGCHLD, &info, parent);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
    // Returns true when the child is to be reaped at once because nobody will wait for it.
    BUG_ON(sig == -1);
    BUG_ON(task_is_stopped_or_traced(tsk));
    BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

    // A parent that has executed a new program only knows SIGCHLD.
    if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
        sig = SIGCHLD;

    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
    info.si_uid = munged_uid(tsk->real_cred->uid);
    rcu_read_unlock();
    info.si_utime = (int)ticks_of(tsk->utime + tsk->signal->utime);
    info.si_stime = (int)ticks_of(tsk->stime + tsk->signal->stime);
    info.si_status = tsk->exit_code & 0x7f;
    // exit_code layout: bit 0x80 a core dump, low seven bits the killing signal, otherwise the
    // exit status from bit 8; 0x0300 gives CLD_EXITED status 3, 0x0089 gives CLD_DUMPED status 9.
    if (tsk->exit_code & 0x80)
        info.si_code = CLD_DUMPED;
    else if (tsk->exit_code & 0x7f)
        info.si_code = CLD_KILLED;
    else {
        info.si_code = CLD_EXITED;
        info.si_status = tsk->exit_code >> 8;
    }

    bool autoreap = false;
    struct sighand_struct *psig = tsk->parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psig->siglock, flags);
    // Only for an untraced child and SIGCHLD.
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
         (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
        // Nobody will wait for it; with SIG_IGN nobody hears of it either.
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
            sig = 0;
    }
    // sig 0, set just above, sends nothing; the wake-up still happens.
    if (valid_signal(sig) && sig)
        __group_send_sig_info(sig, &info, tsk->parent);
    __wake_up_parent(tsk, tsk->parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

} // extern "C"

namespace {

bool may_ptrace_stop(void)
{
    if (!likely(current->ptrace))
        return false;
    // A tracer sharing the address space being dumped would wait for us.
    return true;
}

void sleep_stopped(void)
{
    // PF_FREEZER_SKIP is set only for the length of the sleep; without schedule this returns at
    // once.
    current->flags |= PF_FREEZER_SKIP;
    if (schedule)
        schedule();
    current->flags &= ~PF_FREEZER_SKIP;
}

void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info) __no_thread_safety_analysis
{
    // Caller holds siglock with interrupts off; it is dropped for the report and the sleep and
    // held again on return, and last_siginfo points at info only for the length of the stop.
    bool gstop_done = false;

    // Set while still holding siglock, so a wake-up between the unlock below and the sleep is not
    // lost.
    set_current_state(TASK_TRACED);
    current->last_siginfo = info;
    current->exit_code = exit_code;

    // A group stop seen through the tracer counts this thread's share like a normal stop.
    if (why == CLD_STOPPED && (current->jobctl & JOB_STOP_PENDING))
        gstop_done = task_participate_group_stop(current);

    task_clear_jobctl_pending(current, JOB_TRAP_STOP);
    if (info && info->si_code >> 8 == (SIGTRAP | 0x80))
        task_clear_jobctl_pending(current, JOB_TRAP_NOTIFY);
    task_clear_jobctl_trapping(current);

    spin_unlock_irq(&current->sighand->siglock);
    read_lock(&tasklist_lock);
    // Traced: tell the tracer, and the real parent too when this completed the group stop and the
    // two are different processes, then sleep. Otherwise back to running, zeroing exit_code when
    // clear_code asks.
    if (may_ptrace_stop()) {
        do_notify_parent_cldstop(current, true, why);
        if (gstop_done && current->parent->signal != current->real_parent->signal)
            do_notify_parent_cldstop(current, false, why);
        read_unlock(&tasklist_lock);
        sleep_stopped();
    } else {
        if (gstop_done)
            do_notify_parent_cldstop(current, false, why);
        __set_current_state(STATE_RUNNING);
        if (clear_code)
            current->exit_code = 0;
        read_unlock(&tasklist_lock);
    }

    spin_lock_irq(&current->sighand->siglock);
    current->last_siginfo = nullptr;
    current->jobctl &= ~JOB_LISTENING;
    // The result is discarded: the flag may be raised here but is not cleared.
    recalc_sigpending_tsk(current);
}

void ptrace_do_notify(int signr, int exit_code, int why) __no_thread_safety_analysis
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signr;
    info.si_code = exit_code;
    // The record the tracer reads through last_siginfo carries exit_code as its code; clear_code 1
    // zeroes exit_code if nobody traces the task.
    info.si_pid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current));
    info.si_uid = munged_uid(current->cred->uid);
    ptrace_stop(exit_code, why, 1, &info);
}

// Called with siglock held; true when the task stopped and was resumed
// (siglock released), false when it did not stop (siglock still held).
bool do_signal_stop(int signr) __no_thread_safety_analysis
{
    struct signal_struct *sig = current->signal;

    // The first thread to stop sets up the group stop: it needs a dequeued stop signal and no
    // group exit, records the signal unless the group is already stopped, and gives each thread
    // not stopped or traced a share, waking or trap-notifying it. Four threads, one already
    // stopped: count 3.
    if (!(current->jobctl & JOB_STOP_PENDING)) {
        unsigned long gstop = JOB_STOP_PENDING | JOB_STOP_CONSUME;
        WARN_ON_ONCE(signr & ~JOB_STOP_SIGMASK);
        if (!likely(current->jobctl & JOB_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
            return false;
        if (!(sig->flags & SIGF_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(current, signr | gstop))
            sig->group_stop_count++;
        for (struct task_struct *t = next_thread_of(current); t != current; t = next_thread_of(t)) {
            if (!task_is_stopped_or_traced(t) && task_set_jobctl_pending(t, signr | gstop)) {
                sig->group_stop_count++;
                if (likely(!task_ptrace_seized(t)))
                    signal_wake_up_state(t, 0);
                else
                    ptrace_trap_notify(t);
            }
        }
    }

    // Untraced: take its own share, go STOPPED, drop siglock, tell the parent if last, and sleep.
    // Traced: only a trap stop is set pending, and false returns with siglock held.
    if (likely(!current->ptrace)) {
        bool notify = task_participate_group_stop(current);
        __set_current_state(TASK_STOPPED);
        spin_unlock_irq(&current->sighand->siglock);
        if (notify) {
            read_lock(&tasklist_lock);
            do_notify_parent_cldstop(current, false, CLD_STOPPED);
            read_unlock(&tasklist_lock);
        }
        sleep_stopped();
        return true;
    }
    task_set_jobctl_pending(current, JOB_TRAP_STOP);
    return false;
}

void do_jobctl_trap(void) __no_thread_safety_analysis
{
    struct signal_struct *signal = current->signal;
    int signr = current->jobctl & JOB_STOP_SIGMASK;
    if (task_ptrace_seized(current)) {
        // A seized task with no group stop in effect reports the event as SIGTRAP; otherwise with
        // the stop signal.
        if (!signal->group_stop_count && !(signal->flags & SIGF_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (128 << 8), CLD_STOPPED);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
        // A non-seized traced stop reports the stop signal and clears exit_code afterwards, so
        // nothing is delivered from it.
        current->exit_code = 0;
    }
}

int ptrace_signal(int signr, siginfo_t *info) __no_thread_safety_analysis
{
    // JOB_STOP_DEQUEUED is set so a stop signal the tracer passes on can still start a group stop.
    current->jobctl |= JOB_STOP_DEQUEUED;
    ptrace_stop(signr, CLD_TRAPPED, 0, info);

    signr = current->exit_code;
    // exit_code on resume is what the tracer chose: 0 cancels the signal.
    if (signr == 0)
        return signr;
    current->exit_code = 0;

    // The tracer changed the signal: it is the sender now.
    if (signr != info->si_signo) {
        memset(info, 0, sizeof(*info));
        info->si_signo = signr;
        info->si_errno = 0;
        info->si_code = SI_USER;
        rcu_read_lock();
        info->si_pid = task_tgid_in(current->parent, current);
        info->si_uid = munged_uid(current->parent->real_cred->uid);
        rcu_read_unlock();
    }
    // A signal the task now blocks is queued back privately, and 0 makes get_signal keep looking.
    if (sigismember(&current->blocked, signr)) {
        __send_signal(signr, info, current, 0);
        signr = 0;
    }
    return signr;
}

} // namespace

extern "C" {

void ptrace_notify(int exit_code)
{
    // The low seven bits must be SIGTRAP and nothing above 16 bits may be set.
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    // Pending task works run before the stop, with siglock not yet held.
    if (unlikely(current->task_works))
        task_work_run();
    spin_lock_irq(&current->sighand->siglock);
    ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
    spin_unlock_irq(&current->sighand->siglock);
}

bool get_signal(struct ksignal *ksig) __no_thread_safety_analysis
{
    // Returns true with ksig filled when a handler must be set up, false when nothing is left to
    // deliver; a fatal default action does not return.
    struct sighand_struct *sighand = current->sighand;
    struct signal_struct *signal = current->signal;
    int signr;

    if (unlikely(current->task_works))
        task_work_run();

relock:
    // Every path that lets go of siglock comes back here, since anything may have changed
    // meanwhile.
    spin_lock_irq(&sighand->siglock);
    // A stop or continue of the group that nobody reported yet: the first
    // thread through here tells the parent.
    if (unlikely(signal->flags & (SIGF_CLD_STOPPED | SIGF_CLD_CONTINUED))) {
        int why = (signal->flags & SIGF_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        // Cleared under the lock, so only one thread makes the report; the leader's tracer hears
        // it too when that is a different process.
        signal->flags &= ~(SIGF_CLD_STOPPED | SIGF_CLD_CONTINUED);
        spin_unlock_irq(&sighand->siglock);

        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        struct task_struct *leader = current->group_leader;
        if (leader->ptrace && leader->parent->signal != leader->real_parent->signal)
            do_notify_parent_cldstop(leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        struct k_sigaction *ka;

        // true means the thread stopped, was resumed and no longer holds the lock.
        if (unlikely(current->jobctl & JOB_STOP_PENDING) && do_signal_stop(0))
            goto relock;

        if (unlikely(current->jobctl & JOB_TRAP_MASK)) {
            do_jobctl_trap();
            // do_jobctl_trap returns with siglock held; it is dropped so relock takes it afresh.
            spin_unlock_irq(&sighand->siglock);
            goto relock;
        }

        signr = dequeue_signal(current, &current->blocked, &ksig->info);
        if (!signr)
            break;

        // SIGKILL goes past the tracer.
        if (unlikely(current->ptrace) && signr != SIGKILL) {
            signr = ptrace_signal(signr, &ksig->info);
            if (!signr)
                continue;
        }

        ka = &sighand->action[signr - 1];
        if (ka->sa.sa_handler == SIG_IGN)
            continue;
        if (ka->sa.sa_handler != SIG_DFL) {
            // The action is copied before SA_RESETHAND resets it, so this delivery still uses the
            // handler once.
            ksig->ka = *ka;
            if (ka->sa.sa_flags & SA_RESETHAND)
                ka->sa.sa_handler = SIG_DFL;
            break;
        }

        if (sig_kernel_ignore(signr))
            continue;
        // The init process takes only what it cannot refuse.
        if (unlikely(signal->flags & SIGF_UNKILLABLE) && !sig_kernel_only(signr))
            continue;

        if (sig_kernel_stop(signr)) {
            // Stop signals other than SIGSTOP test the orphan state with siglock dropped; a stop
            // of an orphaned group is discarded.
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                // A stop of an orphaned group would never be undone.
                if (is_current_pgrp_orphaned && is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            // false means no stop was started or a trap is due instead; the loop goes on with
            // siglock held.
            if (likely(do_signal_stop(ksig->info.si_signo)))
                goto relock;
            continue;
        }

        spin_unlock_irq(&sighand->siglock);
        // What remains is a fatal default: PF_SIGNALED, a core dump for dumping signals, then the
        // whole group exits with the signal number as code, falling back to do_exit when
        // do_group_exit is absent.
        current->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals) {
                printk(KERN_INFO "potentially unexpected fatal signal %d.\n", ksig->info.si_signo);
                if (show_regs && current_thread_info()->regs)
                    show_regs(current_thread_info()->regs);
            }
            if (do_coredump)
                do_coredump(&ksig->info);
            else
                call_missing("do_coredump");
        }
        if (do_group_exit)
            do_group_exit(ksig->info.si_signo);
        call_missing("do_group_exit");
        do_exit(ksig->info.si_signo);
    }
    spin_unlock_irq(&sighand->siglock);

    // signr is 0 when the loop ended on an empty queue.
    ksig->sig = signr;
    return ksig->sig > 0;
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    // A frame that could not be set up ends in a forced SIGSEGV.
    if (failed) {
        force_sigsegv(ksig->sig, current);
        return;
    }
    // The mask sigsuspend saved now lives in the frame.
    clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
    sigset_t blocked;
    // blocked becomes the old mask plus the action's sa_mask and, unless SA_NODEFER, sig itself:
    // {} with sa_mask {SIGUSR2} for SIGUSR1 gives {SIGUSR1, SIGUSR2}.
    sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
    if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    set_current_blocked(&blocked);
    // When stepping, a SIGTRAP stop is reported after the new mask is in place.
    if (stepping)
        ptrace_notify(SIGTRAP);
}

static void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
    sigset_t retarget;
    // Only the shared signals of which that are actually pending need a new thread.
    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    for (struct task_struct *t = next_thread_of(tsk); t != tsk; t = next_thread_of(t)) {
        if (t->flags & PF_EXITING)
            continue;
        if (!has_pending_signals(&retarget, &t->blocked))
            continue;
        // A thread that takes some of them leaves in the set only the signals it blocks: which {A,
        // B} and a thread blocking only B leaves {B}. The walk ends once every signal is placed.
        sigandsets(&retarget, &retarget, &t->blocked);
        // Woken only if its flag is not already up, since a flagged thread will look anyway.
        if (!task_sigpending(t))
            signal_wake_up_state(t, 0);
        if (sigisemptyset(&retarget))
            break;
    }
}

void exit_signals(struct task_struct *tsk)
{
    // The thread-group change lock of the control groups goes around this
    // once they are in the image.
    if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
        // A lone thread or an exiting group needs no handover, only PF_EXITING.
        tsk->flags |= PF_EXITING;
        return;
    }

    bool group_stop = false;
    spin_lock_irq(&tsk->sighand->siglock);
    // Set first, so wants_signal and retarget_shared_pending skip this thread from now on.
    tsk->flags |= PF_EXITING;
    if (task_sigpending(tsk)) {
        sigset_t unblocked;
        // All signals minus the ones this thread blocks: the shared signals it could otherwise
        // have taken.
        siginitsetinv(&unblocked, 0);
        sigandnsets(&unblocked, &unblocked, &tsk->blocked);
        retarget_shared_pending(tsk, &unblocked);
        // A pending group stop could not complete without this thread, so its share is counted as
        // stopped; the parent is told after the unlock if that was the last share.
        if (unlikely(tsk->jobctl & JOB_STOP_PENDING) && task_participate_group_stop(tsk))
            group_stop = true;
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    if (unlikely(group_stop)) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
}

} // extern "C"

// ---------------------------------------------------------------- masks and calls

namespace {

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset) __no_thread_safety_analysis
{
    // Caller holds siglock. Shared signals the new mask blocks but the old one did not are handed
    // to a thread that can take them before the mask changes.
    if (task_sigpending(tsk) && !thread_group_empty(tsk)) {
        sigset_t newblocked;
        // Shared signals this thread now refuses go to one that takes them.
        sigandnsets(&newblocked, newset, &current->blocked);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
}

inline bool copy_sigset_from_user(sigset_t *to, const void __user *from)
{
    // copy_from_user returns the bytes left uncopied; zero is success.
    return copy_from_user(to, from, sizeof(*to)) == 0;
}

// The user's sp where the call was made: the alternate-stack tests use it.
inline unsigned long current_user_sp(void)
{
    return task_pt_regs(current)->regs[29];
}

inline bool on_altstack(unsigned long sp)
{
    return sas_ss_flags_on_stack(current->altstack_base, current->altstack_size, current->altstack_flags, sp);
}

inline int sas_ss_flags(unsigned long sp)
{
    // SS_DISABLE when no alternate stack is set, SS_ONSTACK while sp lies on it.
    if (!current->altstack_size)
        return SS_DISABLE;
    return on_altstack(sp) ? SS_ONSTACK : 0;
}

void prepare_kill_siginfo(int sig, siginfo_t *info)
{
    // The record kill sends: SI_USER with current's tgid and uid as current sees them.
    memset(info, 0, sizeof(*info));
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = SI_USER;
    info->si_pid = task_tgid_in(current, current);
    info->si_uid = munged_uid(current->cred->uid);
}

int kill_something_info(int sig, siginfo_t *info, int pid)
{
    // pid > 0 is one process; 0 the caller's process group; -1 every process with a pid above 1 in
    // the caller's namespace except the caller's own; below -1 the group -pid.
    if (pid > 0) {
        rcu_read_lock();
        int ret = kill_pid_info(sig, info, find_vpid(pid));
        rcu_read_unlock();
        return ret;
    }
    // The walks of a group or of everything keep the lists still.
    read_lock(&tasklist_lock);
    int ret;
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp_pid(current));
    } else {
        int retval = 0, count = 0;
        struct task_struct *p;
        for_each_process(p) {
            if (task_pid_vnr_of(p) > 1 && !same_thread_group_of(p, current)) {
                int err = group_send_sig_info(sig, info, p);
                ++count;
                if (err != -EPERM)
                    retval = err;
            }
        }
        // -ESRCH when nobody was tried; otherwise the last error other than -EPERM, or 0: 0,
        // -ESRCH, -EPERM gives -ESRCH.
        ret = count ? retval : -ESRCH;
    }
    read_unlock(&tasklist_lock);
    return ret;
}

long do_rt_sigqueueinfo(int pid, int sig, siginfo_t *info)
{
    // Nobody forges kernel or kill information for another process.
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr_of(current) != pid)
        return -EPERM;
    // si_signo is overwritten with sig; the rest of info is passed on as given.
    info->si_signo = sig;
    return kill_proc_info(sig, info, pid);
}

long do_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo_t *info)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr_of(current) != pid)
        return -EPERM;
    info->si_signo = sig;
    return do_send_specific(tgid, pid, sig, info);
}

long do_tkill(int tgid, int pid, int sig)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    // SI_TKILL marks a send aimed at one thread; tgid 0 accepts it in any group.
    info.si_code = SI_TKILL;
    info.si_pid = task_tgid_in(current, current);
    info.si_uid = munged_uid(current->cred->uid);
    return do_send_specific(tgid, pid, sig, &info);
}

int do_sigpending(void *set, unsigned long sigsetsize)
{
    // A smaller sigsetsize copies just that many leading bytes; a larger one is -EINVAL.
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    sigset_t pending;
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
    spin_unlock_irq(&current->sighand->siglock);
    // Reports the signals that are both pending, privately or group-wide, and blocked.
    sigandsets(&pending, &current->blocked, &pending);
    if (copy_to_user(set, &pending, sigsetsize))
        return -EFAULT;
    return 0;
}

long sigsuspend(sigset_t *set)
{
    // Returns only with a signal pending, or at once without schedule, and with
    // TIF_RESTORE_SIGMASK set asking for saved_sigmask to be put back.
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    while (!signal_pending(current)) {
        __set_current_state(STATE_INTERRUPTIBLE);
        if (schedule)
            schedule();
        else
            break;
    }
    __set_current_state(STATE_RUNNING);
    WARN_ON(!signal_pending(current));
    set_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
    return -ERESTARTNOHAND;
}

int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec64 *ts)
    __no_thread_safety_analysis
{
    struct task_struct *tsk = current;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (ts) {
        if (!timespec64_valid(ts))
            return -EINVAL;
        timeout = timeout_jiffies(ts);
    }

    // The dequeue mask is the complement of which after SIGKILL and SIGSTOP leave it, so those two
    // are never taken here: which {SIGUSR1} masks everything but SIGUSR1.
    sigset_t mask = *which;
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&mask);

    spin_lock_irq(&tsk->sighand->siglock);
    int sig = dequeue_signal(tsk, &mask, info);
    // A zero timeout polls once and returns -EAGAIN if nothing was there.
    if (!sig && timeout) {
        // Waiting ignores the blocked mask for the set waited for.
        tsk->real_blocked = tsk->blocked;
        // Clearing the waited-for signals from blocked lets them wake the sleep; real_blocked
        // keeps the old mask, so complete_signal does not turn a default-fatal one into a group
        // kill.
        sigandsets(&tsk->blocked, &tsk->blocked, &mask);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);

        __set_current_state(STATE_INTERRUPTIBLE);
        if (schedule_timeout)
            timeout = schedule_timeout(timeout);
        else
            call_missing("schedule_timeout");
        __set_current_state(STATE_RUNNING);

        spin_lock_irq(&tsk->sighand->siglock);
        // Restored through __set_task_blocked so shared signals this thread blocks again are
        // handed on.
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &mask, info);
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    if (sig)
        return sig;
    // Time left means something else woke the task: -EINTR; expired means -EAGAIN. Without
    // schedule_timeout the timeout does not shrink, giving -EINTR.
    return timeout ? -EINTR : -EAGAIN;
}

} // namespace

extern "C" {

void __set_current_blocked(const sigset_t *newset)
{
    struct task_struct *tsk = current;
    // An unchanged mask skips the lock and the recalculation.
    if (sigequalsets(&tsk->blocked, newset))
        return;
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, newset);
    spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
    // Strips SIGKILL and SIGSTOP from the caller's own set before installing it.
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    struct task_struct *tsk = current;
    sigset_t newset;
    // oldset is written even when how turns out invalid; the mask then stays as it was and -EINVAL
    // is returned.
    if (oldset)
        *oldset = tsk->blocked;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact)
{
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
    struct task_struct *p = current, *t;
    // Out-of-range signals, and setting an action for a sig_kernel_only signal, fail with -EINVAL;
    // reading such an action is allowed.
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;

    struct k_sigaction *k = &p->sighand->action[sig - 1];
    spin_lock_irq(&p->sighand->siglock);
    if (oact)
        *oact = *k;
    sigaction_compat_abi(act, oact);
    if (act) {
        // SIGKILL and SIGSTOP are removed from the handler's mask before it is stored.
        sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        *k = *act;
        // An ignored signal is dropped from every queue, blocked or not.
        if (sig_handler_ignored(k->sa.sa_handler, sig)) {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask(&mask, &p->signal->shared_pending);
            for_each_thread(p, t)
                flush_sigqueue_mask(&mask, &t->pending);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
}

int copy_siginfo_to_user(siginfo_t __user *to, const siginfo_t *from)
{
    if (!access_ok(to, sizeof(siginfo_t)))
        return -EFAULT;
    // User-made codes go back whole, as they came.
    if (from->si_code < 0)
        return copy_to_user(to, from, sizeof(siginfo_t)) ? -EFAULT : 0;

    // Only the fields of the code's class leave the kernel: padding and the
    // timer's private word never do.
    siginfo_t out;
    memset(&out, 0, sizeof(out));
    out.si_signo = from->si_signo;
    out.si_errno = from->si_errno;
    out.si_code = (short)from->si_code;
    // len bytes are copied from the start of a zeroed record, so only the header and the fields
    // set for the class leave; a timer code sends 24, a child code 32.
    size_t len = 12;
    switch (from->si_code & __SI_MASK) {
    case __SI_TIMER:
        out.si_tid = from->si_tid;
        out.si_overrun = from->si_overrun;
        out.si_ptr = from->si_ptr;
        len = 24;
        break;
    case __SI_POLL:
        out.si_band = from->si_band;
        out.si_fd = from->si_fd;
        len = 20;
        break;
    case __SI_FAULT:
        out.si_addr = from->si_addr;
        len = 16;
        if (from->si_signo == SIGBUS &&
            (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO)) {
            out.si_addr_lsb = from->si_addr_lsb;
            len = 18;
        }
        if (from->si_signo == SIGSEGV && from->si_code == SEGV_BNDERR) {
            out.si_lower = from->si_lower;
            out.si_upper = from->si_upper;
            len = 28;
        }
        if (from->si_signo == SIGSEGV && from->si_code == SEGV_PKUERR) {
            out.si_pkey = from->si_pkey;
            len = 24;
        }
        break;
    case __SI_CHLD:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        out.si_status = from->si_status;
        out.si_utime = from->si_utime;
        out.si_stime = from->si_stime;
        len = 32;
        break;
    case __SI_RT:
    case __SI_MESGQ:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        out.si_ptr = from->si_ptr;
        len = 24;
        break;
    case __SI_SYS:
        out.si_call_addr = from->si_call_addr;
        out.si_syscall = from->si_syscall;
        out.si_arch = from->si_arch;
        len = 24;
        break;
    default:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        len = 20;
        break;
    }
    return copy_to_user(to, &out, len) ? -EFAULT : 0;
}

int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp)
{
    struct task_struct *t = current;
    stack_t oss;
    oss.ss_sp = (void __user *)t->altstack_base;
    oss.ss_size = t->altstack_size;
    // The old settings are captured before any change, with the SS_ONSTACK or SS_DISABLE state for
    // sp added.
    oss.ss_flags = (int)((t->altstack_flags & SS_FLAG_BITS) | (unsigned int)sas_ss_flags(sp));

    if (uss) {
        stack_t ss;
        if (copy_from_user(&ss, uss, sizeof(ss)))
            return -EFAULT;
        // No change is allowed while running on the alternate stack.
        if (on_altstack(sp))
            return -EPERM;
        // Besides the flag bits, the mode must be SS_DISABLE, SS_ONSTACK or 0; disabling zeroes
        // base and size, anything else needs at least MINSIGSTKSZ bytes or fails with -ENOMEM.
        unsigned int ss_mode = (unsigned int)ss.ss_flags & ~SS_FLAG_BITS;
        if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0)
            return -EINVAL;
        if (ss_mode == SS_DISABLE) {
            ss.ss_size = 0;
            ss.ss_sp = nullptr;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        t->altstack_base = (unsigned long)ss.ss_sp;
        t->altstack_size = ss.ss_size;
        t->altstack_flags = (unsigned int)ss.ss_flags;
    }
    if (uoss && copy_to_user(uoss, &oss, sizeof(oss)))
        return -EFAULT;
    return 0;
}

int restore_altstack(const stack_t __user *uss)
{
    int err = do_sigaltstack(uss, nullptr, current_user_sp());
    // Only a fault matters on the way out of a handler.
    return err == -EFAULT ? err : 0;
}

int __save_altstack(stack_t __user *uss, unsigned long sp)
{
    struct task_struct *t = current;
    stack_t ss;
    ss.ss_sp = (void __user *)t->altstack_base;
    ss.ss_flags = (int)t->altstack_flags;
    ss.ss_size = t->altstack_size;
    int err = copy_to_user(uss, &ss, sizeof(ss)) ? -EFAULT : 0;
    // SS_AUTODISARM disables the alternate stack for the handler's run even if the copy failed.
    if (t->altstack_flags & SS_AUTODISARM) {
        t->altstack_base = 0;
        t->altstack_size = 0;
        t->altstack_flags = SS_DISABLE;
    }
    return err;
}

long do_no_restart_syscall(struct restart_block *param)
{
    // Restart function for a call that is not to be continued: -EINTR.
    return -EINTR;
}

const char *arch_vma_name(void *vma)
{
    return nullptr;
}

// ---- the system calls

long sys_restart_syscall(void)
{
    struct restart_block *restart = &current->restart_block;
    // A task that was never interrupted by a restartable call has nothing
    // to continue.
    return restart->fn ? restart->fn(restart) : do_no_restart_syscall(restart);
}

long SyS_kill(int pid, int sig)
{
    siginfo_t info;
    prepare_kill_siginfo(sig, &info);
    return kill_something_info(sig, &info, pid);
}

long SyS_tkill(int pid, int sig)
{
    // No group check: tgid 0 is passed on.
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

long SyS_rt_sigqueueinfo(int pid, int sig, siginfo_t __user *uinfo)
{
    siginfo_t info;
    if (copy_from_user(&info, uinfo, sizeof(info)))
        return -EFAULT;
    return do_rt_sigqueueinfo(pid, sig, &info);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo_t __user *uinfo)
{
    siginfo_t info;
    if (copy_from_user(&info, uinfo, sizeof(info)))
        return -EFAULT;
    return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    // The old mask is taken before the change and written out after it.
    sigset_t old_set = current->blocked, new_set;
    if (nset) {
        if (!copy_sigset_from_user(&new_set, nset))
            return -EFAULT;
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        int error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

long SyS_rt_sigpending(sigset_t __user *uset, size_t sigsetsize)
{
    return do_sigpending(uset, sigsetsize);
}

long sys_sigpending(unsigned long __user *set)
{
    return do_sigpending(set, sizeof(*set));
}

long sys_sigprocmask(int how, unsigned long __user *nset, unsigned long __user *oset)
{
    // Single-word interface: only the first word of the mask is read or changed.
    unsigned long old_set = current->blocked.sig[0];
    if (nset) {
        unsigned long new_set;
        if (copy_from_user(&new_set, nset, sizeof(*nset)))
            return -EFAULT;
        sigset_t new_blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            sigaddsetmask(&new_blocked, new_set);
            break;
        case SIG_UNBLOCK:
            sigdelsetmask(&new_blocked, new_set);
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = new_set;
            break;
        default:
            return -EINVAL;
        }
        set_current_blocked(&new_blocked);
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(*oset)))
        return -EFAULT;
    return 0;
}

long sys_rt_sigaction(int sig, const struct sigaction __user *act, struct sigaction __user *oact,
                      size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    struct k_sigaction new_sa, old_sa;
    // Only the sa part moves between user and kernel.
    if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
        return -EFAULT;
    return ret;
}

long sys_sgetmask(void)
{
    return (long)current->blocked.sig[0];
}

long sys_ssetmask(int newmask)
{
    int old = (int)current->blocked.sig[0];
    sigset_t newset;
    // siginitset clears every word but the first, so the whole mask is replaced; the old first
    // word comes back truncated to int.
    siginitset(&newset, (unsigned long)newmask);
    set_current_blocked(&newset);
    return old;
}

long sys_pause(void)
{
    // Sleeps until a signal is pending, or returns at once without schedule.
    while (!signal_pending(current)) {
        __set_current_state(STATE_INTERRUPTIBLE);
        if (schedule)
            schedule();
        else
            break;
    }
    __set_current_state(STATE_RUNNING);
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t newset;
    if (!copy_sigset_from_user(&newset, unewset))
        return -EFAULT;
    return sigsuspend(&newset);
}

long SyS_rt_sigtimedwait(const sigset_t __user *uthese, siginfo_t __user *uinfo,
                         const struct timespec __user *uts, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    if (!copy_sigset_from_user(&these, uthese))
        return -EFAULT;
    struct timespec64 ts;
    if (uts) {
        struct timespec t32;
        if (copy_from_user(&t32, uts, sizeof(t32)))
            return -EFAULT;
        // The user's timespec is widened field by field into the 64-bit form.
        ts.tv_sec = t32.tv_sec;
        ts.tv_nsec = t32.tv_nsec;
    }
    siginfo_t info;
    int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    // The signal is taken even when its record cannot be stored.
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss)
{
    // sp is the user stack pointer at the call, which decides SS_ONSTACK and the -EPERM case.
    return do_sigaltstack(uss, uoss, current_user_sp());
}

} // extern "C"
