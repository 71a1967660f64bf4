#pragma once
// The CPU hot-plug steps.  Bringing a CPU up walks its state from 0
// (offline) to CPUHP_ONLINE running each step's startup callback; taking it
// down walks back running the teardowns.  Steps up to CPUHP_BRINGUP_CPU and
// CPUHP_TEARDOWN_CPU run on the controlling CPU, the others on the CPU
// itself.  Subsystems register callbacks on fixed steps or on a free step
// of the two dynamic ranges.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

enum cpuhp_state {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_CREATE_THREADS = 1,
    CPUHP_PERF_PREPARE = 2,
    CPUHP_MM_WRITEBACK_DEAD = 13,
    CPUHP_MM_VMSTAT_DEAD = 14,
    CPUHP_SOFTIRQ_DEAD = 15,
    CPUHP_BLOCK_SOFTIRQ_DEAD = 21,
    CPUHP_BLK_MQ_DEAD = 25,
    CPUHP_FS_BUFF_DEAD = 26,
    CPUHP_PRINTK_DEAD = 27,
    CPUHP_MM_MEMCQ_DEAD = 28,
    CPUHP_PERCPU_CNT_DEAD = 29,
    CPUHP_RADIX_DEAD = 30,
    CPUHP_PAGE_ALLOC_DEAD = 31,
    CPUHP_NET_DEV_DEAD = 32,
    CPUHP_WORKQUEUE_PREP = 38,
    CPUHP_HRTIMERS_PREPARE = 40,
    CPUHP_SMPCFD_PREPARE = 43,
    CPUHP_RELAY_PREPARE = 44,
    CPUHP_SLAB_PREPARE = 45,
    CPUHP_RCUTREE_PREP = 47,
    CPUHP_BLK_MQ_PREPARE = 55,
    CPUHP_NET_FLOW_PREPARE = 56,
    CPUHP_TOPOLOGY_PREPARE = 57,
    CPUHP_MM_ZSMALLOC_PREPARE = 61,
    CPUHP_TIMERS_DEAD = 66,
    CPUHP_BP_PREPARE_DYN = 68,
    CPUHP_BP_PREPARE_DYN_END = 88,
    CPUHP_BRINGUP_CPU = 89,
    CPUHP_AP_IDLE_DEAD = 90,
    CPUHP_AP_OFFLINE = 91,
    CPUHP_AP_SCHED_STARTING = 92,
    CPUHP_AP_RCUTREE_DYING = 93,
    CPUHP_AP_SMPCFD_DYING = 131,
    CPUHP_AP_ONLINE = 133,
    CPUHP_TEARDOWN_CPU = 134,
    CPUHP_AP_ONLINE_IDLE = 135,
    CPUHP_AP_SMPBOOT_THREADS = 136,
    CPUHP_AP_PERF_ONLINE = 138,
    CPUHP_AP_WORKQUEUE_ONLINE = 151,
    CPUHP_AP_RCUTREE_ONLINE = 152,
    CPUHP_AP_ONLINE_DYN = 153,
    CPUHP_AP_ONLINE_DYN_END = 183,
    CPUHP_AP_ACTIVE = 186,
    CPUHP_ONLINE = 187,
};

// One step of the two tables.  A step without a name is free.
struct cpuhp_step {
    const char *name;
    union {
        int (*single)(unsigned int cpu);
        int (*multi)(unsigned int cpu, struct hlist_node *node);
    } startup;
    union {
        int (*single)(unsigned int cpu);
        int (*multi)(unsigned int cpu, struct hlist_node *node);
    } teardown;
    struct hlist_head list;   // the instances of a multi-instance step
    bool skip_onerr;
    bool cant_stop;
    bool multi_instance;
};

__BEGIN_DECLS
// The step number (a dynamic one when asked for), or a negative error.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance) __weak;
void __cpuhp_remove_state(int state, bool invoke);
int __cpuhp_state_add_instance(int state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(int state, struct hlist_node *node, bool invoke);

extern struct cpuhp_step cpuhp_bp_states[];
extern struct cpuhp_step cpuhp_ap_states[];
extern bool cpuhp_tasks_frozen;

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void boot_cpu_state_init(void);
void cpuhp_threads_init(void);
void notify_cpu_starting(unsigned int cpu);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
int freeze_secondary_cpus(int primary);
void enable_nonboot_cpus(void);
// The current state of a CPU.
int cpuhp_cpu_state(unsigned int cpu);

// The sysfs files' contents: every named step ("%3d: %s\n"), and a CPU's
// state and target ("%d\n").  The byte count written into buf.
ssize_t cpuhp_show_states(char *buf);
ssize_t cpuhp_show_state(unsigned int cpu, char *buf);
ssize_t cpuhp_show_target(unsigned int cpu, char *buf);
ssize_t cpuhp_write_target(unsigned int cpu, const char *buf, size_t count);
// The startup step of a CPU that fails once, for the next operation that
// runs it ("%d\n"; 0 when none is set).
ssize_t cpuhp_show_fail(unsigned int cpu, char *buf);
ssize_t cpuhp_write_fail(unsigned int cpu, const char *buf, size_t count);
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

static inline int cpuhp_setup_state_multi(int state, const char *name,
                                          int (*startup)(unsigned int cpu, struct hlist_node *node),
                                          int (*teardown)(unsigned int cpu, struct hlist_node *node))
{
    return __cpuhp_setup_state(state, name, false, (int (*)(unsigned int))startup,
                               (int (*)(unsigned int))teardown, true);
}

static inline void cpuhp_remove_state(int state)
{
    __cpuhp_remove_state(state, true);
}

static inline void cpuhp_remove_state_nocalls(int state)
{
    __cpuhp_remove_state(state, false);
}
