#include <sys/syscall.h>

/*
 * The pipe call answers with both descriptors in v0 and v1, so it cannot be
 * a generated stub.  The array pointer waits in the caller's argument area
 * across the call, since the kernel may clobber a0.
 */
	.set	noreorder
	.section .text.pipe,"ax",@progbits
	.weak	pipe
	.type	pipe, @function
pipe:
	sw	$a0, 0($sp)
	addiu	$v0, $zero, __NR_pipe
	syscall
	bnez	$a3, 1f
	lw	$t0, 0($sp)
	sw	$v0, 0($t0)
	sw	$v1, 4($t0)
	jr	$ra
	move	$v0, $zero
1:	j	__syscall_error
	move	$a0, $v0
	.size	pipe, . - pipe
