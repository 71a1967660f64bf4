// The library routines that stand on the kernel's own services: copies made
// with the allocator, the user-copy forms of the number parsers, and the
// switches of the log and console.  They run in the booted kernel, where
// those services are.
#include <karvo/debug_locks.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/ktest.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/string_helpers.h>
#include <karvo/uaccess.h>
#include <asm/thread_info.h>

static void quoted_copies(struct ktest *t)
{
    char *q = kstrdup_quotable("a\tb\"c\\d\033", 0);
    KTEST_ASSERT_TRUE(t, q != nullptr);
    KTEST_EXPECT_STREQ(t, q, "a\\x09b\\x22c\\x5cd\\x1b");
    kfree(q);
    KTEST_EXPECT_TRUE(t, kstrdup_quotable(nullptr, 0) == nullptr);
}

static const struct ktest_case string_helpers_services_cases[] = {
    KTEST_CASE(quoted_copies),
    {},
};
KTEST_SUITE(string_helpers_services, string_helpers_services_cases);

static void from_user_forms_read_a_bounded_prefix(struct ktest *t)
{
    // The boot thread's address limit lets kernel buffers in as user memory.
    const struct thread_info *ti = current_thread_info();
    KTEST_ASSERT_EQ(t, ti->address_limit, KERNEL_DS);
    char buf[40];
    unsigned int v = 99;

    // Only the first 34 bytes count for the 32-bit forms.
    memset(buf, ' ', sizeof(buf));
    buf[0] = '7';
    KTEST_EXPECT_EQ(t, kstrtouint_from_user((const char __user *)buf, 40, 10, &v), -EINVAL);
    memset(buf, 0, sizeof(buf));
    memcpy(buf, "42\n", 3);
    KTEST_EXPECT_EQ(t, kstrtouint_from_user((const char __user *)buf, 40, 10, &v), 0);
    KTEST_EXPECT_EQ(t, v, 42u);

    // The count bounds the text even without a NUL.
    memcpy(buf, "12345", 5);
    KTEST_EXPECT_EQ(t, kstrtouint_from_user((const char __user *)buf, 2, 10, &v), 0);
    KTEST_EXPECT_EQ(t, v, 12u);

    // The 8-bit forms read 10 bytes, the boolean one 3.
    memset(buf, 0, sizeof(buf));
    memcpy(buf, "0000000012", 10);
    u8 b8;
    KTEST_EXPECT_EQ(t, kstrtou8_from_user((const char __user *)buf, 10, 10, &b8), 0);
    KTEST_EXPECT_EQ(t, b8, 12);
    memcpy(buf, "00000000123", 11);
    KTEST_EXPECT_EQ(t, kstrtou8_from_user((const char __user *)buf, 11, 10, &b8), 0);
    KTEST_EXPECT_EQ(t, b8, 12);
    bool flag = false;
    memcpy(buf, "onxx", 4);
    KTEST_EXPECT_EQ(t, kstrtobool_from_user((const char __user *)buf, 4, &flag), 0);
    KTEST_EXPECT_TRUE(t, flag);

    long long ll;
    memset(buf, 0, sizeof(buf));
    memcpy(buf, "-9223372036854775808", 20);
    KTEST_EXPECT_EQ(t, kstrtoll_from_user((const char __user *)buf, 40, 10, &ll), 0);
    KTEST_EXPECT_EQ(t, ll, (long long)(-9223372036854775807ll - 1));
}

static const struct ktest_case kstrtox_user_cases[] = {
    KTEST_CASE(from_user_forms_read_a_bounded_prefix),
    {},
};
KTEST_SUITE(kstrtox_user, kstrtox_user_cases);

static void debug_locks_off_once(struct ktest *t)
{
    int saved_level = console_printk[0], saved_on = debug_locks, saved_silent = debug_locks_silent;

    debug_locks = 1;
    debug_locks_silent = 0;
    console_printk[0] = 7;
    KTEST_EXPECT_EQ(t, debug_locks_off(), 1);
    KTEST_EXPECT_EQ(t, debug_locks, 0);
    KTEST_EXPECT_EQ(t, console_printk[0], 15);
    // Only the first caller is told.
    KTEST_EXPECT_EQ(t, debug_locks_off(), 0);

    // Silent: switched off all the same, but nothing to report.
    debug_locks = 1;
    debug_locks_silent = 1;
    console_printk[0] = 7;
    KTEST_EXPECT_EQ(t, debug_locks_off(), 0);
    KTEST_EXPECT_EQ(t, debug_locks, 0);
    KTEST_EXPECT_EQ(t, console_printk[0], 7);

    // A silenced console stays silent.
    debug_locks = 1;
    debug_locks_silent = 0;
    console_printk[0] = 0;
    KTEST_EXPECT_EQ(t, debug_locks_off(), 1);
    KTEST_EXPECT_EQ(t, console_printk[0], 0);

    console_printk[0] = saved_level;
    debug_locks = saved_on;
    debug_locks_silent = saved_silent;
}

static void bust_spinlocks_nests(struct ktest *t)
{
    int before = oops_in_progress;
    bust_spinlocks(1);
    KTEST_EXPECT_EQ(t, oops_in_progress, before + 1);
    bust_spinlocks(1);
    KTEST_EXPECT_EQ(t, oops_in_progress, before + 2);
    bust_spinlocks(0);
    KTEST_EXPECT_EQ(t, oops_in_progress, before + 1);
    bust_spinlocks(0);
    KTEST_EXPECT_EQ(t, oops_in_progress, before);
}

static const struct ktest_case log_switches_cases[] = {
    KTEST_CASE(debug_locks_off_once),
    KTEST_CASE(bust_spinlocks_nests),
    {},
};
KTEST_SUITE(log_switches, log_switches_cases);
