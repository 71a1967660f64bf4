// The print engine's forms that use the kernel's services: the texts it
// allocates and the conversions it refuses with a one-time warning.  Run in
// the booted kernel, where the allocator and the warning path are.
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#define GUARD 0x5a

// Without a format check, for the formats the checker would refuse.
static int print_unchecked(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int n;

    va_start(args, fmt);
    n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

extern "C" __weak void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
extern "C" __weak void kfree(const void *objp);
extern "C" __weak const char *kstrdup_const(const char *s, gfp_t gfp);
extern "C" __weak void kfree_const(const void *x);

static const char *print_const(const char *fmt, ...)
{
    va_list args;
    const char *s;

    va_start(args, fmt);
    s = kvasprintf_const(0, fmt, args);
    va_end(args);
    return s;
}

static void allocated_texts(struct ktest *t)
{
    if (!__kmalloc_track_caller || !kfree || !kstrdup_const || !kfree_const) {
        ktest_skip(t, "kstrdup_const and kfree_const are not in this image yet");
        return;
    }
    // Exactly the measured length plus the terminator.
    char *s = kasprintf(0, "%s/%u", "kworker", 12u);
    KTEST_ASSERT_TRUE(t, s != nullptr);
    KTEST_EXPECT_STREQ(t, s, "kworker/12");
    kfree(s);

    // Constant texts come back as they are; anything formatted is a copy.
    static const char name[] = "no conversions";
    const char *c = print_const(name);
    KTEST_EXPECT_TRUE(t, c == name);
    kfree_const(c);
    c = print_const("%s", name);
    KTEST_EXPECT_TRUE(t, c == name);
    kfree_const(c);
    KTEST_EXPECT_TRUE(t, print_const("%s", (const char *)nullptr) == nullptr);
    c = print_const("%s!", name);
    KTEST_ASSERT_TRUE(t, c != nullptr);
    KTEST_EXPECT_TRUE(t, c != name);
    KTEST_EXPECT_STREQ(t, c, "no conversions!");
    kfree_const(c);
}

// The one-time warnings go through the kernel services.
static void unsupported_conversions_stop_output(struct ktest *t)
{
    char buf[32];
    int n = 7;

    // %n would write through an argument: the output ends before it.
    KTEST_EXPECT_EQ(t, print_unchecked(buf, sizeof(buf), "%d %n %d", 1, &n, 2), 2);
    KTEST_EXPECT_STREQ(t, buf, "1 ");
    KTEST_EXPECT_EQ(t, n, 7);
    KTEST_EXPECT_EQ(t, print_unchecked(buf, sizeof(buf), "ab%", 1), 2);
    KTEST_EXPECT_STREQ(t, buf, "ab");
    KTEST_EXPECT_EQ(t, print_unchecked(buf, sizeof(buf), "x%LLdy", 1ll), 1);
    KTEST_EXPECT_STREQ(t, buf, "x");
    // A size that went negative in the caller's arithmetic stores nothing.
    memset(buf, GUARD, sizeof(buf));
    KTEST_EXPECT_EQ(t, print_unchecked(buf, (size_t)INT_MAX + 1, "%d", 5), 0);
    KTEST_EXPECT_EQ(t, buf[0], (char)GUARD);
    // Out-of-range widths and precisions are clamped.
    KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%*d", 1 << 24, 1), 8388607);
    KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%*d", -(1 << 24), 1), 8388607);
    KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%.*d", 40000, 1), 32767);
}

static const struct ktest_case vsprintf_services_cases[] = {
    KTEST_CASE(allocated_texts),
    KTEST_CASE(unsupported_conversions_stop_output),
    {},
};
KTEST_SUITE(vsprintf_services, vsprintf_services_cases);
