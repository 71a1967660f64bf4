#pragma once
// What the tick's files share.
#include <karvo/percpu.h>
#include <karvo/tick.h>

// Per-CPU state of the tick beyond its device.  Only switch_check and the
// two mode words are used: there is no tickless idle in this system.
struct tick_sched {
    unsigned long switch_check;   // bit 0: look again at one-shot mode
    int nohz_mode;
    int tick_stopped;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);
void tick_periodic(int cpu);
struct tick_sched *tick_get_tick_sched(int cpu);
__END_DECLS
