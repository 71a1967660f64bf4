#include "uprog.h"

    .set    noreorder
    .section .rodata.uprog, "a"

/* break 7 with the code at bit 6 */
UPROG(u_break7)
    .word   0x000001cd
    UEXIT(1)
UPROG_END(u_break7)

/* break 7 with the code at bit 16, as assemblers place a single code */
UPROG(u_break7_hi)
    .word   0x0007000d
    UEXIT(1)
UPROG_END(u_break7_hi)

UPROG(u_break6)
    .word   0x0000018d
    UEXIT(1)
UPROG_END(u_break6)

UPROG(u_break12)
    .word   0x0000030d
    UEXIT(1)
UPROG_END(u_break12)

UPROG(u_break100)
    .word   0x0000190d
    UEXIT(1)
UPROG_END(u_break100)

/* break 7 in the delay slot of a taken branch */
UPROG(u_break7_ds)
    beq     zero, zero, 1f
    .word   0x000001cd
1:  UEXIT(1)
UPROG_END(u_break7_ds)

/* teq $0, $0 without a code, then with code 7 */
UPROG(u_teq0)
    .word   0x00000034
    UEXIT(1)
UPROG_END(u_teq0)

UPROG(u_teq7)
    .word   0x000001f4
    UEXIT(1)
UPROG_END(u_teq7)

/* teqi $0, 0: the immediate form has no code */
UPROG(u_teqi)
    .word   0x040c0000
    UEXIT(1)
UPROG_END(u_teqi)

UPROG(u_overflow)
    lui     t0, 0x7fff
    ori     t0, t0, 0xffff
    add     t1, t0, t0
    UEXIT(1)
UPROG_END(u_overflow)

/* a word no release decodes */
UPROG(u_reserved)
    .word   0xec000000
    UEXIT(1)
UPROG_END(u_reserved)

UPROG(u_reserved_ds)
    beq     zero, zero, 1f
    .word   0xec000000
1:  UEXIT(1)
UPROG_END(u_reserved_ds)

/* the thread pointer through the fast path: exactly rdhwr $3, $29 */
UPROG(u_rdhwr_fast)
    UDATA_T0
    .word   0x7c03e83b
    sw      v1, 0(t0)
    UEXIT(0)
UPROG_END(u_rdhwr_fast)

/* other destinations, a delay slot, other hardware registers */
UPROG(u_rdhwr_slow)
    UDATA_T0
    .word   0x7c02e83b              /* rdhwr $2, $29 */
    sw      v0, 0(t0)
    .word   0x7c05e83b              /* rdhwr $5, $29 */
    sw      a1, 4(t0)
    li      v1, 0
    beq     zero, zero, 1f
    .word   0x7c03e83b              /* rdhwr $3, $29 in the delay slot */
    li      v1, 0x7777              /* skipped by the branch */
1:  sw      v1, 8(t0)
    li      v1, 0x1234
    .word   0x7c03283b              /* rdhwr $3, $5: not a register of the call */
    sw      v1, 12(t0)
    .word   0x7c03003b              /* rdhwr $3, $0: the CPU number */
    sw      v1, 16(t0)
    .word   0x7c03083b              /* rdhwr $3, $1: the cache line size */
    sw      v1, 20(t0)
    .word   0x7c03183b              /* rdhwr $3, $3: the counter resolution */
    sw      v1, 24(t0)
    UEXIT(0)
UPROG_END(u_rdhwr_slow)

/* a user read of PRId */
UPROG(u_prid)
    UDATA_T0
    li      v0, 0
    mfc0    v0, $15
    sw      v0, 0(t0)
    UEXIT(0)
UPROG_END(u_prid)

/* coprocessor 0 written from user mode */
UPROG(u_cop0)
    mtc0    zero, $12
    UEXIT(1)
UPROG_END(u_cop0)

/* a coprocessor-2 move */
UPROG(u_cop2)
    .word   0x48020000
    UEXIT(1)
UPROG_END(u_cop2)

/* an FP instruction: mtc1 $0, $f0 */
UPROG(u_cop1)
    .word   0x44800000
    UEXIT(7)
UPROG_END(u_cop1)

/* A store to the data page at 0x40, then exit(0). */
UPROG(u_watched_store)
    UDATA_T0
    li      t1, 0x77
    sw      t1, 0x40(t0)
    UEXIT(0)
UPROG_END(u_watched_store)
