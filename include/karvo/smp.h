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
__END_DECLS
