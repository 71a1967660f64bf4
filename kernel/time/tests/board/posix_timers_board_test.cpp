// POSIX clocks, POSIX timers, CPU-time clocks and interval timers in the
// booted kernel, through their system calls.  Each case runs in a fresh
// child process (its own timer ids, limits and signal queue), which takes
// the timers' signals with them blocked.
#include <asm/barrier.h>
#include <karvo/alarmtimer.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/itimer.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/pid.h>
#include <karvo/kdev_t.h>
#include <karvo/posix-timers.h>
#include <karvo/posix_clock.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/time64.h>
#include <karvo/timekeeping.h>
#include <karvo/timex.h>
#include "../../../../fs/tests/kernel/files_fixture.h"
#include "../../../../mm/slab.h"

extern "C" {
long SyS_timer_create(int which_clock, struct sigevent *timer_event_spec, int *created_timer_id);
long SyS_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting, struct itimerspec *old_setting);
long sys_timer_gettime(int timer_id, struct itimerspec *setting);
long sys_timer_getoverrun(int timer_id);
long SyS_timer_delete(int timer_id);
long SyS_clock_settime(int which_clock, const struct timespec *tp);
long SyS_clock_gettime(int which_clock, struct timespec *tp);
long sys_clock_getres(int which_clock, struct timespec *tp);
long sys_clock_nanosleep(int which_clock, int flags, const struct timespec *rqtp, struct timespec *rmtp);
long sys_clock_adjtime(int which_clock, struct timex *utx);
long SyS_wait4(int upid, int *stat_addr, int options, struct rusage *ru);
long SyS_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts, size_t sigsetsize);
}

namespace {

// Skips the case unless the scheduler is linked in, the monotonic clock reads, and jiffies moves
// within five million spins. READ_ONCE and barrier keep the spin from collapsing into a single
// read.
bool timers_present(struct ktest *t)
{
    struct timespec ts;
    if (!schedule || SyS_clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ktest_skip(t, "the clock table or the scheduler is not in this image yet");
        return false;
    }
    unsigned long j0 = READ_ONCE(jiffies);
    for (long i = 0; i < 5000000 && READ_ONCE(jiffies) == j0; i++)
        barrier();
    if (READ_ONCE(jiffies) == j0) {
        ktest_skip(t, "the tick does not run in this image yet");
        return false;
    }
    return true;
}

// Lives on in_child's stack. The parent's wait4 returns only after the child has exited, so the
// record outlives its use.
struct child_case {
    struct ktest *t;
    void (*body)(struct ktest *t);
};

// A kernel thread may not return: there is no program to return to.
int child_main(void *data)
{
    struct child_case *c = (struct child_case *)data;
    c->body(c->t);
    // Failures are recorded on t, not in the exit code, so a child that ran its body reports
    // status 0.
    do_exit(0);
}

// Runs body in a new process and reaps it; returns its wait status.
int in_child(struct ktest *t, void (*body)(struct ktest *t))
{
    struct child_case c = {t, body};
    // SIGCHLD as the exit signal lets the parent reap the child with an ordinary wait4.
    long pid = kernel_thread(child_main, &c, SIGCHLD);
    // A failed fork counts as a failure and returns -1, which fails every caller's check for
    // status 0.
    if (pid <= 0) {
        KTEST_EXPECT_GT(t, pid, 0L);
        return -1;
    }
    int status = -1;
    KTEST_EXPECT_EQ(t, SyS_wait4((int)pid, &status, 0, nullptr), pid);
    return status;
}

s64 read_ns(int clock)
{
    struct timespec ts = {-1, -1};
    // -1 on failure, which the callers compare against; valid readings here are not negative.
    if (SyS_clock_gettime(clock, &ts))
        return -1;
    return (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

// Blocked signals stay queued, so take() can collect them later.
void block(int sig)
{
    sigset_t set = {};
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The next of `sig` within ms milliseconds: its number, or 0.
int take(int sig, unsigned int ms, siginfo_t *info)
{
    sigset_t set = {};
    sigaddset(&set, sig);
    struct timespec ts = {(s32)(ms / 1000), (s32)((ms % 1000) * NSEC_PER_MSEC)};
    siginfo_t local;
    long r = SyS_rt_sigtimedwait(&set, info ? info : &local, &ts, sizeof(set));
    return r > 0 ? (int)r : 0;
}

// Uses the same split as take(), for both the first expiry and the period: 1500 ms becomes 1 s and
// 500,000,000 ns.
struct itimerspec spec_ms(long value_ms, long interval_ms)
{
    struct itimerspec s;
    s.it_value = {(s32)(value_ms / 1000), (s32)((value_ms % 1000) * NSEC_PER_MSEC)};
    s.it_interval = {(s32)(interval_ms / 1000), (s32)((interval_ms % 1000) * NSEC_PER_MSEC)};
    return s;
}

// Only the time to the next expiry; the period is left out.
s64 spec_value_ns(const struct itimerspec &s)
{
    return (s64)s.it_value.tv_sec * NSEC_PER_SEC + s.it_value.tv_nsec;
}

// Burns CPU time of this thread until its clock has advanced by ns.
void burn(int clock, s64 ns)
{
    s64 start = read_ns(clock);
    while (read_ns(clock) - start < ns && !fatal_signal_pending(current))
        barrier();
}

// ---------------------------------------------------------------- clocks

void every_registered_clock_reads_and_the_rest_refuse(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Ids 0 to 7 and 11 are expected to read; -1 and every other id up to 16 must give -EINVAL.
    for (int id = -1; id <= 16; id++) {
        bool registered = (id >= 0 && id <= 7) || id == 11;
        struct timespec ts = {-1, -1};
        long r = SyS_clock_gettime(id, &ts);
        if (id < 0) {
            // The caller's own thread kind-3 clock is no clock at all.
            KTEST_EXPECT_EQ(t, r, (long)-EINVAL);
            continue;
        }
        if (registered) {
            KTEST_EXPECT_EQ(t, r, 0L);
            KTEST_EXPECT_TRUE(t, ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC);
        } else {
            KTEST_EXPECT_EQ(t, r, (long)-EINVAL);
        }
    }
}

void readings_agree_with_the_timekeeper(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Monotonic never steps back, the coarse clocks trail by at most a tick.
    s64 prev = read_ns(CLOCK_MONOTONIC);
    // 2000 back-to-back reads; the assertion stops the case at the first step back.
    for (int i = 0; i < 2000; i++) {
        s64 now = read_ns(CLOCK_MONOTONIC);
        KTEST_ASSERT_GE(t, now, prev);
        prev = now;
    }
    // The coarse clock is read before the fine one, so even as time passes it can only trail. The
    // 2 ms bound leaves room for a tick plus the time between the calls.
    s64 coarse = read_ns(CLOCK_MONOTONIC_COARSE);
    s64 fine = read_ns(CLOCK_MONOTONIC);
    KTEST_EXPECT_LE(t, coarse, fine);
    KTEST_EXPECT_LE(t, fine - coarse, 2 * (s64)NSEC_PER_MSEC);
    s64 rcoarse = read_ns(CLOCK_REALTIME_COARSE);
    s64 rfine = read_ns(CLOCK_REALTIME);
    KTEST_EXPECT_LE(t, rcoarse, rfine);
    KTEST_EXPECT_LE(t, rfine - rcoarse, 2 * (s64)NSEC_PER_MSEC);

    // Boot time and TAI are monotonic plus their offsets.
    static const struct {
        int clock;
        enum tk_offsets offs;
    } rows[] = {{CLOCK_BOOTTIME, TK_OFFS_BOOT}, {CLOCK_TAI, TK_OFFS_TAI}, {CLOCK_REALTIME, TK_OFFS_REAL}};
    for (const auto &row : rows) {
        // Converting monotonic time 0 yields the offset from monotonic to the row's clock.
        s64 off = ktime_mono_to_any(0, row.offs);
        // The row's clock is read between two monotonic reads. With the offset unchanged
        // meanwhile, it must lie between a + off and c + off.
        s64 a = read_ns(CLOCK_MONOTONIC);
        s64 b = read_ns(row.clock);
        s64 c = read_ns(CLOCK_MONOTONIC);
        KTEST_EXPECT_LE(t, a + off, b);
        KTEST_EXPECT_LE(t, b, c + off);
    }
}

void clock_resolutions(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // The high-resolution layer must report either 1 ns or 1 ms; rows with res 0 expect whichever
    // it is.
    const s32 hres = (s32)READ_ONCE(hrtimer_resolution);
    KTEST_EXPECT_TRUE(t, hres == 1 || hres == 1000000);
    static const struct {
        int clock;
        s32 res; // 0: the high-resolution layer's
    } rows[] = {
        {CLOCK_REALTIME, 0},
        {CLOCK_MONOTONIC, 0},
        {CLOCK_MONOTONIC_RAW, 0},
        {CLOCK_BOOTTIME, 0},
        {CLOCK_TAI, 0},
        {CLOCK_REALTIME_COARSE, 1000000},
        {CLOCK_MONOTONIC_COARSE, 1000000},
        {CLOCK_PROCESS_CPUTIME_ID, 1},
        {CLOCK_THREAD_CPUTIME_ID, 1},
        {-8, 1000000}, // own process PROF
        {-7, 1000000}, // own process VIRT
        {-6, 1},       // own process SCHED
        {-2, 1},       // own thread SCHED
    };
    for (const auto &row : rows) {
        struct timespec ts = {-1, -1};
        KTEST_EXPECT_EQ(t, sys_clock_getres(row.clock, &ts), 0L);
        KTEST_EXPECT_EQ(t, ts.tv_sec, 0);
        KTEST_EXPECT_EQ(t, ts.tv_nsec, row.res ? row.res : hres);
    }
    // No pointer: only the answer.
    KTEST_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, nullptr), 0L);
    // An alarm clock is refused even without a pointer.
    KTEST_EXPECT_EQ(t, sys_clock_getres(CLOCK_REALTIME_ALARM, nullptr), (long)-EINVAL);
}

void refusal_table(struct ktest *t)
{
    if (!timers_present(t))
        return;
    struct timespec ts = {1, 0};
    struct timespec rem;
    struct timex tx = {};
    int id;
    // The operation each row applies to its clock.
    enum { SET, ADJ, SLEEP, CREATE, GET, RES };
    static const struct {
        int op, clock;
        long err;
    } rows[] = {
        {SET, CLOCK_MONOTONIC, -EINVAL},
        {ADJ, CLOCK_MONOTONIC, -EOPNOTSUPP},
        {SLEEP, CLOCK_MONOTONIC_RAW, -EOPNOTSUPP},
        {CREATE, CLOCK_MONOTONIC_RAW, -EOPNOTSUPP},
        {SLEEP, CLOCK_REALTIME_COARSE, -EOPNOTSUPP},
        {SLEEP, CLOCK_THREAD_CPUTIME_ID, -EOPNOTSUPP},
        {SLEEP, -2, -EINVAL}, // the caller's own thread clock
        {SET, -6, -EPERM},
        {SET, CLOCK_PROCESS_CPUTIME_ID, -EINVAL},
        {ADJ, -6, -EOPNOTSUPP},
        {RES, CLOCK_REALTIME_ALARM, -EINVAL},
        {GET, CLOCK_BOOTTIME_ALARM, -EINVAL},
        {CREATE, CLOCK_BOOTTIME_ALARM, -ENOTSUPP},
        {SLEEP, CLOCK_REALTIME_ALARM, -ENOTSUPP},
        {SET, 10, -EINVAL},   {ADJ, 10, -EINVAL},   {SLEEP, 10, -EINVAL},
        {CREATE, 10, -EINVAL}, {GET, 10, -EINVAL},  {RES, 10, -EINVAL},
        {SET, 16, -EINVAL},   {ADJ, 16, -EINVAL},   {SLEEP, 16, -EINVAL},
        {CREATE, 16, -EINVAL}, {GET, 16, -EINVAL},  {RES, 16, -EINVAL},
        {GET, -1, -EINVAL},   {CREATE, -1, -EINVAL},
    };
    for (const auto &row : rows) {
        long r = 0;
        switch (row.op) {
        case SET:
            // ts (1 s) is the value written by SET and the length slept by SLEEP. Every row
            // expects a refusal, so nothing is set and nothing sleeps.
            r = SyS_clock_settime(row.clock, &ts);
            break;
        case ADJ:
            r = sys_clock_adjtime(row.clock, &tx);
            break;
        case SLEEP:
            r = sys_clock_nanosleep(row.clock, 0, &ts, &rem);
            break;
        case CREATE:
            // A timer created against expectation is deleted at once so that it does not outlive
            // the row.
            r = SyS_timer_create(row.clock, nullptr, &id);
            if (r == 0)
                SyS_timer_delete(id);
            break;
        case GET:
            r = SyS_clock_gettime(row.clock, &ts);
            break;
        case RES:
            r = sys_clock_getres(row.clock, &ts);
            break;
        }
        // The failing row's operation and clock are logged before the expectation, so the report
        // names the row.
        if (r != row.err) {
            ktest_log_str(t, "op ");
            ktest_log_s64(t, row.op);
            ktest_log_str(t, " clock ");
            ktest_log_s64(t, row.clock);
            KTEST_EXPECT_EQ(t, r, row.err);
        }
    }
}

// Set by abs_probe in timer context; volatile so that the test's later read is not optimized away.
volatile int g_abs_fired;

enum hrtimer_restart abs_probe(struct hrtimer *)
{
    g_abs_fired = 1;
    return HRTIMER_NORESTART;
}

// Checks invalid times, a jump of the real-time clock with an absolute timer pending, and the
// missing capability.
void realtime_setting_moves_wall_time_and_absolute_timers(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // A negative second, a tv_nsec of a whole second, and a negative tv_nsec.
    static const struct timespec bad[] = {{-1, 0}, {5, 1000000000}, {5, -1}};
    for (const auto &b : bad)
        KTEST_EXPECT_EQ(t, SyS_clock_settime(CLOCK_REALTIME, &b), (long)-EINVAL);

    // An absolute real-time timer an hour ahead fires once the clock is set
    // past it.
    s64 before = read_ns(CLOCK_REALTIME);
    struct hrtimer probe;
    g_abs_fired = 0;
    // The probe lives on this stack and is cancelled before the function returns.
    hrtimer_init(&probe, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    probe.function = abs_probe;
    hrtimer_start(&probe, before + 3600LL * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    s64 mono0 = read_ns(CLOCK_MONOTONIC);
    // Two hours ahead in whole seconds, one hour past the probe's expiry. With before at 1000.4 s,
    // the clock is set to 8200 s, and the probe was due at 4600.4 s.
    struct timespec ahead = {(s32)(before / NSEC_PER_SEC + 7200), 0};
    KTEST_EXPECT_EQ(t, SyS_clock_settime(CLOCK_REALTIME, &ahead), 0L);
    s64 after = read_ns(CLOCK_REALTIME);
    // The reading just after the set must lie within the second that was set.
    KTEST_EXPECT_GE(t, after, (s64)ahead.tv_sec * NSEC_PER_SEC);
    KTEST_EXPECT_LT(t, after, ((s64)ahead.tv_sec + 1) * NSEC_PER_SEC);
    // Time for the probe's callback to run after the jump.
    msleep(20);
    KTEST_EXPECT_EQ(t, g_abs_fired, 1);
    hrtimer_cancel(&probe);
    // Back to where it was, plus what passed meanwhile.
    s64 back = before + (read_ns(CLOCK_MONOTONIC) - mono0);
    struct timespec restore = {(s32)(back / NSEC_PER_SEC), (s32)(back % NSEC_PER_SEC)};
    KTEST_EXPECT_EQ(t, SyS_clock_settime(CLOCK_REALTIME, &restore), 0L);

    // Without the time capability.
    int status = in_child(t, [](struct ktest *t) {
        struct cred *nc = prepare_creds();
        // Without new credentials the child just returns, and its status still reads 0.
        if (!nc)
            return;
        // Only the effective set loses CAP_SYS_TIME; committing makes the change the child's.
        cap_lower(&nc->cap_effective, CAP_SYS_TIME);
        commit_creds(nc);
        struct timespec now = {(s32)(read_ns(CLOCK_REALTIME) / NSEC_PER_SEC), 0};
        KTEST_EXPECT_EQ(t, SyS_clock_settime(CLOCK_REALTIME, &now), (long)-EPERM);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void adjtime_returns_the_clock_state(struct ktest *t)
{
    if (!timers_present(t))
        return;
    struct timex a = {}, b = {};
    // A zeroed timex sets no mode bits, so these calls only read. The state that do_adjtimex
    // returns is what the system call must return too.
    int expect = do_adjtimex(&b);
    KTEST_EXPECT_GE(t, sys_clock_adjtime(CLOCK_REALTIME, &a), 0L);
    KTEST_EXPECT_EQ(t, sys_clock_adjtime(CLOCK_REALTIME, &a), (long)expect);
    KTEST_EXPECT_EQ(t, a.tick, b.tick);
    KTEST_EXPECT_EQ(t, a.status, b.status);
}

// ---------------------------------------------------------------- POSIX timers

void timer_ids_and_the_default_signal(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        block(SIGALRM);
        int a = -1, b = -1, c = -1;
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, nullptr, &a), 0L);
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, nullptr, &b), 0L);
        // The first two timers of a fresh process get ids 0 and 1. After 0 is deleted, the next id
        // is 2, not the freed 0, because ids are handed out from a moving cursor.
        KTEST_EXPECT_EQ(t, a, 0);
        KTEST_EXPECT_EQ(t, b, 1);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(a), 0L);
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, nullptr, &c), 0L);
        KTEST_EXPECT_EQ(t, c, 2);
        // The deleted id no longer names a timer.
        KTEST_EXPECT_EQ(t, SyS_timer_delete(a), (long)-EINVAL);
        struct itimerspec cur;
        KTEST_EXPECT_EQ(t, sys_timer_gettime(a, &cur), (long)-EINVAL);
        // A negative id names no timer.
        KTEST_EXPECT_EQ(t, sys_timer_getoverrun(-1), (long)-EINVAL);

        // No sigevent: SIGALRM to the process carrying the timer id.
        struct itimerspec s = spec_ms(5, 0);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(c, 0, &s, nullptr), 0L);
        siginfo_t info = {};
        KTEST_ASSERT_EQ(t, take(SIGALRM, 1000, &info), SIGALRM);
        KTEST_EXPECT_EQ(t, info.si_code, (int)(short)SI_TIMER);
        KTEST_EXPECT_EQ(t, info.si_int, c);
        KTEST_EXPECT_EQ(t, info.si_tid, c);
        KTEST_EXPECT_EQ(t, info.si_overrun, 0);
        // A fired one-shot timer reads as disarmed.
        KTEST_EXPECT_EQ(t, sys_timer_gettime(c, &cur), 0L);
        KTEST_EXPECT_EQ(t, spec_value_ns(cur), 0);
        // Invalid settings and a missing one.
        static const struct itimerspec bad[] = {
            {{0, 0}, {0, 1000000000}}, {{0, 0}, {-1, 0}}, {{0, -1}, {1, 0}}, {{-1, 0}, {1, 0}}};
        for (const auto &bs : bad)
            KTEST_EXPECT_EQ(t, SyS_timer_settime(c, 0, &bs, nullptr), (long)-EINVAL);
        // A missing new setting is refused too.
        KTEST_EXPECT_EQ(t, SyS_timer_settime(c, 0, nullptr, nullptr), (long)-EINVAL);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(b), 0L);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(c), 0L);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void sigevent_checks(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Kept in a static because the lambda must capture nothing to convert to a function pointer.
    int parent = task_pid_vnr(current);
    static int s_parent;
    s_parent = parent;
    int status = in_child(t, [](struct ktest *t) {
        // The child's own id, used as its thread id in the rows.
        int self = task_pid_vnr(current);
        // Each row is a sigevent and the error timer_create must give. SIGEV_THREAD_ID is accepted
        // only with SIGEV_SIGNAL and a thread of this process. Signal 0 and signal 129 are
        // refused, while 128 is accepted.
        static const struct {
            int notify, signo;
            bool own_tid;
            long err;
        } rows[] = {
            {SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, true, 0},
            {SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, false, -EINVAL}, // another process's thread
            {SIGEV_NONE | SIGEV_THREAD_ID, SIGUSR1, true, -EINVAL},
            {SIGEV_THREAD | SIGEV_THREAD_ID, SIGUSR1, true, -EINVAL},
            {SIGEV_SIGNAL, 0, true, -EINVAL},
            {SIGEV_SIGNAL, 129, true, -EINVAL},
            {SIGEV_SIGNAL, 128, true, 0},
            {SIGEV_THREAD, SIGUSR2, true, 0},
            {3, SIGUSR2, true, 0}, // an unknown kind signals too
            {3 | SIGEV_THREAD_ID, SIGUSR2, true, -EINVAL},
            {SIGEV_NONE, 0, true, 0},
        };
        for (const auto &row : rows) {
            struct sigevent ev = {};
            ev.sigev_notify = row.notify;
            ev.sigev_signo = row.signo;
            // own_tid picks the child itself; otherwise the parent, which is a thread of another
            // process.
            ev.sigev_notify_thread_id = row.own_tid ? self : s_parent;
            int id = -1;
            long r = SyS_timer_create(CLOCK_MONOTONIC, &ev, &id);
            if (r != row.err) {
                ktest_log_str(t, "notify ");
                ktest_log_s64(t, row.notify);
                KTEST_EXPECT_EQ(t, r, row.err);
            }
            // Each timer created is deleted at once, so the rows do not add up.
            if (r == 0)
                SyS_timer_delete(id);
        }
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void blocked_periodic_timer_counts_overruns(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // While blocked, the signal stays queued and each later expiry adds to its overrun.
        block(SIGRTMIN);
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMIN;
        // Checked on the signal below to show that it comes from this timer.
        ev.sigev_value.sival_int = 77;
        int id = -1;
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, &ev, &id), 0L);
        // A first expiry after 1 ms and a 1 ms period.
        struct itimerspec s = spec_ms(1, 1);
        s64 armed = read_ns(CLOCK_MONOTONIC);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(id, 0, &s, nullptr), 0L);
        msleep(100);
        siginfo_t info = {};
        // Timeout 0: the signal must already be queued.
        KTEST_ASSERT_EQ(t, take(SIGRTMIN, 0, &info), SIGRTMIN);
        s64 taken = read_ns(CLOCK_MONOTONIC);
        KTEST_EXPECT_EQ(t, info.si_int, 77);
        // One signal for about a hundred expiries; the rest are its overrun.
        s64 periods = (taken - armed) / NSEC_PER_MSEC;
        KTEST_EXPECT_GE(t, periods, 100);
        KTEST_EXPECT_GE(t, info.si_overrun, periods - 3);
        KTEST_EXPECT_LE(t, info.si_overrun, periods);
        // timer_getoverrun gives the overrun of the signal just taken.
        KTEST_EXPECT_EQ(t, sys_timer_getoverrun(id), (long)info.si_overrun);
        // Re-armed by the dequeue: the next comes a period later.
        KTEST_EXPECT_EQ(t, take(SIGRTMIN, 50, &info), SIGRTMIN);
        // At most three periods may pass between the two takes.
        KTEST_EXPECT_LE(t, info.si_overrun, 3);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void reading_and_resetting_timers(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        struct sigevent ev = {};
        // SIGEV_NONE sends no signal; these timers are only read back.
        ev.sigev_notify = SIGEV_NONE;
        int once = -1, periodic = -1;
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, &ev, &once), 0L);
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, &ev, &periodic), 0L);
        struct itimerspec s1 = spec_ms(1, 0), s2 = spec_ms(10, 10), cur;
        KTEST_ASSERT_EQ(t, SyS_timer_settime(once, 0, &s1, nullptr), 0L);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(periodic, 0, &s2, nullptr), 0L);
        // 25 ms is past the 1 ms one-shot and two and a half periods into the 10 ms timer.
        msleep(25);
        // A SIGEV_NONE one-shot past its time reads 0; a periodic one the
        // time to its next period.
        KTEST_EXPECT_EQ(t, sys_timer_gettime(once, &cur), 0L);
        KTEST_EXPECT_EQ(t, spec_value_ns(cur), 0);
        KTEST_EXPECT_EQ(t, sys_timer_gettime(periodic, &cur), 0L);
        KTEST_EXPECT_GT(t, spec_value_ns(cur), 0);
        KTEST_EXPECT_LE(t, spec_value_ns(cur), 10 * NSEC_PER_MSEC);
        // The period reads back unchanged, 10 ms.
        KTEST_EXPECT_EQ(t, cur.it_interval.tv_nsec, 10 * NSEC_PER_MSEC);

        // A zero setting disarms and hands back the old one.
        int sig = -1;
        // No sigevent, so this timer signals with SIGALRM.
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, nullptr, &sig), 0L);
        struct itimerspec arm = spec_ms(1000, 2000), zero = {}, old = {};
        KTEST_ASSERT_EQ(t, SyS_timer_settime(sig, 0, &arm, nullptr), 0L);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(sig, 0, &zero, &old), 0L);
        // Disarmed right after arming, the old value is just under the 1 s it was set to, and the
        // old period is the 2 s.
        KTEST_EXPECT_GT(t, spec_value_ns(old), 900 * NSEC_PER_MSEC);
        KTEST_EXPECT_LE(t, spec_value_ns(old), 1000 * NSEC_PER_MSEC);
        KTEST_EXPECT_EQ(t, old.it_interval.tv_sec, 2);
        // Afterwards value and period both read 0.
        KTEST_EXPECT_EQ(t, sys_timer_gettime(sig, &cur), 0L);
        KTEST_EXPECT_EQ(t, spec_value_ns(cur), 0);
        KTEST_EXPECT_EQ(t, cur.it_interval.tv_sec, 0);

        // An absolute expiry already passed fires at once.
        block(SIGALRM);
        struct itimerspec past = spec_ms(1, 0);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(sig, TIMER_ABSTIME, &past, nullptr), 0L);
        // 20 ms is ample for a timer due at once.
        KTEST_EXPECT_EQ(t, take(SIGALRM, 20, nullptr), SIGALRM);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void ignored_periodic_timer_rearms_at_most_once_a_millisecond(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // With the signal ignored, nothing is ever queued, so the timer's re-arms must be counted
        // in the timer itself.
        kernel_sigaction(SIGUSR2, SIG_IGN);
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGUSR2;
        int id = -1;
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, &ev, &id), 0L);
        // A fresh process with one timer: the first entry of its list is that timer, as the
        // assertion confirms.
        struct k_itimer *timr = list_first_entry(&current->signal->posix_timers, struct k_itimer, list);
        KTEST_ASSERT_EQ(t, timr->it_id, id);
        // A 50 us period would give about a thousand expiries in 50 ms.
        struct itimerspec s = {{0, 50000}, {0, 50000}}; // every 50 us
        KTEST_ASSERT_EQ(t, SyS_timer_settime(id, 0, &s, nullptr), 0L);
        int gen0 = READ_ONCE(timr->it_requeue_pending);
        msleep(50);
        // The change in it_requeue_pending over the 50 ms sleep, halved, is taken as the number of
        // runs. More than 20 and at most 55 means about one run per millisecond, not one per 50
        // us.
        int runs = (READ_ONCE(timr->it_requeue_pending) - gen0) / 2;
        KTEST_EXPECT_GT(t, runs, 20);
        KTEST_EXPECT_LE(t, runs, 55);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void pending_signal_limit_refuses_timers(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // The user's count of pending signals before the child, compared once the child has gone.
    int before = atomic_read(&current_cred()->user->sigpending);
    int status = in_child(t, [](struct ktest *t) {
        // Timers left to the exit to delete.
        int id;
        // Created while the limit still allows them.
        for (int i = 0; i < 5; i++)
            KTEST_EXPECT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, nullptr, &id), 0L);
        // Soft limit 0, hard limit left unlimited.
        struct rlimit none = {0, RLIM_INFINITY};
        KTEST_ASSERT_EQ(t, do_prlimit(current, RLIMIT_SIGPENDING, &none, nullptr), 0);
        // With no pending signal allowed, timer creation is refused with -EAGAIN.
        KTEST_EXPECT_EQ(t, SyS_timer_create(CLOCK_MONOTONIC, nullptr, &id), (long)-EAGAIN);
    });
    KTEST_EXPECT_EQ(t, status, 0);
    // The exit gave every signal record back.
    KTEST_EXPECT_EQ(t, atomic_read(&current_cred()->user->sigpending), before);
}

// What a cache holds in use, once the records waiting for a grace period
// are freed and the per-CPU arrays are given back.
unsigned long cache_in_use(const char *name)
{
    // The last cache with the name wins; ~0ul means none was found, and the callers assert against
    // it.
    struct kmem_cache *c = nullptr, *each;
    mutex_lock(&slab_mutex);
    list_for_each_entry(each, &slab_caches, link) {
        if (!strcmp(each->name, name))
            c = each;
    }
    mutex_unlock(&slab_mutex);
    if (!c)
        return ~0ul;
    // rcu_barrier is tested by address and skipped when the image lacks it.
    if (rcu_barrier)
        rcu_barrier();
    kmem_cache_shrink(c);
    struct slabinfo si = {};
    get_slabinfo(c, &si);
    return si.active_objs;
}

// Shared with the child, which publishes its leader task with a reference held; the parent sets go
// to let the last thread exit.
struct exit_watch {
    struct task_struct *leader;
    volatile int go;
};
exit_watch s_ew;

// Polls go once a millisecond, sleeping in between, so the process stays alive only until the
// parent releases it.
int last_thread(void *)
{
    while (!READ_ONCE(s_ew.go))
        msleep(1);
    do_exit(0);
}

void last_thread_exit_stops_the_timers_and_frees_them(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Baselines of the two caches and of the user's pending signals, compared after the whole
    // process has gone.
    unsigned long timers0 = cache_in_use("posix_timers_cache"), sigq0 = cache_in_use("sigqueue");
    KTEST_ASSERT_NE(t, timers0, ~0ul);
    KTEST_ASSERT_NE(t, sigq0, ~0ul);
    int pending0 = atomic_read(&current_cred()->user->sigpending);
    // s_ew is static; it is reset so that a value left from an earlier run cannot pass for this
    // leader.
    s_ew = {};
    // The child is the leader. It blocks the timers' signals, starts the second thread, arms its
    // timers, burns CPU so the periodic timers queue signals, then publishes itself and returns,
    // so child_main's do_exit ends the leader alone.
    struct child_case c = {t, [](struct ktest *t) {
        block(SIGRTMIN);
        block(SIGALRM);
        block(SIGPROF);
        // The other thread first: a fork with a signal pending is restarted.
        long tid = kernel_thread(last_thread, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES);
        KTEST_ASSERT_GT(t, tid, 0L);
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMIN;
        // Periodic wall-clock timers whose signals stay queued, and timers
        // far off that stay armed: on the wall clock, on the process's CPU
        // clocks and the real interval timer.
        struct itimerspec every_ms = spec_ms(1, 1), far = spec_ms(10000, 0);
        static const struct {
            int clock;
            bool periodic;
        } timers[] = {{CLOCK_MONOTONIC, true}, {CLOCK_REALTIME, true}, {CLOCK_MONOTONIC, false},
                      {-8, false}, {-6, false}};
        for (const auto &row : timers) {
            int id = -1;
            KTEST_EXPECT_EQ(t, SyS_timer_create(row.clock, &ev, &id), 0L);
            KTEST_EXPECT_EQ(t, SyS_timer_settime(id, 0, row.periodic ? &every_ms : &far, nullptr), 0L);
        }
        // Interval then value: no period and 10 s to the first expiry, for both the real and the
        // profiling interval timer.
        struct itimerval it = {{0, 0}, {10, 0}};
        KTEST_EXPECT_EQ(t, do_setitimer(ITIMER_REAL, &it, nullptr), 0);
        KTEST_EXPECT_EQ(t, do_setitimer(ITIMER_PROF, &it, nullptr), 0);
        // 5 ms of this thread's CPU time, during which the 1 ms timers expire and their signals
        // stay queued.
        burn(-2, 5 * NSEC_PER_MSEC);
        // The reference keeps the leader's task record readable by the parent after the leader
        // exits; put_task_struct below drops it.
        get_task_struct(current);
        s_ew.leader = current;
        // The leader goes first; the process lives on in its other thread.
    }};
    long pid = kernel_thread(child_main, &c, SIGCHLD);
    KTEST_ASSERT_GT(t, pid, 0L);
    bool leader_gone = false;
    // Up to about 2000 polls, 1 ms apart, for the published leader to reach an exit state.
    for (int i = 0; i < 2000 && !leader_gone; i++) {
        leader_gone = READ_ONCE(s_ew.leader) && READ_ONCE(s_ew.leader->exit_state) != 0;
        if (!leader_gone)
            msleep(1);
    }
    // On time-out the other thread is released and the child reaped, so nothing is left running.
    if (!leader_gone) {
        KTEST_EXPECT_TRUE(t, leader_gone);
        s_ew.go = 1;
        SyS_wait4((int)pid, nullptr, 0, nullptr);
        return;
    }
    // Read through the exited leader; CLONE_SIGHAND and CLONE_THREAD made the surviving thread
    // share this record.
    struct signal_struct *sig = s_ew.leader->signal;
    // One thread left: the process's timers are still armed.
    KTEST_EXPECT_TRUE(t, hrtimer_active(&sig->real_timer));
    KTEST_EXPECT_FALSE(t, list_empty(&sig->posix_timers));
    KTEST_EXPECT_FALSE(t, list_empty(&sig->cpu_timers[CPUCLOCK_PROF]));
    KTEST_EXPECT_FALSE(t, list_empty(&sig->cpu_timers[CPUCLOCK_SCHED]));
    // Releases the last thread; wait4 returns once the whole process is gone.
    s_ew.go = 1;
    int status = -1;
    KTEST_EXPECT_EQ(t, SyS_wait4((int)pid, &status, 0, nullptr), pid);
    KTEST_EXPECT_EQ(t, status, 0);
    // The last thread's exit stopped and deleted them all.
    KTEST_EXPECT_FALSE(t, hrtimer_active(&sig->real_timer));
    KTEST_EXPECT_TRUE(t, list_empty(&sig->posix_timers));
    // Every CPU-timer list, not only the two that were armed.
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        KTEST_EXPECT_TRUE(t, list_empty(&sig->cpu_timers[i]));
    put_task_struct(s_ew.leader);
    // Back to the baselines: no timer record, queued signal or pending count remains.
    KTEST_EXPECT_EQ(t, cache_in_use("posix_timers_cache"), timers0);
    KTEST_EXPECT_EQ(t, cache_in_use("sigqueue"), sigq0);
    KTEST_EXPECT_EQ(t, atomic_read(&current_cred()->user->sigpending), pending0);
}

// ---------------------------------------------------------------- CPU-time clocks

int burner(void *data)
{
    // data is unused; the thread burns 20 ms of its own CPU time, then exits.
    burn(-2, 20 * NSEC_PER_MSEC);
    do_exit(0);
}

void process_clock_counts_live_and_dead_threads(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // Baselines of the process clock and of this thread's clock.
        s64 p0 = read_ns(CLOCK_PROCESS_CPUTIME_ID);
        s64 own0 = read_ns(CLOCK_THREAD_CPUTIME_ID);
        // A sibling thread that shares memory, signal handlers and the thread group.
        long tid = kernel_thread(burner, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES);
        KTEST_ASSERT_GT(t, tid, 0L);
        // The non-leader's per-process clock is refused; its thread clock is
        // readable from its own process.
        KTEST_EXPECT_EQ(t, read_ns(MAKE_PROCESS_CPUCLOCK((int)tid, CPUCLOCK_SCHED)), -1);
        KTEST_EXPECT_GE(t, read_ns(MAKE_THREAD_CPUCLOCK((int)tid, CPUCLOCK_SCHED)), 0);
        // Wait (sleeping) until the thread is gone.
        while (find_task_by_vpid((int)tid))
            msleep(5);
        s64 own = read_ns(CLOCK_THREAD_CPUTIME_ID) - own0;
        s64 p = read_ns(CLOCK_PROCESS_CPUTIME_ID) - p0;
        // The dead sibling's 20 ms stay in the process clock, which grew by at least this thread's
        // share plus 20 ms.
        KTEST_EXPECT_GE(t, p, own + 20 * (s64)NSEC_PER_MSEC);
        // -6, this process's scheduler clock, may lie at most 1 ms below the process clock.
        KTEST_EXPECT_EQ(t, read_ns(-6) >= read_ns(CLOCK_PROCESS_CPUTIME_ID) - (s64)NSEC_PER_MSEC, true);
        // The own-process clock by pid equals pid 0.
        int self = task_pid_vnr(current);
        // Read between two reads of -6, the clock named by the own pid must fall in order between
        // them.
        s64 a = read_ns(-6), b = read_ns(MAKE_PROCESS_CPUCLOCK(self, CPUCLOCK_SCHED)), c = read_ns(-6);
        KTEST_EXPECT_LE(t, a, b);
        KTEST_EXPECT_LE(t, b, c);
        struct timespec ts = {0, 0};
        // Setting a CPU clock is refused with -EPERM.
        KTEST_EXPECT_EQ(t, SyS_clock_settime(MAKE_PROCESS_CPUCLOCK(self, CPUCLOCK_PROF), &ts), (long)-EPERM);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

// The process accumulator, once started, is fed by the scheduler's charges
// of every thread: what a thread ran before it died is in it.
void process_accumulator_follows_every_thread(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // The process's CPU-time accumulator, stopped in a fresh process until a process-clock
        // timer needs it.
        struct thread_group_cputimer *ct = &current->signal->cputimer;
        KTEST_EXPECT_FALSE(t, READ_ONCE(ct->running));
        // A process-clock timer far away starts it.
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_NONE;
        int id = -1;
        KTEST_ASSERT_EQ(t, SyS_timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id), 0L);
        // 100 s, never reached: the timer only starts the accumulator.
        struct itimerspec far = spec_ms(100000, 0);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(id, 0, &far, nullptr), 0L);
        KTEST_ASSERT_TRUE(t, READ_ONCE(ct->running));
        // Baselines taken after the start.
        s64 start = atomic64_read(&ct->cputime_atomic.sum_exec_runtime);
        s64 ticks0 = atomic64_read(&ct->cputime_atomic.utime) + atomic64_read(&ct->cputime_atomic.stime);

        long tid = kernel_thread(burner, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES);
        KTEST_ASSERT_GT(t, tid, 0L);
        // This thread burns 20 ms too, so the two threads burn 40 ms between them.
        burn(-2, 20 * NSEC_PER_MSEC);
        while (find_task_by_vpid((int)tid))
            msleep(5);

        struct task_cputime sum;
        // The threads' own totals are summed before the accumulator is read.
        thread_group_cputime(current, &sum);
        s64 ran = atomic64_read(&ct->cputime_atomic.sum_exec_runtime);
        s64 ticks = atomic64_read(&ct->cputime_atomic.utime) + atomic64_read(&ct->cputime_atomic.stime);
        // Both threads' 20 ms, the dead one's included, and what the
        // threads' own totals say (a tick may fall between the readings).
        KTEST_EXPECT_GE(t, ran - start, 40 * (s64)NSEC_PER_MSEC);
        // The accumulator may be up to 1 ms ahead of the sum read just before it, and up to 2 ms
        // behind.
        KTEST_EXPECT_LT(t, ran - (s64)sum.sum_exec_runtime, (s64)NSEC_PER_MSEC);
        KTEST_EXPECT_LT(t, (s64)sum.sum_exec_runtime - ran, 2 * (s64)NSEC_PER_MSEC);
        // Ticks are charged to the thread and the accumulator together.
        KTEST_EXPECT_GE(t, ticks - ticks0, 38);
        // The accumulator's ticks, read after the sum, may exceed it by one tick charged in
        // between.
        KTEST_EXPECT_LE(t, ticks, (s64)(sum.utime + sum.stime) + 1);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void late_cpu_timer_reports_its_overrun(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // Blocked so that the first expiry stays queued and later ones add to its overrun.
        block(SIGPROF);
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGPROF;
        int id = -1;
        // -8 is the process's PROF clock.
        KTEST_ASSERT_EQ(t, SyS_timer_create(-8, &ev, &id), 0L);
        s64 start = read_ns(-8);
        struct itimerspec s = spec_ms(10, 10);
        KTEST_ASSERT_EQ(t, SyS_timer_settime(id, 0, &s, nullptr), 0L);
        // Spins in this thread until 65 ms of process PROF time have passed since just before
        // arming.
        while (read_ns(-8) - start < 65 * NSEC_PER_MSEC)
            barrier();
        siginfo_t info = {};
        KTEST_ASSERT_EQ(t, take(SIGPROF, 0, &info), SIGPROF);
        // Due at 10 ms, taken at 65 ms: five periods were missed.
        KTEST_EXPECT_GE(t, info.si_overrun, 5);
        KTEST_EXPECT_LE(t, info.si_overrun, 6);
        struct itimerspec cur;
        KTEST_EXPECT_EQ(t, sys_timer_gettime(id, &cur), 0L);
        // Still periodic: the next expiry is less than a period away.
        KTEST_EXPECT_GT(t, spec_value_ns(cur), 0);
        KTEST_EXPECT_LE(t, spec_value_ns(cur), 10 * NSEC_PER_MSEC);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);

        // An absolute CPU expiry already passed fires at once.
        KTEST_ASSERT_EQ(t, SyS_timer_create(-6, &ev, &id), 0L);
        // Interval then value: no period and an absolute expiry of 1 ns, which the process's clock
        // passed during the spin above.
        struct itimerspec past = {{0, 0}, {0, 1}};
        KTEST_ASSERT_EQ(t, SyS_timer_settime(id, TIMER_ABSTIME, &past, nullptr), 0L);
        // Must already be queued, since take does not wait.
        KTEST_EXPECT_EQ(t, take(SIGPROF, 0, nullptr), SIGPROF);
        KTEST_EXPECT_EQ(t, SyS_timer_delete(id), 0L);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void twenty_due_timers_fire_nineteen_then_one(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_NONE;
        int ids[20];
        for (int &id : ids)
            KTEST_ASSERT_EQ(t, SyS_timer_create(-4, &ev, &id), 0L);
        struct itimerspec s = spec_ms(5, 0);
        // due is 5 ms ahead, and the expiry set is 2 ms beyond it; the 5 ms from spec_ms is
        // overwritten.
        s64 due = read_ns(-4) + 5 * NSEC_PER_MSEC;
        struct timespec64 d64 = ns_to_timespec64(due + 2 * NSEC_PER_MSEC);
        s.it_value = {(s32)d64.tv_sec, d64.tv_nsec};
        for (int id : ids)
            KTEST_ASSERT_EQ(t, SyS_timer_settime(id, TIMER_ABSTIME, &s, nullptr), 0L);
        // Counts this process's timers whose CPU expiry has been cleared, which the case reads as
        // fired.
        auto fired = []() {
            int n = 0;
            struct k_itimer *timr;
            list_for_each_entry(timr, &current->signal->posix_timers, list)
                n += timr->it.cpu.expires == 0;
            return n;
        };
        int first = 0;
        unsigned long flags;
        for (;;) {
            // Interrupts are off during each count, so the tick cannot run expiries on this CPU in
            // the middle of it.
            local_irq_save(flags);
            first = fired();
            local_irq_restore(flags);
            if (first)
                break;
        }
        // The first pass fires 19 and leaves one.
        KTEST_EXPECT_EQ(t, first, 19);
        // A further 3 ms of CPU time lets a later pass fire the last.
        burn(-2, 3 * NSEC_PER_MSEC);
        KTEST_EXPECT_EQ(t, fired(), 20);
        for (int id : ids)
            SyS_timer_delete(id);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void cpu_limit_warns_each_second_then_kills(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Statics, so that the captureless lambda can write what the parent checks after the child is
    // gone.
    static s64 s_xcpu[4];
    static int s_n;
    s_n = 0;
    int status = in_child(t, [](struct ktest *t) {
        block(SIGXCPU);
        // Soft limit 1 s, hard limit 2 s of CPU time.
        struct rlimit lim = {1, 2};
        KTEST_ASSERT_EQ(t, do_prlimit(current, RLIMIT_CPU, &lim, nullptr), 0);
        while (!fatal_signal_pending(current)) {
            // Polls for SIGXCPU while burning; the process PROF time of each signal is kept, at
            // most three.
            if (take(SIGXCPU, 0, nullptr) == SIGXCPU && s_n < 3)
                s_xcpu[s_n++] = read_ns(-8);
        }
        // Slot 3 keeps the time at which the kill was seen.
        s_xcpu[3] = read_ns(-8);
        // Exits with SIGKILL as the code, so the parent finds it in the low seven bits of the
        // status.
        do_exit(SIGKILL);
    });
    // SIGXCPU at 1 s of CPU time (the soft limit then moves up to the hard
    // one), SIGKILL at 2 s.  Every second of it costs the board's run half
    // a billion instructions, so the limits are the least that show both.
    KTEST_EXPECT_EQ(t, status & 0x7f, SIGKILL);
    KTEST_ASSERT_EQ(t, s_n, 1);
    // Both events may come up to 20 ms of CPU time late.
    const s64 slack = 20 * NSEC_PER_MSEC;
    KTEST_EXPECT_GE(t, s_xcpu[0], 1 * (s64)NSEC_PER_SEC);
    KTEST_EXPECT_LT(t, s_xcpu[0], 1 * (s64)NSEC_PER_SEC + slack);
    KTEST_EXPECT_GE(t, s_xcpu[3], 2 * (s64)NSEC_PER_SEC);
    KTEST_EXPECT_LT(t, s_xcpu[3], 2 * (s64)NSEC_PER_SEC + slack);
}

void realtime_runtime_limit_warns_then_kills(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Tested by address; the case is skipped without real-time scheduling.
    if (!sched_setscheduler_nocheck) {
        ktest_skip(t, "real-time scheduling is not in this image yet");
        return;
    }
    static s64 s_warned, s_start;
    s_warned = s_start = 0;
    int status = in_child(t, [](struct ktest *t) {
        block(SIGXCPU);
        struct rlimit lim = {20000, 40000}; // microseconds without sleeping
        KTEST_ASSERT_EQ(t, do_prlimit(current, RLIMIT_RTTIME, &lim, nullptr), 0);
        struct sched_param sp = {};
        sp.sched_priority = 10;
        // Runs under SCHED_FIFO at priority 10 and never sleeps in the loop below, so its running
        // time counts against RLIMIT_RTTIME.
        KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &sp), 0);
        s_start = read_ns(-2);
        while (!fatal_signal_pending(current)) {
            // Only the first SIGXCPU is timed, in this thread's run time since the switch.
            if (!s_warned && take(SIGXCPU, 0, nullptr) == SIGXCPU)
                s_warned = read_ns(-2) - s_start;
        }
        s64 ran = read_ns(-2) - s_start;
        // Killed at the 40 ms hard limit, within 39 to 45 ms.
        KTEST_EXPECT_GE(t, ran, 39 * (s64)NSEC_PER_MSEC);
        KTEST_EXPECT_LE(t, ran, 45 * (s64)NSEC_PER_MSEC);
        do_exit(SIGKILL);
    });
    KTEST_EXPECT_EQ(t, status & 0x7f, SIGKILL);
    // The warning at the 20 ms soft limit, within 19 to 25 ms.
    KTEST_EXPECT_GE(t, s_warned, 19 * (s64)NSEC_PER_MSEC);
    KTEST_EXPECT_LE(t, s_warned, 25 * (s64)NSEC_PER_MSEC);
}

// Burns 5 ms, interrupts the sleeper with SIGUSR1 and lets it run (the
// kernel is not preempted), then burns 25 ms more.
int burner_then_signal(void *sleeper)
{
    burn(-2, 5 * NSEC_PER_MSEC);
    // The third argument, 1, marks the signal as sent by the kernel.
    send_sig(SIGUSR1, (struct task_struct *)sleeper, 1);
    // Sleeping lets the interrupted sleeper run and return while this thread is off the CPU.
    msleep(10);
    burn(-2, 25 * NSEC_PER_MSEC);
    do_exit(0);
}

void interrupted_process_clock_sleep_restarts(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // Caught (by a handler the return path never reaches), so that it
        // interrupts the sleep without ending the process.
        kernel_sigaction(SIGUSR1, (__sighandler_t)0x400000);
        s64 p0 = read_ns(CLOCK_PROCESS_CPUTIME_ID);
        long tid = kernel_thread(burner_then_signal, current,
                                 CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES);
        KTEST_ASSERT_GT(t, tid, 0L);
        // 15 ms of process CPU time; this thread sleeps, so only the sibling's burning advances
        // the clock.
        struct timespec req = {0, 15 * (s32)NSEC_PER_MSEC}, rem = {-1, -1};
        long r = sys_clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &req, &rem);
        // Interrupted after about 5 ms, the call asks for a restart and leaves some, but no more
        // than 15 ms, in rem.
        KTEST_EXPECT_EQ(t, r, (long)-ERESTART_RESTARTBLOCK);
        s64 left = (s64)rem.tv_sec * NSEC_PER_SEC + rem.tv_nsec;
        KTEST_EXPECT_GT(t, left, 0);
        KTEST_EXPECT_LE(t, left, 15 * (s64)NSEC_PER_MSEC);
        // Take the signal as delivery would, then restart the call.
        sigset_t usr1 = {};
        sigaddset(&usr1, SIGUSR1);
        siginfo_t info;
        struct timespec none = {0, 0};
        // A zero timeout only takes the signal already pending; once it is gone, the restarted
        // sleep is not cut short again.
        KTEST_EXPECT_EQ(t, SyS_rt_sigtimedwait(&usr1, &info, &none, sizeof(usr1)), (long)SIGUSR1);
        // Calls the restart function as a restart of the call would; 0 means the rest of the sleep
        // was served.
        if (r == -ERESTART_RESTARTBLOCK)
            KTEST_EXPECT_EQ(t, current->restart_block.fn(&current->restart_block), 0L);
        // The 5 ms before the signal plus the rest afterwards add up to at least the 15 ms asked.
        KTEST_EXPECT_GE(t, read_ns(CLOCK_PROCESS_CPUTIME_ID) - p0, 15 * (s64)NSEC_PER_MSEC);
        // Waits for the sibling, which burns 30 ms in all.
        while (find_task_by_vpid((int)tid))
            msleep(5);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void cpu_clock_sleep_and_its_refusals(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // A sibling burns CPU time while this thread sleeps on the
        // process clock.
        long tid = kernel_thread(burner, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES);
        KTEST_ASSERT_GT(t, tid, 0L);
        s64 p0 = read_ns(CLOCK_PROCESS_CPUTIME_ID);
        struct timespec req = {0, 10 * (s32)NSEC_PER_MSEC}, rem = {-1, -1};
        // Sleeps 10 ms of process time while the sibling burns 20 ms, so the sleep ends without a
        // signal.
        KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &req, &rem), 0L);
        KTEST_EXPECT_GE(t, read_ns(CLOCK_PROCESS_CPUTIME_ID) - p0, 10 * (s64)NSEC_PER_MSEC);
        while (find_task_by_vpid((int)tid))
            msleep(5);
        // Invalid requests.
        struct timespec bad = {0, 1000000000};
        // A tv_nsec of a whole second is refused.
        KTEST_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &bad, nullptr), (long)-EINVAL);
        // A sleep on this thread's own clock, named by its tid, is refused, like the -2 row of
        // refusal_table.
        KTEST_EXPECT_EQ(t, sys_clock_nanosleep(MAKE_THREAD_CPUCLOCK(task_pid_vnr(current), CPUCLOCK_SCHED), 0, &req,
                                               nullptr),
                        (long)-EINVAL);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

// ---------------------------------------------------------------- interval timers

void alarm_reports_what_was_left(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // The first alarm finds none pending and returns 0.
        KTEST_EXPECT_EQ(t, SyS_alarm(5), 0L);
        msleep(2300);
        // 5 s set and 2.3 s slept: the 2.7 s left round up to 3.
        KTEST_EXPECT_EQ(t, SyS_alarm(5), 3L);
        msleep(2700);
        // 5 s set again and 2.7 s slept: the 2.3 s left round down to 2.
        KTEST_EXPECT_EQ(t, SyS_alarm(1), 2L);
        msleep(800);
        // 1 s set and 0.8 s slept: the 0.2 s left round to 0 but report 1 because time was left.
        // alarm(0) cancels.
        KTEST_EXPECT_EQ(t, SyS_alarm(0), 1L);
        // Nothing is pending now, so the result is 0.
        KTEST_EXPECT_EQ(t, SyS_alarm(0), 0L);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

void setitimer_checks_and_real_timer_reload(struct ktest *t)
{
    if (!timers_present(t))
        return;
    int status = in_child(t, [](struct ktest *t) {
        // Fields are interval then value: bad has a value of 1,000,000 us, and neg has a negative
        // interval usec.
        struct itimerval bad = {{0, 0}, {0, 1000000}}, neg = {{0, -1}, {1, 0}}, out;
        KTEST_EXPECT_EQ(t, SyS_setitimer(ITIMER_REAL, &bad, nullptr), (long)-EINVAL);
        KTEST_EXPECT_EQ(t, SyS_setitimer(ITIMER_PROF, &neg, nullptr), (long)-EINVAL);
        // 3 names no interval-timer kind.
        KTEST_EXPECT_EQ(t, SyS_setitimer(3, &neg, nullptr), (long)-EINVAL);
        KTEST_EXPECT_EQ(t, SyS_getitimer(3, &out), (long)-EINVAL);
        // A null out pointer fails the copy.
        KTEST_EXPECT_EQ(t, SyS_getitimer(ITIMER_REAL, nullptr), (long)-EFAULT);

        // A blocked 10 ms ITIMER_REAL gives one SIGALRM, then goes on from
        // the next period.
        block(SIGALRM);
        // A first expiry after 10 ms and a 10 ms period.
        struct itimerval every10 = {{0, 10000}, {0, 10000}};
        KTEST_ASSERT_EQ(t, SyS_setitimer(ITIMER_REAL, &every10, nullptr), 0L);
        msleep(100);
        siginfo_t info = {};
        KTEST_ASSERT_EQ(t, take(SIGALRM, 0, &info), SIGALRM);
        // Only one SIGALRM is queued for about ten expiries.
        KTEST_EXPECT_EQ(t, take(SIGALRM, 0, nullptr), 0);
        s64 t0 = read_ns(CLOCK_MONOTONIC);
        KTEST_EXPECT_EQ(t, take(SIGALRM, 100, nullptr), SIGALRM);
        // The next signal is a period away, with 2 ms of slack.
        KTEST_EXPECT_LE(t, read_ns(CLOCK_MONOTONIC) - t0, 12 * (s64)NSEC_PER_MSEC);
        KTEST_EXPECT_EQ(t, SyS_getitimer(ITIMER_REAL, &out), 0L);
        // Read back in microseconds: a 10 ms period and a value within it.
        KTEST_EXPECT_EQ(t, out.it_interval.tv_usec, 10000);
        KTEST_EXPECT_GT(t, out.it_value.tv_usec, 0);
        KTEST_EXPECT_LE(t, out.it_value.tv_usec, 10000);
        // A null new value disarms it.
        struct itimerval old;
        KTEST_EXPECT_EQ(t, SyS_setitimer(ITIMER_REAL, nullptr, &old), 0L);
        KTEST_EXPECT_EQ(t, old.it_interval.tv_usec, 10000);
        KTEST_EXPECT_EQ(t, SyS_getitimer(ITIMER_REAL, &out), 0L);
        KTEST_EXPECT_EQ(t, out.it_value.tv_sec, 0);
        KTEST_EXPECT_EQ(t, out.it_value.tv_usec, 0);

        // ITIMER_PROF read back right after arming 5 ms: one tick more.
        block(SIGPROF);
        struct itimerval prof5 = {{0, 0}, {0, 5000}};
        unsigned long flags;
        // Interrupts are off so that no tick falls between arming and reading back.
        local_irq_save(flags);
        KTEST_EXPECT_EQ(t, SyS_setitimer(ITIMER_PROF, &prof5, nullptr), 0L);
        KTEST_EXPECT_EQ(t, SyS_getitimer(ITIMER_PROF, &out), 0L);
        local_irq_restore(flags);
        KTEST_EXPECT_EQ(t, out.it_value.tv_sec, 0);
        KTEST_EXPECT_EQ(t, out.it_value.tv_usec, 6000);
        // And it fires on CPU time.
        s64 c0 = read_ns(-8);
        // Spins on CPU time and fails the case if 50 ms pass without the signal.
        while (!take(SIGPROF, 0, nullptr))
            KTEST_ASSERT_LT(t, read_ns(-8) - c0, 50 * (s64)NSEC_PER_MSEC);
        // Fired no earlier than the 5 ms asked.
        KTEST_EXPECT_GE(t, read_ns(-8) - c0, 5 * (s64)NSEC_PER_MSEC);
        KTEST_EXPECT_EQ(t, SyS_getitimer(ITIMER_PROF, &out), 0L);
        // A one-shot timer is disarmed after firing.
        KTEST_EXPECT_EQ(t, out.it_value.tv_usec, 0);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

// ---------------------------------------------------------------- alarms

struct alarm_probe {
    // The embedded alarm, which the callback turns back into the probe through container_of.
    struct alarm a;
    volatile int runs;
    ktime_t interval;
};

// Counts runs. The first two runs forward the alarm past now by one interval and restart it; the
// third run stops it.
enum alarmtimer_restart alarm_probe_fn(struct alarm *a, ktime_t now)
{
    struct alarm_probe *p = container_of(a, struct alarm_probe, a);
    p->runs = p->runs + 1;
    if (p->runs >= 3)
        return ALARMTIMER_NORESTART;
    alarm_forward(a, now, p->interval);
    return ALARMTIMER_RESTART;
}

void alarms_start_forward_and_cancel_on_both_bases(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // Every alarm type from ALARM_REALTIME up to ALARM_NUMTYPE.
    for (int type = ALARM_REALTIME; type < ALARM_NUMTYPE; type++) {
        struct alarm_probe p = {};
        // Runs fall due at about 2, 4 and 6 ms, all before the 30 ms sleep ends.
        p.interval = 2 * NSEC_PER_MSEC;
        alarm_init(&p.a, (enum alarmtimer_type)type, alarm_probe_fn);
        alarm_start_relative(&p.a, 2 * NSEC_PER_MSEC);
        KTEST_EXPECT_GT(t, alarm_expires_remaining(&p.a), 0);
        msleep(30);
        KTEST_EXPECT_EQ(t, p.runs, 3);
        // After the third run returned NORESTART, the alarm is no longer queued.
        KTEST_EXPECT_EQ(t, p.a.state & ALARMTIMER_STATE_ENQUEUED, 0u);
        // Cancelled before its time: it never runs.
        struct alarm_probe q = {};
        alarm_init(&q.a, (enum alarmtimer_type)type, alarm_probe_fn);
        alarm_start_relative(&q.a, 5 * NSEC_PER_MSEC);
        KTEST_EXPECT_EQ(t, q.a.state & ALARMTIMER_STATE_ENQUEUED, (unsigned)ALARMTIMER_STATE_ENQUEUED);
        // The first cancel finds the alarm queued and returns 1; the second finds nothing and
        // returns 0.
        KTEST_EXPECT_EQ(t, alarm_cancel(&q.a), 1);
        KTEST_EXPECT_EQ(t, alarm_cancel(&q.a), 0);
        msleep(10);
        KTEST_EXPECT_EQ(t, q.runs, 0);
    }
    // No RTC device backs the alarms in this image.
    KTEST_EXPECT_TRUE(t, alarmtimer_get_rtcdev() == nullptr);
}

// ---------------------------------------------------------------- clock devices

// A driver's clock on a device number no driver of the image uses: a fixed
// reading, so that a reading through a descriptor shows which clock answered.
constexpr unsigned TEST_CLOCK_MAJOR = 210;

// Embeds the posix_clock so that the callbacks reach the counters through container_of.
struct test_clock {
    struct posix_clock clk;
    int releases; // the driver's release, once per closed file
    int freed;    // the record's release, after the last reference
    s64 set_ns;
};
test_clock s_tc;

// A fixed reading of 1234 s and 5678 ns, checked below.
int tc_gettime(struct posix_clock *, struct timespec64 *ts)
{
    *ts = {1234, 5678};
    return 0;
}

int tc_getres(struct posix_clock *, struct timespec64 *ts)
{
    *ts = {0, 100};
    return 0;
}

// Records the time set, which shows whether a call reached the driver.
int tc_settime(struct posix_clock *pc, const struct timespec64 *ts)
{
    container_of(pc, struct test_clock, clk)->set_ns = timespec64_to_ns(ts);
    return 0;
}

int tc_release(struct posix_clock *pc)
{
    container_of(pc, struct test_clock, clk)->releases++;
    return 0;
}

void tc_free(struct posix_clock *pc)
{
    container_of(pc, struct test_clock, clk)->freed++;
}

// Closes a descriptor of this kernel thread, whose last release of a file
// is deferred until flushed.
long close_now(long fd)
{
    long r = SyS_close((unsigned)fd);
    flush_delayed_fput();
    return r;
}

void descriptor_clock_ids_need_a_clock_device(struct ktest *t)
{
    if (!timers_present(t))
        return;
    // A descriptor that is not open names no clock.
    struct timespec ts;
    // Descriptor 1000 is not open here.
    KTEST_EXPECT_EQ(t, SyS_clock_gettime(FD_TO_CLOCKID(1000), &ts), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_clock_getres(FD_TO_CLOCKID(1000), &ts), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_clock_settime(FD_TO_CLOCKID(1000), &ts), (long)-EINVAL);
    struct timespec req = {0, 1};
    // A sleep on a descriptor clock is refused as unsupported.
    KTEST_EXPECT_EQ(t, sys_clock_nanosleep(FD_TO_CLOCKID(1000), 0, &req, nullptr), (long)-EOPNOTSUPP);

    int status = in_child(t, [](struct ktest *t) {
        // A nonzero result means no filesystem; the case is skipped and the child exits with 0.
        if (files_fixture::fixture_init(t)) {
            ktest_skip(t, "no memory filesystem for the device node");
            do_exit(0);
        }
        s_tc = {};
        s_tc.clk.ops.clock_gettime = tc_gettime;
        s_tc.clk.ops.clock_getres = tc_getres;
        s_tc.clk.ops.clock_settime = tc_settime;
        s_tc.clk.ops.release = tc_release;
        // clk.release is the record's own release, called after the last reference; ops.release
        // runs once per closed file.
        s_tc.clk.release = tc_free;
        // Registered under TEST_CLOCK_MAJOR, minor 0, the number the node below opens.
        KTEST_ASSERT_EQ(t, posix_clock_register(&s_tc.clk, MKDEV(TEST_CLOCK_MAJOR, 0)), 0);
        KTEST_ASSERT_EQ(t, SyS_mknod("clock", S_IFCHR | 0600, files_fixture::user_dev(TEST_CLOCK_MAJOR, 0)), 0L);
        files_fixture::make_file(t, "plain", "x", 1);
        long rw = SyS_open("clock", O_RDWR, 0);
        long ro = SyS_open("clock", O_RDONLY, 0);
        long plain = SyS_open("plain", O_RDONLY, 0);
        KTEST_ASSERT_GE(t, rw, 0L);
        KTEST_ASSERT_GE(t, ro, 0L);
        KTEST_ASSERT_GE(t, plain, 0L);
        // The id encodes the descriptor: (~fd << 3) | 3.
        KTEST_EXPECT_EQ(t, FD_TO_CLOCKID((int)rw), (int)((~(u32)rw << 3) | 3));

        const long both[] = {rw, ro};
        // Read-only and read-write descriptors both allow reading.
        for (long fd : both) {
            struct timespec got = {};
            KTEST_EXPECT_EQ(t, SyS_clock_gettime(FD_TO_CLOCKID((int)fd), &got), 0L);
            KTEST_EXPECT_EQ(t, got.tv_sec, 1234);
            KTEST_EXPECT_EQ(t, got.tv_nsec, 5678);
            KTEST_EXPECT_EQ(t, sys_clock_getres(FD_TO_CLOCKID((int)fd), &got), 0L);
            KTEST_EXPECT_EQ(t, got.tv_nsec, 100);
        }
        // Setting needs a descriptor open for writing.
        struct timespec set = {7, 8};
        KTEST_EXPECT_EQ(t, SyS_clock_settime(FD_TO_CLOCKID((int)ro), &set), (long)-EACCES);
        // Refused before the driver is reached: set_ns is untouched.
        KTEST_EXPECT_EQ(t, s_tc.set_ns, 0);
        struct timex tx = {};
        KTEST_EXPECT_EQ(t, sys_clock_adjtime(FD_TO_CLOCKID((int)ro), &tx), (long)-EACCES);
        KTEST_EXPECT_EQ(t, SyS_clock_settime(FD_TO_CLOCKID((int)rw), &set), 0L);
        KTEST_EXPECT_EQ(t, s_tc.set_ns, 7 * (s64)NSEC_PER_SEC + 8);
        // What the driver leaves out is refused, not faked.
        KTEST_EXPECT_EQ(t, sys_clock_adjtime(FD_TO_CLOCKID((int)rw), &tx), (long)-EOPNOTSUPP);
        int id = -1;
        // Nor any timer operations.
        KTEST_EXPECT_EQ(t, SyS_timer_create(FD_TO_CLOCKID((int)rw), nullptr, &id), (long)-EOPNOTSUPP);

        // An ordinary file, open or closed, is no clock.
        struct timespec got;
        KTEST_EXPECT_EQ(t, SyS_clock_gettime(FD_TO_CLOCKID((int)plain), &got), (long)-EINVAL);
        KTEST_EXPECT_EQ(t, close_now(plain), 0L);
        KTEST_EXPECT_EQ(t, SyS_clock_gettime(FD_TO_CLOCKID((int)plain), &got), (long)-EINVAL);

        KTEST_EXPECT_EQ(t, close_now(ro), 0L);
        // Closing ro reached the driver's release once.
        KTEST_EXPECT_EQ(t, s_tc.releases, 1);
        KTEST_EXPECT_EQ(t, SyS_clock_gettime(FD_TO_CLOCKID((int)ro), &got), (long)-EINVAL);

        // Unregistered, the clock answers no more; the open file keeps the
        // record until it is closed.
        posix_clock_unregister(&s_tc.clk);
        // The record is still held by rw.
        KTEST_EXPECT_EQ(t, s_tc.freed, 0);
        // The open descriptor still names the clock, which now answers -ENODEV rather than
        // -EINVAL.
        KTEST_EXPECT_EQ(t, SyS_clock_gettime(FD_TO_CLOCKID((int)rw), &got), (long)-ENODEV);
        KTEST_EXPECT_EQ(t, sys_clock_getres(FD_TO_CLOCKID((int)rw), &got), (long)-ENODEV);
        KTEST_EXPECT_EQ(t, SyS_clock_settime(FD_TO_CLOCKID((int)rw), &set), (long)-ENODEV);
        KTEST_EXPECT_EQ(t, close_now(rw), 0L);
        // The last close runs both the per-file release and the record's release.
        KTEST_EXPECT_EQ(t, s_tc.releases, 2);
        KTEST_EXPECT_EQ(t, s_tc.freed, 1);
        files_fixture::fixture_exit(t);
        do_exit(0);
    });
    KTEST_EXPECT_EQ(t, status, 0);
}

} // namespace

// The cases run in this order; the empty entry ends the table.
static const struct ktest_case posix_timers_board_cases[] = {
    KTEST_CASE(every_registered_clock_reads_and_the_rest_refuse),
    KTEST_CASE(readings_agree_with_the_timekeeper),
    KTEST_CASE(clock_resolutions),
    KTEST_CASE(refusal_table),
    KTEST_CASE(realtime_setting_moves_wall_time_and_absolute_timers),
    KTEST_CASE(adjtime_returns_the_clock_state),
    KTEST_CASE(timer_ids_and_the_default_signal),
    KTEST_CASE(sigevent_checks),
    KTEST_CASE(blocked_periodic_timer_counts_overruns),
    KTEST_CASE(reading_and_resetting_timers),
    KTEST_CASE(ignored_periodic_timer_rearms_at_most_once_a_millisecond),
    KTEST_CASE(pending_signal_limit_refuses_timers),
    KTEST_CASE(last_thread_exit_stops_the_timers_and_frees_them),
    KTEST_CASE(process_clock_counts_live_and_dead_threads),
    KTEST_CASE(process_accumulator_follows_every_thread),
    KTEST_CASE(late_cpu_timer_reports_its_overrun),
    KTEST_CASE(twenty_due_timers_fire_nineteen_then_one),
    KTEST_CASE(cpu_limit_warns_each_second_then_kills),
    KTEST_CASE(realtime_runtime_limit_warns_then_kills),
    KTEST_CASE(cpu_clock_sleep_and_its_refusals),
    KTEST_CASE(interrupted_process_clock_sleep_restarts),
    KTEST_CASE(alarm_reports_what_was_left),
    KTEST_CASE(setitimer_checks_and_real_timer_reload),
    KTEST_CASE(alarms_start_forward_and_cancel_on_both_bases),
    KTEST_CASE(descriptor_clock_ids_need_a_clock_device),
    {},
};
// Registers the table as the posix_timers_board suite.
KTEST_SUITE(posix_timers_board, posix_timers_board_cases);
