// The scanner: conversions, widths, qualifiers, sets, suppression and where
// a scan stops.  Integers printed by the engine are read back by the print
// engine's own suite; here the scanner's rules.
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Without a format check, for the formats the checker would refuse.
static int scan_unchecked(const char *buf, const char *fmt, ...)
{
    va_list args;
    int n;

    va_start(args, fmt);
    n = vsscanf(buf, fmt, args);
    va_end(args);
    return n;
}

#define UNTOUCHED 0x5a5a5a5a

static void integers_and_separators(struct ktest *t)
{
    int a = UNTOUCHED, b = UNTOUCHED;

    KTEST_EXPECT_EQ(t, sscanf("12 34", "%d %d", &a, &b), 2);
    KTEST_EXPECT_EQ(t, a, 12);
    KTEST_EXPECT_EQ(t, b, 34);
    KTEST_EXPECT_EQ(t, sscanf("12,34", "%d,%d", &a, &b), 2);
    b = UNTOUCHED;
    KTEST_EXPECT_EQ(t, sscanf("12,34", "%d %d", &a, &b), 1);
    KTEST_EXPECT_EQ(t, b, UNTOUCHED);
    // White space in the format matches any amount, none included.
    KTEST_EXPECT_EQ(t, sscanf("  7\t\n  8", " %d %d", &a, &b), 2);
    KTEST_EXPECT_EQ(t, b, 8);
    KTEST_EXPECT_EQ(t, sscanf("1:2", "%d : %d", &a, &b), 2);
    KTEST_EXPECT_EQ(t, b, 2);
    // A literal mismatch ends the scan.
    b = UNTOUCHED;
    KTEST_EXPECT_EQ(t, sscanf("1-2", "%d:%d", &a, &b), 1);
    KTEST_EXPECT_EQ(t, b, UNTOUCHED);
}

static void bases_and_signs(struct ktest *t)
{
    struct scan_case {
        const char *in;
        const char *fmt;
        int ret;
        long long val;
    };
    static const struct scan_case cases[] = {
        { "0x1f", "%x", 1, 31 },
        { "1F", "%X", 1, 31 },
        { "0x1f", "%3x", 1, 1 },
        { "0x1f", "%i", 1, 31 },
        { "017", "%i", 1, 15 },
        { "-017", "%i", 1, -15 },
        { "19", "%i", 1, 19 },
        { "017", "%d", 1, 17 },
        { "778", "%o", 1, 63 },
        { "8", "%o", 0, UNTOUCHED },
        { "g", "%x", 0, UNTOUCHED },
        { "-5", "%d", 1, -5 },
        { "-5", "%u", 0, UNTOUCHED },
        { "+5", "%d", 0, UNTOUCHED },
        { "-", "%d", 0, UNTOUCHED },
        { "   42", "%d", 1, 42 },
        // Digits are taken as far as they go; overflow wraps.
        { "4294967297", "%u", 1, 1 },
        { "12abc", "%d", 1, 12 },
        // The width counts the sign: the value is what those characters spell.
        { "-12345", "%3d", 1, -12 },
        { "-12345", "%2d", 1, -1 },
    };

    for (const auto &c : cases) {
        int v = UNTOUCHED;
        int ret = scan_unchecked(c.in, c.fmt, &v);
        if (ret != c.ret || v != (int)c.val) {
            KTEST_FAIL(t, "scan mismatch");
            ktest_log_str(t, c.in);
            ktest_log_str(t, " with ");
            ktest_log_str(t, c.fmt);
            ktest_log_str(t, ": ");
            ktest_log_s64(t, ret);
            ktest_log_str(t, " ");
            ktest_log_s64(t, v);
            ktest_log_str(t, "\n");
        }
    }
}

static void widths_split_numbers(struct ktest *t)
{
    int a = 0, b = 0;
    unsigned long long big = 0;
    long long neg = 0;

    KTEST_EXPECT_EQ(t, sscanf("12345", "%2d%d", &a, &b), 2);
    KTEST_EXPECT_EQ(t, a, 12);
    KTEST_EXPECT_EQ(t, b, 345);
    KTEST_EXPECT_EQ(t, sscanf("12345678901234567890", "%19llu", &big), 1);
    KTEST_EXPECT_EQ(t, big, 1234567890123456789ull);
    KTEST_EXPECT_EQ(t, sscanf("-9223372036854775808", "%lld", &neg), 1);
    KTEST_EXPECT_EQ(t, neg, LLONG_MIN);
    // A width of 0 or one that does not fit 16 signed bits ends the scan.
    KTEST_EXPECT_EQ(t, scan_unchecked("12", "%0d", &a), 0);
    KTEST_EXPECT_EQ(t, scan_unchecked("12", "%40000d", &a), 0);
}

static void qualifiers_store_their_width(struct ktest *t)
{
    union {
        u64 all;
        unsigned char c;
        unsigned short h;
        unsigned int i;
        unsigned long l;
        size_t z;
        unsigned long long ll;
    } v;

    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("300", "%hhu", &v.c), 1);
    KTEST_EXPECT_EQ(t, v.all, 0xffffffffffffff00ull | 44);
    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("-2", "%hd", (short *)&v.h), 1);
    KTEST_EXPECT_EQ(t, v.all, 0xfffffffffffffffeull);
    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("70000", "%hu", &v.h), 1);
    KTEST_EXPECT_EQ(t, v.all, 0xffffffffffff0000ull | (70000 & 0xffff));
    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("5", "%u", &v.i), 1);
    KTEST_EXPECT_EQ(t, v.all, 0xffffffff00000005ull);
    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("5", "%lu", &v.l), 1);
    KTEST_EXPECT_EQ(t, v.all, 0xffffffff00000005ull);
    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("5", "%zu", &v.z), 1);
    KTEST_EXPECT_EQ(t, v.all, 0xffffffff00000005ull);
    v.all = ~0ull;
    KTEST_EXPECT_EQ(t, sscanf("5", "%Lu", &v.ll), 1);
    KTEST_EXPECT_EQ(t, v.all, 5ull);
}

static void characters_and_strings(struct ktest *t)
{
    char c[4], s[8], u[8];

    memset(c, 'x', sizeof(c));
    KTEST_EXPECT_EQ(t, sscanf("ab", "%c", c), 1);
    KTEST_EXPECT_MEMEQ(t, c, "axxx", 4);
    // No terminator is added; the copy stops at the end of the input.
    memset(c, 'x', sizeof(c));
    KTEST_EXPECT_EQ(t, sscanf("ab", "%3c", c), 1);
    KTEST_EXPECT_MEMEQ(t, c, "abxx", 4);
    KTEST_EXPECT_EQ(t, sscanf("", "%c", c), 0);
    // %c does not skip white space, %s does.
    KTEST_EXPECT_EQ(t, sscanf(" q", "%c", c), 1);
    KTEST_EXPECT_EQ(t, c[0], ' ');

    KTEST_EXPECT_EQ(t, sscanf("  hello world", "%s %s", s, u), 2);
    KTEST_EXPECT_STREQ(t, s, "hello");
    KTEST_EXPECT_STREQ(t, u, "world");
    KTEST_EXPECT_EQ(t, sscanf("abcdefgh", "%3s%s", s, u), 2);
    KTEST_EXPECT_STREQ(t, s, "abc");
    KTEST_EXPECT_STREQ(t, u, "defgh");
}

static void character_sets(struct ktest *t)
{
    char a[8], b[8];

    memset(a, 0, sizeof(a));
    memset(b, 'x', sizeof(b));
    KTEST_EXPECT_EQ(t, sscanf("abcd:ef", "%3[^:]:%2s", a, b), 1);
    KTEST_EXPECT_STREQ(t, a, "abc");
    KTEST_EXPECT_EQ(t, b[0], 'x');
    KTEST_EXPECT_EQ(t, sscanf("abd:ef", "%7[^:]:%2s", a, b), 2);
    KTEST_EXPECT_STREQ(t, a, "abd");
    KTEST_EXPECT_STREQ(t, b, "ef");
    KTEST_EXPECT_EQ(t, sscanf("cabbage", "%7[abc]", a), 1);
    KTEST_EXPECT_STREQ(t, a, "cabba");
    // No width, an empty or unterminated set, or a first character outside
    // the set: nothing is assigned.
    memset(a, 'x', sizeof(a));
    KTEST_EXPECT_EQ(t, scan_unchecked("abc", "%[abc]", a), 0);
    KTEST_EXPECT_EQ(t, scan_unchecked("abc", "%3[]", a), 0);
    KTEST_EXPECT_EQ(t, scan_unchecked("abc", "%3[abc", a), 0);
    KTEST_EXPECT_EQ(t, sscanf("xyz", "%3[abc]", a), 0);
    KTEST_EXPECT_EQ(t, a[0], 'x');
}

static void suppression_percent_and_counts(struct ktest *t)
{
    int a = UNTOUCHED, n = UNTOUCHED;

    KTEST_EXPECT_EQ(t, sscanf("1 2", "%*d %d", &a), 1);
    KTEST_EXPECT_EQ(t, a, 2);
    // Suppression consumes the input up to white space, whatever it was.
    a = UNTOUCHED;
    KTEST_EXPECT_EQ(t, sscanf("1,2", "%*d%d", &a), 0);
    KTEST_EXPECT_EQ(t, a, UNTOUCHED);
    KTEST_EXPECT_EQ(t, scan_unchecked("ab 5", "%*3[ab] %d", &a), 0);

    KTEST_EXPECT_EQ(t, sscanf("50%", "%d%%", &a), 1);
    KTEST_EXPECT_EQ(t, a, 50);
    KTEST_EXPECT_EQ(t, sscanf("50x", "%d%%%d", &a, &n), 1);

    // %n counts the input consumed and is not counted itself.
    KTEST_EXPECT_EQ(t, sscanf("12 rest", "%d%n", &a, &n), 1);
    KTEST_EXPECT_EQ(t, n, 2);
    n = UNTOUCHED;
    KTEST_EXPECT_EQ(t, sscanf("", "%n", &n), 0);
    KTEST_EXPECT_EQ(t, n, 0);
    // Unknown conversions stop the scan.
    KTEST_EXPECT_EQ(t, scan_unchecked("1 2", "%d %q", &a, &n), 1);
}

static const struct ktest_case vsscanf_cases[] = {
    KTEST_CASE(integers_and_separators),
    KTEST_CASE(bases_and_signs),
    KTEST_CASE(widths_split_numbers),
    KTEST_CASE(qualifiers_store_their_width),
    KTEST_CASE(characters_and_strings),
    KTEST_CASE(character_sets),
    KTEST_CASE(suppression_percent_and_counts),
    {},
};
KTEST_SUITE(vsscanf, vsscanf_cases);
