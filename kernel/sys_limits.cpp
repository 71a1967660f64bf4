// Nice values of processes, groups and users; the resource limits of a
// process; what a process and its children used; the process times.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/mm_types.h>
#include <karvo/pid.h>
#include <karvo/rcupdate.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/page.h>
#include <asm/uaccess.h>

// The cap on RLIMIT_NOFILE's hard limit when sysctl_nr_open is missing or zero.
#define NR_OPEN_MAX 1048576u
// static_prio minus this value is the nice value. For example, a static_prio of 130 is nice 10.
#define DEFAULT_PRIO 120
// The range setpriority clamps requested nice values into.
#define MIN_NICE (-20)
#define MAX_NICE 19

extern "C" {
// Declared weak, so its address is null when the symbol is absent. nr_open_limit tests that
// address before reading the value.
unsigned int sysctl_nr_open __weak;
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new) __weak;
}

namespace {

long nice_of(const struct task_struct *p)
{
    return (long)p->static_prio - DEFAULT_PRIO;
}

// The caller's effective uid must match the target's real or effective uid; failing that, the
// caller needs CAP_SYS_NICE in the target's user namespace. It runs inside the callers' RCU read
// section.
bool set_one_prio_perm(struct task_struct *p)
{
    const struct cred *cred = current_cred(), *pcred = rcu_dereference(p->real_cred);
    if (pcred->uid == cred->euid || pcred->euid == cred->euid)
        return true;
    return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

// Threads the running result through a task walk. The first permitted task turns the starting
// ESRCH into 0, any failure replaces the result with its own code, and a later success keeps an
// earlier failure's code.
int set_one_prio(struct task_struct *p, int niceval, int error)
{
    if (!set_one_prio_perm(p))
        return -EPERM;
    // Only a lowered nice value, which means a higher priority, is put to can_nice, and only when
    // can_nice is present.
    if (niceval < nice_of(p) && can_nice && !can_nice(p, niceval))
        return -EACCES;
    // The capability rules decide last, and any nonzero answer is returned unchanged.
    int no_nice = cap_task_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    if (error == -ESRCH)
        error = 0;
    if (set_user_nice)
        set_user_nice(p, niceval);
    return error;
}

unsigned int nr_open_limit(void)
{
    return &sysctl_nr_open && sysctl_nr_open ? sysctl_nr_open : NR_OPEN_MAX;
}

// The group's own times and those of its threads, live and dead.
void group_times(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    struct signal_struct *sig = p->signal;
    unsigned long u = sig->utime, s = sig->stime;
    struct task_struct *t;
    rcu_read_lock();
    for_each_thread(p, t) {
        u += t->utime;
        s += t->stime;
    }
    rcu_read_unlock();
    *ut = u;
    *st = s;
}

// Clock ticks of the user interface, USER_HZ a second.  The time code's
// converters are not in every image that carries these calls.
u64 to_clock_t(u64 jiffies)
{
    // Example: with HZ 1000 and USER_HZ 100, 2500 jiffies become 250 clock ticks.
    return jiffies / (HZ / USER_HZ);
}

void ticks_to_timeval(unsigned long ticks, struct timeval_o32 *tv)
{
    // Example: with HZ 100, 250 ticks give 2 seconds and 50 × 10000 = 500000 microseconds.
    tv->tv_sec = (s32)(ticks / HZ);
    tv->tv_usec = (s32)((ticks % HZ) * (1000000 / HZ));
}

// Adds one thread's context switches and faults, truncating each count to 32 bits.
void accumulate_thread(struct rusage *r, const struct task_struct *t)
{
    r->ru_nvcsw += (s32)t->nvcsw;
    r->ru_nivcsw += (s32)t->nivcsw;
    r->ru_minflt += (s32)t->min_flt;
    r->ru_majflt += (s32)t->maj_flt;
}

// RUSAGE_THREAD covers the task alone. The other modes read under siglock: the children's totals,
// the group's own totals, or, for RUSAGE_BOTH, their sum. The group part also adds every live
// thread's counters.
void k_getrusage(struct task_struct *p, int who, struct rusage *r)
{
    unsigned long utime = 0, stime = 0, maxrss = 0;
    memset(r, 0, sizeof(*r));

    if (who == RUSAGE_THREAD) {
        utime = p->utime;
        stime = p->stime;
        if (task_cputime_adjusted)
            task_cputime_adjusted(p, &utime, &stime);
        accumulate_thread(r, p);
        // Even in the per-thread mode the peak resident size is the group's.
        maxrss = p->signal->maxrss;
        goto out;
    }

    {
        unsigned long flags;
        struct sighand_struct *sighand = p->sighand;
        // Without a sighand the zeroed record is left as it is, and the caller still copies it
        // out.
        if (!sighand)
            return;
        // Holding siglock keeps the signal struct's totals and the thread list steady while they
        // are summed.
        spin_lock_irqsave(&sighand->siglock, flags);
        struct signal_struct *sig = p->signal;
        if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
            utime = sig->cutime;
            stime = sig->cstime;
            r->ru_nvcsw = (s32)sig->cnvcsw;
            r->ru_nivcsw = (s32)sig->cnivcsw;
            r->ru_minflt = (s32)sig->cmin_flt;
            r->ru_majflt = (s32)sig->cmaj_flt;
            r->ru_inblock = (s32)sig->cinblock;
            r->ru_oublock = (s32)sig->coublock;
            maxrss = sig->cmaxrss;
        }
        if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
            unsigned long tgutime, tgstime;
            group_times(p, &tgutime, &tgstime);
            utime += tgutime;
            stime += tgstime;
            r->ru_nvcsw += (s32)sig->nvcsw;
            r->ru_nivcsw += (s32)sig->nivcsw;
            r->ru_minflt += (s32)sig->min_flt;
            r->ru_majflt += (s32)sig->maj_flt;
            r->ru_inblock += (s32)sig->inblock;
            r->ru_oublock += (s32)sig->oublock;
            // The peak resident size is the larger of the children's and the group's, not their
            // sum.
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
            struct task_struct *t;
            for_each_thread(p, t)
                accumulate_thread(r, t);
        }
        spin_unlock_irqrestore(&sighand->siglock, flags);
    }

out:
    ticks_to_timeval(utime, &r->ru_utime);
    ticks_to_timeval(stime, &r->ru_stime);
    // Live memory counts only for the process itself, never in the children-only mode. The current
    // resident pages raise hiwater_rss when they exceed it.
    if (who != RUSAGE_CHILDREN && p->mm) {
        struct mm_struct *mm = p->mm;
        unsigned long rss = (unsigned long)(atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
                                            atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
                                            atomic_read(&mm->rss_stat[MM_SHMEMPAGES]));
        unsigned long hiwater = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
        if (maxrss < hiwater)
            maxrss = hiwater;
    }
    // Converts pages to kilobytes. For example, with 4096-byte pages, 250 pages report 1000.
    r->ru_maxrss = (s32)(maxrss * (PAGE_SIZE / 1024));
}

// Whether the caller may read and change the limits of another process.
bool check_prlimit_permission(struct task_struct *task)
{
    const struct cred *cred = current_cred();
    if (current == task)
        return true;
    const struct cred *tcred = rcu_dereference(task->real_cred);
    if (cred->uid == tcred->euid && cred->uid == tcred->suid && cred->uid == tcred->uid &&
        cred->gid == tcred->egid && cred->gid == tcred->sgid && cred->gid == tcred->gid)
        return true;
    return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

// Calls fn on every task that the priority calls' which and who name: one
// process, the threads of a process group, or every process of a user (the
// caller's own when who is 0).  Runs under the task list's read lock.
template <typename F> void for_each_prio_task(int which, int who, F fn)
{
    struct task_struct *p, *g;
    switch (which) {
    case PRIO_PROCESS:
        p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
        break;
    case PRIO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp)
            break;
        struct task_struct *leader;
        hlist_for_each_entry(leader, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID].node) {
            for_each_thread(leader, p)
                fn(p);
        }
        break;
    }
    case PRIO_USER: {
        uid_t uid = (uid_t)who;
        const struct cred *cred = current_cred();
        struct user_struct *user = cred->user;
        if (!who) {
            uid = cred->uid;
        } else if (uid != cred->uid) {
            user = find_user(uid);
            if (!user)
                break;
        }
        for_each_process(g) {
            for_each_thread(g, p) {
                // A task with no id in the caller's pid namespace (a vnr of 0) is skipped.
                if (rcu_dereference(p->real_cred)->uid == uid && task_pid_vnr(p))
                    fn(p);
            }
        }
        // Releases the reference that find_user took. The caller's own record was used without a
        // lookup, so it is left alone.
        if (uid != cred->uid)
            free_uid(user);
        break;
    }
    }
}

} // namespace

extern "C" {

// A nice value out of range is clamped rather than refused: 50 becomes 19 and -100 becomes -20.
// The result follows set_one_prio: ESRCH when nothing matched, otherwise 0 or a failure code.
long SyS_setpriority(int which, int who, int niceval)
{
    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;
    if (niceval < MIN_NICE)
        niceval = MIN_NICE;
    if (niceval > MAX_NICE)
        niceval = MAX_NICE;

    int error = -ESRCH;
    rcu_read_lock();
    read_lock(&tasklist_lock);
    // RCU and the task list's read lock cover the whole walk, so the matched tasks stay valid
    // while their nice values are set.
    for_each_prio_task(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); });
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return error;
}

// The highest of 20 - nice over the matched tasks, so 1 to 40.
long sys_getpriority(int which, int who)
{
    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;
    long retval = -ESRCH;
    rcu_read_lock();
    read_lock(&tasklist_lock);
    for_each_prio_task(which, who, [&](struct task_struct *p) {
        // Nice 0 gives 20 and nice 19 gives 1. retval starts negative, so the first match always
        // replaces it.
        long niceval = 20 - nice_of(p);
        if (niceval > retval)
            retval = niceval;
    });
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return retval;
}

// Either rlimit pointer may be null. The old limit is copied out and the new one stored in the
// same critical section, under the task list read lock and the group leader's task lock.
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        // Malformed limits are refused before any lock is taken.
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        // A hard limit on open files above nr_open_limit is refused even for a privileged caller.
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > nr_open_limit())
            return -EPERM;
    }

    int retval = 0;
    read_lock(&tasklist_lock);
    if (!tsk->sighand) {
        retval = -ESRCH;
        goto out;
    }
    {
        struct rlimit *rlim = tsk->signal->rlim + resource;
        task_lock(tsk->group_leader);
        if (new_rlim) {
            // Raising the hard limit needs CAP_SYS_RESOURCE, checked with capable() on the caller.
            // When it is refused, no old limit is copied out either.
            if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
                retval = -EPERM;
            // A CPU limit of 0 would never fire: it means one second.
            if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
                new_rlim->rlim_cur = 1;
        }
        if (!retval) {
            if (old_rlim)
                *old_rlim = *rlim;
            if (new_rlim)
                *rlim = *new_rlim;
        }
        task_unlock(tsk->group_leader);
    }
    // The CPU-limit update runs only after the limit is stored, only for a finite limit, and only
    // when update_rlimit_cpu is linked in.
    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY &&
        update_rlimit_cpu)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
out:
    read_unlock(&tasklist_lock);
    return retval;
}

long sys_getrlimit(unsigned int resource, struct rlimit32 __user *rlim)
{
    struct rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret) {
        // Narrows both values into the 32-bit user layout by cast.
        struct rlimit32 r = {(u32)value.rlim_cur, (u32)value.rlim_max};
        ret = copy_to_user(rlim, &r, sizeof(r)) ? -EFAULT : 0;
    }
    return ret;
}

long SyS_setrlimit(unsigned int resource, struct rlimit32 __user *rlim)
{
    struct rlimit32 r;
    if (copy_from_user(&r, rlim, sizeof(r)))
        return -EFAULT;
    struct rlimit new_rlim = {r.rlim_cur, r.rlim_max};
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

// Any 64-bit value from 0xffffffff upward becomes RLIM_INFINITY. For example, 0x100000000 becomes
// infinite while 4096 stays 4096.
static unsigned long rlim64_to_rlim(u64 v)
{
    return v >= 0xffffffffull ? RLIM_INFINITY : (unsigned long)v;
}

// Only RLIM_INFINITY maps back to RLIM64_INFINITY; every other value passes through unchanged.
static u64 rlim_to_rlim64(unsigned long v)
{
    return v == RLIM_INFINITY ? RLIM64_INFINITY : v;
}

long sys_prlimit64(int pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
                   struct rlimit64 __user *old_rlim)
{
    struct rlimit64 old64, new64;
    struct rlimit old, nw;
    // The new limit is read from user memory before any task lookup, so a bad pointer fails with
    // EFAULT and nothing changes.
    if (new_rlim) {
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        nw.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
        nw.rlim_max = rlim64_to_rlim(new64.rlim_max);
    }

    rcu_read_lock();
    struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (!check_prlimit_permission(tsk)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // The reference taken here keeps tsk valid after the RCU section ends, through do_prlimit,
    // until put_task_struct.
    get_task_struct(tsk);
    rcu_read_unlock();

    long ret = do_prlimit(tsk, resource, new_rlim ? &nw : nullptr, old_rlim ? &old : nullptr);
    // The old limit reaches the caller only when do_prlimit succeeded.
    if (!ret && old_rlim) {
        old64.rlim_cur = rlim_to_rlim64(old.rlim_cur);
        old64.rlim_max = rlim_to_rlim64(old.rlim_max);
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

int getrusage(struct task_struct *p, int who, struct rusage __user *ru)
{
    struct rusage r;
    k_getrusage(p, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long SyS_getrusage(int who, struct rusage __user *ru)
{
    // RUSAGE_BOTH is used only internally and is refused from user space.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    return getrusage(current, who, ru);
}

void do_sys_times(struct tms *tms)
{
    unsigned long tgutime, tgstime;
    group_times(current, &tgutime, &tgstime);
    // Each total is converted to clock ticks and truncated to 32 bits.
    tms->tms_utime = (s32)to_clock_t(tgutime);
    tms->tms_stime = (s32)to_clock_t(tgstime);
    tms->tms_cutime = (s32)to_clock_t(current->signal->cutime);
    tms->tms_cstime = (s32)to_clock_t(current->signal->cstime);
}

long SyS_times(struct tms __user *tbuf)
{
    // A null buffer is allowed, and then only the elapsed time is returned.
    if (tbuf) {
        struct tms tmp;
        do_sys_times(&tmp);
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    // When get_jiffies_64 is not linked in, the elapsed time reads as 0.
    return (long)to_clock_t(get_jiffies_64 ? get_jiffies_64() : 0);
}

} // extern "C"
