#pragma once
// Reference counts for objects taken and dropped very often but killed
// rarely.  While live, gets and puts touch only the current CPU's counter;
// killing switches the count, once every CPU is known to see the switch (an
// RCU-sched grace period), to one atomic word where it can reach zero.
//
// In per-CPU mode the atomic word holds a bias of 2^31 plus the references
// counted before per-CPU mode began, so that it cannot reach 0 while
// references are counted per CPU.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/irqflags.h>
#include <karvo/percpu.h>
#include <karvo/rcupdate.h>
#include <karvo/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

// Mode bits in the low bits of counters_and_mode.
#define __PERCPU_REF_ATOMIC 1UL
#define __PERCPU_REF_DEAD 2UL
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2

// Flags of percpu_ref_init.
#define PERCPU_REF_INIT_ATOMIC 1u // start in atomic mode and stay there
#define PERCPU_REF_INIT_DEAD 2u   // start dead, in atomic mode, at 0

#define PERCPU_COUNT_BIAS (1UL << 31)

struct percpu_ref {
    atomic_t count;
    unsigned long counters_and_mode; // per-CPU counters, with the mode bits
    percpu_ref_func_t *release;
    percpu_ref_func_t *confirm_switch; // set while a switch to atomic mode is in flight
    bool atomic_forced : 1;
    struct rcu_head rcu;
};

__BEGIN_DECLS
[[nodiscard]] int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
__END_DECLS

static inline void percpu_ref_kill(struct percpu_ref *ref)
{
    percpu_ref_kill_and_confirm(ref, nullptr);
}

// The per-CPU counters when no mode bit is set.
static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **percpu_countp)
{
    unsigned long ptr = READ_ONCE(ref->counters_and_mode);
    if (unlikely(ptr & __PERCPU_REF_ATOMIC_DEAD))
        return false;
    *percpu_countp = (unsigned long *)ptr;
    return true;
}

// Per-CPU updates are not atomic on this core: interrupts stay off for the
// read-modify-write, and the switch's grace period waits the section out.
static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count)) {
        unsigned long flags;
        local_irq_save(flags);
        *this_cpu_ptr(percpu_count) += nr;
        local_irq_restore(flags);
    } else {
        atomic_add((int)nr, &ref->count);
    }
    rcu_read_unlock_sched();
}

static inline void percpu_ref_get(struct percpu_ref *ref)
{
    percpu_ref_get_many(ref, 1);
}

static inline bool __percpu_ref_inc_not_zero(atomic_t *v)
{
    int c = atomic_read(v);
    while (c) {
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
    unsigned long *percpu_count;
    bool ret = true;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count)) {
        unsigned long flags;
        local_irq_save(flags);
        *this_cpu_ptr(percpu_count) += 1;
        local_irq_restore(flags);
    } else {
        ret = __percpu_ref_inc_not_zero(&ref->count);
    }
    rcu_read_unlock_sched();
    return ret;
}

static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
    unsigned long *percpu_count;
    bool ret = false;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count)) {
        unsigned long flags;
        local_irq_save(flags);
        *this_cpu_ptr(percpu_count) += 1;
        local_irq_restore(flags);
        ret = true;
    } else if (!(READ_ONCE(ref->counters_and_mode) & __PERCPU_REF_DEAD)) {
        ret = __percpu_ref_inc_not_zero(&ref->count);
    }
    rcu_read_unlock_sched();
    return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &percpu_count)) {
        unsigned long flags;
        local_irq_save(flags);
        *this_cpu_ptr(percpu_count) -= nr;
        local_irq_restore(flags);
    } else if (unlikely(atomic_sub_return((int)nr, &ref->count) == 0)) {
        ref->release(ref);
    }
    rcu_read_unlock_sched();
}

static inline void percpu_ref_put(struct percpu_ref *ref)
{
    percpu_ref_put_many(ref, 1);
}

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
    return READ_ONCE(ref->counters_and_mode) & __PERCPU_REF_DEAD;
}

static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
    unsigned long *percpu_count;
    if (__ref_is_percpu(ref, &percpu_count))
        return false;
    return !atomic_read(&ref->count);
}
