#pragma once
// Hexadecimal digits, conversions between bytes and hex text, and the hex
// dump of a buffer as lines of the log.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS

extern const char hex_asc[];       // "0123456789abcdef"
extern const char hex_asc_upper[]; // "0123456789ABCDEF"

// 0-15 for a hex digit of either case, -1 for anything else.
int hex_to_bin(char ch);
// count bytes from 2 * count digits, high digit first; -1 at the first bad pair.
__must_check int hex2bin(u8 *dst, const char *src, size_t count);
// Two lower-case digits per byte, no NUL; returns dst + 2 * count.
char *bin2hex(char *dst, const void *src, size_t count);

// One line of a hex dump: rowsize 16 or 32, groups of 1, 2, 4 or 8 bytes read
// in host order, an optional ASCII column.  Returns the length the whole line
// has, which exceeds linebuflen - 1 when the line was cut.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);

enum {
    DUMP_PREFIX_NONE,
    DUMP_PREFIX_ADDRESS,
    DUMP_PREFIX_OFFSET,
};

// Logs buf line by line at the given level ("\001" "7" and friends).
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
// Debug-level dump of 16-byte rows of single bytes with the ASCII column.
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);

__END_DECLS

static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
static inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Writes the two digits of byte and returns the position after them.
static inline char *hex_byte_pack(char *buf, u8 byte)
{
    *buf++ = hex_asc_hi(byte);
    *buf++ = hex_asc_lo(byte);
    return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
    *buf++ = hex_asc_upper_hi(byte);
    *buf++ = hex_asc_upper_lo(byte);
    return buf;
}
