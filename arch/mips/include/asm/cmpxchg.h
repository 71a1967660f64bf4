/*
 * Both routines return the word's prior value, and a cmpxchg caller learns of success by comparing
 * that value with the one it expected. The LL/SC path retries until the conditional store
 * succeeds. The other path masks interrupts around a plain read and write. xchg and cmpxchg reject
 * any object that is not 4 bytes at compile time and cast the result back to the object's type.
 */
#pragma once
// Word exchange and compare-and-exchange: LL/SC where the core has it, an
// interrupts-off sequence (atomic on the local CPU only) where it has not.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>

static __always_inline u32 __xchg_u32(volatile u32 *m, u32 val)
{
    u32 old;
    if (cpu_has_llsc) {
        u32 tmp;
        // val is copied into tmp because SC overwrites its register with the success flag, and val
        // must stay intact for a retry.
        __asm__ __volatile__("1:\tll\t%0, %2\n\t"
                             "move\t%1, %3\n\t"
                             "sc\t%1, %2\n\t"
                             "beqz\t%1, 1b\n\t"
                             : "=&r"(old), "=&r"(tmp), "+ZC"(*m)
                             : "r"(val)
                             : "memory");
    } else {
        // The saved flags restore the earlier interrupt state, so a call made with interrupts
        // already off leaves them off.
        unsigned long flags = arch_local_irq_save();
        old = *m;
        *m = val;
        arch_local_irq_restore(flags);
    }
    return old;
}

static __always_inline u32 __cmpxchg_u32(volatile u32 *m, u32 expect, u32 val)
{
    u32 old;
    if (cpu_has_llsc) {
        u32 tmp;
        // On a mismatch bne jumps past the store: with *m = 5 and expect = 3 the word stays 5 and
        // 5 is returned.
        __asm__ __volatile__("1:\tll\t%0, %2\n\t"
                             "bne\t%0, %3, 2f\n\t"
                             "move\t%1, %4\n\t"
                             "sc\t%1, %2\n\t"
                             "beqz\t%1, 1b\n"
                             "2:\n\t"
                             : "=&r"(old), "=&r"(tmp), "+ZC"(*m)
                             : "r"(expect), "r"(val)
                             : "memory");
    } else {
        unsigned long flags = arch_local_irq_save();
        old = *m;
        if (old == expect)
            *m = val;
        arch_local_irq_restore(flags);
    }
    return old;
}

#define xchg(ptr, v)                                                              \
    ({                                                                            \
        static_assert(sizeof(*(ptr)) == 4, "xchg of a 32-bit object only");     \
        (__typeof__(*(ptr)))__xchg_u32((volatile u32 *)(ptr), (u32)(v));         \
    })

// old and new are truncated to u32, so both must fit the 4-byte object.
#define cmpxchg(ptr, o, n)                                                           \
    ({                                                                               \
        static_assert(sizeof(*(ptr)) == 4, "cmpxchg of a 32-bit object only");      \
        (__typeof__(*(ptr)))__cmpxchg_u32((volatile u32 *)(ptr), (u32)(o), (u32)(n)); \
    })
