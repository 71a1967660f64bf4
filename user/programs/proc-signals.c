/*
 * Processes and signals from user mode, run as process 1: fork, vfork and
 * threads, the wait calls' reports, the o32 signal frame as a handler sees
 * it and every register coming back through the trampoline, the alternate
 * stack, restarts, blocked, merged and queued signals, SIGCHLD, orphans and
 * reparenting, and the id, session, limit and name calls.  Prints KTAP;
 * the exit status is ktap_status().
 */
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "ktap.h"

int setsid(void);
int getsid(pid_t pid);
int getpgid(pid_t pid);
int setpgid(pid_t pid, pid_t pgid);
int setresuid(uid_t r, uid_t e, uid_t s);
int getresuid(uid_t *r, uid_t *e, uid_t *s);
int setgroups(int n, const gid_t *list);
int getgroups(int n, gid_t *list);
int prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);
/* Ends only the calling thread. The group-exit test relies on this to have its leader leave while
   its other threads run on. */
int exit_thread(int status);

/* Run while a SIGALRM is due. A nonzero result is reported as the number of the register that came
   back changed, and zero means none did. */
int regs_survive_signal(void);
void regs_clobber_handler(int sig);
/* Set to 0 before each run of the register test, before the timer is armed. */
extern volatile int regs_flag;

/* Installs fn as a plain handler with the given flags. The memset leaves sa_mask empty and every
   other field zero, so no stray bits reach the call. It returns the rt_sigaction result, 0 on
   success, and passes sizeof(sigset_t) as the set size; the sigaction test shows any other size is
   refused with EINVAL. */
static int on_handler(int sig, void (*fn)(int), unsigned flags)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = fn;
    act.sa_flags = flags;
    return rt_sigaction(sig, &act, 0, sizeof(sigset_t));
}

/* ---- fork, vfork, threads and the wait calls ---- */

static int wait_reports_exit_and_signal_status(void)
{
    /* Each row's status is the whole wait status word. An exit code sits in bits 8 to 15, so exit
       7 gives 0x0700 and exit 255 gives 0xff00. A fatal signal's number sits in the low bits, with
       no other bits set. */
    static const struct {
        int how;        /* 0: exit with arg, 1: killed by arg from the parent */
        int arg;
        int status;
    } rows[] = {{0, 0, 0x0000}, {0, 7, 0x0700}, {0, 255, 0xff00}, {1, SIGTERM, SIGTERM}, {1, SIGKILL, SIGKILL},
                {1, SIGUSR2, SIGUSR2}};
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        int pid = fork();
        CHECK(pid >= 0);
        if (pid == 0) {
            if (rows[i].how == 0)
                _exit(rows[i].arg);
            /* A child for a kill row pauses forever, so only the parent's signal can end it. */
            for (;;)
                pause();
        }
        if (rows[i].how == 1)
            CHECK(kill(pid, rows[i].arg) == 0);
        int status = -1;
        struct rusage ru;
        /* Filling with 0xff bytes makes any field the call leaves unwritten read as -1. The
           tv_usec range check below then fails. */
        memset(&ru, 0xff, sizeof(ru));
        CHECK(wait4(pid, &status, 0, &ru) == pid);
        if (status != rows[i].status) {
            ktap_diag("row %u: status %#x, want %#x", i, status, rows[i].status);
            return 0;
        }
        CHECK(ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000);
    }
    errno = 0;
    /* All six children are reaped by now. A WNOHANG wait therefore reports ECHILD rather than 0. */
    CHECK(wait4(-1, 0, WNOHANG, 0) == -1 && errno == ECHILD);
    return 1;
}

static int wnohang_then_the_exit(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* The 20 ms sleep gives the first WNOHANG wait a live child, so it returns 0. The blocking
           wait then sees exit 3 as 0x300. */
        sleep_ms(20);
        _exit(3);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, WNOHANG) == 0);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0x300);
    return 1;
}

static int waitid_reports_and_wnowait_keeps_the_child(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        setpgid(0, 0);
        _exit(9);
    }
    /* Either side may set the group first. */
    setpgid(pid, pid);
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    /* WNOWAIT twice: the same report, the child still there. */
    for (int round = 0; round < 2; round++) {
        CHECK(waitid(P_PID, pid, &si, WEXITED | WNOWAIT, 0) == 0);
        CHECK(si.si_signo == SIGCHLD && si.si_code == CLD_EXITED && si.si_pid == pid && si.si_status == 9);
    }
    memset(&si, 0, sizeof(si));
    /* The child's group id equals its pid, so P_PGID with pid finds it. This is the real reap,
       which the ECHILD check then confirms. */
    CHECK(waitid(P_PGID, pid, &si, WEXITED, 0) == 0 && si.si_pid == pid);
    errno = 0;
    CHECK(waitid(P_PID, pid, &si, WEXITED, 0) == -1 && errno == ECHILD);
    /* No event bits, or an unknown id type. */
    errno = 0;
    CHECK(waitid(P_ALL, 0, &si, 0, 0) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(waitid((idtype_t)7, 0, &si, WEXITED, 0) == -1 && errno == EINVAL);
    /* WNOHANG with a live child: success with si_pid 0. */
    pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        sleep_ms(20);
        _exit(0);
    }
    /* Presetting a nonzero si_pid proves the call wrote 0 into it rather than leaving the field
       alone. */
    si.si_pid = 12345;
    CHECK(waitid(P_PID, pid, &si, WEXITED | WNOHANG, 0) == 0 && si.si_pid == 0);
    CHECK(waitpid(pid, 0, 0) == pid);
    return 1;
}

static int stop_and_continue_reports(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        kill(getpid(), SIGSTOP);
        _exit(4);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, WUNTRACED) == pid);
    /* A stop report puts the stopping signal in bits 8 to 15, with 0x7f in the low byte. */
    if (status != ((SIGSTOP << 8) | 0x7f)) {
        ktap_diag("stopped status %#x", status);
        return 0;
    }
    CHECK(kill(pid, SIGCONT) == 0);
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    /* WNOWAIT only peeks at the continue event, leaving it for the waitpid with WCONTINUED. That
       waitpid reports it as the status 0xffff. */
    CHECK(waitid(P_PID, pid, &si, WCONTINUED | WNOWAIT, 0) == 0);
    CHECK(si.si_code == CLD_CONTINUED && si.si_status == SIGCONT);
    CHECK(waitpid(pid, &status, WCONTINUED) == pid && status == 0xffff);
    /* Once continued, the child runs on to _exit(4), which the wait reports as 0x400. */
    CHECK(waitpid(pid, &status, 0) == pid && status == 0x400);
    return 1;
}

/* Written by the vfork child in the shared memory and read by the parent after clone returns. It
   is volatile so the parent reloads it. */
static volatile int vfork_seen;

/* Stores 40 from arg, then adds 1 after 5 ms. The parent seeing 41 shows it stayed suspended until
   the child exited, not just until the first store. The return value 6 becomes the exit status
   0x600. */
static int vfork_child(void *arg)
{
    /* The parent sleeps until this exits: the store is seen on its return. */
    vfork_seen = (int)(long)arg;
    sleep_ms(5);
    vfork_seen++;
    return 6;
}

/* Four 8 KiB stacks, each passed at its top end. Index 0 serves tests that run one after another.
   Indexes 1 and 2 are for the two threads that live at the same time in the group-exit test. */
static char child_stack[4][8192] __attribute__((aligned(16)));

static int vfork_shares_memory_and_suspends_the_parent(void)
{
    vfork_seen = 0;
    /* The three trailing arguments follow the order used for threads below: the parent tid
       pointer, an unused one, then the child tid pointer. */
    int pid = clone(vfork_child, child_stack[0] + sizeof(child_stack[0]), CLONE_VM | CLONE_VFORK | SIGCHLD,
                    (void *)40, 0, 0, 0);
    CHECK(pid > 0);
    CHECK(vfork_seen == 41);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0x600);
    return 1;
}

static volatile int thread_pid, thread_tid, thread_done;

/* Writes thread_done last, so once the parent sees it set, the pid and tid fields are already
   stored. */
static int thread_body(void *arg)
{
    (void)arg;
    thread_pid = getpid();
    thread_tid = gettid();
    thread_done = 1;
    return 0;
}

#define THREAD_FLAGS (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM)

static int threads_share_the_group(void)
{
    int ptid = 0, ctid = 0;
    thread_done = 0;
    int tid = clone(thread_body, child_stack[0] + sizeof(child_stack[0]),
                    THREAD_FLAGS | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID, 0, &ptid, 0, &ctid);
    CHECK(tid > 0);
    /* Yields up to 100000 times, waiting for the thread to finish instead of joining it. */
    for (int i = 0; i < 100000 && !thread_done; i++)
        sched_yield();
    CHECK(thread_done);
    CHECK(thread_pid == getpid() && thread_tid == tid && tid != getpid());
    /* The two SETTID flags make the kernel store the new tid both in the parent's variable and in
       the child's. */
    CHECK(ptid == tid && ctid == tid);
    /* A thread is nobody's child to wait for. */
    errno = 0;
    /* Every forked child of the earlier tests is reaped, and the thread does not count as a child,
       so nothing is left to wait for. */
    CHECK(waitpid(-1, 0, WNOHANG) == -1 && errno == ECHILD);
    /* The clone flags that make no sense together. */
    static const int bad[] = {CLONE_THREAD, CLONE_SIGHAND, CLONE_FS | 0x00020000};
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        errno = 0;
        CHECK(clone(thread_body, child_stack[1] + sizeof(child_stack[1]), bad[i], 0, 0, 0, 0) == -1 &&
              errno == EINVAL);
    }
    return 1;
}

/* Never returns on its own; only the group exit from the other thread ends it. */
static int spinning_thread(void *arg)
{
    (void)arg;
    for (;;)
        sched_yield();
    return 0;
}

/* After 5 ms it ends the whole group with status 5, taking the spinning thread with it. The parent
   must therefore see 0x500, not the leader's own exit_thread(1). */
static int exiting_thread(void *arg)
{
    (void)arg;
    sleep_ms(5);
    exit_group(5);
}

static int group_exit_takes_every_thread(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* The leader leaves first with the thread exit: the group lives on
         * in its other threads until one of them ends it. */
        clone(spinning_thread, child_stack[1] + sizeof(child_stack[1]), THREAD_FLAGS, 0, 0, 0, 0);
        clone(exiting_thread, child_stack[2] + sizeof(child_stack[2]), THREAD_FLAGS, 0, 0, 0, 0);
        exit_thread(1);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status != 0x500) {
        ktap_diag("group status %#x", status);
        return 0;
    }
    return 1;
}

/* ---- the signal frame ---- */

static volatile int got_sig, got_code, got_pid, got_value, got_count;
/* Filled in by the handlers and read after kill returns. The checks count on a signal sent to this
   process being handled before kill returns. */
static volatile long got_a1, got_a2_offset;
static sigset_t got_mask, got_uc_mask;
static volatile unsigned long got_pc;

static void info_handler(int sig, siginfo_t *si, void *ucv)
{
    ucontext_t *uc = ucv;
    got_sig = sig;
    got_count++;
    got_code = si->si_code;
    got_pid = si->si_pid;
    got_value = si->si_value.sival_int;
    /* Keeps the record's address, so the handler without SA_SIGINFO can be checked for receiving
       none, seen as 0. */
    got_a1 = (long)si;
    /* The user context sits 128 bytes above the information record. */
    got_a2_offset = (char *)uc - (char *)si;
    got_uc_mask = uc->uc_sigmask;
    got_pc = (unsigned long)uc->uc_mcontext.sc_pc;
    /* A null new set with SIG_BLOCK changes nothing and only reads the mask in force inside the
       handler. */
    rt_sigprocmask(SIG_BLOCK, 0, &got_mask, sizeof(got_mask));
}

static void plain_handler(int sig, siginfo_t *si, void *sc)
{
    got_sig = sig;
    got_count++;
    got_a1 = (long)si;
    /* The third argument is read as a bare sigcontext here, since this handler is installed
       without SA_SIGINFO. */
    got_pc = (unsigned long)((struct sigcontext *)sc)->sc_pc;
}

static int handler_sees_siginfo_and_ucontext(void)
{
    CHECK(on_siginfo(SIGUSR1, info_handler, 0) == 0);
    sigset_t before;
    /* The mask before delivery is what the context must hold, because it is restored when the
       handler returns. */
    CHECK(rt_sigprocmask(SIG_BLOCK, 0, &before, sizeof(before)) == 0);
    got_count = 0;
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(got_count == 1 && got_sig == SIGUSR1 && got_code == SI_USER && got_pid == getpid());
    CHECK(got_a2_offset == 128);
    CHECK(memcmp(&got_uc_mask, &before, sizeof(before)) == 0);
    /* Without SA_NODEFER the signal being handled is blocked for the length of its handler. */
    CHECK(sigismember(&got_mask, SIGUSR1));
    CHECK(got_pc >= 0x00400000 && got_pc < 0x10000000);

    /* A queued signal carries its value and code. */
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    si.si_signo = SIGRTMIN + 2;
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_value.sival_int = 0x5eed;
    CHECK(on_siginfo(SIGRTMIN + 2, info_handler, 0) == 0);
    CHECK(rt_sigqueueinfo(getpid(), SIGRTMIN + 2, &si) == 0);
    CHECK(got_count == 2 && got_sig == SIGRTMIN + 2 && got_code == SI_QUEUE && got_value == 0x5eed);
    /* Another process may not pretend to be the kernel or kill. */
    si.si_code = SI_KERNEL;
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0)
        _exit(rt_sigqueueinfo(getppid(), SIGRTMIN + 2, &si) == -1 && errno == EPERM ? 0 : 1);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);

    /* Without SA_SIGINFO the handler gets no record, only the context. */
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = plain_handler;
    CHECK(rt_sigaction(SIGUSR2, &act, 0, sizeof(sigset_t)) == 0);
    /* Preset to -1 so a handler that got a record pointer, or did not run, fails the check for 0. */
    got_a1 = -1;
    CHECK(kill(getpid(), SIGUSR2) == 0);
    CHECK(got_sig == SIGUSR2 && got_a1 == 0 && got_pc >= 0x00400000 && got_pc < 0x10000000);
    return 1;
}

static int registers_survive_an_asynchronous_handler(void)
{
    CHECK(on_handler(SIGALRM, regs_clobber_handler, 0) == 0);
    /* A one-shot timer of 3000 microseconds, no interval, so it fires once while the register
       routine runs. */
    struct itimerval it = {{0, 0}, {0, 3000}};
    regs_flag = 0;
    CHECK(setitimer(ITIMER_REAL, &it, 0) == 0);
    int bad = regs_survive_signal();
    if (bad) {
        ktap_diag("register %d came back changed", bad);
        return 0;
    }
    return 1;
}

static int sigaction_record_and_reset_hand(void)
{
    struct sigaction act, old;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = info_handler;
    act.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    /* Signal n is bit n-1 of word 0, so this sets SIGHUP. A bit in the third word checks that the
       whole set is kept, not only its first word. */
    act.sa_mask.sig[0] = 1u << (SIGHUP - 1);
    act.sa_mask.sig[2] = 0x80;
    CHECK(rt_sigaction(SIGWINCH, &act, 0, sizeof(sigset_t)) == 0);
    CHECK(rt_sigaction(SIGWINCH, 0, &old, sizeof(sigset_t)) == 0);
    CHECK(old.sa_sigaction == info_handler && old.sa_flags == act.sa_flags && old.sa_mask.sig[0] == act.sa_mask.sig[0] &&
          old.sa_mask.sig[2] == 0x80);
    got_count = 0;
    CHECK(kill(getpid(), SIGWINCH) == 0);
    /* SA_NODEFER leaves SIGWINCH unblocked inside its own handler, while sa_mask adds SIGHUP. */
    CHECK(got_count == 1 && !sigismember(&got_mask, SIGWINCH) && sigismember(&got_mask, SIGHUP));
    /* Reset to the default after the one delivery (SIGWINCH's default: ignore). */
    CHECK(rt_sigaction(SIGWINCH, 0, &old, sizeof(sigset_t)) == 0 && old.sa_handler == SIG_DFL);
    /* The refusals: SIGKILL and SIGSTOP, number 0 and 129, a wrong set size. */
    static const struct {
        int sig;
        size_t size;
    } bad[] = {{SIGKILL, 16}, {SIGSTOP, 16}, {0, 16}, {129, 16}, {SIGUSR1, 8}};
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        errno = 0;
        CHECK(rt_sigaction(bad[i].sig, &act, 0, bad[i].size) == -1 && errno == EINVAL);
    }
    return 1;
}

/* The address of a handler's local variable shows which stack the handler ran on. */
static volatile unsigned long alt_local;
static volatile int alt_flags_in_handler;

static void alt_handler(int sig, siginfo_t *si, void *ucv)
{
    (void)sig;
    (void)si;
    (void)ucv;
    volatile int here;
    stack_t now;
    alt_local = (unsigned long)&here;
    alt_flags_in_handler = sigaltstack(0, &now) == 0 ? now.ss_flags : -1;
    /* Changing the stack in use is refused. */
    stack_t other = {0, 0, SS_DISABLE};
    /* On the ordinary stack SS_ONSTACK is clear, so this stores -2. The test without SA_ONSTACK
       expects exactly that. On the alternate stack the store happens only if the change is wrongly
       allowed or fails with another errno. */
    if (!(now.ss_flags & SS_ONSTACK) || sigaltstack(&other, 0) == 0 || errno != EPERM)
        alt_flags_in_handler = -2;
}

/* With SS_AUTODISARM the stack reads as disabled inside the handler. The context still holds the
   armed settings, which the return puts back. */
static void alt_disarm_handler(int sig, siginfo_t *si, void *ucv)
{
    (void)sig;
    (void)si;
    ucontext_t *uc = ucv;
    volatile int here;
    stack_t now;
    alt_local = (unsigned long)&here;
    alt_flags_in_handler = sigaltstack(0, &now) == 0 ? now.ss_flags : -1;
    /* The context keeps the settings that return restores. */
    if (!(uc->uc_stack.ss_flags & SS_AUTODISARM))
        alt_flags_in_handler = -3;
}

static char alt_stack[16384] __attribute__((aligned(16)));

static int alternate_stack_and_auto_disarm(void)
{
    /* One byte under MINSIGSTKSZ is refused with ENOMEM. The next step uses the full size with an
       unknown flag bit and expects EINVAL. */
    stack_t ss = {alt_stack, MINSIGSTKSZ - 1, 0}, old;
    errno = 0;
    CHECK(sigaltstack(&ss, 0) == -1 && errno == ENOMEM);
    ss.ss_flags = 0x40;
    ss.ss_size = sizeof(alt_stack);
    errno = 0;
    CHECK(sigaltstack(&ss, 0) == -1 && errno == EINVAL);
    ss.ss_flags = 0;
    CHECK(sigaltstack(&ss, 0) == 0);
    CHECK(sigaltstack(0, &old) == 0 && old.ss_sp == alt_stack && old.ss_size == sizeof(alt_stack) &&
          old.ss_flags == 0);

    CHECK(on_siginfo(SIGUSR1, alt_handler, SA_ONSTACK) == 0);
    alt_local = 0;
    CHECK(kill(getpid(), SIGUSR1) == 0);
    /* A local lies strictly inside the alternate stack only if the handler ran there. */
    CHECK(alt_local > (unsigned long)alt_stack && alt_local < (unsigned long)alt_stack + sizeof(alt_stack));
    CHECK(alt_flags_in_handler == SS_ONSTACK);
    /* Without SA_ONSTACK the handler stays on the ordinary stack. */
    CHECK(on_siginfo(SIGUSR1, alt_handler, 0) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(alt_flags_in_handler == -2);
    CHECK(!(alt_local > (unsigned long)alt_stack && alt_local < (unsigned long)alt_stack + sizeof(alt_stack)));

    /* Auto-disarm: inside the handler the stack is disabled, after it armed again. */
    ss.ss_flags = SS_AUTODISARM;
    CHECK(sigaltstack(&ss, 0) == 0);
    CHECK(on_siginfo(SIGUSR1, alt_disarm_handler, SA_ONSTACK) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(alt_local > (unsigned long)alt_stack && alt_local < (unsigned long)alt_stack + sizeof(alt_stack));
    CHECK(alt_flags_in_handler == SS_DISABLE);
    /* After the handler returns, the stack is armed again and its flags read back as SS_AUTODISARM
       alone. */
    CHECK(sigaltstack(0, &old) == 0 && old.ss_flags == (int)SS_AUTODISARM);
    ss.ss_flags = SS_DISABLE;
    /* Leaves the alternate stack off for the tests that follow. */
    CHECK(sigaltstack(&ss, 0) == 0 && sigaltstack(0, &old) == 0 && old.ss_flags == SS_DISABLE);
    return 1;
}

/* ---- restarts ---- */

static volatile int alarm_count;

static void count_alarm(int sig)
{
    (void)sig;
    alarm_count++;
}

/* A child that lives ms milliseconds; the parent's wait4 is interrupted by
 * SIGALRM after 5 ms. */
static int interrupted_wait(unsigned flags, int *err)
{
    int pid = fork();
    if (pid == 0) {
        sleep_ms(30);
        _exit(2);
    }
    if (pid < 0 || on_handler(SIGALRM, count_alarm, flags))
        return -2;
    struct itimerval it = {{0, 0}, {0, 5000}};
    alarm_count = 0;
    /* One-shot 5 ms timer, well before the child's 30 ms sleep ends. */
    setitimer(ITIMER_REAL, &it, 0);
    int status = 0;
    errno = 0;
    int r = wait4(pid, &status, 0, 0);
    *err = errno;
    if (r == -1)
        waitpid(pid, &status, 0);
    /* With SA_RESTART the child's _exit(2) comes back as status 0x200. */
    return r == pid ? status : r;
}

static int sa_restart_against_eintr(void)
{
    int err;
    /* 512 with SA_RESTART: the wait goes on to the child's exit. */
    CHECK(interrupted_wait(SA_RESTART, &err) == 0x200 && alarm_count == 1);
    /* Without it: EINTR. */
    CHECK(interrupted_wait(0, &err) == -1 && err == EINTR && alarm_count == 1);
    /* 514 (sigsuspend) and 516 (nanosleep) are never restarted past a handler. */
    CHECK(on_handler(SIGALRM, count_alarm, SA_RESTART) == 0);
    struct itimerval it = {{0, 0}, {0, 5000}};
    CHECK(setitimer(ITIMER_REAL, &it, 0) == 0);
    struct timespec ts = {1, 0}, rem = {0, 0};
    errno = 0;
    CHECK(nanosleep(&ts, &rem) == -1 && errno == EINTR);
    /* Only about 5 ms of the 1 s have passed, so the time left is over 0.9 s. */
    CHECK(rem.tv_sec == 0 && rem.tv_nsec > 900000000L);
    sigset_t none;
    sigemptyset(&none);
    CHECK(setitimer(ITIMER_REAL, &it, 0) == 0);
    errno = 0;
    /* alarm_count is not reset between these steps, so earlier alarms add to it. The check asks
       only that this one was counted too. */
    CHECK(rt_sigsuspend(&none, sizeof(none)) == -1 && errno == EINTR && alarm_count >= 2);
    return 1;
}

static int stopped_sleep_restarts_through_the_restart_call(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* Stopped and continued without a handler: the sleep is resumed by
         * the restart call and still lasts its whole length. */
        long long start = now_ns();
        struct timespec ts = {0, 40000000L};
        int r = nanosleep(&ts, 0);
        long long took = now_ns() - start;
        _exit(r == 0 && took >= 40000000LL ? 0 : 1);
    }
    /* Stops the child about 10 ms into its 40 ms sleep. The total time the child measures includes
       the stop. */
    sleep_ms(10);
    CHECK(kill(pid, SIGSTOP) == 0);
    int status;
    CHECK(waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status));
    CHECK(kill(pid, SIGCONT) == 0);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 1;
}

/* ---- blocked, pending and queued signals ---- */

static volatile int order_n;

static void count_order(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)si;
    (void)uc;
    order_n++;
}

/* Three of SIGUSR1 and three of a real-time signal, each with its value;
 * held by the mask meanwhile. */
static int send_three_of_each(int rt)
{
    for (int i = 0; i < 3; i++) {
        siginfo_t si;
        memset(&si, 0, sizeof(si));
        si.si_signo = rt;
        si.si_code = SI_QUEUE;
        si.si_value.sival_int = 10 + i;
        if (kill(getpid(), SIGUSR1) || rt_sigqueueinfo(getpid(), rt, &si))
            return -1;
    }
    return 0;
}

static int blocked_signals_merge_and_real_time_ones_queue(void)
{
    int rt = SIGRTMIN + 1;
    sigset_t set, pending;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, rt);
    CHECK(rt_sigprocmask(SIG_BLOCK, &set, 0, sizeof(set)) == 0);
    CHECK(send_three_of_each(rt) == 0);
    CHECK(rt_sigpending(&pending, sizeof(pending)) == 0);
    /* SIGUSR2 was never sent; it is the control that shows the pending set is not simply full. */
    CHECK(sigismember(&pending, SIGUSR1) && sigismember(&pending, rt) && !sigismember(&pending, SIGUSR2));
    /* Taken in order: the lower number first, the classic signal once, the
     * real-time one three times in the order sent. */
    static const int want[] = {SIGUSR1, 10, 11, 12};
    struct timespec zero = {0, 0};
    for (int i = 0; i < 4; i++) {
        siginfo_t si;
        memset(&si, 0, sizeof(si));
        /* A zero timeout only takes what is already pending and never sleeps. */
        int sig = rt_sigtimedwait(&set, &si, &zero, sizeof(set));
        /* Real-time deliveries are compared by their value, and others by signal number. */
        int got = sig == rt ? si.si_value.sival_int : sig;
        if (got != want[i]) {
            ktap_diag("taken %d: %d, want %d", i, got, want[i]);
            return 0;
        }
    }
    errno = 0;
    CHECK(rt_sigtimedwait(&set, 0, &zero, sizeof(set)) == -1 && errno == EAGAIN);
    /* Unblocked, the same six give four handler runs. */
    CHECK(on_siginfo(SIGUSR1, count_order, 0) == 0 && on_siginfo(rt, count_order, 0) == 0);
    CHECK(send_three_of_each(rt) == 0);
    /* order_n is reset before the unblock, because the handlers run as the mask call returns. One
       SIGUSR1 and three real-time signals make 4 runs. */
    order_n = 0;
    CHECK(rt_sigprocmask(SIG_UNBLOCK, &set, 0, sizeof(set)) == 0);
    CHECK(order_n == 4);
    return 1;
}

static int sigtimedwait_takes_a_pending_signal(void)
{
    int rt = SIGRTMIN + 3;
    CHECK(mask(SIG_BLOCK, rt) == 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, rt);
    struct timespec zero = {0, 0}, short_wait = {0, 5000000L};
    siginfo_t si;
    errno = 0;
    /* Nothing is pending yet, so a zero timeout fails at once with EAGAIN. */
    CHECK(rt_sigtimedwait(&set, &si, &zero, sizeof(set)) == -1 && errno == EAGAIN);
    long long start = now_ns();
    errno = 0;
    CHECK(rt_sigtimedwait(&set, &si, &short_wait, sizeof(set)) == -1 && errno == EAGAIN);
    /* The failed wait must have lasted at least its full 5 ms. */
    CHECK(now_ns() - start >= 5000000LL);
    memset(&si, 0, sizeof(si));
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_value.sival_int = 77;
    CHECK(rt_sigqueueinfo(getpid(), rt, &si) == 0);
    memset(&si, 0, sizeof(si));
    CHECK(rt_sigtimedwait(&set, &si, &zero, sizeof(set)) == rt && si.si_value.sival_int == 77 &&
          si.si_pid == getpid());
    /* Unblocked again so later tests see the signal delivered. */
    CHECK(mask(SIG_UNBLOCK, rt) == 0);
    return 1;
}

static int sigpending_limit_refuses_the_queue(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* An ordinary user, whose queued signals count against the limit. */
        int rt = SIGRTMIN + 4;
        struct rlimit rl = {3, 3};
        /* The user id is dropped first, so the signals are counted against user 1000. The limit of
           3 then allows three queued signals and refuses the fourth with EAGAIN. */
        if (setresuid(1000, 1000, 1000) || setrlimit(RLIMIT_SIGPENDING, &rl) || mask(SIG_BLOCK, rt))
            _exit(10);
        siginfo_t si;
        memset(&si, 0, sizeof(si));
        si.si_code = SI_QUEUE;
        for (int i = 0; i < 3; i++)
            if (rt_sigqueueinfo(getpid(), rt, &si))
                _exit(11 + i);
        errno = 0;
        if (rt_sigqueueinfo(getpid(), rt, &si) != -1 || errno != EAGAIN)
            _exit(14);
        /* A classic signal still gets through, as the pending bit. */
        if (mask(SIG_BLOCK, SIGUSR1) || kill(getpid(), SIGUSR1))
            _exit(15);
        _exit(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status != 0) {
        ktap_diag("child status %#x", status);
        return 0;
    }
    return 1;
}

/* ---- SIGCHLD, orphans and reparenting ---- */

static volatile int chld_code, chld_pid, chld_status, chld_count;

static void on_chld(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)uc;
    chld_count++;
    chld_code = si->si_code;
    chld_pid = si->si_pid;
    chld_status = si->si_status;
}

static int sigchld_reports_and_ignoring_it_reaps(void)
{
    /* SA_RESTART keeps the handler run from turning the waitpid below into EINTR. */
    CHECK(on_siginfo(SIGCHLD, on_chld, SA_RESTART) == 0);
    chld_count = 0;
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0)
        _exit(12);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(chld_count == 1 && chld_code == CLD_EXITED && chld_pid == pid && chld_status == 12);

    /* SIGCHLD ignored: children leave no zombie, and the wait returns ECHILD
     * once they are gone. */
    CHECK(on_handler(SIGCHLD, SIG_IGN, 0) == 0);
    pid = fork();
    CHECK(pid >= 0);
    if (pid == 0)
        _exit(1);
    errno = 0;
    CHECK(waitpid(pid, &status, 0) == -1 && errno == ECHILD);
    /* SA_NOCLDWAIT does the same with a handler. */
    CHECK(on_siginfo(SIGCHLD, on_chld, SA_NOCLDWAIT | SA_RESTART) == 0);
    pid = fork();
    CHECK(pid >= 0);
    if (pid == 0)
        _exit(1);
    errno = 0;
    CHECK(waitpid(pid, &status, 0) == -1 && errno == ECHILD);
    /* Back to the default, so later tests get normal zombies and wait reports. */
    CHECK(on_handler(SIGCHLD, SIG_DFL, 0) == 0);
    return 1;
}

static int orphans_go_to_process_one(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        int grandchild = fork();
        if (grandchild == 0) {
            /* Polls for up to about 1 s. Because this program runs as process 1, the reparented
               grandchild becomes a child of the process running the test. */
            for (int i = 0; i < 1000 && getppid() != 1; i++)
                sleep_ms(1);
            _exit(getppid() == 1 ? 21 : 22);
        }
        _exit(grandchild > 0 ? 0 : 1);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    /* The grandchild is now this process's child. */
    CHECK(waitpid(-1, &status, 0) > 0 && status == (21 << 8));
    return 1;
}

static int subreaper_takes_the_orphans(void)
{
    errno = 0;
    if (prctl(36 /* PR_SET_CHILD_SUBREAPER */, 1, 0, 0, 0) == -1 && errno == ENOSYS) {
        ktap_skip(__func__, "prctl is not in this kernel yet");
        /* Returning -1 tells main to print no result line for this test. */
        return -1;
    }
    /* Clears the mark that the probe above may have set on process 1 itself. */
    prctl(36, 0, 0, 0, 0);
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (prctl(36, 1, 0, 0, 0))
            _exit(2);
        int me = getpid();
        int mid = fork();
        if (mid == 0) {
            int leaf = fork();
            if (leaf == 0) {
                for (int i = 0; i < 1000 && getppid() != me; i++)
                    sleep_ms(1);
                _exit(getppid() == me ? 0 : 1);
            }
            _exit(0);
        }
        int status, bad = 0;
        /* The subreaper reaps both its own child and the adopted leaf, each expected with status
           0. */
        for (int i = 0; i < 2; i++)
            if (waitpid(-1, &status, 0) < 0 || status != 0)
                bad = 1;
        _exit(bad ? 3 : 0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 1;
}

static void hup_exit(int sig)
{
    (void)sig;
    /* Exit 42 shows SIGHUP reached the member and its handler ran. Exit 43 would mean it was only
       continued. */
    _exit(42);
}

static int orphaned_stopped_group_gets_hangup_and_continue(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* A new session with a second group, whose one member stops; its
         * parent, this process, is the group's only tie to the session,
         * so when it leaves the group is orphaned. */
        if (setsid() < 0)
            _exit(1);
        int member = fork();
        if (member == 0) {
            setpgid(0, 0);
            on_handler(SIGHUP, hup_exit, 0);
            kill(getpid(), SIGSTOP);
            _exit(43);
        }
        setpgid(member, member);
        int status;
        if (member < 0 || waitpid(member, &status, WUNTRACED) != member || !WIFSTOPPED(status))
            _exit(2);
        _exit(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    /* The member's parent has exited, so the member is now a child of this process, the group's
       new parent. SIGHUP and SIGCONT wake it, and it exits through hup_exit. */
    CHECK(waitpid(-1, &status, 0) > 0);
    if (status != (42 << 8)) {
        ktap_diag("member status %#x", status);
        return 0;
    }
    return 1;
}

static int process_one_ignores_fatal_signals(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* Each kill itself reports success; the signals are dropped by process 1 instead of acted
           on. */
        int ok = kill(1, SIGTERM) == 0 && kill(1, SIGKILL) == 0 && kill(1, SIGSEGV) == 0;
        _exit(ok ? 0 : 1);
    }
    int status;
    /* Gives any delivery to process 1 time to happen before the pending set is checked. */
    sleep_ms(5);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    /* Still here: the signals were dropped, not left pending. */
    sigset_t pending;
    CHECK(rt_sigpending(&pending, sizeof(pending)) == 0 && !sigismember(&pending, SIGTERM));
    return 1;
}

/* ---- ids, sessions, limits and names ---- */

static int ids_and_sessions(void)
{
    uid_t r, e, s;
    CHECK(getuid() == 0 && geteuid() == 0 && getgid() == 0);
    CHECK(getresuid(&r, &e, &s) == 0 && r == 0 && e == 0 && s == 0);
    /* Process 1 has no parent, so its parent id reads as 0. */
    CHECK(getpid() == 1 && getppid() == 0);
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        int me = getpid(), fail = 0;
        /* The new session and group both take the child's pid. A second setsid then fails with
           EPERM, since the child already leads a group. */
        if (setsid() != me || getsid(0) != me || getpgid(0) != me)
            fail = 1;
        else if (setsid() != -1 || errno != EPERM)
            fail = 2;
        else if (setpgid(0, 1) != -1 || errno != EPERM)
            fail = 3;
        else {
            gid_t groups[3] = {30, 10, 20}, back[4];
            /* A count of 0 with a null list asks only how many groups there are, here 3. */
            if (setgroups(3, groups) || getgroups(0, 0) != 3 || getgroups(4, back) != 3)
                fail = 4;
            else if (setresuid(1000, 1000, 0) || getresuid(&r, &e, &s) || r != 1000 || e != 1000 || s != 0)
                fail = 5;
            else if (kill(1, 0) != -1 || errno != EPERM)
                fail = 6;
            else if (setgroups(1, groups) != -1 || errno != EPERM)
                fail = 7;
            /* The saved id lets the process take root back. */
            else if (setresuid(-1, 0, -1) || geteuid() != 0)
                fail = 8;
        }
        _exit(fail);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status) {
        /* The child's exit code is the number of the step that failed. */
        ktap_diag("child failed step %d", WEXITSTATUS(status));
        return 0;
    }
    /* A child in this session may join another group of it. */
    pid = fork();
    CHECK(pid >= 0);
    if (pid == 0)
        _exit(setpgid(0, 0) == 0 && getpgid(0) == getpid() && getsid(0) == getsid(1) ? 0 : 1);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 1;
}

static int limits_priorities_and_nproc(void)
{
    struct rlimit rl, back;
    CHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0);
    /* Halves the soft limit and keeps the hard one, then restores both. */
    struct rlimit lower = {rl.rlim_cur / 2, rl.rlim_max};
    CHECK(setrlimit(RLIMIT_NOFILE, &lower) == 0 && getrlimit(RLIMIT_NOFILE, &back) == 0 &&
          back.rlim_cur == lower.rlim_cur);
    CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    /* A soft limit above the hard limit is refused. */
    struct rlimit inverted = {10, 5};
    errno = 0;
    CHECK(setrlimit(RLIMIT_CORE, &inverted) == -1 && errno == EINVAL);
    errno = 0;
    /* RLIM_NLIMITS is one past the last resource number. The prlimit64 check below relies on this
       failing call leaving rl unchanged. */
    CHECK(getrlimit(RLIM_NLIMITS, &rl) == -1 && errno == EINVAL);
    struct rlimit64 old64;
    CHECK(prlimit64(0, RLIMIT_NOFILE, 0, &old64) == 0 && old64.rlim_cur == rl.rlim_cur);

    /* The raw priority reads as 20 minus nice, so nice 5 gives 15 and nice 0 gives 20. */
    CHECK(setpriority(PRIO_PROCESS, 0, 5) == 0 && getpriority(PRIO_PROCESS, 0) == 15);
    CHECK(setpriority(PRIO_PROCESS, 0, 0) == 0 && getpriority(PRIO_PROCESS, 0) == 20);

    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* RLIMIT_NPROC 3 for user 1000: this process and two more. */
        struct rlimit np = {3, 3};
        /* The limit is set while still root, then all three user ids drop to 1000, and the count
           applies to that user. */
        if (setrlimit(RLIMIT_NPROC, &np) || setresuid(1000, 1000, 1000))
            _exit(10);
        int kids[2];
        for (int i = 0; i < 2; i++) {
            kids[i] = fork();
            if (kids[i] == 0) {
                /* The two holders pause until the SIGKILL below, keeping the user's process count
                   at 3. */
                pause();
                _exit(0);
            }
            if (kids[i] < 0)
                _exit(11 + i);
        }
        errno = 0;
        int third = fork();
        if (third == 0)
            _exit(0);
        int ok = third == -1 && errno == EAGAIN;
        /* The nice value cannot be lowered without the capability. */
        if (ok && (setpriority(PRIO_PROCESS, 0, 3) != 0 || setpriority(PRIO_PROCESS, 0, 1) != -1 || errno != EACCES))
            ok = 0;
        /* Kills and reaps both holders so no child outlives the test. */
        for (int i = 0; i < 2; i++) {
            kill(kids[i], SIGKILL);
            waitpid(kids[i], 0, 0);
        }
        _exit(ok ? 0 : 20);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status) {
        ktap_diag("child failed step %d", WEXITSTATUS(status));
        return 0;
    }
    return 1;
}

static int uname_names_the_system(void)
{
    struct utsname u;
    /* Filling with 0x55 makes an unterminated field run past the length checks below. */
    memset(&u, 0x55, sizeof(u));
    CHECK(newuname(&u) == 0);
    CHECK(strcmp(u.sysname, "Karvo") == 0 && strcmp(u.machine, "mips") == 0 && u.release[0] >= '0' &&
          u.release[0] <= '9');
    CHECK(strlen(u.version) < 65 && strlen(u.nodename) < 65);
    errno = 0;
    /* Address 4 is not mapped, so the copy-out fails with EFAULT. */
    CHECK(newuname((struct utsname *)0x4) == -1 && errno == EFAULT);
    return 1;
}

int main(void)
{
    static const struct {
        int (*fn)(void);
        const char *name;
    } cases[] = {
#define C(f) {f, #f}
        C(wait_reports_exit_and_signal_status),
        C(wnohang_then_the_exit),
        C(waitid_reports_and_wnowait_keeps_the_child),
        C(stop_and_continue_reports),
        C(vfork_shares_memory_and_suspends_the_parent),
        C(threads_share_the_group),
        C(group_exit_takes_every_thread),
        C(handler_sees_siginfo_and_ucontext),
        C(registers_survive_an_asynchronous_handler),
        C(sigaction_record_and_reset_hand),
        C(alternate_stack_and_auto_disarm),
        C(sa_restart_against_eintr),
        C(stopped_sleep_restarts_through_the_restart_call),
        C(blocked_signals_merge_and_real_time_ones_queue),
        C(sigtimedwait_takes_a_pending_signal),
        C(sigpending_limit_refuses_the_queue),
        C(sigchld_reports_and_ignoring_it_reaps),
        C(orphans_go_to_process_one),
        C(subreaper_takes_the_orphans),
        C(orphaned_stopped_group_gets_hangup_and_continue),
        C(process_one_ignores_fatal_signals),
        C(ids_and_sessions),
        C(limits_priorities_and_nproc),
        C(uname_names_the_system),
#undef C
    };
    int n = sizeof(cases) / sizeof(cases[0]);
    ktap_plan(n);
    for (int i = 0; i < n; i++) {
        int r = cases[i].fn();
        /* A negative result marks a test that skipped itself. It gets no result line here, though
           ktap_plan still counted it. */
        if (r >= 0)
            ktap_result(r, cases[i].name);
    }
    return ktap_status();
}
