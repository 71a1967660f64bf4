// Population count of a byte range.
#include <karvo/bitmap.h>
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/kernel.h>
#include <karvo/string.h>

extern "C" size_t memweight(const void *ptr, size_t bytes)
{
    const u8 *p = (const u8 *)ptr;
    size_t ret = 0;

    // Counts single bytes until p is long-aligned, so the middle can be read as whole longs; with
    // 8-byte longs, a start address ending in 5 and 20 bytes gives 3 head bytes, 2 longs and 1
    // tail byte.
    for (; bytes > 0 && ((uintptr_t)p % sizeof(long)); bytes--, p++)
        ret += hweight8(*p);

    size_t longs = bytes / sizeof(long);
    if (longs) {
        // The bitmap weight counts bits in an int.
        BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
        ret += bitmap_weight((const unsigned long *)p, (unsigned int)(longs * BITS_PER_LONG));
        bytes -= longs * sizeof(long);
        p += longs * sizeof(long);
    }

    for (; bytes > 0; bytes--, p++)
        ret += hweight8(*p);
    return ret;
}
