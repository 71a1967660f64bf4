#pragma once
// The running CPU.  The kernel is not preemptible, so the answer stays valid
// until the thread sleeps.
#include <asm/smp.h>

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() smp_processor_id()
#define put_cpu() do { } while (0)

#include <karvo/compiler.h>
#include <karvo/cpumask.h>

typedef void (*smp_call_func_t)(void *info);

__BEGIN_DECLS
// Runs func(info) on every online CPU of mask, the caller's own with
// interrupts off (the cross-CPU call code).
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait) __weak;
__END_DECLS
