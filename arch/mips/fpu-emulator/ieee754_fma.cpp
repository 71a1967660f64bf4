// Fused multiply-add (MADDF, MSUBF): z + x * y, or z - x * y, rounded once.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// Working position of the leading bit of both addends.  The exact product
// takes at most 106 bits, so an addend shifted right far enough to lose bits
// cancels at most one bit of the other and the sticky bit stays far below
// the rounding position.
constexpr int lead = 125;

template <class F> u128 wide(typename F::bits m)
{
    return u128_shl({0, (u64)m}, lead - F::fbits);
}

template <class F>
typename F::bits fused(u32 *csr, typename F::bits zp, typename F::bits xp, typename F::bits yp, bool negate)
{
    unpacked<F> x = unpack<F>(csr, xp), y = unpack<F>(csr, yp), z = unpack<F>(csr, zp);
    flush_denorm<F>(csr, x);
    flush_denorm<F>(csr, y);
    flush_denorm<F>(csr, z);
    clear_cause(csr);

    if (z.c == IEEE754_CL_SNAN)
        return F::nanxcpt(csr, z.packed);
    if (is_nan_class(x.c) || is_nan_class(y.c))
        return propagate_nan<F>(csr, x, y);
    if (z.c == IEEE754_CL_QNAN)
        return z.packed;

    int ps = x.s ^ y.s ^ negate;
    bool xz = x.c == IEEE754_CL_ZERO, yz = y.c == IEEE754_CL_ZERO;
    bool xi = x.c == IEEE754_CL_INF, yi = y.c == IEEE754_CL_INF;
    bool zi = z.c == IEEE754_CL_INF;
    if ((xz && yi) || (xi && yz))
        return invalid_nan<F>(csr);
    if (xi || yi) {
        if (zi && z.s != ps)
            return invalid_nan<F>(csr);
        return signed_inf<F>(ps);
    }
    if (xz || yz) {
        // An exact zero product: z unless the sum is of two zeros of
        // opposite signs, which is +0 (-0 toward -infinity) like any
        // exact cancellation.
        if (z.c == IEEE754_CL_ZERO && z.s != ps)
            return cancel_zero<F>(csr);
        return z.packed;
    }
    if (zi)
        return z.packed;

    normalise_denorm<F>(x);
    normalise_denorm<F>(y);
    normalise_denorm<F>(z);

    // The product exactly, leading bit at `lead`.
    u128 p = mul_64x64(x.m, y.m);
    int pe = x.e + y.e;
    int top = u128_top_bit(p);
    pe += top - 2 * F::fbits;
    p = u128_shl(p, lead - top);

    if (z.c == IEEE754_CL_ZERO)
        return F::format(csr, ps, pe, reduce_wide<F>(p, lead));

    u128 zm = wide<F>(z.m);
    int ze = z.e;
    int e;
    if (pe > ze) {
        zm = u128_shr_sticky(zm, pe - ze);
        e = pe;
    } else {
        p = u128_shr_sticky(p, ze - pe);
        e = ze;
    }

    int s;
    u128 r;
    if (ps == z.s) {
        r = u128_add(p, zm);
        s = ps;
    } else if (u128_ge(p, zm)) {
        r = u128_sub(p, zm);
        s = ps;
    } else {
        r = u128_sub(zm, p);
        s = z.s;
    }
    if (u128_is_zero(r))
        return cancel_zero<F>(csr);
    top = u128_top_bit(r);
    e += top - lead;
    return F::format(csr, s, e, reduce_wide<F>(r, top));
}

} // namespace

ieee754sp ieee754sp_maddf(u32 *csr, ieee754sp z, ieee754sp x, ieee754sp y)
{
    return fused<sp>(csr, z, x, y, false);
}

ieee754sp ieee754sp_msubf(u32 *csr, ieee754sp z, ieee754sp x, ieee754sp y)
{
    return fused<sp>(csr, z, x, y, true);
}

ieee754dp ieee754dp_maddf(u32 *csr, ieee754dp z, ieee754dp x, ieee754dp y)
{
    return fused<dp>(csr, z, x, y, false);
}

ieee754dp ieee754dp_msubf(u32 *csr, ieee754dp z, ieee754dp x, ieee754dp y)
{
    return fused<dp>(csr, z, x, y, true);
}
