/*
 * Program entry.  The kernel leaves sp at argc, with argv, envp and the
 * auxiliary vector above it, and v0 either 0 or a function that the program
 * must run at exit.  No frame lies above this one: ra and fp are cleared so
 * that backtraces stop here.
 */
	.set	noreorder
	.section .text.start,"ax",@progbits
	.globl	_start
	.type	_start, @function
_start:
	move	$a0, $sp
	move	$a1, $v0
	move	$fp, $zero
	move	$ra, $zero
	li	$t0, -16
	and	$sp, $sp, $t0
	/* o32: a callee may store a0-a3 in the 16 bytes above its sp. */
	addiu	$sp, $sp, -16
	jal	__libc_start
	nop
	/* __libc_start does not return; trap if it ever does. */
	break	0
	.size	_start, . - _start
