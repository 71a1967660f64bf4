// The arithmetic under the POSIX and interval timers: clock-id encoding,
// the catch-up of late periodic CPU timers, alarm forwarding, the tick
// rounding carried by the CPU interval timers, alarm()'s rounding and the
// choice of timer ids.
#include <karvo/ktest.h>
#include <karvo/posix-timers.h>
#include <karvo/time64.h>
#include "../posix-timers.h"

namespace {

void cpu_clock_ids_encode_the_pid_and_kind(struct ktest *t)
{
    static const struct {
        int id;
        int expect;
    } own[] = {
        {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), -8},
        {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_VIRT), -7},
        {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), -6},
        {MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), -4},
        {MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_VIRT), -3},
        {MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), -2},
        {FD_TO_CLOCKID(3), -29},
    };
    for (const auto &row : own)
        KTEST_EXPECT_EQ(t, row.id, row.expect);

    static const int pids[] = {0, 1, 2, 77, 32767, 4194304};
    for (int pid : pids) {
        int p = MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_VIRT);
        int th = MAKE_THREAD_CPUCLOCK(pid, CPUCLOCK_SCHED);
        KTEST_EXPECT_EQ(t, CPUCLOCK_PID(p), pid);
        KTEST_EXPECT_EQ(t, CPUCLOCK_PID(th), pid);
        KTEST_EXPECT_FALSE(t, CPUCLOCK_PERTHREAD(p));
        KTEST_EXPECT_TRUE(t, CPUCLOCK_PERTHREAD(th));
        KTEST_EXPECT_EQ(t, CPUCLOCK_WHICH(p), CPUCLOCK_VIRT);
        KTEST_EXPECT_EQ(t, CPUCLOCK_WHICH(th), CPUCLOCK_SCHED);
        KTEST_EXPECT_LT(t, p, 0);
    }
    KTEST_EXPECT_EQ(t, CLOCKID_TO_FD(-29), 3);
    KTEST_EXPECT_EQ(t, CLOCKID_TO_FD(FD_TO_CLOCKID(1023)), 1023);
}

void clock_ids_fall_into_their_tables(struct ktest *t)
{
    static const struct {
        int id;
        enum clock_id_class cls;
    } rows[] = {
        {0, CLOCK_ID_STATIC},   {11, CLOCK_ID_STATIC},  {15, CLOCK_ID_STATIC},
        {16, CLOCK_ID_INVALID}, {-6, CLOCK_ID_CPU},     {-2, CLOCK_ID_CPU},
        {-8, CLOCK_ID_CPU},     {-29, CLOCK_ID_DYNAMIC}, {-5, CLOCK_ID_DYNAMIC},
        // Kind 3 of a thread clock: low bits 7.
        {-1, CLOCK_ID_INVALID}, {-9, CLOCK_ID_INVALID},  {(int)0x80000000, CLOCK_ID_CPU},
    };
    for (const auto &row : rows) {
        if (classify_clock_id(row.id) != row.cls) {
            ktest_log_str(t, "clock id ");
            ktest_log_s64(t, row.id);
            KTEST_EXPECT_EQ(t, classify_clock_id(row.id), row.cls);
        }
    }
}

// The slow way: one interval at a time.
void bump_by_steps(u64 *expires, u64 incr, u64 now, int *overrun)
{
    if (incr == 0)
        return;
    while (*expires <= now) {
        *expires += incr;
        ++*overrun;
    }
}

void late_periodic_cpu_timer_catches_up(struct ktest *t)
{
    // 10 ms period first due at 10 ms, its signal taken at 65 ms.
    u64 expires = 10;
    int overrun = -1;
    cpu_timer_bump(&expires, 10, 65, &overrun);
    KTEST_EXPECT_EQ(t, overrun, 5);
    KTEST_EXPECT_EQ(t, expires, 70ull);

    // Not yet due, and one-shot: untouched.
    expires = 100;
    overrun = -1;
    cpu_timer_bump(&expires, 10, 99, &overrun);
    KTEST_EXPECT_EQ(t, expires, 100ull);
    cpu_timer_bump(&expires, 0, 1000, &overrun);
    KTEST_EXPECT_EQ(t, expires, 100ull);
    KTEST_EXPECT_EQ(t, overrun, -1);

    // Random rows against the slow way, lateness up to millions of periods.
    u32 seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < 400; i++) {
        u64 incr = 1 + next() % 1000;
        u64 start = next() % 100000;
        u64 now = start + next() % (incr * (1 + next() % 3000));
        u64 fast = start, slow = start;
        int of = -1, os = -1;
        cpu_timer_bump(&fast, incr, now, &of);
        bump_by_steps(&slow, incr, now, &os);
        if (fast != slow || of != os) {
            ktest_log_str(t, "incr ");
            ktest_log_u64(t, incr);
            ktest_log_str(t, " start ");
            ktest_log_u64(t, start);
            ktest_log_str(t, " now ");
            ktest_log_u64(t, now);
            KTEST_EXPECT_EQ(t, fast, slow);
            KTEST_EXPECT_EQ(t, of, os);
            return;
        }
    }
}

void alarm_forward_moves_past_now_by_whole_intervals(struct ktest *t)
{
    static const struct {
        ktime_t expires, now, interval;
        u64 n;
        ktime_t after;
    } rows[] = {
        // 3.5 intervals past: 4, half an interval after now.
        {1000, 1350, 100, 4, 1400},
        {1000, 999, 100, 0, 1000},   // not yet due
        {1000, 1000, 100, 1, 1100},  // due this instant
        {1000, 1099, 100, 1, 1100},  // less than one interval late
        {1000, 1100, 100, 2, 1200},  // exactly one interval late
        {1000, 1000 + 5000000 * 7LL, 7, 5000001, 1000 + 5000001 * 7LL},
    };
    for (const auto &row : rows) {
        ktime_t e = row.expires;
        KTEST_EXPECT_EQ(t, alarm_forward_expiry(&e, row.now, row.interval), row.n);
        KTEST_EXPECT_EQ(t, e, row.after);
    }
}

void cpu_itimer_rounding_keeps_the_average_rate(struct ktest *t)
{
    // ITIMER_VIRTUAL of 1.5 ms: 2-tick intervals, one tick earlier every
    // other reload.
    const u32 tick = 1000000;
    u32 incr_error;
    u64 ticks = ns_to_ticks_up(1500000, tick, &incr_error);
    KTEST_EXPECT_EQ(t, ticks, 2ull);
    KTEST_EXPECT_EQ(t, incr_error, 500000u);
    u32 excess;
    KTEST_EXPECT_EQ(t, ns_to_ticks_up(5000000, tick, &excess), 5ull);
    KTEST_EXPECT_EQ(t, excess, 0u);
    KTEST_EXPECT_EQ(t, ns_to_ticks_up(1, tick, &excess), 1ull);
    KTEST_EXPECT_EQ(t, excess, 999999u);

    struct cpu_itimer it = {100, ticks, 0, incr_error};
    u64 prev = it.expires;
    const u64 expect[] = {2, 1, 2, 1, 2, 1};
    for (u64 step : expect) {
        cpu_itimer_reload(&it, tick);
        KTEST_EXPECT_EQ(t, it.expires - prev, step);
        prev = it.expires;
    }
    for (int i = 0; i < 994; i++)
        cpu_itimer_reload(&it, tick);
    // 1000 reloads of 1.5 ticks from 100.
    KTEST_EXPECT_EQ(t, it.expires, 1600ull);

    // One-shot: disarmed by its expiry.
    struct cpu_itimer once = {10, 0, 0, 0};
    cpu_itimer_reload(&once, tick);
    KTEST_EXPECT_EQ(t, once.expires, 0ull);
}

void alarm_reports_rounded_seconds(struct ktest *t)
{
    static const struct {
        struct timeval left;
        unsigned int secs;
    } rows[] = {
        {{2, 700000}, 3}, // alarm(5), then alarm(0) 2.3 s later
        {{2, 300000}, 2}, // ... 2.7 s later
        {{0, 200000}, 1}, // under a second left: never 0
        {{0, 1}, 1},
        {{0, 0}, 0},      // nothing pending
        {{1, 499999}, 1},
        {{1, 500000}, 2},
        {{5, 0}, 5},
    };
    for (const auto &row : rows)
        KTEST_EXPECT_EQ(t, alarm_seconds_left(&row.left), row.secs);
}

void timer_ids_are_taken_in_turn_and_wrap(struct ktest *t)
{
    bool used[8] = {};
    auto in_use = [&used](int id) { return id < 8 && used[id]; };
    int next = 0;
    int a = posix_timer_pick_id(&next, in_use);
    used[a] = true;
    int b = posix_timer_pick_id(&next, in_use);
    used[b] = true;
    KTEST_EXPECT_EQ(t, a, 0);
    KTEST_EXPECT_EQ(t, b, 1);
    used[0] = false; // timer 0 deleted
    KTEST_EXPECT_EQ(t, posix_timer_pick_id(&next, in_use), 2);

    // From the largest id the counter wraps to 0, skipping ids in use.
    next = POSIX_TIMER_ID_MAX;
    used[0] = true;
    auto max_free = [&used](int id) { return id < 8 && used[id]; };
    KTEST_EXPECT_EQ(t, posix_timer_pick_id(&next, max_free), POSIX_TIMER_ID_MAX);
    KTEST_EXPECT_EQ(t, next, 0);
    // The largest, 0 and 1 taken: 2.
    auto max_used = [&used](int id) { return id == POSIX_TIMER_ID_MAX || (id < 8 && used[id]); };
    next = POSIX_TIMER_ID_MAX;
    KTEST_EXPECT_EQ(t, posix_timer_pick_id(&next, max_used), 2);
    KTEST_EXPECT_EQ(t, next, 3);
}

} // namespace

static const struct ktest_case posix_timers_math_cases[] = {
    KTEST_CASE(cpu_clock_ids_encode_the_pid_and_kind),
    KTEST_CASE(clock_ids_fall_into_their_tables),
    KTEST_CASE(late_periodic_cpu_timer_catches_up),
    KTEST_CASE(alarm_forward_moves_past_now_by_whole_intervals),
    KTEST_CASE(cpu_itimer_rounding_keeps_the_average_rate),
    KTEST_CASE(alarm_reports_rounded_seconds),
    KTEST_CASE(timer_ids_are_taken_in_turn_and_wrap),
    {},
};
KTEST_SUITE(posix_timers_math, posix_timers_math_cases);
