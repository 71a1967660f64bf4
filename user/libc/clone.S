#include <sys/syscall.h>

/*
 * clone(fn, stack, flags, arg, parent_tid, tls, child_tid)
 *
 * The raw call takes flags, the new stack, the parent TID address and the
 * TLS value in a0-a3 and the child TID address at 16(sp).  The new task
 * starts on its own stack with the caller's registers, so fn and arg travel
 * there, below the argument area that fn may use; its result is its exit
 * status through the thread exit call.
 */
	.set	noreorder
	.section .text.clone,"ax",@progbits
	.weak	clone
	.type	clone, @function
clone:
	addiu	$sp, $sp, -24
	li	$t0, -8
	and	$a1, $a1, $t0
	addiu	$a1, $a1, -24
	sw	$a0, 16($a1)
	sw	$a3, 20($a1)
	lw	$t0, 24+16($sp)
	lw	$t1, 24+20($sp)
	lw	$t2, 24+24($sp)
	sw	$t2, 16($sp)
	move	$a0, $a2
	move	$a2, $t0
	move	$a3, $t1
	addiu	$v0, $zero, __NR_clone
	syscall
	bnez	$a3, 2f
	nop
	beqz	$v0, 1f
	nop
	jr	$ra
	addiu	$sp, $sp, 24
1:	/* The child, on the new stack. */
	lw	$t9, 16($sp)
	lw	$a0, 20($sp)
	move	$fp, $zero
	jalr	$t9
	nop
	move	$a0, $v0
	addiu	$v0, $zero, __NR_exit
	syscall
	break	0
2:	addiu	$sp, $sp, 24
	j	__syscall_error
	move	$a0, $v0
	.size	clone, . - clone
