/*
 * Gives atomic_t its read, set, arithmetic, exchange and compare-exchange operations. Every add,
 * subtract, increment and decrement form goes through atomic_add_return, negating the amount to
 * subtract and comparing the new value with zero for the test forms. atomic_add_return uses an
 * LL/SC retry loop when cpu_has_llsc is set, and otherwise updates the counter with interrupts
 * disabled.
 */
#pragma once
// 32-bit atomic counters.  Same split as the bit operations: LL/SC when the
// core has it, interrupts off otherwise.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>

#define ATOMIC_INIT(i) {(i)}

static __always_inline int atomic_read(const atomic_t *v)
{
    return READ_ONCE(v->counter);
}

static __always_inline void atomic_set(atomic_t *v, int i)
{
    WRITE_ONCE(v->counter, i);
}

static __always_inline int atomic_add_return(int i, atomic_t *v)
{
    int result;
    if (cpu_has_llsc) {
        int tmp;
        // tmp receives the loaded value and result the sum; sc then overwrites result with its
        // success flag, so beqz retries from the ll when the store failed, and the final addu
        // rebuilds the sum from tmp for the return value.
        __asm__ __volatile__("1:\tll\t%1, %2\n\t"
                             "addu\t%0, %1, %3\n\t"
                             "sc\t%0, %2\n\t"
                             "beqz\t%0, 1b\n\t"
                             "addu\t%0, %1, %3\n\t"
                             : "=&r"(result), "=&r"(tmp), "+ZC"(v->counter)
                             : "Ir"(i)
                             : "memory");
    } else {
        // Without LL/SC, disabling interrupts keeps anything else on this CPU from running between
        // the read and the write.
        unsigned long flags = arch_local_irq_save();
        result = v->counter + i;
        v->counter = result;
        arch_local_irq_restore(flags);
    }
    return result;
}

static __always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic_add_return(-i, v); }
static __always_inline void atomic_add(int i, atomic_t *v) { (void)atomic_add_return(i, v); }
static __always_inline void atomic_sub(int i, atomic_t *v) { (void)atomic_add_return(-i, v); }
static __always_inline void atomic_inc(atomic_t *v) { (void)atomic_add_return(1, v); }
static __always_inline void atomic_dec(atomic_t *v) { (void)atomic_add_return(-1, v); }
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_add_return(-1, v); }
// True only when the new value is zero: a counter at 1 drops to 0 and returns true.
static __always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_add_return(-1, v) == 0; }
static __always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }

static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int val)
{
    return (int)__cmpxchg_u32((volatile u32 *)&v->counter, (u32)old, (u32)val);
}

static __always_inline int atomic_xchg(atomic_t *v, int val)
{
    return (int)__xchg_u32((volatile u32 *)&v->counter, (u32)val);
}
