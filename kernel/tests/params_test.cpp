// parse_args: splitting with quotes, '-' against '_', values and their
// absence, the "--" end, unknown words, and the standard types' set and get.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/moduleparam.h>
#include <karvo/string.h>
#include <bare/thread.h>

namespace {

// Targets written by the parameter table below; each test reads them back after parsing.
int p_int;
bool p_bool;
unsigned int p_uint;
char *p_charp;
char p_str[8];
int p_arr[4];
unsigned int p_arr_num;
unsigned char p_byte;
short p_short;
// Gives the string ops an 8-byte buffer, so at most 7 characters fit with the terminator.
const struct kparam_string p_str_desc = {sizeof(p_str), p_str};
// Up to 4 ints, each parsed by param_ops_int, with the count of stored elements written to
// p_arr_num.
const struct kparam_array p_arr_desc = {4, sizeof(int), &p_arr_num, &param_ops_int, p_arr};

// "late" has level 3 and also writes p_int. parse_args here runs with levels -1 to -1, so only the
// level -1 entries are ever set. "foo_bar" is also matched by "foo-bar".
const struct kernel_param params[] = {
    {"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, {&p_int}},
    {"flag", nullptr, &param_ops_bool, 0644, -1, 0, {&p_bool}},
    {"count", nullptr, &param_ops_uint, 0644, -1, 0, {&p_uint}},
    {"baz", nullptr, &param_ops_charp, 0644, -1, 0, {&p_charp}},
    {"str", nullptr, &param_ops_string, 0644, -1, 0, {(void *)&p_str_desc}},
    {"arr", nullptr, &param_array_ops, 0644, -1, 0, {(void *)&p_arr_desc}},
    {"byte", nullptr, &param_ops_byte, 0644, -1, 0, {&p_byte}},
    {"short", nullptr, &param_ops_short, 0644, -1, 0, {&p_short}},
    {"late", nullptr, &param_ops_int, 0644, 3, 0, {&p_int}},
};

// One unknown word seen by record_unknown. has_val separates a bare word from one with a value.
struct unknown_word {
    char name[32];
    char val[32];
    bool has_val;
};
unknown_word seen[8];
int nseen;

// Keeps the first eight unknown words, but counts all of them. It returns 0 so parsing goes on.
int record_unknown(char *param, char *val, const char *doing, void *arg)
{
    if (nseen < 8) {
        strlcpy(seen[nseen].name, param, sizeof(seen[0].name));
        seen[nseen].has_val = val != nullptr;
        strlcpy(seen[nseen].val, val ? val : "", sizeof(seen[0].val));
    }
    nseen++;
    return 0;
}

// Resets the unknown-word count and parses with levels -1 to -1. parse_args rewrites the line in
// place, so callers pass writable arrays.
char *parse(char *line, int (*unknown)(char *, char *, const char *, void *) = record_unknown)
{
    nseen = 0;
    return parse_args("Test", line, params, ARRAY_SIZE(params), -1, -1, nullptr, unknown);
}

} // namespace

// The kernel's mutex code stands in as no-ops: one thread, nothing to exclude.
extern "C" void mutex_lock(struct mutex *) {}
extern "C" void mutex_unlock(struct mutex *) {}

static void words_quotes_and_dashes(struct ktest *t)
{
    bare_thread th;
    // "foo-bar=1" sets p_int through the dash and underscore match, and the quotes around "baz=a
    // b" are stripped, leaving "a b". qux has no value. x gets "y z" without its quotes, the fully
    // quoted "w=v" splits into w and v, and =lead stays whole.
    char line[] = "  foo-bar=1 \"baz=a b\" qux  x=\"y z\" \"w=v\" =lead  ";
    KTEST_EXPECT_NULL(t, parse(line));
    KTEST_EXPECT_EQ(t, p_int, 1);
    KTEST_EXPECT_STREQ(t, p_charp, "a b");
    // Asserted, so seen[] is not read past the entries that were filled.
    KTEST_ASSERT_EQ(t, nseen, 4);
    KTEST_EXPECT_STREQ(t, seen[0].name, "qux");
    KTEST_EXPECT_FALSE(t, seen[0].has_val);
    KTEST_EXPECT_STREQ(t, seen[1].name, "x");
    KTEST_EXPECT_STREQ(t, seen[1].val, "y z");
    KTEST_EXPECT_STREQ(t, seen[2].name, "w");
    KTEST_EXPECT_STREQ(t, seen[2].val, "v");
    // An '=' first in a word does not split it.
    KTEST_EXPECT_STREQ(t, seen[3].name, "=lead");
    KTEST_EXPECT_FALSE(t, seen[3].has_val);

    // parameq treats '-' and '_' as equal. parameqn compares only 7 characters, so the trailing x
    // in "foo_barx" is ignored.
    KTEST_EXPECT_TRUE(t, parameq("a-b_c", "a_b-c"));
    KTEST_EXPECT_FALSE(t, parameq("abc", "ab"));
    KTEST_EXPECT_TRUE(t, parameqn("foo_barx", "foo-bar", 7));
}

static void double_dash_returns_the_rest(struct ktest *t)
{
    bare_thread th;
    // "--" ends parsing. The rest of the line comes back untouched and is never passed to the
    // unknown hook.
    char line[] = "count=7 -- a=b c";
    char *rest = parse(line);
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(rest));
    KTEST_EXPECT_STREQ(t, rest, "a=b c");
    KTEST_EXPECT_EQ(t, p_uint, 7u);
    KTEST_EXPECT_EQ(t, nseen, 0);

    // A failed word before "--" wins over the rest of the line.
    char bad[] = "count=x -- more";
    rest = parse(bad);
    KTEST_EXPECT_TRUE(t, IS_ERR(rest));
    KTEST_EXPECT_EQ(t, PTR_ERR(rest), -EINVAL);

    // A "--" at the very end returns an empty string, not a null pointer.
    char last[] = "flag --";
    rest = parse(last);
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(rest));
    KTEST_EXPECT_STREQ(t, rest, "");
}

static void values_errors_and_levels(struct ktest *t)
{
    bare_thread th;
    static const struct {
        const char *line;
        long err; // 0: parsed without error
    } cases[] = {
        {"flag", 0},              // a boolean without value is true
        {"foo_bar", -EINVAL},     // an integer needs one
        {"count=-1", -EINVAL},
        {"byte=256", -ERANGE},
        {"short=-32768", 0},
        {"str=1234567", 0},
        {"str=12345678", -ENOSPC}, // does not fit with its terminator
        {"unknown=1", -ENOENT},    // no hook for unknown words
        {"late=5", 0},             // another level: silently skipped
    };
    for (const auto &c : cases) {
        char line[64];
        strlcpy(line, c.line, sizeof(line));
        p_int = 0;
        p_bool = false;
        // No unknown hook is given, so an unknown name fails with -ENOENT.
        char *ret = parse_args("Test", line, params, ARRAY_SIZE(params), -1, -1, nullptr, nullptr);
        // A null return means success and is compared as 0.
        KTEST_EXPECT_EQ(t, ret ? PTR_ERR(ret) : 0l, c.err);
        // Logs the failing line so the case that broke can be identified.
        if ((ret ? PTR_ERR(ret) : 0l) != c.err)
            ktest_log_str(t, c.line);
    }
    KTEST_EXPECT_EQ(t, p_short, (short)-32768);
    KTEST_EXPECT_STREQ(t, p_str, "1234567");
    // p_int is cleared before each case. "late=5" is skipped because level 3 falls outside -1 to
    // -1, so p_int stays 0.
    KTEST_EXPECT_EQ(t, p_int, 0); // "late" was not set
}

static void arrays_take_at_most_their_capacity(struct ktest *t)
{
    bare_thread th;
    char four[] = "arr=1,2,3,4";
    KTEST_EXPECT_NULL(t, parse(four));
    KTEST_EXPECT_EQ(t, p_arr_num, 4u);
    KTEST_EXPECT_EQ(t, p_arr[3], 4);

    // The first four values, 5 to 8, are stored, then the fifth fails with -EINVAL. The count
    // stays at 4.
    char five[] = "arr=5,6,7,8,9";
    char *ret = parse(five);
    KTEST_EXPECT_EQ(t, PTR_ERR(ret), -EINVAL);
    KTEST_EXPECT_EQ(t, p_arr_num, 4u);
    KTEST_EXPECT_EQ(t, p_arr[0], 5);
    KTEST_EXPECT_EQ(t, p_arr[3], 8);

    char buf[64];
    // get writes "5,6,7,8" and returns its length, 7.
    KTEST_EXPECT_EQ(t, param_array_ops.get(buf, &params[5]), 7);
    KTEST_EXPECT_STREQ(t, buf, "5,6,7,8");
}

static void standard_types_print_their_values(struct ktest *t)
{
    char buf[32];
    p_bool = true;
    // bool prints "Y" and invbool prints the opposite, "N"; each returns the one character
    // written.
    KTEST_EXPECT_EQ(t, param_get_bool(buf, &params[1]), 1);
    KTEST_EXPECT_STREQ(t, buf, "Y");
    KTEST_EXPECT_EQ(t, param_get_invbool(buf, &params[1]), 1);
    KTEST_EXPECT_STREQ(t, buf, "N");
    p_int = -42;
    param_get_int(buf, &params[0]);
    KTEST_EXPECT_STREQ(t, buf, "-42");
    p_byte = 200;
    param_get_byte(buf, &params[6]);
    KTEST_EXPECT_STREQ(t, buf, "200");

    // Enable-only: on stays on.
    bool b = true;
    // Enable-only refuses to switch a true value off, returning -EROFS. While the value is false,
    // "n" is accepted and "y" turns it on.
    struct kernel_param kp = {"eo", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, {&b}};
    KTEST_EXPECT_EQ(t, param_set_bool_enable_only("0", &kp), -EROFS);
    KTEST_EXPECT_TRUE(t, b);
    b = false;
    KTEST_EXPECT_EQ(t, param_set_bool_enable_only("n", &kp), 0);
    KTEST_EXPECT_EQ(t, param_set_bool_enable_only("y", &kp), 0);
    KTEST_EXPECT_TRUE(t, b);

    int bint = 5;
    struct kernel_param bkp = {"bi", nullptr, &param_ops_bint, 0644, -1, 0, {&bint}};
    // bint stores "on" as 1 in an int.
    KTEST_EXPECT_EQ(t, param_set_bint("on", &bkp), 0);
    KTEST_EXPECT_EQ(t, bint, 1);
}

static const struct ktest_case params_cases[] = {
    KTEST_CASE(words_quotes_and_dashes),
    KTEST_CASE(double_dash_returns_the_rest),
    KTEST_CASE(values_errors_and_levels),
    KTEST_CASE(arrays_take_at_most_their_capacity),
    KTEST_CASE(standard_types_print_their_values),
    {},
};
KTEST_SUITE(params, params_cases);
