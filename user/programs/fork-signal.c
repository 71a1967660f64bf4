/*
 * Processes and signals from user mode, run as the first program: fork and
 * the wait status, a handler entered and returned from through the vDSO's
 * trampoline, a blocked signal held until it is unblocked, a child killed
 * by a signal.  Exits with the number of the first case that failed.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ktap.h"

static volatile int caught, caught_sig;

static void on_signal(int sig)
{
    caught++;
    caught_sig = sig;
}

static int catch(int sig)
{
    struct sigaction act = {0, {on_signal}, {{0, 0, 0, 0}}};
    return rt_sigaction(sig, &act, 0, 16);
}

static int fork_and_wait_status(void)
{
    int pid = fork();
    if (pid == 0)
        _exit(7);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && status == (7 << 8);
}

static int handler_runs_and_returns(void)
{
    volatile long before = 0x12345678;
    caught = 0;
    if (catch(SIGUSR1) || kill(getpid(), SIGUSR1))
        return 0;
    return caught == 1 && caught_sig == SIGUSR1 && before == 0x12345678;
}

static int blocked_signal_waits(void)
{
    sigset_t set = {{1ul << (SIGUSR2 - 1), 0, 0, 0}};
    caught = 0;
    if (catch(SIGUSR2) || rt_sigprocmask(SIG_BLOCK, &set, 0, 16) || kill(getpid(), SIGUSR2))
        return 0;
    int held = caught == 0;
    if (rt_sigprocmask(SIG_UNBLOCK, &set, 0, 16))
        return 0;
    return held && caught == 1 && caught_sig == SIGUSR2;
}

static int child_killed_by_signal(void)
{
    int pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    if (pid < 0 || kill(pid, SIGKILL))
        return 0;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && (status & 0x7f) == SIGKILL;
}

int main(void)
{
    static int (*const cases[])(void) = {fork_and_wait_status, handler_runs_and_returns, blocked_signal_waits,
                                         child_killed_by_signal};
    static const char *const names[] = {"fork_and_wait_status", "handler_runs_and_returns",
                                        "blocked_signal_waits", "child_killed_by_signal"};
    int first_failed = 0;
    ktap_plan(4);
    for (int i = 0; i < 4; i++)
        if (!ktap_result(cases[i](), names[i]) && !first_failed)
            first_failed = i + 1;
    return first_failed;
}
