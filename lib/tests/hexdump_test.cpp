// Hex digit conversions and the hex dump line: groups, the ASCII column and
// what is stored and returned when the line does not fit.
#include <karvo/hexdump.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

static void hex_digits(struct ktest *t)
{
    static const struct {
        char c;
        int v;
    } cases[] = {
        { '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'f', 15 }, { 'A', 10 }, { 'F', 15 },
        { 'g', -1 }, { 'G', -1 }, { '/', -1 }, { ':', -1 }, { '@', -1 }, { '`', -1 },
        { ' ', -1 }, { '\0', -1 }, { (char)0xc1, -1 }, { (char)0xe1, -1 },
    };

    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, hex_to_bin(c.c), c.v);
}

static void hex_and_binary(struct ktest *t)
{
    u8 out[4];
    char text[12];

    memset(out, 0xee, sizeof(out));
    KTEST_EXPECT_EQ(t, hex2bin(out, "0a1BfF", 3), 0);
    KTEST_EXPECT_MEMEQ(t, out, "\x0a\x1b\xff\xee", 4);
    // The pairs before a bad one are already stored.
    memset(out, 0xee, sizeof(out));
    KTEST_EXPECT_EQ(t, hex2bin(out, "12z4", 2), -1);
    KTEST_EXPECT_MEMEQ(t, out, "\x12\xee", 2);
    KTEST_EXPECT_EQ(t, hex2bin(out, "1", 1), -1);
    KTEST_EXPECT_EQ(t, hex2bin(out, "", 0), 0);

    memset(text, 'x', sizeof(text));
    char *end = bin2hex(text, "\x00\x7f\xab", 3);
    KTEST_EXPECT_TRUE(t, end == text + 6);
    KTEST_EXPECT_MEMEQ(t, text, "007fabx", 7);
}

static void dump_lines(struct ktest *t)
{
    static const u8 data[32] = { 0x01, 0x02, 0x03, 0x04, 'A',  '~',  0x7f, 0xe9,
                                 ' ',  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                                 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f };
    struct line_case {
        size_t len;
        int rowsize, groupsize;
        bool ascii;
        const char *want;
    };
    static const struct line_case cases[] = {
        // Groups are host-order (little-endian) integers.
        { 4, 16, 4, true, "04030201                             ...." },
        { 4, 16, 4, false, "04030201" },
        { 4, 16, 2, false, "0201 0403" },
        { 16, 16, 8, false, "e97f7e4104030201 0f0e0d0c0b0a0920" },
        // A group size that is not 1, 2, 4 or 8, or does not divide the length,
        // prints single bytes.
        { 4, 16, 3, true, "01 02 03 04                                      ...." },
        { 3, 16, 2, false, "01 02 03" },
        // Only printable 7-bit characters show in the ASCII column.
        { 9, 16, 1, true, "01 02 03 04 41 7e 7f e9 20                       ....A~.. " },
        // Lengths are cut to the row; other row sizes become 16.
        { 20, 16, 1, false, "01 02 03 04 41 7e 7f e9 20 09 0a 0b 0c 0d 0e 0f" },
        { 2, 20, 1, true, "01 02                                            .." },
        { 2, 32, 1, true,
          "01 02                                                                                            .." },
        { 0, 16, 1, true, "" },
    };
    char line[160];

    for (const auto &c : cases) {
        int n = hex_dump_to_buffer(data, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
        KTEST_EXPECT_EQ(t, n, (int)strlen(c.want));
        KTEST_EXPECT_STREQ(t, line, c.want);
    }
}

static void dump_line_cut_short(struct ktest *t)
{
    static const u8 data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    char line[32];

    // Single bytes: what fits, terminated; the result is the whole line's length.
    memset(line, 'x', sizeof(line));
    KTEST_EXPECT_EQ(t, hex_dump_to_buffer(data, 4, 16, 1, line, 8, false), 11);
    KTEST_EXPECT_STREQ(t, line, "01 02 0");
    memset(line, 'x', sizeof(line));
    KTEST_EXPECT_EQ(t, hex_dump_to_buffer(data, 4, 16, 1, line, 12, true), 49 + 4);
    KTEST_EXPECT_STREQ(t, line, "01 02 03 04");
    // Groups: the text printed so far stays terminated.
    memset(line, 'x', sizeof(line));
    KTEST_EXPECT_EQ(t, hex_dump_to_buffer(data, 8, 16, 4, line, 6, false), 17);
    KTEST_EXPECT_STREQ(t, line, "04030");
    // Exactly enough room.
    KTEST_EXPECT_EQ(t, hex_dump_to_buffer(data, 8, 16, 4, line, 18, false), 17);
    KTEST_EXPECT_STREQ(t, line, "04030201 08070605");
    // No room at all: nothing is stored.
    memset(line, 'x', sizeof(line));
    KTEST_EXPECT_EQ(t, hex_dump_to_buffer(data, 8, 16, 2, line, 0, true), 41 + 8);
    KTEST_EXPECT_EQ(t, line[0], 'x');
}

static const struct ktest_case hexdump_cases[] = {
    KTEST_CASE(hex_digits),
    KTEST_CASE(hex_and_binary),
    KTEST_CASE(dump_lines),
    KTEST_CASE(dump_line_cut_short),
    {},
};
KTEST_SUITE(hexdump, hexdump_cases);
