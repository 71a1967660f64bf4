#pragma once
#include <karvo/compiler.h>

__BEGIN_DECLS
// gcd(0, b) is b; gcd(0, 0) is 0.
unsigned long gcd(unsigned long a, unsigned long b) __attribute_const__;
__END_DECLS
