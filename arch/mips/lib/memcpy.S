/*
 * memcpy, memmove and the user-copy engine behind them.
 *
 *   a0 dst, a1 src, a2 len; for copies that read user memory the caller puts
 *   src + len in AT.  On return a2 holds the bytes not copied and, for
 *   memcpy and memmove, v0 the destination.
 *
 * Every load and store that may touch user memory has an exception-table
 * entry.  A load that faults ends the copy at the faulting address (the
 * page-fault code leaves it in the thread's bad-address word): the readable
 * bytes before it are still copied and, unless the in-atomic flag (v1) is
 * set, the rest of the destination is zeroed.  A store that faults reports
 * the bytes from that store on as not copied.
 *
 * v1 says who runs the engine: 0 a user copy, 1 a user copy in atomic
 * context, 2 memcpy or memmove.  Those two copy kernel memory the caller
 * vouches for and set no AT, so a fault in them is the kernel's own bad
 * access: fixup_exception refuses it and the fault ends in an oops, instead
 * of a fixup that would zero a length made of garbage.
 *
 * Little-endian: lwr/swr reach the low-addressed end of an unaligned word,
 * lwl/swl the high-addressed end.
 */
#include <asm/asm.h>
#include <asm/asmmacro.h>
#include <asm/regdef.h>
#include <generated/asm-offsets.h>

#define dst a0
#define src a1
#define len a2

/* An access with its fixup. */
#define EXC(insn, reg, addr, handler) \
9:  insn reg, addr;                  \
    EX_ENTRY(9b, handler)

    .set    reorder
    .text

/* ---------------------------------------------------------------- memmove */

LEAF(memmove)
    move    v0, a0
    addu    t0, a0, a2
    addu    t1, a1, a2
    sltu    t0, a1, t0              /* src < dst + n */
    sltu    t1, a0, t1              /* dst < src + n */
    and     t0, t0, t1
    beqz    t0, __memcpy            /* no overlap: the fast engine */
FEXPORT(__rmemcpy)
    beqz    a2, 3f
    sltu    t0, a1, a0
    beqz    t0, 2f
    /* src below dst: backwards from the end */
    addu    a0, a0, a2
    addu    a1, a1, a2
1:  lb      t0, -1(a1)
    addiu   a1, a1, -1
    addiu   a0, a0, -1
    addiu   a2, a2, -1
    sb      t0, 0(a0)
    bnez    a2, 1b
    jr      ra
2:  lb      t0, 0(a1)
    addiu   a1, a1, 1
    addiu   a0, a0, 1
    addiu   a2, a2, -1
    sb      t0, -1(a0)
    bnez    a2, 2b
3:  move    a2, zero
    jr      ra
END(memmove)

/* ---------------------------------------------------------------- the engine */

LEAF(__copy_user_inatomic)
    li      v1, 1
    b       __copy_user_common
END(__copy_user_inatomic)

LEAF(memcpy)
    move    v0, a0
FEXPORT(__memcpy)
    .set    noreorder
    b       __copy_user_common
     li     v1, 2
    .set    reorder
FEXPORT(__copy_user)
    li      v1, 0
FEXPORT(__copy_user_common)
    sltiu   t8, len, 4
    bnez    t8, copy_bytes
    andi    t8, dst, 3
    bnez    t8, dst_unaligned
    andi    t8, src, 3
    bnez    t8, src_unaligned

/*
 * Both aligned: 32-byte blocks, then one 16-byte block, then words, then
 * the last 1-3 bytes in one partial store.  len drops at the start of each
 * block, so a store that faults adds back what its block still owed.
 */
both_aligned:
    sltiu   t8, len, 32
    bnez    t8, 2f
1:  EXC(lw, t0, 0(src), l_exc)
    EXC(lw, t1, 4(src), l_exc_copy)
    EXC(lw, t2, 8(src), l_exc_copy)
    EXC(lw, t3, 12(src), l_exc_copy)
    addiu   len, len, -32
    EXC(sw, t0, 0(dst), s_exc_p8u)
    EXC(sw, t1, 4(dst), s_exc_p7u)
    EXC(sw, t2, 8(dst), s_exc_p6u)
    EXC(sw, t3, 12(dst), s_exc_p5u)
    EXC(lw, t4, 16(src), l_exc_copy)
    EXC(lw, t5, 20(src), l_exc_copy)
    EXC(lw, t6, 24(src), l_exc_copy)
    EXC(lw, t7, 28(src), l_exc_copy)
    EXC(sw, t4, 16(dst), s_exc_p4u)
    EXC(sw, t5, 20(dst), s_exc_p3u)
    EXC(sw, t6, 24(dst), s_exc_p2u)
    EXC(sw, t7, 28(dst), s_exc_p1u)
    addiu   src, src, 32
    addiu   dst, dst, 32
    sltiu   t8, len, 32
    beqz    t8, 1b
2:  sltiu   t8, len, 16
    bnez    t8, 3f
    EXC(lw, t0, 0(src), l_exc)
    EXC(lw, t1, 4(src), l_exc_copy)
    EXC(lw, t2, 8(src), l_exc_copy)
    EXC(lw, t3, 12(src), l_exc_copy)
    addiu   len, len, -16
    EXC(sw, t0, 0(dst), s_exc_p4u)
    EXC(sw, t1, 4(dst), s_exc_p3u)
    EXC(sw, t2, 8(dst), s_exc_p2u)
    EXC(sw, t3, 12(dst), s_exc_p1u)
    addiu   src, src, 16
    addiu   dst, dst, 16
3:  sltiu   t8, len, 4
    bnez    t8, copy_bytes
    andi    t9, len, 3              /* what the last partial store takes */
4:  beq     len, t9, 5f
    EXC(lw, t0, 0(src), l_exc)
    addiu   len, len, -4
    EXC(sw, t0, 0(dst), s_exc_p1u)
    addiu   src, src, 4
    addiu   dst, dst, 4
    b       4b
5:  beqz    len, done
    /*
     * The aligned word at src holds the last bytes (it cannot cross a page);
     * shifted to its top, one swl ending at the last byte stores them.
     */
    EXC(lw, t0, 0(src), l_exc)
    sll     t1, len, 3
    li      t2, 32
    subu    t1, t2, t1
    sllv    t0, t0, t1
    addu    t2, dst, len
    EXC(swl, t0, -1(t2), s_exc)
    move    len, zero
    jr      ra

/*
 * Destination unaligned: one unaligned word from src, of which swr stores
 * the bytes up to dst's word boundary.
 */
dst_unaligned:
    li      t9, 4
    subu    t9, t9, t8              /* bytes to the boundary */
    EXC(lwr, t0, 0(src), l_exc)
    EXC(lwl, t0, 3(src), l_exc_copy)
    EXC(swr, t0, 0(dst), s_exc)
    subu    len, len, t9
    addu    src, src, t9
    addu    dst, dst, t9
    beqz    len, done
    andi    t8, src, 3
    beqz    t8, both_aligned

/* Source unaligned, destination aligned: unaligned loads, aligned stores. */
src_unaligned:
    sltiu   t8, len, 16
    bnez    t8, 2f
1:  EXC(lwr, t0, 0(src), l_exc)
    EXC(lwl, t0, 3(src), l_exc_copy)
    EXC(lwr, t1, 4(src), l_exc_copy)
    EXC(lwl, t1, 7(src), l_exc_copy)
    EXC(lwr, t2, 8(src), l_exc_copy)
    EXC(lwl, t2, 11(src), l_exc_copy)
    EXC(lwr, t3, 12(src), l_exc_copy)
    EXC(lwl, t3, 15(src), l_exc_copy)
    addiu   len, len, -16
    EXC(sw, t0, 0(dst), s_exc_p4u)
    EXC(sw, t1, 4(dst), s_exc_p3u)
    EXC(sw, t2, 8(dst), s_exc_p2u)
    EXC(sw, t3, 12(dst), s_exc_p1u)
    addiu   src, src, 16
    addiu   dst, dst, 16
    sltiu   t8, len, 16
    beqz    t8, 1b
2:  sltiu   t8, len, 4
    bnez    t8, copy_bytes
    EXC(lwr, t0, 0(src), l_exc)
    EXC(lwl, t0, 3(src), l_exc_copy)
    addiu   len, len, -4
    EXC(sw, t0, 0(dst), s_exc_p1u)
    addiu   src, src, 4
    addiu   dst, dst, 4
    b       2b

/* Fewer than four bytes, one at a time. */
copy_bytes:
    beqz    len, done
1:  EXC(lb, t0, 0(src), l_exc)
    addiu   len, len, -1
    EXC(sb, t0, 0(dst), s_exc_p1)
    addiu   src, src, 1
    addiu   dst, dst, 1
    bnez    len, 1b
done:
    jr      ra
FEXPORT(__copy_user_end)
END(memcpy)

/* ---------------------------------------------------------------- fixups */

    .section .fixup, "ax"

/* A load after the first of its block: copy the readable bytes before the fault. */
l_exc_copy:
    lw      t0, TI_TASK($28)
    lw      t0, THREAD_BUADDR(t0)
1:  sltu    t1, src, t0
    beqz    t1, l_exc
    EXC(lb, t1, 0(src), l_exc)
    addiu   src, src, 1
    sb      t1, 0(dst)
    addiu   dst, dst, 1
    b       1b

/* Nothing before the faulting address is left to copy. */
l_exc:
    lw      t0, TI_TASK($28)
    lw      t0, THREAD_BUADDR(t0)
    .set    push
    .set    noat
    subu    len, AT, t0             /* bytes not copied */
    .set    pop
    bnez    v1, 2f                  /* in atomic: leave the destination */
    subu    t1, t0, src
    addu    t1, dst, t1             /* first destination byte not copied */
    addu    t2, t1, len
1:  beq     t1, t2, 2f
    sb      zero, 0(t1)
    addiu   t1, t1, 1
    b       1b
2:  jr      ra

    .macro s_exc_add name, count
\name:
    addiu   len, len, \count
    jr      ra
    .endm

    s_exc_add s_exc_p8u, 32
    s_exc_add s_exc_p7u, 28
    s_exc_add s_exc_p6u, 24
    s_exc_add s_exc_p5u, 20
    s_exc_add s_exc_p4u, 16
    s_exc_add s_exc_p3u, 12
    s_exc_add s_exc_p2u, 8
    s_exc_add s_exc_p1u, 4
    s_exc_add s_exc_p1, 1
s_exc:
    jr      ra
