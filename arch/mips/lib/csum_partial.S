/*
 * The Internet checksum: the ones'-complement sum of the buffer as 32-bit
 * little-endian words, each addition with end-around carry.  The 32-bit
 * result is not folded.
 */
#include <asm/asm.h>
#include <asm/asmmacro.h>
#include <asm/regdef.h>
#include <generated/asm-offsets.h>

#define EXC(insn, reg, addr, handler) \
9:  insn reg, addr;                  \
    EX_ENTRY(9b, handler)

/* sum += reg, the carry out of bit 31 added back in. */
#define ADDC(sum, reg)          \
    addu    sum, sum, reg;      \
    sltu    t9, sum, reg;       \
    addu    sum, sum, t9

/* Swap the bytes of each 16-bit half: the sum of a buffer summed one byte off. */
#define SWAP_HALVES(sum, tmp)   \
    li      tmp, 0x00ff00ff;    \
    srl     t9, sum, 8;         \
    and     t9, t9, tmp;        \
    and     sum, sum, tmp;      \
    sll     sum, sum, 8;        \
    or      sum, sum, t9

    .set    reorder
    .text

    .macro csum_words off, count
    .irp n, 0,1,2,3,4,5,6,7
    .if \n < \count
    lw      t0, (\off + 4 * \n)(a0)
    ADDC(v0, t0)
    .endif
    .endr
    .endm

/* a0 = buf, a1 = len, a2 = sum */
LEAF(csum_partial)
    move    v0, zero
    move    t7, zero                /* odd start */
    sltiu   t8, a1, 8
    bnez    t8, small_csum

    andi    t7, a0, 1
    beqz    t7, 1f
    lbu     t0, 0(a0)               /* the odd first byte is the high byte of its halfword */
    sll     t0, t0, 8
    ADDC(v0, t0)
    addiu   a0, a0, 1
    addiu   a1, a1, -1
1:  andi    t8, a0, 2
    beqz    t8, 1f
    lhu     t0, 0(a0)
    ADDC(v0, t0)
    addiu   a0, a0, 2
    addiu   a1, a1, -2
1:  sltiu   t8, a1, 56
    bnez    t8, words

    /* Align to 32 bytes, then 128-, 64- and 32-byte blocks. */
    andi    t8, a0, 4
    beqz    t8, 1f
    csum_words 0, 1
    addiu   a0, a0, 4
    addiu   a1, a1, -4
1:  andi    t8, a0, 8
    beqz    t8, 1f
    csum_words 0, 2
    addiu   a0, a0, 8
    addiu   a1, a1, -8
1:  andi    t8, a0, 16
    beqz    t8, 1f
    csum_words 0, 4
    addiu   a0, a0, 16
    addiu   a1, a1, -16
1:  sltiu   t8, a1, 128
    bnez    t8, 2f
    csum_words 0, 8
    csum_words 32, 8
    csum_words 64, 8
    csum_words 96, 8
    addiu   a0, a0, 128
    addiu   a1, a1, -128
    b       1b
2:  andi    t8, a1, 64
    beqz    t8, 1f
    csum_words 0, 8
    csum_words 32, 8
    addiu   a0, a0, 64
1:  andi    t8, a1, 32
    beqz    t8, 1f
    csum_words 0, 8
    addiu   a0, a0, 32
1:  andi    a1, a1, 0x1f

words:
    srl     t8, a1, 2
    beqz    t8, tail
1:  csum_words 0, 1
    addiu   a0, a0, 4
    addiu   t8, t8, -1
    bnez    t8, 1b
    andi    a1, a1, 3

/* The last halfword (placed in the upper half) and byte. */
tail:
    move    t0, zero
    andi    t8, a1, 2
    beqz    t8, 1f
    lhu     t0, 0(a0)
    sll     t0, t0, 16
    addiu   a0, a0, 2
1:  andi    t8, a1, 1
    beqz    t8, 1f
    lbu     t1, 0(a0)
    or      t0, t0, t1
1:  ADDC(v0, t0)
    beqz    t7, 1f
    SWAP_HALVES(v0, t1)
1:  ADDC(v0, a2)
    jr      ra

/* Under 8 bytes: unaligned loads, no odd-start handling. */
small_csum:
    andi    t8, a1, 4
    beqz    t8, 1f
    lwr     t0, 0(a0)
    lwl     t0, 3(a0)
    ADDC(v0, t0)
    addiu   a0, a0, 4
1:  move    t0, zero
    andi    t8, a1, 2
    beqz    t8, 1f
    lbu     t0, 0(a0)
    lbu     t1, 1(a0)
    sll     t1, t1, 8
    or      t0, t0, t1
    sll     t0, t0, 16
    addiu   a0, a0, 2
1:  andi    t8, a1, 1
    beqz    t8, 1f
    lbu     t1, 0(a0)
    or      t0, t0, t1
1:  ADDC(v0, t0)
    ADDC(v0, a2)
    jr      ra
END(csum_partial)

/*
 * Copy and checksum: the copied bytes are summed as the words of the
 * destination they land in (partial words at their byte positions), and the
 * odd-start swap follows the destination's alignment.
 *
 *   a0 src, a1 dst, a2 len, a3 sum; 16(sp) the error pointer of the
 *   checking entries, which get AT = src + len.
 *
 * A load that faults ends the copy at the faulting byte: the bytes before it
 * are copied and summed, the rest of the destination is zeroed, -EFAULT goes
 * through the error pointer and the sum of what was copied is returned.  A
 * store that faults sets the error and returns -1.
 */

/* One byte in t1, summed at dst's position within its word. */
#define SUM_BYTE                \
    andi    t2, a1, 3;          \
    sll     t2, t2, 3;          \
    sllv    t1, t1, t2;         \
    ADDC(v0, t1)

LEAF(csum_partial_copy_nocheck)
    move    t6, zero                /* no error pointer */
    b       csum_copy_common
END(csum_partial_copy_nocheck)

LEAF(__csum_partial_copy_kernel)
FEXPORT(__csum_partial_copy_from_user)
FEXPORT(__csum_partial_copy_to_user)
    lw      t6, 16(sp)
    .set    push
    .set    noat
    addu    AT, a0, a2
    .set    pop
FEXPORT(csum_copy_common)
    move    v0, zero
    andi    t7, a1, 1               /* odd destination */

    /* Bytes up to the destination's word boundary. */
1:  beqz    a2, csum_copy_done
    andi    t8, a1, 3
    beqz    t8, 2f
    EXC(lbu, t1, 0(a0), cc_lexc)
    EXC(sb, t1, 0(a1), cc_sexc)
    SUM_BYTE
    addiu   a0, a0, 1
    addiu   a1, a1, 1
    addiu   a2, a2, -1
    b       1b

2:  andi    t8, a0, 3
    bnez    t8, 4f
3:  sltiu   t8, a2, 4               /* both aligned */
    bnez    t8, 5f
    EXC(lw, t0, 0(a0), cc_lexc)
    EXC(sw, t0, 0(a1), cc_sexc)
    ADDC(v0, t0)
    addiu   a0, a0, 4
    addiu   a1, a1, 4
    addiu   a2, a2, -4
    b       3b

4:  sltiu   t8, a2, 4               /* source unaligned */
    bnez    t8, 5f
    EXC(lwr, t0, 0(a0), cc_lexc)
    EXC(lwl, t0, 3(a0), cc_lexc)
    EXC(sw, t0, 0(a1), cc_sexc)
    ADDC(v0, t0)
    addiu   a0, a0, 4
    addiu   a1, a1, 4
    addiu   a2, a2, -4
    b       4b

5:  beqz    a2, csum_copy_done      /* the last 1-3 bytes */
    EXC(lbu, t1, 0(a0), cc_lexc)
    EXC(sb, t1, 0(a1), cc_sexc)
    SUM_BYTE
    addiu   a0, a0, 1
    addiu   a1, a1, 1
    addiu   a2, a2, -1
    b       5b

csum_copy_done:
    beqz    t7, 1f
    SWAP_HALVES(v0, t1)
1:  ADDC(v0, a3)
    jr      ra
END(__csum_partial_copy_kernel)

    .section .fixup, "ax"

cc_lexc:
    lw      t0, TI_TASK($28)
    lw      t0, THREAD_BUADDR(t0)
1:  sltu    t1, a0, t0
    beqz    t1, 2f
    EXC(lbu, t1, 0(a0), cc_lexc_byte)
    sb      t1, 0(a1)
    SUM_BYTE
    addiu   a0, a0, 1
    addiu   a1, a1, 1
    b       1b
cc_lexc_byte:
    lw      t0, TI_TASK($28)
    lw      t0, THREAD_BUADDR(t0)
2:  .set    push
    .set    noat
    subu    t2, AT, t0              /* bytes not copied */
    .set    pop
    addu    t2, a1, t2
3:  beq     a1, t2, 4f
    sb      zero, 0(a1)
    addiu   a1, a1, 1
    b       3b
4:  beqz    t6, 5f
    li      t1, -EFAULT
    sw      t1, 0(t6)
5:  j       csum_copy_done

cc_sexc:
    beqz    t6, 1f
    li      t1, -EFAULT
    sw      t1, 0(t6)
1:  li      v0, -1
    jr      ra
