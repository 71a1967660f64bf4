// The emulated tick of the second CPU, set up again on that CPU with and
// without skew_tick: skewed, its expiry sits a quarter period (half a
// period spread over the two CPUs) after the boot CPU's; unskewed, both
// expire together.
#include <karvo/cpumask.h>
#include <karvo/hrtimer.h>
#include <karvo/ktest.h>
#include <karvo/math64.h>
#include <karvo/percpu.h>
#include <karvo/smp.h>
#include <karvo/stddef.h>
#include <karvo/tick.h>
#include "../../tick-internal.h"

namespace {

struct setup_run {
    int skew;
    bool hres;
    ktime_t expires;
};

void setup_again(void *arg)
{
    auto *r = static_cast<setup_run *>(arg);
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    r->hres = ts->sched_timer.function != nullptr && hrtimer_active(&ts->sched_timer);
    if (!r->hres)
        return;
    hrtimer_cancel(&ts->sched_timer);
    int saved = sched_skew_tick;
    sched_skew_tick = r->skew;
    tick_setup_sched_timer();
    sched_skew_tick = saved;
    r->expires = hrtimer_get_expires(&ts->sched_timer);
}

s64 phase(ktime_t a, ktime_t b)
{
    s64 d = a - b;
    s64 p = (s64)tick_period;
    s64 m = d % p;
    return m < 0 ? m + p : m;
}

void second_cpu_tick_follows_skew_tick(struct ktest *t)
{
    if (cpumask_weight(cpu_online_mask) < 2) {
        ktest_skip(t, "the second CPU is not online");
        return;
    }
    struct setup_run rows[] = {{1, false, 0}, {0, false, 0}};
    const s64 want[] = {(s64)tick_period / 2 / (s64)num_possible_cpus(), 0};
    for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
        KTEST_ASSERT_EQ(t, smp_call_function_single(1, setup_again, &rows[i], 1), 0);
        if (!rows[i].hres) {
            ktest_skip(t, "the second CPU's tick is not in high-resolution mode");
            return;
        }
        ktime_t boot_cpu = hrtimer_get_expires(&per_cpu(tick_cpu_sched, 0).sched_timer);
        KTEST_EXPECT_EQ(t, phase(rows[i].expires, boot_cpu), want[i]);
    }
}

const struct ktest_case tick_skew_cases[] = {
    KTEST_CASE(second_cpu_tick_follows_skew_tick),
    {},
};

} // namespace

KTEST_SUITE(tick_skew, tick_skew_cases);
