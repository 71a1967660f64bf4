#pragma once
// ktest: the kernel's own unit-test framework.
//
// Suites are written once in kernel C++ and run in two places: bare on the
// simulated board, driven case by case from a GoogleTest program on the host
// (tests/host/ktest-runner), and inside the booted kernel, which prints KTAP.
//
//   static void parses_hex(struct ktest *t)
//   {
//       unsigned long v;
//       KTEST_ASSERT_EQ(t, kstrtoul("0x1f", 0, &v), 0);
//       KTEST_EXPECT_EQ(t, v, 31ul);
//   }
//   static const struct ktest_case kstrto_cases[] = { KTEST_CASE(parses_hex), {} };
//   KTEST_SUITE(kstrto, kstrto_cases);
//
// EXPECT records a failure and goes on; ASSERT records it and returns from the
// case function, so ASSERT belongs in the case body, not in helpers returning values.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS

enum ktest_status { KTEST_PASS = 0, KTEST_FAIL = 1, KTEST_SKIP = 2 };

struct ktest {
    const char *name;          // the running case
    int status;                // enum ktest_status
    char *log;                 // failure text of this case, NUL-terminated
    unsigned log_len;
    unsigned log_size;
    void *priv;                // for the suite's init/exit
};

struct ktest_case {
    const char *name;
    void (*run)(struct ktest *t);
};

struct ktest_suite {
    const char *name;
    const struct ktest_case *cases;  // ends with an entry whose run is null
    int (*init)(struct ktest *t);    // before each case; non-zero fails the case
    void (*exit)(struct ktest *t);   // after each case
};

// Runs one case of a suite into `t` (whose log buffer the caller provides).
void ktest_run_case(const struct ktest_suite *suite, const struct ktest_case *c, struct ktest *t);

struct ktest_totals {
    unsigned int passed, failed, skipped;
};

// The in-kernel runner: every linked suite, printed in KTAP on the console,
// then a call to ktest_ktap_finished(totals), where the board harness stops.
void ktest_run_ktap(struct ktest_totals *totals);
void ktest_ktap_finished(const struct ktest_totals *totals);

// The suites linked into this image, in link order.
extern const struct ktest_suite *const __start_ktest_suites[];
extern const struct ktest_suite *const __stop_ktest_suites[];

// Failure reporting.  The log takes plain text and integers; it does not use
// the kernel's print engine, so the engine's own tests can rely on it.
void ktest_fail_at(struct ktest *t, const char *file, int line);
void ktest_log_str(struct ktest *t, const char *s);
void ktest_log_s64(struct ktest *t, s64 v);
void ktest_log_u64(struct ktest *t, u64 v);
void ktest_log_hex(struct ktest *t, u64 v);
void ktest_log_mem(struct ktest *t, const void *p, unsigned len);
void ktest_skip(struct ktest *t, const char *why);

// Whether the image carries a function that a suite can do without: one
// declared weak and left out, or a bare image's stand-in for it
// (scripts/link-bare.py), is absent.
bool ktest_image_has(const void *fn);

int ktest_strcmp(const char *a, const char *b);
int ktest_memcmp(const void *a, const void *b, unsigned len);

__END_DECLS

#define KTEST_CASE(fn) { #fn, fn }
#define KTEST_SUITE_FULL(sname, cases_, init_, exit_)                                   \
    static const struct ktest_suite __ktest_suite_##sname = { #sname, cases_, init_, exit_ }; \
    static const struct ktest_suite *const __ktest_ptr_##sname                         \
        __section(".ktest_suites") __used = &__ktest_suite_##sname
#define KTEST_SUITE(sname, cases_) KTEST_SUITE_FULL(sname, cases_, nullptr, nullptr)

namespace ktest_detail {

template <typename T> static inline void log_value(struct ktest *t, const T &v)
{
    if constexpr (__is_pointer(T)) {
        ktest_log_hex(t, (u64)(uintptr_t)v);
    } else if constexpr (__is_enum(T)) {
        ktest_log_s64(t, (s64)v);
    } else if constexpr (__is_integral(T) && __is_signed(T)) {
        ktest_log_s64(t, (s64)v);
        ktest_log_str(t, " (");
        ktest_log_hex(t, (u64)v);
        ktest_log_str(t, ")");
    } else if constexpr (__is_integral(T)) {
        ktest_log_u64(t, (u64)v);
        ktest_log_str(t, " (");
        ktest_log_hex(t, (u64)v);
        ktest_log_str(t, ")");
    } else {
        ktest_log_str(t, "<value>");
    }
}

static inline void log_value(struct ktest *t, decltype(nullptr)) { ktest_log_str(t, "nullptr"); }

// Compare integers by value, not by the usual conversions: -1 != 0xffffffffu.
template <typename A, typename B> static inline int cmp(const A &a, const B &b)
{
    if constexpr (__is_integral(A) && __is_integral(B)) {
        if constexpr (__is_signed(A) && !__is_signed(B)) {
            if (a < 0)
                return -1;
            return (u64)a < (u64)b ? -1 : (u64)a > (u64)b;
        } else if constexpr (!__is_signed(A) && __is_signed(B)) {
            if (b < 0)
                return 1;
            return (u64)a < (u64)b ? -1 : (u64)a > (u64)b;
        } else {
            return a < b ? -1 : a > b;
        }
    } else {
        return a < b ? -1 : (b < a ? 1 : 0);
    }
}

template <typename A, typename B> static inline bool eq(const A &a, const B &b)
{
    if constexpr (__is_integral(A) && __is_integral(B))
        return cmp(a, b) == 0;
    else
        return a == b;
}

template <typename A, typename B>
static inline bool binary(struct ktest *t, bool ok, const char *file, int line, const char *op,
                          const char *ea, const char *eb, const A &a, const B &b)
{
    if (ok)
        return true;
    ktest_fail_at(t, file, line);
    ktest_log_str(t, "Expected ");
    ktest_log_str(t, ea);
    ktest_log_str(t, op);
    ktest_log_str(t, eb);
    ktest_log_str(t, ", but\n        ");
    ktest_log_str(t, ea);
    ktest_log_str(t, " == ");
    log_value(t, a);
    ktest_log_str(t, "\n        ");
    ktest_log_str(t, eb);
    ktest_log_str(t, " == ");
    log_value(t, b);
    ktest_log_str(t, "\n");
    return false;
}

bool streq(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
           const char *a, const char *b);
bool memeq(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
           const void *a, const void *b, unsigned len);
bool truth(struct ktest *t, bool ok, bool want, const char *file, int line, const char *e);

} // namespace ktest_detail

#define __KT_BIN(t, fail, op, opstr, a, b)                                                    \
    do {                                                                                      \
        const auto &__ka = (a);                                                               \
        const auto &__kb = (b);                                                               \
        if (!ktest_detail::binary(t, (op), __FILE__, __LINE__, opstr, #a, #b, __ka, __kb))    \
            fail;                                                                             \
    } while (0)

#define __KT_EQ(t, fail, a, b) __KT_BIN(t, fail, ktest_detail::eq(__ka, __kb), " == ", a, b)
#define __KT_NE(t, fail, a, b) __KT_BIN(t, fail, !ktest_detail::eq(__ka, __kb), " != ", a, b)
#define __KT_LT(t, fail, a, b) __KT_BIN(t, fail, ktest_detail::cmp(__ka, __kb) < 0, " < ", a, b)
#define __KT_LE(t, fail, a, b) __KT_BIN(t, fail, ktest_detail::cmp(__ka, __kb) <= 0, " <= ", a, b)
#define __KT_GT(t, fail, a, b) __KT_BIN(t, fail, ktest_detail::cmp(__ka, __kb) > 0, " > ", a, b)
#define __KT_GE(t, fail, a, b) __KT_BIN(t, fail, ktest_detail::cmp(__ka, __kb) >= 0, " >= ", a, b)

#define KTEST_EXPECT_EQ(t, a, b) __KT_EQ(t, (void)0, a, b)
#define KTEST_EXPECT_NE(t, a, b) __KT_NE(t, (void)0, a, b)
#define KTEST_EXPECT_LT(t, a, b) __KT_LT(t, (void)0, a, b)
#define KTEST_EXPECT_LE(t, a, b) __KT_LE(t, (void)0, a, b)
#define KTEST_EXPECT_GT(t, a, b) __KT_GT(t, (void)0, a, b)
#define KTEST_EXPECT_GE(t, a, b) __KT_GE(t, (void)0, a, b)
#define KTEST_ASSERT_EQ(t, a, b) __KT_EQ(t, return, a, b)
#define KTEST_ASSERT_NE(t, a, b) __KT_NE(t, return, a, b)
#define KTEST_ASSERT_LT(t, a, b) __KT_LT(t, return, a, b)
#define KTEST_ASSERT_LE(t, a, b) __KT_LE(t, return, a, b)
#define KTEST_ASSERT_GT(t, a, b) __KT_GT(t, return, a, b)
#define KTEST_ASSERT_GE(t, a, b) __KT_GE(t, return, a, b)

#define KTEST_EXPECT_TRUE(t, c) (void)ktest_detail::truth(t, !!(c), true, __FILE__, __LINE__, #c)
#define KTEST_EXPECT_FALSE(t, c) (void)ktest_detail::truth(t, !!(c), false, __FILE__, __LINE__, #c)
#define KTEST_ASSERT_TRUE(t, c) \
    do { if (!ktest_detail::truth(t, !!(c), true, __FILE__, __LINE__, #c)) return; } while (0)
#define KTEST_ASSERT_FALSE(t, c) \
    do { if (!ktest_detail::truth(t, !!(c), false, __FILE__, __LINE__, #c)) return; } while (0)
#define KTEST_EXPECT_NULL(t, p) KTEST_EXPECT_TRUE(t, (p) == nullptr)
#define KTEST_EXPECT_NOT_NULL(t, p) KTEST_EXPECT_TRUE(t, (p) != nullptr)
#define KTEST_ASSERT_NOT_NULL(t, p) KTEST_ASSERT_TRUE(t, (p) != nullptr)

#define KTEST_EXPECT_STREQ(t, a, b) (void)ktest_detail::streq(t, __FILE__, __LINE__, #a, #b, a, b)
#define KTEST_ASSERT_STREQ(t, a, b) \
    do { if (!ktest_detail::streq(t, __FILE__, __LINE__, #a, #b, a, b)) return; } while (0)
#define KTEST_EXPECT_MEMEQ(t, a, b, n) \
    (void)ktest_detail::memeq(t, __FILE__, __LINE__, #a, #b, a, b, n)
#define KTEST_ASSERT_MEMEQ(t, a, b, n) \
    do { if (!ktest_detail::memeq(t, __FILE__, __LINE__, #a, #b, a, b, n)) return; } while (0)

// Free-form failure with a message; `...` is more ktest_log_* calls if wanted.
#define KTEST_FAIL(t, msg)                       \
    do {                                         \
        ktest_fail_at(t, __FILE__, __LINE__);    \
        ktest_log_str(t, msg);                   \
        ktest_log_str(t, "\n");                  \
    } while (0)
