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
// Registers a step; with invoke its startup runs at once on every CPU that
// is up.  For the dynamic state the answer is the state number, otherwise
// 0; negative on failure.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance) __weak;
// The same without running the step for the CPUs already up.
int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
                              int (*teardown)(unsigned int cpu)) __weak;
__END_DECLS

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
                                    int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
