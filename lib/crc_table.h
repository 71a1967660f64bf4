#pragma once
// Expands a constexpr entry function over the 256 indices of a CRC table, so
// that the named tables are plain arrays filled at compile time.
#define CRC_ENTRIES_4(f, k, i) f(k, (i)), f(k, (i) + 1), f(k, (i) + 2), f(k, (i) + 3)
#define CRC_ENTRIES_16(f, k, i) \
    CRC_ENTRIES_4(f, k, i), CRC_ENTRIES_4(f, k, (i) + 4), CRC_ENTRIES_4(f, k, (i) + 8), \
    CRC_ENTRIES_4(f, k, (i) + 12)
#define CRC_ENTRIES_64(f, k, i) \
    CRC_ENTRIES_16(f, k, i), CRC_ENTRIES_16(f, k, (i) + 16), CRC_ENTRIES_16(f, k, (i) + 32), \
    CRC_ENTRIES_16(f, k, (i) + 48)
#define CRC_ENTRIES_256(f, k) \
    CRC_ENTRIES_64(f, k, 0), CRC_ENTRIES_64(f, k, 64), CRC_ENTRIES_64(f, k, 128), \
    CRC_ENTRIES_64(f, k, 192)
#define CRC_SLICES_8(f) \
    { CRC_ENTRIES_256(f, 0) }, { CRC_ENTRIES_256(f, 1) }, { CRC_ENTRIES_256(f, 2) }, \
    { CRC_ENTRIES_256(f, 3) }, { CRC_ENTRIES_256(f, 4) }, { CRC_ENTRIES_256(f, 5) }, \
    { CRC_ENTRIES_256(f, 6) }, { CRC_ENTRIES_256(f, 7) }
