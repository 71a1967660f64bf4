// CPU hot-plug: the CPU sets, the state machine that walks a CPU through
// the steps of the two tables, the registration of subsystem callbacks on
// those steps, and the reader/writer lock that keeps the set of online CPUs
// stable.
//
// Messages test "online" before they drive a console, so the sets exist
// from the first instruction; the boot CPU joins all four early in
// start-up and is at CPUHP_ONLINE once its per-CPU state is set up.
//
// Lock order: cpu_add_remove_lock, then the hot-plug writer lock, then
// cpuhp_state_mutex.
#include <karvo/bug.h>
#include <karvo/completion.h>
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpu_device.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/kthread.h>
#include <karvo/mutex.h>
#include <karvo/notifier.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/smpboot.h>
#include <karvo/sprintf.h>
#include <karvo/sysfs.h>
#include <karvo/wait.h>
#include <asm/bitops.h>

extern "C" {
// One bit per CPU. Bits are changed one at a time by the set_cpu_* helpers, and whole sets are
// replaced by the init_cpu_* calls.
struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;

// Entry i has only bit i set, naming CPU i alone. Only entries 0 and 1 are initialised; any others
// are empty.
const struct cpumask cpu_single_masks[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}};
// Every bit below NR_CPUS is set: with NR_CPUS 2 this is (1 << 2) - 1 = 3, bits 0 and 1.
const struct cpumask cpu_all_bits = {{(1ul << NR_CPUS) - 1}};

// Set by _cpu_up and _cpu_down from their tasks_frozen argument: 1 on the suspend paths, 0
// otherwise.
bool cpuhp_tasks_frozen;
// CPUs taken down by freeze_secondary_cpus; enable_nonboot_cpus brings them back and clears the
// set.
struct cpumask frozen_cpus;

// The steps of later subsystems: empty until their code is linked in.
int workqueue_prepare_cpu(unsigned int cpu) __weak;
// An unresolved weak function has a null address. The tables then hold null and
// cpuhp_invoke_callback counts the step as success, while the direct calls below test the address
// first.
int hrtimers_prepare_cpu(unsigned int cpu) __weak;
int hrtimers_dead_cpu(unsigned int cpu) __weak;
int smpcfd_prepare_cpu(unsigned int cpu) __weak;
int smpcfd_dead_cpu(unsigned int cpu) __weak;
int relay_prepare_cpu(unsigned int cpu) __weak;
int slab_prepare_cpu(unsigned int cpu) __weak;
int slab_dead_cpu(unsigned int cpu) __weak;
int rcutree_prepare_cpu(unsigned int cpu) __weak;
int rcutree_dead_cpu(unsigned int cpu) __weak;
int timers_dead_cpu(unsigned int cpu) __weak;
int sched_cpu_starting(unsigned int cpu) __weak;
int sched_cpu_dying(unsigned int cpu) __weak;
int rcutree_dying_cpu(unsigned int cpu) __weak;
int smpcfd_dying_cpu(unsigned int cpu) __weak;
int workqueue_online_cpu(unsigned int cpu) __weak;
int workqueue_offline_cpu(unsigned int cpu) __weak;
int rcutree_online_cpu(unsigned int cpu) __weak;
int rcutree_offline_cpu(unsigned int cpu) __weak;
int sched_cpu_activate(unsigned int cpu) __weak;
int sched_cpu_deactivate(unsigned int cpu) __weak;

// The per-CPU threads that follow the states (their own Part of the
// kernel, linked apart so that the CPU sets need nothing else).
int smpboot_create_threads(unsigned int cpu) __weak;
int smpboot_unpark_threads(unsigned int cpu) __weak;
int smpboot_park_threads(unsigned int cpu) __weak;
int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
                                           const struct cpumask *cpumask) __weak;
struct task_struct *idle_thread_get(unsigned int cpu) __weak;
int kthread_park(struct task_struct *k) __weak;
void kthread_unpark(struct task_struct *k) __weak;

// The second CPU's start and stop: the architecture's and the board's.
int __cpu_up(unsigned int cpu, struct task_struct *tidle) __weak;
int __cpu_disable(void) __weak;
void __cpu_die(unsigned int cpu) __weak;
void tick_cleanup_dead_cpu(int cpu) __weak;
void stop_machine_park(int cpu) __weak;
void stop_machine_unpark(int cpu) __weak;
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const struct cpumask *cpus) __weak;
void rcu_report_dead(unsigned int cpu) __weak;
void rcu_cpu_starting(unsigned int cpu) __weak;
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait) __weak;
int register_pm_notifier(struct notifier_block *nb) __weak;

// The sysfs files hang below the CPU devices of the device model.
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp) __weak;
// cpuhp_sysfs_init makes no files unless sysfs_create_group, get_cpu_device and cpu_subsys are all
// present.
struct device *get_cpu_device(unsigned int cpu) __weak;
extern struct bus_type cpu_subsys __weak;
int lock_device_hotplug_sysfs(void) __weak;
void unlock_device_hotplug(void) __weak;
}

// ---------------------------------------------------------------- the CPU sets

// Atomic bit updates: the other CPU may change its own bit meanwhile.
static void assign_cpu(struct cpumask *mask, unsigned int cpu, bool value)
{
    if (value)
        set_bit(cpu, cpumask_bits(mask));
    else
        clear_bit(cpu, cpumask_bits(mask));
}

extern "C" {

void set_cpu_possible(unsigned int cpu, bool possible)
{
    assign_cpu(&__cpu_possible_mask, cpu, possible);
}

void set_cpu_present(unsigned int cpu, bool present)
{
    assign_cpu(&__cpu_present_mask, cpu, present);
}

void set_cpu_online(unsigned int cpu, bool online)
{
    assign_cpu(&__cpu_online_mask, cpu, online);
}

void set_cpu_active(unsigned int cpu, bool active)
{
    assign_cpu(&__cpu_active_mask, cpu, active);
}

// Whole-set copies for start-up, not atomic bit updates like the set_cpu_* helpers.
void init_cpu_possible(const struct cpumask *src)
{
    __cpu_possible_mask = *src;
}

void init_cpu_present(const struct cpumask *src)
{
    __cpu_present_mask = *src;
}

void init_cpu_online(const struct cpumask *src)
{
    __cpu_online_mask = *src;
}

// Marks the CPU it runs on in all four sets; its hot-plug state is set separately by
// boot_cpu_state_init.
void boot_cpu_init(void)
{
    unsigned int cpu = smp_processor_id();
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
}

} // extern "C"

// ---------------------------------------------------------------- per-CPU state

namespace {

int bringup_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);

// Per-CPU record shared by the controlling CPU and the CPU's own hot-plug thread; done carries
// each hand-over back.
struct cpuhp_cpu_state {
    // The last step reached. target is where the current operation is headed.
    enum cpuhp_state state;
    enum cpuhp_state target;
    struct task_struct *thread;
    // Set by the controlling side after a memory barrier, and cleared by cpuhp_thread_fun when it
    // takes the work.
    bool should_run;
    // Tells cpuhp_thread_fun to run undo_cpu_down instead of walking toward target.
    bool rollback;
    // With single set, the thread runs only cb_state, in the bringup direction, for node.
    bool single;
    bool bringup;
    struct hlist_node *node;
    enum cpuhp_state cb_state;
    // Outcome of the thread's last work, read after done completes.
    int result;
    // Completed by the thread after its work, by cpuhp_online_idle when a new CPU reaches idle,
    // and by cpuhp_complete_idle_dead when a dying CPU's idle reports.
    struct completion done;
    // A startup step that is to fail once, set through the "fail" file:
    // how the roll-back of a bring-up is shown from user space.  0 is no
    // step, since "offline" has no callback.
    enum cpuhp_state fail;
};

} // namespace

extern "C" {
DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);
}

namespace {

// Sleeping locks before there is anything to sleep for: with one task
// running, taking them is a no-op until the mutex code is linked in.
void hp_mutex_lock(struct mutex *lock) __no_thread_safety_analysis
{
    if (mutex_lock)
        mutex_lock(lock);
}

void hp_mutex_unlock(struct mutex *lock) __no_thread_safety_analysis
{
    if (mutex_unlock)
        mutex_unlock(lock);
}

// Outer lock, held across a whole up or down and around the disable counter and the frozen set.
DEFINE_MUTEX(cpu_add_remove_lock);
// Guards the step tables against concurrent registration and the sysfs reads and checks.
DEFINE_MUTEX(cpuhp_state_mutex);
// Nesting counter. While it is above zero, do_cpu_up and do_cpu_down return -EBUSY.
int cpu_hotplug_disabled;

// Reader/writer lock on the online set. Readers count themselves in refcount. The writer sets
// active_writer, holds lock from cpu_hotplug_begin to cpu_hotplug_done, and sleeps on wq until
// refcount is zero.
struct {
    struct task_struct *active_writer;
    wait_queue_head_t wq;
    struct mutex lock;
    atomic_t refcount;
} cpu_hotplug = {
    nullptr,
    __WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug.wq),
    __MUTEX_INITIALIZER(cpu_hotplug.lock),
    {0},
};

} // namespace

// The two step tables.  Every step not named here is free until a
// subsystem registers on it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
extern "C" {
// Steps run by the controlling CPU, from offline up to bring-up, with cpu:teardown at the top.
struct cpuhp_step cpuhp_bp_states[CPUHP_TEARDOWN_CPU + 1] = {
    [CPUHP_OFFLINE] = {.name = "offline"},
    [CPUHP_CREATE_THREADS] = {.name = "threads:prepare",
                              .startup = {.single = smpboot_create_threads},
                              .cant_stop = true},
    [CPUHP_PERF_PREPARE] = {.name = "perf:prepare"},
    [CPUHP_WORKQUEUE_PREP] = {.name = "workqueue:prepare", .startup = {.single = workqueue_prepare_cpu}},
    [CPUHP_HRTIMERS_PREPARE] = {.name = "hrtimers:prepare",
                                .startup = {.single = hrtimers_prepare_cpu},
                                .teardown = {.single = hrtimers_dead_cpu}},
    [CPUHP_SMPCFD_PREPARE] = {.name = "smpcfd:prepare",
                              .startup = {.single = smpcfd_prepare_cpu},
                              .teardown = {.single = smpcfd_dead_cpu}},
    [CPUHP_RELAY_PREPARE] = {.name = "relay:prepare", .startup = {.single = relay_prepare_cpu}},
    [CPUHP_SLAB_PREPARE] = {.name = "slab:prepare",
                            .startup = {.single = slab_prepare_cpu},
                            .teardown = {.single = slab_dead_cpu}},
    [CPUHP_RCUTREE_PREP] = {.name = "RCU/tree:prepare",
                            .startup = {.single = rcutree_prepare_cpu},
                            .teardown = {.single = rcutree_dead_cpu}},
    [CPUHP_TIMERS_DEAD] = {.name = "timers:dead", .teardown = {.single = timers_dead_cpu}},
    [CPUHP_BRINGUP_CPU] = {.name = "cpu:bringup", .startup = {.single = bringup_cpu}, .cant_stop = true},
    [CPUHP_TEARDOWN_CPU] = {.name = "cpu:teardown", .teardown = {.single = takedown_cpu}, .cant_stop = true},
};

// Steps run on the arriving or departing CPU itself, up to online. Both tables share one
// numbering, and cpuhp_get_step picks the table.
struct cpuhp_step cpuhp_ap_states[CPUHP_ONLINE + 1] = {
    [CPUHP_AP_IDLE_DEAD] = {.name = "idle:dead"},
    [CPUHP_AP_OFFLINE] = {.name = "ap:offline", .cant_stop = true},
    [CPUHP_AP_SCHED_STARTING] = {.name = "sched:starting",
                                 .startup = {.single = sched_cpu_starting},
                                 .teardown = {.single = sched_cpu_dying}},
    [CPUHP_AP_RCUTREE_DYING] = {.name = "RCU/tree:dying", .teardown = {.single = rcutree_dying_cpu}},
    [CPUHP_AP_SMPCFD_DYING] = {.name = "smpcfd:dying", .teardown = {.single = smpcfd_dying_cpu}},
    [CPUHP_AP_ONLINE] = {.name = "ap:online"},
    [CPUHP_AP_SMPBOOT_THREADS] = {.name = "smpboot/threads:online",
                                  .startup = {.single = smpboot_unpark_threads}},
    [CPUHP_AP_PERF_ONLINE] = {.name = "perf:online"},
    [CPUHP_AP_WORKQUEUE_ONLINE] = {.name = "workqueue:online",
                                   .startup = {.single = workqueue_online_cpu},
                                   .teardown = {.single = workqueue_offline_cpu}},
    [CPUHP_AP_RCUTREE_ONLINE] = {.name = "RCU/tree:online",
                                 .startup = {.single = rcutree_online_cpu},
                                 .teardown = {.single = rcutree_offline_cpu}},
    [CPUHP_AP_ACTIVE] = {.name = "sched:active",
                         .startup = {.single = sched_cpu_activate},
                         .teardown = {.single = sched_cpu_deactivate}},
    [CPUHP_ONLINE] = {.name = "online"},
};
}
#pragma clang diagnostic pop

namespace {

bool cpuhp_is_ap_state(enum cpuhp_state state)
{
    // The BP's own teardown step lies amid the AP steps.
    return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state)
{
    return cpuhp_is_ap_state(state) ? cpuhp_ap_states + state : cpuhp_bp_states + state;
}

struct cpuhp_cpu_state *cpu_state(unsigned int cpu)
{
    return &per_cpu(cpuhp_state, cpu);
}

// One step of one CPU, in one direction; a missing callback is success.
// A multi-instance step without a node runs every instance and undoes the
// ones that succeeded when one fails.
int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup,
                          struct hlist_node *node)
{
    struct cpuhp_step *step = cpuhp_get_step(state);
    struct cpuhp_cpu_state *st = &per_cpu(cpuhp_state, cpu);
    // An injected failure fires once, only on bring-up: it returns -EAGAIN without calling the
    // step and resets fail to no step.
    if (bringup && st->fail == state && state != CPUHP_OFFLINE) {
        st->fail = CPUHP_OFFLINE;
        return -EAGAIN;
    }
    if (!step->multi_instance) {
        int (*cb)(unsigned int) = bringup ? step->startup.single : step->teardown.single;
        return cb ? cb(cpu) : 0;
    }
    int (*cbm)(unsigned int, struct hlist_node *) = bringup ? step->startup.multi : step->teardown.multi;
    if (!cbm)
        return 0;
    // With a node, only that instance runs, and its result is returned as is.
    if (node)
        return cbm(cpu, node);

    // cnt counts the instances that succeeded.
    int cnt = 0, ret = 0;
    hlist_for_each(node, &step->list) {
        ret = cbm(cpu, node);
        if (ret)
            goto err;
        cnt++;
    }
    return 0;
err:
    // On failure, the opposite-direction callback runs on the first cnt instances in list order. A
    // bring-up over A, B, C that fails at C tears down A and B only; node is reused as the
    // iterator.
    cbm = !bringup ? step->startup.multi : step->teardown.multi;
    if (!cbm)
        return ret;
    hlist_for_each(node, &step->list) {
        if (!cnt--)
            break;
        cbm(cpu, node);
    }
    return ret;
}

// Called after a teardown failed at st->state, with target set to the starting step. Runs the
// startup of each step from just above the failure up to, but not including, target; skips
// skip_onerr steps, ignores results, and leaves state equal to target.
void undo_cpu_down(unsigned int cpu, struct cpuhp_cpu_state *st)
{
    for (st->state = (enum cpuhp_state)(st->state + 1); st->state < st->target;
         st->state = (enum cpuhp_state)(st->state + 1)) {
        struct cpuhp_step *step = cpuhp_get_step(st->state);
        if (!step->skip_onerr)
            cpuhp_invoke_callback(cpu, st->state, true, nullptr);
    }
}

// Counterpart for a failed bring-up. Going from 3 toward 7, a failure at 6 leaves state 6 and
// target 3, so teardown runs on 5 and 4 and state ends at 3.
void undo_cpu_up(unsigned int cpu, struct cpuhp_cpu_state *st)
{
    for (st->state = (enum cpuhp_state)(st->state - 1); st->state > st->target;
         st->state = (enum cpuhp_state)(st->state - 1)) {
        struct cpuhp_step *step = cpuhp_get_step(st->state);
        if (!step->skip_onerr)
            cpuhp_invoke_callback(cpu, st->state, false, nullptr);
    }
}

// Walks up to target; on a failure goes back, in reverse, to where it
// started.
int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
    // state is raised before the call, so on failure it names the failed step, and undo_cpu_up
    // starts just below it.
    enum cpuhp_state prev_state = st->state;
    while (st->state < target) {
        st->state = (enum cpuhp_state)(st->state + 1);
        int ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr);
        if (ret) {
            st->target = prev_state;
            undo_cpu_up(cpu, st);
            return ret;
        }
    }
    return 0;
}

int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
    enum cpuhp_state prev_state = st->state;
    // The step at state is torn down before state drops, so on success state ends equal to target.
    for (; st->state > target; st->state = (enum cpuhp_state)(st->state - 1)) {
        int ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr);
        if (ret) {
            st->target = prev_state;
            undo_cpu_down(cpu, st);
            return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- the cpuhp threads

void cpuhp_kick_ap_work(struct cpuhp_cpu_state *st)
{
    // The barrier orders these writes before should_run, which the thread reads after its own
    // barrier. The caller then sleeps until the thread completes done.
    st->result = 0;
    st->single = false;
    smp_mb();
    st->should_run = true;
    wake_up_process(st->thread);
    wait_for_completion(&st->done);
}

int cpuhp_should_run(unsigned int cpu)
{
    return cpu_state(cpu)->should_run;
}

// Runs the AP steps of this CPU that the controlling CPU asked for.
void cpuhp_thread_fun(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    int ret = 0;

    // Pairs with the barrier of the side that set should_run, so the fields written before it are
    // visible here.
    smp_mb();
    if (!st->should_run)
        return;
    st->should_run = false;

    if (st->single) {
        // AP steps below CPUHP_AP_ONLINE run here with interrupts disabled.
        if (st->cb_state < CPUHP_AP_ONLINE) {
            local_irq_disable();
            ret = cpuhp_invoke_callback(cpu, st->cb_state, st->bringup, st->node);
            local_irq_enable();
        } else {
            ret = cpuhp_invoke_callback(cpu, st->cb_state, st->bringup, st->node);
        }
    } else if (st->rollback) {
        BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
        undo_cpu_down(cpu, st);
        st->rollback = false;
    } else {
        BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
        // Teardown by the thread stops at CPUHP_TEARDOWN_CPU; that step and those below are run by
        // the controlling CPU in _cpu_down.
        if (st->state < st->target)
            ret = cpuhp_up_callbacks(cpu, st, st->target);
        else if (st->state > st->target)
            ret = cpuhp_down_callbacks(cpu, st,
                                       (enum cpuhp_state)(max((int)st->target, (int)CPUHP_TEARDOWN_CPU)));
    }
    st->result = ret;
    complete(&st->done);
}

// One AP step of a subsystem on one CPU: through its thread when there is
// one, directly before the threads exist.
int cpuhp_invoke_ap_callback(unsigned int cpu, enum cpuhp_state state, bool bringup,
                             struct hlist_node *node)
{
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    // An offline CPU runs nothing now, and the call reports success.
    if (!cpu_online(cpu))
        return 0;
    // Without a thread, or on the thread itself, the step runs directly, since waiting for its own
    // completion would never return.
    if (!st->thread || st->thread == current)
        return cpuhp_invoke_callback(cpu, state, bringup, node);

    st->cb_state = state;
    st->single = true;
    st->bringup = bringup;
    st->node = node;
    smp_mb();
    st->should_run = true;
    wake_up_process(st->thread);
    wait_for_completion(&st->done);
    return st->result;
}

DEFINE_PER_CPU(struct task_struct *, cpuhp_thread_store);

// A CPU's hot-plug thread, once created (parked), is the one its state
// record kicks.
void cpuhp_create(unsigned int cpu)
{
    // The smpboot create hook: copies the new thread from its store slot into the state record, so
    // kicks reach it.
    cpu_state(cpu)->thread = per_cpu(cpuhp_thread_store, cpu);
}

// Threads park themselves and are named like "cpuhp/1".
struct smp_hotplug_thread cpuhp_threads = {
    .store = &cpuhp_thread_store,
    .list = {nullptr, nullptr},
    .thread_should_run = cpuhp_should_run,
    .thread_fn = cpuhp_thread_fun,
    .create = cpuhp_create,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .cpumask = {},
    .selfparking = true,
    .thread_comm = "cpuhp/%u",
};

// ---------------------------------------------------------------- up and down

int bringup_cpu(unsigned int cpu)
{
    // __cpu_up starts the CPU, and the wait below lasts until the new CPU completes done, once its
    // AP steps toward target have run. st->result carries their error.
    struct task_struct *idle = idle_thread_get ? idle_thread_get(cpu) : nullptr;
    if (!__cpu_up) {
        start_step_missing("__cpu_up: the second CPU stays offline");
        return -EIO;
    }
    int ret = __cpu_up(cpu, idle);
    if (ret)
        return ret;
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    wait_for_completion(&st->done);
    BUG_ON(!cpu_online(cpu));
    return st->result;
}

// Runs on the departing CPU through stop_machine_cpuslocked. After __cpu_disable it tears down the
// AP steps below CPUHP_TEARDOWN_CPU to just above the target, which is at least CPUHP_AP_OFFLINE,
// ignores their results, and parks its stopper.
int take_cpu_down(void *_param)
{
    struct cpuhp_cpu_state *st = cpu_state(smp_processor_id());
    enum cpuhp_state target = (enum cpuhp_state)max((int)st->target, (int)CPUHP_AP_OFFLINE);
    unsigned int cpu = smp_processor_id();
    int err = __cpu_disable ? __cpu_disable() : -EBUSY;
    if (err < 0)
        return err;
    WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
    st->state = (enum cpuhp_state)(st->state - 1);
    for (; st->state > target; st->state = (enum cpuhp_state)(st->state - 1))
        cpuhp_invoke_callback(cpu, st->state, false, nullptr);
    if (stop_machine_park)
        stop_machine_park((int)cpu);
    return 0;
}

// Parks the CPU's hot-plug and per-CPU threads before stopping it; on failure only the hot-plug
// thread is unparked. On success it waits until the dead CPU's idle reports CPUHP_AP_IDLE_DEAD,
// then lets the architecture and tick code clean up.
int takedown_cpu(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    if (st->thread)
        kthread_park(st->thread);
    if (smpboot_park_threads)
        smpboot_park_threads(cpu);
    int err = stop_machine_cpuslocked ? stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu))
                                      : -EBUSY;
    if (err) {
        if (st->thread)
            kthread_unpark(st->thread);
        return err;
    }
    BUG_ON(cpu_online(cpu));
    wait_for_completion(&st->done);
    BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
    if (__cpu_die)
        __cpu_die(cpu);
    if (tick_cleanup_dead_cpu)
        tick_cleanup_dead_cpu((int)cpu);
    return 0;
}

// Runs under the writer lock. A CPU already at or past target returns 0. A running CPU, above
// CPUHP_BRINGUP_CPU, has its AP steps run by its own thread. Otherwise the BP steps run here up to
// CPUHP_BRINGUP_CPU, whose bringup_cpu starts the CPU and waits for the rest.
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    int ret = 0;

    cpu_hotplug_begin();
    if (!cpu_present(cpu)) {
        ret = -EINVAL;
        goto out;
    }
    if (st->state >= target)
        goto out;
    // An offline CPU needs an idle thread; without idle_thread_get this fails with -ENOMEM.
    if (st->state == CPUHP_OFFLINE) {
        struct task_struct *idle =
            idle_thread_get ? idle_thread_get(cpu) : (struct task_struct *)ERR_PTR(-ENOMEM);
        if (IS_ERR(idle)) {
            ret = (int)PTR_ERR(idle);
            goto out;
        }
    }
    cpuhp_tasks_frozen = tasks_frozen;
    st->target = target;
    if (st->state > CPUHP_BRINGUP_CPU) {
        cpuhp_kick_ap_work(st);
        ret = st->result;
        if (ret)
            goto out;
    }
    // After a thread kick the state is above CPUHP_BRINGUP_CPU, so this walk does nothing.
    ret = cpuhp_up_callbacks(cpu, st, (enum cpuhp_state)min((int)target, (int)CPUHP_BRINGUP_CPU));
out:
    cpu_hotplug_done();
    return ret;
}

int do_cpu_up(unsigned int cpu, enum cpuhp_state target)
{
    // Checked before the outer lock is taken. The down path has no such check; _cpu_down tests
    // presence instead.
    if (!cpu_possible(cpu))
        return -EINVAL;
    int err;
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_up(cpu, 0, target);
    cpu_maps_update_done();
    return err;
}

// Refuses to take down the last online CPU. A CPU above CPUHP_TEARDOWN_CPU first has its own
// thread run the AP teardowns down to that step, and a target within that range ends there. The
// rest, including takedown_cpu, runs on this CPU.
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    if (num_online_cpus() == 1)
        return -EBUSY;
    if (!cpu_present(cpu))
        return -EINVAL;

    cpu_hotplug_begin();
    cpuhp_tasks_frozen = tasks_frozen;
    enum cpuhp_state prev_state = st->state;
    st->target = target;
    int ret = 0;
    if (st->state > CPUHP_TEARDOWN_CPU) {
        cpuhp_kick_ap_work(st);
        ret = st->result;
        if (ret)
            goto out;
        if (st->state > CPUHP_TEARDOWN_CPU)
            goto out;
    }
    ret = cpuhp_down_callbacks(cpu, st, target);
    // When a BP step fails while the CPU is still in its AP range, below where it started, its
    // thread is sent back up to prev_state with rollback set.
    if (ret && st->state > CPUHP_TEARDOWN_CPU && st->state < prev_state) {
        st->target = prev_state;
        st->rollback = true;
        cpuhp_kick_ap_work(st);
    }
out:
    cpu_hotplug_done();
    return ret;
}

int do_cpu_down(unsigned int cpu, enum cpuhp_state target)
{
    int err;
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_down(cpu, 0, target);
    cpu_maps_update_done();
    return err;
}

// ---------------------------------------------------------------- registration

// Stores the callbacks; the dynamic ranges hand out their first free step.
int cpuhp_store_callbacks(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
                          int (*teardown)(unsigned int cpu), bool multi_instance)
{
    hp_mutex_lock(&cpuhp_state_mutex);
    int ret = 0;
    // Only a registration asks for a dynamic step: clearing the first step
    // of a range clears that step.
    if (name && (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN)) {
        // Scans the range for the first unnamed step and returns its number, or -ENOSPC with a
        // warning when every step is taken.
        int first = state, last = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN_END
                                                                : CPUHP_BP_PREPARE_DYN_END;
        ret = -ENOSPC;
        for (int i = first; i <= last; i++) {
            if (!cpuhp_get_step((enum cpuhp_state)i)->name) {
                ret = i;
                break;
            }
        }
        if (ret < 0) {
            WARN(1, "No more dynamic states available for CPU hotplug\n");
            goto out;
        }
        state = (enum cpuhp_state)ret;
    } else if (name && cpuhp_get_step(state)->name) {
        ret = -EBUSY;
        goto out;
    }
    {
        struct cpuhp_step *sp = cpuhp_get_step(state);
        sp->startup.single = startup;
        sp->teardown.single = teardown;
        sp->name = name;
        sp->multi_instance = multi_instance;
        // Storing also empties the step's instance list.
        INIT_HLIST_HEAD(&sp->list);
    }
out:
    hp_mutex_unlock(&cpuhp_state_mutex);
    return ret;
}

// A step without a callback for this direction counts as success. AP steps run through the CPU's
// thread and BP steps run here; a failing teardown stops the system.
int cpuhp_issue_call(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
    struct cpuhp_step *sp = cpuhp_get_step(state);
    if ((bringup && !sp->startup.single) || (!bringup && !sp->teardown.single))
        return 0;
    int ret;
    if (cpuhp_is_ap_state(state))
        ret = cpuhp_invoke_ap_callback((unsigned)cpu, state, bringup, node);
    else
        ret = cpuhp_invoke_callback((unsigned)cpu, state, bringup, node);
    BUG_ON(ret && !bringup);
    return ret;
}

// Undoes an install on the present CPUs before `failedcpu` that had reached
// the step.
void cpuhp_rollback_install(int failedcpu, enum cpuhp_state state, struct hlist_node *node)
{
    // Present CPUs are walked in ascending order, so stopping at failedcpu covers exactly the CPUs
    // that ran the startup before it.
    unsigned int cpu;
    for_each_present_cpu(cpu) {
        if ((int)cpu >= failedcpu)
            break;
        if (cpu_state(cpu)->state >= state)
            cpuhp_issue_call((int)cpu, state, false, node);
    }
}

} // namespace

extern "C" {

int cpuhp_cpu_state(unsigned int cpu)
{
    return cpu_state(cpu)->state;
}

void cpu_maps_update_begin(void)
{
    hp_mutex_lock(&cpu_add_remove_lock);
}

void cpu_maps_update_done(void)
{
    hp_mutex_unlock(&cpu_add_remove_lock);
}

// Reader entry. The writer itself passes, so hot-plug callbacks that call this do not wait on
// their own writer. The brief mutex makes a new reader wait while a writer holds it.
void get_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    hp_mutex_lock(&cpu_hotplug.lock);
    atomic_inc(&cpu_hotplug.refcount);
    hp_mutex_unlock(&cpu_hotplug.lock);
}

void put_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    // A count below zero draws a warning and is put back to zero. The last reader wakes a waiting
    // writer.
    int refcount = atomic_add_return(-1, &cpu_hotplug.refcount);
    if (WARN_ON(refcount < 0))
        atomic_inc(&cpu_hotplug.refcount);
    if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq))
        wake_up(&cpu_hotplug.wq);
}

void cpu_hotplug_begin(void)
{
    DECLARE_WAITQUEUE(wait, current);
    // Set before waiting, so the writer's own get_online_cpus calls pass.
    cpu_hotplug.active_writer = current;
    if (add_wait_queue)
        add_wait_queue(&cpu_hotplug.wq, &wait);
    for (;;) {
        hp_mutex_lock(&cpu_hotplug.lock);
        // The task state is set before refcount is read, so a wake-up from put_online_cpus between
        // the test and schedule is not lost.
        set_current_state(TASK_STATE_UNINTERRUPTIBLE);
        if (likely(!atomic_read(&cpu_hotplug.refcount)))
            break;
        hp_mutex_unlock(&cpu_hotplug.lock);
        schedule();
    }
    // Returns holding cpu_hotplug.lock, released by cpu_hotplug_done, so no new reader starts in
    // between.
    __set_current_state(TASK_STATE_RUNNING);
    if (remove_wait_queue)
        remove_wait_queue(&cpu_hotplug.wq, &wait);
}

void cpu_hotplug_done(void)
{
    cpu_hotplug.active_writer = nullptr;
    hp_mutex_unlock(&cpu_hotplug.lock);
}

// Calls nest: each disable needs its own enable.
void cpu_hotplug_disable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled++;
    cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled == 0)
        WARN_ONCE(1, "Unbalanced cpu hotplug enable\n");
    else
        cpu_hotplug_disabled--;
    cpu_maps_update_done();
}

int cpu_up(unsigned int cpu)
{
    return do_cpu_up(cpu, CPUHP_ONLINE);
}

int cpu_down(unsigned int cpu)
{
    return do_cpu_down(cpu, CPUHP_OFFLINE);
}

// Registers a step. With invoke and a startup, it runs the startup on each present CPU that has
// reached the step; if one fails, earlier CPUs are torn down when a teardown exists, and the step
// is cleared. For CPUHP_AP_ONLINE_DYN, success returns the step given out rather than 0.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    if ((unsigned)state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
        return -EINVAL;

    get_online_cpus();
    int ret = cpuhp_store_callbacks((enum cpuhp_state)state, name, startup, teardown, multi_instance);
    bool dynstate = state == CPUHP_AP_ONLINE_DYN;
    if (ret > 0 && dynstate) {
        state = ret;
        ret = 0;
    }
    if (ret || !invoke || !startup)
        goto out;

    unsigned int cpu;
    for_each_present_cpu(cpu) {
        if (cpu_state(cpu)->state < state)
            continue;
        ret = cpuhp_issue_call((int)cpu, (enum cpuhp_state)state, true, nullptr);
        if (ret) {
            if (teardown)
                cpuhp_rollback_install((int)cpu, (enum cpuhp_state)state, nullptr);
            cpuhp_store_callbacks((enum cpuhp_state)state, nullptr, nullptr, nullptr, false);
            goto out;
        }
    }
out:
    put_online_cpus();
    if (!ret && dynstate)
        return state;
    return ret;
}

// Requires a multi-instance step. The instance's startup runs first on each present CPU at or past
// the step. On failure, earlier CPUs are rolled back when a teardown exists and the node is not
// added to the list.
int __cpuhp_state_add_instance(int state, struct hlist_node *node, bool invoke)
{
    struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)state);
    if (!sp->multi_instance)
        return -EINVAL;
    get_online_cpus();
    int ret = 0;
    if (invoke && sp->startup.multi) {
        unsigned int cpu;
        for_each_present_cpu(cpu) {
            if (cpu_state(cpu)->state < state)
                continue;
            ret = cpuhp_issue_call((int)cpu, (enum cpuhp_state)state, true, node);
            if (ret) {
                if (sp->teardown.multi)
                    cpuhp_rollback_install((int)cpu, (enum cpuhp_state)state, node);
                goto err;
            }
        }
    }
    hp_mutex_lock(&cpuhp_state_mutex);
    hlist_add_head(node, &sp->list);
    hp_mutex_unlock(&cpuhp_state_mutex);
err:
    put_online_cpus();
    return ret;
}

// When asked, tears the instance down on every CPU at or past the step, then unlinks the node.
int __cpuhp_state_remove_instance(int state, struct hlist_node *node, bool invoke)
{
    struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)state);
    BUG_ON(!sp->multi_instance);
    get_online_cpus();
    if (invoke && sp->teardown.multi) {
        unsigned int cpu;
        for_each_present_cpu(cpu) {
            if (cpu_state(cpu)->state >= state)
                cpuhp_issue_call((int)cpu, (enum cpuhp_state)state, false, node);
        }
    }
    hp_mutex_lock(&cpuhp_state_mutex);
    hlist_del(node);
    hp_mutex_unlock(&cpuhp_state_mutex);
    put_online_cpus();
    return 0;
}

// A multi-instance step with instances left draws a warning, and those instances are not torn
// down. A single step runs its teardown on CPUs that reached it when asked. The step is then
// cleared.
void __cpuhp_remove_state(int state, bool invoke)
{
    BUG_ON((unsigned)state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE);
    struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)state);
    get_online_cpus();
    if (sp->multi_instance) {
        WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && sp->teardown.single) {
        unsigned int cpu;
        for_each_present_cpu(cpu) {
            if (cpu_state(cpu)->state >= state)
                cpuhp_issue_call((int)cpu, (enum cpuhp_state)state, false, nullptr);
        }
    }
    cpuhp_store_callbacks((enum cpuhp_state)state, nullptr, nullptr, nullptr, false);
    put_online_cpus();
}

// ---------------------------------------------------------------- the CPU's own steps

void notify_cpu_starting(unsigned int cpu)
{
    // Runs on the arriving CPU, taking its steps up to target but not past CPUHP_AP_ONLINE;
    // results are ignored.
    struct cpuhp_cpu_state *st = cpu_state(cpu);
    enum cpuhp_state target = (enum cpuhp_state)min((int)st->target, (int)CPUHP_AP_ONLINE);
    // RCU waits for the arriving CPU from the next grace period on.
    if (rcu_cpu_starting)
        rcu_cpu_starting(cpu);
    while (st->state < target) {
        st->state = (enum cpuhp_state)(st->state + 1);
        cpuhp_invoke_callback(cpu, st->state, true, nullptr);
    }
}

// Called from the arriving CPU's idle loop; only CPUHP_AP_ONLINE_IDLE acts. With a target above
// idle, the thread runs the remaining steps and completes done; otherwise done is completed here,
// releasing bringup_cpu.
void cpuhp_online_idle(enum cpuhp_state state)
{
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
    if (state != CPUHP_AP_ONLINE_IDLE)
        return;
    st->state = CPUHP_AP_ONLINE_IDLE;
    if (stop_machine_unpark)
        stop_machine_unpark((int)smp_processor_id());
    if (st->thread)
        kthread_unpark(st->thread);
    if (st->target > CPUHP_AP_ONLINE_IDLE) {
        st->should_run = true;
        wake_up_process(st->thread);
    } else {
        complete(&st->done);
    }
}

// Runs on another CPU and completes done for takedown_cpu.
static void cpuhp_complete_idle_dead(void *arg)
{
    complete(&((struct cpuhp_cpu_state *)arg)->done);
}

// The dying CPU's last report, made at CPUHP_AP_OFFLINE where take_cpu_down left it. It cannot
// wait, so the completion is sent to the first online CPU with wait 0.
void cpuhp_report_idle_dead(void)
{
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
    BUG_ON(st->state != CPUHP_AP_OFFLINE);
    if (rcu_report_dead)
        rcu_report_dead(smp_processor_id());
    st->state = CPUHP_AP_IDLE_DEAD;
    if (smp_call_function_single)
        smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

// The boot CPU is marked online directly; its steps never pass through the state machine.
void __init boot_cpu_state_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        init_completion(&cpu_state(cpu)->done);
    struct cpuhp_cpu_state *st = cpu_state(smp_processor_id());
    st->state = CPUHP_ONLINE;
    st->target = CPUHP_ONLINE;
}

// Missing smpboot code or a failed registration stops the system. The boot CPU's thread is set and
// unparked here, since that CPU comes up through no bring-up path.
void __init cpuhp_threads_init(void)
{
    BUG_ON(!smpboot_register_percpu_thread_cpumask ||
           smpboot_register_percpu_thread_cpumask(&cpuhp_threads, cpu_possible_mask));
    struct task_struct *t = per_cpu(cpuhp_thread_store, smp_processor_id());
    cpu_state(smp_processor_id())->thread = t;
    kthread_unpark(t);
}

// ---------------------------------------------------------------- suspend

int freeze_secondary_cpus(int primary)
{
    // Takes every online CPU except primary down with tasks_frozen 1; an offline primary is
    // replaced by the first online CPU. The loop stops at the first error, and CPUs already down
    // stay in frozen_cpus. Hot-plug is disabled even on error, and enable_nonboot_cpus balances
    // it.
    int error = 0;
    cpu_maps_update_begin();
    if (!cpu_online((unsigned)primary))
        primary = (int)cpumask_first(cpu_online_mask);
    cpumask_clear(&frozen_cpus);
    printk(KERN_INFO "Disabling non-boot CPUs ...\n");
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu == primary)
            continue;
        error = _cpu_down(cpu, 1, CPUHP_OFFLINE);
        if (!error) {
            __cpumask_set_cpu(cpu, &frozen_cpus);
        } else {
            printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
            break;
        }
    }
    if (!error)
        BUG_ON(num_online_cpus() > 1);
    else
        printk(KERN_ERR "Non-boot CPUs are not disabled\n");
    cpu_hotplug_disabled++;
    cpu_maps_update_done();
    return error;
}

void enable_nonboot_cpus(void)
{
    // Undoes the freeze's disable and brings each frozen CPU back with tasks_frozen 1. Errors are
    // only logged, and the set is emptied.
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        cpu_hotplug_disabled--;
    if (!cpumask_empty(&frozen_cpus)) {
        printk(KERN_INFO "Enabling non-boot CPUs ...\n");
        unsigned int cpu;
        for_each_cpu(cpu, &frozen_cpus) {
            int error = _cpu_up(cpu, 1, CPUHP_ONLINE);
            if (!error)
                printk(KERN_INFO "CPU%d is up\n", cpu);
            else
                printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
        }
        cpumask_clear(&frozen_cpus);
    }
    cpu_maps_update_done();
}

} // extern "C"

namespace {

// Power-management event codes as this callback compares them.
#define PM_HIBERNATION_PREPARE 1
#define PM_POST_HIBERNATION 2
#define PM_SUSPEND_PREPARE 3
#define PM_POST_SUSPEND 4

// Blocks hot-plug from the prepare event to the post event of suspend and hibernation; other
// events return NOTIFY_DONE.
int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr)
{
    switch (action) {
    case PM_SUSPEND_PREPARE:
    case PM_HIBERNATION_PREPARE:
        cpu_hotplug_disable();
        return NOTIFY_OK;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
        cpu_hotplug_enable();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

struct notifier_block cpu_hotplug_pm_nb = {cpu_hotplug_pm_callback, nullptr, 0};

int __init cpu_hotplug_pm_sync_init(void)
{
    if (register_pm_notifier)
        register_pm_notifier(&cpu_hotplug_pm_nb);
    else
        start_step_missing("register_pm_notifier: hot-plug does not follow suspend");
    return 0;
}

// frozen_cpus is a fixed set, so nothing is allocated.
int __init alloc_frozen_cpus(void)
{
    return 0;
}

// Each handler passes the device id on as the CPU number.
ssize_t states_show(struct device *, struct device_attribute *, char *buf)
{
    return cpuhp_show_states(buf);
}

ssize_t state_show(struct device *dev, struct device_attribute *, char *buf)
{
    return cpuhp_show_state(dev->id, buf);
}

ssize_t target_show(struct device *dev, struct device_attribute *, char *buf)
{
    return cpuhp_show_target(dev->id, buf);
}

ssize_t target_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return cpuhp_write_target(dev->id, buf, count);
}

ssize_t fail_show(struct device *dev, struct device_attribute *, char *buf)
{
    return cpuhp_show_fail(dev->id, buf);
}

ssize_t fail_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return cpuhp_write_fail(dev->id, buf, count);
}

// __ATTR_RO and __ATTR_RW bind each file to the _show and _store functions of the same name.
struct device_attribute dev_attr_states = __ATTR_RO(states);
struct device_attribute dev_attr_state = __ATTR_RO(state);
struct device_attribute dev_attr_target = __ATTR_RW(target);
struct device_attribute dev_attr_fail = __ATTR_RW(fail);

// hotplug/states sits at the CPU subsystem root; each CPU gets hotplug/state, target and fail.
struct attribute *cpuhp_cpu_root_attrs[] = {&dev_attr_states.attr, nullptr};
const struct attribute_group cpuhp_cpu_root_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_root_attrs};

struct attribute *cpuhp_cpu_attrs[] = {&dev_attr_state.attr, &dev_attr_target.attr, &dev_attr_fail.attr,
                                       nullptr};
const struct attribute_group cpuhp_cpu_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_attrs};

// After the CPU devices (subsys level), so that every possible CPU's
// directory exists.
int __init cpuhp_sysfs_init(void)
{
    // cpu_subsys is weak too, so its address is null when absent; then no files are made and
    // start-up still goes on.
    if (!sysfs_create_group || !get_cpu_device || !&cpu_subsys) {
        start_step_missing("sysfs: the CPU hot-plug files");
        return 0;
    }
    if (!cpu_subsys.dev_root)
        return -ENODEV;
    int ret = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpuhp_cpu_root_attr_group);
    if (ret)
        return ret;
    unsigned int cpu;
    // CPUs without a device are skipped. The first failure returns, and groups already made stay
    // in place.
    for_each_possible_cpu(cpu) {
        struct device *dev = get_cpu_device(cpu);
        if (!dev)
            continue;
        ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
        if (ret)
            return ret;
    }
    return 0;
}

} // namespace

core_initcall(cpu_hotplug_pm_sync_init);
core_initcall(alloc_frozen_cpus);
device_initcall(cpuhp_sysfs_init);

extern "C" {

// One line per named step of both tables, under the state mutex; step 0 prints "  0: offline".
// Returns the total bytes written.
ssize_t cpuhp_show_states(char *buf)
{
    ssize_t cur, res = 0;
    hp_mutex_lock(&cpuhp_state_mutex);
    for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
        struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)i);
        if (sp->name) {
            cur = sprintf(buf, "%3d: %s\n", i, sp->name);
            buf += cur;
            res += cur;
        }
    }
    hp_mutex_unlock(&cpuhp_state_mutex);
    return res;
}

ssize_t cpuhp_show_state(unsigned int cpu, char *buf)
{
    return sprintf(buf, "%d\n", cpu_state(cpu)->state);
}

ssize_t cpuhp_show_target(unsigned int cpu, char *buf)
{
    return sprintf(buf, "%d\n", cpu_state(cpu)->target);
}

ssize_t cpuhp_write_target(unsigned int cpu, const char *buf, size_t count)
{
    int target;
    int ret = kstrtoint(buf, 10, &target);
    if (ret)
        return ret;
    // Only the two ends are accepted, parsed as decimal.
    if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
        return -EINVAL;
    // The device core's "online" files change the same CPUs.
    bool device_locked = lock_device_hotplug_sysfs && unlock_device_hotplug;
    if (device_locked) {
        ret = lock_device_hotplug_sysfs();
        if (ret)
            return ret;
    }
    hp_mutex_lock(&cpuhp_state_mutex);
    struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)target);
    ret = !sp->name || sp->cant_stop ? -EINVAL : 0;
    hp_mutex_unlock(&cpuhp_state_mutex);
    if (!ret) {
        struct cpuhp_cpu_state *st = cpu_state(cpu);
        // The direction follows the current state; equal states take the down path.
        if (st->state < target)
            ret = do_cpu_up(cpu, (enum cpuhp_state)target);
        else
            ret = do_cpu_down(cpu, (enum cpuhp_state)target);
        // The device's "online" file must agree, or writing 1 there would
        // find the CPU "online" and leave it down.
        struct device *dev = get_cpu_device ? get_cpu_device(cpu) : nullptr;
        if (!ret && dev)
            dev->offline = !cpu_online(cpu);
    }
    if (device_locked)
        unlock_device_hotplug();
    // A successful write returns count.
    return ret ? ret : (ssize_t)count;
}

ssize_t cpuhp_show_fail(unsigned int cpu, char *buf)
{
    return sprintf(buf, "%d\n", cpu_state(cpu)->fail);
}

ssize_t cpuhp_write_fail(unsigned int cpu, const char *buf, size_t count)
{
    int fail;
    int ret = kstrtoint(buf, 10, &fail);
    if (ret)
        return ret;
    // Step numbers from offline to online are accepted; writing offline clears a pending failure.
    if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
        return -EINVAL;
    // Only a startup can fail: a failing teardown stops the system, and
    // the steps user space may not stop at cannot be undone.
    hp_mutex_lock(&cpuhp_state_mutex);
    struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)fail);
    if (fail != CPUHP_OFFLINE && (sp->cant_stop || !(sp->multi_instance ? (void *)sp->startup.multi
                                                                          : (void *)sp->startup.single)))
        ret = -EINVAL;
    hp_mutex_unlock(&cpuhp_state_mutex);
    if (ret)
        return ret;
    // Stored without the mutex. The next bring-up through that step on this CPU fails once with
    // -EAGAIN and rolls back; writing the number of workqueue:prepare makes the next cpu_up fail
    // there.
    cpu_state(cpu)->fail = (enum cpuhp_state)fail;
    return (ssize_t)count;
}

} // extern "C"
