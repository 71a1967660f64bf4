// ChaCha20 block function (RFC 7539): ten double rounds, each four column
// quarter-rounds then four diagonal ones.
#include <karvo/chacha20.h>

// Each step adds, xors and rotates left by 16, 12, 8 and then 7 bits, all arithmetic modulo 2^32.
#define QR(a, b, c, d)                                          \
    do {                                                        \
        a += b; d = __builtin_rotateleft32(d ^ a, 16);          \
        c += d; b = __builtin_rotateleft32(b ^ c, 12);          \
        a += b; d = __builtin_rotateleft32(d ^ a, 8);           \
        c += d; b = __builtin_rotateleft32(b ^ c, 7);           \
    } while (0)

extern "C" void chacha20_block(u32 *state, u8 *stream)
{
    u32 x0 = state[0], x1 = state[1], x2 = state[2], x3 = state[3];
    u32 x4 = state[4], x5 = state[5], x6 = state[6], x7 = state[7];
    u32 x8 = state[8], x9 = state[9], x10 = state[10], x11 = state[11];
    u32 x12 = state[12], x13 = state[13], x14 = state[14], x15 = state[15];

#pragma clang loop unroll(full)
    for (int i = 0; i < 10; i++) {
        // Reading the state as a 4x4 matrix of words in row order, x0, x4, x8, x12 is column 0.
        QR(x0, x4, x8, x12);
        QR(x1, x5, x9, x13);
        QR(x2, x6, x10, x14);
        QR(x3, x7, x11, x15);
        // x0, x5, x10, x15 is the main diagonal; the other three wrap around the matrix.
        QR(x0, x5, x10, x15);
        QR(x1, x6, x11, x12);
        QR(x2, x7, x8, x13);
        QR(x3, x4, x9, x14);
    }

    // Little-endian words, which on this processor is a plain word store.
    u32 *out = (u32 *)stream;
    // Adding the input words back to the permuted ones gives the 64-byte keystream block; stream
    // needs room for sixteen words.
    out[0] = x0 + state[0];
    out[1] = x1 + state[1];
    out[2] = x2 + state[2];
    out[3] = x3 + state[3];
    out[4] = x4 + state[4];
    out[5] = x5 + state[5];
    out[6] = x6 + state[6];
    out[7] = x7 + state[7];
    out[8] = x8 + state[8];
    out[9] = x9 + state[9];
    out[10] = x10 + state[10];
    out[11] = x11 + state[11];
    out[12] = x12 + state[12];
    out[13] = x13 + state[13];
    out[14] = x14 + state[14];
    out[15] = x15 + state[15];

    // Word 12 is the block counter; stepping it makes the next call produce the next block, and it
    // wraps at 2^32 without carrying into word 13.
    state[12]++;
}
