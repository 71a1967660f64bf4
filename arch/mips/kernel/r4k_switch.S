/*
 * The register-level context switch.  Everything a thread's C code expects
 * to survive a call lives in its thread record across the switch; the
 * interrupt mask and enable bit belong to the CPU, not to the thread.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

    .set    noreorder
    .text
    .align  5

/* resume(prev a0, next a1, next's thread_info a2): returns prev in v0. */
LEAF(resume)
    mfc0    t1, CP0_STATUS
    sw      t1, THREAD_STATUS(a0)
    sw      s0, THREAD_REG16(a0)
    sw      s1, THREAD_REG17(a0)
    sw      s2, THREAD_REG18(a0)
    sw      s3, THREAD_REG19(a0)
    sw      s4, THREAD_REG20(a0)
    sw      s5, THREAD_REG21(a0)
    sw      s6, THREAD_REG22(a0)
    sw      s7, THREAD_REG23(a0)
    sw      sp, THREAD_REG29(a0)
    sw      fp, THREAD_REG30(a0)
    sw      ra, THREAD_REG31(a0)

    move    $28, a2
    lw      s0, THREAD_REG16(a1)
    lw      s1, THREAD_REG17(a1)
    lw      s2, THREAD_REG18(a1)
    lw      s3, THREAD_REG19(a1)
    lw      s4, THREAD_REG20(a1)
    lw      s5, THREAD_REG21(a1)
    lw      s6, THREAD_REG22(a1)
    lw      s7, THREAD_REG23(a1)
    lw      sp, THREAD_REG29(a1)
    lw      fp, THREAD_REG30(a1)
    lw      ra, THREAD_REG31(a1)

    /* Exception entry from user mode builds its frame below this. */
    addiu   t0, $28, _THREAD_SIZE - 32
    mfc0    t1, CP0_CONTEXT
    lui     t2, %hi(kernelsp)
    srl     t1, t1, 23
    addu    t1, t1, t2
    sw      t0, %lo(kernelsp)(t1)

    mfc0    t1, CP0_STATUS
    li      a3, 0xff01
    and     t1, t1, a3
    lw      a2, THREAD_STATUS(a1)
    nor     a3, $0, a3
    and     a2, a2, a3
    or      a2, a2, t1
    mtc0    a2, CP0_STATUS
    irq_hazard
    move    v0, a0
    jr      ra
     nop
END(resume)
