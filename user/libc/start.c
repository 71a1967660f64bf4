/*
 * Starts a program from its initial stack: takes argc, argv and envp, records environ and the
 * auxiliary vector, runs main and exits with its result.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "libc.h"

char **environ;
unsigned long *__auxv;

int main(int argc, char **argv, char **envp);

_Noreturn void __libc_start(long *sp, void (*fini)(void))
{
    int argc = (int)sp[0];
    char **argv = (char **)(sp + 1);
    char **envp = argv + argc + 1;
    char **p = envp;

    while (*p)
        p++;
    environ = envp;
    /* The auxiliary vector starts right after the NULL that ends envp. */
    __auxv = (unsigned long *)(p + 1);
    if (fini)
        atexit(fini);
    exit(main(argc, argv, envp));
}

unsigned long getauxval(unsigned long type)
{
    for (unsigned long *a = __auxv; a && a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    errno = ENOENT;
    return 0;
}
