// The release-6 operations besides the fused multiply-add: CLASS, the
// minimum and maximum families and RINT.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// One bit per class and sign; each positive class's bit sits four places above its negative
// counterpart, as 0x004 and 0x040 do for the infinities.
template <class F> int class2008(const u32 *csr, typename F::bits xp)
{
    bool neg = xp & F::sign_bit;
    switch (F::classify(csr, xp)) {
    case IEEE754_CL_SNAN:
        return 0x001;
    case IEEE754_CL_QNAN:
        return 0x002;
    case IEEE754_CL_INF:
        return neg ? 0x004 : 0x040;
    case IEEE754_CL_NORM:
        return neg ? 0x008 : 0x080;
    case IEEE754_CL_DNORM:
        return neg ? 0x010 : 0x100;
    default:
        return neg ? 0x020 : 0x200;
    }
}

enum class minmax_op { min, max, mina, maxa };

// Magnitude order of two non-NaN operands: infinities above all finite
// values, zeros below everything else.  <0, 0 or >0.
template <class F> int cmp_magnitude(const unpacked<F> &x, const unpacked<F> &y)
{
    // With the sign cleared, the exponent field sits above the fraction, so comparing the
    // encodings as unsigned integers orders the magnitudes.
    typename F::bits a = x.packed & ~F::sign_bit, b = y.packed & ~F::sign_bit;
    return a < b ? -1 : a > b;
}

template <class F> typename F::bits minmax(u32 *csr, typename F::bits xp, typename F::bits yp, minmax_op op)
{
    unpacked<F> x = unpack<F>(csr, xp), y = unpack<F>(csr, yp);
    flush_denorm<F>(csr, x);
    flush_denorm<F>(csr, y);
    clear_cause(csr);

    // A signalling NaN wins over everything, x checked first, and is quietened.
    if (x.c == IEEE754_CL_SNAN)
        return F::nanxcpt(csr, x.packed);
    if (y.c == IEEE754_CL_SNAN)
        return F::nanxcpt(csr, y.packed);
    // Numbers are preferred to quiet NaNs.
    if (x.c == IEEE754_CL_QNAN)
        return y.packed;
    if (y.c == IEEE754_CL_QNAN)
        return x.packed;

    if (x.c == IEEE754_CL_ZERO && y.c == IEEE754_CL_ZERO)
        return x.s == y.s ? x.packed : signed_zero<F>(1);

    int mag = cmp_magnitude<F>(x, y);
    switch (op) {
    case minmax_op::min:
    case minmax_op::max: {
        int order;   // x against y by value
        // Opposite signs decide the order alone; with equal signs, negatives reverse the magnitude
        // order.
        if (x.s != y.s)
            order = x.s ? -1 : 1;
        else
            order = x.s ? -mag : mag;
        // On a tie min returns x and max returns y.
        if (op == minmax_op::min)
            return order <= 0 ? x.packed : y.packed;
        return order > 0 ? x.packed : y.packed;
    }
    case minmax_op::mina:
        if (mag == 0 && x.c == IEEE754_CL_INF)
            return y.packed;
        // Smaller magnitude wins; on equal magnitudes x comes back.
        return mag <= 0 ? x.packed : y.packed;
    case minmax_op::maxa:
        // Larger magnitude wins; on equal magnitudes y comes back.
        return mag > 0 ? x.packed : y.packed;
    }
    // Reached only if op holds none of the four values.
    return y.packed;
}

template <class F> typename F::bits rint(u32 *csr, typename F::bits xp)
{
    unpacked<F> x = unpack<F>(csr, xp);
    clear_cause(csr);
    flush_denorm<F>(csr, x);
    switch (x.c) {
    case IEEE754_CL_SNAN:
        return F::nanxcpt(csr, x.packed);
    case IEEE754_CL_QNAN:
    case IEEE754_CL_INF:
    case IEEE754_CL_ZERO:
        return x.packed;
    default:
        break;
    }
    if (x.c == IEEE754_CL_NORM && x.e >= F::fbits)
        return x.packed;   // no fraction bits left

    u64 mag;
    bool inexact;
    u32 rm = rounding_mode(csr);
    // Below 0.5 in magnitude the integer is 0, or 1 when rounding goes away from zero in the
    // sign's direction, and it is always inexact.
    if (x.c == IEEE754_CL_DNORM || x.e < -1) {
        mag = (rm == FCSR_RU && !x.s) || (rm == FCSR_RD && x.s);
        inexact = true;
    } else {
        // shift runs from 1 to fbits + 1. Single -2.5 under RN: mag 2, frac equal to half with
        // nothing below it, mag even, so 2 stays and gives -2.0.
        int shift = F::fbits - x.e;
        u64 m = x.m;
        mag = m >> shift;
        u64 frac = m & (((u64)1 << shift) - 1);
        u64 half = (u64)1 << (shift - 1);
        inexact = frac != 0;
        switch (rm) {
        case FCSR_RN:
            mag += (frac & half) && ((frac & (half - 1)) || (mag & 1));
            break;
        case FCSR_RU:
            mag += inexact && !x.s;
            break;
        case FCSR_RD:
            mag += inexact && x.s;
            break;
        // RZ keeps the truncated mag.
        default:
            break;
        }
    }
    if (inexact)
        raise(csr, FPU_EXC_INEXACT);
    // The sign stays even when the value rounds to zero.
    if (!mag)
        return signed_zero<F>(x.s);
    // Renormalises the integer: e starts at fbits and drops with each shift, so mag 3 shifts 22
    // places in single and packs as 1.5 * 2^1. Rounding up from e = fbits - 1 gives at most
    // 2^fbits, which needs no shift.
    int e = F::fbits;
    while (!(mag & F::hidden)) {
        mag <<= 1;
        e--;
    }
    return pack<F>(x.s, e + F::bias, (typename F::bits)mag);
}

} // namespace

// Exported wrappers instantiate the templates for single and double.
int ieee754sp_2008class(const u32 *csr, ieee754sp x)
{
    return class2008<sp>(csr, x);
}

int ieee754dp_2008class(const u32 *csr, ieee754dp x)
{
    return class2008<dp>(csr, x);
}

ieee754sp ieee754sp_fmin(u32 *csr, ieee754sp x, ieee754sp y)
{
    return minmax<sp>(csr, x, y, minmax_op::min);
}

ieee754sp ieee754sp_fmax(u32 *csr, ieee754sp x, ieee754sp y)
{
    return minmax<sp>(csr, x, y, minmax_op::max);
}

ieee754sp ieee754sp_fmina(u32 *csr, ieee754sp x, ieee754sp y)
{
    return minmax<sp>(csr, x, y, minmax_op::mina);
}

ieee754sp ieee754sp_fmaxa(u32 *csr, ieee754sp x, ieee754sp y)
{
    return minmax<sp>(csr, x, y, minmax_op::maxa);
}

ieee754dp ieee754dp_fmin(u32 *csr, ieee754dp x, ieee754dp y)
{
    return minmax<dp>(csr, x, y, minmax_op::min);
}

ieee754dp ieee754dp_fmax(u32 *csr, ieee754dp x, ieee754dp y)
{
    return minmax<dp>(csr, x, y, minmax_op::max);
}

ieee754dp ieee754dp_fmina(u32 *csr, ieee754dp x, ieee754dp y)
{
    return minmax<dp>(csr, x, y, minmax_op::mina);
}

ieee754dp ieee754dp_fmaxa(u32 *csr, ieee754dp x, ieee754dp y)
{
    return minmax<dp>(csr, x, y, minmax_op::maxa);
}

ieee754sp ieee754sp_rint(u32 *csr, ieee754sp x)
{
    return rint<sp>(csr, x);
}

ieee754dp ieee754dp_rint(u32 *csr, ieee754dp x)
{
    return rint<dp>(csr, x);
}
