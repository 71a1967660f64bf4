// Integer lists, memory sizes and option words in boot-parameter strings.
#include <karvo/ctype.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/string.h>

extern "C" int get_option(char **str, int *pint)
{
    char *cur = *str;

    if (!cur || !*cur)
        return 0;
    char *end;
    int value = (int)simple_strtol(cur, &end, 0);
    // A lone "-" is no number, though the lenient parser steps over it.
    if (end == cur + (*cur == '-'))
        return 0;
    *pint = value;
    *str = end;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

extern "C" char *get_options(const char *str, int nints, int *ints)
{
    char *cur = (char *)str;
    int i = 1;

    while (i < nints) {
        int res = get_option(&cur, ints + i);
        if (res == 0)
            break;
        if (res == 3) {
            // ints[i] is the lower bound; the upper one is read again as
            // the next list item, so the range stores lower .. upper - 1.
            cur++;
            long long lower = ints[i];
            long long upper = simple_strtol(cur, nullptr, 0);
            if (upper < lower)
                break;
            long long room = nints - i;
            if (upper - lower > room) {
                // Cut short: fill the remaining slots and stop.
                for (int k = 0; k < room; k++)
                    ints[i + k] = (int)(lower + k);
                i = nints;
                break;
            }
            for (long long x = lower; x < upper; x++)
                ints[i++] = (int)x;
            // The increment below covers the upper bound's slot.
            i--;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return cur;
}

extern "C" unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    // A suffix counts only after a number.
    unsigned int shift = 0;
    if (endptr != ptr) {
        switch (*endptr) {
        case 'E': case 'e': shift += 10; [[fallthrough]];
        case 'P': case 'p': shift += 10; [[fallthrough]];
        case 'T': case 't': shift += 10; [[fallthrough]];
        case 'G': case 'g': shift += 10; [[fallthrough]];
        case 'M': case 'm': shift += 10; [[fallthrough]];
        case 'K': case 'k':
            shift += 10;
            endptr++;
            break;
        default:
            break;
        }
    }
    if (retptr)
        *retptr = endptr;
    return ret << shift;
}

extern "C" bool parse_option_str(const char *str, const char *option)
{
    size_t len = strlen(option);

    while (*str) {
        if (!strncmp(str, option, len)) {
            str += len;
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}
