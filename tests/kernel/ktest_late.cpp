// The test build of the kernel: the suites linked into it run once, as a
// late init call, and report in KTAP on the console.
#include <karvo/init.h>
#include <karvo/ktest.h>

// Cleared by board tests that boot the test build for its planted
// programs only: the suites are then not run.  In data, not in bss, so that
// a write before the kernel starts stays.
extern "C" int ktest_run_suites;
int ktest_run_suites = 1;

namespace {

bool ran;

int ktest_late_init(void)
{
    if (ran)
        return 0;
    ran = true;
    if (!ktest_run_suites)
        return 0;
    struct ktest_totals totals;
    ktest_run_ktap(&totals);
    return 0;
}

} // namespace

late_initcall(ktest_late_init);

// Process 1 does not run the init calls yet.  Until it does, the boot thread
// calls this at the last point it reaches, in rest_init before the idle spin;
// once the init calls run, the late one has come first and this does nothing.
extern "C" void ktest_boot_end(void)
{
    ktest_late_init();
}
