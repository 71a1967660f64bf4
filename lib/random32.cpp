// LFSR113: four Tausworthe generators whose outputs are XORed.  A draw is four
// shift-and-XOR steps on one state, with no locks or atomics; the per-CPU
// states are seeded weakly at start-up and fully from the entropy pool later.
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
