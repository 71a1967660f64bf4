// Conversions between single and double and to and from 32- and 64-bit
// signed integers.
#include "ieee754int.h"

using namespace ieee754;

// Every single value is exact as a double, so results go straight to pack and are never rounded.
ieee754dp ieee754dp_fsp(u32 *csr, ieee754sp xp)
{
    unpacked<sp> x = unpack<sp>(csr, xp);
    // Clearing before the flush keeps the inexact that flushing raises among the causes as well as
    // the flags.
    clear_cause(csr);
    flush_denorm<sp>(csr, x);
    // widen is 29, which moves the single quiet bit 22 onto the double quiet bit 51, so a NaN
    // keeps its kind and its payload.
    constexpr int widen = dp::fbits - sp::fbits;

    switch (x.c) {
    case IEEE754_CL_SNAN:
        return ieee754dp_nanxcpt(csr, pack<dp>(x.s, dp::bexp_max, (u64)x.m << widen));
    case IEEE754_CL_QNAN:
        return pack<dp>(x.s, dp::bexp_max, (u64)x.m << widen);
    case IEEE754_CL_INF:
        return signed_inf<dp>(x.s);
    case IEEE754_CL_ZERO:
        return signed_zero<dp>(x.s);
    default:
        // A single denormal is a normal double: with m = 1, normalising shifts 23 places, e drops
        // from -126 to -149 and the biased exponent is 874.
        normalise_denorm<sp>(x);
        return pack<dp>(x.s, x.e + dp::bias, (u64)x.m << widen);
    }
}

ieee754sp ieee754sp_fdp(u32 *csr, ieee754dp xp)
{
    unpacked<dp> x = unpack<dp>(csr, xp);
    clear_cause(csr);
    flush_denorm<dp>(csr, x);
    constexpr int narrow = dp::fbits - sp::fbits;

    switch (x.c) {
    case IEEE754_CL_SNAN:
        x.packed = ieee754dp_nanxcpt(csr, x.packed);
        // Quietening changes the fraction, so m is read again before the shared narrowing below.
        x.m = x.packed & dp::frac_mask;
        [[fallthrough]];
    case IEEE754_CL_QNAN: {
        // Dropping the low 29 fraction bits keeps the quiet bit and the top of the payload.
        u32 frac = (u32)(x.m >> narrow);
        // Only low payload bits: in legacy mode nothing is left to mark the
        // NaN quiet but an all-ones fraction.
        if (!frac && !nan2008(csr))
            return __ieee754sp_spcvals[IEEE754_SV_INDEF_LEG];
        return pack<sp>(x.s, sp::bexp_max, frac);
    }
    case IEEE754_CL_INF:
        return signed_inf<sp>(x.s);
    case IEEE754_CL_ZERO:
        return signed_zero<sp>(x.s);
    case IEEE754_CL_DNORM:
        // Far below the smallest single denormal.
        raise(csr, FPU_EXC_UNDERFLOW | FPU_EXC_INEXACT);
        // Rounding a positive value up or a negative value down gives a nonzero table entry
        // instead of a zero.
        if (rounding_mode(csr) == FCSR_RU && !x.s)
            return __ieee754sp_spcvals[IEEE754_SV_PMIND];
        if (rounding_mode(csr) == FCSR_RD && x.s)
            return __ieee754sp_spcvals[IEEE754_SV_NMIND];
        return signed_zero<sp>(x.s);
    default: {
        // Keep 26 fraction bits (three extra for rounding), the rest sticky.
        u32 m = (u32)shr_sticky<u64>(x.m, narrow - 3, 64);
        return ieee754sp_format(csr, x.s, x.e, m);
    }
    }
}

namespace {

// Converts to a signed integer of T's width in the current rounding mode; NaNs, infinities and
// out-of-range values raise invalid and give a saturated value.
template <class F, typename T> T to_integer(u32 *csr, typename F::bits xp)
{
    constexpr int w = sizeof(T) * 8;
    constexpr T max = (T)(((u64)1 << (w - 1)) - 1);
    constexpr T min = (T)((u64)1 << (w - 1));
    unpacked<F> x = unpack<F>(csr, xp);
    clear_cause(csr);
    flush_denorm<F>(csr, x);

    switch (x.c) {
    case IEEE754_CL_SNAN:
    case IEEE754_CL_QNAN:
        // A NaN gives 0 in 2008 mode and max otherwise; an infinity gives min only when it is
        // negative in 2008 mode.
        raise(csr, FPU_EXC_INVALID);
        return nan2008(csr) ? 0 : max;
    case IEEE754_CL_INF:
        raise(csr, FPU_EXC_INVALID);
        return (nan2008(csr) && x.s) ? min : max;
    case IEEE754_CL_ZERO:
        return 0;
    default:
        break;
    }

    u32 rm = rounding_mode(csr);
    // Below 0.5 in magnitude the result is 0, unless the rounding mode goes away from zero toward
    // the value's sign.
    if (x.c == IEEE754_CL_DNORM || x.e < -1) {
        raise(csr, FPU_EXC_INEXACT);
        if (rm == FCSR_RU && !x.s)
            return 1;
        if (rm == FCSR_RD && x.s)
            return -1;
        return 0;
    }

    u64 mag;
    bool inexact = false;
    if (x.e > w - 1) {
        mag = ~0ull;   // 2^w or more: fits in no rounding mode
    } else if (x.e >= F::fbits) {
        mag = (u64)x.m << (x.e - F::fbits);
    } else {
        int shift = F::fbits - x.e;   // at most fbits + 1
        u64 m = x.m;
        mag = m >> shift;
        u64 frac = m & (((u64)1 << shift) - 1);
        u64 half = (u64)1 << (shift - 1);
        // Single 2.5: e = 1, m = 0xa00000, shift 22, mag 2, frac = half = 0x200000 with sticky 0,
        // so RN keeps the even 2.
        bool round = frac & half, sticky = frac & (half - 1);
        inexact = frac != 0;
        bool up = false;
        switch (rm) {
        case FCSR_RN:
            up = round && (sticky || (mag & 1));
            break;
        case FCSR_RZ:
            break;
        case FCSR_RU:
            up = inexact && !x.s;
            break;
        case FCSR_RD:
            up = inexact && x.s;
            break;
        }
        mag += up;
    }

    // A negative result may reach 2^(w-1), the most negative T; a positive one may not.
    u64 limit = (u64)1 << (w - 1);
    if (mag > limit || (mag == limit && !x.s)) {
        raise(csr, FPU_EXC_INVALID);
        return (nan2008(csr) && x.s) ? min : max;
    }
    if (inexact)
        raise(csr, FPU_EXC_INEXACT);
    return x.s ? (T)(0 - mag) : (T)mag;
}

template <class F, typename T> typename F::bits from_integer(u32 *csr, T v)
{
    using bits = typename F::bits;
    clear_cause(csr);
    switch (v) {
    case 0:
        return F::spcval(IEEE754_SV_PZERO);
    case 1:
        return F::spcval(IEEE754_SV_PONE);
    case -1:
        return F::spcval(IEEE754_SV_NONE);
    case 10:
        return F::spcval(IEEE754_SV_PTEN);
    case -10:
        return F::spcval(IEEE754_SV_NTEN);
    default:
        break;
    }
    int s = v < 0;
    u64 mag = s ? 0 - (u64)v : (u64)v;   // the most negative value as 2^(w-1)
    // e follows the leading bit, so it ends as the unbiased exponent; single 3 shifts left 25
    // places and ends with e = 1.
    constexpr int hidden3 = F::fbits + 3;
    int e = hidden3;
    if (mag >> (hidden3 + 1)) {
        while (mag >> (hidden3 + 1)) {
            // Bit 0 keeps every bit shifted out, so the format routine still sees that bits were
            // lost.
            mag = (mag >> 1) | (mag & 1);
            e++;
        }
    } else {
        while (!(mag >> hidden3)) {
            mag <<= 1;
            e--;
        }
    }
    return F::format(csr, s, e, (bits)mag);
}

} // namespace

s32 ieee754sp_tint(u32 *csr, ieee754sp x)
{
    return to_integer<sp, s32>(csr, x);
}

s32 ieee754dp_tint(u32 *csr, ieee754dp x)
{
    return to_integer<dp, s32>(csr, x);
}

s64 ieee754sp_tlong(u32 *csr, ieee754sp x)
{
    return to_integer<sp, s64>(csr, x);
}

s64 ieee754dp_tlong(u32 *csr, ieee754dp x)
{
    return to_integer<dp, s64>(csr, x);
}

ieee754sp ieee754sp_fint(u32 *csr, s32 x)
{
    return from_integer<sp, s32>(csr, x);
}

ieee754sp ieee754sp_flong(u32 *csr, s64 x)
{
    return from_integer<sp, s64>(csr, x);
}

ieee754dp ieee754dp_flong(u32 *csr, s64 x)
{
    return from_integer<dp, s64>(csr, x);
}

// Every 32-bit integer fits a double exactly.
ieee754dp ieee754dp_fint(u32 *csr, s32 x)
{
    clear_cause(csr);
    switch (x) {
    case 0:
        return __ieee754dp_spcvals[IEEE754_SV_PZERO];
    case 1:
        return __ieee754dp_spcvals[IEEE754_SV_PONE];
    case -1:
        return __ieee754dp_spcvals[IEEE754_SV_NONE];
    case 10:
        return __ieee754dp_spcvals[IEEE754_SV_PTEN];
    case -10:
        return __ieee754dp_spcvals[IEEE754_SV_NTEN];
    default:
        break;
    }
    int s = x < 0;
    u64 mag = s ? 0 - (u64)(s64)x : (u64)x;
    int e = dp::fbits;
    // -5 has its leading bit at bit 2, shifts 50 places to bit 52 and ends with e = 2, biased
    // 1025.
    while (!(mag & dp::hidden)) {
        mag <<= 1;
        e--;
    }
    return pack<dp>(s, e + dp::bias, mag);
}
