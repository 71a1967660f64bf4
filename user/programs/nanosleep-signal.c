/*
 * nanosleep interrupted by signals, run as the first program: a caught
 * signal ends the sleep with EINTR and writes the time still to sleep; a
 * stop and continue in the middle restarts the sleep, which then ends when
 * it was first due.  Exits with the number of the first case that failed.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "ktap.h"

struct ts {
    long tv_sec, tv_nsec;
};
struct tv {
    long tv_sec, tv_usec;
};
struct itv {
    struct tv interval, value;
};

int nanosleep(const struct ts *req, struct ts *rem);
int clock_gettime(int clock, struct ts *now);
int setitimer(int which, const struct itv *v, struct itv *old);
int waitpid(int pid, int *status, int options);

#define CLOCK_MONOTONIC 1
#define ITIMER_REAL 0

static volatile int alarms;

static void on_alarm(int sig)
{
    (void)sig;
    alarms++;
}

static long long now_ns(void)
{
    struct ts t;
    if (clock_gettime(CLOCK_MONOTONIC, &t))
        return -1;
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long ns_of(const struct ts *t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }

/* A 2 s sleep with SIGALRM due after 0.5 s: EINTR, about 1.5 s left. */
static int caught_signal_writes_the_remaining_time(void)
{
    struct sigaction act = {.sa_flags = 0, .sa_handler = on_alarm};
    struct itv alarm = {{0, 0}, {0, 500000}};
    if (rt_sigaction(SIGALRM, &act, 0, 16) || setitimer(ITIMER_REAL, &alarm, 0))
        return 0;
    struct ts req = {2, 0}, rem = {-1, -1};
    long long start = now_ns();
    int r = nanosleep(&req, &rem);
    int err = errno;
    long long slept = now_ns() - start;
    long long left = ns_of(&rem);
    ktap_diag("nanosleep %d errno %d after %lld ns, %lld ns left", r, err, slept, left);
    if (r != -1 || err != EINTR || alarms != 1)
        return 0;
    /* The time left runs from the alarm to the end the kernel set on entry,
     * so it is a little over 1.5 s (the calls before the sleep) and never
     * more than the request less the alarm's delay by much; with what was
     * slept it covers the request, plus the call's own time. */
    if (rem.tv_nsec < 0 || rem.tv_nsec >= 1000000000L || left < 1450000000LL || left > 1510000000LL)
        return 0;
    long long sum = slept + left;
    if (sum < 2000000000LL || sum > 2050000000LL)
        return 0;
    /* The rest is then slept whole. */
    start = now_ns();
    if (nanosleep(&rem, 0))
        return 0;
    return now_ns() - start >= left;
}

/* A child sleeping 1 s is stopped and continued in the middle; its sleep
 * restarts through restart_syscall and ends when it was first due. */
static int stop_and_continue_restart_the_sleep(void)
{
    int pid = fork();
    if (pid == 0) {
        struct ts req = {1, 0}, rem = {-1, -1};
        long long start = now_ns();
        int r = nanosleep(&req, &rem);
        long long slept = now_ns() - start;
        _exit(r == 0 && slept >= 1000000000LL && slept < 1100000000LL ? 0 : 1);
    }
    if (pid < 0)
        return 0;
    struct ts fifth = {0, 200000000};
    if (nanosleep(&fifth, 0) || kill(pid, SIGSTOP) || nanosleep(&fifth, 0) || kill(pid, SIGCONT))
        return 0;
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return 0;
    ktap_diag("child status 0x%x", status);
    return status == 0;
}

int main(void)
{
    static int (*const cases[])(void) = {caught_signal_writes_the_remaining_time,
                                         stop_and_continue_restart_the_sleep};
    static const char *const names[] = {"caught_signal_writes_the_remaining_time",
                                        "stop_and_continue_restart_the_sleep"};
    int first_failed = 0;
    ktap_plan(2);
    for (int i = 0; i < 2; i++)
        if (!ktap_result(cases[i](), names[i]) && !first_failed)
            first_failed = i + 1;
    return first_failed;
}
