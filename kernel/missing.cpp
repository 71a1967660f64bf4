// Stand-ins for calls into subsystems that are not in this image yet, where
// the callers are too many to test for the call themselves.  Each is weak,
// so the subsystem's own definition replaces it, and each reports what it
// could not do and fails: it never passes for the real thing.
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/sched.h>
#include <karvo/signal.h>

extern "C" {

// A trap's synchronous signal.  Without the signal code the task cannot be
// stopped: the report names it, and it returns to the faulting instruction.
static int signal_missing(int sig, struct task_struct *p)
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&rs))
        printk(KERN_ERR "signal %d to %s: the signal code is not in this image yet\n", sig,
               p ? p->comm : "(no task)");
    return -ENOSYS;
}

__weak void force_sig(int sig, struct task_struct *p)
{
    signal_missing(sig, p);
}

__weak int force_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    return signal_missing(sig, p);
}

} // extern "C"
