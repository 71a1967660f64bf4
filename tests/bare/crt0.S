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

    /*
     * A case that reaches code its image does not carry is ended through
     * these: bare_catch saves the callee-saved state and returns 0, and
     * bare_throw returns 1 from the matching bare_catch.
     */
    .globl bare_catch
    .ent bare_catch
bare_catch:
    sw      $s0, 0($a0)
    sw      $s1, 4($a0)
    sw      $s2, 8($a0)
    sw      $s3, 12($a0)
    sw      $s4, 16($a0)
    sw      $s5, 20($a0)
    sw      $s6, 24($a0)
    sw      $s7, 28($a0)
    sw      $fp, 32($a0)
    sw      $sp, 36($a0)
    sw      $gp, 40($a0)
    sw      $ra, 44($a0)
    jr      $ra
    move    $v0, $zero
    .end bare_catch

    .globl bare_throw
    .ent bare_throw
bare_throw:
    lw      $s0, 0($a0)
    lw      $s1, 4($a0)
    lw      $s2, 8($a0)
    lw      $s3, 12($a0)
    lw      $s4, 16($a0)
    lw      $s5, 20($a0)
    lw      $s6, 24($a0)
    lw      $s7, 28($a0)
    lw      $fp, 32($a0)
    lw      $sp, 36($a0)
    lw      $gp, 40($a0)
    lw      $ra, 44($a0)
    jr      $ra
    li      $v0, 1
    .end bare_throw
