/*
 * Keys are read 12 bytes, or 3 words, at a time into three 32-bit registers that are mixed after
 * each full block. The last 1 to 12 bytes are added and then put through a final step whose c
 * register is the hash. The fixed-size word helpers skip the block loop and run only that final
 * step, with the length and seed folded in as the general forms would fold them.
 */
#pragma once
// Bob Jenkins' lookup3 hash ("hashlittle" on this little-endian processor):
// fast, well mixed, not cryptographic.  Hash tables whose keys an attacker
// chooses must seed it with a secret.
#include <karvo/compiler.h>
#include <karvo/types.h>

// Every hash starts its three registers from this plus the length plus the seed.
#define JHASH_INITVAL 0xdeadbeef

#define __jhash_rol32(x, n) __builtin_rotateleft32((x), (n))

#define __jhash_mix(a, b, c)                                                   \
    do {                                                                       \
        a -= c; a ^= __jhash_rol32(c, 4);  c += b;                             \
        b -= a; b ^= __jhash_rol32(a, 6);  a += c;                             \
        c -= b; c ^= __jhash_rol32(b, 8);  b += a;                             \
        a -= c; a ^= __jhash_rol32(c, 16); c += b;                             \
        b -= a; b ^= __jhash_rol32(a, 19); a += c;                             \
        c -= b; c ^= __jhash_rol32(b, 4);  b += a;                             \
    } while (0)

#define __jhash_final(a, b, c)                                                 \
    do {                                                                       \
        c ^= b; c -= __jhash_rol32(b, 14);                                     \
        a ^= c; a -= __jhash_rol32(c, 11);                                     \
        b ^= a; b -= __jhash_rol32(a, 25);                                     \
        c ^= b; c -= __jhash_rol32(b, 16);                                     \
        a ^= c; a -= __jhash_rol32(c, 4);                                      \
        b ^= a; b -= __jhash_rol32(a, 14);                                     \
        c ^= b; c -= __jhash_rol32(b, 24);                                     \
    } while (0)

// Builds the word from single bytes instead of loading it, so unaligned keys work and the bytes 01
// 02 03 04 give 0x04030201 on any host.
static inline u32 __jhash_le32(const u8 *k)
{
    return (u32)k[0] | ((u32)k[1] << 8) | ((u32)k[2] << 16) | ((u32)k[3] << 24);
}

// A byte string of any alignment.
static inline u32 jhash(const void *key, u32 length, u32 initval)
{
    const u8 *k = (const u8 *)key;
    u32 a, b, c;

    // Folding in the length makes keys that differ only by trailing zero bytes, such as one byte
    // 0x61 versus 0x61 0x00, start from different register values.
    a = b = c = JHASH_INITVAL + length + initval;

    // The strict > leaves an exact 12-byte block to the switch: a 24-byte key runs the loop once
    // and ends in case 12, so a non-empty key's last block gets the final step, not the mix.
    while (length > 12) {
        a += __jhash_le32(k);
        b += __jhash_le32(k + 4);
        c += __jhash_le32(k + 8);
        __jhash_mix(a, b, c);
        length -= 12;
        k += 12;
    }

    // The last 1 to 12 bytes; an empty key skips the final mix.
    switch (length) {
    // The shifts match a little-endian read of the tail, so a 5-byte tail adds k[0..3] into a as
    // one word and k[4] into b.
    case 12: c += (u32)k[11] << 24; [[fallthrough]];
    case 11: c += (u32)k[10] << 16; [[fallthrough]];
    case 10: c += (u32)k[9] << 8; [[fallthrough]];
    case 9:  c += k[8]; [[fallthrough]];
    case 8:  b += (u32)k[7] << 24; [[fallthrough]];
    case 7:  b += (u32)k[6] << 16; [[fallthrough]];
    case 6:  b += (u32)k[5] << 8; [[fallthrough]];
    case 5:  b += k[4]; [[fallthrough]];
    case 4:  a += (u32)k[3] << 24; [[fallthrough]];
    case 3:  a += (u32)k[2] << 16; [[fallthrough]];
    case 2:  a += (u32)k[1] << 8; [[fallthrough]];
    case 1:  a += k[0];
        __jhash_final(a, b, c);
        break;
    // With no bytes, c still holds its start value, so the result is JHASH_INITVAL + initval.
    case 0:
        break;
    }
    return c;
}

// An array of `length` words; equals jhash over the same bytes.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
    u32 a, b, c;

    a = b = c = JHASH_INITVAL + (length << 2) + initval;

    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        length -= 3;
        k += 3;
    }

    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

static inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval)
{
    a += initval;
    b += initval;
    c += initval;
    __jhash_final(a, b, c);
    return c;
}

static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
    // The 12 is the byte count of three words, so jhash_3words(a, b, c, s) equals jhash2 of {a, b,
    // c} with seed s: both start each register at JHASH_INITVAL + 12 + s, add the words and run
    // only the final step.
    return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3 << 2));
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
    // c takes no word but still gets the seed, which matches jhash2 over two words, where c stays
    // at its start value.
    return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2 << 2));
}

static inline u32 jhash_1word(u32 a, u32 initval)
{
    return __jhash_nwords(a, 0, 0, initval + JHASH_INITVAL + (1 << 2));
}
