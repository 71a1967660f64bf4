// Absolute value and negation.  In 2008 mode they only touch the sign bit;
// in legacy mode they are arithmetic (0 + x, 0 - x), so a signalling NaN is
// quietened with invalid and the signs of zeros follow subtraction.
#include "ieee754int.h"

using namespace ieee754;

namespace {

template <class F> typename F::bits neg(u32 *csr, typename F::bits x)
{
    if (*csr & FCSR_ABS2008)
        return x ^ F::sign_bit;
    // Toward -infinity 0 - (+0) is -0, so negation maps each zero to the other.
    u32 rm = rounding_mode(csr);
    *csr = (*csr & ~FCSR_RM) | FCSR_RD;
    typename F::bits r = F::sub(csr, 0, x);
    *csr = (*csr & ~FCSR_RM) | rm;
    return r;
}

template <class F> typename F::bits abs(u32 *csr, typename F::bits x)
{
    if (*csr & FCSR_ABS2008)
        return x & ~F::sign_bit;
    u32 rm = rounding_mode(csr);
    *csr = (*csr & ~FCSR_RM) | FCSR_RD;
    typename F::bits r = (x & F::sign_bit) ? F::sub(csr, 0, x) : F::add(csr, 0, x);
    *csr = (*csr & ~FCSR_RM) | rm;
    return r;
}

} // namespace

ieee754sp ieee754sp_neg(u32 *csr, ieee754sp x)
{
    return neg<sp>(csr, x);
}

ieee754sp ieee754sp_abs(u32 *csr, ieee754sp x)
{
    return abs<sp>(csr, x);
}

ieee754dp ieee754dp_neg(u32 *csr, ieee754dp x)
{
    return neg<dp>(csr, x);
}

ieee754dp ieee754dp_abs(u32 *csr, ieee754dp x)
{
    return abs<dp>(csr, x);
}
