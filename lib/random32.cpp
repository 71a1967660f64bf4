// LFSR113: four Tausworthe generators whose outputs are XORed.  A draw is four
// shift-and-XOR steps on one state, with no locks or atomics; the per-CPU
// states are seeded weakly at start-up and fully from the entropy pool later.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/missing.h>
#include <karvo/spinlock.h>
#include <karvo/timer.h>
#include "random32.h"

namespace {

// One Tausworthe step: ((s AND mask) << d) XOR (((s << a) XOR s) >> b).
constexpr u32 tausworthe(u32 s, unsigned a, unsigned b, u32 mask, unsigned d)
{
    return ((s & mask) << d) ^ (((s << a) ^ s) >> b);
}

// Below its bound a component would degenerate: lift it above.
constexpr u32 bound(u32 x, u32 m)
{
    return x < m ? x + m : x;
}

constexpr u32 lcg(u32 x)
{
    return x * 69069;
}

} // namespace

extern "C" {

u32 prandom_u32_state(struct rnd_state *state)
{
    state->s1 = tausworthe(state->s1, 6, 13, 0xFFFFFFFE, 18);
    state->s2 = tausworthe(state->s2, 2, 27, 0xFFFFFFF8, 2);
    state->s3 = tausworthe(state->s3, 13, 21, 0xFFFFFFF0, 7);
    state->s4 = tausworthe(state->s4, 3, 12, 0xFFFFFF80, 13);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
    u8 *ptr = (u8 *)buf;

    // Byte stores keep buf free of alignment rules; on this little-endian
    // processor lowest byte first is the word's own byte order.
    while (bytes >= sizeof(u32)) {
        u32 v = prandom_u32_state(state);
        ptr[0] = (u8)v;
        ptr[1] = (u8)(v >> 8);
        ptr[2] = (u8)(v >> 16);
        ptr[3] = (u8)(v >> 24);
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }

    if (bytes > 0) {
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = (u8)rem;
            rem >>= 8;
        } while (--bytes > 0);
    }
}

void prandom_warmup(struct rnd_state *state)
{
    for (int i = 0; i < 10; i++)
        prandom_u32_state(state);
}

} // extern "C"

void __prandom_state_from_seed(struct rnd_state *state, u32 seed)
{
    state->s1 = bound(lcg(seed), 2);
    state->s2 = bound(lcg(state->s1), 8);
    state->s3 = bound(lcg(state->s2), 16);
    state->s4 = bound(lcg(state->s3), 128);
}

void __prandom_state_from_words(struct rnd_state *state, const u32 words[4])
{
    state->s1 = bound(words[0], 2);
    state->s2 = bound(words[1], 8);
    state->s3 = bound(words[2], 16);
    state->s4 = bound(words[3], 128);
}

void __prandom_stir(struct rnd_state *state, u32 entropy)
{
    state->s1 = bound(state->s1 ^ entropy, 2);
    prandom_warmup(state);
}

unsigned int __prandom_reseed_interval(u32 r)
{
    return 40 + (unsigned int)(((u64)r * 40) >> 32);
}

/* ------------------------------------------------------------- per-CPU states */

// Possible CPUs are 0 to nr_cpu_ids - 1 in this kernel.
#define for_each_rand_cpu(cpu) for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)

extern "C" {

DEFINE_PER_CPU(struct rnd_state, net_rand_state);

// Re-armed by its own handler every 40 to 79 seconds.
struct timer_list seed_timer;

void __prandom_timer(unsigned long data);

// Draws use the current CPU's state without a lock and without disabling
// interrupts: an interrupt that draws on the same CPU mid-update works on the
// same four words, which costs quality, never safety.
u32 prandom_u32(void)
{
    return prandom_u32_state(this_cpu_ptr(&net_rand_state));
}

void prandom_bytes(void *buf, size_t bytes)
{
    prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes);
}

void prandom_seed(u32 entropy)
{
    // No synchronisation with the CPUs drawing: a torn stir only mixes less.
    for_each_rand_cpu(cpu)
        __prandom_stir(per_cpu_ptr(&net_rand_state, cpu), entropy);
}

void prandom_seed_full_state(struct rnd_state __percpu *pcpu_state)
{
    for_each_rand_cpu(cpu) {
        struct rnd_state *state = per_cpu_ptr(pcpu_state, cpu);
        u32 words[4];

        get_random_bytes(words, sizeof(words));
        __prandom_state_from_words(state, words);
        prandom_warmup(state);
    }
}

// A weak, cheap and varying start value: the cycle counter where the core has
// one that runs, else the TLB's random index (absent on two old designs).
static u32 weak_cp0_value(void)
{
    u32 prid = read_c0_prid();

    if ((prid & 0xff0000) || ((boot_cpu_data.options & MIPS_CPU_COUNTER) && prid >= 0x0450))
        return __read_32bit_c0_register(9, 0);          // Count
    u32 imp = (prid >> 8) & 0xff;
    if (imp == 3 || imp == 6)
        return 0;
    return __read_32bit_c0_register(1, 0);              // Random
}

int __init prandom_init(void)
{
    for_each_rand_cpu(cpu) {
        struct rnd_state *state = per_cpu_ptr(&net_rand_state, cpu);

        __prandom_state_from_seed(state, (u32)(cpu + jiffies_or_zero()) ^ weak_cp0_value());
        prandom_warmup(state);
    }
    return 0;
}

static DEFINE_SPINLOCK(prandom_reseed_lock);
static bool prandom_reseeded;

// Serialised by try-lock with interrupts off: a reseed already running makes
// a second one pointless, and this may run from the timer.
void __prandom_reseed(bool late)
{
    unsigned long flags;

    local_irq_save(flags);
    if (spin_trylock(&prandom_reseed_lock)) {
        if (!prandom_reseeded || late) {
            prandom_reseeded = true;
            prandom_seed_full_state(&net_rand_state);
        }
        spin_unlock(&prandom_reseed_lock);
    }
    local_irq_restore(flags);
}

void prandom_reseed_late(void)
{
    __prandom_reseed(true);
}

void __prandom_timer(unsigned long data)
{
    u32 entropy;

    get_random_bytes(&entropy, sizeof(entropy));
    prandom_seed(entropy);

    // Only a timer armed below runs this, so the timer code is there.
    mod_timer(&seed_timer, jiffies_or_zero() + __prandom_reseed_interval(prandom_u32()) * HZ);
}

int __init prandom_reseed(void)
{
    if (!get_random_bytes) {
        call_missing("get_random_bytes: the generators' reseed");
        return 0;
    }
    __prandom_reseed(false);

    init_timer_key(&seed_timer, 0, "seed_timer", nullptr);
    seed_timer.function = __prandom_timer;
    seed_timer.expires = jiffies_or_zero() + 40 * HZ;
    add_timer(&seed_timer);
    return 0;
}

} // extern "C"

core_initcall(prandom_init);
late_initcall(prandom_reseed);
