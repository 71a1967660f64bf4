// The jiffies update of the emulated tick, driven by hand with interrupts
// off on the running board: a call inside the current period changes
// nothing, one a period on counts one tick, and one three and a half
// periods on (interrupts held off that long) counts the three whole
// periods at once and leaves the half for the next update.  The board's
// counts are put back afterwards, so that the real tick goes on as before.
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/seqlock.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include "../../tick-internal.h"

namespace {

struct update_row {
    s64 halves;               // now, in half periods past the last update
    u64 ticks;                // jiffies counted
    s64 last_moves;           // whole periods the last update moves by
};

void periods_lost_with_interrupts_off_count_at_once(struct ktest *t)
{
    static const update_row rows[] = {
        {1, 0, 0},     // half a period: nothing yet
        {2, 1, 1},     // one period
        {7, 3, 3},     // three and a half
        {8, 4, 4},     // exactly four
    };
    for (const update_row &r : rows) {
        unsigned long flags;
        local_irq_save(flags);
        ktime_t last = last_jiffies_update;
        if (!last) {
            local_irq_restore(flags);
            ktest_skip(t, "the tick is not in high-resolution mode");
            return;
        }
        u64 j = jiffies_64;
        ktime_t next = tick_next_period;
        tick_do_update_jiffies64(last + r.halves * (tick_period / 2));
        u64 counted = jiffies_64 - j;
        s64 moved = last_jiffies_update - last;
        ktime_t next_after = tick_next_period;
        write_seqlock(&jiffies_lock);
        jiffies_64 = j;
        last_jiffies_update = last;
        tick_next_period = next;
        write_sequnlock(&jiffies_lock);
        local_irq_restore(flags);

        KTEST_EXPECT_EQ(t, counted, r.ticks);
        KTEST_EXPECT_EQ(t, moved, r.last_moves * (s64)tick_period);
        if (r.ticks)
            KTEST_EXPECT_EQ(t, next_after, last + (r.last_moves + 1) * tick_period);
    }
}

const struct ktest_case tick_update_cases[] = {
    KTEST_CASE(periods_lost_with_interrupts_off_count_at_once),
    {},
};

} // namespace

KTEST_SUITE(tick_jiffies_update, tick_update_cases);
