// CRC-CCITT, fed least significant bit first.
#include <karvo/crc-ccitt.h>
#include "crc_table.h"

namespace {

// Builds the table entry for byte i with eight reflected shifts, folding in 0x8408 whenever the
// bit shifted out is 1. The first argument is ignored.
constexpr u16 entry(int, unsigned i)
{
    u16 crc = (u16)i;
    for (int bit = 0; bit < 8; bit++)
        crc = (u16)((crc >> 1) ^ ((crc & 1) ? 0x8408 : 0));
    return crc;
}

} // namespace

extern "C" {

constinit const u16 crc_ccitt_table[256] = { CRC_ENTRIES_256(entry, 0) };

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
    // len-- tests before it decrements, so a len of 0 runs no step and returns crc unchanged.
    while (len--)
        crc = crc_ccitt_byte(crc, *buffer++);
    return crc;
}

} // extern "C"
