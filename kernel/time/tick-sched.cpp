// The tick in high-resolution mode.  Once a CPU's device serves the
// high-resolution interrupt, a pinned per-CPU timer stands in for the
// periodic tick: the first CPU past a period's edge advances jiffies by
// however many whole periods have passed since the last update, and on
// every CPU it runs the per-tick work.  The tick never stops: there is no tickless idle.
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/math64.h>
#include <karvo/preempt.h>
#include <karvo/seqlock.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

#include "tick-internal.h"

extern "C" {

// Monotonic time up to which the emulated tick has counted jiffies; 0 until
// the first CPU switches.
ktime_t last_jiffies_update;
int sched_skew_tick;

void tick_do_update_jiffies64(ktime_t now)
{
    // Most calls fall inside the current period: check before locking.  The
    // check reads through the sequence count: the other CPU's tick moves
    // last_jiffies_update before it writes jiffies, and a check that saw the
    // new period while jiffies still held the old one would leave this
    // CPU's due wheel timers to the next tick.
    ktime_t last;
    unsigned int seq;
    do {
        seq = read_seqbegin(&jiffies_lock);
        last = last_jiffies_update;
    } while (read_seqretry(&jiffies_lock, seq));
    if (now - last < tick_period)
        return;

    write_seqlock(&jiffies_lock);
    ktime_t delta = now - last_jiffies_update;
    if (delta < tick_period) {
        write_sequnlock(&jiffies_lock);
        return;
    }
    delta -= tick_period;
    last_jiffies_update += tick_period;
    unsigned long ticks = 1;
    // Periods lost while interrupts were off are counted in one step.
    if (delta >= tick_period) {
        s64 n = (s64)div64_u64((u64)delta, (u64)tick_period);
        last_jiffies_update += n * tick_period;
        ticks += (unsigned long)n;
    }
    do_timer(ticks);
    tick_next_period = last_jiffies_update + tick_period;
    write_sequnlock(&jiffies_lock);
    update_wall_time();
}

enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
    struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
    ktime_t now = ktime_get();

    // Every CPU's tick falls on the same edge of the period, and the first
    // one there advances jiffies.  Left to the do_timer CPU alone, a tick
    // that ran before it would see the old jiffies and leave the wheel's
    // due timers to the next period, a jiffy late.
    tick_do_update_jiffies64(now);

    // Only the timer interrupt charges a tick; the run that a CPU's death
    // triggers on the survivor has no interrupted context to charge.
    if (in_irq()) {
        struct pt_regs *regs = current_thread_info()->regs;
        update_process_times(regs && user_mode(regs) ? 1 : 0);
    }

    if (ts->tick_stopped)
        return HRTIMER_NORESTART;
    hrtimer_forward(timer, now, tick_period);
    return HRTIMER_RESTART;
}

void tick_setup_sched_timer(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = ktime_get();

    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ts->sched_timer.function = tick_sched_timer;

    // The emulated tick keeps the periodic tick's phase.
    write_seqlock(&jiffies_lock);
    if (!last_jiffies_update)
        last_jiffies_update = tick_next_period;
    hrtimer_set_expires(&ts->sched_timer, last_jiffies_update);
    write_sequnlock(&jiffies_lock);

    if (sched_skew_tick) {
        u64 offset = div_u64((u64)(tick_period >> 1), num_possible_cpus());
        hrtimer_set_expires(&ts->sched_timer,
                            hrtimer_get_expires(&ts->sched_timer) + (ktime_t)(offset * smp_processor_id()));
    }

    hrtimer_forward(&ts->sched_timer, now, tick_period);
    hrtimer_start(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), HRTIMER_MODE_ABS_PINNED);
}

void tick_cancel_sched_timer(int cpu)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    if (ts->sched_timer.base)
        hrtimer_cancel(&ts->sched_timer);
    memset(ts, 0, sizeof(*ts));
}

} // extern "C"

static int __init skew_tick(char *str)
{
    get_option(&str, &sched_skew_tick);
    return 0;
}
early_param("skew_tick", skew_tick);
