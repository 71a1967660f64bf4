// The framework's own comparisons: what a suite relies on when it passes.
#include <karvo/completion.h>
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


static void passing_checks_pass(struct ktest *t)
{
    static const u8 a[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, b[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    KTEST_EXPECT_STREQ(t, "ab", "ab");
    KTEST_EXPECT_MEMEQ(t, a, b, sizeof(a));
    KTEST_EXPECT_MEMEQ(t, a, "", 0);
    KTEST_EXPECT_EQ(t, t->status, (int)KTEST_PASS);
    KTEST_EXPECT_EQ(t, t->log_len, 0u);
}

static const struct ktest_case ktest_self_cases[] = {
    KTEST_CASE(integers_compare_by_value),
    KTEST_CASE(log_formats_numbers),
    KTEST_CASE(full_log_truncates),
    KTEST_CASE(passing_checks_pass),
    {},
};
KTEST_SUITE(ktest_self, ktest_self_cases);

// ---------------------------------------------------------------------------
// Cases that must fail.  The runners (the bare one on the host and the board
// harness of the in-kernel run) know each by name and pass it only when it is
// reported failed with the log its table gives (tests/ktest_expected.h): a
// harness that lost failures would pass the suites above without this.

// Each ASSERT form returns from its function; the lines after it must not run.
static void assert_eq_returns(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, 1, 2);
    KTEST_FAIL(t, "ran past ASSERT_EQ");
}

static void assert_true_returns(struct ktest *t)
{
    KTEST_ASSERT_TRUE(t, 1 == 2);
    KTEST_FAIL(t, "ran past ASSERT_TRUE");
}

static void assert_streq_returns(struct ktest *t)
{
    KTEST_ASSERT_STREQ(t, "a", "b");
    KTEST_FAIL(t, "ran past ASSERT_STREQ");
}

static void assert_memeq_returns(struct ktest *t)
{
    KTEST_ASSERT_MEMEQ(t, "ab", "ac", 2);
    KTEST_FAIL(t, "ran past ASSERT_MEMEQ");
}

static void assert_not_null_returns(struct ktest *t)
{
    KTEST_ASSERT_NOT_NULL(t, (void *)nullptr);
    KTEST_FAIL(t, "ran past ASSERT_NOT_NULL");
}

static void assert_returns_from_its_case(struct ktest *t)
{
    assert_eq_returns(t);
    assert_true_returns(t);
    assert_streq_returns(t);
    assert_memeq_returns(t);
    assert_not_null_returns(t);
}

static void skip_after_failure_stays_a_failure(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, 3, 4);
    ktest_skip(t, "a skip after the failure");
}

// A null pointer equals no string, not even the empty one.
static void streq_with_null_pointers_fails(struct ktest *t)
{
    KTEST_EXPECT_STREQ(t, (const char *)nullptr, "");
    KTEST_EXPECT_STREQ(t, "", (const char *)nullptr);
    KTEST_EXPECT_STREQ(t, (const char *)nullptr, "x");
}

// The comparison runs to the last byte and no further.
static void memeq_finds_the_last_byte(struct ktest *t)
{
    static const u8 a[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, b[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 0, 10 };
    KTEST_EXPECT_MEMEQ(t, a, b, 8);
    KTEST_EXPECT_MEMEQ(t, a, b, 9);
}

#ifdef KARVO_BARE
// This image leaves the scheduler out: its stand-in ends the case, by name.
static void absent_function_ends_its_case(struct ktest *t)
{
    wait_for_completion(nullptr);
    KTEST_FAIL(t, "ran past the stand-in");
}
#endif

static const struct ktest_case ktest_must_fail_cases[] = {
    KTEST_CASE(assert_returns_from_its_case),
    KTEST_CASE(skip_after_failure_stays_a_failure),
    KTEST_CASE(streq_with_null_pointers_fails),
    KTEST_CASE(memeq_finds_the_last_byte),
#ifdef KARVO_BARE
    KTEST_CASE(absent_function_ends_its_case),
#endif
    {},
};
KTEST_SUITE(ktest_must_fail, ktest_must_fail_cases);

// A suite whose init fails: its case fails without running.
static int failing_init(struct ktest *t)
{
    return -22;
}

static void init_failure_fails_the_case(struct ktest *t)
{
    KTEST_FAIL(t, "the case body ran");
}

static const struct ktest_case ktest_must_fail_init_cases[] = {
    KTEST_CASE(init_failure_fails_the_case),
    {},
};
KTEST_SUITE_FULL(ktest_must_fail_init, ktest_must_fail_init_cases, failing_init, nullptr);
