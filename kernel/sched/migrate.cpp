// Moving tasks between runqueues and changing the CPUs they may run on.  A
// running task is only ever moved by its own CPU's stopper.
#include "sched.h"
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/smp.h>

extern "C" {
int stop_one_cpu(unsigned int cpu, int (*fn)(void *), void *arg) __weak;
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, int (*fn)(void *), void *arg) __weak;
}

// Built on the caller's stack by __set_cpus_allowed_ptr and handed by address to
// migration_cpu_stop.
struct migration_arg {
    struct task_struct *task;
    int dest_cpu;
};

// migrate_swap fills the CPUs from where the two tasks were at request time; migrate_swap_stop
// checks they still hold.
struct migration_swap_arg {
    struct task_struct *src_task, *dst_task;
    int src_cpu, dst_cpu;
};

extern "C" void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
    // The class hook and the migration count run only on a real change; setting the same CPU just
    // rewrites the fields.
    if (task_cpu(p) != new_cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p);
        p->se.nr_migrations++;
    }
    // The write barrier orders the updates above before the new CPU number is published.
    // WRITE_ONCE stores it as one value for readers of task_cpu that do not hold the lock.
    smp_wmb();
    WRITE_ONCE(task_thread_info(p)->cpu, new_cpu);
    p->wake_cpu = (int)new_cpu;
}

extern "C" void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask)
{
    cpumask_copy(&p->cpus_allowed, new_mask);
    struct cpumask real;
    cpumask_clear(&real);
    cpumask_bits(&real)[0] = cpumask_bits(new_mask)[0] & 3;
    p->nr_cpus_allowed = (int)cpumask_weight(&real);
}

extern "C" void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    struct rq *rq = task_rq(p);
    bool queued = task_on_rq_queued(p);
    bool running = task_current(rq, p);

    // The task is taken out of its class while the mask changes, and restored in reverse order.
    // DEQUEUE_SAVE and ENQUEUE_RESTORE mark the pair, and the clock is updated before each step.
    if (queued) {
        update_rq_clock(rq);
        p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE);
    }
    if (running)
        p->sched_class->put_prev_task(rq, p);
    p->sched_class->set_cpus_allowed(p, new_mask);
    if (running)
        p->sched_class->set_curr_task(rq);
    if (queued) {
        update_rq_clock(rq);
        p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE);
    }
}

static struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu)
{
    // The task is marked as migrating while it sits in neither queue. The old lock is released
    // before the new one is taken, so both are never held at once. The caller receives the new
    // runqueue, locked, and must unlock that one.
    p->on_rq = ON_RQ_MIGRATING;
    update_rq_clock(rq);
    p->sched_class->dequeue_task(rq, p, 0);
    set_task_cpu(p, new_cpu);
    raw_spin_unlock(&rq->lock);

    rq = cpu_rq(new_cpu);
    raw_spin_lock(&rq->lock);
    BUG_ON(task_cpu(p) != (unsigned)new_cpu);
    update_rq_clock(rq);
    p->sched_class->enqueue_task(rq, p, 0);
    p->on_rq = ON_RQ_QUEUED;
    check_preempt_curr(rq, p, 0);
    return rq;
}

extern "C" struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu)
{
    // If the destination is inactive or not allowed, nothing moves and the same runqueue is
    // returned, still locked.
    if (unlikely(!cpu_active(dest_cpu)) || !cpumask_test_cpu(dest_cpu, &p->cpus_allowed))
        return rq;
    return move_queued_task(rq, p, dest_cpu);
}

extern "C" int migration_cpu_stop(void *data)
{
    struct migration_arg *arg = (struct migration_arg *)data;
    struct task_struct *p = arg->task;
    struct rq *rq = this_rq();

    local_irq_disable();
    // Runs as the stopper on the task's CPU. It flushes pending wakeups, then takes pi_lock and
    // the runqueue lock. It acts only if the task is still on this runqueue, because it may have
    // moved since the request. A task that is not queued just gets wake_cpu set for its next
    // wakeup.
    sched_ttwu_pending();
    raw_spin_lock(&p->pi_lock);
    raw_spin_lock(&rq->lock);
    if (task_rq(p) == rq) {
        if (task_on_rq_queued(p))
            rq = __migrate_task(rq, p, arg->dest_cpu);
        else
            p->wake_cpu = arg->dest_cpu;
    }
    // rq may now be the destination's runqueue, which __migrate_task returned locked.
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock(&p->pi_lock);
    local_irq_enable();
    return 0;
}

extern "C" int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check)
{
    // Kernel threads may be placed on online CPUs that are not yet active; other tasks need active
    // ones.
    const struct cpumask *valid = (p->flags & PF_KTHREAD) ? cpu_online_mask : cpu_active_mask;
    unsigned long flags;
    int ret = 0;
    struct rq *rq = task_rq_lock(p, &flags);

    // Only callers passing check honour PF_NO_SETAFFINITY; set_cpus_allowed_ptr passes false.
    if (check && (p->flags & PF_NO_SETAFFINITY)) {
        ret = -EINVAL;
        goto out;
    }
    // A mask equal to the current one is a no-op returning 0.
    if (cpumask_equal(&p->cpus_allowed, new_mask))
        goto out;
    {
        struct cpumask both;
        // If the new mask holds no usable CPU, the call returns -EINVAL and leaves the mask
        // unchanged.
        if (!cpumask_and(&both, valid, new_mask)) {
            ret = -EINVAL;
            goto out;
        }
        do_set_cpus_allowed(p, new_mask);
        if (p->flags & PF_KTHREAD) {
            struct cpumask act;
            WARN_ON_ONCE(cpumask_and(&act, new_mask, cpu_online_mask) &&
                         !cpumask_and(&act, new_mask, cpu_active_mask) && p->nr_cpus_allowed != 1);
        }
        // If the task's current CPU stays allowed, nothing moves.
        if (cpumask_test_cpu(task_cpu(p), new_mask))
            goto out;
        // The destination is the lowest usable CPU. For example, valid {0,1} and new {1,2} give
        // both = {1}, so dest_cpu is 1.
        int dest_cpu = (int)cpumask_first(&both);
        // A running or waking task cannot be moved under this lock, so the stopper on its CPU is
        // asked to move it after unlocking. If stop_one_cpu is not linked, the mask is changed but
        // the task stays where it is, and 0 is still returned.
        if (task_running(rq, p) || p->state == STATE_WAKING) {
            struct migration_arg arg = { p, dest_cpu };
            task_rq_unlock(rq, p, &flags);
            if (stop_one_cpu)
                stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
            return 0;
        } else if (task_on_rq_queued(p)) {
            // A queued task that is not running is moved directly. rq is reassigned so that out
            // unlocks the new runqueue.
            rq = move_queued_task(rq, p, dest_cpu);
        }
    }
out:
    task_rq_unlock(rq, p, &flags);
    return ret;
}

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    return __set_cpus_allowed_ptr(p, new_mask, false);
}

static void __migrate_swap_task(struct task_struct *p, int cpu)
{
    // Called with both runqueue locks held. A queued task is moved at once; a sleeping one just
    // gets wake_cpu, so it wakes on the swapped CPU.
    if (task_on_rq_queued(p)) {
        struct rq *src_rq = task_rq(p);
        struct rq *dst_rq = cpu_rq(cpu);
        p->on_rq = ON_RQ_MIGRATING;
        deactivate_task(src_rq, p, 0);
        set_task_cpu(p, cpu);
        activate_task(dst_rq, p, 0);
        p->on_rq = ON_RQ_QUEUED;
        check_preempt_curr(dst_rq, p, 0);
    } else {
        p->wake_cpu = cpu;
    }
}

static int migrate_swap_stop(void *data)
{
    struct migration_swap_arg *arg = (struct migration_swap_arg *)data;
    int ret = -EAGAIN;

    // Rechecked in the stopper, because the CPUs may have gone inactive since the request.
    if (!cpu_active(arg->src_cpu) || !cpu_active(arg->dst_cpu))
        return -EAGAIN;
    struct rq *src_rq = cpu_rq(arg->src_cpu), *dst_rq = cpu_rq(arg->dst_cpu);

    raw_spinlock_t *l1 = &arg->src_task->pi_lock, *l2 = &arg->dst_task->pi_lock;
    // The two pi_locks are taken in address order. If both tasks share one lock, it is taken once.
    if (l2 < l1) {
        raw_spinlock_t *t = l1;
        l1 = l2;
        l2 = t;
    }
    raw_spin_lock(l1);
    if (l2 != l1)
        raw_spin_lock(l2);
    double_rq_lock(src_rq, dst_rq);

    // The swap happens only if both tasks are still where they were recorded and each still allows
    // the other's CPU. Otherwise the call returns -EAGAIN and neither task moves.
    if (task_cpu(arg->dst_task) == (unsigned)arg->dst_cpu && task_cpu(arg->src_task) == (unsigned)arg->src_cpu &&
        cpumask_test_cpu(arg->dst_cpu, &arg->src_task->cpus_allowed) &&
        cpumask_test_cpu(arg->src_cpu, &arg->dst_task->cpus_allowed)) {
        __migrate_swap_task(arg->src_task, arg->dst_cpu);
        __migrate_swap_task(arg->dst_task, arg->src_cpu);
        ret = 0;
    }

    double_rq_unlock(src_rq, dst_rq);
    if (l2 != l1)
        raw_spin_unlock(l2);
    raw_spin_unlock(l1);
    return ret;
}

extern "C" int migrate_swap(struct task_struct *cur, struct task_struct *p)
{
    struct migration_swap_arg arg = { cur, p, (int)task_cpu(cur), (int)task_cpu(p) };
    // A swap is refused if both tasks are on one CPU, if either CPU is inactive, or if either task
    // does not allow the other's CPU.
    if (arg.src_cpu == arg.dst_cpu)
        return -EINVAL;
    if (!cpu_active(arg.src_cpu) || !cpu_active(arg.dst_cpu))
        return -EINVAL;
    if (!cpumask_test_cpu(arg.dst_cpu, &cur->cpus_allowed) || !cpumask_test_cpu(arg.src_cpu, &p->cpus_allowed))
        return -EINVAL;
    // Without stop_two_cpus linked, the swap cannot run and -EAGAIN is returned.
    if (!stop_two_cpus)
        return -EAGAIN;
    return stop_two_cpus(arg.dst_cpu, arg.src_cpu, migrate_swap_stop, &arg);
}

extern "C" int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed)
{
    if (p->flags & PF_NO_SETAFFINITY)
        return -EINVAL;
    struct root_domain *rd = task_rq(p)->rd;
    struct cpumask tmp;
    // Only a deadline task whose root domain shares no CPU with the new set needs admission. The
    // check runs at the first active CPU of the set. With bw -1 there is no limit. Otherwise the
    // task fits when bw*cpus >= total_bw + the task's bandwidth. For example, bw 100, cpus 2,
    // total 150 and task 60 give 200 < 210, so the result is -EBUSY. On success, total_bw is
    // raised to reserve the task's share.
    if (dl_task(p) && rd && !cpumask_and(&tmp, &rd->span, cs_cpus_allowed)) {
        if (!cpumask_and(&tmp, cpu_active_mask, cs_cpus_allowed))
            return -EBUSY;
        int dest_cpu = (int)cpumask_first(&tmp);
        struct dl_bw *dl_b = dl_bw_of(dest_cpu);
        unsigned long flags;
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        int cpus = dl_bw_cpus(dest_cpu);
        int ret = 0;
        if (dl_b->bw != -1 && (u64)dl_b->bw * cpus < dl_b->total_bw + p->dl.dl_bw)
            ret = -EBUSY;
        else
            dl_b->total_bw += p->dl.dl_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
        return ret;
    }
    return 0;
}
