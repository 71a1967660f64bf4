#include "../../kernel/tests/uprog.h"

    .set    noreorder
    .section .rodata.uprog, "a"

/* v0 = *(s0), kept at *(s1) */
UPROG(u_load)
    lw      v0, 0(s0)
    sw      v0, 0(s1)
    UEXIT(0)
UPROG_END(u_load)

/* *(s0) = s2 */
UPROG(u_store)
    sw      s2, 0(s0)
    UEXIT(0)
UPROG_END(u_store)

/* run what is at s0 */
UPROG(u_jump)
    jr      s0
     nop
UPROG_END(u_jump)

/* An exit, to be copied where u_jump goes. */
UPROG(u_exit3)
    UEXIT(3)
UPROG_END(u_exit3)

/* s1 loads, each 8 KiB after the previous one from s0 (one TLB pair each). */
UPROG(u_touch_pairs)
1:  lw      v0, 0(s0)
    addiu   s1, s1, -1
    lui     t0, 0x0000
    ori     t0, t0, 0x2000
    bnez    s1, 1b
     addu   s0, s0, t0
    UEXIT(0)
UPROG_END(u_touch_pairs)
