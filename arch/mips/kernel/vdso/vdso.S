/*
 * The vDSO code page.  It reads the time-keeping data page that is mapped
 * 4096 bytes below it, and carries the signal-return trampolines at fixed
 * offsets (the frame code points ra at them).  Position-independent without
 * a GOT: the page is found from the program counter.
 */

#define VD_XTIME_SEC 0
#define VD_XTIME_NSEC 8
#define VD_WTM_SEC 16
#define VD_WTM_NSEC 20
#define VD_SEQ 24
#define VD_SHIFT 28
#define VD_MODE 32

    .set    noreorder
    .set    nomacro
    .abicalls
    .option pic2

    .section .note.Karvo, "a", @note
    .balign 4
    .word   6           /* owner "Karvo" and its terminator */
    .word   4
    .word   0
    .asciz  "Karvo"
    .balign 4
    .word   0x00040a06  /* the kernel version code, release 4.10.6 */

    .text
    .globl  __vdso_clock_gettime
    .type   __vdso_clock_gettime, @function
    .balign 8
/* int __vdso_clock_gettime(clockid_t a0, struct timespec *a1) */
__vdso_clock_gettime:
    move    $13, $31            /* t5 = caller's ra */
    bal     1f
     nop
1:  move    $8, $31             /* t0 = this page's address */
    move    $31, $13
    lui     $9, 0xffff
    ori     $9, $9, 0xf000
    and     $8, $8, $9
    addiu   $8, $8, -4096       /* t0 = the data page */

    addiu   $9, $4, -5
    beqz    $9, coarse
     addiu  $9, $4, -6
    beqz    $9, coarse
     sltiu  $9, $4, 2
    beqz    $9, enosys
     nop

    /* real time and monotonic: only with a counter user mode may read */
2:  lw      $10, VD_SEQ($8)     /* t2 = sequence */
    andi    $9, $10, 1
    bnez    $9, 2b
     nop
    sync
    lbu     $9, VD_MODE($8)
    beqz    $9, enosys
     nop
    lw      $11, VD_XTIME_SEC($8)   /* t3 = seconds */
    move    $12, $0                 /* t4 = nanoseconds: no counter reader here */
    beqz    $4, 3f
     nop
    lw      $14, VD_WTM_SEC($8)
    lw      $15, VD_WTM_NSEC($8)
    addu    $11, $11, $14
    addu    $12, $12, $15
3:  sync
    lw      $9, VD_SEQ($8)
    bne     $9, $10, 2b
     nop
    b       store
     nop

coarse:
4:  lw      $10, VD_SEQ($8)
    andi    $9, $10, 1
    bnez    $9, 4b
     nop
    sync
    lw      $11, VD_XTIME_SEC($8)
    lw      $12, VD_XTIME_NSEC($8)      /* low word */
    lw      $14, VD_XTIME_NSEC + 4($8)  /* high word */
    lw      $15, VD_SHIFT($8)
    srlv    $12, $12, $15
    subu    $9, $0, $15                 /* 32 - shift, modulo 32 */
    beqz    $15, 5f
     sllv   $14, $14, $9
    or      $12, $12, $14
5:  addiu   $9, $4, -6
    bnez    $9, 6f
     nop
    lw      $14, VD_WTM_SEC($8)
    lw      $15, VD_WTM_NSEC($8)
    addu    $11, $11, $14
    addu    $12, $12, $15
6:  sync
    lw      $9, VD_SEQ($8)
    bne     $9, $10, 4b
     nop

store:
    lui     $9, 0x3b9a              /* NSEC_PER_SEC */
    ori     $9, $9, 0xca00
    sltu    $10, $12, $9
    bnez    $10, 7f
     nop
    subu    $12, $12, $9
    addiu   $11, $11, 1
7:  sw      $11, 0($5)
    sw      $12, 4($5)
    jr      $31
     move   $2, $0

/* What the page cannot answer the system call does: a C library takes an
 * error from here as the clock's own and would not ask the kernel itself.
 * a0 and a1 are still the caller's. */
enosys:
    addiu   $2, $0, 4263        /* clock_gettime */
    syscall
    beqz    $7, 8f
     nop
    subu    $2, $0, $2          /* -errno */
8:  jr      $31
     nop
    .size   __vdso_clock_gettime, . - __vdso_clock_gettime

/* The trampolines: the frame code enters them with ra, never by a call. */
    .section .text.sigreturn, "ax", @progbits
    .globl  __vdso_rt_sigreturn
    .type   __vdso_rt_sigreturn, @function
__vdso_rt_sigreturn:
    addiu   $2, $0, 4193
    syscall
    .size   __vdso_rt_sigreturn, . - __vdso_rt_sigreturn
    .globl  __vdso_sigreturn
    .type   __vdso_sigreturn, @function
__vdso_sigreturn:
    addiu   $2, $0, 4119
    syscall
    .size   __vdso_sigreturn, . - __vdso_sigreturn
