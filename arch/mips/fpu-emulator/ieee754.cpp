// What every operation of the library shares: the special values, the
// classes, signalling-NaN handling and round-and-pack.
#include "ieee754int.h"

using namespace ieee754;

// The entries follow the order of the IEEE754_SV_* indices in ieee754.h, IEEE754_SV_COUNT packed
// binary32 words.
const u32 __ieee754sp_spcvals[IEEE754_SV_COUNT] = {
    0x00000000, 0x80000000,   // +0, -0
    0x3f800000, 0xbf800000,   // +1, -1
    0x41200000, 0xc1200000,   // +10, -10
    0x7f800000, 0xff800000,   // +infinity, -infinity
    0x7fbfffff,               // default NaN, legacy
    0x7fc00000,               // default NaN, 2008
    0x7f7fffff, 0xff7fffff,   // largest finite
    0x00800000, 0x80800000,   // smallest normal
    0x00000001, 0x80000001,   // smallest denormal
    0x4f000000,               // 2^31
    0x5f000000,               // 2^63
};

// Same index order as the binary32 table, so one index names a value in either format.
const u64 __ieee754dp_spcvals[IEEE754_SV_COUNT] = {
    0x0000000000000000ull, 0x8000000000000000ull,
    0x3ff0000000000000ull, 0xbff0000000000000ull,
    0x4024000000000000ull, 0xc024000000000000ull,
    0x7ff0000000000000ull, 0xfff0000000000000ull,
    0x7ff7ffffffffffffull,
    0x7ff8000000000000ull,
    0x7fefffffffffffffull, 0xffefffffffffffffull,
    0x0010000000000000ull, 0x8010000000000000ull,
    0x0000000000000001ull, 0x8000000000000001ull,
    0x41e0000000000000ull,
    0x43e0000000000000ull,
};

namespace {

// An all-ones exponent field is an infinity or a NaN, a zero field is a zero or a denormal, and
// anything else is normal.
template <class F> int classify(const u32 *csr, typename F::bits x)
{
    typename F::bits e = x & F::exp_mask, f = x & F::frac_mask;
    if (e == F::exp_mask) {
        if (!f)
            return IEEE754_CL_INF;
        // The legacy encoding has the quiet bit inverted: set means signalling.
        bool quiet_bit = f & F::quiet_bit;
        // Comparing the quiet bit with the NaN mode covers both encodings in one test: the bit set
        // in 2008 mode, or clear in legacy mode, means quiet.
        return quiet_bit == nan2008(csr) ? IEEE754_CL_QNAN : IEEE754_CL_SNAN;
    }
    if (!e)
        return f ? IEEE754_CL_DNORM : IEEE754_CL_ZERO;
    return IEEE754_CL_NORM;
}

template <class F> typename F::bits nanxcpt(u32 *csr, typename F::bits x)
{
    // Invalid is raised on every call; after that the quiet bit is set in 2008 mode or cleared in
    // legacy mode.
    raise(csr, FPU_EXC_INVALID);
    if (nan2008(csr))
        return x | F::quiet_bit;
    x &= ~F::quiet_bit;
    // Clearing the quiet bit may leave no fraction at all, which would be an
    // infinity: keep a payload bit.
    if (!(x & F::frac_mask))
        x |= F::quiet_bit >> 1;
    return x;
}

template <class F> typename F::bits get_rounding(const u32 *csr, int s, typename F::bits m)
{
    // The low three bits lie below the last kept bit; when all are zero the value is exact and no
    // mode changes it.
    if (!(m & 7))
        return m;
    switch (rounding_mode(csr)) {
    case FCSR_RN:
        // Ties go to even: low bits 100 with kept bit 0 add 3, giving 111 and no carry, so the
        // value is truncated; with kept bit 1 they add 4 and carry into the kept part. Low bits
        // 101 plus 3 always carry, and 011 plus 3 never does.
        m += 3 + ((m >> 3) & 1);
        break;
    case FCSR_RZ:
        break;
    case FCSR_RU:
        // Adding 8 carries one unit into the kept part because the low bits are nonzero; values of
        // the other sign are truncated, which moves them toward the chosen infinity too.
        if (!s)
            m += 8;
        break;
    case FCSR_RD:
        if (s)
            m += 8;
        break;
    }
    return m;
}

// Infinity is returned only when the rounding goes toward it; otherwise the result is the largest
// finite value of its sign, so toward +infinity a negative overflow gives the most negative finite
// number.
template <class F> typename F::bits overflow_result(const u32 *csr, int s)
{
    bool to_inf;
    switch (rounding_mode(csr)) {
    case FCSR_RN:
        to_inf = true;
        break;
    case FCSR_RZ:
        to_inf = false;
        break;
    case FCSR_RU:
        to_inf = !s;
        break;
    default:
        to_inf = s;
        break;
    }
    if (to_inf)
        return signed_inf<F>(s);
    return F::spcval(s ? IEEE754_SV_NMAX : IEEE754_SV_PMAX);
}

template <class F> typename F::bits format(u32 *csr, int s, int e, typename F::bits m)
{
    using bits = typename F::bits;
    constexpr bits carry = (bits)1 << (F::fbits + 4);   // the rounding carried out
    constexpr bits hidden3 = (bits)1 << (F::fbits + 3);

    if (e < F::emin) {
        // With FS set a tiny result becomes zero, except that a directed rounding away from zero
        // gives the smallest normal of that sign.
        if (flush_to_zero(csr)) {
            raise(csr, FPU_EXC_UNDERFLOW | FPU_EXC_INEXACT);
            if (rounding_mode(csr) == FCSR_RU && !s)
                return F::spcval(IEEE754_SV_PMIN);
            if (rounding_mode(csr) == FCSR_RD && s)
                return F::spcval(IEEE754_SV_NMIN);
            return signed_zero<F>(s);
        }
        // Just below the normal range: when rounding at full precision
        // reaches the smallest normal the result is not tiny, so only inexact.
        if (e == F::emin - 1) {
            bits r = get_rounding<F>(csr, s, m);
            if (r >= carry) {
                raise(csr, FPU_EXC_INEXACT);
                return pack<F>(s, F::emin + F::bias, r >> 4);
            }
        }
        // Shift right until the exponent is emin, folding every bit shifted out into a sticky low
        // bit so the rounding below still sees the loss; for example, e = emin - 2 shifts by 2.
        int shift = F::emin - e;
        m = shr_sticky<bits>(m, shift, F::fbits + 4);
        e = F::emin;
    }

    if (m & 7) {
        raise(csr, FPU_EXC_INEXACT);
        // Underflow goes with an inexact result that stays tiny, its hidden bit clear after
        // denormalising.
        if (!(m & hidden3))
            raise(csr, FPU_EXC_UNDERFLOW);
        m = get_rounding<F>(csr, s, m);
        // Rounding up an all-ones significand reaches bit fbits + 4: shift back one place and
        // raise the exponent, which may then pass emax.
        if (m >= carry) {
            m >>= 1;
            e++;
        }
    }

    if (e > F::emax) {
        raise(csr, FPU_EXC_OVERFLOW | FPU_EXC_INEXACT);
        return overflow_result<F>(csr, s);
    }

    m >>= 3;
    // A denormal that rounded up into the hidden bit also lands here, packed with the exponent
    // emin.
    if (m & F::hidden)
        return pack<F>(s, e + F::bias, m);
    // An exact tiny result signals underflow only when its trap is enabled.
    if (*csr & FCSR_ENABLE_U)
        raise(csr, FPU_EXC_UNDERFLOW);
    return pack<F>(s, 0, m);
}

} // namespace

int ieee754sp_class(const u32 *csr, ieee754sp x)
{
    return classify<sp>(csr, x);
}

int ieee754dp_class(const u32 *csr, ieee754dp x)
{
    return classify<dp>(csr, x);
}

ieee754sp ieee754sp_nanxcpt(u32 *csr, ieee754sp x)
{
    return nanxcpt<sp>(csr, x);
}

ieee754dp ieee754dp_nanxcpt(u32 *csr, ieee754dp x)
{
    return nanxcpt<dp>(csr, x);
}

u32 ieee754sp_get_rounding(const u32 *csr, int sign, u32 mant)
{
    return get_rounding<sp>(csr, sign, mant);
}

u64 ieee754dp_get_rounding(const u32 *csr, int sign, u64 mant)
{
    return get_rounding<dp>(csr, sign, mant);
}

// exp is unbiased, since format adds the bias when it packs.
ieee754sp ieee754sp_format(u32 *csr, int sign, int exp, u32 mant)
{
    return format<sp>(csr, sign, exp, mant);
}

ieee754dp ieee754dp_format(u32 *csr, int sign, int exp, u64 mant)
{
    return format<dp>(csr, sign, exp, mant);
}
