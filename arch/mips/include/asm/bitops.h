/*
 * Bit nr lives in word nr >> 5 under mask 1 << (nr & 31). Where the boot CPU's record shows LL/SC,
 * each operation loads that word linked, modifies it and retries until the conditional store
 * succeeds. Otherwise it calls the out-of-line __mips_* routines declared below. The test variants
 * return the bit as it was before the change, as 0 or 1. The loops carry no sync of their own, so
 * ordering rests on barrier.h's rule that an LL/SC sequence is ordered on this core.
 */
#pragma once
// Atomic single-bit operations on arrays of 32-bit words.  Cores with LL/SC
// (cpu_data option bit 16) update the word with an LL/SC loop in line; the
// others call the interrupts-off fall-backs of arch/mips/lib/bitops.cpp.
#include <karvo/compiler.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>

// C linkage, so the names match the out-of-line definitions.
__BEGIN_DECLS
void __mips_set_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr);
__END_DECLS

#define __MIPS_BIT_LLSC(op, nr, addr)                                            \
    ({                                                                           \
        volatile unsigned long *__m = (addr) + ((nr) >> 5);                     \
        unsigned long __bit = 1ul << ((nr) & 31), __old, __tmp;                 \
        __asm__ __volatile__("1:\tll\t%0, %2\n\t" op "\t%1, %0, %3\n\t"          \
                             "sc\t%1, %2\n\t"                                    \
                             "beqz\t%1, 1b\n\t"                                  \
                             : "=&r"(__old), "=&r"(__tmp), "+ZC"(*__m)           \
                             : "r"(__bit)                                        \
                             : "memory");                                        \
        (__old & __bit) != 0;                                                   \
    })

static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
    // For nr = 37 the loop ORs 0x20 into addr[1] and leaves the other bits as they were.
    if (cpu_has_llsc)
        (void)__MIPS_BIT_LLSC("or", nr, addr);
    else
        __mips_set_bit(nr, addr);
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    if (cpu_has_llsc) {
        volatile unsigned long *m = addr + (nr >> 5);
        // The mask is inverted, so the AND keeps every bit but the target; tmp also takes the SC
        // result, so the old value is not kept.
        unsigned long mask = ~(1ul << (nr & 31)), tmp;
        __asm__ __volatile__("1:\tll\t%0, %1\n\t"
                             "and\t%0, %0, %2\n\t"
                             "sc\t%0, %1\n\t"
                             "beqz\t%0, 1b\n\t"
                             : "=&r"(tmp), "+ZC"(*m)
                             : "r"(mask)
                             : "memory");
    } else {
        __mips_clear_bit(nr, addr);
    }
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
    if (cpu_has_llsc)
        (void)__MIPS_BIT_LLSC("xor", nr, addr);
    else
        __mips_change_bit(nr, addr);
}

// The result tells whether this call set the bit: 0 means the bit was clear and is now set.
static __always_inline int test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    if (cpu_has_llsc)
        return __MIPS_BIT_LLSC("or", nr, addr);
    return __mips_test_and_set_bit(nr, addr);
}

// This takes the same LL/SC path as test_and_set_bit; only the fall-back has a separate routine.
static __always_inline int test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    if (cpu_has_llsc)
        return __MIPS_BIT_LLSC("or", nr, addr);
    return __mips_test_and_set_bit_lock(nr, addr);
}

static __always_inline int test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    if (cpu_has_llsc) {
        volatile unsigned long *m = addr + (nr >> 5);
        unsigned long bit = 1ul << (nr & 31), old, tmp;
        // OR then XOR with the bit yields old & ~bit while %0 keeps the untouched old word for the
        // return value.
        __asm__ __volatile__("1:\tll\t%0, %2\n\t"
                             "or\t%1, %0, %3\n\t"
                             "xor\t%1, %1, %3\n\t"
                             "sc\t%1, %2\n\t"
                             "beqz\t%1, 1b\n\t"
                             : "=&r"(old), "=&r"(tmp), "+ZC"(*m)
                             : "r"(bit)
                             : "memory");
        // This gives 0 or 1 whatever the bit's position, since the masked word itself could be any
        // power of two.
        return (old & bit) != 0;
    }
    return __mips_test_and_clear_bit(nr, addr);
}

static __always_inline int test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    if (cpu_has_llsc)
        return __MIPS_BIT_LLSC("xor", nr, addr);
    return __mips_test_and_change_bit(nr, addr);
}

static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
    // Per barrier.h this is only a compiler barrier, which keeps the protected accesses from being
    // moved past the clear that releases them.
    smp_mb__before_atomic();
    clear_bit(nr, addr);
}
