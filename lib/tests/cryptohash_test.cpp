// Block functions against the published test vectors (FIPS 180 and RFC 1321
// digests, RFC 7539 ChaCha20 blocks, the lookup3 self-test values); half MD4
// against its round description.
#include <karvo/chacha20.h>
#include <karvo/cryptohash.h>
#include <karvo/jhash.h>
#include <karvo/ktest.h>

namespace {

struct digest_case {
    const char *msg;
    u8 sha1[20];
    u8 md5[16];
};

const digest_case digests[] = {
    { "",
      { 0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
        0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09 },
      { 0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e } },
    { "abc",
      { 0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
        0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d },
      { 0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72 } },
    // 56 bytes: the padding spills into a second block.
    { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      { 0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
        0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1 },
      { 0x82, 0x15, 0xef, 0x07, 0x96, 0xa2, 0x0b, 0xca, 0xaa, 0xe1, 0x16, 0xd3, 0x87, 0x6c, 0x66, 0x4a } },
    { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
      { 0x50, 0xab, 0xf5, 0x70, 0x6a, 0x15, 0x09, 0x90, 0xa0, 0x8b,
        0x2c, 0x5e, 0xa4, 0x0f, 0xa0, 0xe5, 0x85, 0x55, 0x47, 0x32 },
      { 0x57, 0xed, 0xf4, 0xa2, 0x2b, 0xe3, 0xc9, 0x55, 0xac, 0x49, 0xda, 0x2e, 0x21, 0x07, 0xb6, 0x7a } },
};

unsigned string_length(const char *s)
{
    unsigned n = 0;
    while (s[n])
        n++;
    return n;
}

// The standards' padding: 0x80, zeros, then the bit length in the last eight
// bytes (big-endian for SHA-1, little-endian for MD5).  Returns the blocks.
unsigned pad(const char *msg, u8 *out, bool big_endian_length)
{
    unsigned len = string_length(msg);
    unsigned total = (len + 8) / 64 * 64 + 64;
    for (unsigned i = 0; i < total; i++)
        out[i] = i < len ? (u8)msg[i] : 0;
    out[len] = 0x80;
    u64 bits = (u64)len * 8;
    for (int i = 0; i < 8; i++)
        out[big_endian_length ? total - 1 - i : total - 8 + i] = (u8)(bits >> (8 * i));
    return total / 64;
}

void sha1_of(const u8 *blocks, unsigned n, u8 out[20])
{
    u32 digest[SHA_DIGEST_WORDS], work[SHA_WORKSPACE_WORDS];
    sha_init(digest);
    for (unsigned b = 0; b < n; b++)
        sha_transform(digest, (const char *)blocks + 64 * b, work);
    for (int i = 0; i < 20; i++)
        out[i] = (u8)(digest[i / 4] >> (24 - 8 * (i % 4)));
}

// The initial values are RFC 1321's A, B, C, D.
void md5_of(const u8 *blocks, unsigned n, u8 out[16])
{
    u32 hash[MD5_DIGEST_WORDS] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
    for (unsigned b = 0; b < n; b++) {
        u32 in[16];
        for (int w = 0; w < 16; w++) {
            const u8 *p = blocks + 64 * b + 4 * w;
            in[w] = p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
        }
        md5_transform(hash, in);
    }
    for (int i = 0; i < 16; i++)
        out[i] = (u8)(hash[i / 4] >> (8 * (i % 4)));
}

u32 rotl(u32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

static void sha1_digests(struct ktest *t)
{
    static u8 blocks[192];
    for (const auto &c : digests) {
        u8 got[20];
        unsigned n = pad(c.msg, blocks, true);
        sha1_of(blocks, n, got);
        KTEST_EXPECT_MEMEQ(t, got, c.sha1, 20);
    }
}

// Unaligned input reads the same bytes; the window holds the schedule.
static void sha1_reads_any_alignment(struct ktest *t)
{
    static u8 buf[64 + 3];
    for (int i = 0; i < 67; i++)
        buf[i] = (u8)(i * 37 + 11);
    u32 aligned[SHA_DIGEST_WORDS], odd[SHA_DIGEST_WORDS];
    u32 work[SHA_WORKSPACE_WORDS] = {}, work2[SHA_WORKSPACE_WORDS];
    static u8 copy[64] __aligned(4);
    for (int i = 0; i < 64; i++)
        copy[i] = buf[i + 1];

    sha_init(aligned);
    sha_transform(aligned, (const char *)copy, work);
    for (unsigned w = 0; w < SHA_WORKSPACE_WORDS; w++)
        work2[w] = 0xdeadbeef;   // the window's old contents do not matter
    sha_init(odd);
    sha_transform(odd, (const char *)buf + 1, work2);
    KTEST_EXPECT_MEMEQ(t, aligned, odd, sizeof(aligned));
    KTEST_EXPECT_MEMEQ(t, work, work2, sizeof(work));

    // Word t of the schedule sits at t mod 16: after the last round the
    // window holds words 64..79, word 79 in slot 15.
    u32 w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (u32)copy[4 * i] << 24 | (u32)copy[4 * i + 1] << 16 | (u32)copy[4 * i + 2] << 8 |
               copy[4 * i + 3];
    for (int i = 16; i < 80; i++)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    for (int i = 64; i < 80; i++)
        KTEST_EXPECT_EQ(t, work[i % 16], w[i]);
}

static void md5_digests(struct ktest *t)
{
    static u8 blocks[192];
    for (const auto &c : digests) {
        u8 got[16];
        unsigned n = pad(c.msg, blocks, false);
        md5_of(blocks, n, got);
        KTEST_EXPECT_MEMEQ(t, got, c.md5, 16);
    }
}

// The reduced MD4 as its description reads: three rounds of eight steps,
// with their input orders, constants and rotations.
static void half_md4_follows_its_rounds(struct ktest *t)
{
    static const u8 order[3][8] = { { 0, 1, 2, 3, 4, 5, 6, 7 },
                                    { 1, 3, 5, 7, 0, 2, 4, 6 },
                                    { 3, 7, 2, 6, 1, 5, 0, 4 } };
    static const u8 rot[3][4] = { { 3, 7, 11, 19 }, { 3, 5, 9, 13 }, { 3, 9, 11, 15 } };
    static const u32 constant[3] = { 0, 0x5A827999, 0x6ED9EBA1 };

    u32 seed = 0x1234567;
    for (int trial = 0; trial < 50; trial++) {
        u32 buf[4], in[8], ref[4];
        for (u32 &x : buf)
            x = seed = seed * 1103515245 + 12345;
        for (u32 &x : in)
            x = seed = seed * 1103515245 + 12345;
        if (trial == 0)
            for (u32 &x : in)
                x = 0;   // with no input the constants alone drive the rounds

        u32 r[4] = { buf[0], buf[1], buf[2], buf[3] };
        for (int round = 0; round < 3; round++) {
            for (int step = 0; step < 8; step++) {
                // The register updated is a, d, c, b in turn; its three
                // successors in the order b, c, d feed the round function.
                u32 &a = r[(4 - step % 4) % 4];
                u32 b = r[(5 - step % 4) % 4], c = r[(6 - step % 4) % 4], d = r[(7 - step % 4) % 4];
                u32 f = round == 0 ? (b & c) | (~b & d) : round == 1 ? (b & c) + ((b ^ c) & d) : b ^ c ^ d;
                a = rotl(a + f + in[order[round][step]] + constant[round], rot[round][step % 4]);
            }
        }
        for (int i = 0; i < 4; i++)
            ref[i] = buf[i] + r[i];

        u32 ret = half_md4_transform(buf, in);
        KTEST_ASSERT_MEMEQ(t, buf, ref, sizeof(ref));
        KTEST_ASSERT_EQ(t, ret, ref[1]);
    }
}

static void chacha20_blocks(struct ktest *t)
{
    // RFC 7539 section 2.3.2: key 00..1f, counter 1, nonce 00 00 00 09
    // 00 00 00 4a 00 00 00 00.
    u32 state[16] = {
        0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
        0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
        0x00000001, 0x09000000, 0x4a000000, 0x00000000,
    };
    static const u8 want[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e,
    };
    u8 stream[64] __aligned(4);
    chacha20_block(state, stream);
    KTEST_EXPECT_MEMEQ(t, stream, want, 64);
    KTEST_EXPECT_EQ(t, state[12], 2u);
    KTEST_EXPECT_EQ(t, state[13], 0x09000000u);

    // RFC 7539 appendix A.1, test vector 1: all zero, counter 0.
    u32 zero[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574 };
    static const u8 want0[64] = {
        0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
        0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
        0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
        0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86,
    };
    chacha20_block(zero, stream);
    KTEST_EXPECT_MEMEQ(t, stream, want0, 64);

    // The counter wraps without carrying into the nonce.
    state[12] = 0xffffffff;
    chacha20_block(state, stream);
    KTEST_EXPECT_EQ(t, state[12], 0u);
    KTEST_EXPECT_EQ(t, state[13], 0x09000000u);
}

static void jhash_lookup3_values(struct ktest *t)
{
    static const char four_score[] = "Four score and seven years ago";
    KTEST_EXPECT_EQ(t, jhash("", 0, 0), 0xdeadbeefu);
    KTEST_EXPECT_EQ(t, jhash(four_score, 30, 0), 0x17770551u);
    KTEST_EXPECT_EQ(t, jhash(four_score, 30, 1), 0xcd628161u);

    // The word form equals the byte form over the same bytes, for every
    // tail length; the one-word form equals a one-word array.
    u32 words[7];
    for (int i = 0; i < 7; i++)
        words[i] = 0x01010101u * (u32)(i + 1) ^ 0x9e3779b9u;
    for (u32 n = 0; n <= 7; n++)
        KTEST_EXPECT_EQ(t, jhash2(words, n, 77), jhash(words, 4 * n, 77));
    KTEST_EXPECT_EQ(t, jhash_1word(words[0], 5), jhash2(words, 1, 5));
    KTEST_EXPECT_EQ(t, jhash_2words(words[0], words[1], 5), jhash2(words, 2, 5));
    KTEST_EXPECT_EQ(t, jhash_3words(words[0], words[1], words[2], 5), jhash2(words, 3, 5));
}

static const struct ktest_case cryptohash_cases[] = {
    KTEST_CASE(sha1_digests),
    KTEST_CASE(sha1_reads_any_alignment),
    KTEST_CASE(md5_digests),
    KTEST_CASE(half_md4_follows_its_rounds),
    KTEST_CASE(chacha20_blocks),
    KTEST_CASE(jhash_lookup3_values),
    {},
};
KTEST_SUITE(cryptohash, cryptohash_cases);
