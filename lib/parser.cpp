// Pattern matching of option tokens and extraction of their arguments.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/parser.h>
#include <karvo/slab.h>
#include <karvo/string.h>

// Whether the whole of s matches pattern p; fills args.  A row without a
// pattern ends the table and matches anything.
static bool match_one(char *s, const char *p, substring_t args[])
{
    int argc = 0;

    if (!p)
        return true;

    // Each pass matches the literal text up to the next '%' and then one conversion. For example,
    // "size=%u" against "size=42" matches "size=", the 'u' case ends at the string's end, and the
    // next pass finds no '%' and compares "" with "".
    for (;;) {
        long len = -1;
        const char *meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        if (strncmp(p, s, meta - p))
            return false;
        s += meta - p;
        p = meta + 1;

        // A width such as "%3s" is read here, and the parse leaves p on the conversion letter.
        if (isdigit(*p)) {
            len = (long)simple_strtoul(p, (char **)&p, 10);
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }

        if (argc >= MAX_OPT_ARGS)
            return false;
        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0)
                return false;
            // %s takes the rest of the string, or at most the width. "%3s" on "abcdef" captures
            // "abc", and "def" must then match the rest of the pattern.
            if (len == -1 || (size_t)len > str_len)
                len = (long)str_len;
            args[argc].to = s + len;
            break;
        }
        case 'd':
            // Only the end position is kept; the value is parsed again later by match_int and the
            // others. Base 0 lets a prefix pick the base.
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto num;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto num;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        num:
            // No digits were consumed, so the conversion fails.
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

extern "C" int match_token(char *s, const match_table_t table, substring_t args[])
{
    const struct match_token *p;

    // The first row that matches wins, so row order matters. A failed row may leave stale entries
    // in args, which later matches overwrite.
    for (p = table; !match_one(s, p->pattern, args); p++)
        ;
    return p->token;
}

// The argument as a NUL-terminated copy, for the parsers that need one.
extern "C" size_t match_strlcpy(char *dst, const substring_t *src, size_t size)
{
    // The source length is returned even when the copy is cut short, so a result of size or more
    // means truncation. For example, "abcdef" with size 4 copies "abc" and returns 6.
    size_t ret = src->to - src->from;

    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dst, src->from, len);
        dst[len] = '\0';
    }
    return ret;
}

extern "C" char *match_strdup(const substring_t *s)
{
    // One byte more than the argument leaves room for the NUL, so the copy is never cut short.
    size_t sz = s->to - s->from + 1;
    char *p = (char *)kmalloc(sz, GFP_KERNEL);

    if (p)
        match_strlcpy(p, s, sz);
    return p;
}

static int match_number(substring_t *s, int *result, unsigned int base)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;

    char *endp;
    // With base 0, "0x1f" is read as hex and "017" as octal.
    long val = simple_strtol(buf, &endp, base);
    int ret = 0;
    // Digits are required; a sign alone does not make a number.
    if (endp == buf + (buf[0] == '-'))
        ret = -EINVAL;
    else
        *result = (int)val;
    kfree(buf);
    return ret;
}

extern "C" int match_int(substring_t *s, int *result)
{
    return match_number(s, result, 0);
}

extern "C" int match_octal(substring_t *s, int *result)
{
    return match_number(s, result, 8);
}

extern "C" int match_hex(substring_t *s, int *result)
{
    return match_number(s, result, 16);
}

extern "C" int match_u64(substring_t *s, u64 *result)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;

    unsigned long long val;
    // kstrtoull parses the whole buffer, so text after the digits fails the call and leaves
    // *result unchanged.
    int ret = kstrtoull(buf, 0, &val);
    if (!ret)
        *result = val;
    kfree(buf);
    return ret;
}

extern "C" bool match_wildcard(const char *pattern, const char *str)
{
    const char *s = str, *p = pattern;
    bool star = false;

    // str and pattern record where matching resumes after the last '*'. For example, "a*c" against
    // "abbc": the star starts at "bbc" and retries from "bc", then from "c", which matches, so s
    // and p both reach their ends.
    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            star = true;
            str = s;
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                // Let the last "*" take one more character and retry.
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    // A single trailing '*' may match nothing, so "ab*" matches "ab".
    if (*p == '*')
        ++p;
    return !*p;
}
