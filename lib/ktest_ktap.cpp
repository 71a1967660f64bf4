// The in-kernel runner: every suite linked into the image, case by case, on
// the console in KTAP.  Each suite is a subtest of the top level:
//
//   KTAP version 1
//   1..2
//       KTAP version 1
//       # Subtest: kstrtox
//       1..3
//       ok 1 parses_hex
//       # lib/tests/kstrtox_test.cpp:40: Expected ...
//       not ok 2 rejects_overflow
//       ok 3 from_user # SKIP why
//   not ok 1 kstrtox
//
// Kept apart from the case core (ktest.cpp) so that bare images, which have
// no log, link without it.
#include <karvo/ktest.h>
#include <karvo/printk.h>
#include <karvo/cpumask.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>

namespace {

char case_log[16384];

// The start of the next line of `p`, and its length in *len.
const char *next_line(const char *p, int *len)
{
    const char *e = p;
    while (*e && *e != '\n')
        e++;
    *len = (int)(e - p);
    return *e ? e + 1 : e;
}

bool starts_with(const char *p, int len, const char *prefix)
{
    int i = 0;
    for (; prefix[i]; i++)
        if (i >= len || p[i] != prefix[i])
            return false;
    return true;
}

// The case's log as diagnostics of its suite, before its result line; the
// reason of a skip goes on the result line instead.
void print_log(const char *log, const char **skip_reason, int *skip_len)
{
    *skip_reason = nullptr;
    *skip_len = 0;
    int len;
    for (const char *p = log; *p;) {
        const char *line = p;
        p = next_line(p, &len);
        if (starts_with(line, len, "    # SKIP ")) {
            if (!*skip_reason) {
                *skip_reason = line + 11;
                *skip_len = len - 11;
            }
            continue;
        }
        // The log indents its own lines by four, first lines with "# ".
        if (starts_with(line, len, "    # ")) {
            line += 6;
            len -= 6;
        } else if (starts_with(line, len, "    ")) {
            line += 4;
            len -= 4;
        }
        printk(KERN_INFO "    # %.*s\n", len, line);
    }
}

// The suite's result: failed if a case failed, skipped if every case was.
int run_suite(const struct ktest_suite *suite, unsigned int index, struct ktest_totals *totals)
{
    unsigned int n = 0;
    for (const struct ktest_case *c = suite->cases; c->run; c++)
        n++;
    printk(KERN_INFO "    KTAP version 1\n");
    printk(KERN_INFO "    # Subtest: %s\n", suite->name);
    printk(KERN_INFO "    1..%u\n", n);

    unsigned int failed = 0, skipped = 0, number = 0;
    for (const struct ktest_case *c = suite->cases; c->run; c++) {
        struct ktest t = {};
        t.log = case_log;
        t.log_size = sizeof(case_log);
        case_log[0] = '\0';
        ktest_run_case(suite, c, &t);

        const char *reason;
        int reason_len;
        print_log(case_log, &reason, &reason_len);
        number++;
        if (t.status == KTEST_PASS) {
            printk(KERN_INFO "    ok %u %s\n", number, c->name);
            totals->passed++;
        } else if (t.status == KTEST_SKIP) {
            printk(KERN_INFO "    ok %u %s # SKIP %.*s\n", number, c->name, reason_len, reason ? reason : "");
            totals->skipped++;
            skipped++;
        } else {
            printk(KERN_INFO "    not ok %u %s\n", number, c->name);
            totals->failed++;
            failed++;
        }
    }

    if (failed) {
        printk(KERN_INFO "not ok %u %s\n", index, suite->name);
        return KTEST_FAIL;
    }
    if (n && skipped == n) {
        printk(KERN_INFO "ok %u %s # SKIP every case skipped\n", index, suite->name);
        return KTEST_SKIP;
    }
    printk(KERN_INFO "ok %u %s\n", index, suite->name);
    return KTEST_PASS;
}

} // namespace

// Where the run ends; the board harness stops the board here.
extern "C" noinline void ktest_ktap_finished(const struct ktest_totals *totals)
{
    __asm__ __volatile__("" : : "r"(totals) : "memory");
}

void ktest_run_ktap(struct ktest_totals *totals)
{
    *totals = {};
    unsigned int suites = (unsigned int)(__stop_ktest_suites - __start_ktest_suites);
    printk(KERN_INFO "KTAP version 1\n");
    printk(KERN_INFO "1..%u\n", suites);
    unsigned int index = 0;
    for (const struct ktest_suite *const *s = __start_ktest_suites; s < __stop_ktest_suites; s++)
        run_suite(*s, ++index, totals);
    printk(KERN_INFO "# ktest: %u passed, %u failed, %u skipped\n", totals->passed, totals->failed,
           totals->skipped);
    // The board harness stops the boot CPU at the end and runs its own calls
    // there, in this thread: the run ends on CPU 0, wherever balancing took it.
    if (set_cpus_allowed_ptr)
        (void)set_cpus_allowed_ptr(current, cpumask_of(0));
    ktest_ktap_finished(totals);
}
