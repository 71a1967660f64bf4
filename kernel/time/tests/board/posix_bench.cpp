// The guest side of the clock benchmark: clock_gettime through its
// system-call entry, and one periodic POSIX timer whose signal is taken
// each period.  The host counts guest instructions between the marks (and
// from the timer's signal being sent to its being taken).
#include <karvo/compiler.h>
#include <karvo/posix-timers.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/time64.h>

extern "C" {
long SyS_clock_gettime(int which_clock, struct timespec *tp);
long SyS_timer_create(int which_clock, struct sigevent *timer_event_spec, int *created_timer_id);
long SyS_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting, struct itimerspec *old_setting);
long SyS_timer_delete(int timer_id);
long SyS_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts, size_t sigsetsize);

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

// A 1 ms periodic timer with its signal blocked; each period's signal is
// taken and followed by the end mark.  0 when all `signals` came.
int posix_bench_timer_signal(unsigned int signals)
{
    sigset_t set = {};
    sigaddset(&set, SIGRTMIN);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    int id;
    if (SyS_timer_create(CLOCK_MONOTONIC, &ev, &id))
        return -1;
    struct itimerspec s = {{0, 1000000}, {0, 1000000}};
    if (SyS_timer_settime(id, 0, &s, nullptr))
        return -2;
    int bad = 0;
    for (unsigned int i = 0; i < signals; i++) {
        struct timespec wait = {1, 0};
        siginfo_t info;
        bad |= SyS_rt_sigtimedwait(&set, &info, &wait, sizeof(set)) != SIGRTMIN;
        posix_bench_mark_end();
    }
    SyS_timer_delete(id);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return bad ? -3 : 0;
}

} // extern "C"
