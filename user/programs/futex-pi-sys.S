#include <sys/syscall.h>

/*
 * long futex_pi_sys(a0, a1, a2, a3, a4, a5, number): a system call whose
 * failure comes back as the negative error number, never through errno,
 * which the program's threads share.  Arguments 5 and 6 go where the
 * kernel reads them, at 16(sp) and 20(sp) of the caller's frame.
 */
	.set	noreorder
	.text
	.globl	futex_pi_sys
	.type	futex_pi_sys, @function
futex_pi_sys:
	addiu	$sp, $sp, -32
	lw	$t0, 32+16($sp)
	lw	$t1, 32+20($sp)
	lw	$v0, 32+24($sp)
	sw	$t0, 16($sp)
	sw	$t1, 20($sp)
	syscall
	beqz	$a3, 1f
	nop
	subu	$v0, $zero, $v0
1:	jr	$ra
	addiu	$sp, $sp, 32
	.size	futex_pi_sys, . - futex_pi_sys
