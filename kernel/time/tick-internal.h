#pragma once
// What the tick's files share.
#include <karvo/hrtimer.h>
#include <karvo/percpu.h>
#include <karvo/tick.h>

// Per-CPU state of the tick beyond its device.  Only the emulating timer,
// switch_check and the two mode words are used: there is no tickless idle
// in this system.
struct tick_sched {
    struct hrtimer sched_timer;   // the tick in high-resolution mode
    unsigned long switch_check;   // bit 0: look again at one-shot mode
    int nohz_mode;
    int tick_stopped;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);
void tick_periodic(int cpu);
struct tick_sched *tick_get_tick_sched(int cpu);
extern ktime_t last_jiffies_update;
extern int sched_skew_tick;
void tick_do_update_jiffies64(ktime_t now);
enum hrtimer_restart tick_sched_timer(struct hrtimer *timer);
__END_DECLS
