// CPU-mask searches.
#include <karvo/bug.h>
#include <karvo/cpumask.h>

extern "C" unsigned int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b)
{
    while ((n = (int)cpumask_next(n, a)) < (int)nr_cpu_ids)
        if (cpumask_test_cpu(n, b))
            break;
    return (unsigned int)n;
}

extern "C" unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
    unsigned int i;

    for_each_cpu(i, mask)
        if (i != cpu)
            break;
    return i;
}

extern "C" unsigned int cpumask_local_spread(unsigned int i, int node)
{
    unsigned int cpu;

    // There is one memory node and every CPU belongs to it, so counting the
    // node's CPUs first is counting all online CPUs.
    i %= num_online_cpus();
    for_each_cpu(cpu, cpu_online_mask)
        if (i-- == 0)
            return cpu;
    BUG();
}
