/*
 * Moving a thread's FP context between the FPU and its record, in the
 * 32-bit register model: the 16 even registers hold every single and double.
 * Only cores with an FPU run this.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

    .set    noreorder
    .set    hardfloat
    .text

/* _save_fp(task) */
LEAF(_save_fp)
    cfc1    t1, $31
    .irp    n, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
    sdc1    $f\n, (THREAD_FPR0 + \n * 8)(a0)
    .endr
    jr      ra
     sw     t1, THREAD_FCR31(a0)
END(_save_fp)

/* _restore_fp(task) */
LEAF(_restore_fp)
    lw      t1, THREAD_FCR31(a0)
    .irp    n, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
    ldc1    $f\n, (THREAD_FPR0 + \n * 8)(a0)
    .endr
    jr      ra
     ctc1   t1, $31
END(_restore_fp)

/* _init_fpu(fcsr): the FPU on, the FCSR given, every register a NaN pattern. */
LEAF(_init_fpu)
    mfc0    t0, CP0_STATUS
    li      t1, ST0_CU1
    or      t0, t0, t1
    mtc0    t0, CP0_STATUS
    irq_hazard
    ctc1    a0, $31
    li      t1, -1
    .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    mtc1    t1, $f\n
    .endr
    jr      ra
     nop
END(_init_fpu)
