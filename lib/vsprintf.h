#pragma once
// Inside the print engine: the decoded conversion and the printers that the
// %p extensions and the address formats share with the main loop.
//
// Every printer writes through a bounded cursor: bytes are stored only while
// the cursor is below `end`, but the cursor always advances by the full text,
// so the caller learns the length the output would have had.
#include <karvo/compiler.h>
#include <karvo/types.h>

enum format_type : u8 {
    FORMAT_TYPE_NONE,          // literal text
    FORMAT_TYPE_WIDTH,         // '*': the width comes from an int argument
    FORMAT_TYPE_PRECISION,     // '.*'
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    // Each signed kind is its unsigned kind + 1, selected by adding spec_signed.
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

// Flag bits.  spec_signed doubles as the type-code offset above, and the pad
// character is ' ' + (flags & spec_zeropad), which is '0'.
enum : u8 {
    spec_signed = 0x01,
    spec_left = 0x02,
    spec_plus = 0x04,
    spec_space = 0x08,
    spec_zeropad = 0x10,
    spec_small = 0x20,
    spec_special = 0x40,
};

// One decoded conversion, passed by value in two registers.
struct format_spec {
    unsigned int type : 8;      // enum format_type
    signed int field_width : 24; // -1: not given
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;  // -1: not given
};
static_assert(sizeof(struct format_spec) == 8, "format_spec must fit two words");

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)

// Pointers below this are never dereferenced by %s: NULL and small offsets
// from it print as "(null)".
#define VSP_FIRST_PAGE 4096UL

__BEGIN_DECLS

int format_decode(const char *fmt, struct format_spec *spec);
char *number(char *buf, char *end, unsigned long long num, struct format_spec spec);
char *string(char *buf, char *end, const char *s, struct format_spec spec);
// Pads the n characters just written (ending at buf) out to the field width.
char *widen_string(char *buf, int n, char *end, struct format_spec spec);
// Writes the digits of r (< 100000000) least significant first.
char *put_dec_trunc8(char *buf, unsigned int r);
char *put_dec(char *buf, unsigned long long n);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);

// fmt points just behind the 'p'.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec spec);

// The printers of the suffix letters; fmt points at the letter.
struct resource;
struct dentry;
struct block_device;
struct clk;
char *symbol_string(char *buf, char *end, void *ptr, struct format_spec spec, const char *fmt);
char *resource_string(char *buf, char *end, struct resource *res, struct format_spec spec,
                      const char *fmt);
char *hex_string(char *buf, char *end, u8 *addr, struct format_spec spec, const char *fmt);
char *bitmap_string(char *buf, char *end, unsigned long *bitmap, struct format_spec spec,
                    const char *fmt);
char *bitmap_list_string(char *buf, char *end, unsigned long *bitmap, struct format_spec spec,
                         const char *fmt);
char *escaped_string(char *buf, char *end, u8 *addr, struct format_spec spec, const char *fmt);
char *uuid_string(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt);
char *netdev_bits(char *buf, char *end, const void *addr, struct format_spec spec, const char *fmt);
char *address_val(char *buf, char *end, const void *addr, struct format_spec spec, const char *fmt);
char *dentry_name(char *buf, char *end, const struct dentry *d, struct format_spec spec,
                  const char *fmt);
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct format_spec spec,
                const char *fmt);
char *clock(char *buf, char *end, struct clk *clk, struct format_spec spec, const char *fmt);
char *flags_string(char *buf, char *end, void *flags_ptr, struct format_spec spec, const char *fmt);

// Fixed specs of the printers.
extern const struct format_spec io_spec, mem_spec, bus_spec, dec_spec, flag_spec;
extern const struct format_spec str_spec, strspec, numspec;

// Network address formats.
char *mac_address_string(char *buf, char *end, const u8 *addr, struct format_spec spec,
                         const char *fmt);
char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct format_spec spec,
                      const char *fmt);
char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct format_spec spec,
                      const char *fmt);
struct sockaddr_in;
struct sockaddr_in6;
char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa,
                         struct format_spec spec, const char *fmt);
char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa,
                         struct format_spec spec, const char *fmt);
char *ip4_string(char *p, const u8 *addr, const char *fmt);
char *ip6_string(char *p, const u8 *addr, const char *fmt);
char *ip6_compressed_string(char *p, const u8 *addr);

__END_DECLS

// Stores c when there is room; the cursor moves either way.
static __always_inline char *vsp_put(char *buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    return buf + 1;
}
