// CRCs against the published check values and against bit-at-a-time
// references, over every length, alignment and split that the slicing paths
// distinguish.
#include <karvo/crc-ccitt.h>
#include <karvo/crc-itu-t.h>
#include <karvo/crc16.h>
#include <karvo/crc32.h>
#include <karvo/ktest.h>

#include "xorshift.h"

namespace {

// There is no terminator, so sizeof gives exactly the nine digits the CRCs cover.
const u8 check_input[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };

// The definitions, one bit at a time.
u32 bitwise_reflected(u32 crc, u32 poly, const u8 *p, size_t len)
{
    // Reflected register: each byte enters the low bits and the register shifts right, XORing poly
    // whenever the bit shifted out was 1. crc16, crc_ccitt, crc32_le and __crc32c_le are checked
    // against this form.
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}

u32 bitwise_be32(u32 crc, const u8 *p, size_t len)
{
    // MSB-first register: each byte enters the top eight bits and the register shifts left, XORing
    // 0x04C11DB7 whenever the top bit was 1. This matches crc32_be.
    while (len--) {
        crc ^= (u32)*p++ << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc << 1) ^ ((crc & 0x80000000) ? 0x04C11DB7 : 0);
    }
    return crc;
}

u16 bitwise_msb16(u16 crc, const u8 *p, size_t len)
{
    // The same MSB-first scheme on 16 bits with 0x1021, matching crc_itu_t. The u16 casts drop the
    // bits shifted past bit 15.
    while (len--) {
        crc ^= (u16)(*p++ << 8);
        for (int i = 0; i < 8; i++)
            crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0));
    }
    return crc;
}

// Pairs each table-driven CRC-32 with its one-bit-at-a-time definition, so one loop checks all
// three.
struct crc32_variant {
    const char *name;
    u32 (*fast)(u32, const unsigned char *, size_t);
    u32 (*slow)(u32, const u8 *, size_t);
};

// 0xEDB88320 and 0x82F63B78 are the reflected CRC-32 and CRC-32C polynomials.
u32 slow_le(u32 c, const u8 *p, size_t n) { return bitwise_reflected(c, 0xEDB88320, p, n); }
u32 slow_c(u32 c, const u8 *p, size_t n) { return bitwise_reflected(c, 0x82F63B78, p, n); }

const crc32_variant variants32[] = {
    { "crc32_le", crc32_le, slow_le },
    { "__crc32c_le", __crc32c_le, slow_c },
    { "crc32_be", crc32_be, bitwise_be32 },
};

} // namespace

// The check values of the published CRC catalogue for "123456789".
static void published_check_values(struct ktest *t)
{
    const size_t n = sizeof(check_input);
    const u8 *d = check_input;

    KTEST_EXPECT_EQ(t, crc16(0, d, n), 0xBB3Du);                         // CRC-16/ARC
    KTEST_EXPECT_EQ(t, crc16(0xFFFF, d, n), 0x4B37u);                    // CRC-16/MODBUS
    KTEST_EXPECT_EQ(t, crc_ccitt(0, d, n), 0x2189u);                     // CRC-16/KERMIT
    KTEST_EXPECT_EQ(t, (u16)~crc_ccitt(0xFFFF, d, n), 0x906Eu);          // CRC-16/X-25
    KTEST_EXPECT_EQ(t, crc_itu_t(0, d, n), 0x31C3u);                     // CRC-16/XMODEM
    KTEST_EXPECT_EQ(t, crc_itu_t(0xFFFF, d, n), 0x29B1u);                // CRC-16/CCITT-FALSE
    KTEST_EXPECT_EQ(t, ~crc32_le(~0u, d, n), 0xCBF43926u);               // CRC-32
    KTEST_EXPECT_EQ(t, crc32_le(~0u, d, n), 0x340BC6D9u);                // CRC-32/JAMCRC
    KTEST_EXPECT_EQ(t, ~__crc32c_le(~0u, d, n), 0xE3069283u);            // CRC-32C
    KTEST_EXPECT_EQ(t, ~crc32_be(~0u, d, n), 0xFC891918u);               // CRC-32/BZIP2
    KTEST_EXPECT_EQ(t, crc32_be(~0u, d, n), 0x0376E6E7u);                // CRC-32/MPEG-2
}

static void zero_length_returns_the_input(struct ktest *t)
{
    // With length 0 no byte is read, so every seed, including all-zero and all-ones, must come
    // back unchanged. The shift helpers must do the same with a shift of 0.
    const u32 seeds[] = { 0, 1, 0x1234, 0xFFFF, 0xDEADBEEF, 0xFFFFFFFF };
    for (u32 s : seeds) {
        KTEST_EXPECT_EQ(t, crc16((u16)s, check_input, 0), (u16)s);
        KTEST_EXPECT_EQ(t, crc_ccitt((u16)s, check_input, 0), (u16)s);
        KTEST_EXPECT_EQ(t, crc_itu_t((u16)s, check_input, 0), (u16)s);
        for (const auto &v : variants32)
            KTEST_EXPECT_EQ(t, v.fast(s, check_input, 0), s);
        KTEST_EXPECT_EQ(t, crc32_le_shift(s, 0), s);
        KTEST_EXPECT_EQ(t, __crc32c_le_shift(s, 0), s);
    }
}

// The tables hold what the polynomials generate.
static void tables_follow_their_polynomials(struct ktest *t)
{
    // Entry i of each 16-bit table must equal the one-byte CRC of i from 0: reflected with 0xA001
    // for crc16, reflected with 0x8408 for crc_ccitt, and MSB-first for crc_itu_t.
    for (unsigned i = 0; i < 256; i++) {
        u8 b = (u8)i;
        KTEST_ASSERT_EQ(t, crc16_table[i], (u16)bitwise_reflected(0, 0xA001, &b, 1));
        KTEST_ASSERT_EQ(t, crc_ccitt_table[i], (u16)bitwise_reflected(0, 0x8408, &b, 1));
        KTEST_ASSERT_EQ(t, crc_itu_t_table[i], bitwise_msb16(0, &b, 1));
        // Table k: byte i followed by k zero bytes.
        u8 buf[8] = { b };
        for (int k = 0; k < 8; k++) {
            // buf holds b followed by zeros, so k + 1 bytes feed byte i and then k zero bytes. For
            // k = 0 this is the plain one-byte table.
            KTEST_ASSERT_EQ(t, crc32table_le[k][i], bitwise_reflected(0, 0xEDB88320, buf, k + 1));
            KTEST_ASSERT_EQ(t, crc32ctable_le[k][i], bitwise_reflected(0, 0x82F63B78, buf, k + 1));
            u32 be = bitwise_be32(0, buf, k + 1);
            // The big-endian tables are compared byte-swapped: each entry holds the MSB-first
            // result in reversed byte order.
            KTEST_ASSERT_EQ(t, crc32table_be[k][i], __builtin_bswap32(be));
        }
    }
}

// Every start alignment, every length through several 8-byte blocks, and
// every split point into two chained segments.
static void slicing_matches_the_bitwise_definition(struct ktest *t)
{
    // 64 bytes plus 8 leave room for start offsets 0..7 with lengths up to 64. Offset 7 plus 64
    // bytes reaches byte 71, inside the 72-byte buffer.
    static u8 buf[64 + 8];
    u32 seed = 0x9E3779B9;
    for (u8 &b : buf)
        b = (u8)xorshift(&seed);

    for (const auto &v : variants32) {
        for (unsigned align = 0; align < 8; align++) {
            for (size_t len = 0; len <= 64; len++) {
                const u8 *p = buf + align;
                // Each length draws a fresh start value from the xorshift, so initial values other
                // than 0 and ~0 are covered.
                u32 start = xorshift(&seed);
                u32 want = v.slow(start, p, len);
                u32 got = v.fast(start, p, len);
                if (got != want) {
                    KTEST_FAIL(t, v.name);
                    ktest_log_str(t, " differs at alignment ");
                    ktest_log_u64(t, align);
                    ktest_log_str(t, " length ");
                    ktest_log_u64(t, len);
                    return;
                }
                // Split points go one by one while the length is 24 or less, then every fifth.
                // Feeding the first segment's result in as the start of the second must equal one
                // pass over the whole.
                for (size_t split = 0; split <= len; split += (len > 24 ? 5 : 1)) {
                    u32 two = v.fast(v.fast(start, p, split), p + split, len - split);
                    if (two != want) {
                        KTEST_FAIL(t, v.name);
                        ktest_log_str(t, " segments differ at split ");
                        ktest_log_u64(t, split);
                        return;
                    }
                }
            }
        }
    }

    // The 16-bit routines over odd lengths and starts.
    for (size_t len = 0; len < 20; len++) {
        // len & 3 varies the start offset from 0 to 3 along with the length.
        const u8 *p = buf + (len & 3);
        KTEST_EXPECT_EQ(t, crc16(0x5A5A, p, len), (u16)bitwise_reflected(0x5A5A, 0xA001, p, len));
        KTEST_EXPECT_EQ(t, crc_ccitt(0xFFFF, p, len), (u16)bitwise_reflected(0xFFFF, 0x8408, p, len));
        KTEST_EXPECT_EQ(t, crc_itu_t(0x1D0F, p, len), bitwise_msb16(0x1D0F, p, len));
    }
}

static void shift_appends_zero_bytes(struct ktest *t)
{
    // The 300 zero bytes cover the longest length tried, 299.
    static const u8 zeros[300] = {};
    const size_t lengths[] = { 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 255, 299 };
    u32 seed = 4242;
    for (size_t n : lengths) {
        u32 c = xorshift(&seed);
        // Shifting c by n must equal running n zero bytes through the CRC from c.
        KTEST_EXPECT_EQ(t, crc32_le_shift(c, n), crc32_le(c, zeros, n));
        KTEST_EXPECT_EQ(t, __crc32c_le_shift(c, n), __crc32c_le(c, zeros, n));
    }

    // Combining the CRCs of two segments gives the CRC of the whole.
    const u8 *a = check_input, *b = check_input + 4;
    u32 whole = crc32_le(~0u, check_input, 9);
    // The first segment starts from ~0u and the second from 0. Combining them with the second's
    // length, 5, must reproduce the nine-byte CRC from ~0u.
    KTEST_EXPECT_EQ(t, crc32_le_combine(crc32_le(~0u, a, 4), crc32_le(0, b, 5), 5), whole);
    u32 whole_c = __crc32c_le(~0u, check_input, 9);
    KTEST_EXPECT_EQ(t, __crc32c_le_combine(__crc32c_le(~0u, a, 4), __crc32c_le(0, b, 5), 5), whole_c);
}

static const struct ktest_case crc_cases[] = {
    KTEST_CASE(published_check_values),
    KTEST_CASE(zero_length_returns_the_input),
    KTEST_CASE(tables_follow_their_polynomials),
    KTEST_CASE(slicing_matches_the_bitwise_definition),
    KTEST_CASE(shift_appends_zero_bytes),
    {},
};
KTEST_SUITE(crc, crc_cases);
