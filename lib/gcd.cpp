// Greatest common divisor by the binary method: shifts and subtractions only.
#include <karvo/bitops.h>
#include <karvo/gcd.h>
#include <karvo/kernel.h>

extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
    // The common power of two of a and b is the lowest set bit of a | b.
    unsigned long r = a | b;

    if (!a || !b)
        return r;

    b >>= __ffs(b);
    if (b == 1)
        return r & -r;

    for (;;) {
        a >>= __ffs(a);
        if (a == 1)
            return r & -r;
        if (a == b)
            return a << __ffs(r);
        if (a < b)
            swap(a, b);
        a -= b;
    }
}
