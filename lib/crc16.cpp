// CRC-16 with the reflected polynomial 0xA001.
#include <karvo/crc16.h>
#include "crc_table.h"

namespace {

// Builds the entry for byte i by eight reflected shifts: 0xA001 is folded in each time the bit
// shifted out is 1.
constexpr u16 entry(int, unsigned i)
{
    u16 crc = (u16)i;
    for (int bit = 0; bit < 8; bit++)
        crc = (u16)((crc >> 1) ^ ((crc & 1) ? 0xA001 : 0));
    return crc;
}

} // namespace

extern "C" {

constinit const u16 crc16_table[256] = { CRC_ENTRIES_256(entry, 0) };

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
    // A len of 0 leaves crc as given.
    while (len--)
        crc = crc16_byte(crc, *buffer++);
    return crc;
}

} // extern "C"
