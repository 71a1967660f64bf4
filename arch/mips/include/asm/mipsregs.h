#pragma once
// CP0 register access and the Status bits the kernel core relies on.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000

#define __read_32bit_c0_register(reg, sel)                               \
    ({                                                                   \
        unsigned int __res;                                              \
        __asm__ __volatile__("mfc0\t%0, $" #reg ", " #sel : "=r"(__res)); \
        __res;                                                           \
    })

#define __write_32bit_c0_register(reg, sel, value) \
    __asm__ __volatile__("mtc0\t%z0, $" #reg ", " #sel : : "Jr"((unsigned int)(value)) : "memory")

#define read_c0_status() __read_32bit_c0_register(12, 0)
#define write_c0_status(val) __write_32bit_c0_register(12, 0, val)
#define read_c0_cause() __read_32bit_c0_register(13, 0)
#define read_c0_prid() __read_32bit_c0_register(15, 0)
#define read_c0_context() __read_32bit_c0_register(4, 0)
