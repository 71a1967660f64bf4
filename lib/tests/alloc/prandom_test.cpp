// The pseudo-random generator's per-CPU states: each CPU draws from its
// own, stirring and full seeding reach every possible CPU, and a full
// reseed happens once unless it is a late one.  Bare only: the entropy
// pool is a stand-in whose bytes are known, and no other CPU draws.
#include <karvo/ktest.h>
#include <karvo/percpu.h>
#include <karvo/random.h>
#include <karvo/string.h>

#include "../../random32.h"
#include "lib_env.h"

#ifdef KARVO_BARE

extern "C" int prandom_init(void);

namespace {
u8 entropy_byte; // the next byte the pool gives; 0 stays 0
bool entropy_counts;
} // namespace

extern "C" void get_random_bytes(void *buf, int nbytes)
{
    u8 *p = (u8 *)buf;
    for (int i = 0; i < nbytes; i++)
        p[i] = entropy_counts ? entropy_byte++ : entropy_byte;
}

namespace {

bool same(const struct rnd_state &a, const struct rnd_state &b)
{
    return a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3 && a.s4 == b.s4;
}

bool within_bounds(const struct rnd_state &s)
{
    return s.s1 >= 2 && s.s2 >= 8 && s.s3 >= 16 && s.s4 >= 128;
}

void each_cpu_draws_from_its_own_state(struct ktest *t)
{
    lib_test_boot boot;
    KTEST_EXPECT_EQ(t, prandom_init(), 0);
    struct rnd_state s0 = *per_cpu_ptr(&net_rand_state, 0);
    struct rnd_state s1 = *per_cpu_ptr(&net_rand_state, 1);
    KTEST_EXPECT_TRUE(t, within_bounds(s0) && within_bounds(s1));

    boot.become_cpu(1);
    struct rnd_state expect = s1;
    u32 want = prandom_u32_state(&expect);
    KTEST_EXPECT_EQ(t, prandom_u32(), want);
    KTEST_EXPECT_TRUE(t, same(*per_cpu_ptr(&net_rand_state, 1), expect));
    KTEST_EXPECT_TRUE(t, same(*per_cpu_ptr(&net_rand_state, 0), s0));
    u8 bytes[7];
    prandom_bytes(bytes, sizeof(bytes));
    prandom_u32_state(&expect);
    prandom_u32_state(&expect);
    KTEST_EXPECT_TRUE(t, same(*per_cpu_ptr(&net_rand_state, 1), expect));
    boot.become_cpu(0);
}

void full_seeding_from_zero_entropy(struct ktest *t)
{
    lib_test_boot boot;
    entropy_byte = 0;
    entropy_counts = false;
    prandom_seed_full_state(&net_rand_state);
    // Every word is lifted to its bound, then warmed up.
    struct rnd_state expect = {2, 8, 16, 128};
    prandom_warmup(&expect);
    KTEST_EXPECT_TRUE(t, same(*per_cpu_ptr(&net_rand_state, 0), expect));
    KTEST_EXPECT_TRUE(t, same(*per_cpu_ptr(&net_rand_state, 1), expect));
}

void a_full_reseed_happens_once_unless_late(struct ktest *t)
{
    lib_test_boot boot;
    entropy_byte = 1;
    entropy_counts = true;
    struct rnd_state *st = per_cpu_ptr(&net_rand_state, 1);
    __prandom_reseed(false); // the first one, unless an earlier case did it
    struct rnd_state before = *st;
    __prandom_reseed(false);
    KTEST_EXPECT_TRUE(t, same(*st, before));
    __prandom_reseed(true);
    KTEST_EXPECT_FALSE(t, same(*st, before));
    KTEST_EXPECT_TRUE(t, within_bounds(*st));
}

// Stirring reaches every possible CPU: s1 takes the entropy, then ten draws.
void stirring_reaches_every_cpu(struct ktest *t)
{
    lib_test_boot boot;
    struct rnd_state expect[2];
    unsigned int cpus = nr_cpu_ids < 2 ? nr_cpu_ids : 2;
    for (unsigned int cpu = 0; cpu < cpus; cpu++) {
        expect[cpu] = *per_cpu_ptr(&net_rand_state, cpu);
        expect[cpu].s1 ^= 0x00c0ffee;
        if (expect[cpu].s1 < 2)
            expect[cpu].s1 += 2;
        prandom_warmup(&expect[cpu]);
    }
    prandom_seed(0x00c0ffee);
    for (unsigned int cpu = 0; cpu < cpus; cpu++)
        KTEST_EXPECT_TRUE(t, same(*per_cpu_ptr(&net_rand_state, cpu), expect[cpu]));
}

struct ktest_case prandom_cases[] = {
    KTEST_CASE(each_cpu_draws_from_its_own_state),
    KTEST_CASE(full_seeding_from_zero_entropy),
    KTEST_CASE(a_full_reseed_happens_once_unless_late),
    KTEST_CASE(stirring_reaches_every_cpu),
    {},
};

} // namespace

KTEST_SUITE(prandom, prandom_cases);
#endif
