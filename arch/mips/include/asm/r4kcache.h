#pragma once
// Cache instructions of the primary caches, by line and unrolled over whole
// pages and ways.  This core's lines are 64 bytes.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/barrier.h>

#define Index_Invalidate_I 0x00
#define Index_Writeback_Inv_D 0x01
#define Index_Store_Tag_I 0x08
#define Index_Store_Tag_D 0x09
#define Create_Dirty_Excl_D 0x0d
#define Create_Dirty_Excl_SD 0x0f
#define Hit_Invalidate_I 0x10
#define Hit_Invalidate_D 0x11
#define Hit_Writeback_Inv_D 0x15
#define Hit_Writeback_Inv_SD 0x17

// Index operations address a kernel-segment address: bits 6 and up pick
// the set, the way bit and up the way.
#define INDEX_BASE 0x80000000ul

#define cache_op(op, addr) \
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache\t%0, 0(%1)\n\t.set pop" ::"i"(op), "r"(addr) : "memory")

// On a user address: a fault on an unmapped page skips the line.
#define protected_cache_op(op, addr)                                    \
    __asm__ __volatile__(".set push\n\t.set noreorder\n"               \
                         "1:\tcache\t%0, 0(%1)\n"                       \
                         "2:\n\t"                                       \
                         ".section __ex_table, \"a\"\n\t"               \
                         ".word\t1b, 2b\n\t"                            \
                         ".previous\n\t"                                \
                         ".set pop" ::"i"(op), "r"(addr) : "memory")

// 32 cache instructions, 64 bytes apart.
#define cache64_unroll32(base, op)                                                            \
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"                                    \
                         ".irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\t" \
                         "cache\t%1, (\\n * 64)(%0)\n\t"                                     \
                         ".endr\n\t"                                                           \
                         ".set pop" ::"r"(base), "i"(op) : "memory")
