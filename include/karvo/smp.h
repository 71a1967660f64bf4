#pragma once
// The running CPU.  The kernel is not preemptible, so the answer stays valid
// until the thread sleeps.
#include <asm/smp.h>

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() smp_processor_id()
#define put_cpu() do { } while (0)

#include <karvo/compiler.h>

typedef void (*smp_call_func_t)(void *info);

__BEGIN_DECLS
// The cross-CPU calls (weak until their code is linked in): run func on every
// online CPU with interrupts off, the caller's included, waiting when asked;
// make every other CPU pass an interrupts-enabled point.
void on_each_cpu(smp_call_func_t func, void *info, int wait) __weak;
void kick_all_cpus_sync(void) __weak;
__END_DECLS
