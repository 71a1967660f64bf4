// The jiffies update of the emulated tick with the other CPU inside its own
// update: CPU 1 makes the period's update by hand, slowed down between
// moving last_jiffies_update and writing jiffies, while CPU 0 runs the
// update for a time in that period.  CPU 0 must come back only with the new
// jiffies; reading the old one, its wheel would leave the period's timers
// to the next tick.  Both CPUs keep interrupts off, so no real tick comes
// between, and the update CPU 1 makes is the one the period is due.
#include <karvo/compiler.h>
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/seqlock.h>
#include <karvo/string.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include "../../tick-internal.h"

namespace {

struct race {
    struct completion holder_done, reader_done;
    volatile int reader_ready, held, go, returned;
    volatile bool no_hres, timed_out;
    u64 jiffies_before, jiffies_seen;
};

race r;


// Spins with interrupts off; false when the flag never came.
bool wait_flag(volatile int *flag)
{
    for (long i = 0; i < 50000000; i++) {
        if (*flag)
            return true;
        barrier();
    }
    return *flag != 0;
}

int holder_fn(void *)
{
    unsigned long flags;
    if (!wait_flag(&r.reader_ready)) {
        r.timed_out = true;
        r.held = 1;
        complete(&r.holder_done);
        ktest_sleep_until_stopped();
        return 0;
    }
    local_irq_save(flags);
    if (!last_jiffies_update) {
        r.no_hres = true;
    } else {
        // Wait for the period to fall due; neither CPU's tick can take it.
        while (ktime_get() - READ_ONCE(last_jiffies_update) < tick_period)
            barrier();
        write_seqlock(&jiffies_lock);
        r.jiffies_before = jiffies_64;
        last_jiffies_update += tick_period;
        r.held = 1;
        wait_flag(&r.go);
        // Long enough for a reader that does not wait to have returned.
        for (long i = 0; i < 200000 && !r.returned; i++)
            barrier();
        do_timer(1);
        tick_next_period = last_jiffies_update + tick_period;
        write_sequnlock(&jiffies_lock);
    }
    r.held = 1;   // releases a reader still waiting when there was no update
    local_irq_restore(flags);
    update_wall_time();
    complete(&r.holder_done);
    ktest_sleep_until_stopped();
    return 0;
}

int reader_fn(void *)
{
    unsigned long flags;
    local_irq_save(flags);
    r.reader_ready = 1;
    if (wait_flag(&r.held) && !r.no_hres) {
        ktime_t now = ktime_get();
        r.go = 1;
        tick_do_update_jiffies64(now);
        r.jiffies_seen = jiffies_64;
        r.returned = 1;
    } else {
        r.go = 1;
    }
    local_irq_restore(flags);
    complete(&r.reader_done);
    ktest_sleep_until_stopped();
    return 0;
}

void an_update_in_progress_is_waited_for(struct ktest *t)
{
    if (cpumask_weight(cpu_online_mask) < 2) {
        ktest_skip(t, "the second CPU is not online");
        return;
    }
    memset((void *)&r, 0, sizeof(r));
    init_completion(&r.holder_done);
    init_completion(&r.reader_done);
    struct task_struct *holder = kthread_create(holder_fn, nullptr, "ktick-holder");
    struct task_struct *reader = kthread_create(reader_fn, nullptr, "ktick-reader");
    KTEST_ASSERT_FALSE(t, IS_ERR(holder) || IS_ERR(reader));
    kthread_bind(holder, 1);
    kthread_bind(reader, 0);
    wake_up_process(holder);
    wake_up_process(reader);
    wait_for_completion(&r.holder_done);
    wait_for_completion(&r.reader_done);
    kthread_stop(holder);
    kthread_stop(reader);
    if (r.no_hres) {
        ktest_skip(t, "the tick is not in high-resolution mode");
        return;
    }
    KTEST_ASSERT_FALSE(t, r.timed_out);
    KTEST_ASSERT_TRUE(t, r.returned);
    KTEST_EXPECT_EQ(t, r.jiffies_seen, r.jiffies_before + 1);
}

const struct ktest_case tick_update_race_cases[] = {
    KTEST_CASE(an_update_in_progress_is_waited_for),
    {},
};

} // namespace

KTEST_SUITE(tick_update_race, tick_update_race_cases);
