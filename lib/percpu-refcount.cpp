// Per-CPU reference counts.  Every mode change of every count is serialised
// by percpu_ref_switch_lock; a switch to atomic mode completes in a
// grace-period callback, which sums the per-CPU counters once no CPU can
// still be inside a per-CPU get or put that began before the switch.
#include <karvo/bug.h>
#include <karvo/container_of.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/percpu-refcount.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

#include "rcu_defer.h"

extern "C" {
DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
}

namespace {

// Switches that completed at once (no RCU in the image), to be confirmed
// once percpu_ref_switch_lock is dropped, as a grace-period callback would
// be.  Guarded by the lock.
struct rcu_head *switches_done;

unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
    return (unsigned long *)(ref->counters_and_mode & ~__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
    struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
    ref->confirm_switch(ref);
    ref->confirm_switch = nullptr;
    if (__wake_up)
        wake_up_all(&percpu_ref_switch_waitq);
    // The reference that kept the count above 0 during the switch.
    percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
    struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
    unsigned long *percpu_count = percpu_count_ptr(ref);
    // Wrapping sums: one CPU's counter may be "negative".
    unsigned long count = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        count += *per_cpu_ptr(percpu_count, cpu);
    atomic_add((int)(count - PERCPU_COUNT_BIAS), &ref->count);
    WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
              (void *)ref->release, (long)atomic_read(&ref->count));
    percpu_ref_call_confirm_rcu(rcu);
}

void switch_after_grace_period(struct percpu_ref *ref) __requires(percpu_ref_switch_lock)
{
    if (call_rcu_sched) {
        call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
        return;
    }
    // No RCU yet: with one CPU online no per-CPU get or put can be in
    // progress here, as each runs with interrupts off to its end.  The sum
    // is taken now; the confirmation waits for the lock to be dropped.
    if (num_online_cpus() <= 1) {
        printk_once(KERN_DEBUG "percpu_ref: no RCU in this image, switches complete at once\n");
        ref->rcu.next = switches_done;
        switches_done = &ref->rcu;
        return;
    }
    lib_call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

// Runs the switches completed under the lock, after it is dropped.
void confirm_switches_done(void)
{
    for (;;) {
        struct rcu_head *head;
        {
            spin_lock_irqsave_guard g(&percpu_ref_switch_lock);
            head = switches_done;
            if (head)
                switches_done = head->next;
        }
        if (!head)
            return;
        percpu_ref_switch_to_atomic_rcu(head);
    }
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
    __requires(percpu_ref_switch_lock)
{
    if (ref->counters_and_mode & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }
    ref->counters_and_mode |= __PERCPU_REF_ATOMIC;
    ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
    // Keeps the count from reaching 0 before the switch completes.
    percpu_ref_get(ref);
    switch_after_grace_period(ref);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref) __requires(percpu_ref_switch_lock)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    BUG_ON(!percpu_count);
    if (!(ref->counters_and_mode & __PERCPU_REF_ATOMIC))
        return;
    atomic_add((int)PERCPU_COUNT_BIAS, &ref->count);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(percpu_count, cpu) = 0;
    // The zeroed counters before per-CPU mode is visible.
    smp_wmb();
    WRITE_ONCE(ref->counters_and_mode, ref->counters_and_mode & ~__PERCPU_REF_ATOMIC);
}

// Waits, dropping the lock, for an earlier switch's confirmation.
void wait_for_switch(struct percpu_ref *ref) __requires(percpu_ref_switch_lock) __no_thread_safety_analysis
{
    while (ref->confirm_switch) {
        if (prepare_to_wait_event && schedule && finish_wait && init_wait_entry) {
            struct wait_queue_entry wait;
            init_wait_entry(&wait, 0);
            prepare_to_wait_event(&percpu_ref_switch_waitq, &wait, STATE_UNINTERRUPTIBLE);
            if (ref->confirm_switch) {
                spin_unlock_irq(&percpu_ref_switch_lock);
                schedule();
                spin_lock_irq(&percpu_ref_switch_lock);
            }
            finish_wait(&percpu_ref_switch_waitq, &wait);
        } else {
            // No scheduler yet: let the grace-period callback in and look again.
            spin_unlock_irq(&percpu_ref_switch_lock);
            confirm_switches_done();
            spin_lock_irq(&percpu_ref_switch_lock);
        }
    }
}

void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
    __requires(percpu_ref_switch_lock)
{
    wait_for_switch(ref);
    if (ref->atomic_forced || (ref->counters_and_mode & __PERCPU_REF_DEAD))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

} // namespace

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
    size_t align = max_t(size_t, 1 << __PERCPU_REF_FLAG_BITS, __alignof__(unsigned long));
    unsigned long start_count = 0;

    ref->counters_and_mode = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
    if (!ref->counters_and_mode)
        return -ENOMEM;
    ref->atomic_forced = flags & PERCPU_REF_INIT_ATOMIC;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
        ref->counters_and_mode |= __PERCPU_REF_ATOMIC;
    else
        start_count += PERCPU_COUNT_BIAS;
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->counters_and_mode |= __PERCPU_REF_DEAD;
    else
        start_count++;
    atomic_set(&ref->count, (int)start_count);
    ref->release = release;
    ref->confirm_switch = nullptr;
    return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    if (!percpu_count)
        return;
    WARN_ON_ONCE(ref->confirm_switch);
    free_percpu(percpu_count);
    ref->counters_and_mode = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    {
        spin_lock_irqsave_guard g(&percpu_ref_switch_lock);
        ref->atomic_forced = true;
        __percpu_ref_switch_mode(ref, confirm_switch);
    }
    confirm_switches_done();
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
    {
        spin_lock_irqsave_guard g(&percpu_ref_switch_lock);
        ref->atomic_forced = false;
        __percpu_ref_switch_mode(ref, nullptr);
    }
    confirm_switches_done();
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    {
        spin_lock_irqsave_guard g(&percpu_ref_switch_lock);
        WARN_ONCE(ref->counters_and_mode & __PERCPU_REF_DEAD, "%s called more than once on %pf!",
                  __func__, (void *)ref->release);
        ref->counters_and_mode |= __PERCPU_REF_DEAD;
        __percpu_ref_switch_mode(ref, confirm_kill);
        // The initial reference.
        percpu_ref_put(ref);
    }
    confirm_switches_done();
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
    {
        spin_lock_irqsave_guard g(&percpu_ref_switch_lock);
        WARN_ON_ONCE(!percpu_ref_is_zero(ref));
        ref->counters_and_mode &= ~__PERCPU_REF_DEAD;
        percpu_ref_get(ref);
        __percpu_ref_switch_mode(ref, nullptr);
    }
    confirm_switches_done();
}

} // extern "C"
