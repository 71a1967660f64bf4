#pragma once
// The seeding steps of the pseudo-random generator, apart from the per-CPU
// walks that apply them, so that their arithmetic can be checked on its own.
#include <karvo/random.h>

// LCG chain from one weak seed, for the early seeding at start-up; no warm-up.
void __prandom_state_from_seed(struct rnd_state *state, u32 seed);
// Four words of entropy, each raised above its bound; no warm-up.
void __prandom_state_from_words(struct rnd_state *state, const u32 words[4]);
// Stirs entropy into s1 and warms the state up.
void __prandom_stir(struct rnd_state *state, u32 entropy);
// Seconds until the next periodic stirring for a random draw r: 40 to 79.
unsigned int __prandom_reseed_interval(u32 r);

extern "C" void __prandom_reseed(bool late);
