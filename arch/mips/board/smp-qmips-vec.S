/*
 * The second hardware thread's way in and out: the reset/NMI vector and the
 * warm-restart interrupt vector that qmips_nmi_handler_setup copies to low
 * memory, and play_dead, where a CPU taken offline waits to be woken.
 *
 * The two vector bodies run from their copies, so they branch only within
 * themselves and reach everything else through registers.
 */
#include <asm/asm.h>
#include <asm/asmmacro.h>
#include <asm/regdef.h>

#define CP0_TAGHI $29
#define ST0_IE 0x00000001
#define ST0_NMI 0x00080000
#define ST0_BEV 0x00400000
#define ST0_IM0_IM1 0x00000300
#define ST0_IM7 0x00008000
#define CAUSE_IV 0x00800000
#define PRID_IMP_QMIPSK196 0xa0
#define Index_Store_Tag_I 0x08

    .set    noreorder
    .text

/*
 * At 0x80000000: a thread leaving reset (Status.NMI clear) or taking an NMI
 * (set).  Only k0 and k1 are free in the NMI case.
 */
    .align  4
LEAF(qmips_reset_nmi_vec)
    .set    push
    .set    noat
    mfc0    k0, CP0_STATUS
    li      k1, ST0_NMI
    and     k1, k0, k1
    bnez    k1, 2f
     nop

    /* Coprocessors 0 and 1 usable, interrupts off; kseg0 cacheable. */
    li      k0, 0x30000000
    mtc0    k0, CP0_STATUS
    mfc0    k0, CP0_CONFIG
    ori     k0, k0, 7
    xori    k0, k0, 4
    mtc0    k0, CP0_CONFIG
    ehb

    /* The QMIPSK196 leaves reset with stale instruction-cache tags. */
    mfc0    k0, CP0_PRID
    srl     k0, k0, 8
    andi    k0, k0, 0xff
    li      k1, PRID_IMP_QMIPSK196
    bne     k0, k1, 1f
     nop
    mtc0    zero, CP0_TAGLO
    mtc0    zero, CP0_TAGHI
    ehb
    lui     k0, 0x8000
    lui     k1, 0x8001
0:  cache   Index_Store_Tag_I, 0(k0)
    addiu   k0, k0, 16
    bne     k0, k1, 0b
     nop

    /* On at the linked, cached copy of the rest. */
1:  la      k0, qmips_reset_cached
    jr      k0
     nop

    /* An NMI: the kernel's handler saves the frame and does not return. */
2:  la      k0, nmi_handler
    jr      k0
     nop
    .set    pop
    .globl  qmips_reset_nmi_vec_end
qmips_reset_nmi_vec_end:
END(qmips_reset_nmi_vec)

/*
 * At 0x80000380: with BEV set and the relocated vectors, a parked thread's
 * software interrupt lands here.  It only turns interrupts off and returns
 * behind the WAIT that it ended.
 */
    .align  4
LEAF(qmips_smp_int_vec)
    .set    push
    .set    noat
    mfc0    k0, CP0_STATUS
    ori     k0, k0, ST0_IE
    xori    k0, k0, ST0_IE
    mtc0    k0, CP0_STATUS
    ehb
    eret
    nop
    nop
    .set    pop
    .globl  qmips_smp_int_vec_end
qmips_smp_int_vec_end:
END(qmips_smp_int_vec)

/* The reset path, continued at its linked address. */
LEAF(qmips_reset_cached)
    jal     qmips_enable_xks01
     nop
    /* Below the interrupt vector: a stack for the wired-entry set-up. */
    li      sp, 0x80000380
    jal     plat_wired_tlb_setup
     nop
    .globl  qmips_secondary_reentry
qmips_secondary_reentry:
    la      t0, qmips_smp_boot_sp
    lw      sp, 0(t0)
    la      t0, qmips_smp_boot_gp
    lw      gp, 0(t0)
    la      t0, start_secondary
    jr      t0
     nop
END(qmips_reset_cached)

/*
 * The dying CPU's last code, from the idle loop.  It parks until
 * qmips_boot_secondary gives it a stack again and raises its software
 * interrupt; a wake-up without a stack (an interrupt sent to the parked
 * CPU for some other reason) parks it again.
 */
NESTED(play_dead, 16, ra)
    addiu   sp, sp, -16
    jal     idle_task_exit
     nop
    la      t9, r4k_blast_dcache
    lw      t9, 0(t9)
    beqz    t9, 1f
     nop
    jalr    t9
     nop
1:  jal     qmips_play_dead_prepare
     nop

2:  la      t2, qmips_tp1_irqs
    lw      t2, 0(t2)
    ori     t2, t2, ST0_IM7
    nor     t2, t2, zero
    mfc0    t0, CP0_STATUS
    and     t0, t0, t2
    li      t1, ST0_BEV | ST0_IM0_IM1 | ST0_IE
    or      t0, t0, t1
    mtc0    t0, CP0_STATUS
    ehb
    wait
    la      t0, qmips_smp_boot_sp
    lw      t0, 0(t0)
    beqz    t0, 2b
     nop

    /* Woken: the normal vectors again, interrupts off until start-up opens them. */
    mfc0    t0, CP0_STATUS
    li      t1, ~(ST0_BEV | ST0_IE)
    and     t0, t0, t1
    mtc0    t0, CP0_STATUS
    ehb
    j       qmips_secondary_reentry
     nop
END(play_dead)
