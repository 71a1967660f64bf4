#pragma once
// The kernel's string and memory routines.  The C ones keep their C contracts
// (comparisons return the difference of the first differing bytes, taken as
// unsigned); the bounded and kernel-specific ones are documented below.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
// The first byte equal to c, or p + n when there is none.
void *memscan(void *p, int c, size_t n);
// The first byte that differs from c, or NULL when all n bytes equal c.
void *memchr_inv(const void *p, int c, size_t n);
// Zeroes n bytes even when the compiler sees no later read (wiping secrets).
void memzero_explicit(void *p, size_t n);
// Number of set bits in a byte range.
size_t memweight(const void *ptr, size_t bytes);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
// strlen(src); a result >= size means the copy was cut.
size_t strlcpy(char *dst, const char *src, size_t size);
// strlen(dst) + strlen(src); dst must already be shorter than size.
size_t strlcat(char *dst, const char *src, size_t size);
// Characters copied, or -E2BIG when src did not fit (dst then holds its
// first count - 1 characters) or count is 0.  Always NUL-terminates when count > 0.
__must_check ssize_t strscpy(char *dst, const char *src, size_t count);

char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
char *strchrnul(const char *s, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *accept);
char *strstr(const char *haystack, const char *needle);
char *strnstr(const char *haystack, const char *needle, size_t n);
char *strsep(char **s, const char *delim);

char *skip_spaces(const char *s);
// Cuts trailing white space in place; returns the first non-blank character.
char *strim(char *s);
// Replaces every `old` by `repl`; returns the terminating NUL.
char *strreplace(char *s, char old, char repl);
// Equal, where either may carry one extra trailing newline (sysfs writes).
bool sysfs_streq(const char *a, const char *b);
// Index of s among the first n entries (stopping at a NULL one), or -EINVAL.
int match_string(const char *const *array, size_t n, const char *s);

// Duplicates from the memory-management code, for callers that own the copy.
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// len bytes of s and a terminator.
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
// Copies of user memory: error pointers for -EFAULT and -ENOMEM, and for a
// string that does not fit in n bytes with its terminator, -EINVAL.
void *memdup_user(const void __user *src, size_t len);
void *memdup_user_nul(const void __user *src, size_t len);
char *strndup_user(const char __user *s, long n);

__END_DECLS

// The older name of strim().
static inline char *strstrip(char *s)
{
    return strim(s);
}

static inline bool strstarts(const char *str, const char *prefix)
{
    return strncmp(str, prefix, strlen(prefix)) == 0;
}
