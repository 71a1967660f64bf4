/*
 * An output-only stdio: formatted printing to a FILE, a descriptor or a caller's buffer, plus
 * character, string and block writes and flushing. No input or file-opening calls are declared.
 * FILE stays opaque, so callers reach streams only through stdout and stderr.
 */
#ifndef _STDIO_H
#define _STDIO_H

#include <stdarg.h>
#include <stddef.h>

#define EOF (-1)
#define BUFSIZ 1024

/* Output only: stdout is line-buffered, stderr unbuffered. */
typedef struct __file FILE;
extern FILE *const stdout;
extern FILE *const stderr;

/* The format attribute makes the compiler check the arguments against the format string: it gives
   the format's position and that of the first variadic argument. */
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* These take a va_list the caller has already started, so wrappers can pass their own variadic
   arguments along. */
int vprintf(const char *fmt, va_list ap);
int vfprintf(FILE *f, const char *fmt, va_list ap);
int vdprintf(int fd, const char *fmt, va_list ap);
int vsprintf(char *buf, const char *fmt, va_list ap);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

int fputc(int c, FILE *f);
int putc(int c, FILE *f);
int putchar(int c);
int fputs(const char *s, FILE *f);
int puts(const char *s);
size_t fwrite(const void *buf, size_t size, size_t count, FILE *f);
int fflush(FILE *f);
int ferror(FILE *f);

#endif
