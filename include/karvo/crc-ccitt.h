#pragma once
// CRC-CCITT, polynomial 0x1021 fed least significant bit first (0x8408).
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
extern const u16 crc_ccitt_table[256];
u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len);
__END_DECLS

static inline u16 crc_ccitt_byte(u16 crc, const u8 c)
{
    return (u16)((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]);
}
