#pragma once
// Runs one suite by itself, for a board test that calls it where the boot
// stopped: each case's result line and, for a failure, its log.
#include <karvo/ktest.h>
#include <karvo/printk.h>

namespace tty_test {

inline int run_suite_alone(const struct ktest_suite *suite)
{
    static char log[8192];
    int failed = 0, number = 0;
    printk(KERN_INFO "    # Subtest: %s\n", suite->name);
    for (const struct ktest_case *c = suite->cases; c->run; c++) {
        struct ktest t = {};
        t.log = log;
        t.log_size = sizeof(log);
        log[0] = '\0';
        ktest_run_case(suite, c, &t);
        number++;
        if (t.status == KTEST_FAIL) {
            failed++;
            printk(KERN_INFO "%s\n", log);
            printk(KERN_INFO "    not ok %d %s\n", number, c->name);
        } else if (t.status == KTEST_SKIP) {
            printk(KERN_INFO "    ok %d %s # SKIP %s\n", number, c->name, log);
        } else {
            printk(KERN_INFO "    ok %d %s\n", number, c->name);
        }
    }
    printk(KERN_INFO "%s %s\n", failed ? "not ok 1" : "ok 1", suite->name);
    return failed;
}

} // namespace tty_test
