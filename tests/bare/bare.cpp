// Runtime of bare ktest images.  The host harness calls these functions
// directly on the simulated board and reads back the text they return.
#include <bare/entry.h>
#include <karvo/ktest.h>

static char list_buf[65536];
static char log_buf[16384];

// The callee-saved registers of the running case's caller (crt0.S).
struct bare_frame {
    unsigned long regs[12];
};
extern "C" int bare_catch(struct bare_frame *f);
extern "C" __noreturn void bare_throw(struct bare_frame *f);

static struct bare_frame case_frame;
static struct ktest *running;

static unsigned append(char *buf, unsigned len, unsigned size, const char *s)
{
    while (*s && len + 1 < size)
        buf[len++] = *s++;
    buf[len] = '\0';
    return len;
}


// One line per case: "suite<TAB>case\n", suites in link order.
extern "C" BARE_ENTRY const char *ktest_bare_list(void)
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
extern "C" BARE_ENTRY int ktest_bare_run(unsigned suite, unsigned kase)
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
    running = &t;
    if (!bare_catch(&case_frame))
        ktest_run_case(*s, c, &t);
    running = nullptr;
    return t.status;
}

// Every function of another subsystem that a case's code can reach but this
// image does not carry stands as a guard that comes here (scripts/link-bare.py):
// the case fails, naming the function, and the next one starts afresh.
extern "C" __noreturn void bare_absent(const char *name)
{
    if (!running)
        for (;;)
            __asm__ __volatile__("break 7");
    ktest_log_str(running, name);
    ktest_log_str(running, " is not in this image\n");
    running->status = KTEST_FAIL;
    bare_throw(&case_frame);
}

extern "C" BARE_ENTRY const char *ktest_bare_log(void)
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
