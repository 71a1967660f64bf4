// Size texts, escaping by class, unescaping within a budget, quoted copies.
#include <karvo/compiler.h>
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/string_helpers.h>

static void size_texts(struct ktest *t)
{
    struct size_case {
        u64 size, blk;
        enum string_size_units units;
        const char *want;
    };
    static const struct size_case cases[] = {
        { 0, 512, STRING_UNITS_10, "0 B" },
        { 1, 0, STRING_UNITS_2, "0 B" },
        { 512, 1, STRING_UNITS_10, "512 B" },
        { 5, 1, STRING_UNITS_10, "5.00 B" },
        { 1, 1024, STRING_UNITS_2, "1.00 KiB" },
        { 1536, 1, STRING_UNITS_2, "1.50 KiB" },
        { 1023, 1, STRING_UNITS_2, "1023 B" },
        { 1000, 1, STRING_UNITS_10, "1.00 kB" },
        { 10000000, 1, STRING_UNITS_10, "10.0 MB" },
        { 10240000, 1, STRING_UNITS_2, "9.77 MiB" },
        { 4096, 512, STRING_UNITS_2, "2.00 MiB" },
        // The rounding carry is not carried on into the next unit.
        { 999500, 1, STRING_UNITS_10, "1000 kB" },
        { 1048575, 1, STRING_UNITS_2, "1024 KiB" },
        { 1ull << 40, 1, STRING_UNITS_10, "1.10 TB" },
        { 1, 1ull << 40, STRING_UNITS_10, "1.10 TB" },
        { 1ull << 35, 1ull << 35, STRING_UNITS_2, "1.00 ZiB" },
        { 1ull << 60, 1024, STRING_UNITS_2, "1.00 ZiB" },
        { ~0ull, ~0ull, STRING_UNITS_10, "340 UNK" },
    };
    char buf[16];

    for (const auto &c : cases) {
        string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
        KTEST_EXPECT_STREQ(t, buf, c.want);
    }
    // The text is cut to the buffer like any snprintf.
    memset(buf, 'x', sizeof(buf));
    string_get_size(10240000, 1, STRING_UNITS_2, buf, 5);
    KTEST_EXPECT_STREQ(t, buf, "9.77");
    KTEST_EXPECT_EQ(t, buf[5], 'x');
}

static void escape_classes(struct ktest *t)
{
    struct esc_case {
        const char *src;
        size_t len;
        unsigned int flags;
        const char *only;
        const char *want;
    };
    static const struct esc_case cases[] = {
        { "a\t\0", 3, esc_space | esc_null, nullptr, "a\\t\\0" },
        { "\n\r\v\f", 4, esc_space, nullptr, "\\n\\r\\v\\f" },
        { "\\\a\033", 3, esc_special, nullptr, "\\\\\\a\\e" },
        // Octal and hex take any byte, printable or not.
        { "a", 1, esc_any, nullptr, "\\141" },
        { "a\001", 2, esc_any_np, nullptr, "a\\001" },
        { "\xff", 1, esc_hex, nullptr, "\\xff" },
        // The classes are tried in order: space before octal, octal before hex.
        { "\t", 1, esc_space | esc_octal, nullptr, "\\t" },
        { "A", 1, esc_octal | esc_hex, nullptr, "\\101" },
        // A byte no selected class takes passes as it is.
        { "\x7f\t", 2, esc_np | esc_special, nullptr, "\x7f\t" },
        // Latin-1 letters are printable.
        { "\xe9\x01", 2, esc_any_np, nullptr, "\xe9\\001" },
        // Only the listed bytes are escaped; a NUL always is.
        { "a\tb\n", 4, esc_space, "\n", "a\tb\\n" },
        { "x\0y", 3, esc_any, "x", "\\170\\0y" },
        { "", 0, esc_any, nullptr, "" },
    };
    char buf[32];

    for (const auto &c : cases) {
        int n = string_escape_mem(c.src, c.len, buf, sizeof(buf), c.flags, c.only);
        KTEST_EXPECT_EQ(t, n, (int)strlen(c.want));
        KTEST_EXPECT_MEMEQ(t, buf, c.want, strlen(c.want));
        // Measuring needs no buffer.
        KTEST_EXPECT_EQ(t, string_escape_mem(c.src, c.len, nullptr, 0, c.flags, c.only), n);
    }
}

static void escape_into_short_buffer(struct ktest *t)
{
    char buf[8];

    memset(buf, 'x', sizeof(buf));
    KTEST_EXPECT_EQ(t, string_escape_mem("a\t\0", 3, buf, 2, esc_space | esc_null, nullptr), 5);
    KTEST_EXPECT_MEMEQ(t, buf, "a\\xxxxxx", 8);
    // An escape cut in the middle stores its first part only.
    memset(buf, 'x', sizeof(buf));
    KTEST_EXPECT_EQ(t, string_escape_mem("\001\002", 2, buf, 6, esc_octal, nullptr), 8);
    KTEST_EXPECT_MEMEQ(t, buf, "\\001\\0xx", 8);
}

static void unescape_sequences(struct ktest *t)
{
    struct unesc_case {
        const char *src;
        unsigned int flags;
        const char *want;
    };
    static const struct unesc_case cases[] = {
        { "\\101\\x4a\\q", unesc_any, "AJ\\q" },
        { "\\n\\t\\r\\v\\f", unesc_space, "\n\t\r\v\f" },
        { "\\n\\101", unesc_octal, "\\nA" },
        { "\\\"\\\\\\a\\e", unesc_special, "\"\\\a\033" },
        { "\\x41\\x4g\\xg", unesc_hex, "A\004g\\xg" },
        // Octal stops before the value could overflow a byte.
        { "\\0401\\477\\7", unesc_octal, " 1'7\007" },
        // A trailing backslash is kept.
        { "ab\\", unesc_any, "ab\\" },
        { "plain", unesc_any, "plain" },
    };
    char src[32], dst[32];

    for (const auto &c : cases) {
        (void)strscpy(src, c.src, sizeof(src));
        int n = string_unescape(src, dst, sizeof(dst), c.flags);
        KTEST_EXPECT_EQ(t, n, (int)strlen(c.want));
        KTEST_EXPECT_STREQ(t, dst, c.want);
    }
}

static void unescape_within_budget(struct ktest *t)
{
    char src[16], dst[16];

    (void)strscpy(src, "abcdef", sizeof(src));
    KTEST_EXPECT_EQ(t, string_unescape(src, dst, 4, unesc_any), 3);
    KTEST_EXPECT_STREQ(t, dst, "abc");
    // No room for a sequence: the backslash is taken as a character.
    (void)strscpy(src, "a\\n", sizeof(src));
    KTEST_EXPECT_EQ(t, string_unescape(src, dst, 3, unesc_any), 2);
    KTEST_EXPECT_STREQ(t, dst, "a\\");
    KTEST_EXPECT_EQ(t, string_unescape(src, dst, 1, unesc_any), 0);
    KTEST_EXPECT_STREQ(t, dst, "");
    // A size of 0 has no room even for the terminator.
    memset(dst, 'x', sizeof(dst));
    KTEST_EXPECT_EQ(t, string_unescape(src, dst, 0, unesc_any), 0);
    KTEST_EXPECT_EQ(t, dst[0], 'x');
}

static const struct ktest_case string_helpers_cases[] = {
    KTEST_CASE(size_texts),
    KTEST_CASE(escape_classes),
    KTEST_CASE(escape_into_short_buffer),
    KTEST_CASE(unescape_sequences),
    KTEST_CASE(unescape_within_budget),
    {},
};
KTEST_SUITE(string_helpers, string_helpers_cases);
