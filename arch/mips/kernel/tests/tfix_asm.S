/*
 * The fixture's register-level helpers: running a function on a thread's
 * stack, a setjmp/longjmp pair for the exits of a user run and of an
 * expected oops, and the drop to user mode through restore_all.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

    .set    noreorder
    .text

/* tfix_call_on(fn, arg, sp, thread_info) */
LEAF(tfix_call_on)
    addiu   sp, sp, -32
    sw      ra, 28(sp)
    sw      gp, 24(sp)
    sw      s0, 20(sp)
    move    s0, sp
    move    t9, a0
    move    a0, a1
    move    sp, a2
    jalr    t9
     move   gp, a3
    move    sp, s0
    lw      ra, 28(sp)
    lw      gp, 24(sp)
    lw      s0, 20(sp)
    jr      ra
     addiu  sp, sp, 32
END(tfix_call_on)

/* tfix_setjmp(buf): 0 now, the longjmp value later. */
LEAF(tfix_setjmp)
    sw      s0, 0(a0)
    sw      s1, 4(a0)
    sw      s2, 8(a0)
    sw      s3, 12(a0)
    sw      s4, 16(a0)
    sw      s5, 20(a0)
    sw      s6, 24(a0)
    sw      s7, 28(a0)
    sw      fp, 32(a0)
    sw      sp, 36(a0)
    sw      gp, 40(a0)
    sw      ra, 44(a0)
    jr      ra
     move   v0, zero
END(tfix_setjmp)

/* tfix_longjmp(buf, value) */
LEAF(tfix_longjmp)
    lw      s0, 0(a0)
    lw      s1, 4(a0)
    lw      s2, 8(a0)
    lw      s3, 12(a0)
    lw      s4, 16(a0)
    lw      s5, 20(a0)
    lw      s6, 24(a0)
    lw      s7, 28(a0)
    lw      fp, 32(a0)
    lw      sp, 36(a0)
    lw      gp, 40(a0)
    lw      ra, 44(a0)
    jr      ra
     move   v0, a1
END(tfix_longjmp)

/* tfix_enter_user(frame): the frame is a user frame at the top of a thread stack. */
LEAF(tfix_enter_user)
    move    sp, a0
    ori     gp, sp, _THREAD_MASK
    xori    gp, gp, _THREAD_MASK
    j       restore_all
     nop
END(tfix_enter_user)
