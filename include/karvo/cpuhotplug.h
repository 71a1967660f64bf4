#pragma once
// CPU hot-plug steps.  Only what is used so far is declared here; the
// registration is weak until the hot-plug code is linked in.
#include <karvo/compiler.h>

enum cpuhp_state {
    CPUHP_OFFLINE,
    CPUHP_PAGE_ALLOC_DEAD = 13,
    CPUHP_MM_VMSTAT_DEAD = 14,
    CPUHP_AP_ONLINE_DYN = 100,
};

__BEGIN_DECLS
// Registers a step without running it for the CPUs already up; the answer
// is negative on failure (for a dynamic state, the state number).
int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
                              int (*teardown)(unsigned int cpu)) __weak;
__END_DECLS
