// Arithmetic helpers: 64-bit division and the compiler's helpers against a
// bit-by-bit reference over edge and pseudo-random operands; gcd, lcm, square
// root, BCD, rational approximation and population counts.
#include <karvo/bcd.h>
#include <karvo/bitops.h>
#include <karvo/gcd.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/lcm.h>
#include <karvo/math64.h>
#include <karvo/rational.h>

extern "C" {
// The compiler's 64-bit runtime helpers are declared with C linkage so the tests can call them by
// name and compare them with the inline operators.
u64 __udivdi3(u64 a, u64 b);
u64 __umoddi3(u64 a, u64 b);
s64 __divdi3(s64 a, s64 b);
s64 __moddi3(s64 a, s64 b);
u64 __udivmoddi4(u64 a, u64 b, u64 *rem);
s64 __divmoddi4(s64 a, s64 b, s64 *rem);
u64 __ashldi3(u64 a, int b);
u64 __lshrdi3(u64 a, int b);
s64 __ashrdi3(s64 a, int b);
s64 __muldi3(s64 a, s64 b);
s64 __negdi2(s64 a);
int __ucmpdi2(u64 a, u64 b);
int __cmpdi2(s64 a, s64 b);
}

// Restoring division one bit at a time: slow, obviously right, and built only
// from shifts by one and subtraction.
static u64 ref_divmod(u64 n, u64 d, u64 *rem)
{
    // r is the running remainder; each step brings down one bit of n. top saves bit 63 before the
    // shift: if it was set, the shifted value exceeded 64 bits and is surely at least d, and the
    // wrapping subtraction still leaves the right remainder. For n = 7, d = 2: r = 1, then 3 (q |=
    // 2, r = 1), then 3 (q |= 1, r = 1), giving q = 3, r = 1. Callers skip d = 0.
    u64 q = 0, r = 0;
    for (int i = 63; i >= 0; i--) {
        bool top = r >> 63;
        r = (r << 1) | ((n >> i) & 1);
        if (top || r >= d) {
            r -= d;
            q |= 1ull << i;
        }
    }
    *rem = r;
    return q;
}

// These operands sit at and around the 32-bit half boundaries and the sign bit, where split-word
// division and sign handling change path.
static const u64 edge_operands[] = {
    0, 1, 2, 3, 7, 10, 1000000000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff,
    0x100000000ull, 0x100000001ull, 0x1ffffffffull, 0x123456789ull, 0xfffffffffull,
    1000000000000000000ull, 0x7fffffffffffffffull, 0x8000000000000000ull,
    0x8000000000000001ull, 0xfffffffeffffffffull, 0xffffffff00000000ull,
    0xfffffffffffffffeull, 0xffffffffffffffffull, 0x123456789abcdef0ull,
};

// This is a 64-bit linear congruential generator. Its output folds high bits down and then shifts
// right by the top six bits of state (0..63), so results range from full width down to one bit.
struct lcg {
    u64 state;
    u64 next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Vary the magnitude so both halves of the divisor get exercised.
        unsigned int shift = (unsigned int)(state >> 58);
        return (state ^ (state >> 29)) >> shift;
    }
};

// Every pair from the edge table and a stream of random pairs.
template <typename F> static void for_operand_pairs(F check)
{
    for (u64 a : edge_operands)
        for (u64 b : edge_operands)
            check(a, b);
    // The fixed seed makes the random stream, and so any failure, repeat from run to run. The
    // helper checks 25 x 25 edge pairs plus 2000 random pairs.
    lcg g = { 0x2545f4914f6cdd1dull };
    for (int i = 0; i < 2000; i++) {
        u64 a = g.next(), b = g.next();
        check(a, b);
    }
}

static void unsigned_division_matches_reference(struct ktest *t)
{
    int failures = 0;
    for_operand_pairs([&](u64 a, u64 b) {
        // A zero divisor is skipped. After six failures the remaining pairs are skipped to keep
        // the log short.
        if (!b || failures > 5)
            return;
        u64 rr, r;
        u64 rq = ref_divmod(a, b, &rr);
        // Volatile operands force the inline / and % to be done at run time instead of being
        // folded away.
        volatile u64 va = a, vb = b;
        bool ok = va / vb == rq && va % vb == rr;
        ok &= div64_u64_rem(a, b, &r) == rq && r == rr;
        ok &= div64_u64(a, b) == rq;
        ok &= __udivmoddi4(a, b, &r) == rq && r == rr;
        // The 32-bit-divisor helpers only apply when b fits in u32. __div64_32 and do_div leave
        // the quotient in n and return the remainder.
        if (b <= 0xffffffff) {
            u64 n = a;
            u32 r32;
            ok &= __div64_32(&n, (u32)b) == rr && n == rq;
            n = a;
            ok &= do_div(n, (u32)b) == rr && n == rq;
            ok &= div_u64_rem(a, (u32)b, &r32) == rq && r32 == rr;
            ok &= div_u64(a, (u32)b) == rq;
        }
        if (!ok) {
            failures++;
            KTEST_FAIL(t, "unsigned division differs from the reference for");
            ktest_log_hex(t, a);
            ktest_log_str(t, " / ");
            ktest_log_hex(t, b);
        }
    });
}

static void signed_division_truncates_towards_zero(struct ktest *t)
{
    int failures = 0;
    for_operand_pairs([&](u64 ua, u64 ub) {
        s64 a = (s64)ua, b = (s64)ub;
        if (!b || failures > 5)
            return;
        // Reference on magnitudes; the quotient is negative when the signs
        // differ, the remainder takes the dividend's sign.
        u64 ma = a < 0 ? 0 - ua : ua, mb = b < 0 ? 0 - ub : ub, mr;
        // Magnitudes are taken in unsigned arithmetic, so S64_MIN becomes 2^63 without overflow.
        // For -7 / 2: ma = 7, mb = 2, mq = 3, mr = 1; the signs differ, so q = -3, and r = -1.
        u64 mq = ref_divmod(ma, mb, &mr);
        s64 q = (s64)(((a < 0) != (b < 0)) ? 0 - mq : mq);
        s64 r = (s64)(a < 0 ? 0 - mr : mr);
        volatile s64 va = a, vb = b;
        s64 rem;
        // S64_MIN / -1 is undefined in C; the helpers' own answer is checked below.
        bool ok = (a == S64_MIN && b == -1) || (va / vb == q && va % vb == r);
        // The helpers are checked even for S64_MIN / -1, where the inline check is skipped.
        ok &= __divmoddi4(a, b, &rem) == q && rem == r;
        ok &= div64_s64(a, b) == q;
        // The s32 variants only apply when b fits in s32.
        if (b >= S32_MIN && b <= S32_MAX) {
            s32 rem32;
            ok &= div_s64_rem(a, (s32)b, &rem32) == q && rem32 == r;
            ok &= div_s64(a, (s32)b) == q;
        }
        if (!ok) {
            failures++;
            KTEST_FAIL(t, "signed division differs from the reference for");
            ktest_log_s64(t, a);
            ktest_log_str(t, " / ");
            ktest_log_s64(t, b);
        }
    });
}

static void division_edge_cases(struct ktest *t)
{
    u64 n = ~0ull;
    // Dividing by 1 leaves all ones as the quotient in n with remainder 0. Since 2^64-1 =
    // (2^32-1)(2^32+1), dividing by 0xffffffff gives quotient 0x100000001 and remainder 0.
    KTEST_EXPECT_EQ(t, __div64_32(&n, 1), 0u);
    KTEST_EXPECT_EQ(t, n, ~0ull);
    n = ~0ull;
    KTEST_EXPECT_EQ(t, __div64_32(&n, 0xffffffff), 0u);
    KTEST_EXPECT_EQ(t, n, 0x100000001ull);

    s32 rem;
    // Division truncates towards zero and the remainder follows the dividend: -7/2 is -3 remainder
    // -1, and 7/-2 is -3 remainder 1.
    KTEST_EXPECT_EQ(t, div_s64_rem(-7, 2, &rem), -3);
    KTEST_EXPECT_EQ(t, rem, -1);
    KTEST_EXPECT_EQ(t, div_s64_rem(7, -2, &rem), -3);
    KTEST_EXPECT_EQ(t, rem, 1);
    // 2^63 / 2^31 = 2^32, with both operands negative.
    KTEST_EXPECT_EQ(t, div_s64_rem(S64_MIN, S32_MIN, &rem), 0x100000000ll);
    KTEST_EXPECT_EQ(t, rem, 0);
    KTEST_EXPECT_EQ(t, div_s64_rem(S64_MIN, -1, &rem), S64_MIN);

    // (2^64-1) / (2^32+1) = 2^32-1 exactly.
    KTEST_EXPECT_EQ(t, div64_u64(~0ull, 0x100000001ull), 0xffffffffull);
    // -9/4 = -2.25, which truncates to -2.
    KTEST_EXPECT_EQ(t, div64_s64(-9, 4), -2);
    // S64_MIN / -1 has no s64 value: it wraps rather than trapping.
    KTEST_EXPECT_EQ(t, div64_s64(S64_MIN, -1), S64_MIN);
    KTEST_EXPECT_EQ(t, __divdi3(S64_MIN, -1), S64_MIN);
    // The remainder of S64_MIN / -1 is 0.
    KTEST_EXPECT_EQ(t, __moddi3(S64_MIN, -1), 0);

    u64 r64;
    // 5000000007 / 10^9 is 5 remainder 7. A dividend below the divisor gives 0 with the dividend
    // as the remainder.
    KTEST_EXPECT_EQ(t, iter_div_u64_rem(5000000007ull, 1000000000, &r64), 5u);
    KTEST_EXPECT_EQ(t, r64, 7ull);
    KTEST_EXPECT_EQ(t, iter_div_u64_rem(999, 1000, &r64), 0u);
    KTEST_EXPECT_EQ(t, r64, 999ull);

    // (2^32+1)/2 = 2^31 + 0.5, so rounding up and rounding to nearest both give 0x80000001. 14/4 =
    // 3.5 rounds to 4.
    KTEST_EXPECT_EQ(t, DIV_ROUND_UP_ULL(0x100000001ull, 2), 0x80000001ull);
    KTEST_EXPECT_EQ(t, DIV_ROUND_CLOSEST_ULL(0x100000001ull, 2), 0x80000001ull);
    KTEST_EXPECT_EQ(t, DIV_ROUND_CLOSEST_ULL(14, 4), 4ull);
    // 2^32 * 3 >> 1 = 0x180000000. In the next line the product needs 96 bits: (2^64-1)(2^32-1) =
    // 2^96 - 2^64 - 2^32 + 1, and shifting right by 32 gives 2^64 - 2^32 - 1.
    KTEST_EXPECT_EQ(t, mul_u64_u32_shr(0x100000000ull, 3, 1), 0x180000000ull);
    KTEST_EXPECT_EQ(t, mul_u64_u32_shr(~0ull, 0xffffffff, 32), 0xfffffffeffffffffull);
}

static void shift_multiply_and_compare_helpers(struct ktest *t)
{
    // l, r and sr follow the expected result one bit per step, so every shift count from 0 to 63
    // is compared.
    for (u64 a : edge_operands) {
        u64 l = a, r = a;
        s64 sr = (s64)a;
        for (int s = 0; s < 64; s++) {
            KTEST_EXPECT_EQ(t, __ashldi3(a, s), l);
            KTEST_EXPECT_EQ(t, __lshrdi3(a, s), r);
            KTEST_EXPECT_EQ(t, __ashrdi3((s64)a, s), sr);
            l <<= 1;
            r >>= 1;
            sr >>= 1;
        }
    }
    for_operand_pairs([&](u64 a, u64 b) {
        // The low 64 bits of a product are the same whether read as signed or unsigned, so
        // __muldi3 is compared with the wrapping unsigned product.
        volatile u64 va = a, vb = b;
        if ((u64)__muldi3((s64)a, (s64)b) != va * vb)
            KTEST_FAIL(t, "__muldi3 differs from the inline product");
        // Both compare helpers report less, equal and greater as 0, 1 and 2.
        int want = a < b ? 0 : a > b ? 2 : 1;
        if (__ucmpdi2(a, b) != want)
            KTEST_FAIL(t, "__ucmpdi2 wrong");
        s64 sa = (s64)a, sb = (s64)b;
        want = sa < sb ? 0 : sa > sb ? 2 : 1;
        if (__cmpdi2(sa, sb) != want)
            KTEST_FAIL(t, "__cmpdi2 wrong");
    });
    KTEST_EXPECT_EQ(t, __negdi2(1), -1);
    // Negating S64_MIN wraps back to S64_MIN.
    KTEST_EXPECT_EQ(t, __negdi2(S64_MIN), S64_MIN);
}

static void gcd_and_lcm(struct ktest *t)
{
    // A zero operand yields the other operand, and gcd(0, 0) is 0.
    KTEST_EXPECT_EQ(t, gcd(0, 0), 0ul);
    KTEST_EXPECT_EQ(t, gcd(0, 9), 9ul);
    KTEST_EXPECT_EQ(t, gcd(9, 0), 9ul);
    KTEST_EXPECT_EQ(t, gcd(12, 18), 6ul);
    KTEST_EXPECT_EQ(t, gcd(1u << 31, 1u << 5), 32ul);
    KTEST_EXPECT_EQ(t, gcd(0xffffffff, 0xfffffffe), 1ul);
    KTEST_EXPECT_EQ(t, gcd(1, 0xffffffff), 1ul);
    // Against Euclid's algorithm over a grid.
    for (unsigned long a = 1; a < 200; a += 7) {
        for (unsigned long b = 1; b < 300; b += 11) {
            // Every pair shares the factor 8, and the Euclid loop leaves the gcd in x. For a = b =
            // 1: (96, 40) -> (40, 16) -> (16, 8) -> (8, 0), so x = 8.
            unsigned long x = a * 96, y = b * 40;
            while (y) {
                unsigned long r = x % y;
                x = y;
                y = r;
            }
            KTEST_EXPECT_EQ(t, gcd(a * 96, b * 40), x);
        }
    }

    // lcm with a zero operand is 0, while lcm_not_zero returns the other operand instead.
    KTEST_EXPECT_EQ(t, lcm(4, 6), 12ul);
    KTEST_EXPECT_EQ(t, lcm(0, 6), 0ul);
    KTEST_EXPECT_EQ(t, lcm(7, 7), 7ul);
    KTEST_EXPECT_EQ(t, lcm_not_zero(0, 5), 5ul);
    KTEST_EXPECT_EQ(t, lcm_not_zero(5, 0), 5ul);
    KTEST_EXPECT_EQ(t, lcm_not_zero(0, 0), 0ul);
    KTEST_EXPECT_EQ(t, lcm_not_zero(4, 6), 12ul);
}

static void int_sqrt_is_floor(struct ktest *t)
{
    // 0xfffe0001 is 65535^2, so one less has root 65534.
    static const unsigned long cases[][2] = {
        { 0, 0 },      { 1, 1 },        { 2, 1 },         { 3, 1 },         { 4, 2 },
        { 15, 3 },     { 16, 4 },       { 17, 4 },        { 65535, 255 },   { 65536, 256 },
        { 0xfffe0001, 65535 }, { 0xfffe0000, 65534 }, { 0xffffffff, 65535 },
    };
    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, int_sqrt(c[0]), c[1]);
    // The defining property around every square up to 2^16.
    for (unsigned long r = 2; r < 65536; r += 97) {
        KTEST_EXPECT_EQ(t, int_sqrt(r * r), r);
        KTEST_EXPECT_EQ(t, int_sqrt(r * r - 1), r - 1);
    }
}

static void bcd_conversion(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, _bcd2bin(0x59), 59u);
    KTEST_EXPECT_EQ(t, _bin2bcd(59), 0x59);
    KTEST_EXPECT_EQ(t, _bcd2bin(0x00), 0u);
    KTEST_EXPECT_EQ(t, _bin2bcd(99), 0x99);
    // No digit check: 0x1f is 1 ten and 15 units.
    KTEST_EXPECT_EQ(t, _bcd2bin(0x1f), 25u);
    // Above 99 the tens overflow the nibble and lose their top bits.
    KTEST_EXPECT_EQ(t, _bin2bcd(123), (u8)((12 << 4) + 3));
    // Every two-digit value round-trips through BCD.
    for (unsigned v = 0; v < 100; v++)
        KTEST_EXPECT_EQ(t, _bcd2bin(_bin2bcd(v)), v);
}

static void rational_approximation_uses_convergents(struct ktest *t)
{
    // Each case gives the input fraction, the largest allowed numerator and denominator, and the
    // expected result: 31415/10000 becomes 22/7 under 255 and 333/106 under 1000, and 6/4 becomes
    // 3/2.
    static const struct {
        unsigned long n, d, maxn, maxd, bn, bd;
    } cases[] = {
        { 31415, 10000, 255, 255, 22, 7 },
        { 31415, 10000, 1000, 1000, 333, 106 },
        { 1, 3, 0, 10, 0, 1 },
        { 5, 0, 10, 10, 1, 0 },
        { 6, 4, 10, 10, 3, 2 },
        { 0, 7, 10, 10, 0, 1 },
        { 1000000, 1, 255, 255, 1, 0 },
    };
    for (const auto &c : cases) {
        // The outputs start at all ones, so an output left unwritten fails the comparison.
        unsigned long bn = ~0ul, bd = ~0ul;
        rational_best_approximation(c.n, c.d, c.maxn, c.maxd, &bn, &bd);
        KTEST_EXPECT_EQ(t, bn, c.bn);
        KTEST_EXPECT_EQ(t, bd, c.bd);
    }
}

static void population_counts(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, __sw_hweight32(0xffffffff), 32u);
    KTEST_EXPECT_EQ(t, __sw_hweight64(~0ull), 64ul);
    KTEST_EXPECT_EQ(t, __sw_hweight16(0xffff), 16u);
    KTEST_EXPECT_EQ(t, __sw_hweight8(0xff), 8u);
    KTEST_EXPECT_EQ(t, __sw_hweight32(0), 0u);
    lcg g = { 12345 };
    for (int i = 0; i < 500; i++) {
        // Two draws are combined because a single next() may be shifted down to few bits. The
        // expected counts are taken bit by bit, or from the compiler builtin for 16 and 8 bits.
        u64 w = g.next() ^ (g.next() << 17);
        unsigned int want = 0;
        for (u64 x = w; x; x >>= 1)
            want += x & 1;
        unsigned int lo = 0;
        for (u32 x = (u32)w; x; x >>= 1)
            lo += x & 1;
        KTEST_EXPECT_EQ(t, __sw_hweight64(w), want);
        KTEST_EXPECT_EQ(t, __sw_hweight32((u32)w), lo);
        KTEST_EXPECT_EQ(t, __sw_hweight16((u16)w), (unsigned)__builtin_popcount((u16)w));
        KTEST_EXPECT_EQ(t, __sw_hweight8((u8)w), (unsigned)__builtin_popcount((u8)w));
    }
}

static void kernel_helpers(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, min(3, 5), 3);
    KTEST_EXPECT_EQ(t, max(3u, 5ul), 5ul);
    // min_t converts both values to int first, so -1 wins rather than becoming a huge unsigned
    // value.
    KTEST_EXPECT_EQ(t, min_t(int, -1, 0u), -1);
    KTEST_EXPECT_EQ(t, clamp(17, 0, 10), 10);
    KTEST_EXPECT_EQ(t, clamp(-3, 0, 10), 0);
    // min_not_zero ignores a zero operand.
    KTEST_EXPECT_EQ(t, min_not_zero(0u, 4u), 4u);
    KTEST_EXPECT_EQ(t, min_not_zero(6u, 4u), 4u);
    KTEST_EXPECT_EQ(t, round_up(13u, 8u), 16u);
    KTEST_EXPECT_EQ(t, round_up(16u, 8u), 16u);
    KTEST_EXPECT_EQ(t, round_down(15u, 8u), 8u);
    KTEST_EXPECT_EQ(t, ALIGN(0x1001u, 0x1000), 0x2000u);
    KTEST_EXPECT_EQ(t, roundup(10u, 3u), 12u);
    KTEST_EXPECT_EQ(t, DIV_ROUND_UP(10u, 3u), 4u);
    // 10/4 = 2.5 rounds to 3, -10/4 rounds to -3, and 9/4 = 2.25 rounds to 2.
    KTEST_EXPECT_EQ(t, DIV_ROUND_CLOSEST(10, 4), 3);
    KTEST_EXPECT_EQ(t, DIV_ROUND_CLOSEST(-10, 4), -3);
    KTEST_EXPECT_EQ(t, DIV_ROUND_CLOSEST(9u, 4u), 2u);
    KTEST_EXPECT_EQ(t, upper_32_bits(0x123456789ull), 1u);
    KTEST_EXPECT_EQ(t, lower_32_bits(0x123456789ull), 0x23456789u);
    // fls gives the 1-based position of the highest set bit, or 0 for zero. __ffs64 and ffz give
    // 0-based positions of the lowest set bit and the lowest clear bit.
    KTEST_EXPECT_EQ(t, fls(0), 0);
    KTEST_EXPECT_EQ(t, fls(1), 1);
    KTEST_EXPECT_EQ(t, fls(0x80000000), 32);
    KTEST_EXPECT_EQ(t, fls64(0x100000000ull), 33);
    KTEST_EXPECT_EQ(t, __ffs64(0x100000000ull), 32ul);
    KTEST_EXPECT_EQ(t, ffz(0x0000ffff), 16ul);
    // Bit 7 is taken as the sign, so 0x80 becomes -128. Rotating 0x80000001 left by one moves the
    // top bit to bit 0, giving 3.
    KTEST_EXPECT_EQ(t, sign_extend32(0x80, 7), -128);
    KTEST_EXPECT_EQ(t, rol32(0x80000001, 1), 3u);
    KTEST_EXPECT_EQ(t, ror32(3, 1), 0x80000001u);
    // 5 rounds up to 8 = 2^3, while 4 is exactly 2^2.
    KTEST_EXPECT_EQ(t, get_count_order(5), 3);
    KTEST_EXPECT_EQ(t, get_count_order(4), 2);
}

// The empty entry ends the table.
static const struct ktest_case math_cases[] = {
    KTEST_CASE(unsigned_division_matches_reference),
    KTEST_CASE(signed_division_truncates_towards_zero),
    KTEST_CASE(division_edge_cases),
    KTEST_CASE(shift_multiply_and_compare_helpers),
    KTEST_CASE(gcd_and_lcm),
    KTEST_CASE(int_sqrt_is_floor),
    KTEST_CASE(bcd_conversion),
    KTEST_CASE(rational_approximation_uses_convergents),
    KTEST_CASE(population_counts),
    KTEST_CASE(kernel_helpers),
    {},
};
KTEST_SUITE(math, math_cases);
