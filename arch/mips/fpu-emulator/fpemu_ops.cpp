// COP1 operations made of several library steps: RECIP, RSQRT and the
// COP1X multiply-adds.  The multiply-adds are not fused: the product is
// rounded, then the sum.  The cause field ends up holding every step's causes.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// F::spcval with IEEE754_SV_PONE reads +1 of the format from its special-value table; it is the
// dividend of both reciprocals.
template <class F> typename F::bits one()
{
    return F::spcval(IEEE754_SV_PONE);
}

// One library division, so 1/x is rounded once and the cause field holds only that division's
// causes.
template <class F> typename F::bits recip(u32 *csr, typename F::bits x)
{
    return F::div(csr, one<F>(), x);
}

// The division's causes replace the square root's; its flags stay.
template <class F> typename F::bits rsqrt(u32 *csr, typename F::bits x)
{
    // Two roundings, the square root's and then the quotient's, so the result need not equal a
    // singly rounded 1/sqrt(x).
    return F::div(csr, one<F>(), F::sqrt(csr, x));
}

// Bit 0 selects subtraction and bit 1 negation; NMSUB is 3, so both tests below fire and it yields
// -(s*t - r).
enum madd_op : unsigned { MADD = 0, MSUB = 1, NMADD = 2, NMSUB = 3 };

template <class F> typename F::bits madd(u32 *csr, typename F::bits r, typename F::bits s, typename F::bits t,
                                         unsigned op)
{
    // Each library call clears the cause field when it starts, so the causes are saved after every
    // step and written back at the end: an inexact product followed by an overflowing sum leaves
    // both inexact and overflow set.
    typename F::bits v = F::mul(csr, s, t);
    u32 causes = *csr & FCSR_ALL_CAUSES;
    v = (op & MSUB) ? F::sub(csr, v, r) : F::add(csr, v, r);
    causes |= *csr & FCSR_ALL_CAUSES;
    // The negation acts on the rounded sum and is itself a library call, hence one more capture of
    // its causes.
    if (op & NMADD) {
        v = F::neg(csr, v);
        causes |= *csr & FCSR_ALL_CAUSES;
    }
    *csr = (*csr & ~FCSR_ALL_CAUSES) | causes;
    return v;
}

} // namespace

ieee754sp fpemu_sp_recip(u32 *csr, ieee754sp x)
{
    return recip<sp>(csr, x);
}

ieee754sp fpemu_sp_rsqrt(u32 *csr, ieee754sp x)
{
    return rsqrt<sp>(csr, x);
}

// r is the addend: the result is s*t + r, with s*t rounded first.
ieee754sp fpemu_sp_madd(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t)
{
    return madd<sp>(csr, r, s, t, MADD);
}

ieee754sp fpemu_sp_msub(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t)
{
    return madd<sp>(csr, r, s, t, MSUB);
}

ieee754sp fpemu_sp_nmadd(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t)
{
    return madd<sp>(csr, r, s, t, NMADD);
}

ieee754sp fpemu_sp_nmsub(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t)
{
    return madd<sp>(csr, r, s, t, NMSUB);
}

ieee754dp fpemu_dp_recip(u32 *csr, ieee754dp x)
{
    return recip<dp>(csr, x);
}

ieee754dp fpemu_dp_rsqrt(u32 *csr, ieee754dp x)
{
    return rsqrt<dp>(csr, x);
}

ieee754dp fpemu_dp_madd(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t)
{
    return madd<dp>(csr, r, s, t, MADD);
}

ieee754dp fpemu_dp_msub(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t)
{
    return madd<dp>(csr, r, s, t, MSUB);
}

ieee754dp fpemu_dp_nmadd(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t)
{
    return madd<dp>(csr, r, s, t, NMADD);
}

ieee754dp fpemu_dp_nmsub(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t)
{
    return madd<dp>(csr, r, s, t, NMSUB);
}
