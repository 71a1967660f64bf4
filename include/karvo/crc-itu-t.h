#pragma once
// CRC-ITU-T, polynomial 0x1021 fed most significant bit first.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
extern const u16 crc_itu_t_table[256];
u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len);
__END_DECLS

static inline u16 crc_itu_t_byte(u16 crc, const u8 data)
{
    return (u16)((crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xff]);
}
