#pragma once
// Variable argument lists: the compiler's own, since o32 places 64-bit
// arguments in aligned register pairs and stack slots that only it tracks.

typedef __builtin_va_list va_list;

#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_arg(ap, type) __builtin_va_arg(ap, type)
#define va_copy(dst, src) __builtin_va_copy(dst, src)
#define va_end(ap) __builtin_va_end(ap)
