// CRC-ITU-T, fed most significant bit first.
#include <karvo/crc-itu-t.h>
#include "crc_table.h"

namespace {

// Builds the entry for byte i placed in the top byte: eight left shifts, folding in 0x1021
// whenever bit 15 was set before that shift.
constexpr u16 entry(int, unsigned i)
{
    u16 crc = (u16)(i << 8);
    for (int bit = 0; bit < 8; bit++)
        crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0));
    return crc;
}

} // namespace

extern "C" {

constinit const u16 crc_itu_t_table[256] = { CRC_ENTRIES_256(entry, 0) };

u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len)
{
    // Each byte passes through crc_itu_t_byte in buffer order; a len of 0 returns crc untouched.
    while (len--)
        crc = crc_itu_t_byte(crc, *buffer++);
    return crc;
}

} // extern "C"
