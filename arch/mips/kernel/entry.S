/*
 * The common way back from every exception, interrupt and system call, and
 * the first code a new thread runs.  Flags are only ever tested with
 * interrupts off and re-tested after every call, so work raised by an
 * interrupt between the test and the ERET cannot be lost.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

/*
 * The scheduler's, the signal code's and the tracer's: weak until they are
 * linked in.  Only those subsystems create threads or raise the work flags
 * that lead here, so without them these paths are never taken; each still
 * tests its callee and goes past a missing one rather than to address 0.
 */
    .weak   schedule_tail
    .weak   schedule
    .weak   do_notify_resume
    .weak   syscall_trace_leave

    .text
    .align  5
    .set    noreorder
FEXPORT(ret_from_exception)
    local_irq_disable
    b       __ret_from_irq
     nop

FEXPORT(ret_from_irq)
    sw      s0, TI_REGS($28)
FEXPORT(__ret_from_irq)
/*
 * The kernel is not preemptible: a frame from kernel mode is restored at
 * once, whatever work is pending.
 */
FEXPORT(ret_from_kernel_check)
    lw      t0, PT_STATUS(sp)
    andi    t0, t0, ST0_KSU_USER
    beqz    t0, restore_all
     nop

FEXPORT(resume_userspace)
    local_irq_disable
    lw      a2, TI_FLAGS($28)
    andi    t0, a2, _TIF_WORK_MASK
    bnez    t0, work_pending
     nop
    j       restore_all
     nop

FEXPORT(ret_from_kernel_thread)
    la      t9, schedule_tail
    beqz    t9, 1f
     move   a0, v0
    jalr    t9
     nop
1:  jalr    s0
     move   a0, s1
    j       syscall_exit
     nop

FEXPORT(ret_from_fork)
    la      t9, schedule_tail
    beqz    t9, syscall_exit
     move   a0, v0
    jalr    t9
     nop

FEXPORT(syscall_exit)
    local_irq_disable
    lw      a2, TI_FLAGS($28)
    li      t0, _TIF_ALLWORK_MASK
    and     t0, a2, t0
    bnez    t0, syscall_exit_work
     nop

FEXPORT(restore_all)
    .set    noat
    RESTORE_TEMP
    RESTORE_AT
    RESTORE_STATIC
FEXPORT(restore_partial)
    RESTORE_SOME
    RESTORE_SP_AND_RET
    .set    at

/* Flags in a2, interrupts off. */
work_pending:
    andi    t0, a2, _TIF_NEED_RESCHED
    beqz    t0, work_notifysig
     nop
work_resched:
    la      t9, schedule
    beqz    t9, work_notifysig
     nop
    jalr    t9
     nop
    local_irq_disable
    lw      a2, TI_FLAGS($28)
    andi    t0, a2, _TIF_WORK_MASK
    beqz    t0, restore_all
     nop
    andi    t0, a2, _TIF_NEED_RESCHED
    bnez    t0, work_resched
     nop

/* Signals and notify-resume work; then everything is tested again. */
work_notifysig:
    la      t9, do_notify_resume
    beqz    t9, restore_all
     move   a0, sp
    jalr    t9
     li     a1, 0
    j       __ret_from_irq
     nop

/*
 * The ordinary return of a system call: only the save-some registers are in
 * the frame, so with no work pending only those are restored.  Any work
 * first completes the frame, so tracers and signal delivery see s0-s7 and fp.
 */
FEXPORT(syscall_exit_partial)
    local_irq_disable
    lw      a2, TI_FLAGS($28)
    li      t0, _TIF_ALLWORK_MASK
    and     t0, a2, t0
    beqz    t0, restore_partial
     nop
    SAVE_STATIC

syscall_exit_work:
    lw      t0, PT_STATUS(sp)
    andi    t0, t0, ST0_KSU_USER
    beqz    t0, restore_all
     nop
    li      t0, _TIF_WORK_SYSCALL_EXIT
    and     t0, a2, t0
    beqz    t0, work_pending
     nop
    local_irq_enable
    la      t9, syscall_trace_leave
    beqz    t9, resume_userspace
     move   a0, sp
    jalr    t9
     nop
    j       resume_userspace
     nop
