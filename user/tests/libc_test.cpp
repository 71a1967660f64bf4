// The board library's portable parts, built for the host under renamed
// symbols (host-names.h): formatting checked against the host's printf,
// string and number parsing against the host's, buffering and the heap
// against fake system calls that record what they are asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
struct ulibc_file;
extern ulibc_file *const ulibc_stdout;
extern ulibc_file *const ulibc_stderr;
// The library's own errno, separate from the host's: the parsing test clears both before each call
// and compares what each side left there.
extern int ulibc_errno;
// Defined at the bottom of the fakes; the library's getenv walks it, and the environment test
// points it at a local array and then back to null.
extern char **ulibc_environ;

int ulibc_snprintf(char *buf, size_t size, const char *fmt, ...);
int ulibc_printf(const char *fmt, ...);
int ulibc_fprintf(ulibc_file *f, const char *fmt, ...);
int ulibc_dprintf(int fd, const char *fmt, ...);
int ulibc_puts(const char *s);
int ulibc_putchar(int c);
int ulibc_fflush(ulibc_file *f);
int ulibc_ferror(ulibc_file *f);

void *ulibc_memcpy(void *dst, const void *src, size_t n);
void *ulibc_memmove(void *dst, const void *src, size_t n);
void *ulibc_memset(void *dst, int c, size_t n);
int ulibc_memcmp(const void *a, const void *b, size_t n);
size_t ulibc_strlen(const char *s);
int ulibc_strcmp(const char *a, const char *b);
int ulibc_strncmp(const char *a, const char *b, size_t n);
char *ulibc_strchr(const char *s, int c);
char *ulibc_strrchr(const char *s, int c);
char *ulibc_strstr(const char *h, const char *n);
size_t ulibc_strspn(const char *s, const char *a);
size_t ulibc_strcspn(const char *s, const char *r);
char *ulibc_strncpy(char *d, const char *s, size_t n);
char *ulibc_strncat(char *d, const char *s, size_t n);
char *ulibc_getenv(const char *name);

long ulibc_strtol(const char *s, char **end, int base);
unsigned long ulibc_strtoul(const char *s, char **end, int base);
long long ulibc_strtoll(const char *s, char **end, int base);
unsigned long long ulibc_strtoull(const char *s, char **end, int base);

// The 64-bit division helpers, called directly here so that their results can be compared with the
// host's own / and % on the same operands.
uint64_t ulibc___udivdi3(uint64_t n, uint64_t d);
uint64_t ulibc___umoddi3(uint64_t n, uint64_t d);
int64_t ulibc___divdi3(int64_t n, int64_t d);
int64_t ulibc___moddi3(int64_t n, int64_t d);

void *ulibc_malloc(size_t n);
void *ulibc_calloc(size_t count, size_t size);
void *ulibc_realloc(void *p, size_t n);
void ulibc_free(void *p);
void *ulibc_sbrk(ptrdiff_t increment);
}

// ------------------------------------------------------------ fake calls

namespace {

// One accepted call of the fake write: only the bytes it took, so after a short write the rest
// shows up in a later Write.
struct Write {
    int fd;
    std::string data;
};

// State shared by every fake call and every test through the single global below. The Stdio
// fixture resets the write fields before each test, while the heap fields, mappings and counters
// carry on from test to test.
struct Fakes {
    std::vector<Write> writes;
    size_t max_write = SIZE_MAX; // a short write returns at most this many
    // A count rather than a flag: each write it fails takes one off, so a value of 2 would fail
    // two writes in a row.
    int eintr_once = 0;          // fail the next write with EINTR
    // Checked first in the fake write, so while it is set no write is recorded and no EINTR count
    // is used up.
    bool fail_writes = false;

    // The break moves in one large reservation, which the host commits only
    // where it is touched; brk beyond `brk_limit` is refused.
    static constexpr size_t arena_size = size_t(1) << 30;
    // Zero until base() first runs; the block behind it is never freed.
    uintptr_t arena = 0;
    // Zero until the first call of the fake break, which sets it to the arena's start.
    uintptr_t brk_cur = 0;
    // Tests may lower this to brk_cur to stop the break from growing, and must put it back
    // afterwards.
    uintptr_t brk_limit = 0;
    // Each live fake mapping with its length, so munmap can check both pointer and length, and the
    // heap tests can compare its size before and after to catch large blocks left mapped.
    std::map<void *, size_t> mappings;
    // Running totals that are never reset; tests compare them with values they saved at their
    // start.
    unsigned maps = 0, unmaps = 0;

    // Reserves the arena on first use. It asks for 4096 bytes more than it needs so that rounding
    // up to a page boundary stays inside the block: a block at 0x1010 rounds to 0x2000, giving up
    // 4080 of the spare bytes.
    uintptr_t base()
    {
        if (!arena) {
            void *p = std::malloc(arena_size + 4096);
            if (!p)
                std::abort();
            arena = (reinterpret_cast<uintptr_t>(p) + 4095) & ~uintptr_t(4095);
        }
        return arena;
    }

    // All bytes sent to fd, in call order, whatever the number of pieces they came in.
    std::string written(int fd) const
    {
        std::string s;
        for (const Write &w : writes)
            if (w.fd == fd)
                s += w.data;
        return s;
    }
};

Fakes fakes;

} // namespace

// Stands in for the library's write. The order of checks matters: a set fail_writes fails every
// call with EIO, then each pending EINTR fails one call, and only after that are at most max_write
// bytes recorded and counted.
extern "C" int ulibc_write(int fd, const void *buf, size_t n)
{
    if (fakes.fail_writes) {
        ulibc_errno = EIO;
        return -1;
    }
    if (fakes.eintr_once) {
        fakes.eintr_once--;
        ulibc_errno = EINTR;
        return -1;
    }
    size_t k = n < fakes.max_write ? n : fakes.max_write;
    fakes.writes.push_back({ fd, std::string(static_cast<const char *>(buf), k) });
    return static_cast<int>(k);
}

// Stands in for the library's break call. The first call places the break at the arena's start and
// the limit at its end. A request inside [base, brk_limit] moves the break, and anything else is
// ignored, so the caller learns of a refusal only by getting the old break back.
extern "C" void *ulibc___brk(void *end)
{
    if (!fakes.brk_cur) {
        fakes.brk_cur = fakes.base();
        fakes.brk_limit = fakes.base() + Fakes::arena_size;
    }
    uintptr_t e = reinterpret_cast<uintptr_t>(end);
    // Both ends are allowed: the break may return to the arena's start or reach the limit exactly.
    if (e >= fakes.base() && e <= fakes.brk_limit)
        fakes.brk_cur = e;
    return reinterpret_cast<void *>(fakes.brk_cur);
}

// Address, protection, flags, descriptor and offset are all ignored, so every call acts like a
// fresh private anonymous mapping. The memory is zeroed to look like new pages, and an allocation
// failure returns -1 cast to a pointer, the value mmap returns on failure.
extern "C" void *ulibc_mmap(void *, size_t len, int, int, int, long)
{
    EXPECT_EQ(len % 4096, 0u);
    // std::aligned_alloc needs the size to be a multiple of the alignment, which the expectation
    // above checks; the call goes ahead even when that check fails.
    void *p = std::aligned_alloc(4096, len);
    if (!p)
        return reinterpret_cast<void *>(-1);
    std::memset(p, 0, len);
    fakes.mappings[p] = len;
    fakes.maps++;
    return p;
}

// Only whole mappings can be undone: the pointer must be one that mmap returned and the length the
// one it was given. Anything else fails the test and returns -1 without freeing.
extern "C" int ulibc_munmap(void *p, size_t len)
{
    auto it = fakes.mappings.find(p);
    EXPECT_NE(it, fakes.mappings.end()) << "unmapping what was never mapped";
    if (it == fakes.mappings.end())
        return -1;
    EXPECT_EQ(it->second, len);
    fakes.mappings.erase(it);
    fakes.unmaps++;
    std::free(p);
    return 0;
}

char **ulibc_environ;

namespace {

// -------------------------------------------------------------- formatting

template <typename... Args> void same_as_host(const char *fmt, Args... args)
{
    // got starts as all 'Z' so leftover buffer bytes cannot pass for output; both the text and the
    // returned length must match the host's.
    char want[512], got[512];
    int wn = std::snprintf(want, sizeof(want), fmt, args...);
    std::memset(got, 'Z', sizeof(got));
    int gn = ulibc_snprintf(got, sizeof(got), fmt, args...);
    EXPECT_STREQ(got, want) << "format \"" << fmt << "\"";
    EXPECT_EQ(gn, wn) << "format \"" << fmt << "\"";
}

// Flags, widths, precisions, the alternate form and the h/hh length modifiers. Every format is
// tried with every value below.
const char *const int_formats[] = {
    "%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+05d", "%.3d", "%8.3d", "%-8.3d|",
    "%08.3d", "%.0d", "%u", "%x", "%X", "%#x", "%#X", "%#08x", "%-#8x|", "%o", "%#o", "%#.0o",
    "%#5o", "%.0x", "%#.0x", "%hd", "%hu", "%hhd", "%hhu", "%hx", "[%d]", "%%%d%%",
};

// Edge values for padding and sign handling and for the h and hh truncations, INT_MIN among them.
const int int_values[] = { 0, 1, -1, 7, 42, -42, 255, 256, 65535, 65536, -65536,
                           0x12345678, INT_MAX, INT_MIN };

TEST(Format, IntegersMatchHost)
{
    for (const char *f : int_formats)
        for (int v : int_values)
            same_as_host(f, v);
}

TEST(Format, LongAndLongLongMatchHost)
{
    const char *const lf[] = { "%ld", "%lu", "%lx", "%#lo", "%20ld", "%-20ld|", "%.15ld" };
    const long lv[] = { 0, -1, LONG_MAX, LONG_MIN, 123456789L };
    for (const char *f : lf)
        for (long v : lv)
            same_as_host(f, v);

    const char *const llf[] = { "%lld", "%llu", "%llx", "%llX", "%#llo", "%25lld", "%+lld",
                                "%.20lld", "%jd", "%qd" };
    const long long llv[] = { 0, 1, -1, LLONG_MAX, LLONG_MIN, 10000000000LL, -999999999999LL,
                              0x0123456789abcdefLL };
    for (const char *f : llf)
        for (long long v : llv)
            same_as_host(f, v);

    // SIZE_MAX and the top bit alone test the signed conversions: through %zd and the ptrdiff_t
    // cast they come out negative on the host, and the library must print the same.
    const size_t zv[] = { 0, 1, SIZE_MAX, SIZE_MAX / 2 + 1 };
    for (size_t v : zv) {
        same_as_host("%zu", v);
        same_as_host("%zx", v);
        same_as_host("%zd", v);
        same_as_host("%td", static_cast<ptrdiff_t>(v));
    }
}

TEST(Format, StringsCharsAndPointersMatchHost)
{
    const char *const sf[] = { "%s", "%10s", "%-10s|", "%.2s", "%10.2s", "%-10.2s|", "%.0s",
                               "%.20s", "<%s>" };
    const char *const sv[] = { "", "a", "hello", "hello world, a longer one" };
    for (const char *f : sf)
        for (const char *s : sv)
            same_as_host(f, s);

    const char *const cf[] = { "%c", "%3c", "%-3c|" };
    for (const char *f : cf)
        for (int c : { 'a', ' ', '~', '\x7f' })
            same_as_host(f, c);

    // Whatever the host prints for a null string, with or without a width, the library has to
    // print exactly.
    const char *null = nullptr;
    same_as_host("%s", null);
    same_as_host("%8s|", null);

    // A real stack address, so the output is compared at the host's pointer width.
    int x;
    same_as_host("%p", static_cast<void *>(&x));
    same_as_host("%20p|", static_cast<void *>(&x));
    same_as_host("%-20p|", static_cast<void *>(&x));
    same_as_host("%p", static_cast<void *>(nullptr));
}

TEST(Format, StarWidthAndPrecisionMatchHost)
{
    // Negative star widths mean left justification, and a negative star precision counts as none
    // given, so both sides must handle these values the same way.
    for (int w : { 0, 1, 5, 12, -5, -12 })
        for (int p : { -1, 0, 2, 9 }) {
            same_as_host("%*d|", w, 42);
            same_as_host("%.*d|", p, -42);
            same_as_host("%*.*x|", w, p, 0xbeef);
            same_as_host("%*.*s|", w, p, "karvo");
        }
}

TEST(Format, SeveralConversionsMatchHost)
{
    same_as_host("pid %d: %s=%#x (%c) %lld%%", 17, "flags", 0x80, 'k', -5LL);
    same_as_host("no conversions at all");
    same_as_host("%d%d%d%s%s", 1, 2, 3, "", "x");
}

// The full text "abcdef-00042" is 12 characters. With size 11 only 10 fit plus the terminator,
// with 12 only 11 fit, and with 13 all of it fits, yet every call must return 12. Size 0 must
// write nothing, and all 128 bytes are compared, so bytes past the terminator must stay 'Z'.
TEST(Format, TruncationReportsTheFullLength)
{
    for (size_t size : { 0, 1, 2, 5, 11, 12, 13, 100 }) {
        char want[128], got[128];
        std::memset(want, 'Z', sizeof(want));
        std::memset(got, 'Z', sizeof(got));
        int wn = std::snprintf(want, size, "%s-%05d", "abcdef", 42);
        int gn = ulibc_snprintf(got, size, "%s-%05d", "abcdef", 42);
        EXPECT_EQ(gn, wn) << "size " << size;
        EXPECT_EQ(std::memcmp(got, want, sizeof(want)), 0) << "size " << size;
    }
}

// ------------------------------------------------------------------- stdio

class Stdio : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The flush has to come before the clear, so that output an earlier test left buffered is
        // written out and then thrown away instead of showing up in this test.
        ulibc_fflush(nullptr);
        fakes.writes.clear();
        fakes.max_write = SIZE_MAX;
        fakes.eintr_once = 0;
        fakes.fail_writes = false;
    }
    void TearDown() override
    {
        // Turned off before flushing so that the flush succeeds and no buffered output is left for
        // the next test.
        fakes.fail_writes = false;
        ulibc_fflush(nullptr);
    }
};

// stdout is flushed at a newline: the first write carries everything up to and including "\n", and
// "ghi" waits for the explicit fflush.
TEST_F(Stdio, StdoutWaitsForTheEndOfTheLine)
{
    ulibc_printf("abc");
    ulibc_printf("%d", 12);
    EXPECT_TRUE(fakes.writes.empty());
    ulibc_printf("def\nghi");
    ASSERT_EQ(fakes.writes.size(), 1u);
    EXPECT_EQ(fakes.writes[0].fd, 1);
    EXPECT_EQ(fakes.writes[0].data, "abc12def\n");
    ulibc_fflush(ulibc_stdout);
    EXPECT_EQ(fakes.written(1), "abc12def\nghi");
}

// putchar leaves 'x' in the buffer, and puts' own newline sends it out along with "yz" as one
// write.
TEST_F(Stdio, PutsEndsTheLine)
{
    ulibc_putchar('x');
    ulibc_puts("yz");
    ASSERT_EQ(fakes.writes.size(), 1u);
    EXPECT_EQ(fakes.writes[0].data, "xyz\n");
}

// stderr is not buffered across calls, but one fprintf still arrives as a single write.
TEST_F(Stdio, StderrWritesEachCallAtOnce)
{
    ulibc_fprintf(ulibc_stderr, "e%dr%s", 5, "or");
    ASSERT_EQ(fakes.writes.size(), 1u);
    EXPECT_EQ(fakes.writes[0].fd, 2);
    EXPECT_EQ(fakes.writes[0].data, "e5ror");
}

// Neither case depends on how many pieces the output is split into; written() joins them and only
// the order and the bytes count.
TEST_F(Stdio, LongOutputArrivesWholeAndInOrder)
{
    std::string want;
    for (int i = 0; i < 500; i++) {
        ulibc_printf("[%d]", i);
        want += "[" + std::to_string(i) + "]";
    }
    ulibc_printf("\n");
    want += "\n";
    EXPECT_EQ(fakes.written(1), want);

    fakes.writes.clear();
    std::string big(5000, 'q');
    ulibc_dprintf(2, "%s|%s", big.c_str(), big.c_str());
    EXPECT_EQ(fakes.written(2), big + "|" + big);
}

// The line is 30 bytes, so at 3 bytes a write it takes 10 recorded writes. The one EINTR records
// nothing, so the library must retry it as well as carry on after every short write.
TEST_F(Stdio, ShortAndInterruptedWritesAreContinued)
{
    fakes.max_write = 3;
    fakes.eintr_once = 1;
    ulibc_printf("%s\n", "a line that needs many writes");
    EXPECT_EQ(fakes.written(1), "a line that needs many writes\n");
    EXPECT_GT(fakes.writes.size(), 5u);
}

TEST_F(Stdio, AFailedWriteIsReported)
{
    // Every write now fails with EIO, so the newline's flush fails and printf must return -1 and
    // set the stream's error flag; dprintf must fail in the same way.
    fakes.fail_writes = true;
    EXPECT_EQ(ulibc_printf("lost\n"), -1);
    EXPECT_NE(ulibc_ferror(ulibc_stdout), 0);
    EXPECT_EQ(ulibc_dprintf(1, "lost"), -1);
}

// -------------------------------------------------------- strings, numbers

TEST(Memory, CopiesMovesAndFillsAtEveryAlignment)
{
    // A fixed seed keeps the source bytes the same on every run.
    std::mt19937 rng(7);
    std::vector<unsigned char> src(300), ref(300), got(300);
    for (auto &b : src)
        b = static_cast<unsigned char>(rng());

    // Source and destination offsets 0 to 7 cover each alignment within 8 bytes. The destination
    // starts 8 bytes into a 0xee-filled vector, and the whole vector is compared, so stray bytes
    // written on either side of the n bytes are caught.
    for (size_t so = 0; so < 8; so++)
        for (size_t dofs = 0; dofs < 8; dofs++)
            for (size_t n : { 0, 1, 3, 4, 7, 8, 9, 31, 64, 100 }) {
                ref.assign(300, 0xee);
                got.assign(300, 0xee);
                std::memcpy(&ref[dofs + 8], &src[so], n);
                ulibc_memcpy(&got[dofs + 8], &src[so], n);
                ASSERT_EQ(got, ref) << "memcpy " << so << " " << dofs << " " << n;

                // The fill value changes with n so that a memset of the wrong length cannot pass
                // by matching an earlier one.
                ulibc_memset(&got[dofs + 8], 0x5a + static_cast<int>(n), n);
                std::memset(&ref[dofs + 8], 0x5a + static_cast<int>(n), n);
                ASSERT_EQ(got, ref) << "memset " << dofs << " " << n;
            }

    // Overlapping moves both ways, from every distance and alignment.
    for (size_t from = 0; from < 20; from++)
        for (size_t to = 0; to < 20; to++)
            for (size_t n : { 0, 1, 5, 8, 33, 120 }) {
                ref = src;
                got = src;
                std::memmove(&ref[to], &ref[from], n);
                ulibc_memmove(&got[to], &got[from], n);
                ASSERT_EQ(got, ref) << "memmove " << from << "->" << to << " " << n;
            }
}

// Comparison functions promise only the sign of their result, so both sides are reduced to -1, 0
// or 1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(Strings, ComparesAndSearchesMatchHost)
{
    // "\x80" and "\xff" check that bytes are compared as unsigned char, so that they sort after
    // "a".
    const char *const words[] = { "", "a", "ab", "abc", "abd", "b", "\x80", "\xff", "aBc" };
    for (const char *a : words)
        for (const char *b : words) {
            EXPECT_EQ(sign(ulibc_strcmp(a, b)), sign(std::strcmp(a, b))) << a << " " << b;
            for (size_t n : { 0, 1, 2, 5 })
                EXPECT_EQ(sign(ulibc_strncmp(a, b, n)), sign(std::strncmp(a, b, n)));
            // Comparing up to the shorter string's terminator keeps memcmp inside both strings.
            size_t la = std::strlen(a) + 1, lb = std::strlen(b) + 1;
            size_t n = la < lb ? la : lb;
            EXPECT_EQ(sign(ulibc_memcmp(a, b, n)), sign(std::memcmp(a, b, n)));
        }

    const char *s = "hello, world";
    // '\0' must find the terminator, and 'z' must give null.
    for (int c : { 'h', 'o', 'd', 'z', '\0', ',' }) {
        EXPECT_EQ(ulibc_strchr(s, c), std::strchr(s, c)) << char(c);
        EXPECT_EQ(ulibc_strrchr(s, c), std::strrchr(s, c)) << char(c);
    }
    // An empty needle must return the haystack itself.
    for (const char *needle : { "", "h", "world", "o, w", "worlds", "dd", "d" })
        EXPECT_EQ(ulibc_strstr(s, needle), std::strstr(s, needle)) << needle;
    const char *empty = "";
    EXPECT_EQ(ulibc_strstr(empty, ""), empty);
    EXPECT_EQ(ulibc_strstr(empty, "a"), nullptr);
    for (const char *set : { "", "leh", "lo, ", "xyz", "hello, world" }) {
        EXPECT_EQ(ulibc_strspn(s, set), std::strspn(s, set)) << set;
        EXPECT_EQ(ulibc_strcspn(s, set), std::strcspn(s, set)) << set;
    }
    EXPECT_EQ(ulibc_strlen(s), std::strlen(s));
}

TEST(Strings, BoundedCopiesPadAndTerminate)
{
    // With n at most 5, strncpy writes no terminator. With n = 9 it pads with four NULs. All 12
    // bytes are compared, so the bytes it leaves untouched must still be 'Z'. strncat always
    // terminates, and "xy" plus five characters needs only 8 bytes.
    for (size_t n : { 0, 1, 3, 5, 9 }) {
        char want[12], got[12];
        std::memset(want, 'Z', sizeof(want));
        std::memset(got, 'Z', sizeof(got));
        std::strncpy(want, "abcde", n);
        ulibc_strncpy(got, "abcde", n);
        EXPECT_EQ(std::memcmp(got, want, sizeof(want)), 0) << "strncpy " << n;

        std::strcpy(want, "xy");
        std::strcpy(got, "xy");
        std::strncat(want, "abcde", n);
        ulibc_strncat(got, "abcde", n);
        EXPECT_STREQ(got, want) << "strncat " << n;
    }
}

TEST(Numbers, ParsingMatchesHost)
{
    // Whitespace and sign prefixes, "0x" with no digit after it, digits invalid in the base, and
    // values on either side of the 32- and 64-bit limits, where overflow must clamp and set ERANGE
    // exactly as the host does.
    const char *const inputs[] = {
        "0", "42", "-42", "  +17xyz", "\t\n 9", "0x1f", "0X1F", "0x", "0xg", "017", "08", "z",
        "", "-", "2147483647", "2147483648", "-2147483648", "-2147483649",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "99999999999999999999999", "-1", "zz", "1010", "777",
    };
    for (const char *in : inputs)
        for (int base : { 0, 2, 8, 10, 16, 36 }) {
            char *we, *ge;
            errno = 0;
            ulibc_errno = 0;
            long w = std::strtol(in, &we, base);
            int werr = errno;
            long g = ulibc_strtol(in, &ge, base);
            EXPECT_EQ(g, w) << "strtol(\"" << in << "\", " << base << ")";
            EXPECT_EQ(ge, we) << "strtol(\"" << in << "\", " << base << ") end";
            EXPECT_EQ(ulibc_errno, werr) << "strtol(\"" << in << "\", " << base << ") errno";

            errno = 0;
            ulibc_errno = 0;
            unsigned long long wu = std::strtoull(in, &we, base);
            werr = errno;
            unsigned long long gu = ulibc_strtoull(in, &ge, base);
            EXPECT_EQ(gu, wu) << "strtoull(\"" << in << "\", " << base << ")";
            EXPECT_EQ(ge, we);
            EXPECT_EQ(ulibc_errno, werr) << "strtoull(\"" << in << "\", " << base << ") errno";

            errno = 0;
            ulibc_errno = 0;
            long long wl = std::strtoll(in, &we, base);
            werr = errno;
            EXPECT_EQ(ulibc_strtoll(in, &ge, base), wl) << "strtoll(\"" << in << "\")";
            EXPECT_EQ(ulibc_errno, werr);

            errno = 0;
            ulibc_errno = 0;
            unsigned long wul = std::strtoul(in, &we, base);
            werr = errno;
            EXPECT_EQ(ulibc_strtoul(in, &ge, base), wul) << "strtoul(\"" << in << "\")";
            EXPECT_EQ(ulibc_errno, werr);
        }
}

TEST(Numbers, DivisionMatchesTheHardware)
{
    // Values on either side of the 32-bit and 63-bit boundaries; the random ones below are shifted
    // right by a random amount so that every magnitude turns up.
    std::vector<uint64_t> v = { 1, 2, 3, 7, 10, 0xffffffffULL, 0x100000000ULL,
                                0x123456789abcdefULL, UINT64_MAX, UINT64_MAX - 1,
                                1ULL << 63, (1ULL << 63) + 1, 1000000007ULL };
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200; i++)
        v.push_back(rng() >> (rng() % 64));
    for (uint64_t n : v)
        for (uint64_t d : v) {
            // Division by zero, and INT64_MIN / -1 further down, are undefined in C++, so those
            // pairs are skipped rather than compared.
            if (!d)
                continue;
            ASSERT_EQ(ulibc___udivdi3(n, d), n / d) << n << " / " << d;
            ASSERT_EQ(ulibc___umoddi3(n, d), n % d) << n << " % " << d;
            int64_t sn = static_cast<int64_t>(n), sd = static_cast<int64_t>(d);
            if (sn == INT64_MIN && sd == -1)
                continue;
            ASSERT_EQ(ulibc___divdi3(sn, sd), sn / sd) << sn << " / " << sd;
            ASSERT_EQ(ulibc___moddi3(sn, sd), sn % sd) << sn << " % " << sd;
        }
}

TEST(Environment, GetenvFindsWholeNamesOnly)
{
    // HOMEDIR comes before HOME in the list, so a lookup that matched on a prefix would return
    // "/x" for HOME; "HOM" must not match "HOME=" either.
    char a[] = "HOME=/root", b[] = "HOMEDIR=/x", c[] = "EMPTY=", d[] = "PATH=/bin:/sbin";
    char *env[] = { b, a, c, d, nullptr };
    ulibc_environ = env;
    EXPECT_STREQ(ulibc_getenv("HOME"), "/root");
    EXPECT_STREQ(ulibc_getenv("HOMEDIR"), "/x");
    EXPECT_STREQ(ulibc_getenv("EMPTY"), "");
    EXPECT_STREQ(ulibc_getenv("PATH"), "/bin:/sbin");
    EXPECT_EQ(ulibc_getenv("HOM"), nullptr);
    EXPECT_EQ(ulibc_getenv("NOPE"), nullptr);
    ulibc_environ = nullptr;
    EXPECT_EQ(ulibc_getenv("HOME"), nullptr);
}

// -------------------------------------------------------------------- heap

struct Block {
    // The block's pointer and the length its pattern covers; the tag sets where the pattern
    // starts.
    unsigned char *p;
    size_t n;
    unsigned char tag;
};

// Byte i holds tag + i modulo 256, so a block that moved, or was overwritten by a neighbour, shows
// up in intact().
void fill(const Block &b)
{
    for (size_t i = 0; i < b.n; i++)
        b.p[i] = static_cast<unsigned char>(b.tag + i);
}

bool intact(const Block &b)
{
    for (size_t i = 0; i < b.n; i++)
        if (b.p[i] != static_cast<unsigned char>(b.tag + i))
            return false;
    return true;
}

// A hundred slots are freed, reallocated or resized at random for 30000 rounds. One size in eight
// is drawn from up to 400000, the rest from up to 3000. Empty slots reach free(nullptr) and
// realloc(nullptr, n), and a size of 0 can be drawn, yet each result must be non-null and 2 *
// sizeof(size_t) aligned.
TEST(Heap, RandomMixKeepsBlocksIntactAligned)
{
    std::mt19937 rng(3);
    std::vector<Block> slots(100, Block{ nullptr, 0, 0 });
    size_t mapped_before = fakes.mappings.size();

    for (int round = 0; round < 30000; round++) {
        Block &b = slots[rng() % slots.size()];
        ASSERT_TRUE(b.p == nullptr || intact(b)) << "round " << round;
        size_t n = rng() % 8 == 0 ? rng() % 400000 : rng() % 3000;
        switch (rng() % 3) {
        case 0:
            ulibc_free(b.p);
            b = { nullptr, 0, 0 };
            break;
        case 1:
            ulibc_free(b.p);
            b = { static_cast<unsigned char *>(ulibc_malloc(n)), n,
                  static_cast<unsigned char>(round) };
            ASSERT_NE(b.p, nullptr);
            break;
        default: {
            auto *q = static_cast<unsigned char *>(ulibc_realloc(b.p, n));
            ASSERT_NE(q, nullptr);
            b.p = q;
            // Only the shorter of the old and new lengths has to survive a realloc; the block is
            // then given a fresh tag and pattern at its new size.
            b.n = n < b.n ? n : b.n;
            ASSERT_TRUE(intact(b)) << "realloc lost contents in round " << round;
            b = { q, n, static_cast<unsigned char>(round) };
        }
        }
        if (b.p) {
            ASSERT_EQ(reinterpret_cast<uintptr_t>(b.p) % (2 * sizeof(size_t)), 0u);
            fill(b);
        }
    }
    for (Block &b : slots)
        ulibc_free(b.p);
    // Every block has been freed by now, so any fake mapping still counted beyond the starting
    // number belongs to a large block that free did not unmap.
    EXPECT_EQ(fakes.mappings.size(), mapped_before) << "large blocks not unmapped";
}

TEST(Heap, FreedNeighboursMergeForOneLargerRequest)
{
    // Free the outer two of three neighbours first, so that the middle one
    // has to merge both ways; the newest free chunk is found first.
    for (int order = 0; order < 2; order++) {
        // Earlier tests leave holes: take blocks until three are neighbours.
        std::vector<void *> held;
        char *a, *b, *c, *guard;
        // Four blocks are taken at a time until three of them lie evenly spaced less than 1100
        // bytes apart; the fourth keeps c from bordering whatever lies after it. The blocks that
        // do not fit are held and freed only at the end.
        for (;;) {
            a = static_cast<char *>(ulibc_malloc(1000));
            b = static_cast<char *>(ulibc_malloc(1000));
            c = static_cast<char *>(ulibc_malloc(1000));
            guard = static_cast<char *>(ulibc_malloc(1000));
            if (b > a && b - a < 1100 && c - b == b - a)
                break;
            held.insert(held.end(), { a, b, c, guard });
            // Bounds the search so that an allocator that never places three blocks side by side
            // fails the test instead of looping forever.
            ASSERT_LT(held.size(), 10000u);
        }
        ulibc_free(order ? c : a);
        ulibc_free(order ? a : c);
        ulibc_free(b);
        // 2950 bytes fit in none of the three 1000-byte chunks on its own, only in all three
        // merged, which must start at a.
        void *all = ulibc_malloc(2950);
        EXPECT_EQ(all, a) << "the three chunks did not merge";
        ulibc_free(all);
        ulibc_free(guard);
        for (void *p : held)
            ulibc_free(p);
    }
}

TEST(Heap, LargeBlocksAreMappedAndUnmapped)
{
    unsigned maps = fakes.maps, unmaps = fakes.unmaps;
    char *top = static_cast<char *>(ulibc_sbrk(0));
    // 3 MiB must come from exactly one new mapping and leave the break where it was. Touching its
    // first and last bytes checks the whole length is usable.
    auto *p = static_cast<unsigned char *>(ulibc_malloc(3 << 20));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[(3 << 20) - 1] = 2;
    EXPECT_EQ(fakes.maps, maps + 1);
    EXPECT_EQ(static_cast<char *>(ulibc_sbrk(0)), top);
    ulibc_free(p);
    EXPECT_EQ(fakes.unmaps, unmaps + 1);
}

TEST(Heap, AStuckBreakFallsBackToMappings)
{
    uintptr_t limit = fakes.brk_limit;
    ulibc_sbrk(0);
    // ulibc___brk now refuses any growth, since every end above brk_cur is beyond the limit, but
    // the break can still move down.
    fakes.brk_limit = fakes.brk_cur; // the break cannot move any more
    unsigned maps = fakes.maps;
    std::vector<Block> blocks;
    // Use up what the heap has free, then some: the rest must be mapped.
    for (int more = 50; more > 0 && blocks.size() < 2000;) {
        Block b{ static_cast<unsigned char *>(ulibc_malloc(50000)), 50000,
                 static_cast<unsigned char>(blocks.size()) };
        ASSERT_NE(b.p, nullptr);
        fill(b);
        blocks.push_back(b);
        if (fakes.maps > maps)
            more--;
    }
    EXPECT_GT(fakes.maps, maps);
    // Every refused request left the break where it was, at the lowered limit.
    EXPECT_EQ(fakes.brk_cur, fakes.brk_limit);
    for (const Block &b : blocks) {
        EXPECT_TRUE(intact(b));
        ulibc_free(b.p);
    }
    // Later tests need the break to be able to grow again.
    fakes.brk_limit = limit;
}

TEST(Heap, ShrinkingStaysInPlaceAndGrowingKeepsContents)
{
    Block b{ static_cast<unsigned char *>(ulibc_malloc(4000)), 4000, 9 };
    ASSERT_NE(b.p, nullptr);
    fill(b);
    EXPECT_EQ(ulibc_realloc(b.p, 1000), b.p);
    b.n = 1000;
    EXPECT_TRUE(intact(b));
    // Sizes 1000, 2003, 4009 and on by n * 2 + 3, up to 513533, cross from small blocks into the
    // large sizes. Each step checks the old bytes survived, then refills the block at its new
    // length.
    for (size_t n = 1000; n < 1000000; n = n * 2 + 3) {
        auto *q = static_cast<unsigned char *>(ulibc_realloc(b.p, n));
        ASSERT_NE(q, nullptr);
        b.p = q;
        ASSERT_TRUE(intact(b)) << n;
        b.n = n;
        fill(b);
    }
    ulibc_free(b.p);
}

TEST(Heap, ImpossibleSizesFailWithEnomem)
{
    ulibc_errno = 0;
    EXPECT_EQ(ulibc_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(ulibc_errno, ENOMEM);
    ulibc_errno = 0;
    // SIZE_MAX / 2 times 4 overflows size_t, so calloc must detect the overflow rather than
    // allocate the wrapped size.
    EXPECT_EQ(ulibc_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(ulibc_errno, ENOMEM);
    void *p = ulibc_malloc(10);
    ulibc_errno = 0;
    // A failed realloc must set ENOMEM and leave p allocated, which is why p is still freed
    // afterwards.
    EXPECT_EQ(ulibc_realloc(p, SIZE_MAX - 4), nullptr);
    EXPECT_EQ(ulibc_errno, ENOMEM);
    ulibc_free(p);
}

TEST(Heap, CallocZeroesReusedMemory)
{
    auto *p = static_cast<unsigned char *>(ulibc_malloc(1024));
    // The 0xff bytes make any reuse visible: if calloc hands back this freed 1024-byte block,
    // every byte must still read 0.
    std::memset(p, 0xff, 1024);
    ulibc_free(p);
    auto *q = static_cast<unsigned char *>(ulibc_calloc(4, 256));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(q[i], 0) << i;
    ulibc_free(q);
}

} // namespace
