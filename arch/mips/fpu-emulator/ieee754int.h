#pragma once
// Internals shared by the library's operations.  Single and double have the
// same structure and differ only in widths, so the operations are written
// once over a format description and instantiated for both.
#include "ieee754.h"

namespace ieee754 {

// Raising an exception sets its cause bit and its flag bit together.
static __always_inline void raise(u32 *csr, u32 exc)
{
    *csr |= (exc << FCSR_CAUSE_SHIFT) | (exc << FCSR_FLAG_SHIFT);
}

static __always_inline void clear_cause(u32 *csr)
{
    *csr &= ~FCSR_ALL_CAUSES;
}

static __always_inline u32 rounding_mode(const u32 *csr)
{
    return *csr & FCSR_RM;
}

static __always_inline bool nan2008(const u32 *csr)
{
    return *csr & FCSR_NAN2008;
}

static __always_inline bool flush_to_zero(const u32 *csr)
{
    return *csr & FCSR_FS;
}

struct sp {
    using bits = u32;
    static constexpr int width = 32;
    static constexpr int fbits = 23;
    static constexpr int bias = 127;
    static constexpr int emin = -126;
    static constexpr int emax = 127;
    static constexpr bits sign_bit = 0x80000000u;
    static constexpr bits exp_mask = 0x7f800000u;
    static constexpr bits frac_mask = 0x007fffffu;
    static constexpr bits hidden = 0x00800000u;
    static constexpr bits quiet_bit = 0x00400000u;
    static constexpr int bexp_max = 0xff;

    static bits spcval(int i) { return __ieee754sp_spcvals[i]; }
    static int classify(const u32 *csr, bits x) { return ieee754sp_class(csr, x); }
    static bits format(u32 *csr, int s, int e, bits m) { return ieee754sp_format(csr, s, e, m); }
    static bits nanxcpt(u32 *csr, bits x) { return ieee754sp_nanxcpt(csr, x); }
    static bits add(u32 *csr, bits x, bits y) { return ieee754sp_add(csr, x, y); }
    static bits sub(u32 *csr, bits x, bits y) { return ieee754sp_sub(csr, x, y); }
    static bits mul(u32 *csr, bits x, bits y) { return ieee754sp_mul(csr, x, y); }
    static bits div(u32 *csr, bits x, bits y) { return ieee754sp_div(csr, x, y); }
    static bits sqrt(u32 *csr, bits x) { return ieee754sp_sqrt(csr, x); }
    static bits neg(u32 *csr, bits x) { return ieee754sp_neg(csr, x); }
};

struct dp {
    using bits = u64;
    static constexpr int width = 64;
    static constexpr int fbits = 52;
    static constexpr int bias = 1023;
    static constexpr int emin = -1022;
    static constexpr int emax = 1023;
    static constexpr bits sign_bit = 0x8000000000000000ull;
    static constexpr bits exp_mask = 0x7ff0000000000000ull;
    static constexpr bits frac_mask = 0x000fffffffffffffull;
    static constexpr bits hidden = 0x0010000000000000ull;
    static constexpr bits quiet_bit = 0x0008000000000000ull;
    static constexpr int bexp_max = 0x7ff;

    static bits spcval(int i) { return __ieee754dp_spcvals[i]; }
    static int classify(const u32 *csr, bits x) { return ieee754dp_class(csr, x); }
    static bits format(u32 *csr, int s, int e, bits m) { return ieee754dp_format(csr, s, e, m); }
    static bits nanxcpt(u32 *csr, bits x) { return ieee754dp_nanxcpt(csr, x); }
    static bits add(u32 *csr, bits x, bits y) { return ieee754dp_add(csr, x, y); }
    static bits sub(u32 *csr, bits x, bits y) { return ieee754dp_sub(csr, x, y); }
    static bits mul(u32 *csr, bits x, bits y) { return ieee754dp_mul(csr, x, y); }
    static bits div(u32 *csr, bits x, bits y) { return ieee754dp_div(csr, x, y); }
    static bits sqrt(u32 *csr, bits x) { return ieee754dp_sqrt(csr, x); }
    static bits neg(u32 *csr, bits x) { return ieee754dp_neg(csr, x); }
};

// An operand taken apart.  Normal values carry the hidden bit at bit fbits;
// denormals keep their fraction with the exponent of the smallest normal.
template <class F> struct unpacked {
    typename F::bits packed;   // the operand (a zero of its sign once flushed)
    typename F::bits m;
    int e;
    int s;
    int c;
};

template <class F> static inline unpacked<F> unpack(const u32 *csr, typename F::bits x)
{
    unpacked<F> u;
    u.packed = x;
    u.s = (x & F::sign_bit) != 0;
    int bexp = (int)((x & F::exp_mask) >> F::fbits);
    typename F::bits frac = x & F::frac_mask;
    u.c = F::classify(csr, x);
    if (bexp == 0) {
        u.e = frac ? F::emin : 0;
        u.m = frac;
    } else if (bexp == F::bexp_max) {
        u.e = F::emax + 1;
        u.m = frac;
    } else {
        u.e = bexp - F::bias;
        u.m = frac | F::hidden;
    }
    return u;
}

// With FS set a denormal operand counts as a zero of its sign and raises
// inexact (not underflow).
template <class F> static inline void flush_denorm(u32 *csr, unpacked<F> &u)
{
    if (u.c != IEEE754_CL_DNORM || !flush_to_zero(csr))
        return;
    u.c = IEEE754_CL_ZERO;
    u.m = 0;
    u.e = 0;
    u.packed = u.s ? F::sign_bit : 0;
    raise(csr, FPU_EXC_INEXACT);
}

template <class F> static inline void normalise_denorm(unpacked<F> &u)
{
    if (u.c != IEEE754_CL_DNORM)
        return;
    while (!(u.m & F::hidden)) {
        u.m <<= 1;
        u.e--;
    }
}

template <class F> static inline typename F::bits pack(int s, int bexp, typename F::bits frac)
{
    return (s ? F::sign_bit : 0) | ((typename F::bits)bexp << F::fbits) | (frac & F::frac_mask);
}

template <class F> static inline typename F::bits signed_zero(int s)
{
    return s ? F::sign_bit : 0;
}

// The zero of an exact cancellation: -0 only when rounding toward -infinity.
template <class F> static inline typename F::bits cancel_zero(const u32 *csr)
{
    return signed_zero<F>(rounding_mode(csr) == FCSR_RD);
}

template <class F> static inline typename F::bits signed_inf(int s)
{
    return F::spcval(s ? IEEE754_SV_NINFINITY : IEEE754_SV_PINFINITY);
}

// The result of an invalid operation on non-NaN operands.
template <class F> static inline typename F::bits invalid_nan(u32 *csr)
{
    raise(csr, FPU_EXC_INVALID);
    return F::spcval(IEEE754_SV_INDEF_LEG + nan2008(csr));
}

static inline bool is_nan_class(int c)
{
    return c == IEEE754_CL_SNAN || c == IEEE754_CL_QNAN;
}

// NaN operands of a two-operand operation: a signalling NaN wins (x before
// y) and is quietened; otherwise a quiet NaN comes back unchanged, x first.
template <class F>
static inline typename F::bits propagate_nan(u32 *csr, const unpacked<F> &x, const unpacked<F> &y)
{
    if (x.c == IEEE754_CL_SNAN)
        return F::nanxcpt(csr, x.packed);
    if (y.c == IEEE754_CL_SNAN)
        return F::nanxcpt(csr, y.packed);
    if (x.c == IEEE754_CL_QNAN)
        return x.packed;
    return y.packed;
}

// Right shift that ORs every bit shifted out into bit 0; from `limit` on only
// the sticky bit is left.
template <typename T> static inline T shr_sticky(T v, int n, int limit)
{
    if (n <= 0)
        return v;
    if (n >= limit)
        return v != 0;
    return (v >> n) | ((v & (((T)1 << n) - 1)) != 0);
}

// 128-bit unsigned arithmetic for the products of doubles.  The compiler has
// no 128-bit type on this 32-bit target.
struct u128 {
    u64 hi, lo;
};

static inline u128 mul_64x64(u64 a, u64 b)
{
    u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
    u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
    u128 r;
    r.lo = (mid << 32) | (u32)p00;
    r.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return r;
}

static inline bool u128_is_zero(u128 a)
{
    return !(a.hi | a.lo);
}

static inline bool u128_test(u128 a, int bit)
{
    return bit >= 64 ? (a.hi >> (bit - 64)) & 1 : (a.lo >> bit) & 1;
}

static inline int u128_ge(u128 a, u128 b)
{
    return a.hi != b.hi ? a.hi > b.hi : a.lo >= b.lo;
}

static inline u128 u128_add(u128 a, u128 b)
{
    u128 r;
    r.lo = a.lo + b.lo;
    r.hi = a.hi + b.hi + (r.lo < a.lo);
    return r;
}

static inline u128 u128_sub(u128 a, u128 b)
{
    u128 r;
    r.lo = a.lo - b.lo;
    r.hi = a.hi - b.hi - (a.lo < b.lo);
    return r;
}

static inline u128 u128_shl(u128 a, int n)
{
    if (n <= 0)
        return a;
    if (n >= 128)
        return {0, 0};
    if (n >= 64)
        return {a.lo << (n - 64), 0};
    return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
}

static inline u128 u128_shr_sticky(u128 a, int n)
{
    if (n <= 0)
        return a;
    if (n >= 128)
        return {0, !u128_is_zero(a)};
    u128 r;
    bool lost;
    if (n >= 64) {
        lost = a.lo || (n > 64 && (a.hi << (128 - n)));
        r = {0, n == 64 ? a.hi : a.hi >> (n - 64)};
    } else {
        lost = a.lo << (64 - n);
        r = {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
    }
    r.lo |= lost;
    return r;
}

static inline int u128_top_bit(u128 a)
{
    if (a.hi)
        return 127 - __builtin_clzll(a.hi);
    if (a.lo)
        return 63 - __builtin_clzll(a.lo);
    return -1;
}

// Reduces a wide significand whose leading bit is `top` to the working width
// of the format (hidden bit at fbits + 3) with every discarded bit sticky.
template <class F> static inline typename F::bits reduce_wide(u128 m, int top)
{
    int shift = top - (F::fbits + 3);
    if (shift >= 0)
        return (typename F::bits)u128_shr_sticky(m, shift).lo;
    return (typename F::bits)u128_shl(m, -shift).lo;
}

} // namespace ieee754
