// String and memory routines.  Byte-wise and portable, except for the word
// paths of strscpy() and memchr_inv(), which read only aligned words and so
// never cross into a page the byte loop would not have touched.
#include <karvo/bug.h>
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/string.h>

// A word holds a zero byte exactly when this is non-zero; its lowest set bit
// lies in the lowest zero byte (higher flags may be borrow artefacts).
static inline u32 zero_bytes(u32 w)
{
    // For example, 0x41004242 gives 0x00800000. That is bit 23, in the byte that holds 0x00.
    return (w - 0x01010101u) & ~w & 0x80808080u;
}

// ---------------------------------------------------------------- block copy
//
// Portable block copy and fill: the processor code provides tuned versions,
// which take precedence at link time.

// Ascending copy: safe for overlap with the destination below the source,
// which memmove relies on whatever order a tuned memcpy uses.
static void copy_forward(u8 *d, const u8 *s, size_t n)
{
    // Words are used only when both pointers are 4-byte aligned. Both being aligned means d and s
    // differ by a multiple of 4, so with d below s a word store lands only on source bytes already
    // read.
    if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *(u32 *)d = *(const u32 *)s;
    }
    // Copies the 0 to 3 trailing bytes, or everything when the pointers are unaligned.
    while (n--)
        *d++ = *s++;
}

extern "C" __weak void *memcpy(void *dst, const void *src, size_t n)
{
    copy_forward((u8 *)dst, (const u8 *)src, n);
    return dst;
}

extern "C" __weak void *memmove(void *dst, const void *src, size_t n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;

    // When the destination is below the source, or there is no overlap at all, an ascending copy
    // reads each byte before overwriting it.
    if (d <= s || d >= s + n) {
        copy_forward(d, s, n);
        return dst;
    }
    // Overlap with the destination above the source: copy from the end.
    d += n;
    s += n;
    // Tests the end pointers; if both are aligned there, every backward word step stays aligned.
    if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        for (; n >= 4; n -= 4) {
            d -= 4;
            s -= 4;
            *(u32 *)d = *(const u32 *)s;
        }
    }
    // Copies the remaining leading bytes, highest first.
    while (n--)
        *--d = *--s;
    return dst;
}

extern "C" __weak void *memset(void *p, int c, size_t n)
{
    u8 *d = (u8 *)p;
    // Spreads the byte into all four lanes: c = 0xAB gives 0xABABABAB.
    u32 w = (u8)c * 0x01010101u;

    // Writes single bytes until d is 4-byte aligned, so the word stores below are aligned.
    for (; n && ((uintptr_t)d & 3); n--)
        *d++ = (u8)c;
    for (; n >= 4; n -= 4, d += 4)
        *(u32 *)d = w;
    while (n--)
        *d++ = (u8)c;
    return p;
}

extern "C" void memzero_explicit(void *p, size_t n)
{
    memset(p, 0, n);
    // The compiler must assume the asm reads the zeroed bytes.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// ------------------------------------------------------------ memory search

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;

    // Bytes compare as unsigned, so 0x80 sorts above 0x01.
    for (; n; n--, x++, y++)
        if (*x != *y)
            return (int)*x - (int)*y;
    return 0;
}

extern "C" void *memchr(const void *s, int c, size_t n)
{
    const u8 *p = (const u8 *)s;

    for (; n; n--, p++)
        if (*p == (u8)c)
            return (void *)p;
    return nullptr;
}

extern "C" void *memscan(void *p, int c, size_t n)
{
    u8 *q = (u8 *)p;

    for (; n; n--, q++)
        if (*q == (u8)c)
            return q;
    // Unlike memchr, a miss returns p + n rather than null.
    return q;
}

// Returns the first byte that differs from c, or null when all n bytes match.
static const void *check_bytes(const u8 *p, u8 c, size_t n)
{
    for (; n; n--, p++)
        if (*p != c)
            return p;
    return nullptr;
}

extern "C" void *memchr_inv(const void *start, int c, size_t n)
{
    const u8 *p = (const u8 *)start;
    u8 value = (u8)c;

    // Short ranges are scanned byte by byte without aligning.
    if (n <= 16)
        return (void *)check_bytes(p, value, n);

    // Counts the bytes up to the next 8-byte boundary: p ending in 3 gives 5, and an aligned p
    // gives 0.
    size_t prefix = (8 - ((uintptr_t)p & 7)) & 7;
    if (prefix) {
        if (const void *r = check_bytes(p, value, prefix))
            return (void *)r;
        p += prefix;
        n -= prefix;
    }

    u32 pattern = value * 0x01010101u;
    for (; n >= 8; n -= 8, p += 8) {
        const u32 *w = (const u32 *)p;
        // A mismatch somewhere in these 8 bytes; the byte scan finds which one, and always finds
        // one.
        if (w[0] != pattern || w[1] != pattern)
            return (void *)check_bytes(p, value, 8);
    }
    // Scans the 0 to 7 trailing bytes.
    return (void *)check_bytes(p, value, n);
}

// ------------------------------------------------------------ string length

extern "C" size_t strlen(const char *s)
{
    const char *p = s;

    while (*p)
        p++;
    return (size_t)(p - s);
}

extern "C" size_t strnlen(const char *s, size_t maxlen)
{
    size_t n = 0;

    // Never reads s[maxlen], so s need not be terminated within maxlen bytes.
    while (n < maxlen && s[n])
        n++;
    return n;
}

// -------------------------------------------------------------- comparisons

extern "C" int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = *a, y = *b;
        if (x != y)
            return (int)x - (int)y;
        // x equals y here, so both strings end at this point.
        if (!x)
            return 0;
    }
}

extern "C" int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char x = *a, y = *b;
        if (x != y)
            return (int)x - (int)y;
        if (!x)
            break;
    }
    return 0;
}

extern "C" int strcasecmp(const char *a, const char *b)
{
    int x, y;

    do {
        x = tolower(*a++);
        y = tolower(*b++);
    } while (x == y && x != 0);
    return x - y;
}

extern "C" int strncasecmp(const char *a, const char *b, size_t n)
{
    unsigned char x = 0, y = 0;

    if (!n)
        return 0;
    do {
        x = *a++;
        y = *b++;
        // A NUL in either string ends the loop. The raw bytes are subtracted, so the shorter
        // string sorts first.
        if (!x || !y)
            break;
        if (x == y)
            continue;
        x = tolower(x);
        y = tolower(y);
        if (x != y)
            break;
    } while (--n);
    return (int)x - (int)y;
}

extern "C" bool sysfs_streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    // Equal apart from one trailing newline on either side: "on" matches "on\n" but not "on\n\n".
    if (*a == *b)
        return true;
    if (!*a && *b == '\n' && !b[1])
        return true;
    if (*a == '\n' && !a[1] && !*b)
        return true;
    return false;
}

extern "C" int match_string(const char *const *array, size_t n, const char *s)
{
    for (size_t i = 0; i < n; i++) {
        // A null entry ends the array before n entries.
        if (!array[i])
            break;
        if (!strcmp(array[i], s))
            return (int)i;
    }
    return -EINVAL;
}

// ------------------------------------------------------------------ copying

extern "C" char *strcpy(char *dst, const char *src)
{
    char *d = dst;

    while ((*d++ = *src++) != '\0')
        ;
    return dst;
}

extern "C" char *strncpy(char *dst, const char *src, size_t n)
{
    char *d = dst;

    // Pads with NULs to n, as the C routine does.
    for (; n; n--) {
        *d = *src;
        // src stays on its terminator, so the rest of dst is filled with NULs. When strlen(src) >=
        // n, no terminator is written.
        if (*src)
            src++;
        d++;
    }
    return dst;
}

extern "C" char *strcat(char *dst, const char *src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

extern "C" char *strncat(char *dst, const char *src, size_t n)
{
    // With n = 0 nothing is appended, not even a terminator. Otherwise dst needs strlen(dst) + n +
    // 1 bytes.
    if (!n)
        return dst;
    char *d = dst + strlen(dst);
    while (n-- && *src)
        *d++ = *src++;
    *d = '\0';
    return dst;
}

extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
    // The full source length is returned so the caller can detect truncation as ret >= size. For
    // example, "hello" with size 4 stores "hel" and returns 5.
    size_t ret = strlen(src);

    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dst, src, len);
        dst[len] = '\0';
    }
    return ret;
}

extern "C" size_t strlcat(char *dst, const char *src, size_t size)
{
    // strnlen: a destination without a NUL inside size is not read beyond it.
    size_t dlen = strnlen(dst, size);
    size_t slen = strlen(src);

    // dst must hold a NUL within its first size bytes.
    BUG_ON(dlen >= size);
    size_t room = size - dlen - 1;
    size_t len = slen > room ? room : slen;
    memcpy(dst + dlen, src, len);
    dst[dlen + len] = '\0';
    // Example: size 8, dst "abc" and src "defgh" give room 4, so dst becomes "abcdefg" and the
    // result is 8.
    return dlen + slen;
}

extern "C" ssize_t strscpy(char *dst, const char *src, size_t count)
{
    size_t res = 0;

    // There is no room even for the terminator.
    if (count == 0)
        return -E2BIG;

    if ((((uintptr_t)dst | (uintptr_t)src) & 3) == 0) {
        while (count >= 4) {
            u32 c = *(const u32 *)(src + res);
            if (u32 z = zero_bytes(c)) {
                // idx is the position of the lowest zero byte, counted from the least significant
                // end. idx 2 gives the mask 0xFFFF, and idx 0 stores a zero word.
                unsigned int idx = __builtin_ctz(z) / 8;
                // Keep the bytes before the NUL; the rest of the word reads as zeros.
                *(u32 *)(dst + res) = c & ((1u << (8 * idx)) - 1);
                return (ssize_t)(res + idx);
            }
            *(u32 *)(dst + res) = c;
            res += 4;
            count -= 4;
        }
    }

    // Byte copy, used for unaligned pointers or when fewer than 4 bytes of room are left.
    while (count) {
        char c = src[res];
        dst[res] = c;
        if (!c)
            return (ssize_t)res;
        res++;
        count--;
    }

    // Out of room: cut the copy at the last byte written.
    dst[res - 1] = '\0';
    // Example: count 4 with aligned "abcdef". The word loop copies "abcd", then byte 3 becomes
    // NUL, leaving "abc".
    return -E2BIG;
}

// -------------------------------------------------------------- searching

extern "C" char *strchr(const char *s, int c)
{
    // The match test comes first, so c = '\0' returns the terminator rather than null.
    for (; *s != (char)c; s++)
        if (*s == '\0')
            return nullptr;
    return (char *)s;
}

extern "C" char *strchrnul(const char *s, int c)
{
    while (*s && *s != (char)c)
        s++;
    return (char *)s;
}

extern "C" char *strrchr(const char *s, int c)
{
    const char *last = nullptr;

    // The terminator is tested too, so c = '\0' finds the end of s.
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return (char *)last;
}

extern "C" char *strnchr(const char *s, size_t n, int c)
{
    // Examines at most n characters and stops early at the terminator.
    for (; n-- && *s != '\0'; s++)
        if (*s == (char)c)
            return (char *)s;
    return nullptr;
}

extern "C" size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;

    for (; s[n]; n++) {
        const char *a = accept;
        while (*a && *a != s[n])
            a++;
        if (!*a)
            break;
    }
    return n;
}

extern "C" size_t strcspn(const char *s, const char *reject)
{
    size_t n = 0;

    for (; s[n]; n++) {
        for (const char *r = reject; *r; r++)
            if (s[n] == *r)
                return n;
    }
    return n;
}

extern "C" char *strpbrk(const char *s, const char *accept)
{
    for (; *s; s++) {
        for (const char *a = accept; *a; a++)
            if (*s == *a)
                return (char *)s;
    }
    return nullptr;
}

extern "C" char *strsep(char **sp, const char *delim)
{
    char *start = *sp;

    if (!start)
        return nullptr;
    char *end = strpbrk(start, delim);
    // Ends the token in place. A string with no delimiter is the last token: *sp becomes null, and
    // the next call returns null. Adjacent delimiters give empty tokens, so "a,,b" yields "a", "",
    // "b".
    if (end)
        *end++ = '\0';
    *sp = end;
    return start;
}

extern "C" char *strstr(const char *haystack, const char *needle)
{
    size_t nlen = strlen(needle);

    if (!nlen)
        return (char *)haystack;
    // hlen counts the bytes left, so memcmp never runs past the haystack's terminator.
    for (size_t hlen = strlen(haystack); hlen >= nlen; hlen--, haystack++)
        if (!memcmp(haystack, needle, nlen))
            return (char *)haystack;
    return nullptr;
}

extern "C" char *strnstr(const char *haystack, const char *needle, size_t n)
{
    size_t nlen = strlen(needle);

    if (!nlen)
        return (char *)haystack;
    // Only matches lying wholly within the first n bytes are found.
    for (; n >= nlen; n--, haystack++)
        if (!memcmp(haystack, needle, nlen))
            return (char *)haystack;
    return nullptr;
}

// --------------------------------------------------------- in-place editing

extern "C" char *skip_spaces(const char *s)
{
    while (isspace(*s))
        s++;
    return (char *)s;
}

extern "C" char *strim(char *s)
{
    size_t len = strlen(s);

    // The tail is trimmed in place first. The returned pointer skips leading blanks, so it may lie
    // past s: "  ab \n" gives "ab" at s + 2.
    while (len && isspace(s[len - 1]))
        len--;
    s[len] = '\0';
    return skip_spaces(s);
}

extern "C" char *strreplace(char *s, char old, char repl)
{
    for (; *s; s++)
        if (*s == old)
            *s = repl;
    // Returns the terminator's address, not s.
    return s;
}
