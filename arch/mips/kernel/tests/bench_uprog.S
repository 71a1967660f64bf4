#include "uprog.h"

    .set    noreorder
    .section .rodata.uprog, "a"

/*
 * What the host's trap benchmark times: a load from the stack page, whose
 * TLB pair nothing has touched (a refill), and the null system call.
 */
UPROG(u_bench)
    .globl  u_bench_load, u_bench_sys
u_bench_load:
    lw      t1, 0(sp)
    li      v0, 4017
u_bench_sys:
    syscall
    nop
    UEXIT(0)
UPROG_END(u_bench)
