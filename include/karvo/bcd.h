#pragma once
// Binary-coded decimal bytes: tens in the high nibble, units in the low one.
#include <karvo/compiler.h>

__BEGIN_DECLS
// No check that the nibbles are decimal digits.
unsigned _bcd2bin(unsigned char val) __attribute_const__;
// Values above 99 lose their top bits.
unsigned char _bin2bcd(unsigned val) __attribute_const__;
__END_DECLS

#define bcd2bin(x) (__builtin_constant_p((u8)(x)) ? (((x) & 0x0f) + ((x) >> 4) * 10) : _bcd2bin(x))
#define bin2bcd(x) (__builtin_constant_p(x) ? (u8)((((x) / 10) << 4) + (x) % 10) : _bin2bcd(x))
