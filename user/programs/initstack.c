/*
 * Run as the first program with "rdinit=/tests/initstack -- one two" and
 * the boot word KARVO_WORD=yes: checks the initial stack the kernel built
 * (argument and environment vectors, the auxiliary vector in its order, the
 * strings and random bytes above them) and exits with the number of the
 * first check that failed, 0 when all hold.
 */
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

void _start(void);

static const unsigned long kOrder[] = {
    AT_SYSINFO_EHDR, AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM, AT_BASE, AT_FLAGS,
    AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID, AT_SECURE, AT_RANDOM, AT_EXECFN,
};

static int has_env(char **envp, const char *s)
{
    for (; *envp; envp++)
        if (!strcmp(*envp, s))
            return 1;
    return 0;
}

static int check(int argc, char **argv, char **envp)
{
    unsigned long sp = (unsigned long)argv - 4;
    if (argc != 3 || strcmp(argv[0], "/tests/initstack") || strcmp(argv[1], "one") || strcmp(argv[2], "two") ||
        argv[3])
        return 1;
    if (!has_env(envp, "HOME=/") || !has_env(envp, "TERM=karvo") || !has_env(envp, "KARVO_WORD=yes"))
        return 2;
    if (sp % 16 || *(long *)sp != argc)
        return 3;
    if (getauxval(AT_PAGESZ) != 4096 || getauxval(AT_PHENT) != 32 || getauxval(AT_CLKTCK) != 100 ||
        getauxval(AT_FLAGS) != 0 || getauxval(AT_BASE) != 0)
        return 4;
    if (getauxval(AT_ENTRY) != (unsigned long)_start)
        return 5;
    const unsigned char *phdr = (const unsigned char *)getauxval(AT_PHDR);
    if (!phdr || memcmp(phdr - 52, "\177ELF", 4) || getauxval(AT_PHNUM) == 0)
        return 6;
    if (getauxval(AT_UID) || getauxval(AT_EUID) || getauxval(AT_GID) || getauxval(AT_EGID) ||
        getauxval(AT_SECURE))
        return 7;
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    unsigned long rnd = getauxval(AT_RANDOM);
    if (!execfn || strcmp(execfn, "/tests/initstack"))
        return 8;
    /* The file name is the highest string, 4 bytes below the region's end. */
    if (((unsigned long)execfn + strlen(execfn) + 1 + 4) % 4096)
        return 9;
    /* Strings in order, each right after the one before. */
    char *next = argv[0];
    for (int i = 0; i < argc; i++) {
        if (argv[i] != next)
            return 10;
        next += strlen(argv[i]) + 1;
    }
    for (char **e = envp; *e; e++) {
        if (*e != next)
            return 10;
        next += strlen(*e) + 1;
    }
    if (next != execfn)
        return 10;
    char **end = envp;
    while (*end)
        end++;
    unsigned long *aux = (unsigned long *)(end + 1);
    if (rnd <= (unsigned long)aux || rnd + 16 > (unsigned long)argv[0])
        return 11;
    for (unsigned i = 0; i < sizeof(kOrder) / sizeof(kOrder[0]); i++)
        if (aux[2 * i] != kOrder[i])
            return 12;
    unsigned i = sizeof(kOrder) / sizeof(kOrder[0]);
    if (aux[2 * i] == AT_PLATFORM)
        i++;
    if (aux[2 * i] != AT_NULL)
        return 13;
    unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso % 4096 || (vdso && memcmp((void *)vdso, "\177ELF", 4)))
        return 14;
    return 0;
}

int main(int argc, char **argv, char **envp)
{
    int failed = check(argc, argv, envp);
    printf("initstack: %s (check %d)\n", failed ? "failed" : "passed", failed);
    return failed;
}
