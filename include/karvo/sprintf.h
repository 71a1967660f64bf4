#pragma once
// The kernel's printf family.
//
// Output is bounded by the size given and always NUL-terminated when the size
// is not 0; the result still counts the whole text the format would produce,
// so `snprintf(NULL, 0, ...)` measures.  There is no floating point and no
// %n; %p takes letter suffixes that print the object pointed to (%pS symbols,
// %pR resources, %pM and %pI addresses, %ph hex strings, %pE escaped bytes...).
#include <karvo/compiler.h>
#include <karvo/stdarg.h>
#include <karvo/types.h>

__BEGIN_DECLS

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
// As vsnprintf, but returns what was stored (without the NUL), never more than size - 1.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
// Unbounded: the caller vouches for the buffer.
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);

// Newly allocated text (kfree it), or NULL when the allocation fails.
__must_check char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
__must_check char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
// Avoids the copy when the text is a constant: release with kfree_const().
__must_check const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);

// Decimal digits of num without a NUL; 0 when they do not fit in size bytes.
int num_to_str(char *buf, int size, unsigned long long num);

int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

// 0: %pK prints the pointer; 1: only to privileged readers outside interrupt
// context; 2: never.
extern int kptr_restrict;

__END_DECLS

// The argument of %pV: a format and its arguments expanded in place, so that
// wrappers can add a prefix to a caller's message in one print.
struct nested_format {
    const char *fmt;
    va_list *va;
};
