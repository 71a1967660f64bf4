// Shell-style wildcard matching.
#include <karvo/glob.h>

// Tests c against the class starting after "[" at p.  Returns false when
// the class has no closing "]" (the "[" is then literal); otherwise stores
// the outcome in *match and the pattern position after the class in *next.
static bool match_class(const char *p, unsigned char c, bool *match, const char **next)
{
    bool inverted = *p == '!';
    const char *cls = p + inverted;
    bool hit = false;

    // The first member may be "]": read a member before looking for the end.
    for (;;) {
        unsigned char lo = *cls++, hi = lo;
        if (lo == '\0')
            return false;
        if (cls[0] == '-' && cls[1] != ']') {
            hi = cls[1];
            if (hi == '\0')
                return false;
            cls += 2;
        }
        hit |= lo <= c && c <= hi;
        if (*cls == ']') {
            cls++;
            break;
        }
    }

    // The end of the string never matches a class, inverted or not.
    *match = c != '\0' && hit != inverted;
    *next = cls;
    return true;
}

extern "C" bool glob_match(const char *pat, const char *str)
{
    // Where to resume after the latest "*": the pattern after it, and the
    // string position it currently stops at.
    const char *star_pat = nullptr, *star_str = nullptr;

    for (;;) {
        unsigned char c = *str, d = *pat;
        const char *next = pat + 1;
        bool ok;

        if (d == '*') {
            if (!*next)
                return true;
            star_pat = next;
            star_str = str;
            pat = next;
            continue;
        }

        if (d == '?') {
            ok = c != '\0';
        } else if (d == '[' && match_class(pat + 1, c, &ok, &next)) {
            // ok and next are set
        } else {
            if (d == '\\' && pat[1]) {
                d = pat[1];
                next = pat + 2;
            }
            if (c == d && d == '\0')
                return true;
            ok = c == d;
        }

        if (ok) {
            pat = next;
            str++;
            continue;
        }
        // Let the latest "*" swallow one more character, if there is one.
        if (!star_pat || c == '\0')
            return false;
        pat = star_pat;
        str = ++star_str;
    }
}
