// SHA-1 compression (FIPS 180).  The 80-word message schedule lives in the
// caller's 16-word window: word t at position t mod 16, computed just before
// the round that uses it.
#include <karvo/cryptohash.h>

namespace {

inline u32 load_be32(const char *p)
{
    // Bytes are read as unsigned char so the shifts do not sign-extend. Bytes 01 02 03 04 give
    // 0x01020304.
    const unsigned char *b = (const unsigned char *)p;
    return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}

} // namespace

#define SHA_ROL(x, n) __builtin_rotateleft32((x), (n))

// Word t of the block, read big-endian from byte offset 4t.
#define SHA_SRC(t) load_be32(data + 4 * (t))
// The indices are taken mod 16, so t+13, t+8, t+2 and t are the slots holding words t−3, t−8, t−14
// and t−16. All four are read before word t overwrites slot t.
#define SHA_MIX(t) SHA_ROL(W((t) + 13) ^ W((t) + 8) ^ W((t) + 2) ^ W(t), 1)
// work must hold 16 words. After a transform it holds schedule words 64 to 79.
#define W(t) work[(t) & 15]

// E is the register that receives the round's result; the others rotate.
#define SHA_ROUND(t, input, fn, constant, A, B, C, D, E)                         \
    do {                                                                         \
        u32 w_ = (input);                                                        \
        W(t) = w_;                                                               \
        E += w_ + SHA_ROL(A, 5) + (fn) + (constant);                             \
        B = SHA_ROL(B, 30);                                                      \
    } while (0)

// Picks C where B has a set bit and D elsewhere.
#define T_0_15(t, A, B, C, D, E) SHA_ROUND(t, SHA_SRC(t), (((C ^ D) & B) ^ D), 0x5a827999, A, B, C, D, E)
#define T_16_19(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), (((C ^ D) & B) ^ D), 0x5a827999, A, B, C, D, E)
#define T_20_39(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), (B ^ C ^ D), 0x6ed9eba1, A, B, C, D, E)
// Majority of B, C and D. The two terms share no set bits, so their sum equals their OR.
#define T_40_59(t, A, B, C, D, E) \
    SHA_ROUND(t, SHA_MIX(t), ((B & C) + (D & (B ^ C))), 0x8f1bbcdc, A, B, C, D, E)
#define T_60_79(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), (B ^ C ^ D), 0xca62c1d6, A, B, C, D, E)

// Five rounds with the register roles rotated one step each time.
#define FIVE(T, t)                              \
    T((t) + 0, A, B, C, D, E);                  \
    T((t) + 1, E, A, B, C, D);                  \
    T((t) + 2, D, E, A, B, C);                  \
    T((t) + 3, C, D, E, A, B);                  \
    T((t) + 4, B, C, D, E, A)

extern "C" {

// Loads the FIPS 180 initial hash values.
void sha_init(__u32 *digest)
{
    digest[0] = 0x67452301;
    digest[1] = 0xefcdab89;
    digest[2] = 0x98badcfe;
    digest[3] = 0x10325476;
    digest[4] = 0xc3d2e1f0;
}

// data must point to a 64-byte block; digest is updated in place.
void sha_transform(__u32 *digest, const char *data, __u32 *work)
{
    u32 A = digest[0], B = digest[1], C = digest[2], D = digest[3], E = digest[4];

    FIVE(T_0_15, 0);
    FIVE(T_0_15, 5);
    FIVE(T_0_15, 10);
    // Rounds 15 to 19 are written out because the input switches from loading to mixing at round
    // 16. The register roles follow the same five-step rotation that FIVE uses.
    T_0_15(15, A, B, C, D, E);
    T_16_19(16, E, A, B, C, D);
    T_16_19(17, D, E, A, B, C);
    T_16_19(18, C, D, E, A, B);
    T_16_19(19, B, C, D, E, A);

    FIVE(T_20_39, 20);
    FIVE(T_20_39, 25);
    FIVE(T_20_39, 30);
    FIVE(T_20_39, 35);

    FIVE(T_40_59, 40);
    FIVE(T_40_59, 45);
    FIVE(T_40_59, 50);
    FIVE(T_40_59, 55);

    FIVE(T_60_79, 60);
    FIVE(T_60_79, 65);
    FIVE(T_60_79, 70);
    FIVE(T_60_79, 75);

    // Adds this block's result into the running digest, modulo 2^32.
    digest[0] += A;
    digest[1] += B;
    digest[2] += C;
    digest[3] += D;
    digest[4] += E;
}

} // extern "C"
