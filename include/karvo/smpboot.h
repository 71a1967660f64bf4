#pragma once
// Per-CPU kernel threads that follow their CPU: created parked, unparked
// when the CPU comes online, parked when it goes, with a loop that honours
// the stop and park requests around the owner's callbacks.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/list.h>

struct task_struct;

struct smp_hotplug_thread {
    struct task_struct **store;    // per-CPU slot of the thread's task
    struct list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    struct cpumask cpumask;
    bool selfparking;
    const char *thread_comm;
};

__BEGIN_DECLS
int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
                                           const struct cpumask *cpumask);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread,
                                         const struct cpumask *new_mask);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

void idle_threads_init(void);
void idle_thread_set_boot_cpu(void);
struct task_struct *idle_thread_get(unsigned int cpu);
__END_DECLS

static inline int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    return smpboot_register_percpu_thread_cpumask(plug_thread, cpu_possible_mask);
}
