#pragma once
// The suites' pseudo-random numbers: xorshift32 from a seed the case
// chooses, so that a failing sequence reproduces.  The seed must not be 0.
#include <karvo/types.h>

static inline u32 xorshift(u32 *s)
{
    u32 x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}
