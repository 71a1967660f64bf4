// The pseudo-random generator against known answers: the LFSR113 draws, the
// byte filling and the seeding arithmetic.  The expected values come from
// random32_vectors.py, which computes them from the generator's published
// parameters and the bit recurrence of each component, not from this code.
#include <karvo/ktest.h>
#include "../random32.h"

namespace {

bool same(const struct rnd_state &st, const u32 s[4])
{
    return st.s1 == s[0] && st.s2 == s[1] && st.s3 == s[2] && st.s4 == s[3];
}

} // namespace

static void draws_follow_the_four_tausworthe_steps(struct ktest *t)
{
    static const struct {
        u32 seed[4];
        u32 first[3];       // the first three draws
        u32 draw1000;       // the thousandth
        u32 state1000[4];   // the state after it
    } cases[] = {
        // The smallest valid state.
        { { 2, 8, 16, 128 }, { 0x00180820, 0x000419c8, 0x42200624 }, 0x37d83989,
          { 0x0da2893e, 0xc0015436, 0x303f484d, 0xca44accc } },
        { { 12345, 12345, 12345, 12345 }, { 0xc6f8d8aa, 0x0d8bbc98, 0x7603004e }, 0x32b5587a,
          { 0xbd6ce411, 0x47fe1882, 0x11990e63, 0xd9beaa8a } },
        { { 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF }, { 0x000807e0, 0x0003f747, 0x3e1ffde3 }, 0xed481778,
          { 0x049e78ea, 0x4000cc12, 0x1015383b, 0xb9c39bbb } },
        { { 0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834 }, { 0x6ca2e47c, 0xce9b8c5c, 0xe40d7a2a }, 0xc4d179d6,
          { 0xb2d52e54, 0x4e6ea9a3, 0x0c05386a, 0x346fc64b } },
    };
    for (const auto &c : cases) {
        struct rnd_state st = { c.seed[0], c.seed[1], c.seed[2], c.seed[3] };
        u32 got = 0;
        for (int i = 0; i < 1000; i++) {
            got = prandom_u32_state(&st);
            if (i < 3)
                KTEST_EXPECT_EQ(t, got, c.first[i]);
        }
        KTEST_EXPECT_EQ(t, got, c.draw1000);
        KTEST_EXPECT_TRUE(t, same(st, c.state1000));
    }

    // The warm-up is ten draws.
    struct rnd_state st = { 1000, 2000, 3000, 4000 };
    static const u32 warm[4] = { 0xdfa086fc, 0x7d00000c, 0x6279c585, 0xe70e73ef };
    prandom_warmup(&st);
    KTEST_EXPECT_TRUE(t, same(st, warm));
}

static void bytes_come_from_whole_values(struct ktest *t)
{
    const struct rnd_state start = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };
    // Its first three draws, and the state after each.
    static const u32 draws[3] = { 0xddd5def3, 0x88891b16, 0xea4888d4 };
    static const u32 after[4][4] = {
        { 0x11111111, 0x22222222, 0x33333333, 0x44444444 },
        { 0x4442aaaa, 0x88888895, 0x99999aaa, 0x88866666 },
        { 0xaaaaa740, 0x22222255, 0xcccd5556, 0xcccccb55 },
        { 0x9d00001b, 0x88888955, 0x66aaab33, 0x996aaaa9 },
    };

    // Seven bytes at an odd address: all of the first value, lowest byte
    // first, then the three low bytes of the second; two draws in all.
    for (size_t n = 0; n <= 9; n++) {
        u8 buf[16];
        for (u8 &b : buf)
            b = 0xEE;
        struct rnd_state st = start;
        prandom_bytes_state(&st, buf + 1, n);

        u8 want[16];
        for (u8 &b : want)
            b = 0xEE;
        for (size_t i = 0; i < n; i++)
            want[1 + i] = (u8)(draws[i / 4] >> (8 * (i % 4)));
        KTEST_ASSERT_MEMEQ(t, buf, want, sizeof(buf));
        KTEST_ASSERT_TRUE(t, same(st, after[(n + 3) / 4]));   // a partial value is still one draw
    }
}

static void seeding_respects_the_lower_bounds(struct ktest *t)
{
    // All-zero entropy lifts every word by exactly its bound.
    struct rnd_state st;
    const u32 zeros[4] = {};
    __prandom_state_from_words(&st, zeros);
    KTEST_EXPECT_EQ(t, st.s1, 2u);
    KTEST_EXPECT_EQ(t, st.s2, 8u);
    KTEST_EXPECT_EQ(t, st.s3, 16u);
    KTEST_EXPECT_EQ(t, st.s4, 128u);

    // At and above its bound a word is kept as it is.
    const u32 edge[4] = { 1, 8, 15, 0xFFFFFFFF };
    __prandom_state_from_words(&st, edge);
    KTEST_EXPECT_EQ(t, st.s1, 3u);
    KTEST_EXPECT_EQ(t, st.s2, 8u);
    KTEST_EXPECT_EQ(t, st.s3, 31u);
    KTEST_EXPECT_EQ(t, st.s4, 0xFFFFFFFFu);

    // The weak seed: an LCG (x 69069) chain, each step from the bounded
    // word before it (0 x 69069 = 0 is lifted to 2, and the chain goes on
    // from 2).
    static const struct {
        u32 seed;
        u32 words[4];
    } weak[] = {
        { 0, { 0x00000002, 0x00021b9a, 0x38b0ec52, 0x4dff67aa } },
        { 1, { 0x00010dcd, 0x1c587629, 0xa6ffb3d5, 0x6ab9d291 } },
        { 0xFFFFFFFF, { 0xfffef233, 0xe3a789d7, 0x59004c2b, 0x95462d6f } },
        { 0xDEADBEEF, { 0xe2c30863, 0x85fdbe47, 0xed21f9db, 0x97c0335f } },
    };
    for (const auto &w : weak) {
        __prandom_state_from_seed(&st, w.seed);
        KTEST_EXPECT_TRUE(t, same(st, w.words));
    }

    // Stirring XORs into s1 only (bounded) and then warms up: ten draws
    // from { 2, 0x5678, 0x9ABC, 0xDEF0 }.
    struct rnd_state a = { 0x1234, 0x5678, 0x9ABC, 0xDEF0 };
    __prandom_stir(&a, 0x1236);                  // 0x1234 ^ 0x1236 = 2: stays 2
    static const u32 stirred[4] = { 0x840800c1, 0x67800087, 0x4d6d898f, 0x55c5677d };
    KTEST_EXPECT_TRUE(t, same(a, stirred));
}

static void reseed_interval_stays_within_40_to_79_seconds(struct ktest *t)
{
    const u32 draws[] = { 0, 1, 0x06666666, 0x06666667, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF };
    for (u32 r : draws) {
        unsigned int s = __prandom_reseed_interval(r);
        KTEST_EXPECT_GE(t, s, 40u);
        KTEST_EXPECT_LT(t, s, 80u);
    }
    KTEST_EXPECT_EQ(t, __prandom_reseed_interval(0), 40u);
    KTEST_EXPECT_EQ(t, __prandom_reseed_interval(0xFFFFFFFF), 79u);
    KTEST_EXPECT_EQ(t, __prandom_reseed_interval(0x80000000), 60u);
}

// Only the first full reseed without the late flag seeds; the late flag
// always does.  CPU 0's state stands for all.
static void full_reseed_happens_once_unless_late(struct ktest *t)
{
    if (!__per_cpu_offset || !get_random_bytes) {
        ktest_skip(t, "per-CPU areas or the entropy pool not linked in");
        return;
    }
    struct rnd_state *st = per_cpu_ptr(&net_rand_state, 0);

    __prandom_reseed(false);           // the first one, unless start-up did it
    struct rnd_state before = *st;
    __prandom_reseed(false);
    KTEST_EXPECT_MEMEQ(t, st, &before, sizeof(before));

    __prandom_reseed(true);
    KTEST_EXPECT_TRUE(t, ktest_memcmp(st, &before, sizeof(before)) != 0);
    KTEST_EXPECT_TRUE(t, st->s1 >= 2 && st->s2 >= 8 && st->s3 >= 16 && st->s4 >= 128);
}

static const struct ktest_case random32_cases[] = {
    KTEST_CASE(draws_follow_the_four_tausworthe_steps),
    KTEST_CASE(bytes_come_from_whole_values),
    KTEST_CASE(seeding_respects_the_lower_bounds),
    KTEST_CASE(reseed_interval_stays_within_40_to_79_seconds),
    KTEST_CASE(full_reseed_happens_once_unless_late),
    {},
};
KTEST_SUITE(random32, random32_cases);
