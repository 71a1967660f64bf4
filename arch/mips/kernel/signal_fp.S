/*
 * The FP part of a signal frame moved straight between the FPU and user
 * memory, for a thread that owns the FPU: 32-bit register model, the 16 even
 * registers as 64-bit slots.  Any fault lands on `fault` and reports
 * -EFAULT; the caller then faults the pages in and tries again.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

    .set    noreorder
    .set    hardfloat
    .text

#define EX(insn, reg, addr) \
9:  insn reg, addr;        \
    EX_ENTRY(9b, fault)

/* _save_fp_context(fpregs, csr) */
LEAF(_save_fp_context)
    cfc1    t1, $31
    .irp    n, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
    EX(sdc1, $f\n, (\n * 8)(a0))
    .endr
    EX(sw, t1, 0(a1))
    jr      ra
     li     v0, 0
END(_save_fp_context)

/* _restore_fp_context(fpregs, csr) */
LEAF(_restore_fp_context)
    EX(lw, t1, 0(a1))
    .irp    n, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
    EX(ldc1, $f\n, (\n * 8)(a0))
    .endr
    ctc1    t1, $31
    jr      ra
     li     v0, 0
END(_restore_fp_context)

    .type   fault, @function
fault:
    jr      ra
     li     v0, -EFAULT
