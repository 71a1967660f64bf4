// The host's trap benchmark runs one user program through the fixture and
// counts the guest instructions between the breakpoints it sets.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <asm/cpu-info.h>
#include "tfix.h"

TFIX_PROG(u_bench);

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

// The scaled waits with a chosen loops-per-jiffy, on a thread record (the
// scaling reads the running CPU's).

extern "C" {
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
}

namespace {

struct delay_args {
    unsigned long n, lpj;
    bool nano;
};

void delay_body(void *p)
{
    const struct delay_args *a = (const struct delay_args *)p;
    cpu_data[0].udelay_val = a->lpj;
    if (a->nano)
        __ndelay(a->n);
    else
        __udelay(a->n);
}

} // namespace

extern "C" void th_delay(unsigned long n, unsigned long lpj, int nano)
{
    struct delay_args a = {n, lpj, nano != 0};
    tfix_on_kernel_thread(delay_body, &a, 0);
}
