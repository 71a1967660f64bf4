// The host's trap benchmark runs one user program through the fixture and
// counts the guest instructions between the breakpoints it sets.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include "tfix.h"

TFIX_PROG(u_bench);

extern "C" {
// The unimplemented calls' handler belongs to the process code; until it
// is in the image the benchmark's null call has this one.
__weak long sys_ni_syscall(void)
{
    return -ENOSYS;
}
}

namespace {

void bench_body(struct ktest *t)
{
    struct tfix_exit ex;
    TFIX_USER(u_bench, nullptr, &ex);
    KTEST_EXPECT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
}

} // namespace

extern "C" int th_bench(void)
{
    static char log[512];
    struct ktest t = {"th_bench", KTEST_PASS, log, 0, sizeof(log), nullptr};
    tfix_run(&t, bench_body);
    return t.status;
}
