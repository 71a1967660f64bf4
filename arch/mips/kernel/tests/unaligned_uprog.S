#include "uprog.h"

    .set    noreorder
    .section .rodata.uprog, "a"

/* The five emulated accesses at unaligned addresses: loads from s0, stores
   of s2 (halfword) and s3 (word) to s4 and s5; results at s1. */
UPROG(u_unaligned)
    lh      t1, 0(s0)
    sw      t1, 0(s1)
    lhu     t1, 0(s0)
    sw      t1, 4(s1)
    lw      t1, 0(s0)
    sw      t1, 8(s1)
    sh      s2, 0(s4)
    sw      s3, 0(s5)
    UEXIT(0)
UPROG_END(u_unaligned)

/* In delay slots: a taken branch, one not taken, and a load into ra after bal. */
UPROG(u_unaligned_ds)
    li      t1, 0
    beq     zero, zero, 1f
    lw      t1, 0(s0)
    li      t1, 0x111               /* skipped */
1:  sw      t1, 0(s1)
    li      t2, 0
    bne     zero, zero, 2f
    lw      t2, 0(s0)
    li      t2, 0x222               /* falls through to here */
2:  sw      t2, 4(s1)
    bal     3f
    lw      ra, 0(s0)
3:  sw      ra, 8(s1)
    UEXIT(0)
UPROG_END(u_unaligned_ds)

/* lb from s0: cannot be unaligned, so the address is what is wrong */
UPROG(u_lb_at)
    lb      t1, 0(s0)
    UEXIT(0)
UPROG_END(u_lb_at)

/* sh to s0 */
UPROG(u_sh_at)
    sh      s2, 0(s0)
    UEXIT(0)
UPROG_END(u_sh_at)

/* A jump to s0, two bytes into the syscall: a core that fetched the word
   below an unaligned PC would run it (v0 and a0 are set for an exit). */
UPROG(u_jump_unaligned)
    jr      s0
     nop
    syscall
UPROG_END(u_jump_unaligned)
