#pragma once
// The running CPU.  The kernel is not preemptible, so the answer stays valid
// until the thread sleeps.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <asm/smp.h>

#include <karvo/llist.h>
#include <karvo/types.h>

typedef void (*smp_call_func_t)(void *info);

// A call in flight to one CPU: bit 0 of flags while it may not be reused,
// bit 1 while the sender waits for the function to return.
struct call_single_data {
    struct llist_node llist;
    smp_call_func_t func;
    void *info;
    u32 flags;
};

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
// 0, or -ENXIO when the CPU is not online.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait) __weak;
int smp_call_function_single_async(int cpu, struct call_single_data *csd) __weak;
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait) __weak;
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags) __weak;
void wake_up_all_idle_cpus(void) __weak;
// Runs func(par) on the CPU through its work queue and returns the result.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys) __weak;
// The call-function interrupt's handler.
void generic_smp_call_function_single_interrupt(void) __weak;
void call_function_init(void) __weak;
void setup_nr_cpu_ids(void) __weak;
void smp_init(void) __weak;
void arch_disable_smp_support(void);
int smpcfd_prepare_cpu(unsigned int cpu) __weak;
int smpcfd_dead_cpu(unsigned int cpu) __weak;
int smpcfd_dying_cpu(unsigned int cpu) __weak;
// How many CPUs start-up brings up ("maxcpus=", "nosmp").
extern unsigned int setup_max_cpus __weak;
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
