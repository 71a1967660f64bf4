/*
 * Prints what the kernel handed the program at entry, so that a board test
 * can compare it with what it asked for: the argument and environment
 * vectors and a few auxiliary entries.
 */
#include <stdio.h>
#include <sys/auxv.h>

void _start(void);

int main(int argc, char **argv, char **envp)
{
    int envc = 0;

    printf("hello: argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("hello: argv[%d]=\"%s\"\n", i, argv[i]);
    if (argv[argc])
        printf("hello: argv[%d] is not null\n", argc);
    for (; envp[envc]; envc++)
        printf("hello: envp[%d]=\"%s\"\n", envc, envp[envc]);
    printf("hello: envc=%d\n", envc);
    printf("hello: pagesize=%lu\n", getauxval(AT_PAGESZ));
    printf("hello: entry %s\n",
           getauxval(AT_ENTRY) == (unsigned long)_start ? "matches _start" : "differs");
    return 0;
}
