/*
 * Every register of an interrupted context comes back from a signal
 * handler: regs_survive_signal loads a pattern into the general registers
 * (all but zero, at, k0, k1, sp and ra) and into hi and lo, then spins on
 * regs_flag, which only the handler sets.  regs_clobber_handler is that
 * handler: it overwrites all of them before it returns through the
 * trampoline.  The result is 0, or the number of the first register that
 * came back wrong (32 for hi, 33 for lo).
 */
	.set	noreorder
	.set	noat
	.data
	.globl	regs_flag
	.align	2
regs_flag:
	.word	0

	.text
	.globl	regs_survive_signal
	.type	regs_survive_signal, @function
regs_survive_signal:
	addiu	$sp, $sp, -48
	sw	$ra, 44($sp)
	sw	$fp, 40($sp)
	sw	$s7, 36($sp)
	sw	$s6, 32($sp)
	sw	$s5, 28($sp)
	sw	$s4, 24($sp)
	sw	$s3, 20($sp)
	sw	$s2, 16($sp)
	sw	$s1, 12($sp)
	sw	$s0, 8($sp)
	sw	$gp, 4($sp)
	lui	$at, 0x7a11
	ori	$at, $at, 0x0032
	mthi	$at
	lui	$at, 0x7a11
	ori	$at, $at, 0x0033
	mtlo	$at
	lui	$2, 0x5a02
	ori	$2, $2, 0xa702
	lui	$3, 0x5a03
	ori	$3, $3, 0xa603
	lui	$4, 0x5a04
	ori	$4, $4, 0xa104
	lui	$5, 0x5a05
	ori	$5, $5, 0xa005
	lui	$6, 0x5a06
	ori	$6, $6, 0xa306
	lui	$7, 0x5a07
	ori	$7, $7, 0xa207
	lui	$8, 0x5a08
	ori	$8, $8, 0xad08
	lui	$9, 0x5a09
	ori	$9, $9, 0xac09
	lui	$10, 0x5a0a
	ori	$10, $10, 0xaf0a
	lui	$11, 0x5a0b
	ori	$11, $11, 0xae0b
	lui	$12, 0x5a0c
	ori	$12, $12, 0xa90c
	lui	$13, 0x5a0d
	ori	$13, $13, 0xa80d
	lui	$14, 0x5a0e
	ori	$14, $14, 0xab0e
	lui	$15, 0x5a0f
	ori	$15, $15, 0xaa0f
	lui	$16, 0x5a10
	ori	$16, $16, 0xb510
	lui	$17, 0x5a11
	ori	$17, $17, 0xb411
	lui	$18, 0x5a12
	ori	$18, $18, 0xb712
	lui	$19, 0x5a13
	ori	$19, $19, 0xb613
	lui	$20, 0x5a14
	ori	$20, $20, 0xb114
	lui	$21, 0x5a15
	ori	$21, $21, 0xb015
	lui	$22, 0x5a16
	ori	$22, $22, 0xb316
	lui	$23, 0x5a17
	ori	$23, $23, 0xb217
	lui	$24, 0x5a18
	ori	$24, $24, 0xbd18
	lui	$25, 0x5a19
	ori	$25, $25, 0xbc19
	lui	$28, 0x5a1c
	ori	$28, $28, 0xb91c
	lui	$30, 0x5a1e
	ori	$30, $30, 0xbb1e
1:	lui	$at, %hi(regs_flag)
	lw	$at, %lo(regs_flag)($at)
	beqz	$at, 1b
	nop
	lui	$at, 0x5a02
	ori	$at, $at, 0xa702
	bne	$at, $2, 2f
	ori	$v0, $zero, 2
	lui	$at, 0x5a03
	ori	$at, $at, 0xa603
	bne	$at, $3, 2f
	ori	$v0, $zero, 3
	lui	$at, 0x5a04
	ori	$at, $at, 0xa104
	bne	$at, $4, 2f
	ori	$v0, $zero, 4
	lui	$at, 0x5a05
	ori	$at, $at, 0xa005
	bne	$at, $5, 2f
	ori	$v0, $zero, 5
	lui	$at, 0x5a06
	ori	$at, $at, 0xa306
	bne	$at, $6, 2f
	ori	$v0, $zero, 6
	lui	$at, 0x5a07
	ori	$at, $at, 0xa207
	bne	$at, $7, 2f
	ori	$v0, $zero, 7
	lui	$at, 0x5a08
	ori	$at, $at, 0xad08
	bne	$at, $8, 2f
	ori	$v0, $zero, 8
	lui	$at, 0x5a09
	ori	$at, $at, 0xac09
	bne	$at, $9, 2f
	ori	$v0, $zero, 9
	lui	$at, 0x5a0a
	ori	$at, $at, 0xaf0a
	bne	$at, $10, 2f
	ori	$v0, $zero, 10
	lui	$at, 0x5a0b
	ori	$at, $at, 0xae0b
	bne	$at, $11, 2f
	ori	$v0, $zero, 11
	lui	$at, 0x5a0c
	ori	$at, $at, 0xa90c
	bne	$at, $12, 2f
	ori	$v0, $zero, 12
	lui	$at, 0x5a0d
	ori	$at, $at, 0xa80d
	bne	$at, $13, 2f
	ori	$v0, $zero, 13
	lui	$at, 0x5a0e
	ori	$at, $at, 0xab0e
	bne	$at, $14, 2f
	ori	$v0, $zero, 14
	lui	$at, 0x5a0f
	ori	$at, $at, 0xaa0f
	bne	$at, $15, 2f
	ori	$v0, $zero, 15
	lui	$at, 0x5a10
	ori	$at, $at, 0xb510
	bne	$at, $16, 2f
	ori	$v0, $zero, 16
	lui	$at, 0x5a11
	ori	$at, $at, 0xb411
	bne	$at, $17, 2f
	ori	$v0, $zero, 17
	lui	$at, 0x5a12
	ori	$at, $at, 0xb712
	bne	$at, $18, 2f
	ori	$v0, $zero, 18
	lui	$at, 0x5a13
	ori	$at, $at, 0xb613
	bne	$at, $19, 2f
	ori	$v0, $zero, 19
	lui	$at, 0x5a14
	ori	$at, $at, 0xb114
	bne	$at, $20, 2f
	ori	$v0, $zero, 20
	lui	$at, 0x5a15
	ori	$at, $at, 0xb015
	bne	$at, $21, 2f
	ori	$v0, $zero, 21
	lui	$at, 0x5a16
	ori	$at, $at, 0xb316
	bne	$at, $22, 2f
	ori	$v0, $zero, 22
	lui	$at, 0x5a17
	ori	$at, $at, 0xb217
	bne	$at, $23, 2f
	ori	$v0, $zero, 23
	lui	$at, 0x5a18
	ori	$at, $at, 0xbd18
	bne	$at, $24, 2f
	ori	$v0, $zero, 24
	lui	$at, 0x5a19
	ori	$at, $at, 0xbc19
	bne	$at, $25, 2f
	ori	$v0, $zero, 25
	lui	$at, 0x5a1c
	ori	$at, $at, 0xb91c
	bne	$at, $28, 2f
	ori	$v0, $zero, 28
	lui	$at, 0x5a1e
	ori	$at, $at, 0xbb1e
	bne	$at, $30, 2f
	ori	$v0, $zero, 30
	mfhi	$v0
	lui	$at, 0x7a11
	ori	$at, $at, 0x0032
	bne	$at, $v0, 2f
	ori	$v0, $zero, 32
	mflo	$v0
	lui	$at, 0x7a11
	ori	$at, $at, 0x0033
	bne	$at, $v0, 2f
	ori	$v0, $zero, 33
	move	$v0, $zero
2:	lw	$gp, 4($sp)
	lw	$s0, 8($sp)
	lw	$s1, 12($sp)
	lw	$s2, 16($sp)
	lw	$s3, 20($sp)
	lw	$s4, 24($sp)
	lw	$s5, 28($sp)
	lw	$s6, 32($sp)
	lw	$s7, 36($sp)
	lw	$fp, 40($sp)
	lw	$ra, 44($sp)
	jr	$ra
	addiu	$sp, $sp, 48
	.size	regs_survive_signal, . - regs_survive_signal

	.globl	regs_clobber_handler
	.type	regs_clobber_handler, @function
regs_clobber_handler:
	lui	$2, 0xdead
	ori	$2, $2, 0x0002
	lui	$3, 0xdead
	ori	$3, $3, 0x0003
	lui	$4, 0xdead
	ori	$4, $4, 0x0004
	lui	$5, 0xdead
	ori	$5, $5, 0x0005
	lui	$6, 0xdead
	ori	$6, $6, 0x0006
	lui	$7, 0xdead
	ori	$7, $7, 0x0007
	lui	$8, 0xdead
	ori	$8, $8, 0x0008
	lui	$9, 0xdead
	ori	$9, $9, 0x0009
	lui	$10, 0xdead
	ori	$10, $10, 0x000a
	lui	$11, 0xdead
	ori	$11, $11, 0x000b
	lui	$12, 0xdead
	ori	$12, $12, 0x000c
	lui	$13, 0xdead
	ori	$13, $13, 0x000d
	lui	$14, 0xdead
	ori	$14, $14, 0x000e
	lui	$15, 0xdead
	ori	$15, $15, 0x000f
	lui	$16, 0xdead
	ori	$16, $16, 0x0010
	lui	$17, 0xdead
	ori	$17, $17, 0x0011
	lui	$18, 0xdead
	ori	$18, $18, 0x0012
	lui	$19, 0xdead
	ori	$19, $19, 0x0013
	lui	$20, 0xdead
	ori	$20, $20, 0x0014
	lui	$21, 0xdead
	ori	$21, $21, 0x0015
	lui	$22, 0xdead
	ori	$22, $22, 0x0016
	lui	$23, 0xdead
	ori	$23, $23, 0x0017
	lui	$24, 0xdead
	ori	$24, $24, 0x0018
	lui	$25, 0xdead
	ori	$25, $25, 0x0019
	lui	$28, 0xdead
	ori	$28, $28, 0x001c
	lui	$30, 0xdead
	ori	$30, $30, 0x001e
	lui	$1, 0xdead
	ori	$1, $1, 0x0001
	mthi	$1
	mtlo	$2
	ori	$8, $zero, 1
	lui	$9, %hi(regs_flag)
	jr	$ra
	sw	$8, %lo(regs_flag)($9)
	.size	regs_clobber_handler, . - regs_clobber_handler
