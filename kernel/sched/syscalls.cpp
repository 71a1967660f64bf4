// Scheduling policies, priorities, nice values and affinity: the kernel
// calls, the permission rules for user requests, deadline admission, and the
// system calls.
#include "sched.h"
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/mutex.h>
#include <karvo/rcupdate.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include <karvo/uaccess.h>

#define CAP_SYS_NICE 23
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14

extern "C" {
// Each weak symbol below may be unlinked. Call sites test its address and fall back to refusing,
// to a default, or to skipping the step.
bool capable(int cap) __weak;
bool ns_capable_task(struct task_struct *p, int cap) __weak;
int cap_task_setscheduler(struct task_struct *p) __weak;
int cap_task_setnice(struct task_struct *p, int nice) __weak;
struct task_struct *find_task_by_vpid(int nr) __weak;
int rt_mutex_get_effective_prio(struct task_struct *task, int newprio) __weak;
void rt_mutex_adjust_pi(struct task_struct *task) __weak;
struct task_struct *rt_mutex_get_top_task(struct task_struct *task) __weak;
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask) __weak;
void synchronize_sched(void) __weak;
int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check);
}

// ---------------------------------------------------------------- bandwidth helpers

extern "C" u64 to_ratio(u64 period, u64 runtime)
{
    // Bandwidth is a fraction with 20 fractional bits: runtime 250 over period 1000 gives (250 <<
    // 20) / 1000 = 262144, a quarter of 1 << 20. An unlimited runtime of ~0 counts as the full 1
    // << 20, and a zero period yields 0 instead of dividing.
    if (runtime == ~0ULL)
        return 1ULL << 20;
    if (period == 0)
        return 0;
    return (runtime << 20) / period;
}

extern "C" struct dl_bw *dl_bw_of(int i)
{
    // The pool belongs to the root domain, so all CPUs of one domain share it.
    return &cpu_rq(i)->rd->dl_bw;
}

extern "C" int dl_bw_cpus(int i)
{
    // Only the domain's active CPUs count toward the capacity that dl_overflow multiplies by.
    struct root_domain *rd = cpu_rq(i)->rd;
    struct cpumask active;
    cpumask_and(&active, &rd->span, cpu_active_mask);
    return (int)cpumask_weight(&active);
}

extern "C" void __dl_clear_params(struct task_struct *p)
{
    // Only the configured parameters, flags and bandwidth are zeroed; the current deadline and
    // dl_boosted are left as they are.
    struct sched_dl_entity *dl_se = &p->dl;
    dl_se->dl_runtime = 0;
    dl_se->dl_deadline = 0;
    dl_se->dl_period = 0;
    dl_se->flags = 0;
    dl_se->dl_bw = 0;
    dl_se->dl_throttled = 0;
    dl_se->dl_yielded = 0;
}

// ---------------------------------------------------------------- priorities

static bool has_cap_nice(void)
{
    // Without a linked capable, no caller is treated as holding CAP_SYS_NICE.
    return capable && capable(CAP_SYS_NICE);
}

static unsigned long rlimit_of(const struct task_struct *p, unsigned int which)
{
    // A task without a signal struct reads every limit as 0.
    return p->signal ? READ_ONCE(p->signal->rlim[which].rlim_cur) : 0;
}

static int normal_prio(struct task_struct *p)
{
    // Lower numbers mean higher priority. Deadline tasks sit just below MAX_DL_PRIO, and a larger
    // rt_priority gives a smaller value, so rt_priority 1 maps to MAX_RT_PRIO - 2.
    if (task_has_dl_policy(p))
        return MAX_DL_PRIO - 1;
    if (task_has_rt_policy(p))
        return MAX_RT_PRIO - 1 - (int)p->rt_priority;
    return p->static_prio;
}

static int effective_prio(struct task_struct *p, int newprio)
{
    // The rt-mutex code may return a boosted priority; without it, the requested one stands.
    return rt_mutex_get_effective_prio ? rt_mutex_get_effective_prio(p, newprio) : newprio;
}

extern "C" int task_prio(const struct task_struct *p)
{
    // The result is relative to MAX_RT_PRIO, so any prio below it comes out negative.
    return p->prio - MAX_RT_PRIO;
}

extern "C" int can_nice(const struct task_struct *p, const int nice)
{
    // Maps nice -20..19 onto the limit scale 40..1: nice -5 needs an RLIMIT_NICE of at least 25
    // unless the caller has CAP_SYS_NICE.
    int nice_rlim = 20 - nice;
    return (unsigned long)nice_rlim <= rlimit_of(p, RLIMIT_NICE) || has_cap_nice();
}

static bool check_same_owner(struct task_struct *p)
{
    // A task may always change itself. Otherwise the caller's effective uid must equal the
    // target's effective or real uid. The credential reference is dropped before returning.
    if (p == current)
        return true;
    const struct cred *cred = current_cred();
    const struct cred *pcred = get_task_cred(p);
    bool match = cred->euid == pcred->euid || cred->euid == pcred->uid;
    put_cred(pcred);
    return match;
}

static void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
                                int oldprio)
{
    // A class change runs the old class's optional switched_from and then the new class's
    // switched_to. Within one class, prio_changed runs when prio moved, and always for deadline
    // tasks, whose parameters can change at the same prio.
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

// Fits when the root domain keeps room for the new bandwidth; charges it.
static int dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
    struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
    // A zero period defaults to the deadline, matching __setscheduler_params.
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 runtime = attr->sched_runtime;
    u64 new_bw = dl_policy(policy) ? to_ratio(period, runtime) : 0;
    int cpus, err = -1;

    // An existing deadline task that keeps the same bandwidth needs no new charge.
    if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
        return 0;
    raw_spin_lock(&dl_b->lock);
    cpus = dl_bw_cpus((int)task_cpu(p));
    // A bw of -1 means unlimited. Otherwise capacity is bw times the active CPUs: bw 996147 on 2
    // CPUs allows 1992294, so a total of 1500000 plus a new 262144 is admitted. A task already in
    // the class is measured with its old share removed, and leaving the class releases that share.
    // Any other case returns -1.
    if (dl_policy(policy) && !task_has_dl_policy(p) &&
        (dl_b->bw == -1 || (u64)dl_b->bw * cpus >= dl_b->total_bw + new_bw)) {
        dl_b->total_bw += new_bw;
        err = 0;
    } else if (dl_policy(policy) && task_has_dl_policy(p) &&
               (dl_b->bw == -1 || (u64)dl_b->bw * cpus >= dl_b->total_bw - p->dl.dl_bw + new_bw)) {
        dl_b->total_bw = dl_b->total_bw - p->dl.dl_bw + new_bw;
        err = 0;
    } else if (!dl_policy(policy) && task_has_dl_policy(p)) {
        dl_b->total_bw -= p->dl.dl_bw;
        err = 0;
    }
    raw_spin_unlock(&dl_b->lock);
    return err;
}

static void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
    int policy = (int)attr->sched_policy;
    // SETPARAM_POLICY keeps the task's current policy.
    if (policy == SETPARAM_POLICY)
        policy = (int)p->policy;
    p->policy = (unsigned)policy;
    if (dl_policy(policy)) {
        struct sched_dl_entity *dl_se = &p->dl;
        dl_se->dl_runtime = attr->sched_runtime;
        dl_se->dl_deadline = attr->sched_deadline;
        // A zero period falls back to the deadline before dl_bw is derived from it.
        dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
        dl_se->flags = (unsigned)attr->sched_flags;
        dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    } else if (fair_policy(policy)) {
        p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    }
    // The policy and rt_priority must be stored before normal_prio is recomputed from them, and
    // the load weight follows static_prio.
    p->rt_priority = attr->sched_priority;
    p->normal_prio = normal_prio(p);
    set_load_weight(p);
}

static void __setscheduler(struct task_struct *p, const struct sched_attr *attr)
{
    __setscheduler_params(p, attr);
    // The class follows the effective priority, so a task boosted through an rt-mutex stays in the
    // boosted class.
    p->prio = effective_prio(p, p->normal_prio);
    if (dl_prio(p->prio))
        p->sched_class = &dl_sched_class;
    else if (rt_prio(p->prio))
        p->sched_class = &rt_sched_class;
    else
        p->sched_class = &fair_sched_class;
}

static bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr)
{
    struct sched_dl_entity *dl_se = &p->dl;
    return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
           dl_se->dl_period != attr->sched_period || dl_se->flags != (unsigned)attr->sched_flags;
}

static bool dl_param_invalid(const struct sched_attr *attr)
{
    // Rejects a zero deadline, a runtime below 1 << 10, a deadline or period with its top bit set,
    // and any order other than runtime <= deadline <= period. Runtime 10, deadline 30 and period
    // 20 fail on the period.
    if (attr->sched_deadline == 0)
        return true;
    if (attr->sched_runtime < (1ULL << 10))
        return true;
    if (attr->sched_deadline & (1ULL << 63) || attr->sched_period & (1ULL << 63))
        return true;
    if (attr->sched_period && attr->sched_period < attr->sched_deadline)
        return true;
    return attr->sched_deadline < attr->sched_runtime;
}

static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user)
{
    // Computed from the request before a SETPARAM policy is resolved; it is only used below to
    // tell whether the effective priority moves.
    int newprio = dl_policy((int)attr->sched_policy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
    int policy = (int)attr->sched_policy, oldpolicy = -1;
    bool reset_on_fork;
    unsigned long flags;
    struct rq *rq;

    BUG_ON(in_interrupt());
recheck:
    // A negative policy keeps the current policy and reset-on-fork setting. oldpolicy records the
    // policy read here, so a change made before the lock is taken is caught below.
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
        if (!valid_policy(policy))
            return -EINVAL;
    }
    // Reset-on-fork is the only flag accepted.
    if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
        return -EINVAL;
    if (attr->sched_priority > MAX_RT_PRIO - 1)
        return -EINVAL;
    if (dl_policy(policy) && dl_param_invalid(attr))
        return -EINVAL;
    // RT policies need a nonzero priority and all other policies need zero: SCHED_FIFO at 0 and
    // SCHED_NORMAL at 5 both fail.
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;

    // Callers without CAP_SYS_NICE may lower nice only within RLIMIT_NICE. They may switch to
    // another RT policy only with a nonzero RLIMIT_RTPRIO, and raise rt_priority only up to the
    // larger of its current value and that limit: current 5 and limit 10 allow 8 but not 12. They
    // can never select deadline, leave idle without nice rights, act on another owner's task, or
    // clear reset-on-fork.
    if (user && !has_cap_nice()) {
        if (fair_policy(policy) && attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
            return -EPERM;
        if (rt_policy(policy)) {
            unsigned long rlim_rtprio = rlimit_of(p, RLIMIT_RTPRIO);
            if ((int)p->policy != policy && !rlim_rtprio)
                return -EPERM;
            if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
                return -EPERM;
        }
        if (dl_policy(policy))
            return -EPERM;
        if (idle_policy((int)p->policy) && !idle_policy(policy) && !can_nice(p, task_nice(p)))
            return -EPERM;
        if (!check_same_owner(p))
            return -EPERM;
        if (p->sched_reset_on_fork && !reset_on_fork)
            return -EPERM;
    }
    // The security hook applies to user requests even when the capability is held.
    if (user && cap_task_setscheduler) {
        int retval = cap_task_setscheduler(p);
        if (retval)
            return retval;
    }

    rq = task_rq_lock(p, &flags);
    // The CPU's stopper is never reconfigured here.
    if (p == rq->stop) {
        task_rq_unlock(rq, p, &flags);
        return -EINVAL;
    }
    // When the policy is the same and the parameters are unchanged, only reset-on-fork is updated
    // and the task is not requeued.
    if (unlikely(policy == (int)p->policy)) {
        bool change = (fair_policy(policy) && attr->sched_nice != task_nice(p)) ||
                      (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                      (dl_policy(policy) && dl_param_changed(p, attr));
        if (!change) {
            p->sched_reset_on_fork = reset_on_fork;
            task_rq_unlock(rq, p, &flags);
            return 0;
        }
    }
    // With RT throttling on, a user deadline request needs an affinity that spans the whole root
    // domain, and a domain with nonzero bandwidth.
    if (user && sysctl_sched_rt_runtime >= 0 && dl_policy(policy)) {
        struct cpumask tmp;
        cpumask_and(&tmp, &rq->rd->span, &p->cpus_allowed);
        if (!cpumask_equal(&tmp, &rq->rd->span) || rq->rd->dl_bw.bw == 0) {
            task_rq_unlock(rq, p, &flags);
            return -EPERM;
        }
    }
    // The policy changed between the unlocked read and the lock, so every check is redone against
    // the current value.
    if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
        policy = oldpolicy = -1;
        task_rq_unlock(rq, p, &flags);
        policy = (int)attr->sched_policy;
        goto recheck;
    }
    // Bandwidth admission fails with -EBUSY before anything on the task changes.
    if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
        task_rq_unlock(rq, p, &flags);
        return -EBUSY;
    }

    p->sched_reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE;
    // When the effective priority stays the same, DEQUEUE_MOVE is dropped so the task keeps its
    // place in the queue.
    if (effective_prio(p, newprio) == oldprio)
        queue_flags &= ~DEQUEUE_MOVE;

    bool queued = task_on_rq_queued(p);
    bool running = task_current(rq, p);
    // The task leaves its queue and stops being current under its old class and parameters, so
    // that class accounts for it with the old values before they change.
    if (queued) {
        update_rq_clock(rq);
        p->sched_class->dequeue_task(rq, p, queue_flags);
    }
    if (running)
        p->sched_class->put_prev_task(rq, p);

    const struct sched_class *prev_class = p->sched_class;
    // A local copy carries the resolved policy. Idle tasks keep their current nice, so their
    // static_prio does not change.
    struct sched_attr a = *attr;
    a.sched_policy = (u32)policy;
    if (idle_policy(policy))
        a.sched_nice = task_nice(p);
    __setscheduler(p, &a);

    if (queued) {
        // A task whose priority dropped goes to the head of its new queue rather than the tail.
        if (oldprio < p->prio)
            queue_flags |= ENQUEUE_HEAD;
        update_rq_clock(rq);
        p->sched_class->enqueue_task(rq, p, queue_flags);
    }
    if (running)
        p->sched_class->set_curr_task(rq);
    check_class_changed(rq, p, prev_class, oldprio);
    task_rq_unlock(rq, p, &flags);

    // The priority-inheritance chain and the balance callbacks run only after the rq lock is
    // released.
    if (rt_mutex_adjust_pi)
        rt_mutex_adjust_pi(p);
    balance_callback_run(rq);
    return 0;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
    struct sched_attr attr = {};
    // The reset-on-fork bit is split out of the policy argument, and nice is taken from the
    // current static_prio so a fair task keeps its nice. SCHED_FIFO | SCHED_RESET_ON_FORK becomes
    // policy SCHED_FIFO with SCHED_FLAG_RESET_ON_FORK set.
    attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    attr.sched_priority = (u32)param->sched_priority;
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    if (policy != SETPARAM_POLICY && (policy & SCHED_RESET_ON_FORK))
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    // SETPARAM_POLICY is passed on unmasked so it still means keeping the current policy.
    if (policy == SETPARAM_POLICY)
        attr.sched_policy = (u32)SETPARAM_POLICY;
    return __sched_setscheduler(p, &attr, check);
}

extern "C" int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}

extern "C" int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    // Kernel callers skip the permission, limit and security-hook checks; the parameter validation
    // still runs.
    return _sched_setscheduler(p, policy, param, false);
}

extern "C" int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
    return __sched_setscheduler(p, attr, true);
}

extern "C" void rt_mutex_setprio(struct task_struct *p, int prio)
{
    // Priority inheritance sets prio directly and leaves the policy and normal_prio alone; a value
    // above MAX_PRIO is fatal.
    BUG_ON(prio > MAX_PRIO);
    struct rq *rq = __task_rq_lock(p);

    // The idle task is left as it is.
    if (unlikely(p == rq->idle)) {
        WARN_ON_ONCE(p != rq->curr);
        WARN_ON_ONCE(p->pi_blocked_on);
        __task_rq_unlock(rq);
        return;
    }

    int oldprio = p->prio;
    int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE;
    if (oldprio == prio)
        queue_flag &= ~DEQUEUE_MOVE;
    const struct sched_class *prev_class = p->sched_class;
    bool queued = task_on_rq_queued(p);
    bool running = task_current(rq, p);
    if (queued) {
        update_rq_clock(rq);
        p->sched_class->dequeue_task(rq, p, queue_flag);
    }
    if (running)
        p->sched_class->put_prev_task(rq, p);

    if (dl_prio(prio)) {
        struct task_struct *top = rt_mutex_get_top_task ? rt_mutex_get_top_task(p) : nullptr;
        // The task is boosted, with ENQUEUE_REPLENISH, when it is not a deadline task on its own
        // or when the top waiter's deadline is earlier than its own.
        if (!dl_prio(p->normal_prio) || (top && dl_time_before(top->dl.deadline, p->dl.deadline))) {
            p->dl.dl_boosted = 1;
            queue_flag |= ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
        p->sched_class = &dl_sched_class;
    } else if (rt_prio(prio)) {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        if (oldprio < prio)
            queue_flag |= ENQUEUE_HEAD;
        p->sched_class = &rt_sched_class;
    } else {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        // Leaving RT clears the RT timeout.
        if (rt_prio(oldprio))
            p->rt.timeout = 0;
        p->sched_class = &fair_sched_class;
    }
    p->prio = prio;
    if (queued) {
        update_rq_clock(rq);
        p->sched_class->enqueue_task(rq, p, queue_flag);
    }
    if (running)
        p->sched_class->set_curr_task(rq);
    check_class_changed(rq, p, prev_class, oldprio);
    __task_rq_unlock(rq);
    balance_callback_run(rq);
}

extern "C" void set_user_nice(struct task_struct *p, long nice)
{
    // Unchanged or out-of-range values return without taking the lock.
    if (task_nice(p) == nice || nice < -20 || nice > 19)
        return;
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);

    // RT and deadline tasks only record static_prio; their prio and load weight are left as they
    // are.
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
        p->static_prio = NICE_TO_PRIO((int)nice);
        goto out;
    }
    {
        bool queued = task_on_rq_queued(p);
        bool running = task_current(rq, p);
        if (queued) {
            update_rq_clock(rq);
            p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE);
        }
        if (running)
            p->sched_class->put_prev_task(rq, p);
        p->static_prio = NICE_TO_PRIO((int)nice);
        set_load_weight(p);
        int old_prio = p->prio;
        p->normal_prio = normal_prio(p);
        // A task boosted to an RT priority keeps it; otherwise prio follows the new nice.
        p->prio = rt_prio(old_prio) ? old_prio : p->normal_prio;
        int delta = p->prio - old_prio;
        if (queued) {
            update_rq_clock(rq);
            p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE);
            // A raised priority always reschedules, and a lowered one does so only when this task
            // is running: nice 0 to 5 on the running task gives delta 5 and a reschedule.
            if (delta < 0 || (delta > 0 && task_running(rq, p)))
                resched_curr(rq);
        }
        if (running)
            p->sched_class->set_curr_task(rq);
    }
out:
    task_rq_unlock(rq, p, &flags);
}

// ---------------------------------------------------------------- system calls

static struct task_struct *find_process_by_pid(int pid)
{
    // pid 0 means the caller, and without the pid lookup only that case works. Callers hold the
    // RCU read lock.
    if (!pid)
        return current;
    return find_task_by_vpid ? find_task_by_vpid(pid) : nullptr;
}

extern "C" long SyS_nice(int increment)
{
    // The increment is clamped first so the sum cannot overflow, then the result is clamped to
    // -20..19. Nice 10 plus -40 gives -20, which needs can_nice rights because it is a decrease.
    if (increment < -40)
        increment = -40;
    if (increment > 40)
        increment = 40;
    long nice = task_nice(current) + increment;
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    if (increment < 0 && !can_nice(current, (int)nice))
        return -EPERM;
    if (cap_task_setnice) {
        int retval = cap_task_setnice(current, (int)nice);
        if (retval)
            return retval;
    }
    set_user_nice(current, nice);
    return 0;
}

static long do_sched_setscheduler(int pid, int policy, struct sched_param __user *param)
{
    struct sched_param lparam;
    // The user copy happens before the RCU read section is entered.
    if (!param || pid < 0)
        return -EINVAL;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    long retval = p ? sched_setscheduler(p, policy, &lparam) : -ESRCH;
    rcu_read_unlock();
    return retval;
}

extern "C" long sys_sched_setscheduler(int pid, int policy, struct sched_param __user *param)
{
    // Negative policies are refused here because, inside, they mean keeping the current policy.
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

extern "C" long sys_sched_setparam(int pid, struct sched_param __user *param)
{
    return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

static int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
    u32 size;
    if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    // Zeroing first leaves any field past a shorter user struct at 0.
    memset(attr, 0, sizeof(*attr));
    if (copy_from_user(&size, &uattr->size, sizeof(size)))
        return -EFAULT;
    // A size of 0 means the first version. Sizes below it or above 4096 fail with -E2BIG, and the
    // kernel's size is written back.
    if (size > 4096)
        goto err_size;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0)
        goto err_size;
    // A larger user struct is accepted only if every byte past the kernel's size is zero, and then
    // only the kernel's size is copied. With 8 extra bytes, each of them is read and checked.
    if (size > sizeof(*attr)) {
        const unsigned char __user *addr = (const unsigned char __user *)uattr + sizeof(*attr);
        const unsigned char __user *end = (const unsigned char __user *)uattr + size;
        for (; addr < end; addr++) {
            unsigned char val;
            if (copy_from_user(&val, addr, 1))
                return -EFAULT;
            if (val)
                goto err_size;
        }
        size = sizeof(*attr);
    }
    if (copy_from_user(attr, uattr, size))
        return -EFAULT;
    // An out-of-range nice is clamped rather than rejected.
    if (attr->sched_nice < -20)
        attr->sched_nice = -20;
    if (attr->sched_nice > 19)
        attr->sched_nice = 19;
    return 0;
err_size:
    {
        u32 v = sizeof(*attr);
        (void)copy_to_user(&uattr->size, &v, sizeof(v));
    }
    return -E2BIG;
}

extern "C" long sys_sched_setattr(int pid, struct sched_attr __user *uattr, unsigned int flags)
{
    struct sched_attr attr;
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    int retval = sched_copy_attr(uattr, &attr);
    if (retval)
        return retval;
    if ((int)attr.sched_policy < 0)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    retval = p ? sched_setattr(p, &attr) : -ESRCH;
    rcu_read_unlock();
    return retval;
}

extern "C" long SyS_sched_getscheduler(int pid)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    long retval = -ESRCH;
    if (p) {
        // The reset-on-fork flag is OR'ed into the returned policy.
        retval = p->policy;
        if (p->sched_reset_on_fork)
            retval |= SCHED_RESET_ON_FORK;
    }
    rcu_read_unlock();
    return retval;
}

extern "C" long SyS_sched_getparam(int pid, struct sched_param __user *param)
{
    struct sched_param lp = {};
    if (!param || pid < 0)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // Non-RT tasks report priority 0.
    if (task_has_rt_policy(p))
        lp.sched_priority = (int)p->rt_priority;
    rcu_read_unlock();
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

extern "C" long sys_sched_getattr(int pid, struct sched_attr __user *uattr, unsigned int size, unsigned int flags)
{
    struct sched_attr attr = {};
    if (!uattr || pid < 0 || size > 4096 || size < SCHED_ATTR_SIZE_VER0 || flags)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    attr.size = SCHED_ATTR_SIZE_VER0;
    attr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    // Which fields are filled depends on the policy: the deadline parameters and flags, the RT
    // priority, or nice.
    if (task_has_dl_policy(p)) {
        attr.sched_priority = p->rt_priority;
        attr.sched_runtime = p->dl.dl_runtime;
        attr.sched_deadline = p->dl.dl_deadline;
        attr.sched_period = p->dl.dl_period;
        attr.sched_flags = p->dl.flags;
    } else if (task_has_rt_policy(p)) {
        attr.sched_priority = p->rt_priority;
    } else {
        attr.sched_nice = task_nice(p);
    }
    rcu_read_unlock();
    if (!access_ok(uattr, size))
        return -EFAULT;
    return copy_to_user(uattr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

extern "C" long sys_sched_get_priority_max(int policy)
{
    // RT policies span 1 to MAX_USER_RT_PRIO - 1. The other known policies report 0 for both
    // bounds, and unknown ones get -EINVAL.
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return MAX_USER_RT_PRIO - 1;
    case SCHED_DEADLINE:
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return 0;
    }
    return -EINVAL;
}

extern "C" long SyS_sched_get_priority_min(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 1;
    case SCHED_DEADLINE:
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return 0;
    }
    return -EINVAL;
}

struct timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};

extern "C" long sys_sched_rr_get_interval(int pid, struct timespec32 __user *interval)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    // A class without get_rr_interval reports 0.
    unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
    task_rq_unlock(rq, p, &flags);
    rcu_read_unlock();
    // One jiffy is one millisecond.
    struct timespec32 t = { (s32)(time_slice / 1000), (s32)((time_slice % 1000) * 1000000) };
    // A slice of 1500 is reported as 1 s and 500000000 ns.
    return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

// ---------------------------------------------------------------- affinity

static void cpuset_cpus_of(struct task_struct *p, struct cpumask *mask)
{
    // Without cpusets, every possible CPU is allowed.
    if (cpuset_cpus_allowed)
        cpuset_cpus_allowed(p, mask);
    else
        cpumask_copy(mask, cpu_possible_mask);
}

static bool ns_may_nice(struct task_struct *p)
{
    // Uses the namespace-aware check when it is linked, and the global capability otherwise.
    if (ns_capable_task)
        return ns_capable_task(p, CAP_SYS_NICE);
    return has_cap_nice();
}

extern "C" long sched_setaffinity(int pid, const struct cpumask *in_mask)
{
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // A reference keeps the task valid after the RCU read section ends.
    if (get_task_struct)
        get_task_struct(p);
    rcu_read_unlock();

    long retval;
    struct cpumask cpus_allowed, new_mask;
    if (p->flags & PF_NO_SETAFFINITY) {
        retval = -EINVAL;
        goto out;
    }
    if (!check_same_owner(p) && !ns_may_nice(p)) {
        retval = -EPERM;
        goto out;
    }
    if (cap_task_setscheduler) {
        retval = cap_task_setscheduler(p);
        if (retval)
            goto out;
    }
    cpuset_cpus_of(p, &cpus_allowed);
    cpumask_and(&new_mask, in_mask, &cpus_allowed);
    // With RT throttling on, a deadline task's new mask must cover its whole root domain, or the
    // call fails with -EBUSY.
    if (task_has_dl_policy(p) && sysctl_sched_rt_runtime >= 0) {
        struct cpumask tmp;
        struct root_domain *rd = task_rq(p)->rd;
        cpumask_and(&tmp, &rd->span, &new_mask);
        if (!cpumask_equal(&tmp, &rd->span)) {
            retval = -EBUSY;
            goto out;
        }
    }
    // The cpuset may change while the mask is applied. If the applied mask is no longer within it,
    // the cpuset's mask is applied instead and checked again.
    for (;;) {
        retval = __set_cpus_allowed_ptr(p, &new_mask, true);
        if (retval)
            break;
        cpuset_cpus_of(p, &cpus_allowed);
        struct cpumask within;
        cpumask_and(&within, &new_mask, &cpus_allowed);
        if (cpumask_equal(&within, &new_mask))
            break;
        cpumask_copy(&new_mask, &cpus_allowed);
    }
out:
    if (put_task_struct)
        put_task_struct(p);
    return retval;
}

extern "C" long sys_sched_setaffinity(int pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
    struct cpumask new_mask;
    memset(&new_mask, 0, sizeof(new_mask));
    // A shorter user mask leaves the rest zero; a longer one is cut to the kernel mask size.
    unsigned int n = len < sizeof(new_mask) ? len : (unsigned)sizeof(new_mask);
    if (copy_from_user(&new_mask, user_mask_ptr, n))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

extern "C" long sched_getaffinity(int pid, struct cpumask *mask)
{
    rcu_read_lock();
    struct task_struct *p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    unsigned long flags;
    // pi_lock guards cpus_allowed, and only active CPUs are reported.
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    rcu_read_unlock();
    return 0;
}

extern "C" long SyS_sched_getaffinity(int pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
    // len is in bytes. It must cover nr_cpu_ids bits and be a multiple of sizeof(unsigned long): 8
    // bytes cover 64 CPUs. The return value is the number of bytes copied.
    if (len * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    struct cpumask mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int n = len < sizeof(mask) ? len : (unsigned)sizeof(mask);
    if (copy_to_user(user_mask_ptr, &mask, n))
        return -EFAULT;
    return n;
}

extern "C" long SyS_membarrier(int cmd, int flags)
{
    if (flags)
        return -EINVAL;
    // Command 0 reports 1. Command 1 calls synchronize_sched only when more than one CPU is online
    // and the function is linked. Other commands fail.
    switch (cmd) {
    case 0:
        return 1;
    case 1:
        if (num_online_cpus() > 1 && synchronize_sched)
            synchronize_sched();
        return 0;
    }
    return -EINVAL;
}

// ---------------------------------------------------------------- sysctl handlers

static int sched_rt_global_validate(void)
{
    // The period must be nonzero, and the runtime must be at most the period unless it is -1,
    // which means unlimited.
    if (sysctl_sched_rt_period == 0)
        return -EINVAL;
    if (sysctl_sched_rt_runtime != -1 && (unsigned)sysctl_sched_rt_runtime > sysctl_sched_rt_period)
        return -EINVAL;
    // Both values are scaled by 1000 before the ratio: period 1000000 and runtime 950000 give
    // 996147.
    u64 period = (u64)sysctl_sched_rt_period * 1000;
    u64 runtime = sysctl_sched_rt_runtime < 0 ? ~0ULL : (u64)sysctl_sched_rt_runtime * 1000;
    u64 new_bw = to_ratio(period, runtime);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct dl_bw *dl_b = dl_bw_of(cpu);
        unsigned long flags;
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        // A new limit below the bandwidth any domain has already admitted is refused with -EBUSY.
        bool busy = new_bw < dl_b->total_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
        if (busy)
            return -EBUSY;
    }
    return 0;
}

static void sched_rt_global_apply(void)
{
    u64 period = (u64)sysctl_sched_rt_period * 1000;
    u64 runtime = sysctl_sched_rt_runtime < 0 ? ~0ULL : (u64)sysctl_sched_rt_runtime * 1000;
    unsigned long flags;
    // Each rt_rq runtime lock is taken inside the default bandwidth lock.
    raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
    unsigned int i;
    for_each_possible_cpu(i) {
        struct rt_rq *rt_rq = &cpu_rq(i)->rt;
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        rt_rq->rt_runtime = runtime;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
    def_rt_bandwidth.rt_runtime = runtime;
    def_rt_bandwidth.rt_period = (s64)period;
    raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
    def_dl_bandwidth.dl_period = period;
    def_dl_bandwidth.dl_runtime = runtime;
    // An unlimited runtime becomes bw -1, which dl_overflow treats as no limit.
    s64 new_bw = sysctl_sched_rt_runtime < 0 ? -1 : (s64)to_ratio(period, runtime);
    for_each_possible_cpu(i) {
        struct dl_bw *dl_b = dl_bw_of(i);
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        dl_b->bw = new_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    }
}

extern "C" int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                loff_t *ppos)
{
    // The mutex serializes callers, so the values saved below belong to this write.
    static DEFINE_MUTEX(mutex);
    if (!proc_dointvec)
        return -ENOSYS;
    if (mutex_lock)
        mutex_lock(&mutex);
    // The old values are saved before parsing, so a failed parse or validation on a write restores
    // them.
    unsigned int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        ret = sched_rt_global_validate();
        if (!ret)
            sched_rt_global_apply();
    }
    if (ret && write) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    if (mutex_unlock)
        mutex_unlock(&mutex);
    return ret;
}

extern "C" int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                loff_t *ppos)
{
    static DEFINE_MUTEX(mutex);
    if (!proc_dointvec)
        return -ENOSYS;
    if (mutex_lock)
        mutex_lock(&mutex);
    // After a write, a slice of zero or less is replaced by 100.
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // One jiffy is one millisecond at 1000 Hz.
    if (!ret && write && sched_rr_timeslice <= 0)
        sched_rr_timeslice = 100;
    if (mutex_unlock)
        mutex_unlock(&mutex);
    return ret;
}
