/*
 * Copies a user string of at most count non-zero bytes, the terminating
 * zero included when it is reached.  Returns the non-zero bytes copied, or
 * -EFAULT for an address outside the caller's limit, a byte that cannot be
 * read, or a scan that ran from the user half into the kernel half.
 */
#include <asm/asm.h>
#include <asm/asmmacro.h>
#include <asm/regdef.h>
#include <generated/asm-offsets.h>

#define EXC(insn, reg, addr, handler) \
9:  insn reg, addr;                  \
    EX_ENTRY(9b, handler)

    .set    reorder
    .text

/* a0 = dst, a1 = src, a2 = count (at least 1) */
LEAF(__strncpy_from_user_asm)
FEXPORT(__strncpy_from_kernel_asm)
    lw      v0, TI_ADDR_LIMIT($28)
    and     v0, v0, a1
    bnez    v0, efault
FEXPORT(__strncpy_from_user_nocheck_asm)
FEXPORT(__strncpy_from_kernel_nocheck_asm)
    move    t0, zero                /* non-zero bytes copied */
    move    v1, a1
1:  EXC(lbu, v0, 0(v1), efault)
    addiu   v1, v1, 1
    sb      v0, 0(a0)
    beqz    v0, 2f
    addiu   t0, t0, 1
    addiu   a0, a0, 1
    bne     t0, a2, 1b
2:  addu    v1, a1, t0
    xor     v1, v1, a1
    bltz    v1, efault
    move    v0, t0
    jr      ra
END(__strncpy_from_user_asm)

/* In .text, not .fixup: the limit check branches here and .fixup lies
 * beyond a branch's reach in a full kernel. */
efault:
    li      v0, -EFAULT
    jr      ra
