// Sizes as text, escaping and unescaping by character class, and quoted
// copies of strings that end up in log messages.
#include <karvo/bug.h>
#include <karvo/ctype.h>
#include <karvo/err.h>
#include <karvo/fs.h>
#include <karvo/hexdump.h>
#include <karvo/kernel.h>
#include <karvo/math64.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/string_helpers.h>

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
    static const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
    static const char *const units_2[] = { "B",   "KiB", "MiB", "GiB", "TiB",
                                           "PiB", "EiB", "ZiB", "YiB" };
    static const char *const *const units_str[] = { units_10, units_2 };
    static const unsigned int divisor[] = { 1000, 1024 };
    // Half a unit in the last printed digit, for 0, 1 or 2 fraction digits.
    static const unsigned int rounding[] = { 500, 50, 5 };
    const unsigned int d = divisor[units];
    unsigned int i = 0, j;
    u32 remainder = 0, sf_cap;
    char tmp[8];
    const char *unit;

    tmp[0] = '\0';

    // A zero block size prints "0 B".
    if (blk_size == 0)
        size = 0;
    if (size == 0)
        goto out;

    // Bring both factors below 2^32 so that their product cannot overflow,
    // counting the units taken off either.
    while (blk_size >> 32) {
        do_div(blk_size, d);
        i++;
    }
    while (size >> 32) {
        do_div(size, d);
        i++;
    }
    // Both factors are now below 2^32, so the product fits in 64 bits.
    size *= blk_size;

    // Only the remainder of the last division is kept as the fraction.
    while (size >= d) {
        remainder = do_div(size, d);
        i++;
    }

    // Three significant figures: 2 fraction digits below 10, 1 below 100.
    sf_cap = (u32)size;
    // j counts the fraction digits needed for three significant figures. Example: 1234567 bytes in
    // decimal units leave size 1, remainder 234 and i = 2. Then j = 2, and remainder 234 + 5 = 239
    // prints as "1.23 MB".
    for (j = 0; sf_cap * 10 < 1000; j++)
        sf_cap *= 10;

    if (units == STRING_UNITS_2) {
        // The remainder in thousandths of the unit.
        remainder *= 1000;
        // Scales 0..1023 to 0..999, so a remainder of 512 becomes 500.
        remainder >>= 10;
    }

    remainder += rounding[j];
    // Carries the rounding into the integer part.
    if (remainder >= 1000) {
        remainder -= 1000;
        size += 1;
    }

    if (j) {
        snprintf(tmp, sizeof(tmp), ".%03u", remainder);
        // Cuts ".239" down to j digits. tmp holds at most four characters plus the NUL, since
        // remainder is below 1000.
        tmp[j + 1] = '\0';
    }

out:
    // Past the largest unit, the unit text is "UNK".
    if (i >= ARRAY_SIZE(units_2))
        unit = "UNK";
    else
        unit = units_str[units][i];

    snprintf(buf, (size_t)len, "%u%s %s", (u32)size, tmp, unit);
}

namespace {

// The escaped text grows past what dst holds; only what fits is stored.
struct escape_out {
    char *dst;
    size_t osz;
    size_t len;

    void put(char c)
    {
        // len keeps counting past osz, so it ends as the full escaped length however little fits.
        if (len < osz)
            dst[len] = c;
        len++;
    }
};

// Each escape helper writes nothing and returns false for a byte outside its class, so the caller
// tries the next class.
bool escape_space(unsigned char c, escape_out &o)
{
    char to;

    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_special(unsigned char c, escape_out &o)
{
    char to;

    switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case '\033': to = 'e'; break;
    default: return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_null(unsigned char c, escape_out &o)
{
    if (c)
        return false;
    o.put('\\');
    o.put('0');
    return true;
}

void escape_octal(unsigned char c, escape_out &o)
{
    o.put('\\');
    // Always three digits: 0x1B gives "\033".
    o.put((char)('0' + ((c >> 6) & 07)));
    o.put((char)('0' + ((c >> 3) & 07)));
    o.put((char)('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put('x');
    o.put(hex_asc_hi(c));
    o.put(hex_asc_lo(c));
}

} // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only)
{
    escape_out o = { dst, osz, 0 };
    // An empty dictionary string counts as no dictionary.
    bool is_dict = only && *only;

    while (isz--) {
        unsigned char c = (unsigned char)*src++;

        // strchr() finds the terminator, so a NUL is always in the dictionary.
        bool keep = ((flags & esc_np) && isprint(c)) || (is_dict && !strchr(only, c));

        if (!keep) {
            // Classes are tried in this order and the first match wins, so with both esc_octal and
            // esc_hex set, octal is used.
            if ((flags & esc_space) && escape_space(c, o))
                continue;
            if ((flags & esc_special) && escape_special(c, o))
                continue;
            if ((flags & esc_null) && escape_null(c, o))
                continue;
            // Octal and hex apply to any byte.
            if (flags & esc_octal) {
                escape_octal(c, o);
                continue;
            }
            if (flags & esc_hex) {
                escape_hex(c, o);
                continue;
            }
        }
        // Kept bytes, and bytes that no flag escapes, are copied unchanged.
        o.put((char)c);
    }
    // This is the length the full output needs. No terminator is written, and a result above osz
    // means dst was cut short.
    return (int)o.len;
}

static bool unescape_space(char **src, char **dst)
{
    // src points just past the backslash, and one character is consumed on a match.
    char *p = *dst, *q = *src;

    switch (*q) {
    case 'n': *p = '\n'; break;
    case 'r': *p = '\r'; break;
    case 't': *p = '\t'; break;
    case 'v': *p = '\v'; break;
    case 'f': *p = '\f'; break;
    default: return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

static bool unescape_octal(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    u8 num;

    if (!isodigit(*q))
        return false;
    // Example: "\377" gives 3, then 31, then 255. "\477" stops at 39, since 39 is not below 32,
    // and leaves the 7 as text.
    num = (*q++) & 7;
    // Three digits at most, and no more once a third would overflow the byte.
    while (num < 32 && isodigit(*q) && (q - *src) < 3) {
        num <<= 3;
        num += (*q++) & 7;
    }
    *p = (char)num;
    *dst += 1;
    *src = q;
    return true;
}

static bool unescape_hex(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    int digit;
    u8 num;

    if (*q++ != 'x')
        return false;
    // Takes one or two hex digits: "\x4" gives 4 and "\x41" gives 0x41. On failure *src is
    // untouched, since only the local q moved.
    num = (u8)(digit = hex_to_bin(*q++));
    if (digit < 0)
        return false;
    digit = hex_to_bin(*q);
    if (digit >= 0) {
        q++;
        num = (u8)((num << 4) | digit);
    }
    *p = (char)num;
    *dst += 1;
    *src = q;
    return true;
}

static bool unescape_special(char **src, char **dst)
{
    char *p = *dst, *q = *src;

    switch (*q) {
    case '\"': *p = '\"'; break;
    case '\\': *p = '\\'; break;
    case 'a': *p = '\a'; break;
    case 'e': *p = '\033'; break;
    default: return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    // Not even room for the terminator.
    if (!size)
        return 0;

    // size counts down the room left; a backslash that starts a sequence
    // costs one more, so an unrecognised one (two bytes out) still fits.
    while (*src && --size) {
        // size > 1 leaves room for both bytes of an unrecognised pair, the backslash and the
        // character.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;

            if ((flags & unesc_space) && unescape_space(&src, &out))
                continue;
            if ((flags & unesc_octal) && unescape_octal(&src, &out))
                continue;
            if ((flags & unesc_hex) && unescape_hex(&src, &out))
                continue;
            if ((flags & unesc_special) && unescape_special(&src, &out))
                continue;

            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';

    // The count excludes the terminator, which is always written.
    return (int)(out - dst);
}

// What may not appear raw in a quoted log string.
static const char quotable[] = "\f\n\r\t\v\a\033\\\"";

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
    size_t slen, dlen;
    char *dst;

    if (!src)
        return nullptr;

    slen = strlen(src);
    // The first pass, with no buffer, only measures. With esc_hex alone, every byte found in
    // quotable becomes \x and two hex digits, four characters in all.
    dlen = (size_t)string_escape_mem(src, slen, nullptr, 0, esc_hex, quotable);
    dst = (char *)kmalloc(dlen + 1, gfp);
    if (!dst)
        return nullptr;

    // The second pass must give the same length. The terminator is added by hand because escaping
    // writes none.
    WARN_ON((size_t)string_escape_mem(src, slen, dst, dlen, esc_hex, quotable) != dlen);
    dst[dlen] = '\0';
    return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
    constexpr int cmdline_max = 4096;
    char *buffer, *quoted;
    int i, res;

    buffer = (char *)kmalloc(cmdline_max, gfp);
    if (!buffer)
        return nullptr;

    if (get_cmdline) {
        // One byte is held back so the terminator always fits.
        res = get_cmdline(task, buffer, cmdline_max - 1);
    } else {
        call_missing("get_cmdline: a task's command line");
        res = 0;
    }
    buffer[res] = '\0';

    // The arguments are NUL-separated: drop the trailing NULs and join the
    // rest with blanks.
    while (--res >= 0 && buffer[res] == '\0')
        ;
    for (i = 0; i <= res; i++)
        if (buffer[i] == '\0')
            buffer[i] = ' ';

    quoted = kstrdup_quotable(buffer, gfp);
    // The quoted result is a separate allocation, so the scratch buffer can be freed.
    kfree(buffer);
    return quoted;
}

char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
    // Room for the longest path and a " (deleted)" suffix.
    constexpr int path_buf_size = PATH_MAX + 11;
    char *temp, *pathname;

    // Placeholders are allocated copies too, so the caller frees every result the same way.
    if (!file)
        return kstrdup("<unknown>", gfp);

    temp = (char *)kmalloc(path_buf_size, gfp);
    if (!temp)
        return kstrdup("<no_memory>", gfp);

    if (!file_path) {
        call_missing("file_path: the name of an open file");
        kfree(temp);
        return kstrdup("<unknown>", gfp);
    }
    pathname = file_path(file, temp, path_buf_size);
    // An error pointer, such as for a path that does not fit in temp, becomes "<too_long>".
    if (IS_ERR(pathname))
        pathname = kstrdup("<too_long>", gfp);
    else
        pathname = kstrdup_quotable(pathname, gfp);

    kfree(temp);
    return pathname;
}
