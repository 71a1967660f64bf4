#pragma once
#include <karvo/compiler.h>

__BEGIN_DECLS
// The last continued-fraction convergent of given_numerator/given_denominator
// whose terms stay within the maxima (no semi-convergents are tried).
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);
__END_DECLS
