// Per-CPU counters.  A CPU's delta changes only on that CPU (interrupts off
// around the update) or in the CPU-dead fold once the CPU is gone; the
// shared count only under the counter's lock.  Lock order: the list lock,
// then a counter's lock.
#include <karvo/bug.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/percpu_counter.h>
#include <karvo/printk.h>
#include <karvo/smp.h>

extern "C" {
int percpu_counter_batch = 32;
LIST_HEAD(percpu_counters);
DEFINE_SPINLOCK(percpu_counters_lock);
}

extern "C" {

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *key)
{
    raw_spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = alloc_percpu_gfp(s32, gfp);
    if (!fbc->counters)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_add(&fbc->list, &percpu_counters);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
    if (!fbc->counters)
        return;
    unsigned long flags;
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_del(&fbc->list);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
    raw_spin_lock_irqsave_guard g(&fbc->lock);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
}

void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
    // The kernel is not preemptible: this CPU's delta stays this CPU's.
    s32 *delta = this_cpu_ptr(fbc->counters);
    s64 count = READ_ONCE(*delta) + amount;
    if (count >= batch || count <= -batch) {
        raw_spin_lock_irqsave_guard g(&fbc->lock);
        fbc->count += count;
        // Only what the delta held before this call: an interrupt's amount
        // added since stays in it.
        *delta -= (s32)(count - amount);
    } else {
        local_irq_save_guard g;
        *delta += (s32)amount;
    }
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
    raw_spin_lock_irqsave_guard g(&fbc->lock);
    s64 ret = fbc->count;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        ret += *per_cpu_ptr(fbc->counters, cpu);
    return ret;
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
    s64 count = percpu_counter_read(fbc);
    s64 diff = count - rhs;
    // Far enough apart that no CPU's delta can change the answer.
    if ((diff < 0 ? -diff : diff) > (s64)batch * num_online_cpus())
        return count > rhs ? 1 : -1;
    count = percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}

int compute_batch_value(unsigned int cpu)
{
    int nr = (int)num_online_cpus();
    percpu_counter_batch = max(32, nr * 2);
    return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu) __no_thread_safety_analysis
{
    compute_batch_value(cpu);
    spin_lock_irq(&percpu_counters_lock);
    struct percpu_counter *fbc;
    list_for_each_entry(fbc, &percpu_counters, list) {
        raw_spin_lock(&fbc->lock);
        s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
        fbc->count += *pcount;
        *pcount = 0;
        raw_spin_unlock(&fbc->lock);
    }
    spin_unlock_irq(&percpu_counters_lock);
    return 0;
}

int __init percpu_counter_startup(void)
{
    if (!__cpuhp_setup_state) {
        printk(KERN_DEBUG "percpu_counter: no CPU hot-plug steps in this image, batch stays %d\n",
               percpu_counter_batch);
        return 0;
    }
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
    WARN_ON(ret < 0);
    ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr, percpu_counter_cpu_dead);
    WARN_ON(ret < 0);
    return 0;
}

} // extern "C"

device_initcall(percpu_counter_startup);
