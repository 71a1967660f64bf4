// The run-time helpers the compiler calls for 64-bit integer operations it
// does not expand inline on this processor.  The kernel links no compiler
// runtime, so they live here, built on the division routines of div64.cpp.
// Shifts and multiplies are written on 32-bit halves so that none of these
// can compile into a call to itself.
#include <karvo/kernel.h>
#include <karvo/math64.h>

namespace {
union dword {
    u64 u;
    s64 s;
    struct {
        u32 lo, hi; // little-endian
    } w;
};
static_assert(sizeof(dword) == 8);
} // namespace

extern "C" {

u64 __udivmoddi4(u64 a, u64 b, u64 *rem)
{
    u64 r;
    u64 q = div64_u64_rem(a, b, &r);
    if (rem)
        *rem = r;
    return q;
}

u64 __udivdi3(u64 a, u64 b)
{
    return div64_u64(a, b);
}

u64 __umoddi3(u64 a, u64 b)
{
    u64 r;
    div64_u64_rem(a, b, &r);
    return r;
}

// Signed division truncates towards zero; the remainder takes the dividend's sign.
s64 __divmoddi4(s64 a, s64 b, s64 *rem)
{
    u64 ua = a < 0 ? 0 - (u64)a : (u64)a;
    u64 ub = b < 0 ? 0 - (u64)b : (u64)b;
    u64 r;
    u64 q = div64_u64_rem(ua, ub, &r);
    if (rem)
        *rem = (s64)(a < 0 ? 0 - r : r);
    return (s64)(((a < 0) != (b < 0)) ? 0 - q : q);
}

s64 __divdi3(s64 a, s64 b)
{
    return __divmoddi4(a, b, nullptr);
}

s64 __moddi3(s64 a, s64 b)
{
    s64 r;
    __divmoddi4(a, b, &r);
    return r;
}

u64 __ashldi3(u64 a, int b)
{
    dword x = { .u = a }, r;
    if (b == 0)
        return a;
    if (b >= 32) {
        r.w.lo = 0;
        r.w.hi = x.w.lo << (b - 32);
    } else {
        r.w.lo = x.w.lo << b;
        r.w.hi = (x.w.hi << b) | (x.w.lo >> (32 - b));
    }
    return r.u;
}

u64 __lshrdi3(u64 a, int b)
{
    dword x = { .u = a }, r;
    if (b == 0)
        return a;
    if (b >= 32) {
        r.w.hi = 0;
        r.w.lo = x.w.hi >> (b - 32);
    } else {
        r.w.hi = x.w.hi >> b;
        r.w.lo = (x.w.lo >> b) | (x.w.hi << (32 - b));
    }
    return r.u;
}

s64 __ashrdi3(s64 a, int b)
{
    dword x = { .s = a }, r;
    if (b == 0)
        return a;
    if (b >= 32) {
        r.w.hi = (u32)((s32)x.w.hi >> 31);
        r.w.lo = (u32)((s32)x.w.hi >> (b - 32));
    } else {
        r.w.hi = (u32)((s32)x.w.hi >> b);
        r.w.lo = (x.w.lo >> b) | (x.w.hi << (32 - b));
    }
    return r.s;
}

s64 __muldi3(s64 a, s64 b)
{
    dword x = { .s = a }, y = { .s = b }, r;
    r.u = mul_u32_u32(x.w.lo, y.w.lo);
    r.w.hi += x.w.hi * y.w.lo + x.w.lo * y.w.hi;
    return r.s;
}

s64 __negdi2(s64 a)
{
    return (s64)(0 - (u64)a);
}

// 0, 1, 2 for less, equal, greater.
int __ucmpdi2(u64 a, u64 b)
{
    return a < b ? 0 : (a > b ? 2 : 1);
}

int __cmpdi2(s64 a, s64 b)
{
    return a < b ? 0 : (a > b ? 2 : 1);
}

} // extern "C"
