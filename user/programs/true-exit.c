/*
 * The program the exec tests run: exits 0, or, when EXPECT_ARGS is set, 0
 * only if its arguments joined with "|" are exactly that text (and
 * EXPECT_ARGC, when set, is its argument count).
 */
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    const char *want_argc = getenv("EXPECT_ARGC");
    if (want_argc && atoi(want_argc) != argc)
        return 1;
    const char *want = getenv("EXPECT_ARGS");
    if (!want)
        return 0;
    size_t pos = 0;
    for (int i = 0; i < argc; i++) {
        size_t n = strlen(argv[i]);
        if (i) {
            if (want[pos] != '|')
                return 2;
            pos++;
        }
        if (strncmp(want + pos, argv[i], n) != 0)
            return 3;
        pos += n;
    }
    return want[pos] == '\0' ? 0 : 4;
}
