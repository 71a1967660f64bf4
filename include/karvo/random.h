#pragma once
// Fast non-cryptographic pseudo-random numbers: the combined Tausworthe
// generator known as LFSR113, one state per CPU.  Never for anything an
// attacker must not guess; that is get_random_bytes.
#include <karvo/compiler.h>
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
__END_DECLS
