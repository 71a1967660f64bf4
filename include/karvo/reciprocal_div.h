#pragma once
// Division by an invariant divisor as a multiply and two shifts
// (Granlund and Montgomery): compute the reciprocal once, divide many times.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct reciprocal_value {
    u32 m;
    u8 pre_shift, post_shift;
};

__BEGIN_DECLS
// d must not be 0.
struct reciprocal_value reciprocal_value(u32 d);
__END_DECLS

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
    u32 t = (u32)(((u64)a * R.m) >> 32);
    return (t + ((a - t) >> R.pre_shift)) >> R.post_shift;
}
