#pragma once
// CRC-32 (IEEE 802.3) and CRC-32C (Castagnoli).  Every routine takes the
// running register and returns it updated, with no inversion: start from all
// ones and invert at the end for the standard checks.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
// Slicing-by-8 tables: table k holds the contribution of a byte followed by
// k zero bytes.  The big-endian table's words are stored byte-swapped.
extern const u32 crc32table_le[8][256];
extern const u32 crc32ctable_le[8][256];
extern const u32 crc32table_be[8][256];

u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len);

// The register after `len` further zero bytes, in time logarithmic in len.
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
__END_DECLS

#define crc32(seed, data, length) crc32_le(seed, (const unsigned char *)(data), length)

// The CRC of A followed by B from the CRCs of the two segments (crc2 computed
// from a zero start over len2 bytes).
static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
    return crc32_le_shift(crc1, len2) ^ crc2;
}

static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
    return __crc32c_le_shift(crc1, len2) ^ crc2;
}
