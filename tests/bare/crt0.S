/*
 * Start of a bare image on the simulated board: no firmware calls, no
 * exceptions, kernel mode in KSEG0.  The host's harness either runs the image
 * from _start (program images with a bare_main) or calls its functions
 * directly, returning to bare_return_trap.
 */
    .set noreorder
    .section .text.start, "ax"
    .globl _start
    .ent _start
_start:
    la      $sp, bare_stack_top
    la      $t0, __bss_start
    la      $t1, __bss_end
1:  beq     $t0, $t1, 2f
    nop
    sw      $zero, 0($t0)
    b       1b
    addiu   $t0, $t0, 4
2:  jal     bare_main
    addiu   $sp, $sp, -16
    move    $a0, $v0
    jal     bare_exit
    nop
    .end _start

    /* A called function returns here; the harness stops when the PC gets here. */
    .globl bare_return_trap
    .ent bare_return_trap
bare_return_trap:
    b       bare_return_trap
    nop
    .end bare_return_trap
