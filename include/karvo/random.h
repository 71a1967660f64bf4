#pragma once
// Fast non-cryptographic pseudo-random numbers: the combined Tausworthe
// generator known as LFSR113, one state per CPU.  Never for anything an
// attacker must not guess; that is get_random_bytes.
#include <karvo/compiler.h>
#include <karvo/percpu.h>
#include <karvo/types.h>

// Each word has a lower bound below which its component degenerates:
// s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128.
struct rnd_state {
    __u32 s1, s2, s3, s4;
};

__BEGIN_DECLS
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
void prandom_warmup(struct rnd_state *state);

// The same on the current CPU's state; no lock is needed.
u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);

// Stirs entropy into every CPU's state.
void prandom_seed(u32 entropy);
// Reseeds every CPU's copy of `pcpu_state` from the entropy pool.
void prandom_seed_full_state(struct rnd_state __percpu *pcpu_state);
// A full reseed even after an earlier one, for when the pool becomes ready.
void prandom_reseed_late(void);

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

// The kernel's strong generator (the entropy pool), not this one; weak until
// the pool's code is linked in.
void get_random_bytes(void *buf, int nbytes) __weak;
__END_DECLS
