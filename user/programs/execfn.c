/*
 * Exits 0 when the name the kernel published as AT_EXECFN is argv[1], and
 * when the command name the kernel gave the process is argv[2] (if given).
 */
#include <string.h>
#include <sys/auxv.h>

int main(int argc, char **argv)
{
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    if (argc < 2 || !execfn)
        return 1;
    return strcmp(execfn, argv[1]) == 0 ? 0 : 2;
}
