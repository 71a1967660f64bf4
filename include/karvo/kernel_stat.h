/*
 * Declares a per-CPU array of kernel_stat, NR_CPUS entries indexed by CPU number, plus the calls
 * that query interrupt counts by IRQ and CPU and record one on the current CPU.
 */
#pragma once
// Per-CPU interrupt statistics, read by /proc/stat.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>

#define NR_SOFTIRQS 10

struct kernel_stat {
    unsigned int irqs_sum;
    unsigned int softirqs[NR_SOFTIRQS];
};

__BEGIN_DECLS
extern struct kernel_stat kstat[NR_CPUS];
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);
__END_DECLS
