/*
 * clear_page and copy_page as the generator writes them for this core
 * (prefetch, 4-byte words, 64-byte lines, half loops of 32 bytes).
 */
    .set    noreorder
    .set    noat
    .section .rodata.page_ref, "a"

    .globl  ref_clear_page_begin, ref_clear_page_end
ref_clear_page_begin:
    ori     $6, $4, 0xf80
    pref    30, 0($4)
    pref    30, 64($4)
1:  pref    30, 128($4)
    .irp    off, 0,4,8,12,16,20,24,28
    sw      $0, \off($4)
    .endr
    addiu   $4, $4, 64
    .irp    off, -32,-28,-24,-20,-16,-12,-8
    sw      $0, \off($4)
    .endr
    bne     $4, $6, 1b
    sw      $0, -4($4)
    addiu   $6, $4, 128
2:  .irp    off, 0,4,8,12,16,20,24,28
    sw      $0, \off($4)
    .endr
    addiu   $4, $4, 64
    .irp    off, -32,-28,-24,-20,-16,-12,-8
    sw      $0, \off($4)
    .endr
    bne     $4, $6, 2b
    sw      $0, -4($4)
    jr      $31
    nop
ref_clear_page_end:

/* Four words from off of the source and to off of the destination. */
    .macro group off, lpref=0, spref=0
    .if \lpref
    pref    4, (256 + \off)($5)
    .endif
    lw      $8, (\off)($5)
    lw      $9, (\off + 4)($5)
    lw      $10, (\off + 8)($5)
    lw      $11, (\off + 12)($5)
    .if \spref
    pref    30, (128 + \off)($4)
    .endif
    sw      $8, (\off)($4)
    sw      $9, (\off + 4)($4)
    sw      $10, (\off + 8)($4)
    sw      $11, (\off + 12)($4)
    .endm

/* The last group: the loop branch before the last store. */
    .macro last label
    lw      $8, -16($5)
    lw      $9, -12($5)
    lw      $10, -8($5)
    lw      $11, -4($5)
    sw      $8, -16($4)
    sw      $9, -12($4)
    sw      $10, -8($4)
    bne     $6, $4, \label
    sw      $11, -4($4)
    .endm

    .macro loop label, lpref, spref
\label:
    group   0, \lpref, \spref
    group   16
    addiu   $5, $5, 64
    addiu   $4, $4, 64
    group   -32
    last    \label\()b
    .endm

    .globl  ref_copy_page_begin, ref_copy_page_end
ref_copy_page_begin:
    ori     $6, $4, 0xf00
    pref    4, 0($5)
    pref    4, 64($5)
    pref    4, 128($5)
    pref    4, 192($5)
    pref    30, 0($4)
    pref    30, 64($4)
    loop    1, 1, 1
    addiu   $6, $4, 128
    loop    2, 0, 1
    addiu   $6, $4, 128
    loop    3, 0, 0
    jr      $31
    nop
ref_copy_page_end:
