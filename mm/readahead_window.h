#pragma once
// The readahead window sizes: how large a first window is for a request of
// r pages, and how a window grows while access stays sequential.  Both stay
// at or below max.
#include <karvo/types.h>

namespace readahead {

constexpr unsigned long round_up_pow2(unsigned long r)
{
    unsigned long s = 1;
    while (s < r)
        s <<= 1;
    return s;
}

constexpr unsigned long init_size(unsigned long r, unsigned long max)
{
    unsigned long s = round_up_pow2(r);
    if (s <= max / 32)
        s *= 4;
    else if (s <= max / 4)
        s *= 2;
    else
        s = max;
    return s;
}

constexpr unsigned long next_size(unsigned long w, unsigned long max)
{
    unsigned long n = w < max / 16 ? w * 4 : w * 2;
    return n < max ? n : max;
}

} // namespace readahead
