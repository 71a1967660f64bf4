// Splitting a command into an argument vector for the programs the kernel starts.
#include <karvo/ctype.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/slab.h>
#include <karvo/string.h>

// The largest allocation, less one for the NUL.
static constexpr size_t argv_max_len = (4u << 20) - 1;

static int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;

    for (; *str; str++) {
        if (isspace(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            count++;
        }
    }
    return count;
}

// The vector's hidden slot before the first argument holds the copied string.
extern "C" void argv_free(char **argv)
{
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    char *argv_str = kstrndup(str, argv_max_len, gfp);
    if (!argv_str)
        return nullptr;

    int argc = count_argc(argv_str);
    char **argv = (char **)kmalloc(sizeof(*argv) * (argc + 2), gfp);
    if (!argv) {
        kfree(argv_str);
        return nullptr;
    }

    *argv = argv_str;
    char **argv_ret = ++argv;
    bool was_space = true;
    for (; *argv_str; argv_str++) {
        if (isspace(*argv_str)) {
            was_space = true;
            *argv_str = '\0';
        } else if (was_space) {
            was_space = false;
            *argv++ = argv_str;
        }
    }
    *argv = nullptr;

    if (argcp)
        *argcp = argc;
    return argv_ret;
}
