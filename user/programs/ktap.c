#include <stdarg.h>
#include <stdio.h>

#include "ktap.h"

static int next_case = 1;
static int failures;

void ktap_plan(int cases)
{
    printf("KTAP version 1\n1..%d\n", cases);
}

int ktap_result(int ok, const char *name)
{
    printf("%sok %d %s\n", ok ? "" : "not ", next_case++, name);
    if (!ok)
        failures++;
    return ok;
}

void ktap_diag(const char *fmt, ...)
{
    va_list ap;

    fputs("# ", stdout);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
}

int ktap_status(void)
{
    return failures ? 1 : 0;
}
