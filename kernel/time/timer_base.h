#pragma once
// The per-CPU timer wheel, shared by the wheel code and its tests.
#include <karvo/cpumask.h>
#include <karvo/list_types.h>
#include <karvo/spinlock_types.h>
#include <karvo/hrtimer.h>
#include <karvo/timer.h>

#define WHEEL_PENDING_WORDS (WHEEL_SIZE / 32)

struct timer_base {
    raw_spinlock_t lock;
    struct timer_list *running;     // whose callback this CPU runs now
    unsigned long clk;              // the next jiffy the wheel will process
    unsigned int cpu;
    unsigned long pending_map[WHEEL_PENDING_WORDS]; // one bit per non-empty bucket
    struct hlist_head vectors[WHEEL_SIZE];          // newest first
} __aligned(32);

__BEGIN_DECLS
extern struct timer_base timer_bases[NR_CPUS];
// Processes every wheel clock value up to and including now on base.
void __run_timers(struct timer_base *base, unsigned long now);
// Runs the high-resolution timers of cpu_base that are due at now (monotonic).
void hrtimer_run_expired(struct hrtimer_cpu_base *cpu_base, ktime_t now);
__END_DECLS
