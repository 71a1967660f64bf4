// The framework's own comparisons: what a suite relies on when it passes.
#include <karvo/ktest.h>

static void integers_compare_by_value(struct ktest *t)
{
    struct ktest inner = {};
    char log[256];
    inner.log = log;
    inner.log_size = sizeof(log);

    // Mixed signedness must not wrap: -1 is not 0xffffffff.
    KTEST_EXPECT_FALSE(t, ktest_detail::eq(-1, 0xffffffffu));
    KTEST_EXPECT_TRUE(t, ktest_detail::cmp(-1, 0u) < 0);
    KTEST_EXPECT_TRUE(t, ktest_detail::cmp(0x80000000u, -1) > 0);
    KTEST_EXPECT_TRUE(t, ktest_detail::eq((u64)1 << 40, (s64)1 << 40));

    // A failing check marks the inner case failed and logs both sides.
    KTEST_EXPECT_EQ(&inner, 2 + 2, 5);
    KTEST_EXPECT_EQ(t, inner.status, (int)KTEST_FAIL);
    KTEST_EXPECT_TRUE(t, inner.log_len > 0);
}

static void log_formats_numbers(struct ktest *t)
{
    struct ktest inner = {};
    char log[128];
    inner.log = log;
    inner.log_size = sizeof(log);
    ktest_log_s64(&inner, -1234567890123ll);
    ktest_log_str(&inner, " ");
    ktest_log_u64(&inner, 18446744073709551615ull);
    ktest_log_str(&inner, " ");
    ktest_log_hex(&inner, 0xdeadbeefull);
    ktest_log_str(&inner, " ");
    ktest_log_hex(&inner, 0);
    KTEST_EXPECT_STREQ(t, log, "-1234567890123 18446744073709551615 0xdeadbeef 0x0");
}

static void full_log_truncates(struct ktest *t)
{
    struct ktest inner = {};
    char log[8];
    inner.log = log;
    inner.log_size = sizeof(log);
    ktest_log_str(&inner, "0123456789");
    KTEST_EXPECT_STREQ(t, log, "0123456");
    KTEST_EXPECT_EQ(t, inner.log_len, 7u);
}

static const struct ktest_case ktest_self_cases[] = {
    KTEST_CASE(integers_compare_by_value),
    KTEST_CASE(log_formats_numbers),
    KTEST_CASE(full_log_truncates),
    {},
};
KTEST_SUITE(ktest_self, ktest_self_cases);
