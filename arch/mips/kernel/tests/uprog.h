/*
 * User programs of the exception tests.  Each runs at TFIX_UCODE with only
 * PC-relative branches, and ends with the exit call (its code in a0) unless
 * the point is that it never gets there.
 */
#include <asm/regdef.h>

#define UPROG(name)                 \
    .globl name##_begin, name##_end; \
    .align 2;                       \
name##_begin:

#define UPROG_END(name)             \
name##_end:

/* exit(code) */
#define UEXIT(code)                 \
    li      a0, code;               \
    li      v0, 4001;               \
    syscall

/* t0 = the user data page */
#define UDATA_T0                    \
    lui     t0, 0x0040;             \
    ori     t0, t0, 0x1000
