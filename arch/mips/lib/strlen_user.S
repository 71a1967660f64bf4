/*
 * Lengths of user strings, counting the terminating zero; 0 for an address
 * outside the caller's limit or when a byte cannot be read.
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

/* a0 = s */
LEAF(__strlen_user_asm)
FEXPORT(__strlen_kernel_asm)
    lw      v0, TI_ADDR_LIMIT($28)
    and     v0, v0, a0
    bnez    v0, fault
    move    v0, a0
1:  EXC(lbu, v1, 0(v0), fault)
    addiu   v0, v0, 1
    bnez    v1, 1b
    subu    v0, v0, a0
    jr      ra
END(__strlen_user_asm)

/* a0 = s, a1 = n: the zero's index + 1, or n + 1 when the n bytes hold none. */
LEAF(__strnlen_user_asm)
FEXPORT(__strnlen_kernel_asm)
    lw      v0, TI_ADDR_LIMIT($28)
    and     v0, v0, a0
    bnez    v0, fault
FEXPORT(__strnlen_user_nocheck_asm)
FEXPORT(__strnlen_kernel_nocheck_asm)
    move    v0, a0
    addu    a1, a1, a0              /* end of the scan */
1:  beq     v0, a1, 2f
    EXC(lbu, v1, 0(v0), fault)
    addiu   v0, v0, 1
    bnez    v1, 1b
    subu    v0, v0, a0
    jr      ra
2:  subu    v0, v0, a0              /* no zero within n: n + 1 */
    addiu   v0, v0, 1
    jr      ra
END(__strnlen_user_asm)

/* In .text, not .fixup: the limit checks branch here and .fixup lies
 * beyond a branch's reach in a full kernel. */
fault:
    move    v0, zero
    jr      ra
