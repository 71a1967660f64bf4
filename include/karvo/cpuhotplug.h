#pragma once
// CPU hot-plug steps that other subsystems register callbacks on.  Only what
// the kernel core uses so far is declared here; the state machine is weak
// until it lands.
#include <karvo/compiler.h>

#define CPUHP_MM_VMSTAT_DEAD 14
#define CPUHP_PAGE_ALLOC_DEAD 15
#define CPUHP_PRINTK_DEAD 27
#define CPUHP_PERCPU_CNT_DEAD 29
#define CPUHP_RADIX_DEAD 30
#define CPUHP_AP_ONLINE_DYN 153 // first of the dynamically allocated online steps

__BEGIN_DECLS
// The step number (a dynamic one when asked for), or a negative error.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance) __weak;
__END_DECLS

// Registers without running the callbacks for CPUs already up.
static inline int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int cpu),
                                            int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

// Registers and runs the startup callback at once on every CPU already up.
static inline int cpuhp_setup_state(int state, const char *name, int (*startup)(unsigned int cpu),
                                    int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
