// Signals the kernel forces on a task: the synchronous faults of the trap
// code, the group kill of an exit or exec, and the test of whether a signal
// would end the task.  Kept apart from the queueing code they call into, so
// that an image can carry the queues and still answer these itself.
#include <asm/bitops.h>
#include <karvo/list.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>

extern "C" {

int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    struct k_sigaction *action = &t->sighand->action[sig - 1];
    bool blocked = sigismember(&t->blocked, sig);
    // A fault the task blocks or ignores cannot be left pending: it would
    // only come back.  The default takes over, and even init may die of it.
    if (blocked || action->sa.sa_handler == SIG_IGN) {
        action->sa.sa_handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    if (action->sa.sa_handler == SIG_DFL)
        t->signal->flags &= ~SIGF_UNKILLABLE;
    int ret = __send_signal(sig, info, t, 0);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

void force_sig(int sig, struct task_struct *p)
{
    force_sig_info(sig, SEND_SIG_PRIV, p);
}

// Called with siglock held; dead threads are counted but not signalled.
int zap_other_threads(struct task_struct *p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    for (struct task_struct *t = list_entry(p->thread_group.next, struct task_struct, thread_group); t != p;
         t = list_entry(t->thread_group.next, struct task_struct, thread_group)) {
        task_clear_jobctl_pending(t, JOB_PENDING_MASK);
        count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up_state(t, STATE_WAKEKILL);
    }
    return count;
}

int unhandled_signal(struct task_struct *tsk, int sig)
{
    if (tsk->tgid == 1)
        return 1;
    __sighandler_t handler = tsk->sighand->action[sig - 1].sa.sa_handler;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return 0;
    return !tsk->ptrace;
}

} // extern "C"
