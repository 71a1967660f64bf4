/*
 * Memory allocation, process exit, environment lookup and string-to-number conversion.
 */
#ifndef _STDLIB_H
#define _STDLIB_H

#include <stddef.h>

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void *realloc(void *ptr, size_t size);
void free(void *ptr);

/* Holds at most 32 handlers and returns -1 once full. exit runs the handlers in reverse order of
   registration. */
int atexit(void (*fn)(void));
/* exit runs the atexit handlers and flushes stdio before ending the process. _Exit skips both
   steps. */
_Noreturn void exit(int status);
_Noreturn void _Exit(int status);
_Noreturn void abort(void);

char *getenv(const char *name);

int atoi(const char *s);
long atol(const char *s);
long strtol(const char *s, char **end, int base);
unsigned long strtoul(const char *s, char **end, int base);
long long strtoll(const char *s, char **end, int base);
unsigned long long strtoull(const char *s, char **end, int base);

int abs(int v);
long labs(long v);

#endif
