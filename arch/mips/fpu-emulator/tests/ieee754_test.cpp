// The library where it departs from a host FPU, or where the host cannot
// show it: NaN encodings and payloads of both NaN modes, the results of
// invalid conversions, flushing with FS, underflow with its trap enabled,
// legacy ABS/NEG, and the release-6 operations.  Results that IEEE 754 fixes
// are checked against the host's FPU by tests/host/fpu.
#include <karvo/ktest.h>

#include "../ieee754.h"

namespace {

constexpr u32 LEGACY = 0, N2008 = FCSR_NAN2008 | FCSR_ABS2008;
constexpr u32 I = FPU_EXC_INEXACT, U = FPU_EXC_UNDERFLOW, O = FPU_EXC_OVERFLOW, Z = FPU_EXC_ZERODIV,
              V = FPU_EXC_INVALID;

constexpr u32 SP_ONE = 0x3f800000, SP_INF = 0x7f800000, SP_NINF = 0xff800000;
constexpr u64 DP_ONE = 0x3ff0000000000000ull, DP_INF = 0x7ff0000000000000ull;

u32 cause_of(u32 csr)
{
    return (csr >> FCSR_CAUSE_SHIFT) & FPU_EXC_ALL;
}

u32 flags_of(u32 csr)
{
    return (csr >> FCSR_FLAG_SHIFT) & FPU_EXC_ALL;
}

// Cause and flags both equal `exc`.
#define EXPECT_RAISED(t, csr, exc)                       \
    do {                                                 \
        KTEST_EXPECT_EQ(t, cause_of(csr), (u32)(exc));   \
        KTEST_EXPECT_EQ(t, flags_of(csr), (u32)(exc));   \
    } while (0)

void signalling_nans_quieten_by_mode(struct ktest *t)
{
    static const struct {
        u32 mode;
        u32 in, out;
    } sp[] = {
        {LEGACY, 0x7fc00000, 0x7fa00000},   // only the quiet bit: keep a payload bit
        {LEGACY, 0x7fc00001, 0x7f800001},
        {LEGACY, 0xffffffff, 0xffbfffff},
        {N2008, 0x7f800001, 0x7fc00001},
        {N2008, 0xff812345, 0xffc12345},
    };
    for (const auto &c : sp) {
        u32 csr = c.mode;
        KTEST_EXPECT_EQ(t, ieee754sp_nanxcpt(&csr, c.in), c.out);
        EXPECT_RAISED(t, csr, V);
        // The same through an operation, and its result on the other side.
        csr = c.mode;
        KTEST_EXPECT_EQ(t, ieee754sp_add(&csr, c.in, SP_ONE), c.out);
        KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, SP_ONE, c.in), c.out);
        EXPECT_RAISED(t, csr, V);
    }
    static const struct {
        u32 mode;
        u64 in, out;
    } dp[] = {
        {LEGACY, 0x7ff8000000000000ull, 0x7ff4000000000000ull},
        {LEGACY, 0x7ff8000000000001ull, 0x7ff0000000000001ull},
        {N2008, 0x7ff0000000000001ull, 0x7ff8000000000001ull},
    };
    for (const auto &c : dp) {
        u32 csr = c.mode;
        KTEST_EXPECT_EQ(t, ieee754dp_sub(&csr, c.in, DP_ONE), c.out);
        EXPECT_RAISED(t, csr, V);
    }
}

void invalid_operations_give_the_default_nan(struct ktest *t)
{
    static const struct {
        u32 mode;
        u32 sp;
        u64 dp;
    } modes[] = {{LEGACY, 0x7fbfffff, 0x7ff7ffffffffffffull}, {N2008, 0x7fc00000, 0x7ff8000000000000ull}};
    for (const auto &m : modes) {
        u32 csr = m.mode;
        KTEST_EXPECT_EQ(t, ieee754sp_sub(&csr, SP_INF, SP_INF), m.sp);
        EXPECT_RAISED(t, csr, V);
        KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, 0, SP_NINF), m.sp);
        KTEST_EXPECT_EQ(t, ieee754sp_div(&csr, 0x80000000, 0), m.sp);
        KTEST_EXPECT_EQ(t, ieee754sp_sqrt(&csr, 0xbf800000), m.sp);
        KTEST_EXPECT_EQ(t, ieee754sp_maddf(&csr, SP_NINF, SP_INF, SP_ONE), m.sp);
        KTEST_EXPECT_EQ(t, ieee754dp_add(&csr, DP_INF, DP_INF | (1ull << 63)), m.dp);
        KTEST_EXPECT_EQ(t, ieee754dp_div(&csr, DP_INF, DP_INF), m.dp);
        KTEST_EXPECT_EQ(t, ieee754dp_sqrt(&csr, 0x8000000000000001ull), m.dp);
        EXPECT_RAISED(t, csr, V);
    }
}

// Quiet NaNs come back unchanged, sign and payload; a signalling NaN wins
// over a quiet one whatever the order.
void nan_operands_propagate(struct ktest *t)
{
    const u32 qx = 0xffc12345, qy = 0x7fc54321, sx = 0xff812345, sy = 0x7f854321;
    static const struct {
        u32 x, y, r, exc;
    } cases[] = {
        {SP_ONE, qy, qy, 0},   {qx, SP_ONE, qx, 0},   {qx, qy, qx, 0},
        {sx, qy, sx | 0x400000, V}, {qx, sy, sy | 0x400000, V}, {sx, sy, sx | 0x400000, V},
    };
    for (const auto &c : cases) {
        u32 csr = N2008;
        KTEST_EXPECT_EQ(t, ieee754sp_add(&csr, c.x, c.y), c.r);
        KTEST_EXPECT_EQ(t, cause_of(csr), c.exc);
        csr = N2008;
        KTEST_EXPECT_EQ(t, ieee754sp_div(&csr, c.x, c.y), c.r);
        csr = N2008;
        // Subtraction does not flip the sign of a NaN it returns.
        KTEST_EXPECT_EQ(t, ieee754sp_sub(&csr, c.x, c.y), c.r);
    }
}

void invalid_conversions_to_integer(struct ktest *t)
{
    const s32 MAX32 = 0x7fffffff, MIN32 = (s32)0x80000000;
    static const struct {
        u32 x;
        s32 legacy, n2008;
        u32 exc;
    } sp[] = {
        {0x4effffff, 0x7fffff80, 0x7fffff80, 0},   // largest single below 2^31
        {0x4f000000, MAX32, MAX32, V},             // 2^31
        {0xcf000000, MIN32, MIN32, 0},             // -2^31 fits
        {0xcf32d05e, MAX32, MIN32, V},             // -3e9
        {0x7f800000, MAX32, MAX32, V},
        {0xff800000, MAX32, MIN32, V},
        {0x7fc00000, MAX32, 0, V},
        {0xffbfffff, MAX32, 0, V},
    };
    for (const auto &c : sp) {
        u32 csr = LEGACY;
        KTEST_EXPECT_EQ(t, ieee754sp_tint(&csr, c.x), c.legacy);
        EXPECT_RAISED(t, csr, c.exc);
        csr = N2008;
        KTEST_EXPECT_EQ(t, ieee754sp_tint(&csr, c.x), c.n2008);
        EXPECT_RAISED(t, csr, c.exc);
    }

    const s64 MAX64 = 0x7fffffffffffffffll, MIN64 = (s64)0x8000000000000000ull;
    static const struct {
        u64 x;
        s64 legacy, n2008;
        u32 exc;
    } dp[] = {
        {0x43e0000000000000ull, MAX64, MAX64, V},   // 2^63
        {0xc3e0000000000000ull, MIN64, MIN64, 0},   // -2^63
        {0xc3e0000000000001ull, MAX64, MIN64, V},
        {0xfff0000000000000ull, MAX64, MIN64, V},
        {0x7ff4000000000000ull, MAX64, 0, V},
    };
    for (const auto &c : dp) {
        u32 csr = LEGACY;
        KTEST_EXPECT_EQ(t, ieee754dp_tlong(&csr, c.x), c.legacy);
        EXPECT_RAISED(t, csr, c.exc);
        csr = N2008;
        KTEST_EXPECT_EQ(t, ieee754dp_tlong(&csr, c.x), c.n2008);
        EXPECT_RAISED(t, csr, c.exc);
    }

    // 2147483647.6 rounds to 2^31, which does not fit: invalid, not inexact.
    u32 csr = LEGACY;
    KTEST_EXPECT_EQ(t, ieee754dp_tint(&csr, 0x41dfffffffe66666ull), MAX32);
    EXPECT_RAISED(t, csr, V);
    csr = FCSR_RZ;
    KTEST_EXPECT_EQ(t, ieee754dp_tint(&csr, 0x41dfffffffe66666ull), MAX32);
    EXPECT_RAISED(t, csr, I);
}

void nans_between_formats(struct ktest *t)
{
    static const struct {
        u32 mode;
        u64 d;
        u32 s, exc;
    } narrow[] = {
        {LEGACY, 0x7ff0000000000001ull, 0x7fbfffff, 0},   // quiet, payload too low for single
        {LEGACY, 0xfff4000000000000ull, 0xffa00000, 0},
        {LEGACY, 0x7ff8000000000000ull, 0x7fa00000, V},   // signalling: quietened first
        {N2008, 0x7ff8000000000001ull, 0x7fc00000, 0},
        {N2008, 0xfff0000000000001ull, 0xffc00000, V},
    };
    for (const auto &c : narrow) {
        u32 csr = c.mode;
        KTEST_EXPECT_EQ(t, ieee754sp_fdp(&csr, c.d), c.s);
        EXPECT_RAISED(t, csr, c.exc);
    }
    static const struct {
        u32 mode;
        u32 s;
        u64 d;
        u32 exc;
    } widen[] = {
        {LEGACY, 0x7fc00000, 0x7ff4000000000000ull, V},
        {LEGACY, 0xff800001, 0xfff0000020000000ull, 0},
        {N2008, 0x7f800001, 0x7ff8000020000000ull, V},
    };
    for (const auto &c : widen) {
        u32 csr = c.mode;
        KTEST_EXPECT_EQ(t, ieee754dp_fsp(&csr, c.s), c.d);
        EXPECT_RAISED(t, csr, c.exc);
    }
}

// With FS set a denormal operand is a zero of its sign and raises inexact;
// a tiny result is a zero (or the smallest normal when rounding away from
// it) with underflow and inexact.
void flush_to_zero(struct ktest *t)
{
    const u32 dn = 0x00000005, ndn = 0x80400000;
    u32 csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_add(&csr, dn, SP_ONE), SP_ONE);
    EXPECT_RAISED(t, csr, I);
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, ndn, SP_ONE), 0x80000000u);
    EXPECT_RAISED(t, csr, I);
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_sqrt(&csr, ndn), 0x80000000u);
    EXPECT_RAISED(t, csr, I);
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_tint(&csr, dn), 0);
    EXPECT_RAISED(t, csr, I);
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_fdp(&csr, 0x8000000000000001ull), 0x80000000u);
    EXPECT_RAISED(t, csr, I);
    // Compares and minimum/maximum keep only the inexact flag.
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_cmp(&csr, dn, 0x80000000, IEEE754_REL_EQ, 0), 1);
    KTEST_EXPECT_EQ(t, cause_of(csr), 0u);
    KTEST_EXPECT_EQ(t, flags_of(csr), I);
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754sp_fmax(&csr, dn, 0), 0u);
    KTEST_EXPECT_EQ(t, cause_of(csr), 0u);
    KTEST_EXPECT_EQ(t, flags_of(csr), I);

    // 2^-100 * 2^-100, and its negation, in each rounding mode.
    const u32 tiny = 0x0d800000;
    static const struct {
        u32 rm;
        u32 pos, neg;
    } tinies[] = {
        {FCSR_RN, 0x00000000, 0x80000000},
        {FCSR_RZ, 0x00000000, 0x80000000},
        {FCSR_RU, 0x00800000, 0x80000000},
        {FCSR_RD, 0x00000000, 0x80800000},
    };
    for (const auto &c : tinies) {
        csr = FCSR_FS | c.rm;
        KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, tiny, tiny), c.pos);
        EXPECT_RAISED(t, csr, U | I);
        csr = FCSR_FS | c.rm;
        KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, tiny | 0x80000000, tiny), c.neg);
        EXPECT_RAISED(t, csr, U | I);
    }
    csr = FCSR_FS;
    KTEST_EXPECT_EQ(t, ieee754dp_mul(&csr, 0x0010000000000000ull, 0x3fe0000000000000ull), 0ull);
    EXPECT_RAISED(t, csr, U | I);
}

// Round and pack at the bottom of the normal range (single), and an exact
// tiny result, which signals underflow only when its trap is enabled.
void round_and_pack_near_the_smallest_normal(struct ktest *t)
{
    static const struct {
        int e;
        u32 m;       // hidden bit at 26
        u32 r, exc;
    } cases[] = {
        {-127, 0x07fffffc, 0x00800000, I},       // (2 - 2^-24) x 2^-127: not tiny after rounding
        {-127, 0x07fffff8, 0x00800000, U | I},   // (2 - 2^-23) x 2^-127
        {-149, 0x06000000, 0x00000002, U | I},   // 1.5 x 2^-149: ties to even
        {-127, 0x06000000, 0x00600000, 0},       // 1.5 x 2^-127: exact
    };
    for (const auto &c : cases) {
        u32 csr = FCSR_RN;
        KTEST_EXPECT_EQ(t, ieee754sp_format(&csr, 0, c.e, c.m), c.r);
        KTEST_EXPECT_EQ(t, flags_of(csr), c.exc);
    }
    u32 csr = FCSR_RZ;
    KTEST_EXPECT_EQ(t, ieee754sp_format(&csr, 0, 128, 0x04000000), 0x7f7fffffu);
    EXPECT_RAISED(t, csr, O | I);

    csr = FCSR_ENABLE_U;
    KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, 0x3fc00000, 0x00400000), 0x00600000u);   // 1.5 x 2^-127
    EXPECT_RAISED(t, csr, U);
    csr = 0;
    KTEST_EXPECT_EQ(t, ieee754sp_mul(&csr, 0x3fc00000, 0x00400000), 0x00600000u);
    EXPECT_RAISED(t, csr, 0);
    csr = FCSR_ENABLE_U;
    KTEST_EXPECT_EQ(t, ieee754dp_mul(&csr, 0x3ff8000000000000ull, 0x0008000000000000ull), 0x000c000000000000ull);
    EXPECT_RAISED(t, csr, U);
    // A double denormal far below single range always underflows.
    csr = FCSR_RU;
    KTEST_EXPECT_EQ(t, ieee754sp_fdp(&csr, 0x00000000000007e8ull), 0x00000001u);
    EXPECT_RAISED(t, csr, U | I);
}

void abs_and_neg_in_both_modes(struct ktest *t)
{
    const u32 q = 0xffbfffff, s = 0x7fc00000;   // legacy: quiet negative NaN, signalling NaN
    u32 csr = LEGACY;
    KTEST_EXPECT_EQ(t, ieee754sp_neg(&csr, q), q);
    KTEST_EXPECT_EQ(t, ieee754sp_abs(&csr, q), q);
    EXPECT_RAISED(t, csr, 0);
    KTEST_EXPECT_EQ(t, ieee754sp_neg(&csr, s), 0x7fa00000u);
    EXPECT_RAISED(t, csr, V);
    KTEST_EXPECT_EQ(t, ieee754sp_abs(&csr, 0x80000000), 0u);
    KTEST_EXPECT_EQ(t, ieee754sp_neg(&csr, 0), 0x80000000u);
    KTEST_EXPECT_EQ(t, ieee754sp_neg(&csr, 0x80000000), 0u);
    KTEST_EXPECT_EQ(t, ieee754dp_neg(&csr, DP_ONE), DP_ONE | (1ull << 63));
    KTEST_EXPECT_EQ(t, csr & FCSR_RM, 0u);   // the rounding mode came back

    // ABS2008: only the sign bit; no exception, the cause left as it was.
    csr = N2008 | (FPU_EXC_OVERFLOW << FCSR_CAUSE_SHIFT);
    KTEST_EXPECT_EQ(t, ieee754sp_neg(&csr, 0x7fc00000), 0xffc00000u);
    KTEST_EXPECT_EQ(t, ieee754sp_abs(&csr, 0xff800001), 0x7f800001u);
    KTEST_EXPECT_EQ(t, ieee754dp_abs(&csr, 0x8000000000000000ull), 0ull);
    KTEST_EXPECT_EQ(t, cause_of(csr), O);
}

void square_roots(struct ktest *t)
{
    static const struct {
        u32 rm;
        u32 r;
    } two[] = {{FCSR_RN, 0x3fb504f3}, {FCSR_RU, 0x3fb504f4}, {FCSR_RZ, 0x3fb504f3}};
    for (const auto &c : two) {
        u32 csr = c.rm;
        KTEST_EXPECT_EQ(t, ieee754sp_sqrt(&csr, 0x40000000), c.r);
        EXPECT_RAISED(t, csr, I);
    }
    u32 csr = 0;
    KTEST_EXPECT_EQ(t, ieee754dp_sqrt(&csr, 0x4000000000000000ull), 0x3ff6a09e667f3bcdull);
    EXPECT_RAISED(t, csr, I);
    csr = 0;
    KTEST_EXPECT_EQ(t, ieee754dp_sqrt(&csr, 0x4010000000000000ull), 0x4000000000000000ull);
    EXPECT_RAISED(t, csr, 0);
    KTEST_EXPECT_EQ(t, ieee754sp_sqrt(&csr, 0x80000000), 0x80000000u);
    KTEST_EXPECT_EQ(t, ieee754dp_sqrt(&csr, DP_INF), DP_INF);
    EXPECT_RAISED(t, csr, 0);
    // The double square root runs on the caller's word: its other bits stay.
    csr = FCSR_RD | FCSR_ALL_ENABLES | FCSR_NAN2008;
    KTEST_EXPECT_EQ(t, ieee754dp_sqrt(&csr, 0x4000000000000000ull), 0x3ff6a09e667f3bccull);
    KTEST_EXPECT_EQ(t, csr, FCSR_RD | FCSR_ALL_ENABLES | FCSR_NAN2008 | 0x1004);
}

void minimum_and_maximum(struct ktest *t)
{
    const u32 m3 = 0xc0400000, m2 = 0xc0000000, p5 = 0x40a00000, m7 = 0xc0e00000, p3 = 0x40400000,
              p2 = 0x40000000, nz = 0x80000000;
    static const struct {
        ieee754sp (*op)(u32 *, ieee754sp, ieee754sp);
        u32 x, y, r;
    } cases[] = {
        {ieee754sp_fmin, m3, m2, m3},   {ieee754sp_fmax, m3, m2, m2},
        {ieee754sp_fmin, 0, nz, nz},    {ieee754sp_fmax, 0, nz, nz},
        {ieee754sp_fmina, 0, p5, 0},    {ieee754sp_fmaxa, m7, p3, m7},
        {ieee754sp_fmina, p2, m2, p2},  {ieee754sp_fmaxa, p2, m2, m2},
        {ieee754sp_fmin, p2, 0x7fc00000, p2}, {ieee754sp_fmax, 0x7fc00000, m2, m2},
        {ieee754sp_fmaxa, SP_INF, SP_NINF, SP_NINF}, {ieee754sp_fmina, SP_INF, SP_NINF, SP_NINF},
    };
    for (const auto &c : cases) {
        u32 csr = N2008;
        KTEST_EXPECT_EQ(t, c.op(&csr, c.x, c.y), c.r);
        EXPECT_RAISED(t, csr, 0);
    }
    u32 csr = N2008;
    KTEST_EXPECT_EQ(t, ieee754dp_fmin(&csr, DP_ONE, 0x7ff8000000000000ull), DP_ONE);
    EXPECT_RAISED(t, csr, 0);
    KTEST_EXPECT_EQ(t, ieee754dp_fmin(&csr, DP_ONE, 0x7ff0000000000001ull), 0x7ff8000000000001ull);
    EXPECT_RAISED(t, csr, V);
}

void class_masks(struct ktest *t)
{
    static const struct {
        u32 mode;
        u32 x;
        int mask;
    } cases[] = {
        {N2008, 0x80000000, 0x020}, {N2008, SP_ONE, 0x080}, {N2008, 0x7f800001, 0x001},
        {LEGACY, 0x7f800001, 0x002}, {LEGACY, 0xff800000, 0x004}, {N2008, 0x80000001, 0x010},
        {N2008 | FCSR_FS, 0x00000001, 0x100}, {N2008, 0, 0x200}, {N2008, 0xbf800000, 0x008},
    };
    for (const auto &c : cases) {
        u32 csr = c.mode;
        KTEST_EXPECT_EQ(t, ieee754sp_2008class(&csr, c.x), c.mask);
        KTEST_EXPECT_EQ(t, csr, c.mode);
    }
    u32 csr = N2008;
    KTEST_EXPECT_EQ(t, ieee754dp_2008class(&csr, 0x7ff8000000000000ull), 0x002);
}

void fused_multiply_add(struct ktest *t)
{
    const u32 p2m30 = 0x30800000, half = 0x3f000000, quarter = 0x3e800000;
    static const struct {
        u32 z, x, y, r, exc;
    } cases[] = {
        {SP_ONE, p2m30, p2m30, SP_ONE, I},
        {0, half, half, quarter, 0},
        {0x7fc00000, 0, SP_INF, 0x7fc00000, 0},       // a quiet z beats 0 x infinity
        {SP_ONE, 0x7f800001, SP_ONE, 0x7fc00001, V},  // a signalling x is quietened
        // Fused: (1 + 2^-12)^2 - (1 + 2^-11) is 2^-24 exactly.
        {0xbf801000, 0x3f800800, 0x3f800800, 0x33800000, 0},
        // An exact zero product and a zero z of the other sign give +0.
        {0x80000000, 0, SP_ONE, 0, 0},
        {0x80000000, 0x80000000, SP_ONE, 0x80000000, 0},
    };
    for (const auto &c : cases) {
        u32 csr = N2008;
        KTEST_EXPECT_EQ(t, ieee754sp_maddf(&csr, c.z, c.x, c.y), c.r);
        EXPECT_RAISED(t, csr, c.exc);
    }
    u32 csr = N2008 | FCSR_RD;
    KTEST_EXPECT_EQ(t, ieee754sp_maddf(&csr, 0x80000000, 0, SP_ONE), 0x80000000u);
    csr = N2008;
    KTEST_EXPECT_EQ(t, ieee754dp_msubf(&csr, DP_ONE, DP_INF, DP_ONE), DP_INF | (1ull << 63));
    EXPECT_RAISED(t, csr, 0);
    KTEST_EXPECT_EQ(t, ieee754dp_maddf(&csr, DP_INF | (1ull << 63), DP_INF, DP_ONE), 0x7ff8000000000000ull);
    EXPECT_RAISED(t, csr, V);
}

// RINT rounds to an integral value and keeps everything that already is one.
void round_to_integral(struct ktest *t)
{
    static const struct {
        u32 rm;
        u32 x, r, exc;
    } cases[] = {
        {FCSR_RN, 0x7fc00000, 0x7fc00000, 0},
        {FCSR_RN, 0x7f800001, 0x7fc00001, V},
        {FCSR_RN, SP_NINF, SP_NINF, 0},
        {FCSR_RN, 0x7149f2ca, 0x7149f2ca, 0},    // 1e30
        {FCSR_RN, 0xbe99999a, 0x80000000, I},    // -0.3 keeps its sign
        {FCSR_RD, 0xbe99999a, 0xbf800000, I},
        {FCSR_RN, 0x40200000, 0x40000000, I},    // 2.5
        {FCSR_RU, 0x40200000, 0x40400000, I},
    };
    for (const auto &c : cases) {
        u32 csr = N2008 | c.rm;
        KTEST_EXPECT_EQ(t, ieee754sp_rint(&csr, c.x), c.r);
        EXPECT_RAISED(t, csr, c.exc);
    }
    u32 csr = N2008;
    KTEST_EXPECT_EQ(t, ieee754dp_rint(&csr, 0xbfd3333333333333ull), 0x8000000000000000ull);
}

// COP1X multiply-adds round twice; the cause is the union of the steps.
void unfused_multiply_add(struct ktest *t)
{
    u32 csr = N2008;
    KTEST_EXPECT_EQ(t, fpemu_sp_madd(&csr, 0xbf801000, 0x3f800800, 0x3f800800), 0u);
    EXPECT_RAISED(t, csr, I);
    csr = N2008;
    KTEST_EXPECT_EQ(t, fpemu_sp_msub(&csr, 0x7f7fffff, 0x7f7fffff, 0x40000000), 0x7f800000u);
    EXPECT_RAISED(t, csr, O | I);
    // inf - inf: the default NaN, which arithmetic negation leaves alone.
    csr = FCSR_NAN2008;
    KTEST_EXPECT_EQ(t, fpemu_dp_nmsub(&csr, DP_INF, DP_INF, DP_ONE), 0x7ff8000000000000ull);
    EXPECT_RAISED(t, csr, V);
    csr = LEGACY;
    KTEST_EXPECT_EQ(t, fpemu_sp_nmadd(&csr, 0x80000000, 0, SP_ONE), 0x80000000u);
    csr = N2008;
    KTEST_EXPECT_EQ(t, fpemu_dp_recip(&csr, 0), DP_INF);
    EXPECT_RAISED(t, csr, Z);
    csr = N2008;
    KTEST_EXPECT_EQ(t, fpemu_sp_rsqrt(&csr, 0x40800000), 0x3f000000u);   // 1 / sqrt(4)
    EXPECT_RAISED(t, csr, 0);
}

const struct ktest_case ieee754_cases[] = {
    KTEST_CASE(signalling_nans_quieten_by_mode),
    KTEST_CASE(invalid_operations_give_the_default_nan),
    KTEST_CASE(nan_operands_propagate),
    KTEST_CASE(invalid_conversions_to_integer),
    KTEST_CASE(nans_between_formats),
    KTEST_CASE(flush_to_zero),
    KTEST_CASE(round_and_pack_near_the_smallest_normal),
    KTEST_CASE(abs_and_neg_in_both_modes),
    KTEST_CASE(square_roots),
    KTEST_CASE(minimum_and_maximum),
    KTEST_CASE(class_masks),
    KTEST_CASE(fused_multiply_add),
    KTEST_CASE(round_to_integral),
    KTEST_CASE(unfused_multiply_add),
    {},
};

} // namespace

KTEST_SUITE(ieee754, ieee754_cases);
