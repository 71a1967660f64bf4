// The entropy pools and the generator: crediting and accounting in eighths,
// the mixing constants, input events, the interrupt hook's spills, block
// use and key erasure of get_random_bytes, page randomisation, the random
// devices' reads and ioctls, getrandom before and after seeding, and the
// byte frequencies of a mebibyte of urandom.
#include <karvo/delay.h>
#include <karvo/irqflags.h>
#include <karvo/ktest.h>
#include <karvo/random.h>
#include <asm/page.h>
#include "../random_internal.h"
#include "chardev_fixture.h"

extern "C" {
long sys_getrandom(char __user *buf, size_t count, unsigned int flags);
extern struct irq_fast_pool irq_randomness;
}

using namespace chardev_fixture;

namespace {

// A private pool with the input pool's geometry: nothing it does reaches
// the generator.
u32 scratch_words[128];
struct entropy_pool scratch_pool(int count)
{
    struct entropy_pool p = {};
    p.geometry = &poolinfo_table[0];
    p.words = scratch_words;
    p.name = "scratch";
    p.limit = 1;
    p.entropy_count = count;
    return p;
}

void crediting_approaches_the_pool_size(struct ktest *t)
{
    static const struct {
        int start, bits;
        int low, high; // bounds of the count afterwards, in eighths
    } cases[] = {
        {0, 1, 6, 6},             // (32768 * 8 * 3) >> 17
        {0, 0, 0, 0},
        {0, 4096, 19968, 19968},  // two halves: 12288, then 3/4 of the next 20480 * 16384 / 2^17
        {32768, 64, 32768, 32768}, // full stays full
        {1000, -10, 920, 920},    // debits are taken as they are
    };
    for (const auto &c : cases) {
        struct entropy_pool p = scratch_pool(c.start);
        credit_entropy_bits(&p, c.bits);
        KTEST_EXPECT_GE(t, p.entropy_count, c.low);
        KTEST_EXPECT_LE(t, p.entropy_count, c.high);
    }
    // Past 128 credited bits the pool counts as initialised.
    struct entropy_pool p = scratch_pool(0);
    credit_entropy_bits(&p, 128);
    KTEST_EXPECT_FALSE(t, p.initialized);
    credit_entropy_bits(&p, 1);
    KTEST_EXPECT_TRUE(t, p.initialized);
    KTEST_EXPECT_EQ(t, p.entropy_total, 0);
}

void accounting_takes_no_more_than_the_estimate(struct ktest *t)
{
    static const struct {
        int count;
        size_t want;
        int min, reserved;
        size_t got;
        int left;
    } cases[] = {
        {1000, 100, 0, 0, 15, 1000 - 15 * 64},
        {1000, 10, 0, 0, 10, 1000 - 10 * 64},
        {1000, 100, 16, 0, 0, 1000},     // below the minimum: nothing
        {1000, 100, 0, 5, 10, 1000 - 10 * 64},
        {32768, 512, 0, 0, 512, 0},
        {63, 1, 0, 0, 0, 63},            // less than a byte
    };
    for (const auto &c : cases) {
        struct entropy_pool p = scratch_pool(c.count);
        KTEST_EXPECT_EQ(t, account(&p, c.want, c.min, c.reserved), c.got);
        KTEST_EXPECT_EQ(t, p.entropy_count, c.left);
    }
}

void the_twist_table_is_the_shifted_polynomial(struct ktest *t)
{
    for (unsigned i = 0; i < 8; i++) {
        u32 want = 0;
        for (unsigned j = 0; j < 3; j++)
            if (i & (1u << j))
                want ^= 0xedb88320u >> (2 - j);
        KTEST_EXPECT_EQ(t, twist_table[i], want);
    }
}

void extraction_never_hashes_the_same_state_twice(struct ktest *t)
{
    struct entropy_pool p = scratch_pool(0);
    memset(scratch_words, 0, sizeof(scratch_words));
    u8 a[10], b[10];
    extract_buf(&p, a);
    extract_buf(&p, b);
    KTEST_EXPECT_NE(t, memcmp(a, b, sizeof(a)), 0);
    // Extraction by the estimate: an empty limited pool gives nothing.
    KTEST_EXPECT_EQ(t, extract_entropy(&p, a, sizeof(a), 0, 0), 0L);
    p.entropy_count = 10 * 64;
    KTEST_EXPECT_EQ(t, extract_entropy(&p, a, sizeof(a), 0, 0), 10L);
    KTEST_EXPECT_EQ(t, p.entropy_count, 0);
}

void repeated_input_values_add_nothing(struct ktest *t)
{
    // A key press then its release: both go in.  The same value again
    // (autorepeat) does not.
    add_input_randomness(1, 30, 1);
    u16 at = input_pool.add_index;
    add_input_randomness(1, 30, 0);
    KTEST_EXPECT_NE(t, input_pool.add_index, at);
    at = input_pool.add_index;
    add_input_randomness(1, 30, 0);
    KTEST_EXPECT_EQ(t, input_pool.add_index, at);
}

void interrupts_stir_and_spill_the_fast_pool(struct ktest *t)
{
    struct irq_fast_pool *f = this_cpu_ptr(&irq_randomness);
    u32 before[4];
    memcpy(before, f->pool, sizeof(before));
    unsigned long last = f->last;
    // The timer alone interrupts many times a second.
    msleep(1100);
    KTEST_EXPECT_NE(t, memcmp(before, f->pool, sizeof(before)), 0);
    if (crng_init == 0) {
        ktest_skip(t, "the generator is not fast-initialised yet, so nothing spills");
        return;
    }
    // At least one spill into the input pool within a second.
    KTEST_EXPECT_NE(t, f->last, last);
}

// How many blocks a get_random_bytes of n bytes makes: the whole ones, the
// one the remainder comes from, and a fresh one when fewer than 32 unseen
// bytes remain in it for the key.
void get_random_bytes_erases_its_key(struct ktest *t)
{
    static const struct {
        int n;
        u32 blocks;
    } cases[] = {
        {0, 1}, {20, 1}, {32, 1}, {33, 2}, {64, 2}, {100, 3}, {128, 3}, {129, 3},
    };
    for (const auto &c : cases) {
        alignas(4) static u8 out[256];
        unsigned long flags;
        // No other user of the generator in between.
        local_irq_save(flags);
        u32 counter = primary_crng.state[12];
        u32 key[8];
        memcpy(key, &primary_crng.state[4], sizeof(key));
        memset(out, 0, sizeof(out));
        get_random_bytes(out, c.n);
        u32 made = primary_crng.state[12] - counter;
        bool key_changed = memcmp(key, &primary_crng.state[4], sizeof(key)) != 0;
        local_irq_restore(flags);
        KTEST_EXPECT_EQ(t, made, c.blocks);
        KTEST_EXPECT_TRUE(t, key_changed);
        KTEST_EXPECT_EQ(t, out[c.n], 0);
    }
    // Unaligned buffers get whole blocks too.
    static u8 odd[200];
    memset(odd, 0, sizeof(odd));
    get_random_bytes(odd + 1, 130);
    KTEST_EXPECT_EQ(t, odd[0], 0);
    KTEST_EXPECT_EQ(t, odd[131], 0);
}

void randomize_page_stays_in_whole_pages(struct ktest *t)
{
    static bool seen[16];
    memset(seen, 0, sizeof(seen));
    for (int i = 0; i < 400; i++) {
        unsigned long a = randomize_page(0x1234, 0x10000);
        KTEST_ASSERT_EQ(t, a & ~PAGE_MASK, 0ul);
        KTEST_ASSERT_GE(t, a, 0x2000ul);
        KTEST_ASSERT_LT(t, a, 0x2000ul + 15 * PAGE_SIZE);
        seen[(a - 0x2000) / PAGE_SIZE] = true;
    }
    for (int i = 0; i < 15; i++)
        KTEST_EXPECT_TRUE(t, seen[i]);
    // Less than a page: the start itself.
    KTEST_EXPECT_EQ(t, randomize_page(0x5000, 0xfff), 0x5000ul);
    // A range past the top is cut at it.
    unsigned long top = randomize_page(0xfffff000ul, 0x100000);
    KTEST_EXPECT_EQ(t, top, 0xfffff000ul);
}

// Empties both pools' estimates and forgets the generator's seeding for the
// length of the call, with interrupts off so that nothing credits or seeds
// meanwhile.
template <typename F> void with_unseeded_generator(F body)
{
    unsigned long flags;
    local_irq_save(flags);
    int saved_init = crng_init, saved_in = input_pool.entropy_count, saved_bl = blocking_pool.entropy_count;
    crng_init = 0;
    input_pool.entropy_count = 0;
    blocking_pool.entropy_count = 0;
    body();
    crng_init = saved_init;
    input_pool.entropy_count = saved_in;
    blocking_pool.entropy_count = saved_bl;
    local_irq_restore(flags);
}

void getrandom_before_and_after_seeding(struct ktest *t)
{
    char buf[64];
    static const struct {
        unsigned flags;
        size_t count;
        long result;
    } unseeded[] = {
        {GRND_NONBLOCK, 16, -EAGAIN},
        {GRND_NONBLOCK | GRND_RANDOM, 16, -EAGAIN},
        {GRND_RANDOM, 0, 0},
        {4, 16, -EINVAL},
        {0x80000000u, 16, -EINVAL},
    };
    with_unseeded_generator([&] {
        for (const auto &c : unseeded)
            KTEST_EXPECT_EQ(t, sys_getrandom(buf, c.count, c.flags), c.result);
    });
    // A blocking call waits for the fast initialisation and then reads.
    memset(buf, 0, sizeof(buf));
    KTEST_EXPECT_EQ(t, sys_getrandom(buf, sizeof(buf), 0), (long)sizeof(buf));
    KTEST_EXPECT_GT(t, crng_init, 0);
    KTEST_EXPECT_EQ(t, sys_getrandom(buf, 16, GRND_NONBLOCK), 16L);
    char zero[64] = {};
    KTEST_EXPECT_NE(t, memcmp(buf, zero, 16), 0);
}

void random_device_reads_and_ioctls(struct ktest *t)
{
    long r = open_node(t, "random", 1, 8, O_RDWR | O_NONBLOCK);
    long u = open_node(t, "urandom", 1, 9, O_RDWR);
    KTEST_ASSERT_GE(t, r, 0L);
    KTEST_ASSERT_GE(t, u, 0L);
    struct file *rf = fd_file(r), *uf = fd_file(u);
    char buf[600];
    KTEST_EXPECT_EQ(t, sys_read((unsigned)r, buf, 0), 0L);
    with_unseeded_generator([&] { KTEST_EXPECT_EQ(t, sys_read((unsigned)r, buf, 16), (long)-EAGAIN); });

    int ent = -1;
    KTEST_EXPECT_EQ(t, rf->f_op->unlocked_ioctl(rf, RNDGETENTCNT, (unsigned long)&ent), 0L);
    KTEST_EXPECT_EQ(t, ent, ENTROPY_BITS(&input_pool));

    // Adding entropy with a record, then reading it back out of the
    // blocking pool, capped at 512 bytes a read.
    struct {
        int entropy_count, buf_size;
        u8 data[32];
    } rec = {2048, 32, {}};
    for (int i = 0; i < 32; i++)
        rec.data[i] = (u8)(i * 37);
    KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDADDENTROPY, (unsigned long)&rec), 0L);
    KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDGETENTCNT, (unsigned long)&ent), 0L);
    KTEST_EXPECT_GE(t, ent, 1000);
    long got = sys_read((unsigned)r, buf, sizeof(buf));
    KTEST_EXPECT_GT(t, got, 0L);
    KTEST_EXPECT_LE(t, got, 512L);

    static const struct {
        unsigned cmd;
        int value;
        long result;
    } bad[] = {
        {RNDADDTOENTCNT, -1, -EINVAL},
        {0x5299, 0, -EINVAL},
    };
    for (const auto &c : bad) {
        int v = c.value;
        KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, c.cmd, (unsigned long)&v), c.result);
    }
    struct {
        int entropy_count, buf_size;
    } negative[] = {{-1, 0}, {8, -1}};
    for (auto &n : negative)
        KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDADDENTROPY, (unsigned long)&n), (long)-EINVAL);

    {
        without_cap drop(CAP_SYS_ADMIN);
        KTEST_ASSERT_TRUE(t, drop.ok());
        int v = 8;
        KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDADDTOENTCNT, (unsigned long)&v), (long)-EPERM);
        KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDADDENTROPY, (unsigned long)&rec), (long)-EPERM);
        KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDZAPENTCNT, 0), (long)-EPERM);
        // Reading the count and writing data ask nothing.
        KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDGETENTCNT, (unsigned long)&ent), 0L);
        KTEST_EXPECT_EQ(t, SyS_write((unsigned)u, "more noise", 10), 10L);
    }
    KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDZAPENTCNT, 0), 0L);
    KTEST_EXPECT_EQ(t, input_pool.entropy_count, 0);
    KTEST_EXPECT_EQ(t, blocking_pool.entropy_count, 0);
    // Give back a little so that later readers are not starved.
    int v = 256;
    KTEST_EXPECT_EQ(t, uf->f_op->unlocked_ioctl(uf, RNDADDTOENTCNT, (unsigned long)&v), 0L);

    SyS_close((unsigned)r);
    SyS_close((unsigned)u);
    flush_delayed_fput();
}

void urandom_bytes_are_evenly_spread(struct ktest *t)
{
    long u = open_node(t, "urandom", 1, 9, O_RDONLY);
    KTEST_ASSERT_GE(t, u, 0L);
    constexpr size_t total = 1 << 20, chunk = 8192;
    static u8 buf[chunk];
    static u32 counts[256];
    memset(counts, 0, sizeof(counts));
    for (size_t done = 0; done < total; done += chunk) {
        KTEST_ASSERT_EQ(t, sys_read((unsigned)u, (char *)buf, chunk), (long)chunk);
        for (u8 b : buf)
            counts[b]++;
    }
    // Chi-square over 256 cells with 4096 expected each: 255 degrees of
    // freedom, mean 255 and standard deviation about 22.6.  Bounds six
    // deviations out fail a sound generator practically never, and catch a
    // stuck, short-period or counter-like one.
    u64 chi = 0;
    for (u32 c : counts) {
        s64 d = (s64)c - 4096;
        chi += (u64)(d * d);
    }
    u32 chi_x = (u32)(chi / 4096);
    ktest_log_str(t, "chi-square ");
    ktest_log_u64(t, chi_x);
    ktest_log_str(t, "\n");
    KTEST_EXPECT_GT(t, chi_x, 120u);
    KTEST_EXPECT_LT(t, chi_x, 390u);
    SyS_close((unsigned)u);
    flush_delayed_fput();
}

const struct ktest_case random_cases[] = {
    KTEST_CASE(crediting_approaches_the_pool_size),
    KTEST_CASE(accounting_takes_no_more_than_the_estimate),
    KTEST_CASE(the_twist_table_is_the_shifted_polynomial),
    KTEST_CASE(extraction_never_hashes_the_same_state_twice),
    KTEST_CASE(repeated_input_values_add_nothing),
    KTEST_CASE(interrupts_stir_and_spill_the_fast_pool),
    KTEST_CASE(get_random_bytes_erases_its_key),
    KTEST_CASE(randomize_page_stays_in_whole_pages),
    KTEST_CASE(getrandom_before_and_after_seeding),
    KTEST_CASE(random_device_reads_and_ioctls),
    KTEST_CASE(urandom_bytes_are_evenly_spread),
    {},
};

} // namespace

KTEST_SUITE_FULL(random_devices, random_cases, fixture_init, fixture_exit);
