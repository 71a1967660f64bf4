// Command-line option parsing and the token matcher: integer lists with
// ranges that must never overrun their array, memory sizes, option words,
// table patterns and wildcards.
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/parser.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/slab.h>
#include <karvo/string.h>

// The allocator is the memory code's: these cases run once it is linked in.
extern "C" void *__kmalloc(size_t size, gfp_t flags) __weak;
extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp) __weak;

// The __weak declarations let this file link without the allocator. Cases that depend on it call
// this first and return at once when it reports a skip, which requires both __kmalloc and kstrndup
// to be present in the image.
static bool have_allocator(struct ktest *t)
{
    if (ktest_image_has((const void *)__kmalloc) && ktest_image_has((const void *)kstrndup))
        return true;
    ktest_skip(t, "the general allocator is not linked in");
    return false;
}

static void get_option_classifies_what_follows(struct ktest *t)
{
    static const struct {
        const char *s;
        int ret;
        int val;
        int rest; // offset of *str afterwards
    } cases[] = {
        { "12abc", 1, 12, 2 }, { "12", 1, 12, 2 },    { "12,5", 2, 12, 3 }, { "3-5", 3, 3, 1 },
        { "-7,", 2, -7, 3 },   { "0x10", 1, 16, 4 },  { "010,", 2, 8, 4 },  { "", 0, 0, 0 },
        { "abc", 0, 0, 0 },    { "-", 0, 0, 0 },      { "-x", 0, 0, 0 },    { ",1", 0, 0, 0 },
    };
    // The rows show what ret means. 0 means no number. 1 means a number that ends the item. 2
    // means a number followed by a comma, and the comma is consumed. 3 means a number followed by
    // '-', which is not consumed, so "3-5" leaves *str at offset 1.
    for (const auto &c : cases) {
        char *s = (char *)c.s;
        // 4711 is a sentinel: when get_option returns 0, the value must be left untouched.
        int v = 4711;
        KTEST_EXPECT_EQ(t, get_option(&s, &v), c.ret);
        KTEST_EXPECT_EQ(t, v, c.ret ? c.val : 4711);
        KTEST_EXPECT_EQ(t, s - c.s, c.rest);
    }
    // A null string pointer must give 0.
    char *none = nullptr;
    int v;
    KTEST_EXPECT_EQ(t, get_option(&none, &v), 0);
}

static void get_options_expands_ranges_within_bounds(struct ktest *t)
{
    static const struct {
        const char *s;
        int nints;
        int want[8]; // want[0] is the count
        int rest;
    } cases[] = {
        { "1,3-5,7", 10, { 5, 1, 3, 4, 5, 7 }, 7 },
        { "0-100", 4, { 3, 0, 1, 2 }, 2 },
        { "3-5", 4, { 3, 3, 4, 5 }, 3 },
        { "3-5", 3, { 2, 3, 4 }, 2 },
        { "5-5,6", 10, { 2, 5, 6 }, 5 },
        { "5-3,1", 10, { 0 }, 2 },
        { "1,2,3,4,5", 3, { 2, 1, 2 }, 4 },
        { "1,x", 10, { 1, 1 }, 2 },
        { "7", 1, { 0 }, 0 },
        { "-2--1", 10, { 2, -2, -1 }, 5 },
    };
    // ints[0] receives the count and the values go to ints[1] onward, so nints slots hold at most
    // nints - 1 values. "0-100" with 4 slots stores 0, 1 and 2, and end stops at offset 2, the
    // start of "100".
    for (const auto &c : cases) {
        int ints[12];
        // Filling every slot with 0x5a5a lets the check after the call spot any write past nints.
        for (int &x : ints)
            x = 0x5a5a;
        const char *end = get_options(c.s, c.nints, ints);
        KTEST_EXPECT_EQ(t, end - c.s, c.rest);
        KTEST_EXPECT_EQ(t, ints[0], c.want[0]);
        // The bound i < nints keeps the comparison within the slots get_options may write. Rows
        // such as "5-3,1" expect a count of 0: a descending range stores nothing, and end stays at
        // offset 2.
        for (int i = 1; i <= c.want[0] && i < c.nints; i++)
            KTEST_EXPECT_EQ(t, ints[i], c.want[i]);
        // Nothing is written beyond the nints slots.
        for (int i = c.nints > 0 ? c.nints : 1; i < 12; i++)
            KTEST_EXPECT_EQ(t, ints[i], 0x5a5a);
    }
}

static void memparse_applies_binary_suffixes(struct ktest *t)
{
    static const struct {
        const char *s;
        unsigned long long val;
        int rest;
    } cases[] = {
        { "64M", 64ull << 20, 3 },     { "64m", 64ull << 20, 3 },   { "1x", 1, 1 },
        { "4k", 4096, 2 },             { "2G", 2ull << 30, 2 },     { "3T", 3ull << 40, 2 },
        { "1P", 1ull << 50, 2 },       { "2e", 2ull << 60, 2 },     { "0x10K", 16384, 5 },
        { "123", 123, 3 },             { "K", 0, 0 },               { "", 0, 0 },
        { "16MB", 16ull << 20, 3 },
    };
    // The suffixes K, M, G, T, P and E, in either case, scale by 2^10 up to 2^60 and are consumed.
    // Any other letter is left, so "1x" ends at offset 1 and "16MB" stops after the M. "K" with no
    // digits gives 0 with end at the start.
    for (const auto &c : cases) {
        char *end = nullptr;
        KTEST_EXPECT_EQ(t, memparse(c.s, &end), c.val);
        KTEST_EXPECT_EQ(t, end - c.s, c.rest);
    }
    // A null end pointer is accepted and only the value is returned.
    KTEST_EXPECT_EQ(t, memparse("8K", nullptr), 8192ull);
}

static void parse_option_str_matches_whole_items(struct ktest *t)
{
    // Items are the comma-separated words, matched whole: "b" and "bcd" do not match "bc", and
    // "pat" is found after "nopat".
    KTEST_EXPECT_TRUE(t, parse_option_str("a,bc,d", "bc"));
    KTEST_EXPECT_TRUE(t, parse_option_str("a,bc,d", "d"));
    KTEST_EXPECT_TRUE(t, parse_option_str("a,bc,d", "a"));
    KTEST_EXPECT_FALSE(t, parse_option_str("a,bc,d", "b"));
    KTEST_EXPECT_FALSE(t, parse_option_str("a,bc,d", "bcd"));
    KTEST_EXPECT_FALSE(t, parse_option_str("", "a"));
    KTEST_EXPECT_TRUE(t, parse_option_str("nopat,pat", "pat"));
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_pct, Opt_hex, Opt_neg, Opt_three, Opt_flag, Opt_err };

// The nullptr row ends the table. Every case that fits no pattern expects that row's token,
// Opt_err.
static const match_table_t tokens = {
    { Opt_uid, "uid=%u" },
    { Opt_mode, "mode=%o" },
    { Opt_name, "name=%5s" },
    { Opt_pct, "ratio=%d%%" },
    { Opt_hex, "mask=%x" },
    { Opt_neg, "off=%d" },
    { Opt_three, "%u:%u:%s" },
    { Opt_flag, "flag" },
    { Opt_err, nullptr },
};

static void match_token_table(struct ktest *t)
{
    static const struct {
        const char *s;
        int token;
        const char *arg0; // nullptr: no argument checked
        const char *arg1;
    } cases[] = {
        { "uid=0x10", Opt_uid, "0x10", nullptr },
        { "uid=42", Opt_uid, "42", nullptr },
        { "uid=", Opt_err, nullptr, nullptr },
        { "uid=x", Opt_err, nullptr, nullptr },
        { "uid=10abc", Opt_err, nullptr, nullptr },
        { "mode=755", Opt_mode, "755", nullptr },
        { "mode=8", Opt_err, nullptr, nullptr },
        { "name=abcde", Opt_name, "abcde", nullptr },
        { "name=abc", Opt_name, "abc", nullptr },
        { "name=abcdefg", Opt_err, nullptr, nullptr },
        { "ratio=50%", Opt_pct, "50", nullptr },
        { "ratio=50", Opt_err, nullptr, nullptr },
        { "mask=ff", Opt_hex, "ff", nullptr },
        { "off=-3", Opt_neg, "-3", nullptr },
        { "1:2:rest", Opt_three, "1", "2" },
        { "flag", Opt_flag, nullptr, nullptr },
        { "flags", Opt_err, nullptr, nullptr },
        { "fla", Opt_err, nullptr, nullptr },
        { "", Opt_err, nullptr, nullptr },
    };
    // The rows show how patterns match: %u accepts a 0x prefix, %o rejects 8, %5s takes at most
    // five characters, and %% needs a literal percent sign. Trailing text after a conversion or a
    // fixed word, as in "10abc" or "flags", fails the row.
    for (const auto &c : cases) {
        char buf[32];
        (void)strscpy(buf, c.s, sizeof(buf));
        substring_t args[MAX_OPT_ARGS] = {};
        KTEST_EXPECT_EQ(t, match_token(buf, tokens, args), c.token);
        char a[16];
        if (c.arg0) {
            // match_strlcpy returns the argument's full length, which must equal the expected
            // text's length.
            KTEST_EXPECT_EQ(t, match_strlcpy(a, &args[0], sizeof(a)), strlen(c.arg0));
            KTEST_EXPECT_STREQ(t, a, c.arg0);
        }
        if (c.arg1) {
            match_strlcpy(a, &args[1], sizeof(a));
            KTEST_EXPECT_STREQ(t, a, c.arg1);
        }
    }

    // A fourth conversion fails the row.
    static const match_table_t four = { { 1, "%u.%u.%u.%u" }, { 0, nullptr } };
    char digits[] = "1.2.3.4";
    substring_t args[MAX_OPT_ARGS];
    KTEST_EXPECT_EQ(t, match_token(digits, four, args), 0);
}

static void match_strlcpy_bounds(struct ktest *t)
{
    char src[] = "abcdef";
    substring_t arg = { src + 1, src + 5 }; // "bcde"
    char d[8];
    memset(d, 'x', sizeof(d));
    // Size 3 copies "bc" plus a NUL and leaves d[3] alone, yet still returns the full length 4. A
    // return of size or more therefore means the copy was cut.
    KTEST_EXPECT_EQ(t, match_strlcpy(d, &arg, 3), 4u);
    KTEST_EXPECT_STREQ(t, d, "bc");
    KTEST_EXPECT_EQ(t, d[3], 'x');
    KTEST_EXPECT_EQ(t, match_strlcpy(d, &arg, sizeof(d)), 4u);
    KTEST_EXPECT_STREQ(t, d, "bcde");
    d[0] = 'q';
    // Size 0 writes nothing, not even a NUL, and still reports 4.
    KTEST_EXPECT_EQ(t, match_strlcpy(d, &arg, 0), 4u);
    KTEST_EXPECT_EQ(t, d[0], 'q');
}

static void match_wildcard_patterns(struct ktest *t)
{
    static const struct {
        const char *pattern, *str;
        bool match;
    } cases[] = {
        { "a*c?", "abxcd", true }, { "a*c?", "acd", true },  { "a*c?", "ab", false },
        { "*", "", true },         { "*", "anything", true }, { "", "", true },
        { "", "a", false },        { "a", "", false },      { "?", "", false },
        { "a*", "a", true },       { "*a", "ba", true },    { "*a", "ab", false },
        { "a*b*c", "aXbYc", true }, { "a*b*c", "aXbY", false }, { "??", "ab", true },
        { "a?c", "abbc", false },  { "*ab", "aab", true },
    };
    // '*' matches any run of characters, the empty one included, and '?' matches exactly one. For
    // "*ab" on "aab", the star must give back a character it first skipped.
    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, match_wildcard(c.pattern, c.str), c.match);
}

static void match_number_arguments(struct ktest *t)
{
    // Skipped without the allocator. The match_strdup copy at the end is allocated and then freed
    // with kfree.
    if (!have_allocator(t))
        return;
    static const struct {
        const char *arg;
        int (*conv)(substring_t *, int *);
        int err;
        int val;
    } cases[] = {
        { "755", match_octal, 0, 493 },
        { "0x10", match_int, 0, 16 },
        { "010", match_int, 0, 8 },
        { "-12", match_int, 0, -12 },
        { "12abc", match_int, 0, 12 },
        { "ff", match_hex, 0, 255 },
        { "abc", match_int, -EINVAL, 0 },
        { "-", match_int, -EINVAL, 0 },
        { "9", match_octal, -EINVAL, 0 },
    };
    for (const auto &c : cases) {
        char buf[16];
        (void)strscpy(buf, c.arg, sizeof(buf));
        substring_t arg = { buf, buf + strlen(buf) };
        int v = 4711;
        // Each converter returns 0 or a negative errno and leaves v untouched on error. match_int
        // takes the base from the prefix ("0x10" gives 16, "010" gives 8) and stops at trailing
        // text, so "12abc" gives 12.
        KTEST_EXPECT_EQ(t, c.conv(&arg, &v), c.err);
        KTEST_EXPECT_EQ(t, v, c.err ? 4711 : c.val);
    }

    // The argument ends where the substring ends, not at the string's NUL.
    char buf[] = "12345";
    substring_t part = { buf, buf + 2 };
    int v;
    KTEST_EXPECT_EQ(t, match_int(&part, &v), 0);
    KTEST_EXPECT_EQ(t, v, 12);

    static const struct {
        const char *arg;
        int err;
        u64 val;
    } u64_cases[] = {
        { "18446744073709551615", 0, ~0ull },
        { "18446744073709551616", -ERANGE, 0 },
        { "0x10", 0, 16 },
        { "12abc", -EINVAL, 0 },
    };
    for (const auto &c : u64_cases) {
        char b[32];
        (void)strscpy(b, c.arg, sizeof(b));
        substring_t arg = { b, b + strlen(b) };
        u64 r = 99;
        // match_u64 is stricter: one past the 64-bit maximum gives -ERANGE, and trailing text as
        // in "12abc" gives -EINVAL. r keeps its 99 on error.
        KTEST_EXPECT_EQ(t, match_u64(&arg, &r), c.err);
        KTEST_EXPECT_EQ(t, r, c.err ? 99ull : c.val);
    }

    // The copy holds only the two bytes of part followed by a NUL.
    char *dup = match_strdup(&part);
    KTEST_ASSERT_NOT_NULL(t, dup);
    KTEST_EXPECT_STREQ(t, dup, "12");
    kfree(dup);
}

static void argv_split_makes_a_vector(struct ktest *t)
{
    if (!have_allocator(t))
        return;
    int argc = -1;
    // Spaces and tabs separate words and leading blanks are skipped. The vector holds argc words
    // followed by a null entry, and argv_free releases it.
    char **argv = argv_split(GFP_KERNEL, "  ls\t-l", &argc);
    KTEST_ASSERT_NOT_NULL(t, argv);
    KTEST_EXPECT_EQ(t, argc, 2);
    KTEST_EXPECT_STREQ(t, argv[0], "ls");
    KTEST_EXPECT_STREQ(t, argv[1], "-l");
    KTEST_EXPECT_NULL(t, argv[2]);
    argv_free(argv);

    // An all-blank input still yields a vector, which holds only the terminating null.
    argv = argv_split(GFP_KERNEL, " \t ", &argc);
    KTEST_ASSERT_NOT_NULL(t, argv);
    KTEST_EXPECT_EQ(t, argc, 0);
    KTEST_EXPECT_NULL(t, argv[0]);
    argv_free(argv);

    // argc may be nullptr when the count is not wanted.
    argv = argv_split(GFP_KERNEL, "a b c", nullptr);
    KTEST_ASSERT_NOT_NULL(t, argv);
    KTEST_EXPECT_STREQ(t, argv[2], "c");
    argv_free(argv);
}

static const struct ktest_case cmdline_cases[] = {
    KTEST_CASE(get_option_classifies_what_follows),
    KTEST_CASE(get_options_expands_ranges_within_bounds),
    KTEST_CASE(memparse_applies_binary_suffixes),
    KTEST_CASE(parse_option_str_matches_whole_items),
    KTEST_CASE(match_token_table),
    KTEST_CASE(match_strlcpy_bounds),
    KTEST_CASE(match_wildcard_patterns),
    KTEST_CASE(match_number_arguments),
    KTEST_CASE(argv_split_makes_a_vector),
    {},
};
KTEST_SUITE(cmdline, cmdline_cases);
