// Wheel timers, high-resolution timers and sleeps in the booted kernel, on
// the running tick and the virtual time of the board.  Without the tick
// (or the timekeeper) the cases report SKIP.
#include <asm/barrier.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/time64.h>
#include <karvo/timer.h>

extern "C" {
ktime_t ktime_get(void) __weak;
ktime_t ktime_get_with_offset(int offs) __weak;
int do_settimeofday64(const struct timespec64 *ts) __weak;
void getnstimeofday64(struct timespec64 *ts) __weak;
long schedule_timeout_uninterruptible(long timeout);
void msleep(unsigned int msecs);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
void usleep_range(unsigned long min, unsigned long max);
}

namespace {

const unsigned long kGran[] = {1, 8, 64, 512, 4096};

// The tick advances jiffies: watched for a bounded spin with interrupts on.
bool tick_running(struct ktest *t)
{
    if (!&jiffies || !schedule) {
        ktest_skip(t, "the tick is not in this image yet");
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

volatile int g_probe_fired;

void probe_fired(unsigned long)
{
    g_probe_fired = 1;
}

enum hrtimer_restart hprobe_fired(struct hrtimer *)
{
    g_probe_fired = 1;
    return HRTIMER_NORESTART;
}

// Spins with interrupts on until *flag is set or 50 ticks passed.
bool spin_for(volatile int *flag)
{
    unsigned long start = READ_ONCE(jiffies);
    while (!*flag && time_before(READ_ONCE(jiffies), start + 50))
        barrier();
    return *flag;
}

// The tick runs and expires the wheel: a sleep would otherwise never end.
bool wheel_running(struct ktest *t)
{
    if (!tick_running(t))
        return false;
    struct timer_list probe;
    g_probe_fired = 0;
    init_timer_key(&probe, 0, "probe", nullptr);
    probe.function = probe_fired;
    probe.data = 0;
    mod_timer(&probe, jiffies + 2);
    bool ran = spin_for(&g_probe_fired);
    del_timer_sync(&probe);
    if (!ran)
        ktest_skip(t, "the tick does not run the timer wheel in this image yet");
    return ran;
}

bool clocks_running(struct ktest *t)
{
    if (!wheel_running(t))
        return false;
    if (!ktime_get || !ktime_get_with_offset) {
        ktest_skip(t, "the timekeeper is not in this image yet");
        return false;
    }
    struct hrtimer probe;
    g_probe_fired = 0;
    hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    probe.function = hprobe_fired;
    hrtimer_start(&probe, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    bool ran = spin_for(&g_probe_fired);
    hrtimer_cancel(&probe);
    if (!ran)
        ktest_skip(t, "high-resolution timers do not expire in this image yet");
    return ran;
}

// ---- wheel timers ------------------------------------------------------------

struct wprobe {
    struct timer_list timer;
    volatile int fired;
    volatile unsigned long fired_at;
};

void wprobe_fn(unsigned long data)
{
    auto *p = reinterpret_cast<struct wprobe *>(data);
    p->fired_at = jiffies;
    p->fired = p->fired + 1;
}

void wprobe_arm(struct wprobe *p, unsigned long expires)
{
    p->fired = 0;
    p->fired_at = 0;
    init_timer_key(&p->timer, 0, "wprobe", nullptr);
    p->timer.function = wprobe_fn;
    p->timer.data = (unsigned long)p;
    mod_timer(&p->timer, expires);
}

unsigned int level_of(unsigned long expires, unsigned long clk)
{
    return calc_wheel_index(expires, clk) / LVL_SIZE;
}

// Sleeps until every probe fired or the deadline passed.
template <size_t N> void wait_fired(struct wprobe (&p)[N], unsigned long deadline)
{
    for (;;) {
        bool all = true;
        for (auto &x : p)
            all &= x.fired != 0;
        if (all || time_after(jiffies, deadline))
            return;
        schedule_timeout_uninterruptible(1);
    }
}

void wheel_timers_fire_within_their_level_slack(struct ktest *t)
{
    if (!wheel_running(t))
        return;
    const unsigned long distances[] = {1, 10, 62, 100, 500, 1000, 4000, 5000};
    struct wprobe p[8];
    unsigned long armed = jiffies;
    unsigned int levels[8];
    for (int i = 0; i < 8; i++) {
        levels[i] = level_of(armed + distances[i], armed);
        wprobe_arm(&p[i], armed + distances[i]);
    }
    wait_fired(p, armed + 5000 + 2 * 512);
    for (int i = 0; i < 8; i++) {
        unsigned long expires = armed + distances[i];
        KTEST_EXPECT_EQ(t, p[i].fired, 1);
        KTEST_EXPECT_TRUE(t, time_after(p[i].fired_at, expires));
        // One granule of the level, and a tick for the softirq to run.
        KTEST_EXPECT_LE(t, p[i].fired_at - expires, kGran[levels[i]] + 1);
    }
}

void mod_del_and_del_sync_on_the_board(struct ktest *t)
{
    if (!wheel_running(t))
        return;
    struct wprobe a[1], b[1], c[1];
    unsigned long now = jiffies;
    wprobe_arm(&a[0], now + 20);
    wprobe_arm(&b[0], now + 20);
    wprobe_arm(&c[0], now + 20);
    KTEST_EXPECT_EQ(t, mod_timer(&a[0].timer, now + 5), 1);
    KTEST_EXPECT_EQ(t, del_timer(&b[0].timer), 1);
    KTEST_EXPECT_EQ(t, del_timer_sync(&c[0].timer), 1);
    wait_fired(a, now + 100);
    schedule_timeout_uninterruptible(30);
    KTEST_EXPECT_EQ(t, a[0].fired, 1);
    KTEST_EXPECT_TRUE(t, time_after(a[0].fired_at, now + 5));
    KTEST_EXPECT_LE(t, a[0].fired_at, now + 7);
    KTEST_EXPECT_EQ(t, b[0].fired, 0);
    KTEST_EXPECT_EQ(t, c[0].fired, 0);
    // Fired: nothing left to delete, and the callback is not running.
    KTEST_EXPECT_EQ(t, del_timer_sync(&a[0].timer), 0);
    KTEST_EXPECT_EQ(t, mod_timer_pending(&a[0].timer, jiffies + 5), 0);
    KTEST_EXPECT_FALSE(t, timer_pending(&a[0].timer));
}

// jiffies wraps five minutes after boot: timers and a time-out armed across
// the wrap fire once and never early.
void timers_across_the_jiffies_wrap(struct ktest *t)
{
    if (!wheel_running(t))
        return;
    const unsigned long lead = 1500;
    if (!time_before(jiffies, 0ul - lead - 100)) {
        ktest_skip(t, "jiffies is already past the wrap");
        return;
    }
    // Sleep up to shortly before the wrap, in steps of the 512-jiffy level.
    while (time_before(jiffies, 0ul - lead - 600))
        schedule_timeout_uninterruptible(30000 < (long)(0ul - lead - 500 - jiffies)
                                             ? 30000
                                             : (long)(0ul - lead - 500 - jiffies));
    while (time_before(jiffies, 0ul - lead))
        schedule_timeout_uninterruptible(1);

    const long offsets[] = {-1000, -3, 0, 2, 60, 100, 700};
    struct wprobe p[7];
    unsigned long armed = jiffies;
    for (int i = 0; i < 7; i++)
        wprobe_arm(&p[i], (unsigned long)offsets[i]);
    // A time-out across the wrap.
    unsigned long before = jiffies;
    KTEST_EXPECT_EQ(t, schedule_timeout_uninterruptible((long)(lead + 200)), 0l);
    unsigned long slept = jiffies - before;
    KTEST_EXPECT_GE(t, slept, lead + 200);
    KTEST_EXPECT_LE(t, slept, lead + 200 + 64 + 1);
    wait_fired(p, 1500);
    schedule_timeout_uninterruptible(20);
    for (int i = 0; i < 7; i++) {
        unsigned long expires = (unsigned long)offsets[i];
        unsigned int lvl = level_of(expires, armed);
        KTEST_EXPECT_EQ(t, p[i].fired, 1);
        KTEST_EXPECT_TRUE(t, time_after(p[i].fired_at, expires));
        KTEST_EXPECT_LE(t, p[i].fired_at - expires, kGran[lvl] + 1);
    }
}

const struct ktest_case wheel_board_cases[] = {
    KTEST_CASE(wheel_timers_fire_within_their_level_slack),
    KTEST_CASE(mod_del_and_del_sync_on_the_board),
    KTEST_CASE(timers_across_the_jiffies_wrap),
    {},
};

// ---- high-resolution timers ----------------------------------------------------

struct hprobe {
    struct hrtimer timer;
    volatile int fired;
    volatile ktime_t fired_at;  // on the timer's own clock
};

enum hrtimer_restart hprobe_fn(struct hrtimer *timer)
{
    auto *p = container_of(timer, struct hprobe, timer);
    p->fired_at = timer->base->get_time();
    p->fired = p->fired + 1;
    return HRTIMER_NORESTART;
}

// How late a timer may fire: a tick before the switch, the device's
// reprogramming and interrupt entry after it.
ktime_t lateness_allowed()
{
    return hrtimer_resolution == 1 ? 100 * NSEC_PER_USEC : 2 * NSEC_PER_MSEC;
}

void wait_hfired(struct hprobe *p, int n, unsigned int ms)
{
    for (unsigned int i = 0; i < ms; i++) {
        bool all = true;
        for (int k = 0; k < n; k++)
            all &= p[k].fired != 0;
        if (all)
            return;
        schedule_timeout_uninterruptible(1);
    }
}

void hrtimers_on_the_four_bases(struct ktest *t)
{
    if (!clocks_running(t))
        return;
    const int clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
    struct hprobe p[8] = {};
    for (int i = 0; i < 4; i++) {
        hrtimer_init(&p[2 * i].timer, clocks[i], HRTIMER_MODE_REL);
        p[2 * i].timer.function = hprobe_fn;
        hrtimer_start(&p[2 * i].timer, (3 + i) * NSEC_PER_MSEC + 123 * NSEC_PER_USEC, HRTIMER_MODE_REL);
        hrtimer_init(&p[2 * i + 1].timer, clocks[i], HRTIMER_MODE_ABS);
        p[2 * i + 1].timer.function = hprobe_fn;
        ktime_t now = p[2 * i + 1].timer.base->get_time();
        hrtimer_start(&p[2 * i + 1].timer, now + (7 + i) * NSEC_PER_MSEC + 45 * NSEC_PER_USEC,
                      HRTIMER_MODE_ABS);
    }
    wait_hfired(p, 8, 100);
    for (auto &x : p) {
        KTEST_EXPECT_EQ(t, x.fired, 1);
        ktime_t late = x.fired_at - hrtimer_get_expires(&x.timer);
        KTEST_EXPECT_GE(t, late, 0ll);
        KTEST_EXPECT_LE(t, late, lateness_allowed());
        KTEST_EXPECT_FALSE(t, hrtimer_active(&x.timer));
    }
}

// Setting the clock: absolute real-time and TAI timers follow the new time,
// monotonic ones keep their moment.
void absolute_wall_timers_follow_a_clock_set_on_the_board(struct ktest *t)
{
    if (!clocks_running(t))
        return;
    if (!do_settimeofday64 || !getnstimeofday64) {
        ktest_skip(t, "setting the clock is not in this image yet");
        return;
    }
    const ktime_t ms = NSEC_PER_MSEC;
    struct hprobe real = {}, tai = {}, mono = {};
    hrtimer_init(&real.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    hrtimer_init(&tai.timer, CLOCK_TAI, HRTIMER_MODE_ABS);
    hrtimer_init(&mono.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    real.timer.function = tai.timer.function = mono.timer.function = hprobe_fn;
    ktime_t mono0 = ktime_get();
    hrtimer_start(&real.timer, real.timer.base->get_time() + 10000 * ms, HRTIMER_MODE_ABS);
    hrtimer_start(&tai.timer, tai.timer.base->get_time() + 10000 * ms, HRTIMER_MODE_ABS);
    hrtimer_start(&mono.timer, mono0 + 60 * ms, HRTIMER_MODE_ABS);

    // Wall time jumps 9.97 s ahead: the wall timers are due 30 ms later.
    struct timespec64 ts;
    getnstimeofday64(&ts);
    ktime_t wall = timespec64_to_ktime(ts) + 9970 * ms;
    struct timespec64 set = ns_to_timespec64(wall);
    KTEST_ASSERT_EQ(t, do_settimeofday64(&set), 0);
    ktime_t mono_set = ktime_get();
    wait_hfired(&real, 1, 200);
    wait_hfired(&tai, 1, 200);
    wait_hfired(&mono, 1, 200);
    KTEST_EXPECT_EQ(t, real.fired, 1);
    KTEST_EXPECT_EQ(t, tai.fired, 1);
    KTEST_EXPECT_EQ(t, mono.fired, 1);
    // Fired on their clocks no earlier than asked, and a monotonic 30 ms
    // after the set instead of 10 s.
    KTEST_EXPECT_GE(t, real.fired_at, hrtimer_get_expires(&real.timer));
    KTEST_EXPECT_GE(t, tai.fired_at, hrtimer_get_expires(&tai.timer));
    KTEST_EXPECT_GE(t, mono.fired_at, mono0 + 60 * ms);
    KTEST_EXPECT_LE(t, mono.fired_at - (mono0 + 60 * ms), lateness_allowed());
    KTEST_EXPECT_LE(t, ktime_get() - mono_set, 200 * ms);

    // Put the wall clock back where it would be.
    getnstimeofday64(&ts);
    set = ns_to_timespec64(timespec64_to_ktime(ts) - 9970 * ms);
    KTEST_EXPECT_EQ(t, do_settimeofday64(&set), 0);
}

const struct ktest_case hrtimer_board_cases[] = {
    KTEST_CASE(hrtimers_on_the_four_bases),
    KTEST_CASE(absolute_wall_timers_follow_a_clock_set_on_the_board),
    {},
};

// ---- sleeps ------------------------------------------------------------------

void schedule_timeout_durations(struct ktest *t)
{
    if (!wheel_running(t))
        return;
    const long timeouts[] = {1, 2, 10, 63, 100};
    for (long to : timeouts) {
        unsigned long before = jiffies;
        KTEST_EXPECT_EQ(t, schedule_timeout_uninterruptible(to), 0l);
        unsigned long slept = jiffies - before;
        unsigned int lvl = level_of(before + (unsigned long)to, before);
        KTEST_EXPECT_GE(t, slept, (unsigned long)to);
        KTEST_EXPECT_LE(t, slept, (unsigned long)to + kGran[lvl] + 1);
    }
    // A wrong time-out returns at once (after its report), running.
    __set_current_state(STATE_UNINTERRUPTIBLE);
    KTEST_EXPECT_EQ(t, schedule_timeout(-1), 0l);
    KTEST_EXPECT_EQ(t, current->state, (long)STATE_RUNNING);
}

struct waker {
    struct timer_list timer;
    struct task_struct *task;
};

void waker_fn(unsigned long data)
{
    wake_up_process(reinterpret_cast<struct waker *>(data)->task);
}

void an_unlimited_time_out_ends_with_a_wake_up(struct ktest *t)
{
    if (!wheel_running(t))
        return;
    struct waker w;
    w.task = current;
    init_timer_key(&w.timer, 0, "waker", nullptr);
    w.timer.function = waker_fn;
    w.timer.data = (unsigned long)&w;
    unsigned long before = jiffies;
    mod_timer(&w.timer, before + 5);
    __set_current_state(STATE_UNINTERRUPTIBLE);
    KTEST_EXPECT_EQ(t, schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
    KTEST_EXPECT_GE(t, jiffies - before, 5ul);
    del_timer_sync(&w.timer);

    // A wake-up before the time-out hands back the jiffies left.
    before = jiffies;
    mod_timer(&w.timer, before + 5);
    __set_current_state(STATE_UNINTERRUPTIBLE);
    long left = schedule_timeout(100);
    KTEST_EXPECT_GE(t, left, 100l - 8);
    KTEST_EXPECT_LE(t, left, 100l - 5);
    del_timer_sync(&w.timer);
}

void msleep_durations(struct ktest *t)
{
    if (!wheel_running(t))
        return;
    const unsigned int msecs[] = {0, 1, 10, 20};
    for (unsigned int ms : msecs) {
        // Start on a fresh tick, so that the bounds are exact.
        schedule_timeout_uninterruptible(1);
        unsigned long before = jiffies;
        msleep(ms);
        unsigned long slept = jiffies - before;
        KTEST_EXPECT_GE(t, slept, (unsigned long)ms + 1);
        // The extra jiffy and the first level's one-jiffy slot.  On two
        // CPUs a jiffy more meant a tick that saw the other CPU's update of
        // the period half done and left the wheel's due timers alone.
        KTEST_EXPECT_LE(t, slept, (unsigned long)ms + 2);
    }
}

void hrtimeout_and_usleep_range(struct ktest *t)
{
    if (!clocks_running(t))
        return;
    ktime_t zero = 0;
    KTEST_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRTIMER_MODE_ABS), 0);

    ktime_t before = ktime_get();
    ktime_t rel = 3 * NSEC_PER_MSEC;
    __set_current_state(STATE_UNINTERRUPTIBLE);
    KTEST_EXPECT_EQ(t, schedule_hrtimeout(&rel, HRTIMER_MODE_REL), 0);
    ktime_t slept = ktime_get() - before;
    KTEST_EXPECT_GE(t, slept, 3 * NSEC_PER_MSEC);
    KTEST_EXPECT_LE(t, slept, 3 * NSEC_PER_MSEC + lateness_allowed() + NSEC_PER_MSEC);

    // A caller that stays running returns at once, woken "early".
    rel = 50 * NSEC_PER_MSEC;
    before = ktime_get();
    KTEST_EXPECT_EQ(t, schedule_hrtimeout(&rel, HRTIMER_MODE_REL), -EINTR);
    KTEST_EXPECT_LE(t, ktime_get() - before, 10 * NSEC_PER_MSEC);

    before = ktime_get();
    usleep_range(500, 700);
    slept = ktime_get() - before;
    KTEST_EXPECT_GE(t, slept, 500 * NSEC_PER_USEC);
    KTEST_EXPECT_LE(t, slept, 700 * NSEC_PER_USEC + lateness_allowed() + NSEC_PER_MSEC);
}

const struct ktest_case sleep_board_cases[] = {
    KTEST_CASE(schedule_timeout_durations),
    KTEST_CASE(an_unlimited_time_out_ends_with_a_wake_up),
    KTEST_CASE(msleep_durations),
    KTEST_CASE(hrtimeout_and_usleep_range),
    {},
};

} // namespace

KTEST_SUITE(timer_wheel_board, wheel_board_cases);
KTEST_SUITE(hrtimer_board, hrtimer_board_cases);
KTEST_SUITE(sleep_board, sleep_board_cases);
