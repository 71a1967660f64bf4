#ifndef _LIBC_INTERNAL_H
#define _LIBC_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>

/* Where the formatting engine sends its text. */
struct format_sink {
    void (*put)(struct format_sink *sink, const char *s, size_t n);
};

/* Formats into the sink; returns the number of characters produced. */
int __format(struct format_sink *sink, const char *fmt, va_list ap);

long __syscall_error(long error);
void __stdio_flush_all(void);
_Noreturn void __libc_start(long *sp, void (*fini)(void));

/* Filled by __libc_start from the initial stack. */
extern unsigned long *__auxv;

#endif
