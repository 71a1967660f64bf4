/*
 * Wraps single user-memory loads and stores so that a bad address yields -EFAULT. get_user and
 * put_user first test the range against the running thread's address_limit mask, which lives in
 * its thread_info. They then call the unchecked __get_user and __put_user. These choose the load
 * or store instruction by the pointee size, and for loads by its signedness (lb or lbu, lh or
 * lhu). get_fs and set_fs read and replace that mask, so every check made while it is changed uses
 * the new value. The bulk copy, clear and string routines are only declared here.
 */
#pragma once
// Single accesses to user memory.  Each load or store gets an
// exception-table entry whose fixup sets the error to -EFAULT (and a loaded
// value to 0) and continues after the access, so a bad user address never
// faults the kernel.
#include <karvo/compiler.h>
#include <karvo/errno.h>
#include <karvo/types.h>
#include <asm/thread_info.h>

// The address limit of the running thread: a range is acceptable when
// neither its start, its length nor their sum has a bit of the mask set.
static __always_inline bool __access_ok(unsigned long addr, unsigned long size)
{
    // With USER_DS (0x80000000), addr 0x1000 and size 4 give no bit 31 anywhere and pass. Addr
    // 0x7ffffff0 with size 0x20 sums to 0x80000010 and fails. Addr 0xfffffffc with size 8 wraps to
    // a sum of 4, but the address itself has bit 31 set, so it fails too. KERNEL_DS is 0, and with
    // it every range passes.
    unsigned long mask = current_thread_info()->address_limit;
    return ((addr | size | (addr + size)) & mask) == 0;
}

// The mask is a plain field of the running thread, so a changed value stays in force for that
// thread's later accesses. A caller that widens it must put back the value it read.
#define get_fs() (current_thread_info()->address_limit)
#define set_fs(x) (current_thread_info()->address_limit = (x))

// Operand 0 is tied to the incoming err by the "0" input. A load that succeeds therefore leaves
// err as the caller set it. The __ex_table pair sends a fault at label 1 to label 3. That code
// loads -EFAULT into err, zeroes x and jumps back to label 2, just past the load.
#define __get_user_asm(insn, x, addr, err)                                  \
    __asm__ __volatile__("1:\t" insn "\t%1, 0(%2)\n"                      \
                         "2:\n"                                            \
                         "\t.section .fixup, \"ax\"\n"                     \
                         "3:\tli\t%0, %3\n"                                \
                         "\tmove\t%1, $0\n"                                \
                         "\tj\t2b\n"                                       \
                         "\t.previous\n"                                   \
                         "\t.section __ex_table, \"a\"\n"                  \
                         "\t.word\t1b, 3b\n"                               \
                         "\t.previous"                                     \
                         : "=r"(err), "=r"(x)                              \
                         : "r"(addr), "i"(-EFAULT), "0"(err)               \
                         : "memory")

// The "Jr" constraint with %z1 lets a constant zero be stored straight from $0 without loading it
// into a register. On a fault the fixup only sets err, so the target memory is left as the
// faulting store found it.
#define __put_user_asm(insn, x, addr, err)                                  \
    __asm__ __volatile__("1:\t" insn "\t%z1, 0(%2)\n"                     \
                         "2:\n"                                            \
                         "\t.section .fixup, \"ax\"\n"                     \
                         "3:\tli\t%0, %3\n"                                \
                         "\tj\t2b\n"                                       \
                         "\t.previous\n"                                   \
                         "\t.section __ex_table, \"a\"\n"                  \
                         "\t.word\t1b, 3b\n"                               \
                         "\t.previous"                                     \
                         : "=r"(err)                                        \
                         : "Jr"(x), "r"(addr), "i"(-EFAULT), "0"(err)      \
                         : "memory")

// Without the range check: for addresses already checked, or kernel ones.
#define __get_user(x, ptr)                                                  \
    ({                                                                      \
        int __gu_err = 0;                                                   \
        unsigned long __gu_val = 0;                                         \
        const __typeof__(*(ptr)) __user *__gu_ptr = (ptr);                 \
        switch (sizeof(*(ptr))) {                                           \
        case 1:                                                             \
            if (__is_signed(__typeof__(*(ptr))))                            \
                __get_user_asm("lb", __gu_val, __gu_ptr, __gu_err);         \
            else                                                            \
                __get_user_asm("lbu", __gu_val, __gu_ptr, __gu_err);        \
            break;                                                          \
        case 2:                                                             \
            if (__is_signed(__typeof__(*(ptr))))                            \
                __get_user_asm("lh", __gu_val, __gu_ptr, __gu_err);         \
            else                                                            \
                __get_user_asm("lhu", __gu_val, __gu_ptr, __gu_err);        \
            break;                                                          \
        case 4:                                                             \
            __get_user_asm("lw", __gu_val, __gu_ptr, __gu_err);             \
            break;                                                          \
        default:                                                            \
            __get_user_unknown();                                           \
        }                                                                   \
        (x) = (__typeof__(*(ptr)))__gu_val;                                 \
        __gu_err;                                                           \
    })

// The value is widened to unsigned long first. sb and sh store only its low byte or halfword, so
// putting 0x1234 through a u8 pointer stores 0x34. Any size other than 1, 2 or 4 calls
// __put_user_unknown, which has no definition.
#define __put_user(x, ptr)                                                  \
    ({                                                                      \
        int __pu_err = 0;                                                   \
        __typeof__(*(ptr)) __user *__pu_ptr = (ptr);                        \
        unsigned long __pu_val = (unsigned long)(x);                        \
        switch (sizeof(*(ptr))) {                                           \
        case 1:                                                             \
            __put_user_asm("sb", __pu_val, __pu_ptr, __pu_err);             \
            break;                                                          \
        case 2:                                                             \
            __put_user_asm("sh", __pu_val, __pu_ptr, __pu_err);             \
            break;                                                          \
        case 4:                                                             \
            __put_user_asm("sw", __pu_val, __pu_ptr, __pu_err);             \
            break;                                                          \
        default:                                                            \
            __put_user_unknown();                                           \
        }                                                                   \
        __pu_err;                                                           \
    })

// The pointer is evaluated once, through __gx. When the range check fails, no user memory is
// touched: x is set to 0 and -EFAULT is returned, just as the fault fixup would give.
#define get_user(x, ptr)                                                    \
    ({                                                                      \
        const __typeof__(*(ptr)) __user *__gx = (ptr);                     \
        int __gr = -EFAULT;                                                 \
        if (__access_ok((unsigned long)__gx, sizeof(*__gx)))                \
            __gr = __get_user(x, __gx);                                     \
        else                                                                \
            (x) = 0;                                                        \
        __gr;                                                               \
    })

// The value x is evaluated only inside the passing branch. If the range check fails, nothing is
// stored, x's side effects never happen, and -EFAULT is returned.
#define put_user(x, ptr)                                                    \
    ({                                                                      \
        __typeof__(*(ptr)) __user *__px = (ptr);                            \
        int __pr = -EFAULT;                                                 \
        if (__access_ok((unsigned long)__px, sizeof(*__px)))                \
            __pr = __put_user(x, __px);                                     \
        __pr;                                                               \
    })

__BEGIN_DECLS
// Never defined: a size the accessors do not handle fails the link.
void __get_user_unknown(void);
void __put_user_unknown(void);

unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n);
unsigned long __copy_in_user(void __user *to, const void __user *from, unsigned long n);
unsigned long copy_in_user(void __user *to, const void __user *from, unsigned long n);
unsigned long __clear_user(void __user *addr, unsigned long size);
unsigned long clear_user(void __user *addr, unsigned long size);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *s, long n);
long strlen_user(const char __user *s);
__END_DECLS
