// String-to-integer conversion: accept/reject tables for every width, the
// radix prefixes, overflow at each boundary, the one trailing newline.
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/thread_info.h>

// A failed conversion must leave the result as it was.
#define UNTOUCHED 0x5a

// One table row: the text, the base handed to the conversion, the error it must return and the
// value it must store; val is read only when err is 0, so failing rows carry 0.
template <typename T> struct conv_case {
    const char *s;
    unsigned int base;
    int err;
    T val;
};

// Runs conv on every row and checks both the returned error and the stored result, which must
// equal val on success and still hold the preset sentinel on failure. F is any callable taking
// (const char *, unsigned int, T *) and returning int, so one runner serves every width. A
// mismatch fails the case, but the loop goes on, so one run reports every bad row.
template <typename T, typename F>
static void run_table(struct ktest *t, const conv_case<T> *cases, size_t n, F conv)
{
    for (size_t i = 0; i < n; i++) {
        const auto &c = cases[i];
        // Preset to UNTOUCHED narrowed to T; 0x5a fits every tested width, even s8, so a
        // conversion that stores anything before failing is seen.
        T res = (T)UNTOUCHED;
        int err = conv(c.s, c.base, &res);
        if (err != c.err || res != (c.err ? (T)UNTOUCHED : c.val)) {
            // Values are logged in hex after a cast to u64, so a negative signed result such as -1
            // shows as 0xffffffffffffffff.
            KTEST_FAIL(t, "conversion mismatch for input:");
            ktest_log_str(t, c.s);
            ktest_log_str(t, "\n base ");
            ktest_log_u64(t, c.base);
            ktest_log_str(t, " err ");
            ktest_log_s64(t, err);
            ktest_log_str(t, " want ");
            ktest_log_s64(t, c.err);
            ktest_log_str(t, " value ");
            ktest_log_hex(t, (u64)res);
            ktest_log_str(t, " want ");
            ktest_log_hex(t, (u64)c.val);
            ktest_log_str(t, "\n");
        }
    }
}

static void kstrtoull_accepts_and_rejects(struct ktest *t)
{
    // The accepted syntax is one optional '+', digits, and at most one trailing newline, with no
    // spaces and no '-'. Each base is tried at 2^64 - 1 and at 2^64: 64 ones in base 2 pass, and
    // 65 give -ERANGE. With base 0 a leading 0 means octal, so "08" is refused. "0x" with no digit
    // after it is refused in base 0 and base 16.
    static const conv_case<unsigned long long> cases[] = {
        { "0", 10, 0, 0 },
        { "42", 10, 0, 42 },
        { "+42", 10, 0, 42 },
        { "42\n", 10, 0, 42 },
        { "42\n\n", 10, -EINVAL, 0 },
        { " 42", 10, -EINVAL, 0 },
        { "42 ", 10, -EINVAL, 0 },
        { "", 10, -EINVAL, 0 },
        { "\n", 10, -EINVAL, 0 },
        { "+", 10, -EINVAL, 0 },
        { "++1", 10, -EINVAL, 0 },
        { "-1", 10, -EINVAL, 0 },
        { "18446744073709551615", 10, 0, 18446744073709551615ull },
        { "18446744073709551616", 10, -ERANGE, 0 },
        { "99999999999999999999", 10, -ERANGE, 0 },
        { "0xffffffffffffffff", 0, 0, ~0ull },
        { "0x10000000000000000", 0, -ERANGE, 0 },
        { "01777777777777777777777", 0, 0, ~0ull },
        { "02000000000000000000000", 0, -ERANGE, 0 },
        { "1111111111111111111111111111111111111111111111111111111111111111", 2, 0, ~0ull },
        { "11111111111111111111111111111111111111111111111111111111111111111", 2, -ERANGE, 0 },
        { "0x1f", 0, 0, 31 },
        { "0X1F", 0, 0, 31 },
        { "017", 0, 0, 15 },
        { "08", 0, -EINVAL, 0 },
        { "0", 0, 0, 0 },
        { "0x", 0, -EINVAL, 0 },
        { "0x", 16, -EINVAL, 0 },
        { "0x1f", 16, 0, 31 },
        { "1f", 16, 0, 31 },
        { "0x1f", 10, -EINVAL, 0 },
        { "z", 36, -EINVAL, 0 },
        { "777", 8, 0, 511 },
        { "778", 8, -EINVAL, 0 },
        { "1010", 2, 0, 10 },
        { "12", 2, -EINVAL, 0 },
        // A digit not below the base ends the number.
        { "19", 9, -EINVAL, 0 },
    };
    run_table(t, cases, ARRAY_SIZE(cases), kstrtoull);
}

static void kstrtoll_handles_signs_and_limits(struct ktest *t)
{
    // Exactly one sign is taken, and the range ends are checked: -2^63 is accepted but 2^63 is
    // not. The minimum is written as -9223372036854775807ll - 1 because 9223372036854775808 has no
    // long long literal to negate. A sign may precede a base prefix: "-0x10" is -16 and "-010" is
    // octal -8.
    static const conv_case<long long> cases[] = {
        { "-0", 10, 0, 0 },
        { "-1", 10, 0, -1 },
        { "+1", 10, 0, 1 },
        { "+-1", 10, -EINVAL, 0 },
        { "-+1", 10, -EINVAL, 0 },
        { "--1", 10, -EINVAL, 0 },
        { "-", 10, -EINVAL, 0 },
        { "9223372036854775807", 10, 0, 9223372036854775807ll },
        { "9223372036854775808", 10, -ERANGE, 0 },
        { "-9223372036854775808", 10, 0, (long long)(-9223372036854775807ll - 1) },
        { "-9223372036854775809", 10, -ERANGE, 0 },
        { "-18446744073709551616", 10, -ERANGE, 0 },
        { "-0x10", 0, 0, -16 },
        { "-010", 0, 0, -8 },
        { "-1\n", 10, 0, -1 },
    };
    run_table(t, cases, ARRAY_SIZE(cases), kstrtoll);
}

// Each width is checked at its limits and one past them. The unsigned long and long rows refuse
// 4294967296 and 2147483648, so they hold only where those types are 32 bits wide.
static void narrow_forms_check_their_range(struct ktest *t)
{
    static const conv_case<unsigned int> u32_cases[] = {
        { "42\n", 10, 0, 42 },
        { "4294967295", 10, 0, 4294967295u },
        { "4294967296", 10, -ERANGE, 0 },
        { "0xffffffff", 0, 0, 0xffffffffu },
        { "-1", 10, -EINVAL, 0 },
    };
    run_table(t, u32_cases, ARRAY_SIZE(u32_cases), kstrtouint);

    static const conv_case<int> s32_cases[] = {
        { "0x1f", 0, 0, 31 },     { "017", 0, 0, 15 },         { "0x", 0, -EINVAL, 0 },
        { "0x", 16, -EINVAL, 0 }, { "2147483647", 10, 0, INT_MAX },
        { "2147483648", 10, -ERANGE, 0 }, { "-2147483648", 10, 0, INT_MIN },
        { "-2147483649", 10, -ERANGE, 0 },
    };
    run_table(t, s32_cases, ARRAY_SIZE(s32_cases), kstrtoint);

    static const conv_case<unsigned long> ul_cases[] = {
        { "4294967295", 10, 0, 4294967295ul },
        { "4294967296", 10, -ERANGE, 0 },
    };
    run_table(t, ul_cases, ARRAY_SIZE(ul_cases), _kstrtoul);

    static const conv_case<long> l_cases[] = {
        { "-2147483648", 10, 0, (long)INT_MIN },
        { "2147483648", 10, -ERANGE, 0 },
    };
    run_table(t, l_cases, ARRAY_SIZE(l_cases), _kstrtol);

    static const conv_case<u16> u16_cases[] = {
        { "65535", 10, 0, 65535 }, { "65536", 10, -ERANGE, 0 }, { "0xffff", 0, 0, 0xffff },
    };
    run_table(t, u16_cases, ARRAY_SIZE(u16_cases), kstrtou16);

    static const conv_case<s16> s16_cases[] = {
        { "-32768", 10, 0, -32768 }, { "32767", 10, 0, 32767 },
        { "32768", 10, -ERANGE, 0 }, { "-32769", 10, -ERANGE, 0 },
    };
    run_table(t, s16_cases, ARRAY_SIZE(s16_cases), kstrtos16);

    static const conv_case<u8> u8_cases[] = {
        { "255", 10, 0, 255 }, { "256", 10, -ERANGE, 0 }, { "+7", 10, 0, 7 },
    };
    run_table(t, u8_cases, ARRAY_SIZE(u8_cases), kstrtou8);

    static const conv_case<s8> s8_cases[] = {
        { "-128", 10, 0, -128 }, { "127", 10, 0, 127 },
        { "128", 10, -ERANGE, 0 }, { "-129", 10, -ERANGE, 0 },
    };
    run_table(t, s8_cases, ARRAY_SIZE(s8_cases), kstrtos8);
}

// Only the first character decides, except after 'o', where the second does: n or N gives true, f
// or F gives false, and anything else, or nothing as in "o", gives -EINVAL. Text after a decided
// prefix is ignored, so "1abc" is true, but a leading space is not skipped.
static void kstrtobool_reads_first_characters(struct ktest *t)
{
    static const struct {
        const char *s;
        int err;
        bool val;
    } cases[] = {
        { "y", 0, true },       { "Y", 0, true },     { "1", 0, true },  { "yes", 0, true },
        { "1abc", 0, true },    { "n", 0, false },    { "N", 0, false }, { "0", 0, false },
        { "on", 0, true },      { "ON", 0, true },    { "oN", 0, true }, { "of", 0, false },
        { "off", 0, false },    { "OF", 0, false },   { "o", -EINVAL, false },
        { "ox", -EINVAL, false }, { "", -EINVAL, false }, { "t", -EINVAL, false },
        { "2", -EINVAL, false }, { " y", -EINVAL, false },
    };
    for (const auto &c : cases) {
        // The sentinel is the opposite of the expected value, so both a wrong stored value and a
        // store on failure show up; error rows have val false, so their sentinel is true.
        bool sentinel = !c.val;
        bool res = sentinel;
        KTEST_EXPECT_EQ(t, kstrtobool(c.s, &res), c.err);
        KTEST_EXPECT_EQ(t, res, c.err ? sentinel : c.val);
    }
    bool res = true;
    KTEST_EXPECT_EQ(t, kstrtobool(nullptr, &res), -EINVAL);
    KTEST_EXPECT_TRUE(t, res);
}

// The simple_ forms report no error: they return what they parsed and set end just past the last
// character consumed. With base 0, "0x" with no hex digit after it keeps only the "0" (end 1),
// while with base 16 the table expects the "0x" consumed (end 2). The unsigned form takes no sign,
// so "+1" gives 0 with end at the start.
static void simple_strto_stops_at_first_non_digit(struct ktest *t)
{
    static const struct {
        const char *s;
        unsigned int base;
        unsigned long long val;
        int end; // offset of endp
    } cases[] = {
        { "12abc", 10, 12, 2 },
        { "0x", 0, 0, 1 },
        { "0x1g", 0, 1, 3 },
        { "0x1f", 16, 31, 4 },
        { "0x", 16, 0, 2 },
        { "abc", 10, 0, 0 },
        { "+1", 10, 0, 0 },
        { " 1", 10, 0, 0 },
        { "0777", 0, 511, 4 },
        { "089", 0, 0, 1 },
        { "ffz", 16, 255, 2 },
        // Overflow wraps silently, and every digit is consumed.
        { "18446744073709551617", 10, 1, 20 },
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        KTEST_EXPECT_EQ(t, simple_strtoull(c.s, &end, c.base), c.val);
        KTEST_EXPECT_EQ(t, end - c.s, c.end);
    }

    char *end;
    // 4294967297 is 2^32 + 1 and wraps to 1, as the 20-digit row above wraps 2^64 + 1 to 1.
    KTEST_EXPECT_EQ(t, simple_strtoul("4294967297", &end, 10), 1ul);
    KTEST_EXPECT_EQ(t, simple_strtol("-12x", &end, 10), -12l);
    KTEST_EXPECT_EQ(t, *end, 'x');
    KTEST_EXPECT_EQ(t, simple_strtoll("-0x10", &end, 0), -16ll);
    KTEST_EXPECT_EQ(t, *end, '\0');
    // Only one minus is taken, so "--1" parses nothing and gives 0.
    KTEST_EXPECT_EQ(t, simple_strtol("--1", &end, 10), 0l);
    KTEST_EXPECT_EQ(t, simple_strtoull("77", nullptr, 8), 63ull);
}

static void parse_integer_reports_count_and_overflow(struct ktest *t)
{
    unsigned long long v;

    // _parse_integer returns the count of digits consumed and stores their value; once the value
    // passes 2^64 - 1 it ors KSTRTOX_OVERFLOW into the count. "184467440737095516150" is ten times
    // the maximum, so only its 21st digit overflows: the result is 21 with the flag, while the
    // maximum itself gives a plain 20.
    KTEST_EXPECT_EQ(t, _parse_integer("123x", 10, &v), 3u);
    KTEST_EXPECT_EQ(t, v, 123ull);
    KTEST_EXPECT_EQ(t, _parse_integer("x", 10, &v), 0u);
    KTEST_EXPECT_EQ(t, v, 0ull);
    // The count keeps growing after the overflow bit is set.
    KTEST_EXPECT_EQ(t, _parse_integer("184467440737095516150", 10, &v), 21u | KSTRTOX_OVERFLOW);
    KTEST_EXPECT_EQ(t, _parse_integer("18446744073709551615", 10, &v), 20u);

    // With base 0 the radix fixup takes "0x" only when a hex digit follows. "0x1f" sets 16 and
    // returns past the prefix, "0xg" sets 8 and returns the text unchanged, and a non-zero first
    // digit sets 10. A caller that already chose 16 has "0X" skipped whatever follows.
    unsigned int base = 0;
    const char *s = "0x1f";
    KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix(s, &base) == s + 2);
    KTEST_EXPECT_EQ(t, base, 16u);
    base = 0;
    s = "0xg";
    KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix(s, &base) == s);
    KTEST_EXPECT_EQ(t, base, 8u);
    base = 0;
    KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix("9", &base) != nullptr);
    KTEST_EXPECT_EQ(t, base, 10u);
    base = 16;
    s = "0Xg";
    KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix(s, &base) == s + 2);
}

static const struct ktest_case kstrtox_cases[] = {
    KTEST_CASE(kstrtoull_accepts_and_rejects),
    KTEST_CASE(kstrtoll_handles_signs_and_limits),
    KTEST_CASE(narrow_forms_check_their_range),
    KTEST_CASE(kstrtobool_reads_first_characters),
    KTEST_CASE(simple_strto_stops_at_first_non_digit),
    KTEST_CASE(parse_integer_reports_count_and_overflow),
    {},
};
KTEST_SUITE(kstrtox, kstrtox_cases);
