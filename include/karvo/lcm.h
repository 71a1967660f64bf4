#pragma once
#include <karvo/compiler.h>

__BEGIN_DECLS
// 0 when either is 0; wraps modulo 2^32.
unsigned long lcm(unsigned long a, unsigned long b) __attribute_const__;
// Treats 0 as "no constraint": the other value; b when the product wrapped to 0.
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __attribute_const__;
__END_DECLS
