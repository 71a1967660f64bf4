#pragma once
// The CP0 clock event device's parts that tests reach.
#include <karvo/compiler.h>

struct clock_event_device;

__BEGIN_DECLS
extern unsigned int mips_hpt_frequency;
int r4k_clockevent_init(void);
int mips_next_event(unsigned long delta, struct clock_event_device *evt);
int c0_compare_int_usable(void);
int get_c0_compare_int(void);
// The smallest safe Compare distance, from samples of one reprogramming's
// cost.
unsigned int r4k_min_delta(unsigned int (*sample)(void));
__END_DECLS
