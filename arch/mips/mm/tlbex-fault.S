/*
 * The slow paths of the generated TLB handlers: whatever the fast paths
 * could not resolve becomes a call of do_page_fault with the full frame.
 * Interrupts stay as the faulting context had them.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

    .set    noreorder

    .macro tlb_do_page_fault write
NESTED(tlb_do_page_fault_\write, PT_SIZE, sp)
    .set    noat
    SAVE_ALL
    mfc0    a2, CP0_BADVADDR
    KMODE
    .set    at
    sw      a2, PT_BVADDR(sp)
    move    a0, sp
    li      a1, \write
    lui     ra, %hi(ret_from_exception)
    addiu   ra, ra, %lo(ret_from_exception)
    j       do_page_fault
     nop
END(tlb_do_page_fault_\write)
    .endm

    .text
    tlb_do_page_fault 0
    tlb_do_page_fault 1
