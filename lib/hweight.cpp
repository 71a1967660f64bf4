// Population counts by parallel bit sums, for processors without a count
// instruction.
#include <karvo/bitops.h>

extern "C" unsigned int __sw_hweight32(unsigned int w)
{
    // Each 2-bit field becomes its own bit count: a field holding v becomes v - (v >> 1), so 0b11
    // gives 3 - 1 = 2.
    w -= (w >> 1) & 0x55555555;
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    // Sums per byte fit in four bits, so one mask after the add is enough.
    w = (w + (w >> 4)) & 0x0f0f0f0f;
    w += w >> 8;
    // The low byte collects all four byte sums. The most it can hold is 32, so 0xff keeps it
    // whole.
    return (w + (w >> 16)) & 0xff;
}

extern "C" unsigned int __sw_hweight16(unsigned int w)
{
    w &= 0xffff;
    unsigned int res = w - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0f0f;
    return (res + (res >> 8)) & 0xff;
}

extern "C" unsigned int __sw_hweight8(unsigned int w)
{
    w &= 0xff;
    unsigned int res = w - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0f;
}

extern "C" unsigned long __sw_hweight64(u64 w)
{
    // The sum of the counts of the two halves.
    return __sw_hweight32((unsigned int)(w >> 32)) + __sw_hweight32((unsigned int)w);
}
