#pragma once
// Atomic read-modify-write of a user word for the futex code, with load-
// linked/store-conditional.  Both the load and the store carry exception-
// table entries, so an unmapped word (or one that faults while page faults
// are disabled) ends the sequence with -EFAULT.  A core without LL/SC has
// no way to make such an update atomic against user space: -ENOSYS.
#include <karvo/compiler.h>
#include <karvo/errno.h>
#include <karvo/types.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>
#include <asm/uaccess.h>

// The wake-op operations on the word.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4

#define __futex_atomic_op(insn, ret, oldval, uaddr, oparg)                 \
    do {                                                                  \
        u32 __tmp;                                                        \
        __asm__ __volatile__("1:\tll\t%1, 0(%3)\n\t"                      \
                             insn "\n"                                    \
                             "2:\tsc\t%2, 0(%3)\n\t"                      \
                             "beqz\t%2, 1b\n"                             \
                             "3:\n"                                       \
                             "\t.section .fixup, \"ax\"\n"                \
                             "4:\tli\t%0, %5\n"                           \
                             "\tj\t3b\n"                                  \
                             "\t.previous\n"                              \
                             "\t.section __ex_table, \"a\"\n"             \
                             "\t.word\t1b, 4b\n"                          \
                             "\t.word\t2b, 4b\n"                          \
                             "\t.previous"                                \
                             : "+r"(ret), "=&r"(oldval), "=&r"(__tmp)    \
                             : "r"(uaddr), "r"(oparg), "i"(-EFAULT)       \
                             : "memory");                                 \
    } while (0)

// Applies `op` with `oparg` to the word at uaddr, old value into *oval.
static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
    if (!cpu_has_llsc)
        return -ENOSYS;
    if (!__access_ok((unsigned long)uaddr, sizeof(u32)))
        return -EFAULT;
    int ret = 0;
    u32 old = 0;
    smp_mb();
    switch (op) {
    case FUTEX_OP_SET:
        __futex_atomic_op("move\t%2, %4", ret, old, uaddr, oparg);
        break;
    case FUTEX_OP_ADD:
        __futex_atomic_op("addu\t%2, %1, %4", ret, old, uaddr, oparg);
        break;
    case FUTEX_OP_OR:
        __futex_atomic_op("or\t%2, %1, %4", ret, old, uaddr, oparg);
        break;
    case FUTEX_OP_ANDN:
        __futex_atomic_op("and\t%2, %1, %4", ret, old, uaddr, ~oparg);
        break;
    case FUTEX_OP_XOR:
        __futex_atomic_op("xor\t%2, %1, %4", ret, old, uaddr, oparg);
        break;
    default:
        return -ENOSYS;
    }
    smp_mb();
    if (!ret)
        *oval = (int)old;
    return ret;
}

// Stores newval at uaddr if it holds oldval; the value found goes to *uval.
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
    if (!cpu_has_llsc)
        return -ENOSYS;
    if (!__access_ok((unsigned long)uaddr, sizeof(u32)))
        return -EFAULT;
    int ret = 0;
    u32 val = 0, tmp;
    smp_mb();
    __asm__ __volatile__("1:\tll\t%1, 0(%3)\n\t"
                         "bne\t%1, %4, 3f\n\t"
                         "move\t%2, %5\n"
                         "2:\tsc\t%2, 0(%3)\n\t"
                         "beqz\t%2, 1b\n"
                         "3:\n"
                         "\t.section .fixup, \"ax\"\n"
                         "4:\tli\t%0, %6\n"
                         "\tj\t3b\n"
                         "\t.previous\n"
                         "\t.section __ex_table, \"a\"\n"
                         "\t.word\t1b, 4b\n"
                         "\t.word\t2b, 4b\n"
                         "\t.previous"
                         : "+r"(ret), "=&r"(val), "=&r"(tmp)
                         : "r"(uaddr), "r"(oldval), "r"(newval), "i"(-EFAULT)
                         : "memory");
    smp_mb();
    *uval = val;
    return ret;
}
