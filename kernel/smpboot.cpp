// Per-CPU hot-plug threads and the idle tasks of the CPUs.
//
// A registered descriptor gets one thread per online CPU, created parked
// and bound; the hot-plug steps unpark the threads when their CPU comes up
// and park them when it goes.  Each thread runs the loop below, which
// answers stop and park requests around the owner's callbacks.
#include <karvo/bug.h>
#include <karvo/cpu.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kthread.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/smpboot.h>

namespace {

// Each CPU's idle task, filled by idle_threads_init and, for the boot CPU, by
// idle_thread_set_boot_cpu; read by idle_thread_get.
DEFINE_PER_CPU(struct task_struct *, idle_threads);

// The registered descriptors. smpboot_threads_lock guards this list and the descriptors' thread
// slots.
LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

// mutex_lock is tested because a missing definition leaves its address null, in which case no lock
// is taken.
void threads_lock(void) __no_thread_safety_analysis
{
    if (mutex_lock)
        mutex_lock(&smpboot_threads_lock);
}

void threads_unlock(void) __no_thread_safety_analysis
{
    if (mutex_unlock)
        mutex_unlock(&smpboot_threads_lock);
}

void online_lock(void)
{
    get_online_cpus();
}

void online_unlock(void)
{
    put_online_cpus();
}

// NONE means setup has not yet run, ACTIVE means the thread is running its work, and PARKED means
// the park callback has run.
enum {
    HP_THREAD_NONE = 0,
    HP_THREAD_ACTIVE,
    HP_THREAD_PARKED,
};

// Per-thread data allocated at creation and freed by the thread itself when it is stopped.
struct smpboot_thread_data {
    unsigned int cpu;
    unsigned int status;
    struct smp_hotplug_thread *ht;
};

// Returns a reference into the descriptor's per-CPU store, so callers can both read and assign a
// CPU's thread.
struct task_struct *&slot(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    return *per_cpu_ptr(ht->store, cpu);
}

int smpboot_thread_fn(void *data)
{
    struct smpboot_thread_data *td = (struct smpboot_thread_data *)data;
    struct smp_hotplug_thread *ht = td->ht;

    for (;;) {
        // The sleeping state is set before the checks, so a wakeup arriving between a check and
        // schedule() is not lost.
        set_current_state(TASK_STATE_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_STATE_RUNNING);
            // Cleanup runs only if setup ran; its second argument says whether the CPU is still
            // online.
            if (ht->cleanup && td->status != HP_THREAD_NONE)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_STATE_RUNNING);
            // The park callback runs only from ACTIVE, so a thread parked before setup, or parked
            // twice, skips it.
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != (unsigned int)smp_processor_id());
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            // Blocks until unparked; the loop then checks again for stop and park.
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != (unsigned int)smp_processor_id());

        // The first pass after an unpark runs setup (from NONE) or the unpark callback (from
        // PARKED), then loops to check stop and park again before doing any work.
        switch (td->status) {
        case HP_THREAD_NONE:
            __set_current_state(TASK_STATE_RUNNING);
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        case HP_THREAD_PARKED:
            __set_current_state(TASK_STATE_RUNNING);
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }

        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            __set_current_state(TASK_STATE_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    // An existing thread is kept and 0 returned, so repeated creation for a CPU adds nothing.
    if (slot(ht, cpu))
        return 0;
    struct smpboot_thread_data *td = (struct smpboot_thread_data *)kzalloc(sizeof(*td), GFP_KERNEL);
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;

    struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return (int)PTR_ERR(tsk);
    }
    // Parked at once: the online step or the registration unparks it.
    kthread_park(tsk);
    // This reference is held through the slot and dropped by smpboot_destroy_threads after
    // kthread_stop.
    get_task_struct(tsk);
    slot(ht, cpu) = tsk;
    if (ht->create) {
        // create runs only once the thread is seen parked. If that wait fails, it warns and skips
        // create; if wait_task_inactive is absent, create runs directly.
        if (wait_task_inactive && !wait_task_inactive(tsk, TASK_STATE_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = slot(ht, cpu);
    // Selfparking descriptors do their own parking and unparking.
    if (!ht->selfparking)
        kthread_unpark(tsk);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = slot(ht, cpu);
    if (tsk && !ht->selfparking)
        kthread_park(tsk);
}

// kthread_stop makes the thread run cleanup and free its data. The slot is then cleared, so a
// later creation builds a new thread.
void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct task_struct *tsk = slot(ht, cpu);
        if (tsk) {
            kthread_stop(tsk);
            put_task_struct(tsk);
            slot(ht, cpu) = nullptr;
        }
    }
}

} // namespace

extern "C" {

// Hot-plug step: creates each descriptor's parked thread for cpu. It stops at the first error, and
// threads already created stay in place.
int smpboot_create_threads(unsigned int cpu)
{
    int ret = 0;
    threads_lock();
    struct smp_hotplug_thread *cur;
    list_for_each_entry(cur, &hotplug_threads, list) {
        ret = __smpboot_create_thread(cur, cpu);
        if (ret)
            break;
    }
    threads_unlock();
    return ret;
}

// Only descriptors whose mask includes cpu are unparked; the others keep their thread parked.
int smpboot_unpark_threads(unsigned int cpu)
{
    threads_lock();
    struct smp_hotplug_thread *cur;
    list_for_each_entry(cur, &hotplug_threads, list)
        if (cpumask_test_cpu((int)cpu, &cur->cpumask))
            smpboot_unpark_thread(cur, cpu);
    threads_unlock();
    return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
    threads_lock();
    struct smp_hotplug_thread *cur;
    // Parks every descriptor's thread regardless of its mask, walking in the reverse of list
    // order; list_add puts new entries at the head, so the oldest registration is parked first.
    list_for_each_entry_reverse(cur, &hotplug_threads, list)
        smpboot_park_thread(cur, cpu);
    threads_unlock();
    return 0;
}

int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
                                           const struct cpumask *cpumask)
{
    int ret = 0;
    // Both functions take the online-CPU lock before the threads lock, in the same order.
    online_lock();
    threads_lock();
    cpumask_copy(&plug_thread->cpumask, cpumask);
    unsigned int cpu;
    // A thread is created on every online CPU but unparked only where the mask allows. Any failure
    // destroys all threads created so far and leaves the descriptor unlisted.
    for_each_online_cpu(cpu) {
        ret = __smpboot_create_thread(plug_thread, cpu);
        if (ret) {
            smpboot_destroy_threads(plug_thread);
            goto out;
        }
        if (cpumask_test_cpu((int)cpu, cpumask))
            smpboot_unpark_thread(plug_thread, cpu);
    }
    list_add(&plug_thread->list, &hotplug_threads);
out:
    threads_unlock();
    online_unlock();
    return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    online_lock();
    threads_lock();
    list_del(&plug_thread->list);
    smpboot_destroy_threads(plug_thread);
    threads_unlock();
    online_unlock();
}

int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread,
                                         const struct cpumask *new_mask)
{
    struct cpumask *old = &plug_thread->cpumask;
    online_lock();
    threads_lock();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        // With old mask {0,1} and new mask {1,2}, CPU 0 is parked, CPU 2 is unparked if it has a
        // thread, and CPU 1 is left unchanged.
        bool was = cpumask_test_cpu((int)cpu, old), now = cpumask_test_cpu((int)cpu, new_mask);
        if (was && !now)
            smpboot_park_thread(plug_thread, cpu);
        else if (!was && now && slot(plug_thread, cpu))
            smpboot_unpark_thread(plug_thread, cpu);
    }
    cpumask_copy(old, new_mask);
    threads_unlock();
    online_unlock();
    return 0;
}

// ---------------------------------------------------------------- idle tasks

struct task_struct *idle_thread_get(unsigned int cpu)
{
    struct task_struct *tsk = per_cpu(idle_threads, cpu);
    // A CPU whose idle task was never created yields an -ENOMEM error pointer.
    if (!tsk)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    if (init_idle)
        init_idle(tsk, (int)cpu);
    return tsk;
}

void idle_thread_set_boot_cpu(void)
{
    per_cpu(idle_threads, smp_processor_id()) = current;
}

void __init idle_threads_init(void)
{
    unsigned int boot_cpu = (unsigned int)smp_processor_id();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        // The boot CPU keeps its current task. A failed fork is logged and leaves the slot null,
        // so idle_thread_get later returns -ENOMEM.
        if (cpu == boot_cpu || per_cpu(idle_threads, cpu))
            continue;
        struct task_struct *tsk = fork_idle((int)cpu);
        if (IS_ERR(tsk))
            printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", cpu);
        else
            per_cpu(idle_threads, cpu) = tsk;
    }
}

} // extern "C"
