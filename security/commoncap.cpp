// The capability rules.  There is no pluggable policy: these functions are
// called directly by the capability test, capset, prctl, the scheduler's
// nice and affinity checks, the clock setters, tracing and the mapping code.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>

extern "C" {

unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit)
{
    (void)audit;
    for (struct user_namespace *ns = targ_ns;; ns = ns->parent) {
        if (ns == cred->user_ns)
            return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
        // Past the top with no match: the credentials belong elsewhere.
        if (ns == &init_user_ns || !ns->parent)
            return -EPERM;
        // The owner of a namespace holds every capability inside it.
        if (ns->parent == cred->user_ns && ns->owner == cred->euid)
            return 0;
    }
}

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = rcu_dereference(target->real_cred);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    rcu_read_unlock();
    return 0;
}

int cap_capset(struct cred *nw, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    // Without the right to change sets, nothing can become inheritable that
    // the task did not already hold one way or the other.
    if (!cap_raised(old->cap_effective, CAP_SETPCAP) &&
        !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    // Nothing outside the bounding set ever becomes inheritable.
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;

    nw->cap_effective = *effective;
    nw->cap_inheritable = *inheritable;
    nw->cap_permitted = *permitted;
    nw->cap_ambient = cap_intersect(old->cap_ambient, cap_intersect(*permitted, *inheritable));
    if (WARN_ON(!cap_issubset(nw->cap_ambient,
                              cap_intersect(nw->cap_permitted, nw->cap_inheritable))))
        return -EINVAL;
    return 0;
}

int cap_safe_nice(struct task_struct *p)
{
    int ok;
    rcu_read_lock();
    const struct cred *tcred = rcu_dereference(p->real_cred);
    ok = cap_issubset(tcred->cap_permitted, current_cred()->cap_permitted);
    struct user_namespace *ns = tcred->user_ns;
    rcu_read_unlock();
    if (!ok && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

int cap_task_setscheduler(struct task_struct *p)
{
    return cap_safe_nice(p);
}

int cap_task_setioprio(struct task_struct *p, int ioprio)
{
    (void)ioprio;
    return cap_safe_nice(p);
}

int cap_task_setnice(struct task_struct *p, int nice)
{
    (void)nice;
    return cap_safe_nice(p);
}

int cap_settime(const void *ts, const void *tz)
{
    (void)ts;
    (void)tz;
    return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
    const struct cred *cred = current_cred();
    int ret = 0;
    rcu_read_lock();
    const struct cred *pcred = rcu_dereference(parent->real_cred);
    if (cred->user_ns == pcred->user_ns && cap_issubset(cred->cap_permitted, pcred->cap_permitted))
        goto out;
    if (has_ns_capability(parent, cred->user_ns, CAP_SYS_PTRACE))
        goto out;
    ret = -EPERM;
out:
    rcu_read_unlock();
    return ret;
}

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
    (void)mm;
    (void)pages;
    const struct cred *cred = current_cred();
    return cred->user_ns == &init_user_ns && !cap_capable(cred, &init_user_ns, CAP_SYS_ADMIN, 0);
}

int cap_mmap_addr(unsigned long addr)
{
    if (addr >= dac_mmap_min_addr)
        return 0;
    const struct cred *cred = current_cred();
    if (cred->user_ns != &init_user_ns || cap_capable(cred, &init_user_ns, CAP_SYS_RAWIO, 1))
        return -EPERM;
    current->flags |= PF_SUPERPRIV;
    return 0;
}

int cap_mmap_file(void *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
    (void)file;
    (void)reqprot;
    (void)prot;
    (void)flags;
    return 0;
}

} // extern "C"
