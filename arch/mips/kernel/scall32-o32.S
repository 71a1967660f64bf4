/*
 * The o32 system-call entry.  Arguments one to four arrive in a0-a3, five
 * to eight in the caller's argument area at user sp + 16 .. + 28, which is
 * copied into the frame's own argument area so that the entry function finds
 * them as its stack arguments.  The result goes back in v0 with a3 = 1 for
 * an error (v0 then the positive error number) and a3 = 0 otherwise.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>
#include <generated/unistd-o32.h>

#define NR_O32_FIRST __NR_O32_BASE
#define MAX_ERRNO 1133

    .set    noreorder
    .text
    .align  5
NESTED(handle_sys, PT_SIZE, sp)
    .set    noat
    SAVE_SOME
    STI
    .set    at

    lw      t1, PT_EPC(sp)          /* return behind the syscall */
    addiu   t1, t1, 4
    sw      t1, PT_EPC(sp)
    sw      a3, PT_R26(sp)          /* a3 as it was, for a restart */

    /*
     * The four stack arguments are read whatever the call: the whole area
     * must lie in user memory, and a word that cannot be read counts as 0.
     */
    lw      t0, PT_R29(sp)
    addiu   t4, t0, 32
    lw      t1, TI_ADDR_LIMIT($28)
    and     t4, t4, t1
    bnez    t4, bad_stack
     nop

load_a4:
    lw      t5, 16(t0)
load_a5:
    lw      t6, 20(t0)
load_a6:
    lw      t7, 24(t0)
load_a7:
    lw      t8, 28(t0)
loads_done:
    sw      t5, 16(sp)
    sw      t6, 20(sp)
    sw      t7, 24(sp)
    sw      t8, 28(sp)

    EX_ENTRY(load_a4, bad_stack_a4)
    EX_ENTRY(load_a5, bad_stack_a5)
    EX_ENTRY(load_a6, bad_stack_a6)
    EX_ENTRY(load_a7, bad_stack_a7)

    lw      t0, TI_FLAGS($28)
    li      t1, _TIF_WORK_SYSCALL_ENTRY
    and     t0, t0, t1
    bnez    t0, syscall_trace_entry
     nop

syscall_common:
    addiu   t2, v0, -NR_O32_FIRST
    sltiu   t0, t2, __NR_O32_COUNT
    beqz    t0, illegal_syscall
     sll    t0, t2, 2
    lui     t1, %hi(sys_call_table)
    addu    t1, t1, t0
    lw      t2, %lo(sys_call_table)(t1)
    beqz    t2, illegal_syscall
     nop
    jalr    t2
     nop

    /* -MAX_ERRNO .. -1 are errors; every other value is a result. */
    li      t0, -MAX_ERRNO - 1
    sltu    t0, t0, v0
    sw      t0, PT_R7(sp)
    beqz    t0, 1f
     lw     t1, PT_R2(sp)           /* the call number, for a restart */
    negu    v0, v0
    sw      t1, PT_R0(sp)
1:  sw      v0, PT_R2(sp)
o32_syscall_exit:
    j       syscall_exit_partial
     nop

/* A tracer may change the number or the arguments in the frame. */
syscall_trace_entry:
    SAVE_STATIC
    move    a0, sp
    li      t0, NR_O32_FIRST
    bne     v0, t0, 1f
     move   a1, v0
    lw      a1, PT_R4(sp)           /* the number the indirect call names */
    /*
     * The tracer's, weak until it is linked in: only it sets the entry-work
     * flags, so without it this path is not taken; a missing one runs the
     * call untraced.
     */
    .weak   syscall_trace_enter
1:  la      t9, syscall_trace_enter
    beqz    t9, 3f
     nop
    jalr    t9
     nop
    bltz    v0, 2f
     nop
3:
    RESTORE_STATIC
    lw      v0, PT_R2(sp)
    lw      a0, PT_R4(sp)
    lw      a1, PT_R5(sp)
    lw      a2, PT_R6(sp)
    j       syscall_common
     lw     a3, PT_R7(sp)
2:  j       syscall_exit
     nop

bad_stack:
    li      v0, EFAULT
    sw      v0, PT_R2(sp)
    li      t0, 1
    j       o32_syscall_exit
     sw     t0, PT_R7(sp)

bad_stack_a4:
    j       load_a5
     move   t5, zero
bad_stack_a5:
    j       load_a6
     move   t6, zero
bad_stack_a6:
    j       load_a7
     move   t7, zero
bad_stack_a7:
    j       loads_done
     move   t8, zero

illegal_syscall:
    li      v0, ENOSYS
    sw      v0, PT_R2(sp)
    li      t0, 1
    j       o32_syscall_exit
     sw     t0, PT_R7(sp)
END(handle_sys)

/*
 * Call 4000: the number comes as the first argument.  Runs with sp at the
 * frame of handle_sys, whose step after the call sees the result.
 */
LEAF(sys_syscall)
    addiu   t0, a0, -NR_O32_FIRST
    beqz    t0, einval              /* the indirect call itself */
     sltiu  v0, t0, __NR_O32_COUNT
    beqz    v0, einval
     sll    t0, t0, 2
    lui     t1, %hi(sys_call_table)
    addu    t1, t1, t0
    lw      t2, %lo(sys_call_table)(t1)
    beqz    t2, einval              /* a subsystem not linked in */
     nop
    sw      a0, PT_R2(sp)           /* the real number, for a restart */

    move    a0, a1
    move    a1, a2
    move    a2, a3
    lw      a3, 16(sp)
    lw      t4, 20(sp)
    lw      t5, 24(sp)
    lw      t6, 28(sp)
    sw      t4, 16(sp)
    sw      t5, 20(sp)
    sw      t6, 24(sp)

    sw      a0, PT_R4(sp)
    sw      a1, PT_R5(sp)
    sw      a2, PT_R6(sp)
    sw      a3, PT_R7(sp)
    jr      t2
     sw     a3, PT_R26(sp)

einval:
    jr      ra
     li     v0, -ENOSYS
END(sys_syscall)
