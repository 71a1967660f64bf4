/*
 * The process and signal benchmarks, run as the first program.  Each phase
 * lies between two getppid marks, which the board bench stops at:
 * N signals sent to this process and handled, each returning through the
 * vDSO's trampoline; N fork + exit + wait; N clock_gettime system calls.
 * Then a periodic timer delivers N signals to a paused process, and its
 * handler marks each delivery with getpgrp, which the bench pairs with the
 * timer's expiry in the kernel.
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int getpgrp(void);

static void marker(void)
{
    (void)getppid();
}

static void nothing(int sig)
{
    (void)sig;
}

static void delivered(int sig)
{
    (void)sig;
    (void)getpgrp();
}

static int handle(int sig, void (*fn)(int))
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = fn;
    return rt_sigaction(sig, &act, 0, sizeof(sigset_t));
}

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 20;

    if (handle(SIGUSR1, nothing))
        return 1;
    int me = getpid();
    marker();
    for (int i = 0; i < n; i++)
        kill(me, SIGUSR1);
    marker();

    marker();
    for (int i = 0; i < n; i++) {
        int pid = fork();
        if (pid == 0)
            _exit(0);
        int status;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            return 2;
    }
    marker();

    struct timespec ts;
    marker();
    for (int i = 0; i < n; i++)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    marker();

    timer_t t;
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    if (handle(SIGUSR2, delivered) || timer_create(CLOCK_MONOTONIC, &ev, &t))
        return 3;
    struct itimerspec its = {{0, 2000000}, {0, 2000000}}, zero;
    memset(&zero, 0, sizeof(zero));
    if (timer_settime(t, 0, &its, 0))
        return 4;
    for (int i = 0; i < n; i++)
        pause();
    timer_settime(t, 0, &zero, 0);
    return 0;
}
