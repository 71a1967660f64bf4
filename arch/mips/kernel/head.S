/*
 * Kernel entry from the boot firmware.  a0 = firmware handle, a1 = ignored,
 * a2 = firmware call entry, a3 = seal.  Interrupts are off and nothing but
 * the registers may be trusted: the stack is ours to set up.
 */
#include <asm/regdef.h>

#define CP0_CONTEXT $4
#define CP0_STATUS $12
#define ST0_CU0 0x10000000

    .set noreorder
    .section .text.head, "ax"

    /* The first 1 KiB of text stays zero. */
    .fill 0x400, 1, 0

    .globl __kernel_entry
__kernel_entry:
    j       kernel_entry
    nop

    .text
    .globl kernel_entry
    .ent kernel_entry
kernel_entry:
    /* The firmware words live in init data, so clearing .bss keeps them. */
    la      t0, qbf_handle
    sw      a0, 0(t0)
    la      t0, qbf_entry
    sw      a2, 0(t0)
    la      t0, qbf_seal
    sw      a3, 0(t0)

    jal     qmips_enable_xks01
    nop

    /* Kernel mode, interrupts off, no exception level; other bits as found. */
    mfc0    t0, CP0_STATUS
    li      t1, ST0_CU0
    or      t0, t0, t1
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1f
    mtc0    t0, CP0_STATUS
    ehb

    /* From here on run at the linked (cached) addresses. */
    la      t0, 0f
    jr      t0
    nop
0:
    la      t0, __bss_start
    la      t1, _end
    /* Clear up to and including the last word before _end. */
1:  beq     t0, t1, 2f
    nop
    sw      zero, 0(t0)
    b       1b
    addiu   t0, t0, 4
2:

    mtc0    zero, CP0_CONTEXT

    /* thread_info at the bottom of the boot stack; one pt_regs and 32 bytes below the top. */
    la      gp, init_thread_union
    addiu   sp, gp, 8192 - 32 - 184
    /*
     * This CPU's kernelsp slot, found the way exception entry finds it: the
     * CPU number sits at bit 25 of Context, so Context >> 23 is the slot's
     * byte offset.
     */
    mfc0    t0, CP0_CONTEXT
    srl     t0, t0, 23
    la      t1, kernelsp
    addu    t1, t1, t0
    sw      sp, 0(t1)

    addiu   sp, sp, -16
    j       start_kernel
    nop
    .end kernel_entry
