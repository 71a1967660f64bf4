// Runtime of bare ktest images.  The host harness calls these functions
// directly on the simulated board and reads back the text they return.
#include <karvo/ktest.h>

static char list_buf[65536];
static char log_buf[16384];

static unsigned append(char *buf, unsigned len, unsigned size, const char *s)
{
    while (*s && len + 1 < size)
        buf[len++] = *s++;
    buf[len] = '\0';
    return len;
}

// One line per case: "suite<TAB>case\n", suites in link order.
extern "C" const char *ktest_bare_list(void)
{
    unsigned len = 0;
    list_buf[0] = '\0';
    for (const struct ktest_suite *const *s = __start_ktest_suites; s < __stop_ktest_suites; s++) {
        for (const struct ktest_case *c = (*s)->cases; c->run; c++) {
            len = append(list_buf, len, sizeof(list_buf), (*s)->name);
            len = append(list_buf, len, sizeof(list_buf), "\t");
            len = append(list_buf, len, sizeof(list_buf), c->name);
            len = append(list_buf, len, sizeof(list_buf), "\n");
        }
    }
    return list_buf;
}

// Runs case `kase` of suite `suite` (indices as listed); returns its status.
extern "C" int ktest_bare_run(unsigned suite, unsigned kase)
{
    struct ktest t = {};
    t.log = log_buf;
    t.log_size = sizeof(log_buf);
    log_buf[0] = '\0';
    const struct ktest_suite *const *s = __start_ktest_suites + suite;
    if (s >= __stop_ktest_suites)
        return -1;
    const struct ktest_case *c = (*s)->cases;
    for (unsigned i = 0; i < kase; i++, c++)
        if (!c->run)
            return -1;
    if (!c->run)
        return -1;
    ktest_run_case(*s, c, &t);
    return t.status;
}

extern "C" const char *ktest_bare_log(void)
{
    return log_buf;
}

extern "C" __weak int bare_main(void)
{
    return 0;
}

// With nothing to report to, an image that runs to its end parks here; the
// harness sees the thread waiting with interrupts off.
extern "C" __weak __noreturn void bare_exit(int code)
{
    for (;;)
        __asm__ __volatile__("wait");
}
