// Text to integers: one radix detector and one digit accumulator behind the
// strict kstrto*() family and the lenient simple_strto*() one.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/math64.h>
#include <karvo/uaccess.h>

// Resolves base 0 from the prefix: "0x" followed by a hex digit gives 16, any other leading '0'
// gives 8, and anything else gives 10. For base 16, a "0x" or "0X" prefix is skipped. Example:
// "0x1f" with base 0 sets 16 and returns a pointer to "1f". When base 16 is passed in, the prefix
// is skipped even if no digit follows.
extern "C" const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            // A bare "0x" is octal zero followed by an "x", not a hex prefix.
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

// Letters a to f give 10 to 15 in every base, so only the val >= base test in _parse_integer
// refuses 'a' under base 10. Any non-digit gives ~0u, which fails every base.
static inline unsigned int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    unsigned char lc = (unsigned char)_tolower(c);
    if (lc >= 'a' && lc <= 'f')
        return lc - 'a' + 10;
    return ~0u;
}

// Accumulates digits until the first character that is not a digit of base. Returns the number of
// digits consumed, with KSTRTOX_OVERFLOW ORed in once the value has wrapped; *p always receives
// the wrapped result. With no digits it returns 0 and stores 0.
extern "C" unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    for (;; s++) {
        unsigned int val = digit_value(*s);
        if (val >= base)
            break;
        // Only a value with one of its top 4 bits set can overflow on the
        // next step (base <= 16), so the division is rarely paid for.
        if (unlikely(res & (~0ull << 60))) {
            // res * base + val exceeds ULLONG_MAX exactly when res > (ULLONG_MAX - val) / base.
            // Once set, the flag stays set for the rest of the digits.
            if (res > div_u64(ULLONG_MAX - val, base))
                rv |= KSTRTOX_OVERFLOW;
        }
        res = res * base + val;
        rv++;
    }
    *p = res;
    return rv;
}

// Strict parse: the whole string must be digits, optionally followed by one newline. Overflow
// gives -ERANGE, and no digits or trailing text gives -EINVAL; *res is untouched on failure.
// Example: "12\n" gives 12, while "12 " and "" give -EINVAL. Overflow is checked first, so an
// overlong number with trailing junk still reports -ERANGE.
static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long value;

    s = _parse_integer_fixup_radix(s, &base);
    unsigned int rv = _parse_integer(s, base, &value);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    // No overflow bit is set at this point, so rv is exactly the digit count.
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

// Only one '+' is accepted; a '-' reaches _kstrtoull and fails as a non-digit.
extern "C" int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

extern "C" int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        // The magnitude is parsed directly, so "-+5" and "--5" fail. Example:
        // "-9223372036854775809" has magnitude 2^63+1, and 0 minus that is 2^63-1, which is
        // positive, so the result is -ERANGE.
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // -0 is 0; -2^63 is the only magnitude above S64_MAX that fits.
        if ((long long)(0 - tmp) > 0)
            return -ERANGE;
        *res = (long long)(0 - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        // Values above LLONG_MAX become negative when cast and are refused.
        if ((long long)tmp < 0)
            return -ERANGE;
        *res = (long long)tmp;
    }
    return 0;
}

// The narrower forms parse at 64 bits and refuse what does not survive the
// conversion to the target type.
template <typename T> static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    // The value is accepted only if converting to T and back leaves it unchanged. Example for u8:
    // 255 passes, but 256 becomes 0 and is refused.
    if (tmp != (T)tmp)
        return -ERANGE;
    *res = (T)tmp;
    return 0;
}

template <typename T> static int kstrto_signed(const char *s, unsigned int base, T *res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    // Example for s8: -129 converts to 127, which differs, so the result is -ERANGE.
    if (tmp != (T)tmp)
        return -ERANGE;
    *res = (T)tmp;
    return 0;
}

extern "C" int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return kstrto_unsigned(s, base, res);
}

extern "C" int _kstrtol(const char *s, unsigned int base, long *res)
{
    return kstrto_signed(s, base, res);
}

extern "C" int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_unsigned(s, base, res);
}

extern "C" int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_signed(s, base, res);
}

extern "C" int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    return kstrto_unsigned(s, base, res);
}

extern "C" int kstrtos16(const char *s, unsigned int base, s16 *res)
{
    return kstrto_signed(s, base, res);
}

extern "C" int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    return kstrto_unsigned(s, base, res);
}

extern "C" int kstrtos8(const char *s, unsigned int base, s8 *res)
{
    return kstrto_signed(s, base, res);
}

// Only the first one or two characters decide: y, Y, 1 and "on" in any case give true, and n, N, 0
// and "of" give false. Anything after them is ignored, so "yes", "off" and even "1234" are
// accepted. Null, a lone "o" or any other start gives -EINVAL and leaves *res alone.
extern "C" int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;

    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    case 'o':
    case 'O':
        switch (s[1]) {
        case 'n':
        case 'N':
            *res = true;
            return 0;
        case 'f':
        case 'F':
            *res = false;
            return 0;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

// ------------------------------------------------------------ from user space
//
// The user text is copied into a stack buffer just long enough for any valid
// number of the type (sign, digits in base 2, newline); longer input is cut.

template <unsigned int Max, typename T, typename Parse>
static int kstrto_from_user(const char __user *s, size_t count, T *res, Parse parse)
{
    // Max + 1 leaves room for the terminator.
    char buf[Max + 1];

    count = min_t(size_t, count, Max);
    if (copy_from_user(buf, s, count))
        return -EFAULT;
    // With count 0 the buffer is the empty string, which every parser here rejects with -EINVAL.
    buf[count] = '\0';
    return parse(buf, res);
}

#define KSTRTO_FROM_USER(name, type, max)                                                  \
    extern "C" int name##_from_user(const char __user *s, size_t count, unsigned int base, \
                                    type *res)                                            \
    {                                                                                     \
        return kstrto_from_user<max>(s, count, res, [base](const char *b, type *r) {       \
            return name(b, base, r);                                                      \
        });                                                                               \
    }

// 66 bytes are a sign, 64 binary digits and a newline; 18 and 10 follow the same rule for 16 and 8
// bits.
KSTRTO_FROM_USER(kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul, unsigned long, 34)
KSTRTO_FROM_USER(kstrtol, long, 34)
KSTRTO_FROM_USER(kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8, s8, 10)

extern "C" int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
    // Three bytes cover kstrtobool's two significant characters plus a newline.
    return kstrto_from_user<3>(s, count, res, kstrtobool);
}

// ------------------------------------------------------------------ lenient

extern "C" unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    unsigned long long result;

    // Lenient parse: it takes as many digits as it finds, ignores trailing text, reports no errors
    // and lets overflow wrap. A non-null endp receives the first unparsed character. Example:
    // "12ab" in base 10 gives 12 with *endp at "ab".
    cp = _parse_integer_fixup_radix(cp, &base);
    unsigned int rv = _parse_integer(cp, base, &result);
    // Masking off the flag leaves only the digit count to advance the pointer.
    cp += rv & ~KSTRTOX_OVERFLOW;
    if (endp)
        *endp = (char *)cp;
    return result;
}

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return (unsigned long)simple_strtoull(cp, endp, base);
}

extern "C" long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    // The negation wraps in unsigned arithmetic before the cast. There is no '+' handling, so "+5"
    // gives 0 with *endp at the '+'.
    if (*cp == '-')
        return (long long)(0 - simple_strtoull(cp + 1, endp, base));
    return (long long)simple_strtoull(cp, endp, base);
}

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return (long)(0 - simple_strtoul(cp + 1, endp, base));
    return (long)simple_strtoul(cp, endp, base);
}
