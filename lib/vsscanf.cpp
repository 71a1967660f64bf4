// Reading values out of text by a format: the reduced scanf of sysfs,
// procfs and parameter writes.  Numbers go through the lenient parsers, so
// their digits are taken as far as they go and overflow wraps.
#include <karvo/ctype.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/math64.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// At least one character is always consumed, so call this only on a digit. Digits are read until
// the first non-digit.
static int skip_atoi(const char **s)
{
    int i = 0;

    do {
        i = i * 10 + *((*s)++) - '0';
    } while (isdigit(**s));
    return i;
}

// Checks only the first character, after any '-', so that input with no digits ends the scan
// instead of storing 0.
static bool digit_starts_number(char digit, unsigned int base)
{
    switch (base) {
    case 16:
        return isxdigit(digit);
    case 8:
        return isdigit(digit) && digit <= '7';
    default:
        // 10, and 0 where the prefix decides later
        return isdigit(digit);
    }
}

// Returns the number of values stored. Scanning stops at the first mismatch, at the end of input,
// or at an unsupported conversion.
int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    char *next;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount of it, none included.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }

        if (*fmt != '%' && *fmt) {
            // A literal format character must equal the next input character. Input that has ended
            // counts as a mismatch.
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // Suppression skips a whole input word, whatever the conversion.
        if (*fmt == '*') {
            if (!*str)
                break;
            // Format characters are skipped up to a space or '%'. A '[' there returns at once,
            // since a suppressed set is not handled.
            while (!isspace(*fmt) && *fmt != '%' && *fmt) {
                if (*fmt++ == '[')
                    return num;
            }
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        s16 field_width = -1;
        if (isdigit(*fmt)) {
            field_width = (s16)skip_atoi(&fmt);
            // A written width of 0 ends the scan.
            if (field_width <= 0)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
            qualifier = *fmt++;
            // "hh" becomes 'H' (char) and "ll" becomes 'L' (long long). Other doubled letters are
            // left as they are.
            if (unlikely(qualifier == *fmt)) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;

        // %n stores the count of characters consumed so far but does not add to num. It works even
        // at the end of input, because this check comes before the end test.
        if (*fmt == 'n') {
            *va_arg(args, int *) = (int)(str - buf);
            ++fmt;
            continue;
        }

        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;

        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            // %c defaults to one character, writes no terminator, and stops early if the input
            // ends.
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            // A set of single characters, no ranges; the width bounds the copy.
            char *s = va_arg(args, char *);
            bool set[256] = {};
            unsigned int len = 0;
            // %[ requires a width. With '^' the set is inverted, but slot 0 is forced off so the
            // terminator never matches. For example, "%3[abc]" on "abcab" copies "abc".
            bool negate = *fmt == '^';

            if (field_width == -1)
                return num;
            if (negate)
                ++fmt;
            for (; *fmt && *fmt != ']'; ++fmt, ++len)
                set[(unsigned char)*fmt] = true;
            if (!*fmt || !len)
                return num;
            ++fmt;
            if (negate) {
                for (bool &b : set)
                    b = !b;
                set[0] = false;
            }
            if (!set[(unsigned char)*str])
                return num;
            while (set[(unsigned char)*str] && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            [[fallthrough]];
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_spaces(str);
        char digit = *str;
        if (is_sign && digit == '-')
            digit = *(str + 1);
        if (!digit || !digit_starts_number(digit, base))
            break;

        union {
            long long s;
            unsigned long long u;
        } val;
        // Only the 'L' qualifier selects the 64-bit parsers; all others parse into long or
        // unsigned long.
        if (is_sign)
            val.s = qualifier != 'L' ? simple_strtol(str, &next, base)
                                     : simple_strtoll(str, &next, base);
        else
            val.u = qualifier != 'L' ? simple_strtoul(str, &next, base)
                                     : simple_strtoull(str, &next, base);

        // The value is what the first width characters spell: take back the
        // surplus digits one by one (signed values towards zero).
        if (field_width > 0 && next - str > field_width) {
            // %i has no fixed base, so the divisor is taken from the prefix; "0x", for example,
            // gives 16.
            if (base == 0)
                _parse_integer_fixup_radix(str, &base);
            // For "%2d" on "1234", 1234 is parsed and divided twice to give 12. next moves back
            // two places, so scanning resumes at "34".
            while (next - str > field_width) {
                if (is_sign)
                    val.s = div_s64(val.s, (s32)base);
                else
                    val.u = div_u64(val.u, base);
                --next;
            }
        }

        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char *) = (signed char)val.s;
            else
                *va_arg(args, unsigned char *) = (unsigned char)val.u;
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short *) = (short)val.s;
            else
                *va_arg(args, unsigned short *) = (unsigned short)val.u;
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long *) = (long)val.s;
            else
                *va_arg(args, unsigned long *) = (unsigned long)val.u;
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long *) = val.s;
            else
                *va_arg(args, unsigned long long *) = val.u;
            break;
        case 'z':
        case 'Z':
            *va_arg(args, size_t *) = (size_t)val.u;
            break;
        default:
            if (is_sign)
                *va_arg(args, int *) = (int)val.s;
            else
                *va_arg(args, unsigned int *) = (unsigned int)val.u;
            break;
        }
        num++;

        if (!next)
            break;
        // Scanning continues right after the digits taken.
        str = next;
    }

    return num;
}

// Passes its variable arguments through to vsscanf.
int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}
