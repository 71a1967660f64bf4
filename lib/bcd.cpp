// Binary-coded decimal conversion.
#include <karvo/bcd.h>

extern "C" unsigned _bcd2bin(unsigned char val)
{
    // Example: 0x42 gives 2 + 4 * 10 = 42.
    return (val & 0x0f) + (val >> 4) * 10;
}

extern "C" unsigned char _bin2bcd(unsigned val)
{
    // Example: 42 gives (4 << 4) + 2 = 0x42.
    return (unsigned char)(((val / 10) << 4) + val % 10);
}
