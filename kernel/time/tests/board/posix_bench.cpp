// The guest side of the clock benchmark: clock_gettime through its
// system-call entry.  The host counts guest instructions between the marks.
#include <karvo/compiler.h>
#include <karvo/hrtimer.h>
#include <karvo/time64.h>

extern "C" {
long SyS_clock_gettime(int which_clock, struct timespec *tp);

noinline void posix_bench_mark_begin(void)
{
    __asm__ __volatile__("" ::: "memory");
}

noinline void posix_bench_mark_end(void)
{
    __asm__ __volatile__("" ::: "memory");
}

// `calls` reads of the monotonic clock, each between a pair of marks; 0
// when every read succeeded.
int posix_bench_clock_gettime(unsigned int calls)
{
    int bad = 0;
    struct timespec ts;
    bad |= (int)SyS_clock_gettime(CLOCK_MONOTONIC, &ts);
    for (unsigned int i = 0; i < calls; i++) {
        posix_bench_mark_begin();
        bad |= (int)SyS_clock_gettime(CLOCK_MONOTONIC, &ts);
        posix_bench_mark_end();
    }
    return bad;
}

} // extern "C"
