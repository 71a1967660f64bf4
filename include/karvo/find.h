#pragma once
// Searches for set and clear bits in bitmaps of 32-bit words.  Every search
// returns `size` when it finds nothing.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
__END_DECLS

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}

static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}
