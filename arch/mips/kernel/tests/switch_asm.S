/*
 * resume with known values in the registers a C caller expects to survive
 * it, and a report of those that came back changed.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

    .set    noreorder
    .text

#define CHECK(reg, val, bit)  \
    li      t0, val;          \
    beq     reg, t0, 9f;      \
     nop;                     \
    ori     v1, v1, bit;      \
9:

/* tsw_resume_checked(prev, next, next_ti): v0 = resume's result, v1 = mask */
LEAF(tsw_resume_checked)
    addiu   sp, sp, -48
    sw      ra, 44(sp)
    sw      fp, 40(sp)
    sw      s0, 36(sp)
    sw      s1, 32(sp)
    sw      s2, 28(sp)
    sw      s3, 24(sp)
    sw      s4, 20(sp)
    sw      s5, 16(sp)
    sw      s6, 12(sp)
    sw      s7, 8(sp)
    li      s0, 0x10101010
    li      s1, 0x11111111
    li      s2, 0x12121212
    li      s3, 0x13131313
    li      s4, 0x14141414
    li      s5, 0x15151515
    li      s6, 0x16161616
    li      s7, 0x17171717
    li      fp, 0x1e1e1e1e
    jal     resume
     nop
    move    v1, zero
    CHECK(s0, 0x10101010, 0x001)
    CHECK(s1, 0x11111111, 0x002)
    CHECK(s2, 0x12121212, 0x004)
    CHECK(s3, 0x13131313, 0x008)
    CHECK(s4, 0x14141414, 0x010)
    CHECK(s5, 0x15151515, 0x020)
    CHECK(s6, 0x16161616, 0x040)
    CHECK(s7, 0x17171717, 0x080)
    CHECK(fp, 0x1e1e1e1e, 0x100)
    lw      s7, 8(sp)
    lw      s6, 12(sp)
    lw      s5, 16(sp)
    lw      s4, 20(sp)
    lw      s3, 24(sp)
    lw      s2, 28(sp)
    lw      s1, 32(sp)
    lw      s0, 36(sp)
    lw      fp, 40(sp)
    lw      ra, 44(sp)
    jr      ra
     addiu  sp, sp, 48
END(tsw_resume_checked)

/* tsw_clobber_and_resume(prev, next, next_ti): the new thread's side. */
LEAF(tsw_clobber_and_resume)
    li      s0, -1
    li      s1, -1
    li      s2, -1
    li      s3, -1
    li      s4, -1
    li      s5, -1
    li      s6, -1
    li      s7, -1
    li      fp, -1
    j       resume
     nop
END(tsw_clobber_and_resume)
