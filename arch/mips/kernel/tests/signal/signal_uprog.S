#include "uprog.h"

/*
 * Signal delivery from user mode.  s0 is the data page throughout; the
 * test fills in the rest:
 *   s1 the signal, s2 the action's flags, s3 its mask (word 0);
 *   s4 an address to load from instead of making the call (a fault);
 *   the call itself is read from the data page: v0, a0-a3 at 0x40..0x50.
 * The program installs the handler with rt_sigaction, makes the call (or
 * the load) with known values in the registers a handler must not change,
 * stores what it sees afterwards, reads its blocked mask and exits.
 * The handler counts itself and records its entry registers, the first
 * words of the information record, the mask in the frame and its own
 * blocked mask; with s4 set it steps the saved pc over the faulting load.
 */
#define D_CALL 0x40
#define D_RES 0x60
#define D_ACT 0x100
#define D_H 0x200
#define D_MASK 0x310
#define D_HMASK 0x320

    .set    noreorder
    .section .rodata.uprog, "a"

UPROG(u_sig)
    b       10f
     nop
    .globl  u_sig_handler
u_sig_handler:
    lw      t1, D_H(s0)
    addiu   t1, t1, 1
    sw      t1, D_H(s0)
    sw      a0, D_H + 4(s0)
    sw      a1, D_H + 8(s0)
    sw      a2, D_H + 12(s0)
    sw      sp, D_H + 16(s0)
    sw      ra, D_H + 20(s0)
    sw      t9, D_H + 44(s0)
    beqz    a1, 3f
     lw     t2, 592(a2)             /* the mask after a plain frame's context */
    lw      t2, 0(a1)
    sw      t2, D_H + 24(s0)
    lw      t2, 4(a1)
    sw      t2, D_H + 28(s0)
    lw      t2, 12(a1)
    sw      t2, D_H + 32(s0)
    lw      t2, 616(a2)             /* uc_sigmask */
    addiu   t3, a2, 24              /* uc_mcontext */
    b       4f
     nop
3:  move    t3, a2
4:  sw      t2, D_H + 40(s0)
    beqz    s4, 5f
     nop
    lw      t2, 8(t3)               /* step the saved pc over the load */
    addiu   t2, t2, 4
    sw      t2, 8(t3)
5:  li      a0, 1
    move    a1, zero
    addiu   a2, s0, D_HMASK
    li      a3, 16
    li      v0, 4195
    syscall
    lw      t2, D_HMASK(s0)
    sw      t2, D_H + 36(s0)
    jr      ra
     nop
10:
    sw      s2, D_ACT(s0)
    li      t1, 0x00400008              /* the handler, behind the first branch */
    sw      t1, D_ACT + 4(s0)
    sw      s3, D_ACT + 8(s0)
    sw      zero, D_ACT + 12(s0)
    sw      zero, D_ACT + 16(s0)
    sw      zero, D_ACT + 20(s0)
    move    a0, s1
    addiu   a1, s0, D_ACT
    move    a2, zero
    li      a3, 16
    li      v0, 4194
    syscall
    sw      v0, D_RES(s0)
    sw      a3, D_RES + 4(s0)

    li      s5, 0x55555555
    li      s6, 0x66666666
    li      s7, 0x77777777
    li      fp, 0x30303030
    li      gp, 0x28282828
    li      t8, 0x18181818
    li      v1, 0x03030303
    lw      v0, D_CALL(s0)
    lw      a0, D_CALL + 4(s0)
    lw      a1, D_CALL + 8(s0)
    lw      a2, D_CALL + 12(s0)
    beqz    s4, 1f
     lw     a3, D_CALL + 16(s0)
    lw      t1, 0(s4)
    b       2f
     nop
1:  syscall
2:  sw      v0, D_RES + 8(s0)
    sw      a3, D_RES + 12(s0)
    sw      s5, D_RES + 16(s0)
    sw      s6, D_RES + 20(s0)
    sw      s7, D_RES + 24(s0)
    sw      fp, D_RES + 28(s0)
    sw      gp, D_RES + 32(s0)
    sw      t8, D_RES + 36(s0)
    sw      s1, D_RES + 40(s0)
    sw      sp, D_RES + 44(s0)
    sw      v1, D_RES + 48(s0)

    li      a0, 1
    move    a1, zero
    addiu   a2, s0, D_MASK
    li      a3, 16
    li      v0, 4195
    syscall
    UEXIT(0)

UPROG_END(u_sig)

/* sigsuspend with the mask at 0x300, then the blocked mask read back. */
UPROG(u_sigsuspend)
    b       10f
     nop
u_susp_handler:
    lw      t1, D_H(s0)
    addiu   t1, t1, 1
    sw      t1, D_H(s0)
    lw      t2, 616(a2)
    jr      ra
     sw     t2, D_H + 40(s0)
10:
    sw      s2, D_ACT(s0)
    li      t1, 0x00400008
    sw      t1, D_ACT + 4(s0)
    sw      zero, D_ACT + 8(s0)
    sw      zero, D_ACT + 12(s0)
    sw      zero, D_ACT + 16(s0)
    sw      zero, D_ACT + 20(s0)
    move    a0, s1
    addiu   a1, s0, D_ACT
    move    a2, zero
    li      a3, 16
    li      v0, 4194
    syscall
    addiu   a0, s0, 0x300
    li      a1, 16
    li      v0, 4199
    syscall
    sw      v0, D_RES + 8(s0)
    sw      a3, D_RES + 12(s0)
    li      a0, 1
    move    a1, zero
    addiu   a2, s0, D_MASK
    li      a3, 16
    li      v0, 4195
    syscall
    UEXIT(0)
UPROG_END(u_sigsuspend)

/* __vdso_clock_gettime(s2, data + 0x500) called at s1; the result at 0x510. */
UPROG(u_vdso)
    move    a0, s2
    addiu   a1, s0, 0x500
    jalr    s1
     nop
    sw      v0, 0x510(s0)
    UEXIT(0)
UPROG_END(u_vdso)
