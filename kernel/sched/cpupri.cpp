// The CPU priority map: for each level of real-time work, the CPUs running
// at it, so that a waking real-time task finds a CPU it would preempt.
#include "sched.h"
#include <karvo/errno.h>
#include <karvo/slab.h>

static int convert_prio(int prio)
{
    if (prio == CPUPRI_INVALID)
        return CPUPRI_INVALID;
    if (prio >= MAX_RT_PRIO)
        return CPUPRI_NORMAL;
    return MAX_RT_PRIO - prio + 1;
}

extern "C" int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
    int task_pri = convert_prio(p->prio);
    BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);

    for (int idx = 0; idx < task_pri; idx++) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
        int skip = !atomic_read(&vec->count);
        smp_rmb();
        if (skip)
            continue;
        struct cpumask both;
        if (!cpumask_and(&both, &p->cpus_allowed, &vec->mask))
            continue;
        if (lowest_mask) {
            cpumask_and(lowest_mask, &p->cpus_allowed, &vec->mask);
            if (cpumask_empty(lowest_mask))
                continue;
        }
        return 1;
    }
    return 0;
}

extern "C" void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
    int *currpri = &cp->cpu_to_pri[cpu];
    int oldpri = *currpri;
    newpri = convert_prio(newpri);
    BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
    if (newpri == oldpri)
        return;
    // The new level is published before the old one is withdrawn: a search
    // sees the CPU at one level or both, never at neither.
    if (newpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
        cpumask_set_cpu(cpu, &vec->mask);
        smp_mb();
        atomic_inc(&vec->count);
    }
    if (oldpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
        atomic_dec(&vec->count);
        smp_mb();
        cpumask_clear_cpu(cpu, &vec->mask);
    }
    *currpri = newpri;
}

extern "C" int cpupri_init(struct cpupri *cp)
{
    for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
        atomic_set(&cp->pri_to_cpu[i].count, 0);
        cpumask_clear(&cp->pri_to_cpu[i].mask);
    }
    cp->cpu_to_pri = (int *)kzalloc(sizeof(int) * nr_cpu_ids, GFP_KERNEL);
    if (!cp->cpu_to_pri)
        return -ENOMEM;
    unsigned int i;
    for_each_possible_cpu(i)
        cp->cpu_to_pri[i] = CPUPRI_INVALID;
    return 0;
}

extern "C" void cpupri_cleanup(struct cpupri *cp)
{
    kfree(cp->cpu_to_pri);
    cp->cpu_to_pri = nullptr;
}
