// Least common multiple.
#include <karvo/gcd.h>
#include <karvo/lcm.h>

extern "C" unsigned long lcm(unsigned long a, unsigned long b)
{
    // Divides before multiplying: lcm(4, 6) = (4 / 2) * 6 = 12; either argument zero gives 0.
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

extern "C" unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);

    if (l)
        return l;
    // Gives the nonzero argument, b first, and 0 only when both are zero.
    return b ? b : a;
}
