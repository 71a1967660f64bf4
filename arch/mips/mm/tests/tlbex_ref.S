/*
 * The TLB handlers of this core as the generator must write them: SMP with
 * Context holding the CPU number, read and execute inhibit without separate
 * exception codes, no KScratch register, no walker.  Assembled here so the
 * generated words can be compared with the assembler's.
 */
    .set    noreorder
    .set    noat
    .section .rodata.tlbex_ref, "a"

    .globl  ref_refill_begin, ref_refill_end
ref_refill_begin:
    mfc0    $27, $4
    lui     $26, %hi(pgd_current)
    srl     $27, $27, 23
    addu    $27, $27, $26
    mfc0    $26, $8
    lw      $27, %lo(pgd_current)($27)
    srl     $26, $26, 22
    sll     $26, $26, 2
    addu    $27, $27, $26
    mfc0    $26, $4
    lw      $27, 0($27)
    srl     $26, $26, 1
    andi    $26, $26, 0xff8
    addu    $27, $27, $26
    lw      $26, 0($27)
    lw      $27, 4($27)
    srl     $26, $26, 4
    rotr    $26, $26, 2
    mtc0    $26, $2
    srl     $27, $27, 4
    rotr    $27, $27, 2
    mtc0    $27, $3
    tlbwr
    eret
ref_refill_end:

    .globl  ref_setup_pgd_begin, ref_setup_pgd_end
ref_setup_pgd_begin:
    mfc0    $5, $4
    srl     $5, $5, 23
    lui     $6, %hi(pgd_current)
    addu    $6, $6, $5
    sw      $4, %lo(pgd_current)($6)
    jr      $31
    nop
ref_setup_pgd_end:

/* Registers 1 and 2 into this CPU's slot, the faulting entry loaded linked. */
    .macro head
    mfc0    $26, $4
    srl     $26, $26, 25
    sll     $26, $26, 6
    lui     $27, %hi(handler_reg_save)
    addiu   $27, $27, %lo(handler_reg_save)
    addu    $26, $26, $27
    sw      $1, 0($26)
    sw      $2, 4($26)
    mfc0    $1, $4
    lui     $27, %hi(pgd_current)
    srl     $1, $1, 23
    addu    $1, $1, $27
    mfc0    $27, $8
    lw      $1, %lo(pgd_current)($1)
    srl     $27, $27, 22
    sll     $27, $27, 2
    addu    $1, $1, $27
    mfc0    $27, $8
    lw      $1, 0($1)
    srl     $27, $27, 10
    andi    $27, $27, 0xffc
    addu    $1, $1, $27
9:  ll      $27, 0($1)
    tlbp
    .endm

    .macro update bits
    ori     $27, $27, \bits
    sc      $27, 0($1)
    beqz    $27, 9b
    nop
    .endm

    .macro tail slow
    ori     $1, $1, 4
    xori    $1, $1, 4
    lw      $27, 0($1)
    lw      $1, 4($1)
    srl     $27, $27, 4
    rotr    $27, $27, 2
    mtc0    $27, $2
    srl     $1, $1, 4
    rotr    $1, $1, 2
    mtc0    $1, $3
    tlbwi
    lw      $1, 0($26)
    lw      $2, 4($26)
    eret
8:  lw      $1, 0($26)
    lw      $2, 4($26)
    j       \slow
    nop
    .endm

    .globl  ref_tlbl_begin, ref_tlbl_end
ref_tlbl_begin:
    head
    andi    $2, $27, 1
    beqz    $2, 8f
    andi    $2, $27, 0x80
    beqz    $2, 2f
    nop
    tlbr
    ehb
    andi    $2, $1, 4
    beqz    $2, 1f
    mfc0    $2, $2
    mfc0    $2, $3
1:  andi    $2, $2, 2
    bnez    $2, 8f
    nop
2:  update  0x84
    tail    tlb_do_page_fault_0
ref_tlbl_end:

    .globl  ref_tlbs_begin, ref_tlbs_end
ref_tlbs_begin:
    head
    andi    $2, $27, 3
    xori    $2, $2, 3
    bnez    $2, 8f
    nop
    update  0x18c
    tail    tlb_do_page_fault_1
ref_tlbs_end:

    .globl  ref_tlbm_begin, ref_tlbm_end
ref_tlbm_begin:
    head
    srl     $2, $27, 1
    andi    $2, $2, 1
    beqz    $2, 8f
    update  0x18c
    tail    tlb_do_page_fault_1
ref_tlbm_end:
