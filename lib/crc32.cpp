// CRC-32 and CRC-32C by slicing by 8: eight bytes per step through eight
// 1 KiB tables per polynomial instead of one byte per step.
#include <karvo/crc32.h>
#include "crc_table.h"

namespace {

constexpr u32 CRC32_POLY_LE = 0xEDB88320;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78;
constexpr u32 CRC32_POLY_BE = 0x04C11DB7;

constexpr u32 swab32(u32 x)
{
    return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

template <u32 Poly> constexpr u32 reflected_byte(u32 i)
{
    u32 crc = i;
    for (int bit = 0; bit < 8; bit++)
        crc = (crc >> 1) ^ ((crc & 1) ? Poly : 0);
    return crc;
}

template <u32 Poly> constexpr u32 reflected_entry(int k, unsigned i)
{
    if (k == 0)
        return reflected_byte<Poly>(i);
    u32 prev = reflected_entry<Poly>(k - 1, i);
    return (prev >> 8) ^ reflected_byte<Poly>(prev & 0xff);
}

constexpr u32 be_byte(u32 i)
{
    u32 crc = i << 24;
    for (int bit = 0; bit < 8; bit++)
        crc = (crc << 1) ^ ((crc & 0x80000000) ? CRC32_POLY_BE : 0);
    return crc;
}

constexpr u32 be_entry(int k, unsigned i)
{
    if (k == 0)
        return be_byte(i);
    u32 prev = be_entry(k - 1, i);
    return (prev << 8) ^ be_byte(prev >> 24);
}

constexpr u32 le_entry(int k, unsigned i)
{
    return reflected_entry<CRC32_POLY_LE>(k, i);
}

constexpr u32 le_c_entry(int k, unsigned i)
{
    return reflected_entry<CRC32C_POLY_LE>(k, i);
}

// Stored byte-swapped: on this little-endian processor the big-endian CRC
// then runs on a swapped register with the same arithmetic as the others.
constexpr u32 be_stored_entry(int k, unsigned i)
{
    return swab32(be_entry(k, i));
}

inline u32 swab_runtime(u32 x)
{
    return __builtin_bswap32(x);
}

// The register is in little-endian (reflected) form: the byte that enters
// next is its low byte.
__always_inline u32 crc32_body(u32 crc, const unsigned char *buf, size_t len, const u32 (*tab)[256])
{
    while (len && ((uintptr_t)buf & 3)) {
        crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
        len--;
    }

    const u32 *b = (const u32 *)buf;
    for (size_t blocks = len >> 3; blocks; blocks--) {
        u32 q = crc ^ *b++;
        u32 r = *b++;
        crc = tab[4][q >> 24] ^ tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^
              tab[0][r >> 24] ^ tab[3][r & 0xff] ^ tab[2][(r >> 8) & 0xff] ^ tab[1][(r >> 16) & 0xff];
    }

    buf = (const unsigned char *)b;
    for (len &= 7; len; len--)
        crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    return crc;
}

// x times y over GF(2) modulo the polynomial, both in reflected form.
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
    u32 product = (x & 1) ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? modulus : 0);
        x >>= 1;
        product ^= (x & 1) ? y : 0;
    }
    return product;
}

} // namespace

extern "C" {

constinit const u32 crc32table_le[8][256] = { CRC_SLICES_8(le_entry) };
constinit const u32 crc32ctable_le[8][256] = { CRC_SLICES_8(le_c_entry) };
constinit const u32 crc32table_be[8][256] = { CRC_SLICES_8(be_stored_entry) };

u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
    return crc32_body(crc, p, len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len)
{
    return crc32_body(crc, p, len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
    return swab_runtime(crc32_body(swab_runtime(crc), p, len, crc32table_be));
}

// Feeding n zero bytes multiplies the register by x^(8n) modulo the
// polynomial: whole words by repeated squaring of x^32, the rest bit by bit.
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);

    len >>= 2;
    if (!len)
        return crc;

    // x^32 modulo the polynomial is the polynomial's own low 32 bits.
    u32 power = polynomial;
    for (;;) {
        if (len & 1)
            crc = gf2_multiply(crc, power, polynomial);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, polynomial);
    }
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
    return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

} // extern "C"
