#include "../../kernel/tests/uprog.h"

    .set    noreorder
    .section .rodata.uprog, "a"

/* cacheflush(s0, s1, s2): its result and error flag at the data page */
UPROG(u_cacheflush)
    move    a0, s0
    move    a1, s1
    move    a2, s2
    li      v0, 4147
    syscall
    UDATA_T0
    sw      v0, 0(t0)
    sw      a3, 4(t0)
    UEXIT(0)
UPROG_END(u_cacheflush)

/* Writes the code word s3 to s0 (ends the run with exit 5 when run), makes
   it executable with cacheflush(s0, 8, 1) and runs it. */
UPROG(u_write_and_run)
    sw      s3, 0(s0)
    sw      s4, 4(s0)
    sw      s5, 8(s0)
    move    a0, s0
    li      a1, 12
    li      a2, 1
    li      v0, 4147
    syscall
    jr      s0
     nop
UPROG_END(u_write_and_run)
