#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "libc.h"

#define ATEXIT_MAX 32

static void (*atexit_fns[ATEXIT_MAX])(void);
static int atexit_count;

int atexit(void (*fn)(void))
{
    if (atexit_count == ATEXIT_MAX)
        return -1;
    atexit_fns[atexit_count++] = fn;
    return 0;
}

_Noreturn void exit(int status)
{
    /* A handler may call atexit itself; take each from the end afresh. */
    while (atexit_count > 0)
        atexit_fns[--atexit_count]();
    __stdio_flush_all();
    _exit(status);
}

_Noreturn void _Exit(int status)
{
    _exit(status);
}

_Noreturn void abort(void)
{
    kill(getpid(), SIGABRT);
    /* Blocked or caught and returned: end with the status a signal would give. */
    _exit(128 + SIGABRT);
}
