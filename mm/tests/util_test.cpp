// The string and buffer copies: constants are shared and never freed, the
// bounded copies stop where they must, and user copies fail with the right
// error when the source is not user memory.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <asm/thread_info.h>

#include "alloc_env.h"

static const char rodata_text[] = "a constant";

static void constant_strings_are_shared_and_copies_are_not(struct ktest *t)
{
    alloc_test_boot boot;

    const char *c = kstrdup_const(rodata_text, GFP_KERNEL);
    KTEST_EXPECT_TRUE(t, c == rodata_text);
    kfree_const(c); // must not reach kfree with a read-only address

    char stack_text[] = "on the stack";
    const char *d = kstrdup_const(stack_text, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, d);
    KTEST_EXPECT_TRUE(t, d != stack_text);
    KTEST_EXPECT_STREQ(t, d, "on the stack");
    kfree_const(d);

    KTEST_EXPECT_NULL(t, kstrdup_const(nullptr, GFP_KERNEL));
    KTEST_EXPECT_NULL(t, kstrdup(nullptr, GFP_KERNEL));
    KTEST_EXPECT_NULL(t, kstrndup(nullptr, 4, GFP_KERNEL));
    KTEST_EXPECT_NULL(t, kmemdup_nul(nullptr, 4, GFP_KERNEL));
}

static void bounded_copies_stop_at_their_bound(struct ktest *t)
{
    alloc_test_boot boot;
    static const struct {
        const char *in;
        size_t max;
        const char *out;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"", 5, ""},
    };
    for (const auto &c : cases) {
        char *s = kstrndup(c.in, c.max, GFP_KERNEL);
        KTEST_ASSERT_NOT_NULL(t, s);
        KTEST_EXPECT_STREQ(t, s, c.out);
        kfree(s);
    }

    // kmemdup_nul copies embedded zeros and ends the copy with one more.
    char *m = kmemdup_nul("ab\0cd", 5, GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, m);
    KTEST_EXPECT_MEMEQ(t, m, "ab\0cd\0", 6);
    kfree(m);

    char *k = kstrdup("whole", GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, k);
    KTEST_EXPECT_STREQ(t, k, "whole");
    kfree(k);

    unsigned char bytes[5] = {1, 0, 2, 0, 3};
    unsigned char *b = (unsigned char *)kmemdup(bytes, sizeof(bytes), GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, b);
    KTEST_EXPECT_MEMEQ(t, b, bytes, sizeof(bytes));
    kfree(b);
}

// Kernel memory stands in for user memory while the address limit allows
// kernel addresses; with a user thread's limit the same addresses fault.
static void user_copies_report_faults_and_overlong_strings(struct ktest *t)
{
    alloc_test_boot boot;
    struct thread_info *ti = current_thread_info();
    unsigned long saved = ti->address_limit;
    static char user_text[] = "user text";

    ti->address_limit = 0;
    char *s = strndup_user(user_text, 64);
    KTEST_ASSERT_FALSE(t, IS_ERR(s));
    KTEST_EXPECT_STREQ(t, s, "user text");
    kfree(s);

    // Ten bytes with the terminator: a limit of 10 fits, 9 does not.
    s = strndup_user(user_text, 10);
    KTEST_EXPECT_FALSE(t, IS_ERR(s));
    if (!IS_ERR(s))
        kfree(s);
    KTEST_EXPECT_EQ(t, PTR_ERR(strndup_user(user_text, 9)), -EINVAL);

    char *z = (char *)memdup_user_nul(user_text, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR(z));
    KTEST_EXPECT_EQ(t, z[0], '\0');
    kfree(z);

    char *u = (char *)memdup_user_nul(user_text, 4);
    KTEST_ASSERT_FALSE(t, IS_ERR(u));
    KTEST_EXPECT_STREQ(t, u, "user");
    kfree(u);

    void *m = memdup_user(user_text, 4);
    KTEST_ASSERT_FALSE(t, IS_ERR(m));
    KTEST_EXPECT_MEMEQ(t, m, "user", 4);
    kfree(m);

    ti->address_limit = 0x80000000ul;
    KTEST_EXPECT_EQ(t, PTR_ERR(strndup_user(user_text, 64)), -EFAULT);
    KTEST_EXPECT_EQ(t, PTR_ERR(memdup_user(user_text, 4)), -EFAULT);
    KTEST_EXPECT_EQ(t, PTR_ERR(memdup_user_nul(user_text, 4)), -EFAULT);
    ti->address_limit = saved;
}

static const struct ktest_case util_cases[] = {
    KTEST_CASE(constant_strings_are_shared_and_copies_are_not),
    KTEST_CASE(bounded_copies_stop_at_their_bound),
    KTEST_CASE(user_copies_report_faults_and_overlong_strings),
    {},
};
KTEST_SUITE(mm_util, util_cases);
