#pragma once
// General helpers every subsystem reaches for: limits, min/max/clamp, rounding
// and alignment, word halves.
//
// min(), max() and clamp() accept operands of the same signedness only: mixing
// signed and unsigned would compare -1 as a huge number, so that is a compile
// error; say which type you mean with min_t()/max_t()/clamp_t().
#include <karvo/compiler.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
#define S8_MIN ((s8)(-S8_MAX - 1))
#define U16_MAX ((u16)~0U)
#define S16_MAX ((s16)(U16_MAX >> 1))
#define S16_MIN ((s16)(-S16_MAX - 1))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

#define USHRT_MAX ((unsigned short)~0U)
#define SHRT_MAX ((short)(USHRT_MAX >> 1))
#define SHRT_MIN ((short)(-SHRT_MAX - 1))
#define UINT_MAX (~0U)
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define ULONG_MAX (~0UL)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULLONG_MAX (~0ULL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define SIZE_MAX (~(size_t)0)
#define PHYS_ADDR_MAX (~(phys_addr_t)0)

#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON(" #cond ")")
#define BUILD_BUG_ON_MSG(cond, msg) static_assert(!(cond), msg)

// The instruction address of the caller / of this point, for reports.
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })

#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)(n))

#ifdef __cplusplus
namespace karvo_detail {

template <typename A, typename B> constexpr bool minmax_compatible()
{
    if constexpr (__is_integral(A) && __is_integral(B))
        return __is_signed(A) == __is_signed(B);
    else
        return __is_same(A, B);
}

template <typename T> struct remove_cvref { using type = T; };
template <typename T> struct remove_cvref<const T> { using type = T; };
template <typename T> struct remove_cvref<volatile T> { using type = T; };
template <typename T> struct remove_cvref<const volatile T> { using type = T; };

} // namespace karvo_detail

template <typename A, typename B> static constexpr __always_inline auto min(A a, B b)
{
    static_assert(karvo_detail::minmax_compatible<A, B>(),
                  "min() of operands of different signedness: use min_t()");
    return a < b ? a : b;
}

template <typename A, typename B> static constexpr __always_inline auto max(A a, B b)
{
    static_assert(karvo_detail::minmax_compatible<A, B>(),
                  "max() of operands of different signedness: use max_t()");
    return a > b ? a : b;
}

template <typename A, typename B, typename C>
static constexpr __always_inline auto min3(A a, B b, C c) { return min(min(a, b), c); }
template <typename A, typename B, typename C>
static constexpr __always_inline auto max3(A a, B b, C c) { return max(max(a, b), c); }

// The smaller of two values, where 0 means "no limit".
template <typename A, typename B> static constexpr __always_inline auto min_not_zero(A a, B b)
{
    return a == 0 ? b : (b == 0 ? a : min(a, b));
}

template <typename V, typename L, typename H>
static constexpr __always_inline auto clamp(V val, L lo, H hi)
{
    return min(max(val, lo), hi);
}

template <typename T> static constexpr __always_inline T __min_t(T a, T b) { return a < b ? a : b; }
template <typename T> static constexpr __always_inline T __max_t(T a, T b) { return a > b ? a : b; }

#define min_t(type, a, b) __min_t<type>((type)(a), (type)(b))
#define max_t(type, a, b) __max_t<type>((type)(a), (type)(b))
#define clamp_t(type, val, lo, hi) min_t(type, max_t(type, val, lo), hi)
// Clamp to bounds given in whatever type, converted to the value's own type.
#define clamp_val(val, lo, hi) clamp_t(typename karvo_detail::remove_cvref<__typeof__(val)>::type, val, lo, hi)

template <typename T> static constexpr __always_inline void swap(T &a, T &b)
{
    T tmp = a;
    a = b;
    b = tmp;
}

template <typename T> static constexpr __always_inline T abs(T v)
{
    static_assert(__is_integral(T) && __is_signed(T), "abs() of an unsigned or non-integer type");
    return v < 0 ? -v : v;
}
#endif

// Rounding to a multiple of a power of two y.
#define __round_mask(x, y) ((__typeof__(x))((y) - 1))
#define round_up(x, y) ((((x) - 1) | __round_mask(x, y)) + 1)
#define round_down(x, y) ((x) & ~__round_mask(x, y))
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)

// Rounding to a multiple of any y.
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
// For signed operands this rounds halves away from zero.
#define DIV_ROUND_CLOSEST(x, divisor)                                         \
    ({                                                                       \
        __typeof__(x) __x = (x);                                             \
        __typeof__(divisor) __d = (divisor);                                 \
        (((__typeof__(x))-1) > 0 || ((__typeof__(divisor))-1) > 0 || (__x) > 0) \
            ? (((__x) + ((__d) / 2)) / (__d))                                \
            : (((__x) - ((__d) / 2)) / (__d));                               \
    })

#define FIELD_SIZEOF(t, f) sizeof_field(t, f)

__BEGIN_DECLS
unsigned long int_sqrt(unsigned long x);

// Option strings of boot parameters.
// One integer (base from its prefix, "-" allowed) at *str, advancing *str:
// 0 no number, 1 a number ending the list, 2 followed by "," (skipped),
// 3 followed by "-" (a range; not skipped).
int get_option(char **str, int *pint);
// A list such as 1,3-5,7 into ints[1..nints - 1], with the count in ints[0].
char *get_options(const char *str, int nints, int *ints);
// A number with an optional K, M, G, T, P or E suffix (powers of 1024).
unsigned long long memparse(const char *ptr, char **retptr);
// Whether the comma-separated list str holds the item option exactly.
bool parse_option_str(const char *str, const char *option);

// Splits a command at white space into an allocated argument vector ending
// with NULL; release it with argv_free().
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
__END_DECLS

#include <karvo/kstrtox.h>
