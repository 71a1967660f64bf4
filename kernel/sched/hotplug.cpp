// The scheduler's steps of CPU hot-plug: the active mask, the runqueue's
// online state and the balancing bound follow the CPU, and a dying CPU
// hands every task it holds to the CPUs that stay.
#include "sched.h"
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/missing.h>
#include <karvo/rcupdate.h>
#include <karvo/smp.h>

extern "C" {
extern int sched_smp_initialized;
extern bool cpuhp_tasks_frozen;
extern unsigned long calc_load_update;
extern atomic_t calc_load_tasks;

// The cpuset code rebuilds its partitions; without it the active CPUs form
// one partition.
void cpuset_update_active_cpus(bool cpu_online) __weak;
struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu);
void update_process_times(int user_tick) __weak;

int num_cpus_frozen;
}

namespace {

void max_interval_update()
{
    update_max_interval();
}

void single_partition()
{
    partition_sched_domains(1, nullptr, nullptr);
}

void cpuset_rebuild(bool online)
{
    if (cpuset_update_active_cpus)
        cpuset_update_active_cpus(online);
    else
        single_partition();
}

// The previous task of the picks that empty a dying runqueue: nothing to
// put back, nothing to charge.
struct task_struct fake_task;

// Moves every queued task but the one running this step to the CPUs that
// stay.  The runqueue lock is held, with interrupts off, on entry and exit.
void migrate_tasks(struct rq *dead_rq)
{
    struct rq *rq = dead_rq;
    struct task_struct *stop = rq->stop;

    // The stopper runs this: out of the picture while the others go.
    rq->stop = nullptr;
    update_rq_clock(rq);
    fake_task.sched_class = &fake_sched_class;

    for (;;) {
        if (rq->nr_running == 1)
            break;
        struct task_struct *next = nullptr;
        const struct sched_class *c;
        for_each_class(c) {
            next = c->pick_next_task(rq, &fake_task);
            if (next && next != RETRY_TASK)
                break;
        }
        BUG_ON(!next || next == RETRY_TASK || next == rq->idle);
        next->sched_class->put_prev_task(rq, next);

        // The task's lock comes before the runqueue's.
        raw_spin_unlock(&rq->lock);
        raw_spin_lock(&next->pi_lock);
        raw_spin_lock(&rq->lock);

        if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
            raw_spin_unlock(&next->pi_lock);
            continue;
        }

        int dest_cpu = select_fallback_rq(cpu_of(dead_rq), next);
        rq = __migrate_task(rq, next, dest_cpu);
        if (rq != dead_rq) {
            raw_spin_unlock(&rq->lock);
            rq = dead_rq;
            raw_spin_lock(&rq->lock);
        }
        raw_spin_unlock(&next->pi_lock);
    }
    rq->stop = stop;
}

} // namespace

extern "C" {

int sched_cpu_starting(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    rq->age_stamp = sched_clock_cpu((int)cpu);
    rq->calc_load_update = calc_load_update;
    max_interval_update();
    return 0;
}

int sched_cpu_activate(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    set_cpu_active(cpu, true);
    if (sched_smp_initialized) {
        if (cpuhp_tasks_frozen) {
            // The last frozen CPU back restores the partitions of the cpusets.
            if (--num_cpus_frozen)
                single_partition();
            else
                cpuset_rebuild(true);
        } else {
            cpuset_rebuild(true);
        }
    }

    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_online(rq);
    }
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    max_interval_update();
    return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
    set_cpu_active(cpu, false);
    // Whoever could still see the CPU as active has finished with it.  A
    // grace period with two CPUs online needs the tick on both to end.
    if (synchronize_sched && update_process_times)
        synchronize_sched();
    else
        call_missing("the tick: CPU removal without a grace period");

    if (!sched_smp_initialized)
        return 0;
    if (cpuhp_tasks_frozen) {
        num_cpus_frozen++;
        single_partition();
        return 0;
    }

    struct root_domain *rd = cpu_rq(cpu)->rd;
    if (rd) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
        unsigned int cpus = 0, i;
        for_each_cpu(i, &rd->span)
            if (cpu_active(i))
                cpus++;
        bool overflow = rd->dl_bw.bw != -1 && (u64)rd->dl_bw.bw * cpus < rd->dl_bw.total_bw;
        raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
        if (overflow) {
            set_cpu_active(cpu, true);
            return -EBUSY;
        }
    }

    cpuset_rebuild(false);
    return 0;
}

int sched_cpu_dying(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    sched_ttwu_pending();
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_offline(rq);
    }
    migrate_tasks(rq);
    BUG_ON(rq->nr_running != 1);
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    // The dying CPU's part of the global load average goes on counting.
    long delta = calc_load_fold_active(rq, 1);
    if (delta)
        atomic_add((int)delta, &calc_load_tasks);

    max_interval_update();
    return 0;
}

} // extern "C"
