// fpu-oracle-test IMAGE [--rounds=N] [gtest flags]: the emulator's IEEE 754
// library, running on the simulated board, against this host's own FPU.
//
// For every operation and every rounding mode, batches of edge and random
// operands (signed zeros, denormals, infinities, quiet and signalling NaNs,
// values near rounding and range boundaries) go through the library in the
// 2008 NaN mode, whose NaN encoding is the host's.  Results must match bit
// for bit and the cause and flag fields must both hold exactly the host's
// exception flags.  Where the host has no defined answer the library's own
// rules are the oracle: a NaN result is any NaN here (payloads are checked by
// the ktest tables), an invalid operation on numbers gives the default NaN,
// and an invalid conversion to integer gives 0 for a NaN and the extreme of
// the operand's sign otherwise.
#include "harness/guest.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <xmmintrin.h>
#include <emmintrin.h>

#pragma STDC FENV_ACCESS ON

namespace {

// The board image is the one argument that is not --rounds; g_rounds is the number of batches per
// rounding mode, and --rounds replaces it.
std::string g_image;
unsigned g_rounds = 2;

// NAN2008 and ABS2008 are or'ed with the rounding-mode index into the second argument of the board
// call; the EXC_ bits follow the order of the five-bit cause and flag fields that judge extracts
// from the csr word.
constexpr uint32_t NAN2008 = 0x40000, ABS2008 = 0x80000;
constexpr unsigned EXC_I = 1, EXC_U = 2, EXC_O = 4, EXC_Z = 8, EXC_V = 16;
// Indexed by the same mode number, 0 to 3, that the board receives, so entry n of each array has
// to describe the board's mode n.
const int host_modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
const char *const mode_names[4] = {"nearest", "toward zero", "up", "down"};

// Translates the host's sticky fenv flags into EXC_ bits, so that they compare directly with the
// library's fields.
unsigned host_flags()
{
    int f = std::fetestexcept(FE_ALL_EXCEPT);
    return ((f & FE_INEXACT) ? EXC_I : 0) | ((f & FE_UNDERFLOW) ? EXC_U : 0) | ((f & FE_OVERFLOW) ? EXC_O : 0) |
           ((f & FE_DIVBYZERO) ? EXC_Z : 0) | ((f & FE_INVALID) ? EXC_V : 0);
}

// Only the low 32 bits of the 64-bit slot carry a single; memcpy reinterprets the bits rather than
// converting the value.
float f32(uint64_t b)
{
    uint32_t w = (uint32_t)b;
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

double f64(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

uint64_t bits(float f)
{
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

uint64_t bits(double d)
{
    uint64_t w;
    std::memcpy(&w, &d, 8);
    return w;
}

// A magnitude above infinity's encoding means an all-ones exponent with a nonzero fraction:
// 0x7f800001 is a NaN and 0x7f800000 is not.
bool sp_nan(uint64_t b)
{
    return ((uint32_t)b & 0x7fffffff) > 0x7f800000;
}

bool dp_nan(uint64_t b)
{
    return (b & 0x7fffffffffffffffull) > 0x7ff0000000000000ull;
}

// ------------------------------------------------------------- operands

using Rng = std::mt19937_64;

// Fixed operands that sp_operand picks in two of its twelve cases.
const uint32_t sp_edges[] = {
    0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff, 0x807fffff, 0x00800000, 0x80800000,
    0x00800001, 0x00400000, 0x7f7fffff, 0xff7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00001,
    0x7f800001, 0xffbfffff, 0x3f800000, 0xbf800000, 0x3f7fffff, 0x3f800001, 0x40000000, 0x3f000000,
    0x4b800000, 0x4b7fffff, 0x4b800001, 0x4effffff, 0x4f000000, 0xcf000000, 0xcf000001, 0x5effffff,
    0x5f000000, 0xdf000000, 0xdf000001, 0x3fc00000, 0x40200000, 0xc0200000, 0x34000000, 0x33800000,
};

const uint64_t dp_edges[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull,
    0x000fffffffffffffull, 0x0010000000000000ull, 0x8010000000000000ull, 0x0008000000000000ull,
    0x7fefffffffffffffull, 0xffefffffffffffffull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
    0x7ff8000000000000ull, 0xfff8000000000001ull, 0x7ff0000000000001ull, 0xfff7ffffffffffffull,
    0x3ff0000000000000ull, 0xbff0000000000000ull, 0x3fefffffffffffffull, 0x3ff0000000000001ull,
    0x41e0000000000000ull, 0xc1e0000000000000ull, 0x41dfffffffc00000ull, 0x41dfffffffe00000ull,
    0xc1e0000000200000ull, 0x43e0000000000000ull, 0xc3e0000000000000ull, 0x43dfffffffffffffull,
    0x4330000000000000ull, 0x432fffffffffffffull, 0x3810000000000000ull, 0x380fffffffffffffull,
    0x36a0000000000000ull, 0x47efffffe0000000ull, 0x47effffff0000000ull, 0x3ca0000000000000ull,
};

// The sign is drawn before the case even where the case ignores it, so reordering the draws
// changes every later operand for the same seed. Cases 9 to 11 return raw random bits.
uint32_t sp_operand(Rng &rng)
{
    uint32_t s = (uint32_t)(rng() & 1) << 31;
    switch (rng() % 12) {
    case 0:
    case 1:
        return sp_edges[rng() % (sizeof(sp_edges) / sizeof(sp_edges[0]))];
    case 2:   // denormal
        return s | ((uint32_t)rng() & 0x7fffff);
    case 3:   // just above the normal range's bottom
        return s | (uint32_t)(1 + rng() % 24) << 23 | ((uint32_t)rng() & 0x7fffff);
    case 4:   // near overflow
        return s | (uint32_t)(254 - rng() % 24) << 23 | ((uint32_t)rng() & 0x7fffff);
    case 5:   // few significand bits: exact results and ties
        // Three random significand bits shifted by 0 to 20 places leave at most three bits set, so
        // sums and products are often exact or land on ties; the exponent spans 87 to 166.
        return s | (uint32_t)(127 - 40 + rng() % 80) << 23 | ((uint32_t)rng() & 0x7) << (rng() % 21);
    case 6:   // significand of all ones
        return s | (uint32_t)(127 - 40 + rng() % 80) << 23 | (0x7fffff - ((uint32_t)rng() & 0xf));
    case 7:   // integers and halves around the conversion boundaries
        // Biased exponents 147 to 191 give magnitudes from 2^20 up to 2^64, which brackets both
        // the 2^31 and the 2^63 conversion limits.
        return s | (uint32_t)(127 + 20 + rng() % 45) << 23 | ((uint32_t)rng() & 0x7fffff);
    case 8:   // NaNs of both kinds with payloads
        // The or with 1 keeps the fraction nonzero, so the result is never an infinity; the top
        // fraction bit stays random, which yields quiet and signalling NaNs alike.
        return s | 0x7f800000 | (((uint32_t)rng() & 0x7fffff) | 1);
    default:
        return (uint32_t)rng();
    }
}

// The fraction is drawn once and shared by every case that uses one; two of the thirteen cases
// return raw random bits.
uint64_t dp_operand(Rng &rng)
{
    uint64_t s = (rng() & 1) << 63, frac = rng() & 0xfffffffffffffull;
    switch (rng() % 13) {
    case 0:
    case 1:
        return dp_edges[rng() % (sizeof(dp_edges) / sizeof(dp_edges[0]))];
    case 2:
        return s | frac;
    case 3:
        return s | (uint64_t)(1 + rng() % 53) << 52 | frac;
    case 4:
        return s | (uint64_t)(2046 - rng() % 53) << 52 | frac;
    case 5:
        return s | (uint64_t)(1023 - 60 + rng() % 120) << 52 | (rng() & 0x7) << (rng() % 50);
    case 6:
        return s | (uint64_t)(1023 - 60 + rng() % 120) << 52 | (0xfffffffffffffull - (rng() & 0xf));
    case 7:   // the single range's edges, for narrowing
        // Unbiased exponents -156 to -123 straddle the single format's denormal range and its
        // smallest normal, 2^-126.
        return s | (uint64_t)(1023 - 126 - 30 + rng() % 34) << 52 | frac;
    case 8:
        // Unbiased exponents 124 to 129 straddle the largest single exponent, so narrowing both
        // stays finite and overflows.
        return s | (uint64_t)(1023 + 124 + rng() % 6) << 52 | frac;
    case 9:   // around 2^31 and 2^63
        return s | (uint64_t)(1023 + 28 + rng() % 38) << 52 | frac;
    case 10:
        return s | 0x7ff0000000000000ull | frac | 1;
    default:
        return rng();
    }
}

// The random right shift spreads magnitudes over every width; half of the values are negated, and
// one in eight is replaced by a fixed value such as 16777217, which a single cannot hold exactly.
uint64_t int_operand(Rng &rng, bool wide)
{
    uint64_t v = rng() >> (rng() % 64);
    if (rng() & 1)
        v = 0 - v;
    if (rng() % 8 == 0) {
        static const int64_t e[] = {0, 1, -1, 10, -10, 16777216, 16777217, -16777217, INT32_MAX, INT32_MIN,
                                    INT64_MAX, INT64_MIN, (1ll << 53) + 1, -(1ll << 53) - 1};
        v = (uint64_t)e[rng() % (sizeof(e) / sizeof(e[0]))];
    }
    // The narrow form keeps only the low 32 bits, which the fint cases read as an int32_t.
    return wide ? v : (uint32_t)v;
}

// ------------------------------------------------------------ the host side

struct Ref {
    // The host's result bits and its exception flags as EXC_ bits.
    uint64_t r;
    unsigned flags;
};

using HostFn = std::function<Ref(uint64_t a, uint64_t b, uint64_t c)>;
using GenFn = std::function<void(Rng &, uint64_t *a, uint64_t *b, uint64_t *c)>;

// Selects how judge compares: floating bits, a compare's 0 or 1, or an integer of 32 or 64 bits.
enum class Kind { sp, dp, cmp, to_int32, to_int64 };

struct OpCase {
    const char *name;
    fpu_oracle_op op;
    Kind kind;
    GenFn gen;
    HostFn host;
    int nan_operands;   // how many of a, b, c are floating-point operands
    // Whether the floating operands are singles, for the NaN test in any_nan and for the sign bit
    // that judge reads.
    bool sp_operands;
    bool negated = false;   // the result is negated last (a default NaN then has its sign set)
};

// Lets GoogleTest print a parameter by its name instead of its bytes.
void PrintTo(const OpCase &oc, std::ostream *os)
{
    *os << oc.name;
}

// Flags are cleared just before f runs, so the flags that come back belong to f alone.
template <typename F> Ref host_run(F f)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    uint64_t r = f();
    return {r, host_flags()};
}

// Operands beyond n stay 0, and so do unused argument slots on the board.
GenFn sp_gen(int n)
{
    return [n](Rng &g, uint64_t *a, uint64_t *b, uint64_t *c) {
        *a = sp_operand(g);
        *b = n > 1 ? sp_operand(g) : 0;
        *c = n > 2 ? sp_operand(g) : 0;
    };
}

GenFn dp_gen(int n)
{
    return [n](Rng &g, uint64_t *a, uint64_t *b, uint64_t *c) {
        *a = dp_operand(g);
        *b = n > 1 ? dp_operand(g) : 0;
        *c = n > 2 ? dp_operand(g) : 0;
    };
}

// c carries the relation mask, 1 to 15, in bits 0 to 3 and the signalling choice in bit 4; for
// example 0x13 asks for less-or-equal with a signalling compare.
GenFn cmp_gen(bool dp)
{
    return [dp](Rng &g, uint64_t *a, uint64_t *b, uint64_t *c) {
        *a = dp ? dp_operand(g) : sp_operand(g);
        // Equal operands often enough to see the equal relation.
        *b = (g() % 4 == 0) ? *a : (dp ? dp_operand(g) : sp_operand(g));
        *c = (1 + g() % 15) | (g() & 1) << 4;
    };
}

GenFn int_gen(bool wide)
{
    return [wide](Rng &g, uint64_t *a, uint64_t *b, uint64_t *c) {
        *a = int_operand(g, wide);
        *b = *c = 0;
    };
}

// The relation of two values, evaluated without raising anything, and the
// host's flags from one comiss/ucomiss (signalling or quiet compare).
template <typename T> Ref host_cmp(T x, T y, unsigned rel, bool sig)
{
    // The relation is worked out before the flags are cleared, so whatever these C comparisons
    // raise on NaNs never reaches the result.
    bool un = std::isnan(x) || std::isnan(y);
    bool lt = !un && x < y, gt = !un && x > y, eq = !un && !lt && !gt;
    std::feclearexcept(FE_ALL_EXCEPT);
    if constexpr (sizeof(T) == 4) {
        // volatile keeps the intrinsic from being dropped even though its value is unused, since
        // only its flags are wanted.
        volatile int r = sig ? _mm_comieq_ss(_mm_set_ss(x), _mm_set_ss(y)) : _mm_ucomieq_ss(_mm_set_ss(x), _mm_set_ss(y));
        (void)r;
    } else {
        volatile int r = sig ? _mm_comieq_sd(_mm_set_sd(x), _mm_set_sd(y)) : _mm_ucomieq_sd(_mm_set_sd(x), _mm_set_sd(y));
        (void)r;
    }
    unsigned flags = host_flags();
    // For x = 2, y = 1 and rel = 6 (equal or greater), gt holds and the result is 1.
    bool res = ((rel & 1) && lt) || ((rel & 2) && eq) || ((rel & 4) && gt) || ((rel & 8) && un);
    return {(uint64_t)res, flags};
}

// Built at static initialisation, before main parses its arguments. The volatile operands keep the
// compiler from folding the operations at build time, so they run under the rounding mode that the
// test sets and raise real flags.
std::vector<OpCase> op_cases()
{
    std::vector<OpCase> v;
    auto sp2 = [&](const char *n, fpu_oracle_op op, float (*f)(float, float)) {
        v.push_back({n, op, Kind::sp, sp_gen(2), [f](uint64_t a, uint64_t b, uint64_t) {
                         volatile float x = f32(a), y = f32(b);
                         return host_run([&] { volatile float r = f(x, y); return bits((float)r); });
                     }, 2, true});
    };
    auto dp2 = [&](const char *n, fpu_oracle_op op, double (*f)(double, double)) {
        v.push_back({n, op, Kind::dp, dp_gen(2), [f](uint64_t a, uint64_t b, uint64_t) {
                         volatile double x = f64(a), y = f64(b);
                         return host_run([&] { volatile double r = f(x, y); return bits((double)r); });
                     }, 2, false});
    };
    sp2("sp_add", FPU_ORACLE_SP_ADD, [](float x, float y) { return x + y; });
    sp2("sp_sub", FPU_ORACLE_SP_SUB, [](float x, float y) { return x - y; });
    sp2("sp_mul", FPU_ORACLE_SP_MUL, [](float x, float y) { return x * y; });
    sp2("sp_div", FPU_ORACLE_SP_DIV, [](float x, float y) { return x / y; });
    dp2("dp_add", FPU_ORACLE_DP_ADD, [](double x, double y) { return x + y; });
    dp2("dp_sub", FPU_ORACLE_DP_SUB, [](double x, double y) { return x - y; });
    dp2("dp_mul", FPU_ORACLE_DP_MUL, [](double x, double y) { return x * y; });
    dp2("dp_div", FPU_ORACLE_DP_DIV, [](double x, double y) { return x / y; });

    v.push_back({"sp_sqrt", FPU_ORACLE_SP_SQRT, Kind::sp, sp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile float x = f32(a);
                     return host_run([&] { volatile float r = std::sqrt((float)x); return bits((float)r); });
                 }, 1, true});
    v.push_back({"dp_sqrt", FPU_ORACLE_DP_SQRT, Kind::dp, dp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile double x = f64(a);
                     return host_run([&] { volatile double r = std::sqrt((double)x); return bits((double)r); });
                 }, 1, false});

    v.push_back({"sp_cmp", FPU_ORACLE_SP_CMP, Kind::cmp, cmp_gen(false), [](uint64_t a, uint64_t b, uint64_t c) {
                     return host_cmp(f32(a), f32(b), (unsigned)(c & 15), c >> 4);
                 }, 2, true});
    v.push_back({"dp_cmp", FPU_ORACLE_DP_CMP, Kind::cmp, cmp_gen(true), [](uint64_t a, uint64_t b, uint64_t c) {
                     return host_cmp(f64(a), f64(b), (unsigned)(c & 15), c >> 4);
                 }, 2, false});

    // Widening a single to double, so the operand is a single (sp_operands true) while the result
    // is judged as a double.
    v.push_back({"dp_fsp", FPU_ORACLE_DP_FSP, Kind::dp, sp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile float x = f32(a);
                     return host_run([&] { volatile double r = (double)x; return bits((double)r); });
                 }, 1, true});
    v.push_back({"sp_fdp", FPU_ORACLE_SP_FDP, Kind::sp, dp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile double x = f64(a);
                     return host_run([&] { volatile float r = (float)x; return bits((float)r); });
                 }, 1, false});

    // The conversion rounds in the current SSE rounding mode; on an invalid input the host returns
    // its integer-indefinite value, which judge replaces with the library's rule.
    v.push_back({"sp_tint", FPU_ORACLE_SP_TINT, Kind::to_int32, sp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile float x = f32(a);
                     return host_run([&] { return (uint64_t)(uint32_t)_mm_cvtss_si32(_mm_set_ss(x)); });
                 }, 1, true});
    v.push_back({"dp_tint", FPU_ORACLE_DP_TINT, Kind::to_int32, dp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile double x = f64(a);
                     return host_run([&] { return (uint64_t)(uint32_t)_mm_cvtsd_si32(_mm_set_sd(x)); });
                 }, 1, false});
    v.push_back({"sp_tlong", FPU_ORACLE_SP_TLONG, Kind::to_int64, sp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile float x = f32(a);
                     return host_run([&] { return (uint64_t)_mm_cvtss_si64(_mm_set_ss(x)); });
                 }, 1, true});
    v.push_back({"dp_tlong", FPU_ORACLE_DP_TLONG, Kind::to_int64, dp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile double x = f64(a);
                     return host_run([&] { return (uint64_t)_mm_cvtsd_si64(_mm_set_sd(x)); });
                 }, 1, false});

    // No floating operand, so nan_operands is 0 and any_nan never looks at the integer.
    v.push_back({"sp_fint", FPU_ORACLE_SP_FINT, Kind::sp, int_gen(false), [](uint64_t a, uint64_t, uint64_t) {
                     volatile int32_t x = (int32_t)a;
                     return host_run([&] { volatile float r = (float)x; return bits((float)r); });
                 }, 0, true});
    v.push_back({"dp_fint", FPU_ORACLE_DP_FINT, Kind::dp, int_gen(false), [](uint64_t a, uint64_t, uint64_t) {
                     volatile int32_t x = (int32_t)a;
                     return host_run([&] { volatile double r = (double)x; return bits((double)r); });
                 }, 0, true});
    v.push_back({"sp_flong", FPU_ORACLE_SP_FLONG, Kind::sp, int_gen(true), [](uint64_t a, uint64_t, uint64_t) {
                     volatile int64_t x = (int64_t)a;
                     return host_run([&] { volatile float r = (float)x; return bits((float)r); });
                 }, 0, true});
    v.push_back({"dp_flong", FPU_ORACLE_DP_FLONG, Kind::dp, int_gen(true), [](uint64_t a, uint64_t, uint64_t) {
                     volatile int64_t x = (int64_t)a;
                     return host_run([&] { volatile double r = (double)x; return bits((double)r); });
                 }, 0, false});

    // a is the addend and b and c are the factors; std::fma rounds only once.
    v.push_back({"sp_maddf", FPU_ORACLE_SP_MADDF, Kind::sp, sp_gen(3), [](uint64_t a, uint64_t b, uint64_t c) {
                     volatile float z = f32(a), x = f32(b), y = f32(c);
                     return host_run([&] { volatile float r = std::fma((float)x, (float)y, (float)z); return bits((float)r); });
                 }, 3, true});
    v.push_back({"dp_maddf", FPU_ORACLE_DP_MADDF, Kind::dp, dp_gen(3), [](uint64_t a, uint64_t b, uint64_t c) {
                     volatile double z = f64(a), x = f64(b), y = f64(c);
                     return host_run([&] { volatile double r = std::fma((double)x, (double)y, (double)z); return bits((double)r); });
                 }, 3, false});

    v.push_back({"sp_rint", FPU_ORACLE_SP_RINT, Kind::sp, sp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile float x = f32(a);
                     return host_run([&] { volatile float r = std::rint((float)x); return bits((float)r); });
                 }, 1, true});
    v.push_back({"dp_rint", FPU_ORACLE_DP_RINT, Kind::dp, dp_gen(1), [](uint64_t a, uint64_t, uint64_t) {
                     volatile double x = f64(a);
                     return host_run([&] { volatile double r = std::rint((double)x); return bits((double)r); });
                 }, 1, false});

    // COP1X: the product is rounded, then the sum (or difference).
    v.push_back({"sp_madd", FPU_ORACLE_SP_MADD, Kind::sp, sp_gen(3), [](uint64_t a, uint64_t b, uint64_t c) {
                     // As in sp_maddf, a is the addend. The product goes through the volatile p so
                     // that it is rounded on its own and cannot be contracted into a fused
                     // operation.
                     volatile float r0 = f32(a), s = f32(b), t = f32(c);
                     return host_run([&] {
                         volatile float p = s * t;
                         volatile float r = p + r0;
                         return bits((float)r);
                     });
                 }, 3, true});
    v.push_back({"dp_madd", FPU_ORACLE_DP_MADD, Kind::dp, dp_gen(3), [](uint64_t a, uint64_t b, uint64_t c) {
                     volatile double r0 = f64(a), s = f64(b), t = f64(c);
                     return host_run([&] {
                         volatile double p = s * t;
                         volatile double r = p + r0;
                         return bits((double)r);
                     });
                 }, 3, false});
    // Computes -(s*t - a); negated is true, so judge expects the default NaN with its sign set
    // when the operation is invalid.
    v.push_back({"sp_nmsub", FPU_ORACLE_SP_NMSUB, Kind::sp, sp_gen(3), [](uint64_t a, uint64_t b, uint64_t c) {
                     volatile float r0 = f32(a), s = f32(b), t = f32(c);
                     return host_run([&] {
                         volatile float p = s * t;
                         volatile float q = p - r0;
                         return bits((float)-q);
                     });
                 }, 3, true, true});
    v.push_back({"dp_nmsub", FPU_ORACLE_DP_NMSUB, Kind::dp, dp_gen(3), [](uint64_t a, uint64_t b, uint64_t c) {
                     volatile double r0 = f64(a), s = f64(b), t = f64(c);
                     return host_run([&] {
                         volatile double p = s * t;
                         volatile double q = p - r0;
                         return bits((double)-q);
                     });
                 }, 3, false, true});
    return v;
}

// ------------------------------------------------------------- the board

struct Board {
    // Board addresses of fpu_oracle_run and fpu_oracle_cases, which main looks up.
    std::unique_ptr<sim::Guest> guest;
    uint32_t run_fn = 0, cases = 0;
};

// Set by main before any test runs.
Board *g_board;

class FpuOracle : public testing::TestWithParam<OpCase> {};

// The # flag adds 0x only to nonzero values, so zero prints as 0.
std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%#llx", (unsigned long long)v);
    return buf;
}

// Whether any floating-point operand is a NaN (those give NaN results whose
// payload the ktest tables check).
bool any_nan(const OpCase &oc, const fpu_oracle_case &k)
{
    // Only the first nan_operands slots count; integer operands and the compare's relation word
    // never do.
    const uint64_t ops[3] = {k.a, k.b, k.c};
    for (int i = 0; i < oc.nan_operands; i++)
        if (oc.sp_operands ? sp_nan(ops[i]) : dp_nan(ops[i]))
            return true;
    return false;
}

// Quiet bit set with a zero payload; negated sets the sign bit as well.
uint64_t default_nan(bool sp, bool negated)
{
    if (sp)
        return negated ? 0xffc00000ull : 0x7fc00000ull;
    return negated ? 0xfff8000000000000ull : 0x7ff8000000000000ull;
}

// An empty string when the library's answer is right.
std::string judge(const OpCase &oc, const fpu_oracle_case &k, const Ref &host)
{
    // The cause field lies in bits 12 to 16 and the flag field in bits 2 to 6, and each has to
    // equal the host's flags exactly. An inexact-only result needs csr bits 12 and 2 set.
    unsigned cause = (k.csr >> 12) & 0x1f, flags = (k.csr >> 2) & 0x1f;
    std::ostringstream why;
    if (cause != host.flags || flags != host.flags)
        why << "exceptions: cause " << hex(cause) << " flags " << hex(flags) << ", host " << hex(host.flags) << "; ";
    // This bit fails a case on its own, whatever the result was.
    if (k.csr & 0x20000)
        why << "unimplemented-operation cause set; ";

    switch (oc.kind) {
    case Kind::sp:
    case Kind::dp: {
        bool sp = oc.kind == Kind::sp;
        bool host_nan = sp ? sp_nan(host.r) : dp_nan(host.r);
        // A single result occupies the low 32 bits of r.
        uint64_t lib = sp ? (uint32_t)k.r : k.r;
        // When the host gives a NaN, any library NaN passes, unless the operation was invalid with
        // no NaN operand; then only the default NaN passes, so sp_sqrt of -1 has to give
        // 0x7fc00000.
        if (host_nan) {
            if (!(sp ? sp_nan(lib) : dp_nan(lib)))
                why << "result " << hex(lib) << ", host a NaN; ";
            else if ((host.flags & EXC_V) && !any_nan(oc, k) && lib != default_nan(sp, oc.negated))
                why << "invalid result " << hex(lib) << " is not the default NaN; ";
        } else if (lib != host.r) {
            why << "result " << hex(lib) << ", host " << hex(host.r) << "; ";
        }
        break;
    }
    case Kind::cmp:
        if (k.r != host.r)
            why << "compare " << k.r << ", host " << host.r << "; ";
        break;
    case Kind::to_int32:
    case Kind::to_int64: {
        bool wide = oc.kind == Kind::to_int64;
        uint64_t lib = wide ? k.r : (uint32_t)k.r;
        uint64_t want = host.r;
        // For an invalid input the library's rule replaces the host's answer: dp_tint of -3e9 must
        // give 0x80000000, of +3e9 0x7fffffff, and of a NaN 0.
        if (host.flags & EXC_V) {
            // No host answer: NaN gives 0, otherwise the extreme of the sign.
            bool neg = oc.sp_operands ? (k.a >> 31) & 1 : k.a >> 63;
            uint64_t max = wide ? 0x7fffffffffffffffull : 0x7fffffffull;
            want = any_nan(oc, k) ? 0 : neg ? max + 1 : max;
        }
        if (lib != want)
            why << "integer " << hex(lib) << ", want " << hex(want) << "; ";
        break;
    }
    }
    return why.str();
}

TEST_P(FpuOracle, MatchesHostFpu)
{
    const OpCase &oc = GetParam();
    sim::Guest &g = *g_board->guest;
    // Each operation has its own fixed seed, so its operands are the same on every run, whichever
    // other tests run.
    Rng rng(0x5eed0000 + (unsigned)oc.op);
    // Each board call handles one batch of FPU_ORACLE_MAX cases.
    std::vector<fpu_oracle_case> cases(FPU_ORACLE_MAX);
    unsigned checked = 0, failed = 0;
    std::ostringstream report;

    for (unsigned mode = 0; mode < 4; mode++) {
        for (unsigned round = 0; round < g_rounds; round++) {
            for (auto &k : cases) {
                uint64_t a, b, c;
                oc.gen(rng, &a, &b, &c);
                // The remaining fields are cleared, and the board fills in the result and csr.
                k = {a, b, c, 0, 0, 0};
            }
            ASSERT_TRUE(g.write(g_board->cases, cases.data(), cases.size() * sizeof(cases[0])));
            uint64_t ret = 0;
            // The second word is the mode plus both 2008 bits; mode 2 (up) sends 0xc0002. The call
            // returns the number of cases it ran, which has to equal the batch size.
            ASSERT_TRUE(g.call(g_board->run_fn, {(uint32_t)oc.op, NAN2008 | ABS2008 | mode, (uint32_t)cases.size()}, &ret))
                << g.last_error();
            ASSERT_EQ((int32_t)ret, (int32_t)cases.size());
            ASSERT_TRUE(g.read(g_board->cases, cases.data(), cases.size() * sizeof(cases[0])));

            // The host has to round the same way as the board before the references are computed;
            // the mode is reset afterwards so that the rest of the program runs under the default.
            std::fesetround(host_modes[mode]);
            for (const auto &k : cases) {
                Ref host = oc.host(k.a, k.b, k.c);
                std::string why = judge(oc, k, host);
                checked++;
                if (why.empty())
                    continue;
                // Every failure is counted, but only the first 12 are written to the report.
                if (failed++ < 12)
                    report << oc.name << " rounding " << mode_names[mode] << " (" << hex(k.a) << ", " << hex(k.b)
                           << ", " << hex(k.c) << "): " << why << "\n";
            }
            std::fesetround(FE_TONEAREST);
        }
    }
    EXPECT_EQ(failed, 0u) << failed << " of " << checked << " cases differ:\n" << report.str();
}

INSTANTIATE_TEST_SUITE_P(Ops, FpuOracle, testing::ValuesIn(op_cases()),
                         [](const testing::TestParamInfo<OpCase> &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    // InitGoogleTest strips its own flags from argv first, so what remains is the image and
    // --rounds; of several other arguments, the last one wins as the image.
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            g_rounds = (unsigned)std::stoul(a.substr(9));
        else
            g_image = a;
    }
    if (g_image.empty()) {
        std::fprintf(stderr, "usage: fpu-oracle-test IMAGE [--rounds=N] [gtest flags]\n");
        return 2;
    }
    Board board;
    std::string error;
    board.guest = sim::Guest::open(g_image, &error);
    if (!board.guest) {
        std::fprintf(stderr, "fpu-oracle-test: %s\n", error.c_str());
        return 2;
    }
    // Both symbols have to exist, otherwise the image cannot serve as an oracle.
    if (!board.guest->symbol("fpu_oracle_run", &board.run_fn) || !board.guest->symbol("fpu_oracle_cases", &board.cases)) {
        std::fprintf(stderr, "fpu-oracle-test: %s has no oracle entry\n", g_image.c_str());
        return 2;
    }
    g_board = &board;
    return RUN_ALL_TESTS();
}
