/*
 * qmips_enable_xks01: switch on the extended kernel segments (uncached SoC
 * registers at 0x90000000, cached upper RAM at 0xa0000000) on the QMIPSK196
 * revisions that have them.  Leaf code that touches no memory: kernel_entry
 * calls it before there is a stack.
 */
#include <asm/regdef.h>

#define CP0_PRID $15
#define PRID_IMP_QMIPSK196 0xa0
#define PRID_REV_XKS_FIRST 0x40
#define PRID_REV_XKS_LAST  0x6f

    .set noreorder
    .text
    .globl qmips_enable_xks01
    .ent qmips_enable_xks01
qmips_enable_xks01:
    mfc0    t0, CP0_PRID
    srl     t1, t0, 8
    andi    t1, t1, 0xff
    li      t2, PRID_IMP_QMIPSK196
    bne     t1, t2, 1f
    andi    t1, t0, 0xff
    sltiu   t2, t1, PRID_REV_XKS_FIRST
    bnez    t2, 1f
    sltiu   t2, t1, PRID_REV_XKS_LAST + 1
    beqz    t2, 1f
    nop
    mfc0    t0, $22, 3
    li      t1, 0x1ff0
    nor     t1, t1, zero
    and     t0, t0, t1
    ori     t0, t0, 0x1200
    mtc0    t0, $22, 3
    ehb
1:  jr      ra
    nop
    .end qmips_enable_xks01
