#pragma once
// The per-CPU tick counts of the scheduler's time accounting, in its order.
#include <karvo/percpu.h>
#include <karvo/types.h>

enum proc_cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};

extern "C" {
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat) __weak;
}

static inline u64 proc_cpustat(int cpu, int item)
{
    if (!&kernel_cpustat)
        return 0;
    return per_cpu(kernel_cpustat, cpu).cpustat[item];
}
