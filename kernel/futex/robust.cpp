// Robust futex lists.  A thread registers, in its own memory, the list of
// futexes it holds; when it exits (or execs) the kernel marks each one
// whose word still names it as owner-died and wakes a waiter, so that a
// dead thread's locks do not block their waiters for ever.  The list is
// user memory: every read may fault, and a fault ends the walk silently.
#include <asm/uaccess.h>
#include <karvo/errno.h>
#include <karvo/pid.h>
#include <karvo/ptrace.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include "futex.h"
#include "pi.h"

namespace {

// Reads a link word, splitting off its PI flag.
int fetch_robust_entry(struct robust_list __user **entry, struct robust_list __user *__user *head, int *pi)
{
    unsigned long uentry;
    if (get_user(uentry, (unsigned long __user *)head))
        return -EFAULT;
    *entry = (struct robust_list __user *)(uentry & ~1ul);
    *pi = (int)(uentry & 1);
    return 0;
}

inline u32 __user *futex_word_of(struct robust_list __user *entry, long futex_offset)
{
    return (u32 __user *)((unsigned long)entry + (unsigned long)futex_offset);
}

} // namespace

extern "C" {

int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi)
{
    u32 uval, nval;
retry:
    if (get_user(uval, uaddr))
        return -1;
    if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
        return 0;
    // The thread id goes, the waiters bit stays: the next locker takes it
    // over (and sees the owner died); an unlocker must still enter the
    // kernel.
    {
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
            if (fault_in_user_writeable(uaddr))
                return -1;
            goto retry;
        }
    }
    if (nval != uval)
        goto retry;
    // PI waiters sleep on the rt_mutex, which exit_pi_state_list releases.
    if (!pi && (uval & FUTEX_WAITERS))
        (void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

void exit_robust_list(struct task_struct *curr)
{
    struct robust_list_head __user *head = curr->robust_list;
    struct robust_list __user *entry, *next_entry, *pending;
    unsigned int limit = ROBUST_LIST_LIMIT;
    int pi, pip, next_pi = 0;
    long futex_offset;

    if (!futex_cmpxchg_enabled || !head)
        return;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;

    next_entry = nullptr;
    while (entry != &head->list) {
        // The next link first: handling this entry may let another thread
        // free it.
        int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        // The pending entry is handled last, once.
        if (entry != pending && handle_futex_death(futex_word_of(entry, futex_offset), curr, pi))
            return;
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        if (!--limit)
            break;
        if (_cond_resched)
            (void)_cond_resched();
    }
    if (pending)
        (void)handle_futex_death(futex_word_of(pending, futex_offset), curr, pip);
}

long SyS_set_robust_list(struct robust_list_head __user *head, size_t len)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    if (unlikely(len != sizeof(*head)))
        return -EINVAL;
    current->robust_list = head;
    return 0;
}

// Another task's list is what a debugger reads: the caller needs the same
// right as for reading that task's memory, judged by its real ids.
long sys_get_robust_list(int pid, struct robust_list_head __user *__user *head_ptr, size_t __user *len_ptr)
{
    struct robust_list_head __user *head;
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;

    rcu_read_lock();
    struct task_struct *p = current;
    if (pid) {
        p = find_task_by_vpid(pid);
        if (!p) {
            rcu_read_unlock();
            return -ESRCH;
        }
    }
    if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
        rcu_read_unlock();
        return -EPERM;
    }
    head = p->robust_list;
    rcu_read_unlock();

    if (put_user(sizeof(*head), len_ptr))
        return -EFAULT;
    if (put_user(head, head_ptr))
        return -EFAULT;
    return 0;
}

} // extern "C"
