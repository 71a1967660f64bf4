// Network address formats: MAC, IPv4 and IPv6 (plain and compressed) and
// socket addresses with port, flow and scope.
#include <karvo/in.h>
#include <karvo/in6.h>
#include <karvo/ktest.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Without a format check: the checker knows nothing of precision and flags
// on the address conversions.
static int print_unchecked(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int n;

    va_start(args, fmt);
    // The caller's arguments reach vsnprintf as a va_list, so the printer sees exactly what a
    // direct call would pass.
    n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

static void mac_addresses(struct ktest *t)
{
    static const u8 mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x5a };
    char buf[96];

    // M separates bytes with colons, MF with hyphens, MR reverses the byte order, m uses no
    // separator, and mR reverses without one.
    snprintf(buf, sizeof(buf), "%pM|%pMF|%pMR|%pm|%pmR", mac, mac, mac, mac, mac);
    KTEST_EXPECT_STREQ(t, buf,
                       "00:11:22:33:44:5a|00-11-22-33-44-5a|5a:44:33:22:11:00|"
                       "00112233445a|5a4433221100");
    // The width pads the whole 17-character address. The precision cuts the text itself, so .5
    // keeps "00:11".
    print_unchecked(buf, sizeof(buf), "[%20pM][%-18pm][%.5pM]", mac, mac, mac);
    KTEST_EXPECT_STREQ(t, buf, "[   00:11:22:33:44:5a][00112233445a      ][00:11]");
}

static void ipv4_addresses(struct ktest *t)
{
    static const u8 addr[4] = { 10, 0, 0, 1 };
    static const u8 wide[4] = { 192, 168, 255, 7 };
    // The same address as a word in this board's byte order.
    u32 host = 0x0a000001;
    char buf[96];

    // I4 prints plain decimal bytes. i4 pads each byte to three digits, so 10 becomes 010 and 7
    // becomes 007.
    snprintf(buf, sizeof(buf), "%pI4|%pi4|%pI4|%pi4", addr, addr, wide, wide);
    KTEST_EXPECT_STREQ(t, buf, "10.0.0.1|010.000.000.001|192.168.255.7|192.168.255.007");
    // h and l read the argument as a word in host or little-endian order, and n and b read it as
    // network or big-endian bytes. The test expects all four to print 10.0.0.1.
    snprintf(buf, sizeof(buf), "%pI4h|%pI4l|%pI4n|%pI4b", &host, &host, addr, addr);
    KTEST_EXPECT_STREQ(t, buf, "10.0.0.1|10.0.0.1|10.0.0.1|10.0.0.1");
    snprintf(buf, sizeof(buf), "[%10pI4][%-10pI4]", addr, addr);
    KTEST_EXPECT_STREQ(t, buf, "[  10.0.0.1][10.0.0.1  ]");
    // Another letter after I: the pointer itself.
    snprintf(buf, sizeof(buf), "%pIx", (void *)0x80001000);
    KTEST_EXPECT_STREQ(t, buf, "80001000");
}

static void set_groups(u8 *a, const u16 *groups)
{
    // Each 16-bit group is stored high byte first, so group 0x2001 becomes bytes 20 01 in the
    // address.
    for (int i = 0; i < 8; i++) {
        a[2 * i] = (u8)(groups[i] >> 8);
        a[2 * i + 1] = (u8)groups[i];
    }
}

static void ipv6_plain(struct ktest *t)
{
    static const u16 loopback[8] = { 0, 0, 0, 0, 0, 0, 0, 1 };
    u8 a[16];
    char buf[96];

    set_groups(a, loopback);
    snprintf(buf, sizeof(buf), "%pI6", a);
    // The plain upper-case form prints all eight groups at four digits each, with no compression.
    KTEST_EXPECT_STREQ(t, buf, "0000:0000:0000:0000:0000:0000:0000:0001");
    snprintf(buf, sizeof(buf), "%pi6", a);
    KTEST_EXPECT_STREQ(t, buf, "00000000000000000000000000000001");
    // Compression is for the upper-case form only.
    snprintf(buf, sizeof(buf), "%pi6c", a);
    KTEST_EXPECT_STREQ(t, buf, "00000000000000000000000000000001");
}

static void ipv6_compressed(struct ktest *t)
{
    struct v6_case {
        u16 groups[8];
        const char *want;
    };
    // Expected texts show the rules. The longest run of two or more zero groups becomes ::, and of
    // two equal runs the first wins ("2001:db8::1:0:0:1"). A lone zero stays 0, and leading zeros
    // in a group are dropped.
    static const struct v6_case cases[] = {
        { { 0, 0, 0, 0, 0, 0, 0, 1 }, "::1" },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, "::" },
        { { 0x2001, 0xdb8, 0, 0, 1, 0, 0, 1 }, "2001:db8::1:0:0:1" },
        { { 0x2001, 0xdb8, 0, 1, 0, 0, 0, 1 }, "2001:db8:0:1::1" },
        { { 1, 0, 0, 0, 0, 0, 0, 0 }, "1::" },
        { { 1, 0, 2, 0, 3, 0, 4, 0 }, "1:0:2:0:3:0:4:0" },
        { { 0xfe80, 0, 0, 0, 0x0202, 0xb3ff, 0xfe1e, 0x8329 }, "fe80::202:b3ff:fe1e:8329" },
        { { 0x1234, 0xabc, 0xf, 0xf0, 0xf00, 0xffff, 0, 0x10 }, "1234:abc:f:f0:f00:ffff:0:10" },
        // IPv4-mapped and ISATAP addresses end in a dotted quad.
        { { 0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304 }, "::ffff:1.2.3.4" },
        { { 0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201 }, "fe80::5efe:192.0.2.1" },
        { { 0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc000, 0x0201 }, "fe80::200:5efe:192.0.2.1" },
        { { 0x2001, 0xdb8, 1, 2, 0, 0x5efe, 0x0a00, 0x0001 }, "2001:db8:1:2:0:5efe:10.0.0.1" },
    };
    char buf[64];

    for (const auto &c : cases) {
        u8 a[16];
        set_groups(a, c.groups);
        snprintf(buf, sizeof(buf), "%pI6c", a);
        KTEST_EXPECT_STREQ(t, buf, c.want);
    }
}

static void ipv4_socket_addresses(struct ktest *t)
{
    struct sockaddr_in sa = {};
    char buf[64];

    sa.sin_family = AF_INET;
    // The port is stored byte-swapped; the expected ":8080" shows the printer swaps it back.
    sa.sin_port = __builtin_bswap16(8080);
    memcpy(&sa.sin_addr, "\xc0\xa8\x00\x01", 4);

    snprintf(buf, sizeof(buf), "%pISp|%pIS|%piSp", &sa, &sa, &sa);
    KTEST_EXPECT_STREQ(t, buf, "192.168.0.1:8080|192.168.0.1|192.168.000.001:8080");
    // Byte-order letters as for %pI4; the last one wins.
    snprintf(buf, sizeof(buf), "%pISh|%pIShnp", &sa, &sa);
    KTEST_EXPECT_STREQ(t, buf, "1.0.168.192|192.168.0.1:8080");
    print_unchecked(buf, sizeof(buf), "[%18pISp][%019pISp]", &sa, &sa);
    KTEST_EXPECT_STREQ(t, buf, "[  192.168.0.1:8080][   192.168.0.1:8080]");
}

static void ipv6_socket_addresses(struct ktest *t)
{
    static const u16 loopback[8] = { 0, 0, 0, 0, 0, 0, 0, 1 };
    struct sockaddr_in6 sa = {};
    char buf[96];

    sa.sin6_family = AF_INET6;
    sa.sin6_port = __builtin_bswap16(80);
    // Only the low 28 bits of the flow field are printed.
    sa.sin6_flowinfo = __builtin_bswap32(0xf0012345);
    sa.sin6_scope_id = 3;
    set_groups(sa.sin6_addr.s6_addr, loopback);

    // For IPv6, p puts the address in brackets before the port, and c compresses it to ::1.
    snprintf(buf, sizeof(buf), "%pISpc|%pISc", &sa, &sa);
    KTEST_EXPECT_STREQ(t, buf, "[::1]:80|::1");
    // f appends the flow label after "/" and s appends the scope after "%".
    snprintf(buf, sizeof(buf), "%pISpfsc", &sa);
    KTEST_EXPECT_STREQ(t, buf, "[::1]:80/74565%3");
    // Asking for the scope alone still brackets the address.
    snprintf(buf, sizeof(buf), "%pISs", &sa);
    KTEST_EXPECT_STREQ(t, buf, "[0000:0000:0000:0000:0000:0000:0000:0001]%3");
    snprintf(buf, sizeof(buf), "%piSpc", &sa);
    KTEST_EXPECT_STREQ(t, buf, "[00000000000000000000000000000001]:80");

    // The width pads the whole address, not the numbers inside it.
    KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%56pISpfs", &sa), 56);
    KTEST_EXPECT_STREQ(t, buf, "    [0000:0000:0000:0000:0000:0000:0000:0001]:80/74565%3");
    // Left-justified, "[::1]:80" takes four trailing blanks. A precision of 6 cuts it to "[::1]:".
    print_unchecked(buf, sizeof(buf), "%-12pISpc|%.6pISpc|", &sa, &sa);
    KTEST_EXPECT_STREQ(t, buf, "[::1]:80    |[::1]:|");
}

static void other_families(struct ktest *t)
{
    struct sockaddr sa = {};
    char buf[32];

    sa.sa_family = AF_UNIX;
    // A family other than AF_INET or AF_INET6 prints the fixed error text in place of an address.
    snprintf(buf, sizeof(buf), "%pISp", &sa);
    KTEST_EXPECT_STREQ(t, buf, "(invalid address)");
}

// The empty entry ends the case list.
static const struct ktest_case netaddr_cases[] = {
    KTEST_CASE(mac_addresses),
    KTEST_CASE(ipv4_addresses),
    KTEST_CASE(ipv6_plain),
    KTEST_CASE(ipv6_compressed),
    KTEST_CASE(ipv4_socket_addresses),
    KTEST_CASE(ipv6_socket_addresses),
    KTEST_CASE(other_families),
    {},
};
KTEST_SUITE(netaddr_format, netaddr_cases);
