// A thread group's exit: its own file, so that an image can take a fatal
// signal's end without the whole exit path.
#include <karvo/bug.h>
#include <karvo/missing.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>

static bool group_dead_sig(const struct signal_struct *sig)
{
    return sig->flags & SIGF_GROUP_EXIT || sig->group_exit_task;
}

extern "C" {
int zap_other_threads(struct task_struct *p) __weak;

// The whole thread group exits with one code: the first to ask names it.
__noreturn void do_group_exit(int exit_code)
{
    struct signal_struct *sig = current->signal;
    BUG_ON(exit_code & 0x80);
    if (group_dead_sig(sig)) {
        exit_code = sig->group_exit_code;
    } else if (!thread_group_empty(current)) {
        struct sighand_struct *const sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if (group_dead_sig(sig)) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGF_GROUP_EXIT;
            if (zap_other_threads)
                zap_other_threads(current);
            else
                call_missing("zap_other_threads");
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}
}
