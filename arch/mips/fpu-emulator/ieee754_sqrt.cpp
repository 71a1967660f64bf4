// Square roots: bit by bit for single, Newton steps on the library's own
// double operations for double.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// The cases both formats share.  Returns true with *r set when x needs no
// computation; otherwise x is finite, positive and not zero.
template <class F> bool sqrt_special(u32 *csr, unpacked<F> &x, typename F::bits *r)
{
    clear_cause(csr);
    flush_denorm<F>(csr, x);
    switch (x.c) {
    case IEEE754_CL_SNAN:
        *r = F::nanxcpt(csr, x.packed);
        return true;
    case IEEE754_CL_QNAN:
    case IEEE754_CL_ZERO:
        *r = x.packed;
        return true;
    case IEEE754_CL_INF:
        *r = x.s ? invalid_nan<F>(csr) : x.packed;
        return true;
    default:
        if (x.s) {
            *r = invalid_nan<F>(csr);
            return true;
        }
        return false;
    }
}

// First-guess correction, indexed by bits of the halved exponent and fraction.
const u32 sqrt_table[32] = {
    0,     1204,  3062,  5746,  9193,  13348, 18162, 23592, 29598, 36145, 43202,
    50740, 58733, 67158, 75992, 85215, 83599, 71378, 60428, 50647, 41945, 34246,
    27478, 21581, 16499, 12183, 8588,  5674,  3403,  1742,  661,   130,
};

constexpr u64 dp_exp_one = 1ull << 52;

} // namespace

ieee754sp ieee754sp_sqrt(u32 *csr, ieee754sp xp)
{
    unpacked<sp> x = unpack<sp>(csr, xp);
    u32 r;
    if (sqrt_special<sp>(csr, x, &r))
        return r;

    normalise_denorm<sp>(x);
    int e = x.e;
    u32 m = x.m;
    // An odd exponent moves one factor of two into the significand.
    if (e & 1)
        m += m;
    m += m;

    u32 q = 0, s = 0;
    for (u32 bit = 0x01000000; bit; bit >>= 1) {
        u32 t = s + bit;
        if (t <= m) {
            s = t + bit;
            m -= t;
            q += bit;
        }
        m += m;
    }
    if (m) {
        raise(csr, FPU_EXC_INEXACT);
        switch (rounding_mode(csr)) {
        case FCSR_RN:
            q = (q + 1) & ~1u;
            break;
        case FCSR_RU:
            q += 2;
            break;
        default:
            break;
        }
    }
    return (u32)((e >> 1) << 23) + 0x3f000000u + (q >> 1);
}

ieee754dp ieee754dp_sqrt(u32 *csr, ieee754dp xp)
{
    unpacked<dp> xu = unpack<dp>(csr, xp);
    u64 r;
    if (sqrt_special<dp>(csr, xu, &r))
        return r;
    normalise_denorm<dp>(xu);

    // The Newton steps below run on the library's own operations in this
    // word; the caller's word comes back at the end with only inexact added.
    u32 saved = *csr;
    u32 work = (saved & ~(FCSR_RM | (FPU_EXC_INEXACT << FCSR_ENABLE_SHIFT) |
                          (FPU_EXC_INEXACT << FCSR_FLAG_SHIFT))) | FCSR_RN;

    int e = xu.e, scale = 0;
    if (e > 512) {
        e -= 512;
        scale = 256;
    } else if (e < -512) {
        e += 512;
        scale = -256;
    }
    u64 x = pack<dp>(0, e + dp::bias, xu.m);

    u32 yh = (u32)(x >> 32);
    yh = (yh >> 1) + 0x1ff80000;
    yh -= sqrt_table[(yh >> 15) & 31];
    u64 y = (u64)yh << 32;

    u64 t = ieee754dp_div(&work, x, y);
    y = ieee754dp_add(&work, y, t);
    y -= 0x0010000600000000ull;
    y &= 0xffffffff00000000ull;

    t = ieee754dp_mul(&work, y, y);
    u64 z = t;
    t += dp_exp_one;
    t = ieee754dp_add(&work, t, z);
    z = ieee754dp_mul(&work, ieee754dp_sub(&work, x, z), y);
    t = ieee754dp_div(&work, z, ieee754dp_add(&work, t, x));
    t += dp_exp_one;
    y = ieee754dp_add(&work, y, t);

    // y is now within an ulp; a chopped quotient decides the last bit.
    work = (work & ~(FCSR_RM | (FPU_EXC_INEXACT << FCSR_FLAG_SHIFT))) | FCSR_RZ;
    t = ieee754dp_div(&work, x, y);
    bool inexact = work & (FPU_EXC_INEXACT << FCSR_FLAG_SHIFT);
    if (inexact || t != y) {
        if (!inexact)
            t -= 1;
        saved |= (FPU_EXC_INEXACT << FCSR_CAUSE_SHIFT) | (FPU_EXC_INEXACT << FCSR_FLAG_SHIFT);
        switch (saved & FCSR_RM) {
        case FCSR_RU:
            y += 1;
            t += 1;
            break;
        case FCSR_RN:
            t += 1;
            break;
        default:
            break;
        }
        y = ieee754dp_add(&work, y, t);
        scale -= 1;
    }
    y += (u64)(s64)scale << 52;
    *csr = saved;
    return y;
}
