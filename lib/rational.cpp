// Best rational approximation within bounds, by continued fractions.
#include <karvo/rational.h>

extern "C" void rational_best_approximation(unsigned long given_numerator,
                                            unsigned long given_denominator,
                                            unsigned long max_numerator,
                                            unsigned long max_denominator,
                                            unsigned long *best_numerator,
                                            unsigned long *best_denominator)
{
    unsigned long n = given_numerator, d = given_denominator;
    // The two latest convergents, n0/d0 before n1/d1, seeded with 0/1 and 1/0.
    // Convergent terms never exceed the reduced given fraction, so they do not wrap.
    unsigned long n0 = 0, d1 = 0, n1 = 1, d0 = 1;

    for (;;) {
        if (n1 > max_numerator || d1 > max_denominator) {
            n1 = n0;
            d1 = d0;
            break;
        }
        if (d == 0)
            break;
        unsigned long t = d;
        unsigned long a = n / d;
        d = n % d;
        n = t;
        t = n0 + a * n1;
        n0 = n1;
        n1 = t;
        t = d0 + a * d1;
        d0 = d1;
        d1 = t;
    }
    *best_numerator = n1;
    *best_denominator = d1;
}
