#pragma once
// 64-bit division on a processor that divides only 32 by 32 bits.
//
// The u64-by-u32 forms are the cheap ones and what most code wants; the
// u64-by-u64 forms estimate with a shifted divisor and correct once.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS

// *n /= base; returns the remainder.  base must not be 0.
u32 __div64_32(u64 *n, u32 base);

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);

__END_DECLS

// Divides the u64 lvalue n by the u32 base in place and evaluates to the remainder.
#define do_div(n, base)                                                      \
    ({                                                                       \
        static_assert(sizeof(n) == 8, "do_div() needs a 64-bit lvalue");     \
        u32 __base = (base);                                                 \
        u32 __rem;                                                           \
        if (likely(((n) >> 32) == 0)) {                                      \
            __rem = (u32)(n) % __base;                                       \
            (n) = (u32)(n) / __base;                                         \
        } else {                                                             \
            __rem = __div64_32((u64 *)&(n), __base);                         \
        }                                                                    \
        __rem;                                                               \
    })

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    *remainder = do_div(dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    u32 rem;
    return div_u64_rem(dividend, divisor, &rem);
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 rem;
    return div_s64_rem(dividend, divisor, &rem);
}

static inline u64 mul_u32_u32(u32 a, u32 b)
{
    return (u64)a * b;
}

// (a * mul) >> shift without losing the high bits of the 96-bit product.
static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
    u32 ah = (u32)(a >> 32), al = (u32)a;
    u64 ret = mul_u32_u32(al, mul) >> shift;
    if (ah)
        ret += mul_u32_u32(ah, mul) << (32 - shift);
    return ret;
}

#define DIV64_U64_ROUND_UP(ll, d) \
    ({ u64 __d = (d); div64_u64((ll) + __d - 1, __d); })

#define DIV_ROUND_UP_ULL(ll, d) \
    ({ u64 __n = (u64)(ll) + (d) - 1; do_div(__n, (d)); __n; })
#define DIV_ROUND_UP_SECTOR_T(ll, d) DIV_ROUND_UP_ULL(ll, d)

// Rounds to the nearest: the u64 dividend by a u32 divisor.
#define DIV_ROUND_CLOSEST_ULL(ll, d) \
    ({ u32 __d = (d); u64 __n = (u64)(ll) + __d / 2; do_div(__n, __d); __n; })
