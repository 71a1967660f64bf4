#include "uprog.h"

    .set    noreorder
    .section .rodata.uprog, "a"

/*
 * One system call as the test set it up: s0 the data page, s1-s4 the stack
 * arguments, the call's registers as given.  Results: v0, a3, then the
 * registers a call must preserve.
 */
UPROG(u_sys)
    sw      s1, 16(sp)
    sw      s2, 20(sp)
    sw      s3, 24(sp)
    sw      s4, 28(sp)
    syscall
    sw      v0, 0(s0)
    sw      a3, 4(s0)
    sw      s1, 8(s0)
    sw      s2, 12(s0)
    sw      s3, 16(s0)
    sw      s4, 20(s0)
    sw      s5, 24(s0)
    sw      s6, 28(s0)
    sw      s7, 32(s0)
    sw      fp, 36(s0)
    sw      gp, 40(s0)
    sw      ra, 44(s0)
    sw      t9, 48(s0)
    sw      sp, 52(s0)
    UEXIT(0)
UPROG_END(u_sys)

/* The stack as the test left it, then back to a good stack (s5) for the exit. */
UPROG(u_sys_rawstack)
    syscall
    sw      v0, 0(s0)
    sw      a3, 4(s0)
    move    sp, s5
    UEXIT(0)
UPROG_END(u_sys_rawstack)

/* A loop of s1 calls for the benchmark, numbered s2. */
UPROG(u_sys_loop)
1:  move    v0, s2
    syscall
    addiu   s1, s1, -1
    bnez    s1, 1b
     nop
    UEXIT(0)
UPROG_END(u_sys_loop)
