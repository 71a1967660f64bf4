#pragma once
// CRC-16 (reflected polynomial 0xA001).  No inversion on the way in or out:
// the caller picks the start value and chains segments through it.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8 *buffer, size_t len);
__END_DECLS

static inline u16 crc16_byte(u16 crc, const u8 data)
{
    return (u16)((crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]);
}
