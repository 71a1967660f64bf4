/*
 * Exception vectors and the low-level handlers they lead to.  The vector
 * templates are copied to the exception base at boot; until a frame is
 * saved, only k0 and k1 may be used.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

    .set    noreorder

/* ---------------------------------------------------------------- templates */

    .section .init.text, "ax"

/* The general vector: dispatch on the exception code through the table. */
    .align  7
NESTED(except_vec3_generic, 0, sp)
    .set    push
    .set    noat
    mfc0    k1, CP0_CAUSE
    andi    k1, k1, CAUSE_EXCCODE_MASK
    lui     k0, %hi(exception_handlers)
    addu    k0, k0, k1
    lw      k0, %lo(exception_handlers)(k0)
    jr      k0
     nop
    .set    pop
    .fill   0x80 - (. - except_vec3_generic), 1, 0
END(except_vec3_generic)

/*
 * The general vector of cores with virtual-coherency exceptions: those are
 * answered here, the rest dispatched as above.  The fast paths stay inside
 * the copied 256 bytes and use only k0 and k1.
 */
    .align  8
NESTED(except_vec3_r4000, 0, sp)
    .set    push
    .set    noat
    mfc0    k1, CP0_CAUSE
    li      k0, 31 << 2
    andi    k1, k1, CAUSE_EXCCODE_MASK
    beq     k1, k0, handle_vced
     li     k0, 14 << 2
    beq     k1, k0, handle_vcei
     lui    k0, %hi(exception_handlers)
    addu    k0, k0, k1
    lw      k0, %lo(exception_handlers)(k0)
    jr      k0
     nop

/* Data: drop the primary line at that index, write back the secondary one. */
handle_vced:
    mfc0    k0, CP0_BADVADDR
    li      k1, -4
    and     k0, k0, k1
    mtc0    zero, CP0_TAGLO
    cache   Index_Store_Tag_D, 0(k0)
    cache   Hit_Writeback_Inv_SD, 0(k0)
    lui     k0, %hi(vced_count)
    lw      k1, %lo(vced_count)(k0)
    addiu   k1, k1, 1
    sw      k1, %lo(vced_count)(k0)
    eret

handle_vcei:
    mfc0    k0, CP0_BADVADDR
    cache   Hit_Writeback_Inv_SD, 0(k0)
    lui     k0, %hi(vcei_count)
    lw      k1, %lo(vcei_count)(k0)
    addiu   k1, k1, 1
    sw      k1, %lo(vcei_count)(k0)
    eret
    .set    pop
    .fill   0x100 - (. - except_vec3_r4000), 1, 0
END(except_vec3_r4000)

/* Placeholder for the dedicated interrupt vector until its handler is known. */
    .align  3
LEAF(except_vec4)
1:  b       1b
     nop
END(except_vec4)

/* Cache error: the kernel segment goes uncached before anything else runs. */
    .align  7
LEAF(except_vec2_generic)
    .set    push
    .set    noat
    mfc0    k0, CP0_CONFIG
    li      k1, ~CONF_CM_CMASK
    and     k0, k0, k1
    ori     k0, k0, CONF_CM_UNCACHED
    mtc0    k0, CP0_CONFIG
    nop
    nop
    nop
    j       cache_parity_error
     nop
    .set    pop
    .fill   0x80 - (. - except_vec2_generic), 1, 0
END(except_vec2_generic)

LEAF(except_vec_nmi)
    j       nmi_handler
     nop
END(except_vec_nmi)

LEAF(except_vec_ejtag_debug)
    j       ejtag_debug_handler
     nop
END(except_vec_ejtag_debug)

/* ---------------------------------------------------------------- interrupts */

    .text

/*
 * The idle wait.  An interrupt taken anywhere in the 32 bytes of
 * __r4k_wait, up to and including the wait itself, returns to its start, so
 * a reschedule raised by that interrupt is seen before the core sleeps.
 */
LEAF(r4k_wait)
    mfc0    t0, CP0_STATUS
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1e
    mtc0    t0, CP0_STATUS
    irq_hazard
    .align  5
FEXPORT(__r4k_wait)
    lw      t0, TI_FLAGS($28)
    nop
    andi    t0, t0, _TIF_NEED_RESCHED
    bnez    t0, 1f
     nop
    nop
    nop
    wait
    /* the wait is the last word of the region */
1:  jr      ra
     nop
END(r4k_wait)

NESTED(rollback_handle_int, 0, sp)
    .set    push
    .set    noat
    lui     k1, %hi(__r4k_wait)
    addiu   k1, k1, %lo(__r4k_wait)
    mfc0    k0, CP0_EPC
    ori     k0, k0, 0x1f
    xori    k0, k0, 0x1f
    bne     k0, k1, handle_int
     nop
    mtc0    k0, CP0_EPC
    ehb
    .set    pop
    /* falls into handle_int */
END(rollback_handle_int)

NESTED(handle_int, PT_SIZE, sp)
    .set    noat
    SAVE_ALL
    CLI
    .set    at
    lw      s0, TI_REGS($28)
    sw      sp, TI_REGS($28)
    lui     ra, %hi(ret_from_irq)
    addiu   ra, ra, %lo(ret_from_irq)
    j       plat_irq_dispatch
     nop
END(handle_int)

/* ---------------------------------------------------------------- the handler family */

    .macro __BUILD_clear_sti
    STI
    .endm

    .macro __BUILD_clear_cli
    CLI
    .endm

    .macro __BUILD_clear_kmode
    KMODE
    .endm

    .macro __BUILD_clear_ade
    mfc0    t0, CP0_BADVADDR
    sw      t0, PT_BVADDR(sp)
    KMODE
    .endm

/* The FCSR as the exception left it, before the mode change. */
    .macro __BUILD_clear_fpe
    .set    push
    .set    hardfloat
    cfc1    a1, $31
    .set    pop
    CLI
    .endm

/* cfcmsa a1, MSACSR */
    .macro __BUILD_clear_msa_fpe
    .word   0x787e0959
    CLI
    .endm

/* Nothing: the exception level stays set. */
    .macro __BUILD_clear_silent
    .endm

    .macro __BUILD_silent exception
    .endm

    .macro __BUILD_verbose exception
    lui     a0, %hi(1f)
    addiu   a0, a0, %lo(1f)
    jal     printk
     lw     a1, PT_EPC(sp)
    .section .rodata.str1.1, "aMS", @progbits, 1
1:  .asciz  "Got \exception at %08lx\n"
    .previous
    .endm

    .macro BUILD_HANDLER exception handler clear verbose
    .align  5
NESTED(handle_\exception, PT_SIZE, sp)
    .set    noat
    SAVE_ALL
    __BUILD_clear_\clear
    .set    at
    __BUILD_\verbose \exception
    move    a0, sp
    lui     ra, %hi(ret_from_exception)
    addiu   ra, ra, %lo(ret_from_exception)
    j       do_\handler
     nop
END(handle_\exception)
    .endm

    BUILD_HANDLER adel ade ade silent          /* 4 */
    BUILD_HANDLER ades ade ade silent          /* 5 */
    BUILD_HANDLER ibe be cli silent            /* 6 */
    BUILD_HANDLER dbe be cli silent            /* 7 */
    BUILD_HANDLER bp bp sti silent             /* 9 */
    BUILD_HANDLER ri ri sti silent             /* 10 */
    BUILD_HANDLER cpu cpu sti silent           /* 11 */
    BUILD_HANDLER ov ov sti silent             /* 12 */
    BUILD_HANDLER tr tr sti silent             /* 13 */
    BUILD_HANDLER msa_fpe msa_fpe msa_fpe silent /* 14 */
    BUILD_HANDLER fpe fpe fpe silent           /* 15 */
    BUILD_HANDLER ftlb ftlb silent silent      /* 16 */
    BUILD_HANDLER msa msa sti silent           /* 21 */
    BUILD_HANDLER mdmx mdmx sti silent         /* 22 */
    BUILD_HANDLER watch watch sti verbose      /* 23 */
    BUILD_HANDLER mcheck mcheck cli verbose    /* 24 */
    BUILD_HANDLER mt mt sti silent             /* 25 */
    BUILD_HANDLER dsp dsp sti silent           /* 26 */
    BUILD_HANDLER reserved reserved sti verbose /* others */

/*
 * User reads of the thread pointer (rdhwr $3, $29) answered without a frame.
 * Anything else, including the same instruction in a delay slot (EPC then
 * names the branch), goes the slow way through handle_ri.
 */
    .align  5
LEAF(handle_ri_rdhwr)
    .set    push
    .set    noat
    mfc0    k1, CP0_EPC
    andi    k0, k1, 1
    bnez    k0, handle_ri
     lui    k0, 0x7c03
    lw      k1, (k1)
    ori     k0, k0, 0xe83b
    bne     k0, k1, handle_ri
     nop
    get_saved_sp
    ori     k1, k1, _THREAD_MASK
    xori    k1, k1, _THREAD_MASK
    lw      v1, TI_TP_VALUE(k1)
    mfc0    k0, CP0_EPC
    addiu   k0, k0, 4
    mtc0    k0, CP0_EPC
    ehb
    eret
    .set    pop
END(handle_ri_rdhwr)

/* ---------------------------------------------------------------- NMI and debug */

NESTED(nmi_handler, PT_SIZE, sp)
    .set    push
    .set    noat
    /*
     * Out of the reset-like state the NMI leaves: the exception level takes
     * the error level's place so the save and the report run as for any
     * other exception.
     */
    mfc0    k0, CP0_STATUS
    ori     k0, k0, ST0_EXL
    li      k1, ~(ST0_BEV | ST0_ERL)
    and     k0, k0, k1
    mtc0    k0, CP0_STATUS
    ehb
    SAVE_ALL
    move    a0, sp
    jal     nmi_exception_handler
     nop
    /* not reached */
    .set    pop
END(nmi_handler)

NESTED(ejtag_debug_handler, PT_SIZE, sp)
    .set    push
    .set    noat
    mtc0    k0, CP0_DESAVE
    mfc0    k0, CP0_DEBUG
    sll     k0, k0, 30              /* Debug.DBp, software breakpoint, into the sign */
    bgez    k0, ejtag_return
     nop
    lui     k0, %hi(ejtag_debug_buffer)
    sw      k1, %lo(ejtag_debug_buffer)(k0)
    SAVE_ALL
    move    a0, sp
    jal     ejtag_exception_handler
     nop
    RESTORE_TEMP
    RESTORE_STATIC
    RESTORE_AT
    RESTORE_SOME
    lw      sp, PT_R29(sp)
    lui     k0, %hi(ejtag_debug_buffer)
    lw      k1, %lo(ejtag_debug_buffer)(k0)
ejtag_return:
    mfc0    k0, CP0_DESAVE
    .word   0x4200001f              /* deret */
     nop
    .set    pop
END(ejtag_debug_handler)
