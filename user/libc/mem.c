/*
 * Copy, move, fill, compare and search routines for byte arrays; copies and fills move whole
 * machine words through the aligned middle of a range and go bytewise over its head and tail.
 */
#include <stdint.h>
#include <string.h>

/* Word copies when both sides share an alignment; the board's loads and
 * stores trap on unaligned words, so mixed alignments go bytewise. */
#define WORD sizeof(uintptr_t)
#define ALIGNED(p) (((uintptr_t)(p) & (WORD - 1)) == 0)

void *memcpy(void *restrict dst, const void *restrict src, size_t n)
{
    unsigned char *d = dst;
    const unsigned char *s = src;

    /* Equal low address bits mean aligning d also aligns s, e.g. with 8-byte words 0x1003 and
       0x2013 both reach alignment after 5 bytes. */
    if ((((uintptr_t)d ^ (uintptr_t)s) & (WORD - 1)) == 0) {
        while (n && !ALIGNED(d)) {
            *d++ = *s++;
            n--;
        }
        for (; n >= WORD; n -= WORD, d += WORD, s += WORD)
            *(uintptr_t *)d = *(const uintptr_t *)s;
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = dst;
    const unsigned char *s = src;

    if (d == s || n == 0)
        return dst;
    /* With dst below src, or with no overlap, copying forwards never reads a byte it has already
       overwritten. */
    if (d < s || d >= s + n)
        return memcpy(dst, src, n);
    /* Overlap with dst above src: copy from the end down. */
    d += n;
    s += n;
    /* Both pointers now sit one past the end, so the head loop and the word loop walk downwards
       from the top. */
    if ((((uintptr_t)d ^ (uintptr_t)s) & (WORD - 1)) == 0) {
        while (n && !ALIGNED(d)) {
            *--d = *--s;
            n--;
        }
        for (; n >= WORD; n -= WORD) {
            d -= WORD;
            s -= WORD;
            *(uintptr_t *)d = *(const uintptr_t *)s;
        }
    }
    while (n--)
        *--d = *--s;
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = dst;
    uintptr_t w = (unsigned char)c;

    /* Spreads the byte across the word, e.g. 0xAB becomes 0xABABABAB; the split 16-bit shifts keep
       the expression defined when the word is only 32 bits. */
    w |= w << 8;
    w |= w << 16;
    if (WORD > 4)
        w |= w << 16 << 16;
    while (n && !ALIGNED(d)) {
        *d++ = (unsigned char)c;
        n--;
    }
    for (; n >= WORD; n -= WORD, d += WORD)
        *(uintptr_t *)d = w;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = a, *y = b;

    /* Returns the difference of the first unequal bytes taken as unsigned, so 0x80 compares above
       0x7f. */
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = s;

    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return (void *)p;
    return NULL;
}
