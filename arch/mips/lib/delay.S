/*
 * The calibrated busy wait: a two-instruction count-down loop that runs
 * loops + 1 times.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

    .set    noreorder
    .text
    .align  3
LEAF(__delay)
1:  bnez    a0, 1b
     addiu  a0, a0, -1
    jr      ra
     nop
END(__delay)
