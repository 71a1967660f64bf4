// Reciprocals for division by an invariant divisor.
#include <karvo/bitops.h>
#include <karvo/kernel.h>
#include <karvo/math64.h>
#include <karvo/reciprocal_div.h>

extern "C" struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    // 2^l >= d; the multiplier holds the part of 2^(32+l)/d above 2^32.
    int l = fls(d - 1);
    u64 m = (1ULL << 32) * ((1ULL << l) - d);

    do_div(m, d);
    ++m;
    R.m = (u32)m;
    R.pre_shift = (u8)min(l, 1);
    R.post_shift = (u8)max(l - 1, 0);
    return R;
}
