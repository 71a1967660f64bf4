// 64-bit division built from the processor's 32-by-32 divide.  Nothing here
// may use a 64-bit `/` or `%`: those compile to the helpers that call back in.
#include <karvo/bitops.h>
#include <karvo/kernel.h>
#include <karvo/math64.h>

extern "C" u32 __div64_32(u64 *n, u32 base)
{
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = (u32)(rem >> 32);

    // Divide the high word first so the shift-and-subtract below only has to
    // produce the low 32 bits of the quotient.
    if (high >= base) {
        high /= base;
        res = (u64)high << 32;
        rem -= (u64)(high * base) << 32;
    }

    while ((s64)b > 0 && b < rem) {
        b = b + b;
        d = d + d;
    }

    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);

    *n = res;
    return (u32)rem;
}

extern "C" u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 ret = 0;

    while (dividend >= divisor) {
        // Keeps the compiler from turning the loop back into a division.
        __asm__("" : "+r"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}

extern "C" s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
    // Work on magnitudes; negating in unsigned arithmetic keeps S64_MIN and
    // S32_MIN well defined.
    u32 udivisor = divisor < 0 ? 0u - (u32)divisor : (u32)divisor;
    u64 udividend = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
    u32 rem;
    u64 q = div_u64_rem(udividend, udivisor, &rem);

    *remainder = dividend < 0 ? -(s32)rem : (s32)rem;
    if ((dividend < 0) != (divisor < 0))
        q = 0 - q;
    return (s64)q;
}

extern "C" u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    u32 high = (u32)(divisor >> 32);
    u64 quot;

    if (high == 0) {
        u32 rem32;
        quot = div_u64_rem(dividend, (u32)divisor, &rem32);
        *remainder = rem32;
        return quot;
    }

    // Shift both so the divisor fits 32 bits; the estimate is then at most one
    // too large, so lowering it by one leaves a single upward correction.
    int n = 1 + fls(high);
    quot = div_u64(dividend >> n, (u32)(divisor >> n));
    if (quot != 0)
        quot--;
    u64 rem = dividend - quot * divisor;
    if (rem >= divisor) {
        quot++;
        rem -= divisor;
    }
    *remainder = rem;
    return quot;
}

extern "C" u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}

extern "C" s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 a = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
    u64 b = divisor < 0 ? 0 - (u64)divisor : (u64)divisor;
    u64 q = div64_u64(a, b);

    // S64_MIN / -1 has no s64 answer: it wraps to S64_MIN instead of trapping.
    return (s64)(((dividend < 0) != (divisor < 0)) ? 0 - q : q);
}
