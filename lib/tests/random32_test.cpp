// The pseudo-random generator against its own definition: the LFSR113 steps,
// the byte filling and the seeding arithmetic, each computed here afresh.
#include <karvo/ktest.h>
#include "../random32.h"

namespace {

// Component k: new s = ((s AND mask) << d) XOR (((s << a) XOR s) >> b).
struct component {
    unsigned a, b;
    u32 mask;
    unsigned d;
    u32 lower_bound;
};

constexpr component lfsr113[4] = {
    { 6, 13, 0xFFFFFFFE, 18, 2 },
    { 2, 27, 0xFFFFFFF8, 2, 8 },
    { 13, 21, 0xFFFFFFF0, 7, 16 },
    { 3, 12, 0xFFFFFF80, 13, 128 },
};

u32 model_draw(u32 s[4])
{
    u32 out = 0;
    for (int k = 0; k < 4; k++) {
        const component &c = lfsr113[k];
        s[k] = ((s[k] & c.mask) << c.d) ^ (((s[k] << c.a) ^ s[k]) >> c.b);
        out ^= s[k];
    }
    return out;
}

bool same(const struct rnd_state &st, const u32 s[4])
{
    return st.s1 == s[0] && st.s2 == s[1] && st.s3 == s[2] && st.s4 == s[3];
}

} // namespace

static void draws_follow_the_four_tausworthe_steps(struct ktest *t)
{
    const u32 seeds[][4] = {
        { 2, 8, 16, 128 },                 // the smallest valid state
        { 12345, 12345, 12345, 12345 },
        { 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF },
        { 0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834 },
    };
    for (const auto &seed : seeds) {
        struct rnd_state st = { seed[0], seed[1], seed[2], seed[3] };
        u32 model[4] = { seed[0], seed[1], seed[2], seed[3] };
        for (int i = 0; i < 1000; i++) {
            u32 want = model_draw(model);
            u32 got = prandom_u32_state(&st);
            KTEST_ASSERT_EQ(t, got, want);
            KTEST_ASSERT_TRUE(t, same(st, model));
        }
    }

    // The warm-up is ten draws.
    struct rnd_state st = { 1000, 2000, 3000, 4000 };
    u32 model[4] = { 1000, 2000, 3000, 4000 };
    prandom_warmup(&st);
    for (int i = 0; i < 10; i++)
        model_draw(model);
    KTEST_EXPECT_TRUE(t, same(st, model));
}

static void bytes_come_from_whole_values(struct ktest *t)
{
    const struct rnd_state start = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };

    // Seven bytes at an odd address: all of the first value, lowest byte
    // first, then the three low bytes of the second; two draws in all.
    for (size_t n = 0; n <= 9; n++) {
        u8 buf[16];
        for (u8 &b : buf)
            b = 0xEE;
        struct rnd_state st = start;
        prandom_bytes_state(&st, buf + 1, n);

        u32 model[4] = { start.s1, start.s2, start.s3, start.s4 };
        u8 want[16];
        for (u8 &b : want)
            b = 0xEE;
        size_t filled = 0;
        while (filled < n) {
            u32 v = model_draw(model);
            for (int i = 0; i < 4 && filled < n; i++)
                want[1 + filled++] = (u8)(v >> (8 * i));
        }
        KTEST_ASSERT_MEMEQ(t, buf, want, sizeof(buf));
        KTEST_ASSERT_TRUE(t, same(st, model));   // a partial value is still one draw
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
    // word before it.
    const u32 weak[] = { 0, 1, 0xFFFFFFFF, 0xDEADBEEF };
    for (u32 seed : weak) {
        __prandom_state_from_seed(&st, seed);
        u32 w[4], x = seed;
        for (int k = 0; k < 4; k++) {
            x *= 69069;
            if (x < lfsr113[k].lower_bound)
                x += lfsr113[k].lower_bound;
            w[k] = x;
        }
        KTEST_EXPECT_TRUE(t, same(st, w));
    }

    // Stirring XORs into s1 only (bounded) and then warms up.
    struct rnd_state a = { 0x1234, 0x5678, 0x9ABC, 0xDEF0 };
    __prandom_stir(&a, 0x1236);                  // 0x1234 ^ 0x1236 = 2: stays 2
    u32 model[4] = { 2, 0x5678, 0x9ABC, 0xDEF0 };
    for (int i = 0; i < 10; i++)
        model_draw(model);
    KTEST_EXPECT_TRUE(t, same(a, model));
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
