// Compare under a relation mask (less, equal, greater, unordered).
#include "ieee754int.h"

using namespace ieee754;

namespace {

// Orders like the values: a negative number becomes the negation of its
// magnitude, so both zeros map to 0.
template <class F> s64 ordered(typename F::bits x)
{
    s64 mag = (s64)(x & ~F::sign_bit);
    return (x & F::sign_bit) ? -mag : mag;
}

template <class F> int cmp(u32 *csr, typename F::bits xp, typename F::bits yp, int rel, int sig)
{
    unpacked<F> x = unpack<F>(csr, xp), y = unpack<F>(csr, yp);
    flush_denorm<F>(csr, x);
    flush_denorm<F>(csr, y);
    // A flushed operand leaves its inexact flag, not its cause.
    clear_cause(csr);

    if (is_nan_class(x.c) || is_nan_class(y.c)) {
        if (sig || x.c == IEEE754_CL_SNAN || y.c == IEEE754_CL_SNAN)
            raise(csr, FPU_EXC_INVALID);
        return (rel & IEEE754_REL_UN) != 0;
    }
    s64 a = ordered<F>(x.packed), b = ordered<F>(y.packed);
    if (a < b)
        return (rel & IEEE754_REL_LT) != 0;
    if (a > b)
        return (rel & IEEE754_REL_GT) != 0;
    return (rel & IEEE754_REL_EQ) != 0;
}

} // namespace

int ieee754sp_cmp(u32 *csr, ieee754sp x, ieee754sp y, int cmp_rel, int sig)
{
    return cmp<sp>(csr, x, y, cmp_rel, sig);
}

int ieee754dp_cmp(u32 *csr, ieee754dp x, ieee754dp y, int cmp_rel, int sig)
{
    return cmp<dp>(csr, x, y, cmp_rel, sig);
}
