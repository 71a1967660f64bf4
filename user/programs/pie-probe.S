/*
 * A position-independent program with no relocations: it finds its own ELF
 * header through AT_PHDR and exits 0 when the loader placed it at the fixed
 * base of such programs and AT_ENTRY is its header's entry plus that base;
 * 1 otherwise.  The base is 0x55555554 page-aligned down (0x55555000) and
 * then, because the program is a file mapping and this board's data cache
 * aliases over 8 KiB, coloured up to the next 8 KiB: 0x55556000.
 */
	.set	noreorder
	.text
	.globl	__start
	.type	__start, @function
__start:
	lw	$t0, 0($sp)		/* argc */
	addiu	$t1, $sp, 4
	sll	$t2, $t0, 2
	addu	$t1, $t1, $t2
	addiu	$t1, $t1, 4		/* envp */
1:	lw	$t2, 0($t1)
	bnez	$t2, 1b
	 addiu	$t1, $t1, 4		/* past envp's zero: the auxiliary vector */
	move	$t3, $zero		/* AT_PHDR */
	move	$t4, $zero		/* AT_ENTRY */
2:	lw	$t2, 0($t1)
	beqz	$t2, 4f
	 lw	$t5, 4($t1)
	li	$t6, 3
	bne	$t2, $t6, 3f
	 nop
	move	$t3, $t5
3:	li	$t6, 9
	bne	$t2, $t6, 2b
	 addiu	$t1, $t1, 8
	b	2b
	 move	$t4, $t5
4:	li	$a0, 1
	beqz	$t3, 5f
	 nop
	addiu	$t3, $t3, -52		/* the ELF header: the program headers follow it */
	li	$t6, 0x55556000
	bne	$t3, $t6, 5f
	 nop
	lw	$t7, 24($t3)		/* e_entry */
	addu	$t7, $t7, $t3
	bne	$t7, $t4, 5f
	 nop
	move	$a0, $zero
5:	li	$v0, 4246		/* exit_group */
	syscall
	break	0
	.size	__start, . - __start
