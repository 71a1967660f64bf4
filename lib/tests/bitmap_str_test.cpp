// Bitmap text forms: hex chunks and range lists with the edge cases of
// blanks, empty chunks, overflow and range errors; printing into a page.
#include <karvo/bitmap.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

static void log_map(struct ktest *t, const unsigned long *map, unsigned int words)
{
    for (unsigned int i = 0; i < words; i++) {
        ktest_log_str(t, " ");
        ktest_log_hex(t, map[i]);
    }
    ktest_log_str(t, "\n");
}

// A text, the map width, and the error or the first two words it parses to.
struct parse_case {
    const char *s;
    int nbits;
    int err;
    unsigned long w0, w1;
};

// Each case parses into a map that starts all ones, so that a word the
// parse forgets to clear shows.
template <size_t N>
static void check_parse_cases(struct ktest *t, const parse_case (&cases)[N],
                              int (*parse)(const char *s, unsigned long *map, int nbits), const char *what)
{
    for (const auto &c : cases) {
        unsigned long map[2] = { ~0ul, ~0ul };
        int err = parse(c.s, map, c.nbits);
        bool ok = err == c.err;
        if (!c.err)
            ok &= map[0] == c.w0 && (c.nbits <= 32 || map[1] == c.w1);
        if (!ok) {
            KTEST_FAIL(t, what);
            ktest_log_str(t, c.s);
            ktest_log_str(t, " err ");
            ktest_log_s64(t, err);
            log_map(t, map, 2);
        }
    }
}

static int parse_whole_string(const char *s, unsigned long *map, int nbits)
{
    return bitmap_parse(s, strlen(s), map, nbits);
}

static void hex_chunks_parse(struct ktest *t)
{
    static const parse_case cases[] = {
        { "ff,00000001", 64, 0, 1, 0xff },
        { "ff,00000001", 32, -EOVERFLOW, 0, 0 },
        { "ff,00000001", 40, 0, 1, 0xff },
        { "1ff,00000001", 40, -EOVERFLOW, 0, 0 },
        { "100000000", 64, -EOVERFLOW, 0, 0 },
        { "000000000", 64, 0, 0, 0 },
        { "0,0,1", 8, 0, 1, 0 },
        { "1 2", 64, -EINVAL, 0, 0 },
        { "1, 2", 64, -EINVAL, 0, 0 },
        { ",", 64, -EINVAL, 0, 0 },
        { "", 64, -EINVAL, 0, 0 },
        { "1,", 64, 0, 1, 0 },
        { "ff\n", 64, 0, 0xff, 0 },
        { "  ff  ", 64, 0, 0xff, 0 },
        { "DEADbeef", 32, 0, 0xdeadbeef, 0 },
        { "xyz", 64, -EINVAL, 0, 0 },
        { "3,ffffffff", 34, 0, 0xffffffff, 3 },
        { "7,ffffffff", 34, -EOVERFLOW, 0, 0 },
        { "80", 7, -EOVERFLOW, 0, 0 },
        { "40", 7, 0, 0x40, 0 },
    };
    check_parse_cases(t, cases, parse_whole_string, "hex chunk parse wrong for:");

    // buflen bounds the parse: the rest of the string is not read.
    unsigned long map[1];
    KTEST_EXPECT_EQ(t, bitmap_parse("12,zz", 2, map, 32), 0);
    KTEST_EXPECT_EQ(t, map[0], 0x12ul);
    // A NUL inside buflen ends the text.
    static const char withnul[] = { '1', '\0', 'z' };
    KTEST_EXPECT_EQ(t, bitmap_parse(withnul, sizeof(withnul), map, 32), 0);
    KTEST_EXPECT_EQ(t, map[0], 1ul);
}

static void range_lists_parse(struct ktest *t)
{
    static const parse_case cases[] = {
        { "0-3,8,10-11", 64, 0, 0xd0f, 0 },
        { "0-7:2/4", 64, 0, 0x33, 0 },
        { "0-9:3/5", 64, 0, 0xe7, 0 },
        { "3-1", 64, -EINVAL, 0, 0 },
        { "0-64", 64, -ERANGE, 0, 0 },
        { "0-63", 64, 0, ~0ul, ~0ul },
        { "64", 64, -ERANGE, 0, 0 },
        { "5-", 64, -EINVAL, 0, 0 },
        { "-5", 64, -EINVAL, 0, 0 },
        { "1-2-3", 64, -EINVAL, 0, 0 },
        { "", 64, 0, 0, 0 },
        { "1, 2", 64, 0, 0x6, 0 },
        { " 1 ,2 ", 64, 0, 0x6, 0 },
        { "1 2", 64, -EINVAL, 0, 0 },
        { "1 -2", 64, -EINVAL, 0, 0 },
        { "1,,2", 64, 0, 0x6, 0 },
        { "x", 64, -EINVAL, 0, 0 },
        { "0-7:5/4", 64, -EINVAL, 0, 0 },
        { "0-7:0/0", 64, -EINVAL, 0, 0 },
        // ":" without "/": the number is the group, used stays at 0.
        { "0-7:2", 64, 0, 0, 0 },
        { "32-35", 40, 0, 0, 0xf },
        { "4294967296", 64, -ERANGE, 0, 0 },
        { "0-99999999999", 64, -ERANGE, 0, 0 },
        { "0-1\nfoo", 64, 0, 0x3, 0 },
    };
    check_parse_cases(t, cases, bitmap_parselist, "range list parse wrong for:");

    // The explicit length form stops where told, newline or not.
    unsigned long map[1];
    KTEST_EXPECT_EQ(t, __bitmap_parselist("1,2,3", 3, 0, map, 32), 0);
    KTEST_EXPECT_EQ(t, map[0], 0x6ul);
}

static void print_to_pagebuf_stays_in_its_page(struct ktest *t)
{
    alignas(4096) static char page[2 * 4096];
    unsigned long map[2] = { 0, 0 };
    bitmap_set(map, 0, 4);
    bitmap_set(map, 8, 1);
    bitmap_set(map, 33, 2);

    static const char list[] = "0-3,8,33-34\n", chunks[] = "06,0000010f\n";
    KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page, map, 40), (int)strlen(list));
    KTEST_EXPECT_STREQ(t, page, list);
    KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(false, page, map, 40), (int)strlen(chunks));
    KTEST_EXPECT_STREQ(t, page, chunks);

    // Near the end of a page only what is left of that page is used.
    memset(page, 'x', sizeof(page));
    char *near_end = page + 4096 - 6;
    KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, near_end, map, 40), 5);
    KTEST_EXPECT_MEMEQ(t, near_end, "0-3,8", 6);
    KTEST_EXPECT_EQ(t, page[4096], 'x');
    memset(page, 'x', sizeof(page));
    KTEST_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page + 4095, map, 40), 0);
    KTEST_EXPECT_EQ(t, page[4095], 'x');
}

static const struct ktest_case bitmap_str_cases[] = {
    KTEST_CASE(hex_chunks_parse),
    KTEST_CASE(range_lists_parse),
    KTEST_CASE(print_to_pagebuf_stays_in_its_page),
    {},
};
KTEST_SUITE(bitmap_str, bitmap_str_cases);
