/*
 * A printf-style formatting engine. __format walks the format string, copies literal runs straight
 * through, parses each directive's flags, width, precision and length into a struct conv, fetches
 * the argument, and renders it with number or text. All output goes through put, which hands bytes
 * to the caller's format_sink and keeps the running total that __format returns. Floating-point
 * directives are not converted; they are echoed as written.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "libc.h"

/* One conversion's flags, width and precision. */
struct conv {
    /* Each flag is 0 or 1, set by '-', '+', ' ', '#' and '0' respectively. */
    unsigned char left, plus, space, alt, zero;
    int width;
    int prec; /* -1 when not given */
};

/* Pairs the caller's sink with the number of bytes handed to it so far, which becomes __format's
   result. */
struct out {
    struct format_sink *sink;
    int count;
};

/* Zero-length writes are skipped, so the sink never gets an empty call. */
static void put(struct out *o, const char *s, size_t n)
{
    if (n) {
        o->sink->put(o->sink, s, n);
        o->count += (int)n;
    }
}

/* Writes n copies of c in chunks from a 16-byte buffer; for example, n = 37 gives writes of 16, 16
   and 5. When n is zero or negative, nothing is written. */
static void pad(struct out *o, char c, int n)
{
    char buf[16];

    memset(buf, c, sizeof(buf));
    for (; n > 0; n -= (int)sizeof(buf))
        put(o, buf, n < (int)sizeof(buf) ? (size_t)n : sizeof(buf));
}

/* Digits of v in base, least significant last; returns their count.  Values
 * that fit a word use word division, which the board has in hardware. */
static int digits(char *end, unsigned long long v, unsigned base, int upper)
{
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;

    /* Only the part above 32 bits uses 64-bit division; for v = 0 neither loop runs and the count
       is 0, which number then handles. */
    while (v > 0xffffffffULL) {
        *--p = set[v % base];
        v /= base;
    }
    for (uint32_t w = (uint32_t)v; w; w /= base)
        *--p = set[w % base];
    return (int)(end - p);
}

static void number(struct out *o, const struct conv *c, unsigned long long v,
                   int negative, unsigned base, int upper, int is_pointer)
{
    /* The longest output is a 64-bit value in octal, 22 digits, which fits in the 24 bytes. */
    char buf[24];
    char prefix[2];
    int nprefix = 0;
    int n = digits(buf + sizeof(buf), v, base, upper);
    /* Precision is the minimum digit count; e.g. precision 5 with 2 digits gives 3 leading zeros. */
    int zeros = c->prec > n ? c->prec - n : 0;

    if (negative)
        prefix[nprefix++] = '-';
    else if (c->plus)
        prefix[nprefix++] = '+';
    else if (c->space)
        prefix[nprefix++] = ' ';
    /* The 0x prefix goes only on non-zero values; null pointers never reach here because 'p'
       prints them as text. */
    if (base == 16 && (c->alt || is_pointer) && v != 0) {
        prefix[nprefix++] = '0';
        prefix[nprefix++] = upper ? 'X' : 'x';
    }
    /* The octal alternate form only promises a leading zero. */
    if (base == 8 && c->alt && zeros == 0 && (n == 0 || v != 0))
        zeros = 1;
    /* Precision 0 prints nothing for 0; with no precision 0 prints "0". */
    if (v == 0 && c->prec < 0 && zeros == 0) {
        /* digits returned no characters for 0, so the single '0' is placed in the buffer's last
           slot. */
        buf[sizeof(buf) - 1] = '0';
        n = 1;
    }

    /* For example, -42 at width 6 has body 1 + 0 + 2 = 3, leaving fill 3. */
    int body = nprefix + zeros + n;
    int fill = c->width > body ? c->width - body : 0;

    /* The '0' flag turns the fill into zeros after the sign and prefix, but only when
       right-aligned with no precision. For example, %06d of -42 prints "-00042". */
    if (!c->left && c->zero && c->prec < 0) {
        zeros += fill;
        fill = 0;
    }
    if (!c->left)
        pad(o, ' ', fill);
    put(o, prefix, (size_t)nprefix);
    pad(o, '0', zeros);
    put(o, buf + sizeof(buf) - n, (size_t)n);
    if (c->left)
        pad(o, ' ', fill);
}

static void text(struct out *o, const struct conv *c, const char *s, size_t n)
{
    /* Width counts bytes, and text is padded only with spaces, never zeros. */
    int fill = c->width > (int)n ? c->width - (int)n : 0;

    if (!c->left)
        pad(o, ' ', fill);
    put(o, s, n);
    if (c->left)
        pad(o, ' ', fill);
}

/* These come from the h, hh, l, ll or q, j, z and t modifiers; L is parsed but has no effect. */
enum length { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T };

/* Reads an integer argument of the given length; signed conversions get it
 * sign-extended, unsigned ones truncated to the argument's own width. */
static unsigned long long int_arg(va_list *ap, enum length len, int is_signed)
{
    switch (len) {
    case LEN_HH: {
        /* The argument arrives promoted to int, and the char cast narrows it back. For example,
           200 prints as -56 under %hhd and as 200 under %hhu. */
        int v = va_arg(*ap, int);
        return is_signed ? (unsigned long long)(long long)(signed char)v
                         : (unsigned char)v;
    }
    case LEN_H: {
        int v = va_arg(*ap, int);
        return is_signed ? (unsigned long long)(long long)(short)v : (unsigned short)v;
    }
    case LEN_L: {
        long v = va_arg(*ap, long);
        return is_signed ? (unsigned long long)(long long)v : (unsigned long)v;
    }
    case LEN_LL:
        /* Read as unsigned; for signed conversions the caller reinterprets the bits as long long. */
        return va_arg(*ap, unsigned long long);
    case LEN_J:
        return (unsigned long long)va_arg(*ap, uintmax_t);
    case LEN_Z:
    case LEN_T: {
        /* size_t and ptrdiff_t share a width; only the sign differs. */
        size_t v = va_arg(*ap, size_t);
        return is_signed ? (unsigned long long)(long long)(ptrdiff_t)v : v;
    }
    case LEN_NONE:
        break;
    }
    /* A plain int: -1 prints as -1 under %d and as 4294967295 under %u. */
    int v = va_arg(*ap, int);
    return is_signed ? (unsigned long long)(long long)v : (unsigned)v;
}

/* Accumulation stops once the value reaches 100000000, so long digit runs cannot overflow; later
   digits are still consumed. For example, "1234567890" yields 123456789. */
static int parse_int(const char **fmt)
{
    int v = 0;

    while (**fmt >= '0' && **fmt <= '9') {
        if (v < 100000000)
            v = v * 10 + (**fmt - '0');
        (*fmt)++;
    }
    return v;
}

int __format(struct format_sink *sink, const char *fmt, va_list ap_in)
{
    struct out o = { sink, 0 };
    va_list ap;

    /* A private copy is used so the caller's list is left as it was; va_end releases it before
       returning. */
    va_copy(ap, ap_in);
    while (*fmt) {
        const char *start = fmt;

        if (*fmt != '%') {
            /* A literal run extends to the next '%' or the end of the string and is written in a
               single put. */
            const char *pct = strchr(fmt, '%');
            size_t n = pct ? (size_t)(pct - fmt) : strlen(fmt);

            put(&o, fmt, n);
            fmt += n;
            continue;
        }
        fmt++;

        /* Width defaults to 0 and precision to -1, meaning not given. */
        struct conv c = { 0, 0, 0, 0, 0, 0, -1 };
        /* Flags may come in any order and repeat. */
        for (;; fmt++) {
            if (*fmt == '-')
                c.left = 1;
            else if (*fmt == '+')
                c.plus = 1;
            else if (*fmt == ' ')
                c.space = 1;
            else if (*fmt == '#')
                c.alt = 1;
            else if (*fmt == '0')
                c.zero = 1;
            else
                break;
        }
        if (*fmt == '*') {
            c.width = va_arg(ap, int);
            if (c.width < 0) {
                c.left = 1;
                /* A negative '*' width means left-justify with its magnitude; INT32_MIN has no
                   positive counterpart, so it becomes 0. */
                c.width = c.width == INT32_MIN ? 0 : -c.width;
            }
            fmt++;
        } else {
            c.width = parse_int(&fmt);
        }
        if (*fmt == '.') {
            fmt++;
            if (*fmt == '*') {
                c.prec = va_arg(ap, int);
                /* A negative '*' precision counts as no precision. */
                if (c.prec < 0)
                    c.prec = -1;
                fmt++;
            } else {
                /* A '.' with no digits gives precision 0. */
                c.prec = parse_int(&fmt);
            }
        }

        enum length len = LEN_NONE;
        switch (*fmt) {
        case 'h':
            len = LEN_H;
            if (*++fmt == 'h') {
                len = LEN_HH;
                fmt++;
            }
            break;
        case 'l':
            len = LEN_L;
            if (*++fmt == 'l') {
                len = LEN_LL;
                fmt++;
            }
            break;
        case 'q':
            len = LEN_LL;
            fmt++;
            break;
        case 'j':
            len = LEN_J;
            fmt++;
            break;
        case 'z':
            len = LEN_Z;
            fmt++;
            break;
        case 't':
            len = LEN_T;
            fmt++;
            break;
        case 'L':
            fmt++;
            break;
        }

        /* If the string ends mid-directive, ch is 0 and fmt stays on the terminator. The default
           branch echoes the partial directive, and the outer loop then ends. */
        char ch = *fmt;
        if (ch)
            fmt++;
        switch (ch) {
        case 'd':
        case 'i': {
            long long v = (long long)int_arg(&ap, len, 1);
            /* The magnitude is taken in unsigned arithmetic, so the most negative long long
               negates without overflow. */
            unsigned long long mag = v < 0 ? 0ULL - (unsigned long long)v
                                           : (unsigned long long)v;
            number(&o, &c, mag, v < 0, 10, 0, 0);
            break;
        }
        case 'u':
            number(&o, &c, int_arg(&ap, len, 0), 0, 10, 0, 0);
            break;
        case 'o':
            number(&o, &c, int_arg(&ap, len, 0), 0, 8, 0, 0);
            break;
        case 'x':
        case 'X':
            number(&o, &c, int_arg(&ap, len, 0), 0, 16, ch == 'X', 0);
            break;
        case 'p': {
            void *p = va_arg(ap, void *);

            /* A null pointer prints as "(nil)"; the precision is dropped so the text is not cut
               short. */
            if (!p) {
                c.prec = -1;
                text(&o, &c, "(nil)", 5);
            } else {
                /* Sign flags are cleared so a pointer never gets a '+' or ' '. */
                c.plus = c.space = 0;
                number(&o, &c, (uintptr_t)p, 0, 16, 0, 1);
            }
            break;
        }
        case 'c': {
            char v = (char)va_arg(ap, int);
            text(&o, &c, &v, 1);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);

            /* A null string prints "(null)" unless a precision below 6 would cut it, in which case
               nothing prints; e.g. %.3s of NULL gives "". */
            if (!s)
                s = c.prec < 0 || c.prec >= 6 ? "(null)" : "";
            /* With a precision, at most prec bytes are read, so the argument need not be
               NUL-terminated within them. */
            text(&o, &c, s, c.prec < 0 ? strlen(s) : strnlen(s, (size_t)c.prec));
            break;
        }
        case '%':
            /* "%%" prints one percent sign whatever flags or width precede it. */
            put(&o, "%", 1);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            /* No floating point here: take the argument, show the directive. */
            (void)va_arg(ap, double);
            /* The double is still consumed so later conversions read their own arguments. For
               example, "%.2f" appears in the output verbatim. */
            put(&o, start, (size_t)(fmt - start));
            break;
        default:
            /* Not a conversion we know (or %n, which we refuse): echo it. */
            put(&o, start, (size_t)(fmt - start));
            break;
        }
    }
    va_end(ap);
    /* The total number of bytes given to the sink. */
    return o.count;
}
