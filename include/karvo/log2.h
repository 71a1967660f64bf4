#pragma once
// Base-2 logarithms and power-of-two rounding of unsigned integers.
#include <karvo/types.h>

static constexpr inline bool is_power_of_2(unsigned long n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

// Undefined for 0.
static constexpr inline int ilog2(unsigned long n)
{
    return (int)(sizeof(unsigned long) * 8 - 1) - __builtin_clzl(n);
}

// The power of two at or above n; 1 for 0.  n above 2^31 has none.
static constexpr inline unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1UL : 1UL << (ilog2(n - 1) + 1);
}

// The power of two at or below n; undefined for 0.
static constexpr inline unsigned long rounddown_pow_of_two(unsigned long n)
{
    return 1UL << ilog2(n);
}

static constexpr inline int order_base_2(unsigned long n)
{
    return n > 1 ? ilog2(n - 1) + 1 : 0;
}
