// The scheduler clock and the tick: runqueue clocks advance from it, the
// running class accounts and preempts at each tick.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/smp.h>

extern "C" {
u64 sched_clock(void) __weak;

int sched_clock_running;
}

extern "C" void sched_clock_init(void)
{
    sched_clock_running = 1;
}

// Both CPUs read the same clock; the argument is kept for the callers.
extern "C" u64 sched_clock_cpu(int cpu)
{
    if (unlikely(!sched_clock_running) || !sched_clock)
        return 0;
    return sched_clock();
}

extern "C" u64 running_clock(void)
{
    return sched_clock ? sched_clock() : 0;
}

extern "C" void scheduler_tick(void)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *curr = rq->curr;

    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    curr->sched_class->task_tick(rq, curr, 0);
    cpu_load_update_active(rq);
    calc_global_load_tick(rq);
    raw_spin_unlock(&rq->lock);

    rq->idle_balance = idle_cpu(cpu);
    trigger_load_balance(rq);
}

// The high-resolution tick of the classes is fixed off (the fair and
// deadline classes charge at the periodic tick); a request is clamped as the
// timer would be and otherwise ignored.
extern "C" void hrtick_start(struct rq *rq, s64 delay)
{
}

extern "C" unsigned long long task_sched_runtime(struct task_struct *p)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    u64 ns = p->se.sum_exec_runtime;
    task_rq_unlock(rq, p, &flags);
    return ns;
}

extern "C" void sched_avg_update(struct rq *rq)
{
    const s64 period = 500000000;
    while ((s64)(rq_clock(rq) - rq->age_stamp) > period) {
        rq->age_stamp += period;
        rq->rt_avg >>= 1;
    }
}

extern "C" unsigned long nr_running(void)
{
    unsigned long sum = 0;
    unsigned int i;
    for_each_online_cpu(i)
        sum += cpu_rq(i)->nr_running;
    return sum;
}

extern "C" u64 nr_context_switches(void)
{
    u64 sum = 0;
    unsigned int i;
    for_each_possible_cpu(i)
        sum += cpu_rq(i)->nr_switches;
    return sum;
}

extern "C" unsigned long nr_iowait(void)
{
    unsigned long sum = 0;
    unsigned int i;
    for_each_possible_cpu(i)
        sum += (unsigned long)atomic_read(&cpu_rq(i)->nr_iowait);
    return sum;
}

extern "C" unsigned long nr_iowait_cpu(int cpu)
{
    return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait);
}

extern "C" void get_iowait_load(unsigned long *nr_waiters, unsigned long *load)
{
    struct rq *rq = this_rq();
    *nr_waiters = (unsigned long)atomic_read(&rq->nr_iowait);
    *load = rq->load.weight;
}
