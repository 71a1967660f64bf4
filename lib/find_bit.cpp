// Bit searches over arrays of words, a word at a time.
#include <karvo/bitmap.h>
#include <karvo/bitops.h>
#include <karvo/kernel.h>

// One core for both searches: inverting every word first turns a search for
// a clear bit into one for a set bit.
static unsigned long find_next(const unsigned long *addr, unsigned long nbits, unsigned long start,
                               unsigned long invert)
{
    if (unlikely(start >= nbits))
        return nbits;

    unsigned long tmp = (addr[start / BITS_PER_LONG] ^ invert) & BITMAP_FIRST_WORD_MASK(start);
    start = round_down(start, BITS_PER_LONG);

    while (!tmp) {
        start += BITS_PER_LONG;
        if (start >= nbits)
            return nbits;
        tmp = addr[start / BITS_PER_LONG] ^ invert;
    }
    return min(start + __ffs(tmp), nbits);
}

extern "C" unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                       unsigned long offset)
{
    return find_next(addr, size, offset, 0UL);
}

extern "C" unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                            unsigned long offset)
{
    return find_next(addr, size, offset, ~0UL);
}

extern "C" unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (size) {
        unsigned long val = BITMAP_LAST_WORD_MASK(size);
        unsigned long idx = (size - 1) / BITS_PER_LONG;

        do {
            val &= addr[idx];
            if (val)
                return idx * BITS_PER_LONG + __fls(val);
            val = ~0UL;
        } while (idx--);
    }
    return size;
}
