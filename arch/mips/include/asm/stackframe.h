#pragma once
/*
 * The exception frame as built and unwound by the entry code.  Every entry
 * saves in four steps (some, at, temporaries, statics) and restores in the
 * reverse order; the system-call path gets by with the first step.  Only k0
 * and k1 may be used before SAVE_SOME has run.
 */
#ifdef __ASSEMBLY__

#include <asm/asmmacro.h>
#include <asm/regdef.h>
#include <generated/asm-offsets.h>

/* k1 = this CPU's kernelsp slot: Context >> 23 is the CPU's byte offset. */
    .macro get_saved_sp
    mfc0    k1, CP0_CONTEXT
    lui     k0, %hi(kernelsp)
    srl     k1, k1, 23
    addu    k1, k1, k0
    lw      k1, %lo(kernelsp)(k1)
    .endm

    .macro SAVE_AT
    .set push
    .set noat
    sw      $1, PT_R1(sp)
    .set pop
    .endm

    .macro SAVE_TEMP
    mfhi    v1
    sw      t0, PT_R8(sp)
    sw      t1, PT_R9(sp)
    sw      v1, PT_HI(sp)
    mflo    v1
    sw      t2, PT_R10(sp)
    sw      t3, PT_R11(sp)
    sw      t4, PT_R12(sp)
    sw      t5, PT_R13(sp)
    sw      t6, PT_R14(sp)
    sw      t7, PT_R15(sp)
    sw      v1, PT_LO(sp)
    sw      t8, PT_R24(sp)
    .endm

    .macro SAVE_STATIC
    sw      s0, PT_R16(sp)
    sw      s1, PT_R17(sp)
    sw      s2, PT_R18(sp)
    sw      s3, PT_R19(sp)
    sw      s4, PT_R20(sp)
    sw      s5, PT_R21(sp)
    sw      s6, PT_R22(sp)
    sw      s7, PT_R23(sp)
    sw      fp, PT_R30(sp)
    .endm

/*
 * A context already in the kernel (CU0 set) gets its frame right below its
 * stack pointer; one from user mode below this CPU's kernelsp.
 */
    .macro SAVE_SOME
    .set push
    .set noat
    .set noreorder
    mfc0    k0, CP0_STATUS
    sll     k0, k0, 3               /* CU0 into the sign bit */
    bltz    k0, 8f
     move   k1, sp
    get_saved_sp
8:  move    k0, sp
    addiu   sp, k1, -PT_SIZE
    sw      k0, PT_R29(sp)
    sw      v1, PT_R3(sp)
    sw      zero, PT_R0(sp)
    mfc0    v1, CP0_STATUS
    sw      v1, PT_STATUS(sp)
    sw      v0, PT_R2(sp)
    sw      a0, PT_R4(sp)
    mfc0    v1, CP0_CAUSE
    sw      v1, PT_CAUSE(sp)
    sw      a1, PT_R5(sp)
    sw      a2, PT_R6(sp)
    mfc0    v1, CP0_EPC
    sw      v1, PT_EPC(sp)
    sw      a3, PT_R7(sp)
    sw      t9, PT_R25(sp)
    sw      gp, PT_R28(sp)
    sw      ra, PT_R31(sp)
    ori     gp, sp, _THREAD_MASK
    xori    gp, gp, _THREAD_MASK
    .set pop
    .endm

    .macro SAVE_ALL
    SAVE_SOME
    SAVE_AT
    SAVE_TEMP
    SAVE_STATIC
    .endm

    .macro RESTORE_AT
    .set push
    .set noat
    lw      $1, PT_R1(sp)
    .set pop
    .endm

    .macro RESTORE_TEMP
    lw      t8, PT_LO(sp)
    lw      t0, PT_HI(sp)
    mtlo    t8
    mthi    t0
    lw      t0, PT_R8(sp)
    lw      t1, PT_R9(sp)
    lw      t2, PT_R10(sp)
    lw      t3, PT_R11(sp)
    lw      t4, PT_R12(sp)
    lw      t5, PT_R13(sp)
    lw      t6, PT_R14(sp)
    lw      t7, PT_R15(sp)
    lw      t8, PT_R24(sp)
    .endm

    .macro RESTORE_STATIC
    lw      s0, PT_R16(sp)
    lw      s1, PT_R17(sp)
    lw      s2, PT_R18(sp)
    lw      s3, PT_R19(sp)
    lw      s4, PT_R20(sp)
    lw      s5, PT_R21(sp)
    lw      s6, PT_R22(sp)
    lw      s7, PT_R23(sp)
    lw      fp, PT_R30(sp)
    .endm

/*
 * The partial restore ends every return: interrupts and the exception level
 * off while Status is rebuilt, then everything but the live interrupt mask,
 * FR and CU1 from the frame (which brings back EXL, so the rest runs at
 * exception level until the ERET).
 */
    .macro RESTORE_SOME
    .set push
    .set noat
    .set reorder
    mfc0    a0, CP0_STATUS
    ori     a0, a0, 0x1f
    xori    a0, a0, 0x1f
    mtc0    a0, CP0_STATUS
    irq_hazard
    li      v1, ST0_KEEP_LIVE
    and     a0, a0, v1
    lw      v0, PT_STATUS(sp)
    nor     v1, $0, v1
    and     v0, v0, v1
    or      v0, v0, a0
    mtc0    v0, CP0_STATUS
    irq_hazard
    lw      v1, PT_EPC(sp)
    mtc0    v1, CP0_EPC
    lw      ra, PT_R31(sp)
    lw      gp, PT_R28(sp)
    lw      t9, PT_R25(sp)
    lw      a3, PT_R7(sp)
    lw      a2, PT_R6(sp)
    lw      a1, PT_R5(sp)
    lw      a0, PT_R4(sp)
    lw      v1, PT_R3(sp)
    lw      v0, PT_R2(sp)
    .set pop
    .endm

    .macro RESTORE_SP_AND_RET
    .set push
    .set noreorder
    lw      sp, PT_R29(sp)
    eret
    .set pop
    .endm

    .macro RESTORE_ALL_AND_RET
    RESTORE_TEMP
    RESTORE_AT
    RESTORE_STATIC
    RESTORE_SOME
    RESTORE_SP_AND_RET
    .endm

/* Interrupts off: CU0 on, IE, EXL, ERL and KSU off. */
    .macro CLI
    mfc0    t0, CP0_STATUS
    li      t1, ST0_CU0 | 0x1f
    or      t0, t0, t1
    xori    t0, t0, 0x1f
    mtc0    t0, CP0_STATUS
    irq_hazard
    .endm

/* Interrupts on: CU0 and IE on, EXL, ERL and KSU off. */
    .macro STI
    mfc0    t0, CP0_STATUS
    li      t1, ST0_CU0 | 0x1f
    or      t0, t0, t1
    xori    t0, t0, 0x1e
    mtc0    t0, CP0_STATUS
    irq_hazard
    .endm

/* Kernel mode with IE as the interrupted context had it. */
    .macro KMODE
    mfc0    t0, CP0_STATUS
    li      t1, ST0_CU0 | 0x1e
    or      t0, t0, t1
    xori    t0, t0, 0x1e
    mtc0    t0, CP0_STATUS
    irq_hazard
    .endm

/* Only IE off, nothing else changed: the return paths' test-then-restore. */
    .macro local_irq_disable
    mfc0    t0, CP0_STATUS
    ori     t0, t0, 1
    xori    t0, t0, 1
    mtc0    t0, CP0_STATUS
    irq_hazard
    .endm

    .macro local_irq_enable
    mfc0    t0, CP0_STATUS
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1e
    mtc0    t0, CP0_STATUS
    irq_hazard
    .endm

#endif
