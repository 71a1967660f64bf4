// Formatting into a newly allocated string.
#include <karvo/bug.h>
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    unsigned int first, second;
    char *p;
    va_list aq;

    // Measure first: the text is formatted twice rather than guessed at.
    va_copy(aq, ap);
    first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    p = (char *)kmalloc_track_caller(first + 1, gfp);
    if (!p)
        return nullptr;

    second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
    // An argument that changed between the passes (a string being written
    // concurrently); the text is cut to what was measured, never overrun.
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
         first, second, fmt);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    char *p;

    va_start(ap, fmt);
    p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

// Names built once from a constant ("%s" of a constant, or a format without
// conversions) need no copy at all.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s"))
        return kstrdup_const(va_arg(ap, const char *), gfp);
    return kvasprintf(gfp, fmt, ap);
}
