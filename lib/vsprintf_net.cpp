// Network addresses for %pM, %pI and %pIS: composed on the stack, then
// printed as one string so that the conversion's width applies to the whole.
#include <karvo/ctype.h>
#include <karvo/hexdump.h>
#include <karvo/in.h>
#include <karvo/in6.h>
#include <karvo/string.h>

#include "vsprintf.h"

// These swap unconditionally, so they give host order from network order only on a little-endian
// host.
static inline u16 net16(__be16 v) { return __builtin_bswap16(v); }
static inline u32 net32(__be32 v) { return __builtin_bswap32(v); }

char *mac_address_string(char *buf, char *end, const u8 *addr, struct format_spec spec,
                         const char *fmt)
{
    // 'M' separates bytes and 'm' does not; fmt[1] 'F' selects '-', and 'R' prints the bytes last
    // to first.
    char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
    char *p = mac_addr;
    char separator;
    bool reversed = false;

    switch (fmt[1]) {
    case 'F':
        separator = '-';
        break;
    case 'R':
        reversed = true;
        [[fallthrough]];
    default:
        separator = ':';
        break;
    }

    for (int i = 0; i < 6; i++) {
        p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';

    return string(buf, end, mac_addr, spec);
}

// fmt[0] is 'I' or 'i' (zero-padded parts), fmt[2] the byte order: 'h' and
// 'l' read the address as a little-endian word, anything else in network order.
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
    bool leading_zeros = fmt[0] == 'i';
    int index, step;

    switch (fmt[2]) {
    case 'h':
    case 'l':
        index = 3;
        step = -1;
        break;
    default:
        index = 0;
        step = 1;
        break;
    }
    for (int i = 0; i < 4; i++) {
        char temp[4];
        // put_dec_trunc8 stores the digits reversed and may write a spare byte, so temp has four
        // bytes; the loop below reverses them.
        int digits = (int)(put_dec_trunc8(temp, addr[index]) - temp);

        if (leading_zeros) {
            if (digits < 3)
                *p++ = '0';
            if (digits < 2)
                *p++ = '0';
        }
        while (digits--)
            *p++ = temp[digits];
        if (i < 3)
            *p++ = '.';
        index += step;
    }
    *p = '\0';
    // Returns the position of the terminator so that callers can append.
    return p;
}

char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
    // Bytes are taken in memory order; 'I' puts colons between the eight groups, and 'i' prints 32
    // hex digits.
    for (int i = 0; i < 8; i++) {
        p = hex_byte_pack(p, *addr++);
        p = hex_byte_pack(p, *addr++);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

static bool ip6_embeds_ipv4(const struct in6_addr *a)
{
    // IPv4-mapped ::ffff:a.b.c.d
    if (a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == net32(0x0000ffff))
        return true;
    // ISATAP: the interface identifier 0000:5efe, universal/local bit ignored
    return (a->s6_addr32[2] | net32(0x02000000)) == net32(0x02005efe);
}

// The shortest text: the longest run of two or more zero groups (the first of
// equal runs) becomes "::", groups lose their leading zeros, and a mapped or
// ISATAP address ends in a dotted quad.
char *ip6_compressed_string(char *p, const u8 *addr)
{
    struct in6_addr in6;
    unsigned char zerolength[8] = {};
    // Starting at 1 means a single zero group never becomes "::"; the strict > below picks the
    // first of equal runs.
    int longest = 1;
    int colonpos = -1;
    bool needcolon = false;
    bool use_ipv4;
    int range;

    memcpy(&in6, addr, sizeof(in6));
    use_ipv4 = ip6_embeds_ipv4(&in6);
    // With an embedded IPv4 address, the last two groups become the dotted quad, so only six
    // groups are compressed.
    range = use_ipv4 ? 6 : 8;

    // zerolength[i] is the length of the zero run that starts at group i.
    for (int i = 0; i < range; i++) {
        for (int j = i; j < range; j++) {
            if (in6.s6_addr16[j] != 0)
                break;
            zerolength[i]++;
        }
    }
    for (int i = 0; i < range; i++) {
        if (zerolength[i] > longest) {
            longest = zerolength[i];
            colonpos = i;
        }
    }
    if (longest == 1)
        colonpos = -1;

    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            // At the start, "::" needs both colons; after a group, the first colon is the pending
            // separator. 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1", and all zeros become "::".
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            // Skips the rest of the run; needcolon stays false, so the next group follows "::"
            // directly.
            i += longest - 1;
            continue;
        }
        if (needcolon) {
            *p++ = ':';
            needcolon = false;
        }
        u16 word = net16(in6.s6_addr16[i]);
        u8 hi = word >> 8, lo = word & 0xff;
        // Leading zeros are dropped: 0x0db8 has hi 0x0d, printed as "d", then "b8".
        if (hi) {
            if (hi > 0x0f)
                p = hex_byte_pack(p, hi);
            else
                *p++ = hex_asc_lo(hi);
            p = hex_byte_pack(p, lo);
        } else if (lo > 0x0f) {
            p = hex_byte_pack(p, lo);
        } else {
            *p++ = hex_asc_lo(lo);
        }
        needcolon = true;
    }

    if (use_ipv4) {
        if (needcolon)
            *p++ = ':';
        // In "I4", fmt[2] is the terminator, so the quad is read in network order.
        p = ip4_string(p, &in6.s6_addr[12], "I4");
    }
    *p = '\0';
    return p;
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct format_spec spec,
                      const char *fmt)
{
    char ip4_addr[sizeof("255.255.255.255")];

    ip4_string(ip4_addr, addr, fmt);
    return string(buf, end, ip4_addr, spec);
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct format_spec spec,
                      const char *fmt)
{
    char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

    // Only the 'I' form can be compressed; 'i' always prints 32 digits.
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6_addr, addr);
    else
        ip6_string(ip6_addr, addr, fmt);
    return string(buf, end, ip6_addr, spec);
}

// Port, flow and scope in plain decimal: the conversion's width and
// precision belong to the whole address, not to each number in it.
static struct format_spec sa_number_spec(struct format_spec spec)
{
    spec.field_width = -1;
    spec.precision = -1;
    spec.flags = 0;
    spec.base = 10;
    return spec;
}

char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa,
                         struct format_spec spec, const char *fmt)
{
    char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
    // fmt4[2] defaults to the terminator, meaning network order; a later 'h', 'l', 'n' or 'b'
    // replaces an earlier one.
    char fmt4[3] = { fmt[0], '4', 0 };
    bool have_p = false;

    // Skips the 'I' or 'i' and the letter after it, so the scan starts at the suffix letters.
    fmt++;
    while (isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p':
            have_p = true;
            break;
        case 'h':
        case 'l':
        case 'n':
        case 'b':
            fmt4[2] = *fmt;
            break;
        }
    }

    char *p = ip4_string(ip4_addr, (const u8 *)&sa->sin_addr.s_addr, fmt4);
    if (have_p) {
        *p++ = ':';
        // Bounded by the end of the local buffer; the port takes at most five digits.
        p = number(p, ip4_addr + sizeof(ip4_addr), net16(sa->sin_port), sa_number_spec(spec));
    }
    *p = '\0';

    return string(buf, end, ip4_addr, spec);
}

char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa,
                         struct format_spec spec, const char *fmt)
{
    char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
                  sizeof("/123456789") + sizeof("%1234567890")];
    static_assert(sizeof(ip6_addr) == 78);
    // No terminator is needed, since ip6_string reads only fmt6[0].
    char fmt6[2] = { fmt[0], '6' };
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    bool bracketed;
    char *p = ip6_addr;

    fmt++;
    while (isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': have_c = true; break;
        }
    }

    // Any suffix brackets the address, e.g. "[::1]:80/0%1" for p, f and s together, in that order.
    bracketed = have_p || have_s || have_f;
    if (bracketed)
        *p++ = '[';
    if (fmt6[0] == 'I' && have_c)
        p = ip6_compressed_string(p, sa->sin6_addr.s6_addr);
    else
        p = ip6_string(p, sa->sin6_addr.s6_addr, fmt6);

    char *pend = ip6_addr + sizeof(ip6_addr);
    struct format_spec nspec = sa_number_spec(spec);
    if (bracketed)
        *p++ = ']';
    if (have_p) {
        *p++ = ':';
        p = number(p, pend, net16(sa->sin6_port), nspec);
    }
    if (have_f) {
        *p++ = '/';
        // The mask is applied to the stored network-order field before the swap.
        p = number(p, pend, net32(sa->sin6_flowinfo & IPV6_FLOWINFO_MASK), nspec);
    }
    if (have_s) {
        *p++ = '%';
        // The scope id is printed as stored, without a byte swap.
        p = number(p, pend, sa->sin6_scope_id, nspec);
    }
    *p = '\0';

    return string(buf, end, ip6_addr, spec);
}
