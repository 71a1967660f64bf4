// The print engine: a table of conversions checked at every buffer size (the
// result always counts the whole text, bytes are stored only below the
// size, the last stored byte is a NUL) and read back by the scanner where
// the text round-trips; the decimal writer against a reference; the %p
// forms that need no other subsystem.  The forms that allocate or warn are
// in kernel/vsprintf_services_test.cpp.
#include <karvo/compiler.h>
#include <karvo/ctype.h>
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/genhd.h>
#include <karvo/ioport.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

// Without a format check, for the formats the checker would refuse.
static int print_unchecked(char *buf, size_t size, const char *fmt, ...)
{
    // The caller's arguments are handed on unchanged, so formats with flags or precision on %p
    // conversions reach the engine as written.
    va_list args;
    int n;

    va_start(args, fmt);
    n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

// Selects the exact C type an argument is passed as. A variadic call must match the type the
// conversion reads, or later arguments shift.
enum arg_kind { A_INT, A_UINT, A_LONG, A_ULONG, A_LL, A_ULL, A_SIZE, A_SSIZE, A_PTRDIFF, A_STR, A_PTR };

struct print_case {
    const char *fmt;
    enum arg_kind kind;
    long long v;       // integer arguments
    // Only A_STR rows read s. The P macro carries its pointer in v, converted through uintptr_t.
    const char *s;     // string and pointer arguments
    const char *want;
    bool scans;        // sscanf(want, fmt) gives v back
};

// Each macro fixes the argument kind. T, S and P rows never take part in the scan-back check.
#define I(f, v, w, sc) { f, A_INT, (long long)(v), nullptr, w, sc }
#define U(f, v, w, sc) { f, A_UINT, (long long)(v), nullptr, w, sc }
#define L(f, v, w, sc) { f, A_LONG, (long long)(v), nullptr, w, sc }
#define UL(f, v, w, sc) { f, A_ULONG, (long long)(v), nullptr, w, sc }
#define LL(f, v, w, sc) { f, A_LL, (long long)(v), nullptr, w, sc }
#define ULL(f, v, w, sc) { f, A_ULL, (long long)(v), nullptr, w, sc }
#define Z(f, v, w, sc) { f, A_SIZE, (long long)(v), nullptr, w, sc }
#define SZ(f, v, w, sc) { f, A_SSIZE, (long long)(v), nullptr, w, sc }
#define T(f, v, w) { f, A_PTRDIFF, (long long)(v), nullptr, w, false }
#define S(f, s, w) { f, A_STR, 0, s, w, false }
#define P(f, p, w) { f, A_PTR, (long long)(uintptr_t)(p), nullptr, w, false }

// Each row gives a format, its argument and the exact expected text. For example, %c prints the
// argument's low byte, so 0x141 prints A, and a null %p fills the default eight columns as "
// (null)".
static const struct print_case print_cases[] = {
    // plain integers
    I("%d", 0, "0", true),
    I("%d", -1, "-1", true),
    I("%d", INT_MIN, "-2147483648", true),
    I("%i", 2147483647, "2147483647", true),
    U("%u", 4294967295u, "4294967295", true),
    U("%o", 8, "10", true),
    U("%x", 0xdeadbeef, "deadbeef", true),
    U("%X", 0xdeadbeef, "DEADBEEF", true),
    // widths, flags and their interplay
    I("%5d", 42, "   42", true),
    I("%-5d|", 42, "42   |", false),
    I("%05d", -42, "-0042", false),
    I("%+d", 5, "+5", false),
    I("%+d", -5, "-5", false),
    I("% d", 5, " 5", false),
    I("% d", 0, " 0", false),
    I("%+ d", 5, "+5", false),
    I("%2d", 100, "100", false),
    I("%-05d", 7, "7    ", false),
    I("%05.3d", 7, "00007", false),
    I("%.3d", 7, "007", false),
    I("%.3d", -7, "-007", false),
    I("%8.3d", -7, "    -007", false),
    I("%.d", 5, "5", false),
    I("%.0d", 0, "0", false),
    U("%#o", 0, "0", false),
    U("%#o", 8, "010", false),
    // The prefix of 0 is the digit itself: it takes no column of its own.
    U("%#5o", 0, "    0", false),
    U("%#-5o|", 0, "0    |", false),
    U("%#05o", 0, "00000", false),
    U("%#5o", 8, "  010", false),
    U("%#x", 0, "0x0", false),
    U("%#X", 255, "0XFF", false),
    U("%#08x", 255, "0x0000ff", false),
    U("%#-8x|", 255, "0xff    |", false),
    U("%#8x", 255, "    0xff", false),
    U("%x", 0, "0", true),
    // the char and short qualifiers truncate, then extend by signedness
    I("%hhd", 255, "-1", true),
    I("%hhu", 261, "5", false),
    I("%hhx", 0x1ff, "ff", true),
    I("%hd", 65535, "-1", true),
    I("%hu", 65537, "1", false),
    I("%hx", 0x12345, "2345", false),
    // long is 32 bits here
    L("%ld", LONG_MIN, "-2147483648", true),
    UL("%lu", 4294967295ul, "4294967295", true),
    UL("%lx", 0x80000000ul, "80000000", true),
    // long long, both spellings
    LL("%lld", LLONG_MIN, "-9223372036854775808", true),
    LL("%lld", -1, "-1", true),
    ULL("%llu", ULLONG_MAX, "18446744073709551615", true),
    ULL("%Lu", 12345678901234ull, "12345678901234", true),
    ULL("%llx", ULLONG_MAX, "ffffffffffffffff", true),
    ULL("%llX", 0x0123456789abcdefull, "123456789ABCDEF", true),
    ULL("%llo", 1ull << 63, "1000000000000000000000", true),
    ULL("%#llo", 1ull << 63, "01000000000000000000000", false),
    ULL("%24llu", 1ull << 32, "              4294967296", true),
    // size and pointer difference
    Z("%zu", 4294967295u, "4294967295", true),
    Z("%Zu", 7, "7", true),
    SZ("%zd", -1, "-1", false),
    Z("%zx", 0xffffffffu, "ffffffff", true),
    T("%tx", -1, "ffffffffffffffff"),
    T("%td", -1, "-1"),
    // characters: the argument's low byte
    I("%c", 'A', "A", false),
    I("%c", 0x141, "A", false),
    I("%3c", 'A', "  A", false),
    I("%-3c|", 'A', "A  |", false),
    // strings
    S("%s", "abc", "abc"),
    S("%5s", "abc", "  abc"),
    S("%-5s|", "abc", "abc  |"),
    S("%.2s", "abc", "ab"),
    S("%5.2s", "abc", "   ab"),
    S("%.0s|", "abc", "|"),
    S("%2s", "abcdef", "abcdef"),
    S("%s", nullptr, "(null)"),
    S("%s", (const char *)100, "(null)"),
    S("%s", (const char *)4095, "(null)"),
    S("[%s]", "", "[]"),
    // the percent sign ignores what comes before it
    I("%5%%d", 3, "%3", false),
    I("%%%d%%", 3, "%3%", false),
    // plain pointers: 8 zero-padded digits unless a width is given
    P("%p", 0x80001000, "80001000"),
    P("%p", 0x1000, "00001000"),
    P("%12p", 0x1000, "        1000"),
    P("%012p", 0x1000, "000000001000"),
    P("%-12p|", 0x1000, "1000        |"),
    P("%#p", 0x80001000, "0x80001000"),
    P("%p", nullptr, "  (null)"),
    P("%-8p|", nullptr, "(null)  |"),
    P("%2p", nullptr, "(null)"),
    // a suffix without a printer, or outside the letters, is skipped
    P("%pZabc|", 0x80001000, "80001000|"),
    P("%pxyz!", 0x80001000, "80001000!"),
    P("%pCn", 0x80001000, "0x80001000"),
    P("%pC", 0xc0ffee, "0x00c0ffee"),
    P("%pN", 0x1234, "0x00001234"),
};

// Converts the stored long long to the row's type before the variadic call. A_LL passes v
// unchanged because it is already long long.
static int print_one(char *buf, size_t size, const struct print_case &c)
{
    switch (c.kind) {
    case A_INT: return snprintf(buf, size, c.fmt, (int)c.v);
    case A_UINT: return snprintf(buf, size, c.fmt, (unsigned int)c.v);
    case A_LONG: return snprintf(buf, size, c.fmt, (long)c.v);
    case A_ULONG: return snprintf(buf, size, c.fmt, (unsigned long)c.v);
    case A_LL: return snprintf(buf, size, c.fmt, c.v);
    case A_ULL: return snprintf(buf, size, c.fmt, (unsigned long long)c.v);
    case A_SIZE: return snprintf(buf, size, c.fmt, (size_t)c.v);
    case A_SSIZE: return snprintf(buf, size, c.fmt, (ssize_t)c.v);
    case A_PTRDIFF: return snprintf(buf, size, c.fmt, (ptrdiff_t)c.v);
    case A_STR: return snprintf(buf, size, c.fmt, c.s);
    case A_PTR: return snprintf(buf, size, c.fmt, (void *)(uintptr_t)c.v);
    }
    // Reached only for a kind outside the enum. -1 never equals a text length, so the row fails.
    return -1;
}

static void log_case(struct ktest *t, const char *what, const struct print_case &c, size_t size)
{
    ktest_log_str(t, what);
    ktest_log_str(t, " for format \"");
    ktest_log_str(t, c.fmt);
    ktest_log_str(t, "\" (want \"");
    ktest_log_str(t, c.want);
    ktest_log_str(t, "\") at size ");
    ktest_log_u64(t, size);
    ktest_log_str(t, "\n");
}

// Fill byte that shows any store at or beyond the given size.
#define GUARD 0x5a

// For every size from 0 to one past the text: the full length comes back,
// what fits is stored with a NUL after it, and nothing beyond size changes.
static bool check_all_sizes(struct ktest *t, const struct print_case &c)
{
    char buf[96];
    size_t len = strlen(c.want);

    // Sizes run from 0 to one past the text, capped at 88 so that at least eight guard bytes
    // follow. For "abc" the sizes are 0 to 4: at size 2 the buffer must read "a", then a NUL, then
    // guard bytes.
    for (size_t size = 0; size <= len + 1 && size <= sizeof(buf) - 8; size++) {
        memset(buf, GUARD, sizeof(buf));
        // At size 0 the buffer is null, so any store by the printer would fault instead of
        // passing.
        int ret = print_one(size ? buf : nullptr, size, c);
        bool ok = ret == (int)len;
        if (size) {
            // Only size - 1 bytes fit before the NUL, and never more than the whole text.
            size_t stored = min(len, size - 1);
            ok = ok && memcmp(buf, c.want, stored) == 0 && buf[stored] == '\0';
        }
        for (size_t i = size; i < sizeof(buf); i++)
            ok = ok && buf[i] == (char)GUARD;
        if (!ok) {
            ktest_fail_at(t, __FILE__, __LINE__);
            log_case(t, "wrong text, length or stray store", c, size);
            buf[sizeof(buf) - 1] = '\0';
            ktest_log_str(t, "    got length ");
            ktest_log_s64(t, ret);
            ktest_log_str(t, "\n");
            // Stops at the first failing size, so each bad row logs once.
            return false;
        }
    }
    return true;
}

static void conversions_at_every_size(struct ktest *t)
{
    for (const auto &c : print_cases)
        check_all_sizes(t, c);
}

// The integers the table prints come back through the scanner.
static void printed_integers_scan_back(struct ktest *t)
{
    for (const auto &c : print_cases) {
        if (!c.scans)
            continue;
        // The zeroed eight-byte union lets a store narrower than the qualifier's width leave the
        // other bytes 0.
        union {
            unsigned long long ull;
            unsigned char b[8];
        } got = {};
        int n = sscanf(c.want, c.fmt, &got.b[0]);
        // The value is stored at the qualifier's width; compare that many bytes.
        unsigned long long want = (unsigned long long)c.v, mask = ~0ull;
        // Skips the percent sign and any width digits to reach the qualifier. For "%24llu" q lands
        // on "llu" and the mask stays full. For "%hhd" the mask is 0xff, and 255 must scan back
        // from "-1" as 0xff.
        const char *q = c.fmt + 1;
        while (isdigit(*q))
            q++;
        if (q[0] == 'h' && q[1] == 'h')
            mask = 0xff;
        else if (q[0] == 'h')
            mask = 0xffff;
        else if (!(q[0] == 'l' && q[1] == 'l') && q[0] != 'L')
            mask = 0xffffffff;
        // The value must match under the mask, and nothing may be stored above it.
        if (n != 1 || (got.ull & mask) != (want & mask) || (got.ull & ~mask) != 0) {
            KTEST_FAIL(t, "scan does not give the printed value back");
            log_case(t, "scan", c, 0);
        }
    }
}

static void truncation_and_return_values(struct ktest *t)
{
    char buf[8];

    memset(buf, GUARD, sizeof(buf));
    // snprintf returns the full length 6 but stores only "abc" and its NUL, leaving buf[4] as
    // guard.
    KTEST_EXPECT_EQ(t, snprintf(buf, 4, "%s", "abcdef"), 6);
    KTEST_EXPECT_STREQ(t, buf, "abc");
    KTEST_EXPECT_EQ(t, buf[4], (char)GUARD);

    memset(buf, GUARD, sizeof(buf));
    // scnprintf returns what it stored, not counting the NUL: 3 here, and 3 when everything fits.
    KTEST_EXPECT_EQ(t, scnprintf(buf, 4, "%s", "abcdef"), 3);
    KTEST_EXPECT_STREQ(t, buf, "abc");
    KTEST_EXPECT_EQ(t, scnprintf(buf, 8, "%s", "abc"), 3);

    memset(buf, GUARD, sizeof(buf));
    // At size 0 nothing is stored. snprintf still returns the full length, while scnprintf returns
    // 0.
    KTEST_EXPECT_EQ(t, snprintf(buf, 0, "%s", "abcdef"), 6);
    KTEST_EXPECT_EQ(t, scnprintf(buf, 0, "%s", "abcdef"), 0);
    KTEST_EXPECT_EQ(t, buf[0], (char)GUARD);
    // A null buffer with size 0 measures the text: "12-345" is 6.
    KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%d-%d", 12, 345), 6);

    // A right-justified string cut by the end keeps its leading blanks.
    memset(buf, GUARD, sizeof(buf));
    // "%10s" gives seven blanks before "abc". At size 5 only four blanks are stored, yet the count
    // is 10.
    KTEST_EXPECT_EQ(t, snprintf(buf, 5, "%10s", "abc"), 10);
    KTEST_EXPECT_STREQ(t, buf, "    ");
    memset(buf, GUARD, sizeof(buf));
    KTEST_EXPECT_EQ(t, snprintf(buf, 8, "%6s", "abc"), 6);
    KTEST_EXPECT_STREQ(t, buf, "   abc");

    // The unbounded forms.
    KTEST_EXPECT_EQ(t, sprintf(buf, "%03d|", 5), 4);
    KTEST_EXPECT_STREQ(t, buf, "005|");
}

static void star_width_and_precision(struct ktest *t)
{
    char buf[32];

    // A negative star width means left-justify at its absolute value, so -4 pads "3" on the right
    // to four columns.
    KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%*d|", -4, 3), 5);
    KTEST_EXPECT_STREQ(t, buf, "3   |");
    snprintf(buf, sizeof(buf), "%*d|", 4, 3);
    KTEST_EXPECT_STREQ(t, buf, "   3|");
    snprintf(buf, sizeof(buf), "%-*d|", 4, 3);
    KTEST_EXPECT_STREQ(t, buf, "3   |");
    snprintf(buf, sizeof(buf), "%.*d", 3, 7);
    KTEST_EXPECT_STREQ(t, buf, "007");
    // A negative precision counts as 0, which still prints a zero value.
    snprintf(buf, sizeof(buf), "%.*d|%.*d", -1, 7, -5, 0);
    KTEST_EXPECT_STREQ(t, buf, "7|0");
    // Width 6 and precision 2: two characters of the string, padded by four blanks.
    snprintf(buf, sizeof(buf), "%*.*s|", 6, 2, "abcdef");
    KTEST_EXPECT_STREQ(t, buf, "    ab|");
    snprintf(buf, sizeof(buf), "%*c|%-*c|", 3, 'x', 3, 'y');
    KTEST_EXPECT_STREQ(t, buf, "  x|y  |");
    // 64-bit arguments after 32-bit ones keep their register-pair alignment.
    snprintf(buf, sizeof(buf), "%d %llx %d", 1, 0x1122334455667788ull, 2);
    KTEST_EXPECT_STREQ(t, buf, "1 1122334455667788 2");
}

// Reference digits by repeated subtraction of powers of ten.
static int reference_decimal(char *out, unsigned long long v)
{
    // Powers from 10^19, the largest that fits in 64 bits, down to 1.
    static const unsigned long long pow10[] = {
        10000000000000000000ull, 1000000000000000000ull, 100000000000000000ull,
        10000000000000000ull, 1000000000000000ull, 100000000000000ull, 10000000000000ull,
        1000000000000ull, 100000000000ull, 10000000000ull, 1000000000ull, 100000000ull,
        10000000ull, 1000000ull, 100000ull, 10000ull, 1000ull, 100ull, 10ull, 1ull,
    };
    int n = 0;
    for (unsigned long long p : pow10) {
        char d = '0';
        // Each digit is counted by subtracting its power until v falls below it.
        while (v >= p) {
            v -= p;
            d++;
        }
        // Leading zeros are skipped, but the units digit is always written. So 0 prints "0", and
        // 105 gives '1', then '0' because n is nonzero, then '5'.
        if (d != '0' || n || p == 1)
            out[n++] = d;
    }
    out[n] = '\0';
    return n;
}

static bool check_decimal(struct ktest *t, unsigned long long v)
{
    char want[24], got[24], raw[24];
    int n = reference_decimal(want, v);

    snprintf(got, sizeof(got), "%llu", v);
    // num_to_str writes no terminator, so one is added at m. A result of m <= 0 leaves an empty
    // string that fails the comparison.
    int m = num_to_str(raw, sizeof(raw), v);
    raw[m > 0 ? m : 0] = '\0';
    // Both the printf path and num_to_str must match the reference, and num_to_str's count must
    // equal the reference length.
    if (ktest_strcmp(got, want) || ktest_strcmp(raw, want) || m != n) {
        KTEST_FAIL(t, "decimal digits differ from the reference");
        ktest_log_str(t, want);
        ktest_log_str(t, " printed as ");
        ktest_log_str(t, got);
        ktest_log_str(t, " and ");
        ktest_log_str(t, raw);
        ktest_log_str(t, "\n");
        return false;
    }
    return true;
}

// Every length and both sides of each limb and reciprocal boundary, then a
// pseudo-random walk over all magnitudes.
static void decimal_writer_matches_reference(struct ktest *t)
{
    unsigned long long p = 1;
    // p runs over 10^0 to 10^19. Each power is checked with its close neighbours, crossing every
    // digit-count boundary.
    for (int i = 0; i < 20; i++, p *= 10) {
        static const unsigned long long near[] = { 0, 1, 2 };
        for (unsigned long long d : near) {
            if (!check_decimal(t, p - d) || !check_decimal(t, p + d))
                return;
            // 10p - 1 - d is near the largest number with one more digit than p has zeros. For p =
            // 100 and d = 0 it is 999.
            if (!check_decimal(t, p * 9 + p - 1 - d))
                return;
        }
    }
    for (int b = 0; b < 64; b++) {
        unsigned long long v = 1ull << b;
        // Both sides of every power of two, from 0 and 1 up to 2^63 + 1.
        if (!check_decimal(t, v - 1) || !check_decimal(t, v) || !check_decimal(t, v + 1))
            return;
    }
    check_decimal(t, ULLONG_MAX);
    check_decimal(t, ULLONG_MAX - 1);

    unsigned long long x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; i++) {
        // A linear congruential step. Shifting right by i % 64 spreads the values over every bit
        // length, from 64 bits down to 1.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        if (!check_decimal(t, x >> (i % 64)))
            return;
    }
}

static void num_to_str_fits_or_writes_nothing(struct ktest *t)
{
    char buf[8];

    memset(buf, GUARD, sizeof(buf));
    // 12345 needs five bytes, so at size 4 nothing is written and 0 comes back.
    KTEST_EXPECT_EQ(t, num_to_str(buf, 4, 12345), 0);
    KTEST_EXPECT_EQ(t, buf[0], (char)GUARD);
    KTEST_EXPECT_EQ(t, num_to_str(buf, 5, 12345), 5);
    KTEST_EXPECT_MEMEQ(t, buf, "12345", 5);
    // No terminator is written.
    KTEST_EXPECT_EQ(t, buf[5], (char)GUARD);
    // Zero is the single digit '0', which fits in one byte.
    KTEST_EXPECT_EQ(t, num_to_str(buf, 1, 0), 1);
    KTEST_EXPECT_EQ(t, buf[0], '0');
    memset(buf, GUARD, sizeof(buf));
    KTEST_EXPECT_EQ(t, num_to_str(buf, 0, 7), 0);
    KTEST_EXPECT_EQ(t, buf[0], (char)GUARD);
}

static void restricted_pointer_by_setting(struct ktest *t)
{
    char buf[32];
    int saved = kptr_restrict;

    // At 0, %pK prints like %p, except that null shows as eight zeros rather than "(null)".
    kptr_restrict = 0;
    snprintf(buf, sizeof(buf), "%pK|%pK", (void *)0x80001000, nullptr);
    KTEST_EXPECT_STREQ(t, buf, "80001000|00000000");
    // At 2 the value printed is 0. It is not zero-padded to eight digits when a width is given:
    // %12pK gives eleven blanks and "0".
    kptr_restrict = 2;
    snprintf(buf, sizeof(buf), "%pK|%12pK|", (void *)0x80001000, (void *)0x80001000);
    KTEST_EXPECT_STREQ(t, buf, "00000000|           0|");
    // The setting is global, so it is restored for the cases that run after this one.
    kptr_restrict = saved;
}

static void hex_strings(struct ktest *t)
{
    static const u8 bytes[] = { 0x01, 0x02, 0xab };
    u8 big[100];
    char buf[320];

    // The star gives the byte count. The default separator is a blank, and C, D and N select a
    // colon, a hyphen or none. Without a star one byte is printed.
    snprintf(buf, sizeof(buf), "%*ph|%*phC|%*phD|%*phN|%ph", 3, bytes, 3, bytes, 3, bytes, 3,
             bytes, bytes);
    KTEST_EXPECT_STREQ(t, buf, "01 02 ab|01:02:ab|01-02-ab|0102ab|01");
    // The count is not padding: a width of 0 prints nothing.
    snprintf(buf, sizeof(buf), "[%*ph]", 0, bytes);
    KTEST_EXPECT_STREQ(t, buf, "[]");
    // At most 64 bytes.
    for (unsigned i = 0; i < sizeof(big); i++)
        big[i] = (u8)i;
    // 100 bytes are capped at 64, which gives 64 pairs and 63 blanks, 191 characters. The last
    // pair is byte 63, "3f".
    KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%*ph", 100, big), 64 * 3 - 1);
    KTEST_EXPECT_STREQ(t, buf + 64 * 3 - 3, "3f");
}

static void bitmap_hex_chunks(struct ktest *t)
{
    unsigned long map[2] = {};
    char buf[64];

    map[0] = 1ul << 0;
    map[1] = 1ul << (35 - 32);
    // The width counts bits. With 40 bits the high 32-bit chunk holds only bits 32 to 39, so bit
    // 35 prints as two digits, "08".
    snprintf(buf, sizeof(buf), "%*pb", 40, map);
    KTEST_EXPECT_STREQ(t, buf, "08,00000001");
    snprintf(buf, sizeof(buf), "[%*pb][%pb]", 0, map, map);
    KTEST_EXPECT_STREQ(t, buf, "[][]");

    map[0] = 0xffffffff;
    map[1] = 0xffffffff;
    // A partial top chunk prints only its own digits: 33 bits leave one bit, shown as "1", and 3
    // bits show as "7".
    snprintf(buf, sizeof(buf), "%*pb|%*pb|%*pb", 64, map, 33, map, 3, map);
    KTEST_EXPECT_STREQ(t, buf, "ffffffff,ffffffff|1,ffffffff|7");
}

// The runs are found with the bit searches of the library.
extern "C" __weak unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                              unsigned long offset);

static void bitmap_range_lists(struct ktest *t)
{
    unsigned long map[2] = {};
    char buf[64];

    // An unresolved weak reference is null, so the test skips rather than calling through it.
    if (!find_next_bit) {
        ktest_skip(t, "bit searches not linked");
        return;
    }
    map[0] = 0x00000d0f; // 0-3, 8, 10-11
    map[1] = 0x80000001; // 32, 63
    // The width limits the bits listed. At 12 the list stops at 11, and at 63 bit 63 is left out.
    snprintf(buf, sizeof(buf), "%*pbl|%*pbl|%*pbl", 12, map, 64, map, 63, map);
    KTEST_EXPECT_STREQ(t, buf, "0-3,8,10-11|0-3,8,10-11,32,63|0-3,8,10-11,32");
    snprintf(buf, sizeof(buf), "[%*pbl]", 0, map);
    KTEST_EXPECT_STREQ(t, buf, "[]");

    map[0] = map[1] = 0;
    // An empty map prints nothing between the brackets.
    snprintf(buf, sizeof(buf), "[%*pbl]", 64, map);
    KTEST_EXPECT_STREQ(t, buf, "[]");
    map[0] = ~0ul;
    map[1] = ~0ul;
    // A full 64-bit map is one run, "0-63". One bit gives just "0".
    snprintf(buf, sizeof(buf), "%*pbl|%*pbl", 64, map, 1, map);
    KTEST_EXPECT_STREQ(t, buf, "0-63|0");
}

static void resources(struct ktest *t)
{
    struct res_case {
        resource_size_t start, end;
        unsigned long flags;
        const char *fmt;
        const char *want;
    };
    // The expected texts show the rules. Mem prints eight hex digits and io four. Bus prints two.
    // An unset start prints the size, end - start + 1, which is 0x1000 here. %pr adds the raw
    // flags.
    static const struct res_case cases[] = {
        { 0x10000000, 0x1000ffff, IORESOURCE_MEM, "%pR", "[mem 0x10000000-0x1000ffff]" },
        { 12, 12, IORESOURCE_IRQ, "%pR", "[irq 12]" },
        { 3, 3, IORESOURCE_DMA, "%pR", "[dma 3]" },
        { 0, 0xff, IORESOURCE_BUS, "%pR", "[bus 00-ff]" },
        { 0x170, 0x177, IORESOURCE_IO, "%pr", "[io  0x0170-0x0177 flags 0x100]" },
        { 0x170, 0x177, IORESOURCE_IO, "%pR", "[io  0x0170-0x0177]" },
        { 0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET, "%pR", "[mem size 0x00001000]" },
        { 0x40000000, 0x4fffffff,
          IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
              IORESOURCE_DISABLED,
          "%pR", "[mem 0x40000000-0x4fffffff 64bit pref window disabled]" },
        // No type: the raw form is forced.
        { 0, 0, 0, "%pR", "[??? 0x00000000 flags 0x0]" },
        { 0x80, 0x80, IORESOURCE_BUSY, "%pR", "[??? 0x00000080 flags 0x80000000]" },
        // The conversion's width applies to the whole text.
        { 12, 12, IORESOURCE_IRQ, "%10pR|", "  [irq 12]|" },
        { 12, 12, IORESOURCE_IRQ, "%-10pR|", "[irq 12]  |" },
    };
    char buf[80];

    for (const auto &c : cases) {
        // Zeroed, so only start, end and flags affect the text.
        struct resource r = {};
        r.start = c.start;
        r.end = c.end;
        r.flags = c.flags;
        snprintf(buf, sizeof(buf), c.fmt, &r);
        KTEST_EXPECT_STREQ(t, buf, c.want);
    }
}

static void escaped_strings(struct ktest *t)
{
    // The escaped bytes are 'a', tab, 'b', 001 and a backslash: five before the NUL.
    static const char bytes[] = "a\tb\001\\";
    char buf[64];

    // No letter: anything that is not printable.
    snprintf(buf, sizeof(buf), "%*pE", 5, bytes);
    // The tab takes its letter escape and 001 its octal form. The backslash is printable and
    // passes through unchanged.
    KTEST_EXPECT_STREQ(t, buf, "a\\tb\\001\\");
    snprintf(buf, sizeof(buf), "%*pEs|%*pEh|%*pEhp", 2, bytes, 2, bytes, 4, bytes);
    // s escapes only the special tab. h turns every byte into hex, so 'a' becomes \x61. With hp,
    // printable bytes stay and the rest become hex.
    KTEST_EXPECT_STREQ(t, buf, "a\\t|\\x61\\x09|a\\x09b\\x01");
    snprintf(buf, sizeof(buf), "%*pEn|%*pEc", 1, "\0", 1, "\\");
    // n escapes only the NUL, as \0, and c escapes only the backslash, as a double backslash.
    KTEST_EXPECT_STREQ(t, buf, "\\0|\\\\");
    // A width of 0 is nothing; no width is one byte.
    snprintf(buf, sizeof(buf), "[%*pE][%pEa]", 0, bytes, bytes);
    KTEST_EXPECT_STREQ(t, buf, "[][\\141]");
    // The zero-size allocation marker is not read; NULL takes a pointer's width.
    snprintf(buf, sizeof(buf), "%pE|%pE", (void *)16, nullptr);
    KTEST_EXPECT_STREQ(t, buf, "(null)|  (null)");
    // The escaped length counts even where it does not fit.
    KTEST_EXPECT_EQ(t, snprintf(buf, 3, "%*pE", 5, bytes), 9);
    KTEST_EXPECT_STREQ(t, buf, "a\\");
}

static void uuids(struct ktest *t)
{
    u8 id[16];
    char buf[48];

    // Each byte is i times 0x11, plus 0x0a at odd positions.
    for (int i = 0; i < 16; i++)
        id[i] = (u8)(i * 0x11 + 0x0a * (i & 1));
    // bytes 00 1b 22 3d 44 5f 66 81 88 a3 aa c5 cc e7 ee 09
    snprintf(buf, sizeof(buf), "%pU", id);
    KTEST_EXPECT_STREQ(t, buf, "001b223d-445f-6681-88a3-aac5cce7ee09");
    snprintf(buf, sizeof(buf), "%pUb", id);
    KTEST_EXPECT_STREQ(t, buf, "001b223d-445f-6681-88a3-aac5cce7ee09");
    snprintf(buf, sizeof(buf), "%pUB", id);
    KTEST_EXPECT_STREQ(t, buf, "001B223D-445F-6681-88A3-AAC5CCE7EE09");
    // The l forms reverse the bytes of the first three fields (4, 2 and 2 bytes) and leave the
    // last eight bytes as they are.
    snprintf(buf, sizeof(buf), "%pUl", id);
    KTEST_EXPECT_STREQ(t, buf, "3d221b00-5f44-8166-88a3-aac5cce7ee09");
    snprintf(buf, sizeof(buf), "%pUL", id);
    KTEST_EXPECT_STREQ(t, buf, "3D221B00-5F44-8166-88A3-AAC5CCE7EE09");
}

static int nested(char *buf, size_t size, const char *prefix, const char *fmt, ...)
{
    struct nested_format nf;
    va_list args;
    int n;

    va_start(args, fmt);
    // The format and a pointer to the caller's va_list travel through %pV into the outer print.
    nf.fmt = fmt;
    nf.va = &args;
    n = snprintf(buf, size, "%s: %pV!", prefix, &nf);
    // va_end comes after snprintf, because %pV reads the arguments through the pointer while the
    // outer text is printed.
    va_end(args);
    return n;
}

static void nested_formats(struct ktest *t)
{
    char buf[32];

    // "eth0: " is 6 characters, "link up at 100" is 14 and "!" is 1, 21 in all.
    KTEST_EXPECT_EQ(t, nested(buf, sizeof(buf), "eth0", "link %s at %d", "up", 100), 21);
    KTEST_EXPECT_STREQ(t, buf, "eth0: link up at 100!");
    // Cut inside the nested text: what fits is stored, the count is whole.
    memset(buf, GUARD, sizeof(buf));
    // At size 10, nine characters and the NUL are stored. buf[10] keeps its guard, and the count
    // stays 21.
    KTEST_EXPECT_EQ(t, nested(buf, 10, "eth0", "link %s at %d", "up", 100), 21);
    KTEST_EXPECT_STREQ(t, buf, "eth0: lin");
    KTEST_EXPECT_EQ(t, buf[10], (char)GUARD);
    // Already at the end before the nested part.
    KTEST_EXPECT_EQ(t, nested(buf, 4, "eth0", "%d", 12345), 12);
    KTEST_EXPECT_STREQ(t, buf, "eth");
}

static void special_hex_values(struct ktest *t)
{
    u64 features = 0x123;
    phys_addr_t phys = 0x1000;
    dma_addr_t dma = 0xfffff000;
    char buf[64];

    snprintf(buf, sizeof(buf), "%pNF|%pa|%pap|%pad", &features, &phys, &phys, &dma);
    // The feature word prints sixteen digits. The physical and DMA addresses print eight digits
    // each here.
    KTEST_EXPECT_STREQ(t, buf, "0x0000000000000123|0x00001000|0x00001000|0xfffff000");
}

static void dentry_and_file_names(struct ktest *t)
{
    struct dentry root = {}, a = {}, b = {}, c = {};
    struct file f = {};
    char buf[64];

    // A dentry that is its own parent ends the walk upward.
    root.d_parent = &root;
    root.d_name.name = (const unsigned char *)"/";
    a.d_parent = &root;
    a.d_name.name = (const unsigned char *)"usr";
    b.d_parent = &a;
    b.d_name.name = (const unsigned char *)"lib";
    c.d_parent = &b;
    c.d_name.name = (const unsigned char *)"libc.so";
    f.f_path.dentry = &c;

    // The number after d is how many components to print, counting from the last. For c, four
    // components reach the root and give a leading "/". For a, the walk stops at the root after
    // "/usr".
    snprintf(buf, sizeof(buf), "%pd|%pd2|%pd3|%pd4|%pd4", &c, &c, &c, &c, &a);
    KTEST_EXPECT_STREQ(t, buf, "libc.so|lib/libc.so|usr/lib/libc.so|/usr/lib/libc.so|/usr");
    snprintf(buf, sizeof(buf), "%pd|%pd2", &root, &root);
    // The root prints "/" alone even when two components are asked for.
    KTEST_EXPECT_STREQ(t, buf, "/|/");
    snprintf(buf, sizeof(buf), "%pD|%pD2", &f, &f);
    KTEST_EXPECT_STREQ(t, buf, "libc.so|lib/libc.so");
    // Precision cuts the path as a whole, the width pads it.
    print_unchecked(buf, sizeof(buf), "%.6pd4|%8pd2|%-8pd|", &c, &a, &b);
    KTEST_EXPECT_STREQ(t, buf, "/usr/l|    /usr|lib     |");
}

static void block_device_names(struct ktest *t)
{
    struct gendisk sda = {}, mmc = {};
    struct hd_struct whole = {}, part = {};
    struct block_device bd = {};
    char buf[64];

    (void)strscpy(sda.disk_name, "sda", sizeof(sda.disk_name));
    (void)strscpy(mmc.disk_name, "mmcblk0", sizeof(mmc.disk_name));
    part.partno = 2;

    bd.bd_disk = &sda;
    bd.bd_part = &whole;
    // Each print appends at n, the running count. A part with partno 0 prints the bare disk name.
    int n = snprintf(buf, sizeof(buf), "%pg|", &bd);
    bd.bd_part = &part;
    n += snprintf(buf + n, sizeof(buf) - n, "%pg|", &bd);
    bd.bd_disk = &mmc;
    // The disk name ends in a digit, so "p" comes before the partition number: mmcblk0p2. For sda
    // the number follows directly, as sda2.
    snprintf(buf + n, sizeof(buf) - n, "%pg", &bd);
    KTEST_EXPECT_STREQ(t, buf, "sda|sda2|mmcblk0p2");
}

// The empty entry ends the case list.
static const struct ktest_case vsprintf_cases[] = {
    KTEST_CASE(conversions_at_every_size),
    KTEST_CASE(printed_integers_scan_back),
    KTEST_CASE(truncation_and_return_values),
    KTEST_CASE(star_width_and_precision),
    KTEST_CASE(decimal_writer_matches_reference),
    KTEST_CASE(num_to_str_fits_or_writes_nothing),
    KTEST_CASE(restricted_pointer_by_setting),
    KTEST_CASE(hex_strings),
    KTEST_CASE(bitmap_hex_chunks),
    KTEST_CASE(bitmap_range_lists),
    KTEST_CASE(resources),
    KTEST_CASE(escaped_strings),
    KTEST_CASE(uuids),
    KTEST_CASE(nested_formats),
    KTEST_CASE(special_hex_values),
    KTEST_CASE(dentry_and_file_names),
    KTEST_CASE(block_device_names),
    {},
};
KTEST_SUITE(vsprintf, vsprintf_cases);
