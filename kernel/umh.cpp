// Helper programs started by the kernel: each runs from a worker of the
// unbound queue as a fresh process with kernel credentials limited by the
// helper capability sets, and its caller waits as its mode asks.
#include <karvo/atomic.h>
#include <karvo/binfmts.h>
#include <karvo/capability.h>
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/namei.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/umh.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

extern "C" {
// Weak, and null in images without it; it is checked before the synchronous wait calls it.
long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru) __weak;

// Starts disabled, so each helper call returns -EBUSY until usermodehelper_enable runs.
int usermodehelper_disabled = HELPERS_DISABLED;
// Counts calls inside call_usermodehelper_exec; disabling waits for it to reach zero.
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_RWSEM(umhelper_sem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
DEFINE_SPINLOCK(umh_sysctl_lock);
// Each helper's new credentials are intersected with this set and the next one, read under
// umh_sysctl_lock.
kernel_cap_t usermodehelper_bset = {{0xffffffffu, 0x3fu}};
kernel_cap_t usermodehelper_inheritable = {{0xffffffffu, 0x3fu}};
}

namespace {

constexpr long kDisableWait = 5 * HZ;

// cleanup runs before the free, so it may still read the record.
void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

void umh_complete(struct subprocess_info *sub)
{
    // The atomic exchange pairs with the one a killed waiter makes, so the completion is either
    // signalled or the record freed, exactly once.
    struct completion *comp = xchg(&sub->done, (struct completion *)nullptr);
    // Without a waiter (none was asked for, or it gave up) the record is
    // ours to free.
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub);
}

// Runs as the new thread: resets signal handlers and nice, builds kernel credentials limited by
// the helper sets, lets init adjust or veto them, then executes path. A successful exec returns 0;
// any failure stores its error in result and exits with status 0.
int call_usermodehelper_exec_async(void *data)
{
    struct subprocess_info *sub = (struct subprocess_info *)data;
    int retval;

    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    if (set_user_nice)
        set_user_nice(current, 0);

    retval = -ENOMEM;
    struct cred *nw = prepare_kernel_cred(current);
    if (!nw)
        goto out;
    spin_lock(&umh_sysctl_lock);
    nw->cap_bset = cap_intersect(usermodehelper_bset, nw->cap_bset);
    nw->cap_inheritable = cap_intersect(usermodehelper_inheritable, nw->cap_inheritable);
    spin_unlock(&umh_sysctl_lock);

    if (sub->init) {
        retval = sub->init(sub, nw);
        if (retval) {
            // A nonzero return from init drops the unused credentials and becomes the result.
            abort_creds(nw);
            goto out;
        }
    }
    commit_creds(nw);
    retval = do_execve(getname_kernel(sub->path), (const char __user *const __user *)sub->argv,
                       (const char __user *const __user *)sub->envp);
out:
    sub->result = retval;
    // In the wait-for-process mode the reaping parent completes instead; otherwise completion
    // comes here with result holding the exec status.
    if (!(sub->wait_mode & HELPER_WAIT_PROC))
        umh_complete(sub);
    if (!retval)
        return 0;
    do_exit(0);
}

// Waits for the helper to exit and keeps its status.
void call_usermodehelper_exec_sync(struct subprocess_info *sub)
{
    // SIGCHLD goes back to the default so wait4 can collect the child, and back to ignored
    // afterwards.
    kernel_sigaction(SIGCHLD, SIG_DFL);
    long pid = kernel_thread(call_usermodehelper_exec_async, sub, SIGCHLD);
    if (pid < 0) {
        sub->result = (int)pid;
    } else {
        int ret = -ECHILD;
        if (SyS_wait4)
            SyS_wait4((int)pid, (int __user *)&ret, 0, nullptr);
        else
            call_missing("wait4: the helper's exit status is not collected");
        // A zero status keeps the child's own result, such as an exec error, since a failing child
        // exits with 0. Without wait4, ret stays -ECHILD and replaces it.
        if (ret)
            sub->result = ret;
    }
    kernel_sigaction(SIGCHLD, SIG_IGN);
    umh_complete(sub);
}

void call_usermodehelper_exec_work(struct work_struct *work)
{
    struct subprocess_info *sub = container_of(work, struct subprocess_info, work);
    if (sub->wait_mode & HELPER_WAIT_PROC) {
        call_usermodehelper_exec_sync(sub);
        return;
    }
    // A sibling of the worker, reaped without a waiter.
    long pid = kernel_thread(call_usermodehelper_exec_async, sub, CLONE_PARENT | SIGCHLD);
    // No thread means exec_async never runs, so the failure is recorded and completed here.
    if (pid < 0) {
        sub->result = (int)pid;
        umh_complete(sub);
    }
}

// The barrier orders the increment before the read of usermodehelper_disabled in
// call_usermodehelper_exec. A disabler that sets the flag and then waits for zero either sees this
// call counted or is seen by it.
void helper_lock(void)
{
    atomic_inc(&running_helpers);
    smp_mb__after_atomic();
}

void helper_unlock(void)
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

} // namespace

extern "C" {

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *nw),
                                                  void (*cleanup)(struct subprocess_info *info), void *data)
{
    // Zeroed, so done, result and wait_mode start empty; path, argv and envp are kept as pointers
    // and must stay valid until the helper has used them.
    struct subprocess_info *sub = (struct subprocess_info *)kzalloc(sizeof(*sub), gfp_mask);
    if (!sub)
        return nullptr;
    INIT_WORK(&sub->work, call_usermodehelper_exec_work);
    sub->path = path;
    sub->argv = argv;
    sub->envp = envp;
    sub->init = init;
    sub->cleanup = cleanup;
    sub->data = data;
    return sub;
}

// Takes ownership of sub on every path. It is freed here on a null path, when helpers are off, or
// after the wait. With HELPER_NO_WAIT, or a killed wait that wins the exchange, the helper side
// frees it.
int call_usermodehelper_exec(struct subprocess_info *sub, int wait_mode)
{
    DECLARE_COMPLETION_ONSTACK(done);
    int retval = 0;

    if (!sub->path) {
        call_usermodehelper_freeinfo(sub);
        return -EINVAL;
    }
    helper_lock();
    if (usermodehelper_disabled || !system_unbound_wq) {
        retval = -EBUSY;
        goto out;
    }
    sub->done = (wait_mode == HELPER_NO_WAIT) ? nullptr : &done;
    sub->wait_mode = wait_mode;
    queue_work(system_unbound_wq, &sub->work);
    if (wait_mode == HELPER_NO_WAIT)
        goto unlock;

    if (wait_mode & HELPER_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;
        // Killed: if the helper side has not completed yet it owns the
        // record from here.
        if (xchg(&sub->done, (struct completion *)nullptr))
            goto unlock;
    }
    // Also reached when the kill lost the exchange: the helper side has already taken the
    // completion, so this wait ends once it is signalled and the record is then freed here.
    wait_for_completion(&done);
wait_done:
    retval = sub->result;
out:
    call_usermodehelper_freeinfo(sub);
unlock:
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait_mode)
{
    gfp_t gfp_mask = (wait_mode == HELPER_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait_mode);
}

// Returns 0 holding umhelper_sem for reading once helpers are enabled. While they are disabled at
// another depth it sleeps and retries; at HELPERS_DISABLED it returns -EAGAIN with the semaphore
// released.
int usermodehelper_read_trylock(void) __no_thread_safety_analysis
{
    DEFINE_WAIT(wait);
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_STATE_INTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        if (usermodehelper_disabled == HELPERS_DISABLED)
            ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

// Returns with the semaphore held as soon as helpers are enabled, giving the jiffies left. If a
// sleep uses up the timeout, it returns 0 with the semaphore released.
long usermodehelper_read_lock_wait(long timeout) __no_thread_safety_analysis
{
    DEFINE_WAIT(wait);
    if (timeout < 0)
        return -EINVAL;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_STATE_UNINTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock(void) __no_thread_safety_analysis
{
    up_read(&umhelper_sem);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    // Wakes the read-lock waiters so they recheck the new depth.
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
    if (!depth)
        return -EINVAL;
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // Waits up to kDisableWait, five seconds in jiffies, for running calls to drain; on timeout,
    // helpers are re-enabled and -EAGAIN is returned.
    long retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0, kDisableWait);
    if (retval)
        return 0;
    __usermodehelper_set_disable_depth(HELPERS_ENABLED);
    return -EAGAIN;
}

void usermodehelper_enable(void)
{
    __usermodehelper_set_disable_depth(HELPERS_ENABLED);
}

int usermodehelper_disable(void)
{
    return __usermodehelper_disable(HELPERS_DISABLED);
}

} // extern "C"
