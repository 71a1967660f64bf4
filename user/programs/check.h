/*
 * What the case-table programs share: the check that ends a case with its
 * place and errno, and the small clock and signal steps their cases take.
 */
#ifndef KARVO_USER_CHECK_H
#define KARVO_USER_CHECK_H

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "ktap.h"

#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            ktap_diag("%s:%d: %s (errno %d)", __func__, __LINE__, #cond, errno); \
            return 0;                                                              \
        }                                                                          \
    } while (0)

static inline long long ts_ns(const struct timespec *ts)
{
    return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

/* The clock's reading in nanoseconds, or -1 if it cannot be read. */
static inline long long read_ns(clockid_t id)
{
    struct timespec ts;
    if (clock_gettime(id, &ts))
        return -1;
    return ts_ns(&ts);
}

static inline long long now_ns(void) { return read_ns(CLOCK_MONOTONIC); }

/* Sleeps the whole time even when handled signals cut the sleep short. */
static inline void sleep_ms(long long ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) && errno == EINTR)
        ;
}

static inline int on_siginfo(int sig, void (*fn)(int, siginfo_t *, void *), unsigned flags)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = fn;
    act.sa_flags = flags | SA_SIGINFO;
    return rt_sigaction(sig, &act, 0, sizeof(sigset_t));
}

/* Blocks or unblocks one signal, as `how` says. */
static inline int mask(int how, int sig)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    return rt_sigprocmask(how, &s, 0, sizeof(s));
}

#endif
