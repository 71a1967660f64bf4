// The formatted print engine: format decoding, numbers, strings and the
// bounded output loop behind every message and every generated name.
#include <karvo/bug.h>
#include <karvo/ctype.h>
#include <karvo/hexdump.h>
#include <karvo/kernel.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "vsprintf.h"

namespace {

// decpair[n] holds the two digits of n, units first: digits are produced
// least significant first and reversed on output.
struct decpair_table {
    // Plain pairs with no terminator; put_pair indexes it with values 0 to 99.
    char d[100][2];
    constexpr decpair_table() : d()
    {
        for (int n = 0; n < 100; n++) {
            d[n][0] = (char)('0' + n % 10);
            d[n][1] = (char)('0' + n / 10);
        }
    }
};

} // namespace

// Filled by the constexpr constructor during compilation, so nothing has to build the table at run
// time.
extern "C" constexpr decpair_table decpair{};

// n must be below 100. Writes the units digit, then the tens digit, and returns buf + 2.
static __always_inline char *put_pair(char *buf, unsigned int n)
{
    buf[0] = decpair.d[n][0];
    buf[1] = decpair.d[n][1];
    return buf + 2;
}

// r < 10^8.  q = r / 100 as (r * 0x28f5c29) >> 32 is exact over that range,
// and (r * 5243) >> 19 is exact below 10^4; the processor has no cheap divide.
char *put_dec_trunc8(char *buf, unsigned int r)
{
    unsigned int q;

    if (r < 100)
        goto out_r;

    // q = r / 100, and the pair written next is r mod 100. For r = 12345: q = 123, and '5', '4'
    // are stored.
    q = (unsigned int)(((u64)r * 0x28f5c29) >> 32);
    buf = put_pair(buf, r - 100 * q);
    if (q < 100)
        goto out_q;

    // Continuing 12345: r = 1 and pair 23 gives '3', '2'. Since r < 100, out_r writes '1', '0' and
    // keeps one character, leaving "54321", which reverses to 12345.
    r = (unsigned int)(((u64)q * 0x28f5c29) >> 32);
    buf = put_pair(buf, q - 100 * r);
    if (r < 100)
        goto out_r;

    // After two divisions by 100 from below 10^8, r is below 10^4 here, which is the range of the
    // smaller multiplier.
    q = (r * 5243) >> 19;
    buf = put_pair(buf, r - 100 * q);
out_q:
    r = q;
out_r:
    // The last pair is stored whole; a one-digit pair keeps only its units.
    put_pair(buf, r);
    // Because the final put_pair stores two bytes even when only one is kept, the buffer needs one
    // spare byte. r = 0 on entry gives "0".
    return buf + (r < 10 ? 1 : 2);
}

// Four digits of r < 10^4, leading zeros kept.
static char *put_dec_full4(char *buf, unsigned int r)
{
    // For r = 1234, q = 12, and the output is '4', '3', '2', '1'. For r = 5 it is "5000", which
    // reverses to 0005.
    unsigned int q = (r * 5243) >> 19;
    buf = put_pair(buf, r - 100 * q);
    return put_pair(buf, q);
}

// Emits x mod 10^4 as four digits and returns x / 10^4; the reciprocal is
// exact for every x the limb sums below can reach.
static unsigned int put_dec_helper4(char *buf, unsigned int x)
{
    // q is x / 10000, and the four digits written are the remainder.
    unsigned int q = (unsigned int)(((u64)x * 0x346dc5d7) >> 43);
    put_dec_full4(buf, x - q * 10000);
    return q;
}

// A 64-bit value in base 10^4 from its four 16-bit limbs, with the base-10^4
// digits of 2^16 (6 5536), 2^32 (42 9496 7296) and 2^48 (281 4749 7671 0656),
// so that no 64-bit division is needed.
char *put_dec(char *buf, unsigned long long n)
{
    unsigned int d3, d2, d1, q, h;

    // Values below 10^8 take the 32-bit path directly.
    if (n < 100 * 1000 * 1000)
        return put_dec_trunc8(buf, (unsigned int)n);

    // The cast keeps the low 32 bits, so d1 is bits 16 to 31, while d2 and d3 are the two halves
    // of the high word.
    d1 = ((unsigned int)n >> 16);
    h = (unsigned int)(n >> 32);
    d2 = h & 0xffff;
    d3 = h >> 16;

    // Lowest base-10^4 digit: the last digit of each limb's weight times that limb, plus the low
    // limb. Its largest possible value, 13489 * 65535, still fits in 32 bits.
    q = 656 * d3 + 7296 * d2 + 5536 * d1 + ((unsigned int)n & 0xffff);
    q = put_dec_helper4(buf, q);

    // The carry plus the second digit of each weight. For n = 2^32 (d2 = 1, the rest 0), the
    // digits written are 7296, then 9496, then 0042, and q ends at 0.
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);

    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);

    q += 281 * d3;
    buf += 12;
    if (q)
        return put_dec_trunc8(buf, q);
    // The number has at most 12 digits: drop the leading zeros just written.
    while (buf[-1] == '0')
        --buf;
    return buf;
}

// Writes the decimal digits in normal order with no terminator, and returns 0, writing nothing,
// when they need more than size characters. tmp holds the 20 digits of the largest value plus
// put_pair's spare byte.
int num_to_str(char *buf, int size, unsigned long long num)
{
    char tmp[3 * sizeof(num)];
    int len;

    if (num <= 9) {
        tmp[0] = (char)('0' + num);
        len = 1;
    } else {
        len = (int)(put_dec(tmp, num) - tmp);
    }
    if (len > size)
        return 0;
    for (int idx = 0; idx < len; ++idx)
        buf[idx] = tmp[len - idx - 1];
    return len;
}

// Output order: leading spaces, sign, prefix, zero padding, precision zeros, digits, trailing
// spaces. field_width is reduced by everything except the padding, so what remains is the count of
// pad characters.
char *number(char *buf, char *end, unsigned long long num, struct format_spec spec)
{
    char tmp[3 * sizeof(num)];
    char sign;
    char locase;
    // '#' adds "0x" in base 16 and a leading '0' in base 8; an octal zero gets no extra '0', so it
    // prints as just "0".
    bool need_pfx = (spec.flags & spec_special) && spec.base != 10;
    bool is_zero = num == 0;
    int field_width = spec.field_width;
    int precision = spec.precision;
    int i;

    // Lower-case digits are the upper-case table ORed with 0x20.
    locase = (char)(spec.flags & spec_small);
    // Left alignment overrides the zero-pad flag.
    if (spec.flags & spec_left)
        spec.flags &= ~spec_zeropad;
    sign = 0;
    if (spec.flags & spec_signed) {
        if ((long long)num < 0) {
            sign = '-';
            // The negation is done in unsigned arithmetic, so the most negative long long becomes
            // 2^63 and still prints correctly.
            num = 0 - num;
            field_width--;
        } else if (spec.flags & spec_plus) {
            sign = '+';
            field_width--;
        } else if (spec.flags & spec_space) {
            sign = ' ';
            field_width--;
        }
    }
    if (need_pfx) {
        if (spec.base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    i = 0;
    // A single digit, including zero, is stored directly; the other paths produce digits least
    // significant first into tmp.
    if (num < spec.base) {
        tmp[i++] = hex_asc_upper[num] | locase;
    } else if (spec.base != 10) {
        // Bases 8 and 16 are powers of two, so each digit is a mask and a shift.
        unsigned int mask = spec.base - 1;
        int shift = spec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = hex_asc_upper[(unsigned char)num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = (int)(put_dec(tmp, num) - tmp);
    }

    // Precision is the minimum digit count; when unset (-1) it becomes the digit count itself. For
    // "%#06x" of 0x1f: width 6 - 2 = 4, digits "1f", so 2 pad zeros remain, giving "0x001f".
    if (i > precision)
        precision = i;
    field_width -= precision;

    if (!(spec.flags & (spec_zeropad | spec_left))) {
        while (--field_width >= 0)
            buf = vsp_put(buf, end, ' ');
    }
    if (sign)
        buf = vsp_put(buf, end, sign);
    if (need_pfx) {
        if (spec.base == 16 || !is_zero)
            buf = vsp_put(buf, end, '0');
        if (spec.base == 16)
            buf = vsp_put(buf, end, (char)('X' | locase));
    }
    if (!(spec.flags & spec_left)) {
        // ' ' + 0x10 is '0', so the zero-pad bit selects the pad character directly.
        char c = (char)(' ' + (spec.flags & spec_zeropad));
        while (--field_width >= 0)
            buf = vsp_put(buf, end, c);
    }
    while (i <= --precision)
        buf = vsp_put(buf, end, '0');
    while (--i >= 0)
        buf = vsp_put(buf, end, tmp[i]);
    while (--field_width >= 0)
        buf = vsp_put(buf, end, ' ');
    return buf;
}

// "0x" and exactly 2 * size digits.
char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
    // The width includes the two prefix characters, so size 4 with num 0x1a gives "0x0000001a".
    struct format_spec spec = {};

    spec.type = FORMAT_TYPE_PTR;
    spec.field_width = 2 + 2 * size;
    spec.flags = spec_special | spec_small | spec_zeropad;
    spec.base = 16;
    spec.precision = -1;
    return number(buf, end, num, spec);
}

// Moves the len characters at buf right by spaces columns, clipped at end,
// and blanks the gap.
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
    size_t size;

    // The text started at or past end, so nothing of it is stored.
    if (buf >= end)
        return;
    size = (size_t)(end - buf);
    // The shift reaches end: every stored byte becomes a space.
    if (size <= spaces) {
        memset(buf, ' ', size);
        return;
    }
    if (len) {
        // Only the part that still fits after the shift is moved. With 5 bytes left, len 4 and
        // spaces 3, two characters move.
        if (len > size - spaces)
            len = (unsigned int)(size - spaces);
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

char *widen_string(char *buf, int n, char *end, struct format_spec spec)
{
    unsigned int spaces;

    if (likely(n >= spec.field_width))
        return buf;
    spaces = (unsigned int)(spec.field_width - n);
    if (!(spec.flags & spec_left)) {
        // buf - n is where the text began. The cursor then advances by the full pad even when
        // clipping dropped part of it.
        move_right(buf - n, end, (unsigned int)n, spaces);
        return buf + spaces;
    }
    while (spaces--)
        buf = vsp_put(buf, end, ' ');
    return buf;
}

char *string(char *buf, char *end, const char *s, struct format_spec spec)
{
    int len = 0;
    // A precision of -1 is no limit at all.
    size_t lim = (size_t)(ssize_t)spec.precision;

    if ((uintptr_t)s < VSP_FIRST_PAGE)
        s = "(null)";

    while (lim--) {
        char c = *s++;
        if (!c)
            break;
        buf = vsp_put(buf, end, c);
        ++len;
    }
    return widen_string(buf, len, end, spec);
}

static int skip_atoi(const char **s)
{
    int i = 0;

    do {
        // The caller guarantees that the first character is a digit, since the do-while consumes
        // one before testing. *s is left on the first non-digit.
        i = i * 10 + *((*s)++) - '0';
    } while (isdigit(**s));
    return i;
}

// Decodes the next stretch of the format: a run of literal text or one
// conversion.  Resumable: after a '*' width or precision the caller fetches
// the argument and calls again with the same spec.  Returns the number of
// format characters consumed.
int format_decode(const char *fmt, struct format_spec *spec)
{
    const char *start = fmt;
    char qualifier;

    // Resumed after a '*' width that vsnprintf has just stored: a negative width means left
    // alignment, as in C printf.
    if (spec->type == FORMAT_TYPE_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = -spec->field_width;
            spec->flags |= spec_left;
        }
        spec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (spec->type == FORMAT_TYPE_PRECISION) {
        // The code turns a negative '.*' precision into 0.
        if (spec->precision < 0)
            spec->precision = 0;
        spec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    spec->type = FORMAT_TYPE_NONE;
    for (; *fmt; ++fmt) {
        if (*fmt == '%')
            break;
    }
    // Returns the length of the literal run; at the end of the string this is 0 with type NONE.
    if (fmt != start || !*fmt)
        return (int)(fmt - start);

    // Flags are cleared only when a new conversion starts, so a resumed call keeps those already
    // parsed.
    spec->flags = 0;
    for (;;) {
        bool found = true;
        ++fmt;
        switch (*fmt) {
        case '-': spec->flags |= spec_left; break;
        case '+': spec->flags |= spec_plus; break;
        case ' ': spec->flags |= spec_space; break;
        case '#': spec->flags |= spec_special; break;
        case '0': spec->flags |= spec_zeropad; break;
        default: found = false;
        }
        if (!found)
            break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        spec->field_width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        // Stops before the precision; the returned count includes the '*', and the type tells the
        // next call where to resume.
        return (int)(++fmt - start);
    }

precision:
    // Also reached on resumption after a width, so the precision is always reset.
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            spec->precision = skip_atoi(&fmt);
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return (int)(++fmt - start);
        }
    }

qualifier:
    qualifier = 0;
    // 'll' is folded into 'L' and 'hh' into 'H'; other doubled letters stay single.
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
        qualifier = *fmt++;
        if (unlikely(qualifier == *fmt)) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->type = FORMAT_TYPE_CHAR;
        return (int)(++fmt - start);
    case 's':
        spec->type = FORMAT_TYPE_STR;
        return (int)(++fmt - start);
    // Returns with fmt just past the 'p', so vsnprintf's fmt points at the extension letters.
    case 'p':
        spec->type = FORMAT_TYPE_PTR;
        return (int)(++fmt - start);
    case '%':
        spec->type = FORMAT_TYPE_PERCENT_CHAR;
        return (int)(++fmt - start);
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= spec_small;
        [[fallthrough]];
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= spec_signed;
        break;
    case 'u':
        break;
    default:
        // %n included: writing through an argument pointer is not offered.
        WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
        // The bad character is not consumed, and vsnprintf stops at this conversion.
        spec->type = FORMAT_TYPE_INVALID;
        return (int)(fmt - start);
    }

    // Adding spec_signed (1) selects the signed kind, e.g. %ld is ULONG + 1 = LONG. 'L', 'z' and
    // 't' keep one type, and number reads the sign from the flags.
    if (qualifier == 'L')
        spec->type = FORMAT_TYPE_LONG_LONG;
    else if (qualifier == 'l')
        spec->type = FORMAT_TYPE_ULONG + (spec->flags & spec_signed);
    else if (qualifier == 'z' || qualifier == 'Z')
        spec->type = FORMAT_TYPE_SIZE_T;
    else if (qualifier == 't')
        spec->type = FORMAT_TYPE_PTRDIFF;
    else if (qualifier == 'H')
        spec->type = FORMAT_TYPE_UBYTE + (spec->flags & spec_signed);
    else if (qualifier == 'h')
        spec->type = FORMAT_TYPE_USHORT + (spec->flags & spec_signed);
    else
        spec->type = FORMAT_TYPE_UINT + (spec->flags & spec_signed);

    return (int)(++fmt - start);
}

static void set_field_width(struct format_spec *spec, int width)
{
    // The bit-field holds 24 bits, so reading back a different value means truncation. 10,000,000
    // is clamped to 8,388,607.
    spec->field_width = width;
    if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
        spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

static void set_precision(struct format_spec *spec, int prec)
{
    // Negative values that fit in 16 bits are stored unchanged; format_decode then turns them into
    // 0 when it resumes.
    spec->precision = prec;
    if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
        spec->precision = clamp(prec, 0, PRECISION_MAX);
}

// Returns the length the whole output would have, without the terminator, even when it was
// truncated.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    unsigned long long num;
    char *str, *end;
    struct format_spec spec = {};

    // A "negative" size is a caller's arithmetic gone wrong, not a big buffer.
    if (WARN_ON_ONCE(size > (size_t)INT_MAX))
        return 0;

    str = buf;
    // Compared as integers: the wrap check must not be folded away as
    // pointer overflow.
    if ((uintptr_t)buf + size < (uintptr_t)buf) {
        // The end pointer is pinned to the top of the address space, and size is recomputed to
        // match.
        end = (char *)~(uintptr_t)0;
        size = (size_t)(end - buf);
    } else {
        end = buf + size;
    }

    while (*fmt) {
        const char *old_fmt = fmt;
        // spec lives across iterations, since the resumed '*' decoding depends on it.
        int read = format_decode(fmt, &spec);

        fmt += read;

        switch (spec.type) {
        case FORMAT_TYPE_NONE: {
            // Literal text is copied only up to end, but str advances by its full length.
            if (str < end) {
                size_t copy = (size_t)read;
                if (copy > (size_t)(end - str))
                    copy = (size_t)(end - str);
                memcpy(str, old_fmt, copy);
            }
            str += read;
            break;
        }

        case FORMAT_TYPE_WIDTH:
            set_field_width(&spec, va_arg(args, int));
            break;

        case FORMAT_TYPE_PRECISION:
            set_precision(&spec, va_arg(args, int));
            break;

        case FORMAT_TYPE_CHAR: {
            // An unset width (-1) pads nothing; width w pads w - 1 spaces around the character.
            int width = spec.field_width;
            char c;

            if (!(spec.flags & spec_left)) {
                while (--width > 0)
                    str = vsp_put(str, end, ' ');
            }
            // A char argument arrives promoted to int.
            c = (char)(unsigned char)va_arg(args, int);
            str = vsp_put(str, end, c);
            while (--width > 0)
                str = vsp_put(str, end, ' ');
            break;
        }

        case FORMAT_TYPE_STR:
            str = string(str, end, va_arg(args, char *), spec);
            break;

        case FORMAT_TYPE_PTR:
            str = pointer(fmt, str, end, va_arg(args, void *), spec);
            // The printer read its suffix letters; they are not output.
            while (isalnum(*fmt))
                fmt++;
            break;

        case FORMAT_TYPE_PERCENT_CHAR:
            str = vsp_put(str, end, '%');
            break;

        case FORMAT_TYPE_INVALID:
            // The arguments no longer line up with the rest of the format.
            goto out;

        default:
            switch (spec.type) {
            case FORMAT_TYPE_LONG_LONG:
                // Both %lld and %llu land here; the bits are the same, and number decides the sign
                // from spec_signed.
                num = va_arg(args, long long);
                break;
            case FORMAT_TYPE_ULONG:
                num = va_arg(args, unsigned long);
                break;
            case FORMAT_TYPE_LONG:
                num = (unsigned long long)va_arg(args, long);
                break;
            case FORMAT_TYPE_SIZE_T:
                if (spec.flags & spec_signed)
                    num = (unsigned long long)va_arg(args, ssize_t);
                else
                    num = va_arg(args, size_t);
                break;
            case FORMAT_TYPE_PTRDIFF:
                num = (unsigned long long)va_arg(args, ptrdiff_t);
                break;
            case FORMAT_TYPE_UBYTE:
                num = (unsigned char)va_arg(args, int);
                break;
            case FORMAT_TYPE_BYTE:
                num = (unsigned long long)(signed char)va_arg(args, int);
                break;
            case FORMAT_TYPE_USHORT:
                num = (unsigned short)va_arg(args, int);
                break;
            case FORMAT_TYPE_SHORT:
                num = (unsigned long long)(short)va_arg(args, int);
                break;
            case FORMAT_TYPE_INT:
                num = (unsigned long long)va_arg(args, int);
                break;
            default:
                num = va_arg(args, unsigned int);
            }
            // Every integer kind is widened to unsigned long long, and sign-extended ones print as
            // negative through spec_signed.
            str = number(str, end, num, spec);
        }
    }

out:
    // The terminator goes after the text, or onto the last byte when truncated; with size 0
    // nothing is written.
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return (int)(str - buf);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);

    // Returns the characters actually stored: size 8 with 12 characters of output gives 7.
    if (likely((size_t)i < size))
        return i;
    if (size != 0)
        return (int)(size - 1);
    return 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
    // INT_MAX passes vsnprintf's size check and leaves the output effectively unbounded.
    return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return i;
}
