/*
 * Entry points of the o32 calls that need the whole user frame.  The entry
 * path saves only what the C calling convention clobbers; fork and clone
 * copy the frame into the child, so s0-s7 and fp go into it first.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>
#include <generated/asm-offsets.h>

#define EFAULT 14

    .set    noreorder
    .text

LEAF(__sys_fork)
    SAVE_STATIC
    j       sys_fork
     nop
END(__sys_fork)

/* The fifth argument stays at 16(sp) for sys_clone. */
LEAF(__sys_clone)
    SAVE_STATIC
    j       sys_clone
     nop
END(__sys_clone)

/* Leaves a system call with the frame at a0 as it stands: v0 and a3 set. */
LEAF(mips_syscall_exit_frame)
    move    sp, a0
    j       syscall_exit
     nop
END(mips_syscall_exit_frame)

/* mips_atomic_set_llsc(addr, new, old *): 0, or -EFAULT on a fault. */
LEAF(mips_atomic_set_llsc)
1:
ll_word:
    ll      t0, 0(a0)
    move    t1, a1
sc_word:
    sc      t1, 0(a0)
    beqz    t1, 1b
     nop
    sw      t0, 0(a2)
    jr      ra
     move   v0, zero
atomic_set_fault:
    jr      ra
     li     v0, -EFAULT
    EX_ENTRY(ll_word, atomic_set_fault)
    EX_ENTRY(sc_word, atomic_set_fault)
END(mips_atomic_set_llsc)
