#pragma once
// The ChaCha20 block function: 16 state words (constants, key, counter,
// nonce) to 64 bytes of key stream.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define CHACHA20_BLOCK_SIZE 64

__BEGIN_DECLS
// Writes one block to `stream` (word aligned) and advances the block counter,
// state word 12, by one without carrying into word 13.
void chacha20_block(u32 *state, u8 *stream);
__END_DECLS
