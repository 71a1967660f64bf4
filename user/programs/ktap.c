/*
 * Writes KTAP lines to standard output and keeps the counts that ktap_status turns into the exit
 * code; results and skips share one case counter, so each prints the next number in one sequence.
 */
#include <stdarg.h>
#include <stdio.h>

#include "ktap.h"

static int next_case = 1;
static int failures;
static int skipped;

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

void ktap_skip(const char *name, const char *reason)
{
    printf("ok %d %s # SKIP %s\n", next_case++, name, reason);
    skipped++;
}

int ktap_status(void)
{
    if (failures)
        return 1;
    return skipped ? KTAP_SKIPPED : 0;
}
