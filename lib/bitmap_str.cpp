// Bitmaps to and from text: hex chunks and range lists, from kernel or user
// buffers.
#include <karvo/bitmap.h>
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/hexdump.h>
#include <karvo/kernel.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>

#define CHUNKSZ 32

// The next character of a kernel or (already range-checked) user buffer;
// false when the user read faults.
static bool next_char(const char *&buf, int is_user, int *c)
{
    char ch;

    if (is_user) {
        if (__copy_from_user(&ch, (const char __user *)buf, 1))
            return false;
    } else {
        ch = *buf;
    }
    buf++;
    *c = (unsigned char)ch;
    return true;
}

extern "C" int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                              int nmaskbits)
{
    int c = 0, totaldigits = 0, nchunks = 0, nbits = 0;

    bitmap_zero(maskp, nmaskbits);
    do {
        u32 chunk = 0;
        int ndigits = totaldigits;

        while (buflen) {
            int old_c = c;
            if (!next_char(buf, is_user, &c))
                return -EFAULT;
            buflen--;
            if (isspace(c))
                continue;
            // Blanks may lead the text or end it, never stand between digits.
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (!isxdigit(c))
                return -EINVAL;
            // Room for four more bits?
            if (chunk & ~((1UL << (CHUNKSZ - 4)) - 1))
                return -EOVERFLOW;
            chunk = (chunk << 4) | hex_to_bin((char)c);
            totaldigits++;
        }
        if (ndigits == totaldigits)
            return -EINVAL;
        // Leading zero chunks add nothing, not even length.
        if (nchunks == 0 && chunk == 0)
            continue;

        __bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
        maskp[0] |= chunk;
        nchunks++;
        nbits += (nchunks == 1) ? fls(chunk) : CHUNKSZ;
        if (nbits > nmaskbits)
            return -EOVERFLOW;
    } while (buflen && c == ',');

    return 0;
}

extern "C" int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                                 int nmaskbits)
{
    if (!access_ok(ubuf, ulen))
        return -EFAULT;
    return __bitmap_parse((const char *)ubuf, ulen, 1, maskp, nmaskbits);
}

// Decimal digits accumulate without wrapping: an oversized number saturates
// and is then refused as out of range.
static unsigned int add_digit(unsigned int v, int c)
{
    unsigned int d = c - '0';
    if (v > (UINT_MAX - d) / 10)
        return UINT_MAX;
    return v * 10 + d;
}

extern "C" int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                                  int nmaskbits)
{
    unsigned int old_a = 0, old_b = 0, group_size = 0, used_size = 0;
    int c = 0, totaldigits = 0;

    bitmap_zero(maskp, nmaskbits);
    do {
        bool at_start = true, in_range = false, in_partial_range = false;
        unsigned int a = 0, b = 0;
        int ndigits = totaldigits;

        // One item: a number, a range, or a range with :used/group.
        while (buflen) {
            int old_c = c;
            if (!next_char(buf, is_user, &c))
                return -EFAULT;
            buflen--;
            if (isspace(c))
                continue;
            if (c == '\0' || c == ',')
                break;
            // Blanks may lead or end an item, not stand inside it.
            if (totaldigits != ndigits && isspace(old_c))
                return -EINVAL;

            if (c == '/') {
                used_size = a;
                at_start = true;
                in_range = false;
                a = b = 0;
                continue;
            }
            if (c == ':') {
                old_a = a;
                old_b = b;
                at_start = true;
                in_range = false;
                in_partial_range = true;
                a = b = 0;
                continue;
            }
            if (c == '-') {
                if (at_start || in_range)
                    return -EINVAL;
                b = 0;
                in_range = true;
                at_start = true;
                continue;
            }
            if (!isdigit(c))
                return -EINVAL;

            b = add_digit(b, c);
            if (!in_range)
                a = b;
            at_start = false;
            totaldigits++;
        }
        if (ndigits == totaldigits)
            continue;

        if (in_partial_range) {
            // The number after ":" (or after "/" when there is one) is the
            // group; used keeps the value last set.
            group_size = a;
            a = old_a;
            b = old_b;
            old_a = old_b = 0;
        } else {
            used_size = group_size = b - a + 1;
        }
        if (at_start && in_range)
            return -EINVAL;
        if (a > b || used_size > group_size)
            return -EINVAL;
        if (b >= (unsigned int)nmaskbits)
            return -ERANGE;
        // A group of 0 would never advance.
        if (group_size == 0)
            return -EINVAL;

        for (;;) {
            bitmap_set(maskp, a, min(b - a + 1, used_size));
            if (group_size > b - a)
                break;
            a += group_size;
        }
    } while (buflen && c == ',');

    return 0;
}

extern "C" int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
    const char *nl = strchrnul(bp, '\n');

    return __bitmap_parselist(bp, (unsigned int)(nl - bp), 0, maskp, nmaskbits);
}

extern "C" int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                                     int nmaskbits)
{
    if (!access_ok(ubuf, ulen))
        return -EFAULT;
    return __bitmap_parselist((const char *)ubuf, ulen, 1, maskp, nmaskbits);
}

extern "C" int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
    // From buf to the end of the page it lies in, never into the next one.
    constexpr uintptr_t page_size = 4096;
    ptrdiff_t len = page_size - ((uintptr_t)buf & (page_size - 1));

    if (len < 2)
        return 0;
    return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
                : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}
