// Add, subtract, multiply and divide.
#include "ieee754int.h"

using namespace ieee754;

// Joins two classes into one switch value; with six classes, x * 6 + y is unique for each pair,
// e.g. infinity with zero is 3 * 6 + 1 = 19.
#define CLPAIR(x, y) ((x) * 6 + (y))
#define N IEEE754_CL_NORM
#define Z IEEE754_CL_ZERO
#define D IEEE754_CL_DNORM
#define I IEEE754_CL_INF

namespace {

template <class F> struct operands {
    unpacked<F> x, y;
};

template <class F> operands<F> start(u32 *csr, typename F::bits x, typename F::bits y)
{
    operands<F> o{unpack<F>(csr, x), unpack<F>(csr, y)};
    // The cause field is cleared after unpacking and before the denormal flush, so anything the
    // flush raises stays in this operation's cause.
    clear_cause(csr);
    flush_denorm<F>(csr, o.x);
    flush_denorm<F>(csr, o.y);
    return o;
}

// Subtraction is addition with the sign of y inverted; NaN operands are
// returned as they came, so the inversion happens after the NaN check.
template <class F> typename F::bits add(u32 *csr, typename F::bits xp, typename F::bits yp, bool negate_y)
{
    using bits = typename F::bits;
    operands<F> o = start<F>(csr, xp, yp);
    unpacked<F> &x = o.x, &y = o.y;

    if (is_nan_class(x.c) || is_nan_class(y.c))
        return propagate_nan<F>(csr, x, y);
    if (negate_y) {
        y.s ^= 1;
        y.packed ^= F::sign_bit;
    }

    switch (CLPAIR(x.c, y.c)) {
    // After the sign flip, infinities of opposite signs have no sum: invalid.
    case CLPAIR(I, I):
        if (x.s == y.s)
            return x.packed;
        return invalid_nan<F>(csr);
    case CLPAIR(N, I):
    case CLPAIR(D, I):
    case CLPAIR(Z, I):
        return y.packed;
    case CLPAIR(I, N):
    case CLPAIR(I, D):
    case CLPAIR(I, Z):
        return x.packed;
    case CLPAIR(Z, Z):
        if (x.s == y.s)
            return x.packed;
        return cancel_zero<F>(csr);
    case CLPAIR(N, Z):
    case CLPAIR(D, Z):
        return x.packed;
    case CLPAIR(Z, N):
    case CLPAIR(Z, D):
        return y.packed;
    default:
        break;
    }

    normalise_denorm<F>(x);
    normalise_denorm<F>(y);
    constexpr int limit = F::fbits + 4;
    // Three guard bits below the significand, the layout that F::format expects.
    bits xm = x.m << 3, ym = y.m << 3;
    int xe = x.e, ye = y.e;
    // Align to the larger exponent, with the sticky shift folding the bits shifted out into the
    // low bit; exponents 5 and 2, for example, shift ym right by 3.
    if (xe > ye) {
        ym = shr_sticky<bits>(ym, xe - ye, limit);
        ye = xe;
    } else if (ye > xe) {
        xm = shr_sticky<bits>(xm, ye - xe, limit);
        xe = ye;
    }

    int s = x.s;
    if (x.s == y.s) {
        xm += ym;
        // A sum of equal signs can carry out to bit fbits + 4, as 1.5 + 1.5 = 3 does: shift back
        // one place, keeping the dropped bit sticky, and raise the exponent.
        if (xm >> limit) {
            xm = (xm >> 1) | (xm & 1);
            xe++;
        }
    } else {
        // The smaller magnitude is taken from the larger, and the result takes the larger one's
        // sign.
        if (xm >= ym) {
            xm -= ym;
        } else {
            xm = ym - xm;
            s = y.s;
        }
        if (!xm)
            return cancel_zero<F>(csr);
        // Shift left until the top bit is back at fbits + 3; the exponent may fall below emin,
        // which F::format handles by denormalising.
        while (!(xm >> (F::fbits + 3))) {
            xm <<= 1;
            xe--;
        }
    }
    return F::format(csr, s, xe, xm);
}

// The product's significand reduced to the working width, sticky below.
u32 mul_significands(sp, u32 xm, u32 ym, int *e)
{
    // 1.0 * 1.0 gives p = 2^46: top is 46, the exponent is unchanged and the shift is 20. 1.5 *
    // 1.5 gives 2.25 * 2^46, at least 2^47, so top is 47 and e grows by 1.
    u64 p = (u64)xm * ym;   // hidden bits at 23 + 23: the product is in [2^46, 2^48)
    int top = (p >> 47) ? 47 : 46;
    *e += top - 46;
    // A shift of top - 26 puts the leading bit at 26, the hidden-bit position F::format expects,
    // with the dropped bits kept sticky.
    return (u32)shr_sticky<u64>(p, top - 26, 64);
}

u64 mul_significands(dp, u64 xm, u64 ym, int *e)
{
    u128 p = mul_64x64(xm, ym);   // in [2^104, 2^106)
    int top = u128_test(p, 105) ? 105 : 104;
    *e += top - 104;
    return reduce_wide<dp>(p, top);
}

template <class F> typename F::bits mul(u32 *csr, typename F::bits xp, typename F::bits yp)
{
    operands<F> o = start<F>(csr, xp, yp);
    unpacked<F> &x = o.x, &y = o.y;
    int s = x.s ^ y.s;

    if (is_nan_class(x.c) || is_nan_class(y.c))
        return propagate_nan<F>(csr, x, y);

    switch (CLPAIR(x.c, y.c)) {
    case CLPAIR(Z, I):
    case CLPAIR(I, Z):
        return invalid_nan<F>(csr);
    case CLPAIR(N, I):
    case CLPAIR(D, I):
    case CLPAIR(I, N):
    case CLPAIR(I, D):
    case CLPAIR(I, I):
        return signed_inf<F>(s);
    case CLPAIR(N, Z):
    case CLPAIR(D, Z):
    case CLPAIR(Z, N):
    case CLPAIR(Z, D):
    case CLPAIR(Z, Z):
        return signed_zero<F>(s);
    default:
        break;
    }

    normalise_denorm<F>(x);
    normalise_denorm<F>(y);
    // The exponents add, and mul_significands adds one more when the product of the significands
    // is 2 or greater.
    int e = x.e + y.e;
    typename F::bits m = mul_significands(F(), x.m, y.m, &e);
    return F::format(csr, s, e, m);
}

template <class F> typename F::bits div(u32 *csr, typename F::bits xp, typename F::bits yp)
{
    using bits = typename F::bits;
    operands<F> o = start<F>(csr, xp, yp);
    unpacked<F> &x = o.x, &y = o.y;
    int s = x.s ^ y.s;

    if (is_nan_class(x.c) || is_nan_class(y.c))
        return propagate_nan<F>(csr, x, y);

    switch (CLPAIR(x.c, y.c)) {
    case CLPAIR(I, I):
    case CLPAIR(Z, Z):
        return invalid_nan<F>(csr);
    case CLPAIR(N, I):
    case CLPAIR(D, I):
    case CLPAIR(Z, I):
        return signed_zero<F>(s);
    case CLPAIR(I, N):
    case CLPAIR(I, D):
    case CLPAIR(I, Z):
        return signed_inf<F>(s);
    case CLPAIR(N, Z):
    case CLPAIR(D, Z):
        // A finite nonzero dividend over zero raises divide-by-zero and gives an infinity of the
        // quotient's sign.
        raise(csr, FPU_EXC_ZERODIV);
        return signed_inf<F>(s);
    case CLPAIR(Z, N):
    case CLPAIR(Z, D):
        return signed_zero<F>(s);
    default:
        break;
    }

    normalise_denorm<F>(x);
    normalise_denorm<F>(y);
    bits xm = x.m << 3, ym = y.m << 3;
    bits q = 0;
    // Restoring division, one quotient bit per step from bit fbits + 2.
    for (bits bm = (bits)1 << (F::fbits + 2); bm; bm >>= 1) {
        if (xm >= ym) {
            xm -= ym;
            q |= bm;
            // A zero remainder ends the loop early, because the quotient is exact.
            if (!xm)
                break;
        }
        xm <<= 1;
    }
    // Bit 0 is freed for a sticky bit: any remainder left marks the quotient inexact for rounding.
    q <<= 1;
    if (xm)
        q |= 1;
    int e = x.e - y.e;
    // When the dividend's significand is below the divisor's, the first quotient bit is 0; 1.0 /
    // 1.5, for example, needs one left shift here and e drops by 1, giving about 1.333 * 2^-1.
    while (!(q >> (F::fbits + 3))) {
        q <<= 1;
        e--;
    }
    return F::format(csr, s, e, q);
}

} // namespace

ieee754sp ieee754sp_add(u32 *csr, ieee754sp x, ieee754sp y)
{
    return add<sp>(csr, x, y, false);
}

ieee754sp ieee754sp_sub(u32 *csr, ieee754sp x, ieee754sp y)
{
    return add<sp>(csr, x, y, true);
}

ieee754sp ieee754sp_mul(u32 *csr, ieee754sp x, ieee754sp y)
{
    return mul<sp>(csr, x, y);
}

ieee754sp ieee754sp_div(u32 *csr, ieee754sp x, ieee754sp y)
{
    return div<sp>(csr, x, y);
}

ieee754dp ieee754dp_add(u32 *csr, ieee754dp x, ieee754dp y)
{
    return add<dp>(csr, x, y, false);
}

ieee754dp ieee754dp_sub(u32 *csr, ieee754dp x, ieee754dp y)
{
    return add<dp>(csr, x, y, true);
}

ieee754dp ieee754dp_mul(u32 *csr, ieee754dp x, ieee754dp y)
{
    return mul<dp>(csr, x, y);
}

ieee754dp ieee754dp_div(u32 *csr, ieee754dp x, ieee754dp y)
{
    return div<dp>(csr, x, y);
}
