#pragma once
// Multiplicative hashing by the golden ratio: the top bits of the product
// are well mixed, so a table of 2^bits buckets takes the top `bits` bits.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define GOLDEN_RATIO_32 0x61C88647u
#define GOLDEN_RATIO_64 0x61C8864680B583EBull

static inline u32 __hash_32(u32 val)
{
    return val * GOLDEN_RATIO_32;
}

// bits from 1 to 32.
static inline u32 hash_32(u32 val, unsigned int bits)
{
    return __hash_32(val) >> (32 - bits);
}

// A 64-bit multiply costs several on this processor: fold to 32 bits first.
static inline u32 hash_64(u64 val, unsigned int bits)
{
    return hash_32((u32)val ^ __hash_32((u32)(val >> 32)), bits);
}

static inline u32 hash_long(unsigned long val, unsigned int bits)
{
    return hash_32((u32)val, bits);
}

static inline u32 hash_ptr(const void *ptr, unsigned int bits)
{
    return hash_long((unsigned long)ptr, bits);
}

static inline u32 hash32_ptr(const void *ptr)
{
    return (u32)(unsigned long)ptr;
}
