// Cross-CPU function calls: records pushed on the target CPU's lock-free
// queue and drained by its call-function interrupt; the per-CPU records
// behind them and their hot-plug steps; the secondary CPUs' bring-up at boot.
#include <karvo/bug.h>
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/completion.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/llist.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/smpboot.h>
#include <karvo/workqueue.h>
#include <asm/smp-ops.h>

extern "C" {
// The weak declaration leaves this address null when no definition is linked in, which is why the
// flush tests it before calling it.
void irq_work_run(void) __weak;
extern bool early_boot_irqs_disabled;
void smp_cpus_done(unsigned int max_cpus) __weak;
}

// CSD_FLAG_LOCK marks a record as owned by its sender until the target releases it.
// CSD_FLAG_SYNCHRONOUS makes the target run the function before releasing, so a waiting sender
// returns only after the call has finished. The third value is the action code passed to the IPI
// hooks.
enum {
    CSD_FLAG_LOCK = 0x01,
    CSD_FLAG_SYNCHRONOUS = 0x02,
    SMP_CALL_FUNCTION_ACTION = 2,
};

// Sender-side state for smp_call_function_many on one CPU: one record for each possible target,
// plus the mask of targets in the current call, which the wait loop reuses afterwards.
struct call_function_data {
    struct call_single_data __percpu *csd;
    struct cpumask cpumask;
};

// This is each CPU's incoming queue, pushed by senders and drained by that CPU's interrupt or
// dying step.
static DEFINE_PER_CPU(struct llist_head, call_single_queue);
// The record used by smp_call_function_single when the caller does not wait; one per sending CPU,
// so csd_lock serialises its reuse.
static DEFINE_PER_CPU(struct call_single_data, csd_data);
static DEFINE_PER_CPU(struct call_function_data, cfd_data);

// Upper bound on online CPUs for smp_init's bring-up loop; nosmp and maxcpus=0 set it to 0.
unsigned int setup_max_cpus = NR_CPUS;

static void send_call_function_ipi_mask(const struct cpumask *mask)
{
    // Without mp_ops no interrupt is sent, and queued records wait for a later flush.
    if (mp_ops)
        mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION_ACTION);
}

static void send_call_function_single_ipi(int cpu)
{
    if (mp_ops)
        mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION_ACTION);
}

// The sender owns the record from setting the lock bit until the target
// clears it.
static void csd_lock_wait(struct call_single_data *csd)
{
    while (READ_ONCE(csd->flags) & CSD_FLAG_LOCK)
        barrier();
    // Orders the caller's later reads after the unlock it saw, so the effects of a synchronous
    // call are visible.
    smp_mb();
}

static void csd_lock(struct call_single_data *csd)
{
    csd_lock_wait(csd);
    // A plain write, not an atomic one: it relies on each record having a single sending CPU at a
    // time.
    csd->flags |= CSD_FLAG_LOCK;
    // Nothing of the record is written before the lock is seen taken.
    smp_wmb();
}

static void csd_unlock(struct call_single_data *csd)
{
    WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
    // The reads of func and info, and the effects of a synchronous call, must be complete before
    // the sender can see the record free.
    smp_mb();
    WRITE_ONCE(csd->flags, 0u);
}

// The record must arrive locked. The local and error paths unlock it here; on the remote path the
// target CPU unlocks it.
static int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func, void *info)
{
    if (cpu == smp_processor_id()) {
        unsigned long flags;
        // The caller's own CPU: at once, as the interrupt would run it.
        csd_unlock(csd);
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
        return 0;
    }
    // The cast makes a negative cpu huge, so -1 fails the nr_cpu_ids test and returns -ENXIO.
    if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
        csd_unlock(csd);
        return -ENXIO;
    }
    csd->func = func;
    csd->info = info;
    // A queue that was not empty has an interrupt on its way already.
    if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
        send_call_function_single_ipi(cpu);
    return 0;
}

// Set once, so the offline-CPU warning and its callback list are printed only once system-wide.
static bool offline_ipi_warned;

static void flush_smp_call_function_queue(bool warn_cpu_offline)
{
    WARN_ON(!irqs_disabled());

    // llist_add pushes at the head, so queueing A then B yields B->A. Reversing gives A->B and
    // runs callbacks in queueing order.
    struct llist_node *entry = llist_del_all(this_cpu_ptr(&call_single_queue));
    entry = llist_reverse_order(entry);

    // Only the interrupt path asks for this check; the dying step passes false.
    if (unlikely(entry && warn_cpu_offline && !offline_ipi_warned && !cpu_online(smp_processor_id()))) {
        offline_ipi_warned = true;
        WARN(true, "IPI on offline CPU %d\n", smp_processor_id());
        for (struct llist_node *n = entry; n; n = n->next)
            pr_warn("smp: IPI callback %pS sent to offline CPU\n",
                    (void *)container_of(n, struct call_single_data, llist)->func);
    }

    while (entry) {
        struct call_single_data *csd = container_of(entry, struct call_single_data, llist);
        // The next pointer is read before any unlock, because an unlocked record may be requeued
        // and its link overwritten.
        entry = entry->next;
        smp_call_func_t func = csd->func;
        void *info = csd->info;
        // A synchronous sender is spinning on this record, so it is released only after func
        // returns.
        if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
            func(info);
            csd_unlock(csd);
        } else {
            // The sender may reuse the record as soon as it is unlocked.
            csd_unlock(csd);
            func(info);
        }
    }

    if (irq_work_run)
        irq_work_run();
}

void generic_smp_call_function_single_interrupt(void)
{
    flush_smp_call_function_queue(true);
}

// Hot-plug prepare step: allocates this CPU's sending records, one per possible target, and
// returns -ENOMEM on failure.
int smpcfd_prepare_cpu(unsigned int cpu)
{
    struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
    cfd->csd = alloc_percpu(struct call_single_data);
    if (!cfd->csd)
        return -ENOMEM;
    cpumask_clear(&cfd->cpumask);
    return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
    struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
    free_percpu(cfd->csd);
    // Cleared so the freed per-CPU area is not reached through this CPU's cfd_data.
    cfd->csd = nullptr;
    return 0;
}

int smpcfd_dying_cpu(unsigned int cpu)
{
    // What reached the dying CPU after its last interrupt still runs here.
    flush_smp_call_function_queue(false);
    return 0;
}

// Initialises every queue, then prepares the boot CPU's records directly; that call's return value
// is ignored.
void __init call_function_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        init_llist_head(&per_cpu(call_single_queue, cpu));
    smpcfd_prepare_cpu((unsigned int)smp_processor_id());
}

static void warn_irqs_off_call(void)
{
    // Warns once when an online CPU calls with interrupts disabled, unless an oops is in progress.
    WARN_ON_ONCE(cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    // The stack record starts locked and synchronous. The target unlocks it only after func, and
    // the wait below spins on it; the caller's wait keeps the stack frame alive.
    struct call_single_data csd_stack = {};
    csd_stack.flags = CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS;
    struct call_single_data *csd = &csd_stack;

    warn_irqs_off_call();
    // Without wait, the per-CPU record is used instead; csd_lock first waits out its previous use.
    if (!wait) {
        csd = this_cpu_ptr(&csd_data);
        csd_lock(csd);
    }
    int err = generic_exec_single(cpu, csd, func, info);
    // On the local and error paths the record is already unlocked, so this returns at once.
    if (wait)
        csd_lock_wait(csd);
    return err;
}

// The caller supplies func and info in the record. A record still locked from earlier use triggers
// a warning and a wait. Flags become LOCK only, so the target releases the record before running
// func.
int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
    if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
        csd_lock_wait(csd);
    csd->flags = CSD_FLAG_LOCK;
    smp_wmb();
    return generic_exec_single(cpu, csd, csd->func, csd->info);
}

// The current CPU is used if it is in the mask. Otherwise the first online CPU in the mask is
// used, else the first CPU in the mask, which then fails with -ENXIO.
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
    unsigned int cpu = (unsigned int)smp_processor_id();
    if (!cpumask_test_cpu((int)cpu, mask)) {
        unsigned int c;
        cpu = nr_cpu_ids;
        for_each_cpu(c, mask) {
            if (cpu_online(c)) {
                cpu = c;
                break;
            }
        }
        if (cpu == nr_cpu_ids)
            cpu = cpumask_first(mask);
    }
    return smp_call_function_single((int)cpu, func, info, wait);
}

// The first loop finds at most two remote online targets. With mask {self, 3}, first is 3 and
// second stays unset, so the single path runs. Two or more targets take the batched path below.
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    unsigned int this_cpu = (unsigned int)smp_processor_id();
    unsigned int cpu, first = nr_cpu_ids, second = nr_cpu_ids;

    WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress && !early_boot_irqs_disabled);

    for_each_cpu(cpu, mask) {
        if (cpu == this_cpu || !cpu_online(cpu))
            continue;
        if (first == nr_cpu_ids)
            first = cpu;
        else if (second == nr_cpu_ids)
            second = cpu;
    }
    if (first == nr_cpu_ids)
        return;
    if (second == nr_cpu_ids) {
        smp_call_function_single((int)first, func, info, wait);
        return;
    }

    struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
    // The target mask is rebuilt from the live online mask, which can differ from the scan above;
    // hence the empty check.
    cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
    __cpumask_clear_cpu(this_cpu, &cfd->cpumask);
    if (unlikely(cpumask_empty(&cfd->cpumask)))
        return;

    for_each_cpu(cpu, &cfd->cpumask) {
        struct call_single_data *csd = per_cpu_ptr(cfd->csd, cpu);
        // Waits until that target has finished with this record from any earlier call, then
        // re-locks it with flags reset to LOCK alone.
        csd_lock(csd);
        if (wait)
            csd->flags |= CSD_FLAG_SYNCHRONOUS;
        csd->func = func;
        csd->info = info;
        // llist_add's result is ignored because one mask IPI below covers every target.
        llist_add(&csd->llist, &per_cpu(call_single_queue, cpu));
    }
    send_call_function_ipi_mask(&cfd->cpumask);

    if (wait) {
        for_each_cpu(cpu, &cfd->cpumask)
            csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
    }
}

// Always returns 0; failures of the remote calls are not reported.
int smp_call_function(smp_call_func_t func, void *info, int wait)
{
    smp_call_function_many(cpu_online_mask, func, info, wait);
    return 0;
}

// Remote CPUs go first. With wait set, their calls finish before the local call, which runs with
// interrupts off like an interrupt would.
int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    unsigned long flags;
    smp_call_function(func, info, wait);
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return 0;
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    smp_call_function_many(mask, func, info, wait);
    if (cpumask_test_cpu(smp_processor_id(), mask)) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    }
}

// Collects the online CPUs for which cond_func is true into a stack mask, then calls on that set,
// including this CPU if it qualifies.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags)
{
    struct cpumask cpus;
    unsigned int cpu;
    cpumask_clear(&cpus);
    for_each_online_cpu(cpu)
        if (cond_func((int)cpu, info))
            __cpumask_set_cpu(cpu, &cpus);
    on_each_cpu_mask(&cpus, func, info, wait);
}

static void do_nothing(void *unused) {}

// Returns only after every other online CPU has taken the interrupt and drained its queue.
void kick_all_cpus_sync(void)
{
    smp_mb();
    smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu == smp_processor_id())
            continue;
        if (wake_up_if_idle)
            wake_up_if_idle((int)cpu);
    }
}

// Lives on smp_call_on_cpu's stack; the work item runs func on the target CPU and hands its result
// back through ret and done.
struct smp_call_on_cpu_struct {
    struct work_struct work;
    struct completion done;
    int (*func)(void *);
    void *data;
    int ret;
    int cpu;
};

static void smp_call_on_cpu_callback(struct work_struct *work)
{
    struct smp_call_on_cpu_struct *sscs = container_of(work, struct smp_call_on_cpu_struct, work);
    sscs->ret = sscs->func(sscs->data);
    complete(&sscs->done);
}

// Returns -ENXIO for an offline or out-of-range CPU; otherwise blocks until func has returned
// there and passes its value back.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
    if (cpu >= nr_cpu_ids || !cpu_online(cpu))
        return -ENXIO;
    struct smp_call_on_cpu_struct sscs = {};
    INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
    init_completion(&sscs.done);
    sscs.func = func;
    sscs.data = par;
    sscs.cpu = (int)cpu;
    queue_work_on((int)cpu, system_wq, &sscs.work);
    wait_for_completion(&sscs.done);
    return sscs.ret;
}

// ------------------------------------------------------------ boot

void __weak arch_disable_smp_support(void) {}

static int __init nosmp(char *str)
{
    setup_max_cpus = 0;
    arch_disable_smp_support();
    return 0;
}
early_param("nosmp", nosmp);

static int __init nrcpus(char *str)
{
    int nr_cpus;
    // Can only lower nr_cpu_ids. With 8 IDs, nr_cpus=4 gives 4, while 16, 0 or a negative value
    // change nothing.
    if (get_option(&str, &nr_cpus) && nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
        nr_cpu_ids = (unsigned int)nr_cpus;
    return 0;
}
early_param("nr_cpus", nrcpus);

static int __init maxcpus(char *str)
{
    int n = 0;
    get_option(&str, &n);
    // A negative value, or no number at all, leaves 0, which also disables SMP support.
    setup_max_cpus = n < 0 ? 0 : (unsigned int)n;
    if (setup_max_cpus == 0)
        arch_disable_smp_support();
    return 0;
}
early_param("maxcpus", maxcpus);

// Highest possible CPU number plus one: possible CPUs {0,1,3} give 4, and an empty possible mask
// gives 1.
void __init setup_nr_cpu_ids(void)
{
    unsigned int last = 0, cpu;
    for_each_possible_cpu(cpu)
        last = cpu;
    nr_cpu_ids = last + 1;
}

void __init smp_init(void)
{
    unsigned int cpu;

    // Idle tasks and hot-plug threads are set up before any secondary CPU is brought up.
    idle_threads_init();
    cpuhp_threads_init();

    pr_info("smp: Bringing up secondary CPUs ...\n");
    for_each_present_cpu(cpu) {
        // Counts CPUs already online, including the boot CPU. With setup_max_cpus 2 and four
        // present CPUs, one secondary is brought up, then the loop stops.
        if (num_online_cpus() >= setup_max_cpus)
            break;
        if (!cpu_online(cpu))
            cpu_up(cpu);
    }
    unsigned int online = num_online_cpus();
    // The node count is fixed at 1.
    pr_info("smp: Brought up %d node%s, %d CPU%s\n", 1, "", online, online > 1 ? "s" : "");
    if (smp_cpus_done)
        smp_cpus_done(setup_max_cpus);
}
