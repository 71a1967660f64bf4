#pragma once
// The running CPU.  The kernel is not preemptible, so the answer stays valid
// until the thread sleeps.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <asm/smp.h>

typedef void (*smp_call_func_t)(void *info);

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() smp_processor_id()
#define put_cpu() do { } while (0)

__BEGIN_DECLS
// Stops every other CPU without waiting for it (the SMP code).
void smp_send_stop(void) __weak;
// Runs func(info) on every online CPU, this one included; with wait, returns
// once all have run it (the cross-CPU call code).
int on_each_cpu(smp_call_func_t func, void *info, int wait) __weak;
// Makes every other CPU pass an interrupts-enabled point (weak as above).
void kick_all_cpus_sync(void) __weak;
// The same on the online CPUs of mask, the caller's own with interrupts off.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait) __weak;
// Runs func(info) on every online CPU of mask but the caller's, or on every
// other online CPU; with wait, returns once all have run it (weak as above).
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait) __weak;
int smp_call_function(smp_call_func_t func, void *info, int wait) __weak;
__END_DECLS

// Whether a CPU other than the caller's is online in mask: a cross-CPU call
// that finds none has nothing to do, with or without the cross-CPU call code.
static inline bool smp_other_cpus_online(const struct cpumask *mask)
{
    unsigned int cpu, self = smp_processor_id();
    for_each_cpu(cpu, mask) {
        if (cpu != self && cpu_online(cpu))
            return true;
    }
    return false;
}
