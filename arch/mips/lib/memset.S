/*
 * memset and __bzero.  memset replicates the byte into a word and enters
 * __bzero, which takes the replicated word: a0 s, a1 pattern, a2 n.  On
 * return a2 holds the bytes not set (a store to user memory may fault) and,
 * for memset, v0 the start.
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

LEAF(memset)
    move    v0, a0
    andi    a1, a1, 0xff
    beqz    a1, __bzero
    sll     t1, a1, 8
    or      a1, a1, t1
    sll     t1, a1, 16
    or      a1, a1, t1
FEXPORT(__bzero)
    sltiu   t0, a2, 4
    bnez    t0, small_memset
    andi    t0, a0, 3
    beqz    t0, 1f
    /* The unaligned head: swr fills up to the word boundary. */
    EXC(swr, a1, 0(a0), first_fixup)
    li      t1, 4
    subu    t0, t1, t0
    addu    a0, a0, t0
    subu    a2, a2, t0

1:  /* 64-byte blocks over the largest multiple of 64. */
    ori     t1, a2, 0x3f
    xori    t1, t1, 0x3f
    beqz    t1, memset_partial
    addu    t1, a0, t1              /* end of the block area */
2:  EXC(sw, a1, 0(a0), fwd_fixup)
    EXC(sw, a1, 4(a0), fwd_fixup)
    EXC(sw, a1, 8(a0), fwd_fixup)
    EXC(sw, a1, 12(a0), fwd_fixup)
    EXC(sw, a1, 16(a0), fwd_fixup)
    EXC(sw, a1, 20(a0), fwd_fixup)
    EXC(sw, a1, 24(a0), fwd_fixup)
    EXC(sw, a1, 28(a0), fwd_fixup)
    EXC(sw, a1, 32(a0), fwd_fixup)
    EXC(sw, a1, 36(a0), fwd_fixup)
    EXC(sw, a1, 40(a0), fwd_fixup)
    EXC(sw, a1, 44(a0), fwd_fixup)
    EXC(sw, a1, 48(a0), fwd_fixup)
    EXC(sw, a1, 52(a0), fwd_fixup)
    EXC(sw, a1, 56(a0), fwd_fixup)
    EXC(sw, a1, 60(a0), fwd_fixup)
    addiu   a0, a0, 64
    bne     a0, t1, 2b

memset_partial:
    /*
     * The remaining whole words: enter the unrolled stores so that exactly
     * the last (n & 0x3c) / 4 of them run, with a0 already past them.
     */
    andi    t0, a2, 0x3c
    lui     t1, %hi(3f)
    addiu   t1, t1, %lo(3f)
    subu    t1, t1, t0
    addu    a0, a0, t0
    .set    push
    .set    noreorder
    jr      t1
     nop
    EXC(sw, a1, -64(a0), partial_fixup)
    EXC(sw, a1, -60(a0), partial_fixup)
    EXC(sw, a1, -56(a0), partial_fixup)
    EXC(sw, a1, -52(a0), partial_fixup)
    EXC(sw, a1, -48(a0), partial_fixup)
    EXC(sw, a1, -44(a0), partial_fixup)
    EXC(sw, a1, -40(a0), partial_fixup)
    EXC(sw, a1, -36(a0), partial_fixup)
    EXC(sw, a1, -32(a0), partial_fixup)
    EXC(sw, a1, -28(a0), partial_fixup)
    EXC(sw, a1, -24(a0), partial_fixup)
    EXC(sw, a1, -20(a0), partial_fixup)
    EXC(sw, a1, -16(a0), partial_fixup)
    EXC(sw, a1, -12(a0), partial_fixup)
    EXC(sw, a1, -8(a0), partial_fixup)
    EXC(sw, a1, -4(a0), partial_fixup)
    .set    pop
3:  andi    a2, a2, 3
    beqz    a2, 1f
    /* The last 1-3 bytes: one swl ending at the last byte. */
    addu    a0, a0, a2
    EXC(swl, a1, -1(a0), last_fixup)
1:  move    a2, zero
    jr      ra

small_memset:
    beqz    a2, 2f
    addu    t1, a0, a2
1:  EXC(sb, a1, 0(a0), small_fixup)
    addiu   a0, a0, 1
    addiu   a2, a2, -1
    bne     a0, t1, 1b
2:  move    a2, zero
    jr      ra
END(memset)

    .section .fixup, "ax"

/* The head stored nothing: all of n is left. */
first_fixup:
    jr      ra

fwd_fixup:
    lw      t0, TI_TASK($28)
    lw      t0, THREAD_BUADDR(t0)
    andi    a2, a2, 0x3f
    addu    a2, a2, t1
    subu    a2, a2, t0
    jr      ra

partial_fixup:
    lw      t0, TI_TASK($28)
    lw      t0, THREAD_BUADDR(t0)
    andi    a2, a2, 3
    addu    a2, a2, a0
    subu    a2, a2, t0
    jr      ra

/* a2 is already n & 3. */
last_fixup:
    jr      ra

/* a2 counts the faulting byte and the ones after it. */
small_fixup:
    jr      ra
