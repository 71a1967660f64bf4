#pragma once
// Nanoseconds since boot from a free-running counter, lock-free and
// independent of NTP.  On this board the counter is the tick count.
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/types.h>

struct clock_read_data {
    u64 epoch_ns;
    u64 epoch_cyc;
    u64 sched_clock_mask;
    u64 (*read_sched_clock)(void);
    u32 mult;
    u32 shift;
};

__BEGIN_DECLS
u64 sched_clock(void);
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void sched_clock_postinit(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);
__END_DECLS
