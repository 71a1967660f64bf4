// Hex digits, byte/hex conversions and the hex dump of a buffer.
#include <karvo/ctype.h>
#include <karvo/hexdump.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Indexed by a nibble value from 0 to 15.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// Returns a value from 0 to 15, or -1 for any other character, '\0' included.
int hex_to_bin(char ch)
{
    unsigned char c = (unsigned char)ch;

    if (c >= '0' && c <= '9')
        return c - '0';
    // Only 'A'-'F' and 'a'-'f' land in 'a'-'f' once bit 5 is set.
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads exactly 2 * count characters, high digit first, so "1f" becomes 0x1f. It returns -1 at the
// first non-hex character, leaving the bytes already written in dst.
int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -1;
        // Not read when the high digit was the terminator.
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -1;
        *dst++ = (u8)((hi << 4) | lo);
    }
    return 0;
}

// Writes two characters per byte and no terminator. It returns the position just past the last
// one, so calls can be chained.
char *bin2hex(char *dst, const void *src, size_t count)
{
    const unsigned char *s = (const unsigned char *)src;

    while (count--)
        dst = hex_byte_pack(dst, *s++);
    return dst;
}

// Formats one row of at most rowsize bytes and returns the length written. When linebuf is too
// small, it returns the length the whole row would need instead.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    int ngroups;
    int ascii_column;
    size_t lx = 0;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > (size_t)rowsize)
        len = (size_t)rowsize;
    // A group size that is not 1, 2, 4 or 8, or that does not divide len, falls back to single
    // bytes. For example, len 6 with groupsize 4 uses 1.
    if ((groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) ||
        len % (size_t)groupsize != 0)
        groupsize = 1;

    ngroups = (int)len / groupsize;
    // The text column comes after a full row's hex digits, one separator per group and one more
    // space. For rowsize 16 and groupsize 1 that is 32 + 16 + 1 = 49. Short rows use the same
    // column, so lines stay aligned.
    ascii_column = rowsize * 2 + rowsize / groupsize + 1;

    if (!linebuflen)
        goto overflow1;
    if (!len)
        goto nil;

    if (groupsize > 1) {
        for (int j = 0; j < ngroups; j++) {
            const u8 *g = ptr + j * groupsize;
            const char *sep = j ? " " : "";
            size_t room = linebuflen - lx;
            int ret;

            // Groups are host-order integers; the buffer need not be aligned.
            if (groupsize == 8) {
                u64 v;
                memcpy(&v, g, sizeof(v));
                ret = snprintf(linebuf + lx, room, "%s%16.16llx", sep, (unsigned long long)v);
            } else if (groupsize == 4) {
                u32 v;
                memcpy(&v, g, sizeof(v));
                ret = snprintf(linebuf + lx, room, "%s%8.8x", sep, v);
            } else {
                u16 v;
                memcpy(&v, g, sizeof(v));
                ret = snprintf(linebuf + lx, room, "%s%4.4x", sep, v);
            }
            // snprintf returns the length it wanted to write. A value of room or more means the
            // group was cut short.
            if ((size_t)ret >= room)
                goto overflow1;
            lx += (size_t)ret;
        }
    } else {
        size_t j;
        for (j = 0; j < len; j++) {
            // Each check keeps one byte free for the final '\0'.
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_hi(ptr[j]);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_lo(ptr[j]);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = ' ';
        }
        // Drops the space after the last byte.
        if (j)
            lx--;
    }
    if (!ascii)
        goto nil;

    // Pads a short row out to the text column.
    while (lx < (size_t)ascii_column) {
        if (linebuflen < lx + 2)
            goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (size_t j = 0; j < len; j++) {
        if (linebuflen < lx + 2)
            goto overflow2;
        u8 ch = ptr[j];
        // Bytes outside printable ASCII are shown as '.'.
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
    }
nil:
    linebuf[lx] = '\0';
    return (int)lx;
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    // The length a full row needs. Without text it is the grouped hex alone: 16 bytes in groups of
    // 4 give (4 * 2 + 1) * 4 - 1 = 35.
    if (ascii)
        return ascii_column + (int)len;
    // An empty row has no hex part at all.
    return ngroups ? (groupsize * 2 + 1) * ngroups - 1 : 0;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    // Sized for the widest row: 32 single bytes with their spaces, the padding, 32 characters of
    // text and the terminator.
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (size_t i = 0; i < len; i += (size_t)rowsize) {
        // The last row may be short: 20 bytes give rows of 16 and 4.
        size_t linelen = min(len - i, (size_t)rowsize);

        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            // The offset is printed as eight hex digits of its unsigned int value.
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
    // Rows of 16 single bytes, with text, at debug level.
    print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
