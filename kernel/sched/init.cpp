// Bringing the scheduler up, the default root domain, and the reports: the
// task dump and scheduling from atomic context.
#include "sched.h"
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/mutex.h>
#include <karvo/panic.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/wait.h>

extern "C" {
void idle_thread_set_boot_cpu(void) __weak;
void show_stack(struct task_struct *task, unsigned long *sp);
int in_lock_functions(unsigned long addr);
int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check);
void init_dl_bw(struct dl_bw *dl_b);
void dump_stack(void);
void start_step_missing(const char *step);
extern struct mm_struct init_mm __weak;
extern char __sched_text_start[], __sched_text_end[];
extern wait_queue_head_t bit_wait_table[256] __weak;

// Set to 1 as the last step of sched_init_smp.
int sched_smp_initialized;
struct root_domain def_root_domain;
struct rt_bandwidth def_rt_bandwidth;
struct dl_bandwidth def_dl_bandwidth;
struct cpumask cpu_isolated_map;
struct cpumask sched_domains_tmpmask;
unsigned long calc_load_update;
// sched_init seeds each runqueue's avg_idle at twice this value (1000000) and
// max_idle_balance_cost at this value.
unsigned int sysctl_sched_migration_cost = 500000;
// Indexed by state_letter. The last usable index is sizeof - 2, because the terminating NUL is
// excluded.
const char stat_nam[] = "RSDTtXZxKWPNn";
}

// ---------------------------------------------------------------- start-up

extern "C" void init_idle(struct task_struct *idle, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    // Takes the task's pi_lock before the runqueue lock, in the same order as migration_cpu_stop,
    // with interrupts saved.
    raw_spin_lock_irqsave(&idle->pi_lock, flags);
    raw_spin_lock(&rq->lock);

    // Every class's bookkeeping is reset, so the task starts with no runtime, no migrations and no
    // queue membership.
    idle->on_rq = 0;
    idle->se.on_rq = 0;
    idle->se.exec_start = 0;
    idle->se.sum_exec_runtime = 0;
    idle->se.prev_sum_exec_runtime = 0;
    idle->se.nr_migrations = 0;
    idle->se.vruntime = 0;
    INIT_LIST_HEAD(&idle->se.tasks_node);
    RB_CLEAR_NODE(&idle->dl.rb_node);
    init_dl_task_timer(&idle->dl);
    __dl_clear_params(idle);
    INIT_LIST_HEAD(&idle->rt.run_list);
    idle->rt.timeout = 0;
    idle->rt.time_slice = (unsigned)sched_rr_timeslice;
    idle->rt.on_rq = 0;
    idle->rt.on_list = 0;
    plist_node_init(&idle->pushable_node, MAX_PRIO);
    RB_CLEAR_NODE(&idle->pushable_dl_node);

    idle->state = STATE_RUNNING;
    // exec_start is set from this CPU's clock after the reset, so the first charge counts from
    // now.
    idle->se.exec_start = sched_clock_cpu(cpu);
    idle->flags |= PF_IDLE;

    // The idle task is pinned to its own CPU alone.
    struct cpumask one;
    cpumask_clear(&one);
    cpumask_set_cpu(cpu, &one);
    set_cpus_allowed_common(idle, &one);
    task_thread_info(idle)->cpu = cpu;
    idle->wake_cpu = cpu;

    // Marked queued and on-CPU, yet it is never put into any class queue. dequeue_task_idle
    // reports any attempt to take it off.
    rq->curr = rq->idle = idle;
    idle->on_rq = ON_RQ_QUEUED;
    idle->on_cpu = 1;

    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

    task_thread_info(idle)->preempt_count = 0;
    idle->sched_class = &idle_sched_class;
    // Gives names such as "swapper/1"; snprintf truncates to the size of comm.
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

extern "C" void init_idle_bootup_task(struct task_struct *idle)
{
    // A null task is ignored.
    if (!idle)
        return;
    idle->sched_class = &idle_sched_class;
}

extern "C" void __init sched_init(void)
{
    // The boot thread becomes CPU 0's idle task: without its task record
    // there is nothing to schedule from.
    if (!current) {
        // Without a current task, sched_init reports the missing step and initialises nothing.
        start_step_missing("init_task: the scheduler's boot task");
        return;
    }
    if (&bit_wait_table) {
        for (int i = 0; i < 256; i++)
            init_waitqueue_head(&bit_wait_table[i]);
    }

    // Both values are scaled by 1000, and a negative runtime becomes all ones. For example,
    // 1000000 and 950000 become 1000000000 and 950000000. This must run before the loop, which
    // copies def_rt_bandwidth.rt_runtime into each runqueue.
    u64 period = (u64)sysctl_sched_rt_period * 1000;
    u64 runtime = sysctl_sched_rt_runtime < 0 ? ~0ULL : (u64)sysctl_sched_rt_runtime * 1000;
    init_rt_bandwidth(&def_rt_bandwidth, period, runtime);
    init_dl_bandwidth(&def_dl_bandwidth, period, runtime);

    init_rootdomain(&def_root_domain);
    atomic_set(&def_root_domain.refcount, 1);

    unsigned int i;
    for_each_possible_cpu(i) {
        struct rq *rq = cpu_rq(i);
        raw_spin_lock_init(&rq->lock);
        rq->nr_running = 0;
        rq->calc_load_active = 0;
        // The first per-CPU load fold falls the same number of jiffies ahead as LOAD_FREQ in
        // loadavg.cpp.
        rq->calc_load_update = jiffies_or_zero() + 5001;
        init_cfs_rq(&rq->cfs);
        init_rt_rq(&rq->rt);
        init_dl_rq(&rq->dl);
        rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
        for (int j = 0; j < 5; j++)
            rq->cpu_load[j] = 0;
        // sd and rd start null for every possible CPU; rq_attach_root at the end of the loop then
        // places each runqueue in the default root domain.
        rq->sd = nullptr;
        sched_domains_init_cpu(i);
        rq->rd = nullptr;
        // Every CPU starts at the same capacity, 1024.
        rq->cpu_capacity = rq->cpu_capacity_orig = 1024;
        rq->balance_callback = nullptr;
        rq->active_balance = 0;
        rq->next_balance = jiffies_or_zero();
        rq->push_cpu = 0;
        rq->cpu = i;
        rq->online = 0;
        rq->idle_stamp = 0;
        rq->avg_idle = 2 * sysctl_sched_migration_cost;
        rq->max_idle_balance_cost = sysctl_sched_migration_cost;
        INIT_LIST_HEAD(&rq->cfs_tasks);
        rq_attach_root(rq, &def_root_domain);
        rq->hrtick_csd_pending = 0;
        atomic_set(&rq->nr_iowait, 0);
    }

    struct task_struct *boot = current;
    // The boot task's load weight comes from its policy. Idle policy gets the fixed idle weight.
    // Otherwise, a zero static priority is first replaced by DEFAULT_PRIO in all three priority
    // fields, and set_load_weight then derives the weight.
    if (idle_policy((int)boot->policy)) {
        boot->se.load.weight = WEIGHT_IDLEPRIO;
        boot->se.load.inv_weight = WMULT_IDLEPRIO;
    } else {
        if (!boot->static_prio)
            boot->static_prio = boot->normal_prio = boot->prio = DEFAULT_PRIO;
        set_load_weight(boot);
    }

    // When init_mm is linked, the boot task takes a count on it and borrows it as its active
    // address space if it has none.
    if (&init_mm) {
        atomic_inc(&init_mm.mm_count);
        if (!boot->active_mm)
            boot->active_mm = &init_mm;
    }

    // Only after its weight and address space are settled is the boot task made this CPU's idle
    // task.
    init_idle(boot, smp_processor_id());

    calc_load_update = jiffies_or_zero() + 5001;
    cpumask_clear(&sched_domains_tmpmask);
    if (idle_thread_set_boot_cpu)
        idle_thread_set_boot_cpu();

    this_rq()->age_stamp = sched_clock_cpu(smp_processor_id());
    init_sched_fair_class();
    // Set last; rq_online_rt resets a runqueue's real-time runtime only once this is non-zero.
    scheduler_running = 1;
}

extern "C" void sched_init_smp(void)
{
    struct cpumask non_isolated;
    cpumask_clear(&non_isolated);
    for (unsigned i = 0; i < NR_CPUS; i++)
        if (cpu_possible(i) && !cpumask_test_cpu(i, &cpu_isolated_map))
            cpumask_set_cpu(i, &non_isolated);
    // If every possible CPU is isolated, the current CPU is used, so the mask given to
    // __set_cpus_allowed_ptr below is never empty.
    if (cpumask_empty(&non_isolated))
        cpumask_set_cpu(smp_processor_id(), &non_isolated);

    sched_init_domains();

    unsigned int i;
    // A CPU that is possible but did not come up lends no real-time
    // runtime: it stands as one taken offline does, until its runqueue goes
    // online and gets its own.
    for_each_possible_cpu(i) {
        struct rq *rq = cpu_rq(i);
        if (rq->online)
            continue;
        raw_spin_lock_irq(&rq->rt.rt_runtime_lock);
        rq->rt.rt_runtime = RUNTIME_INF;
        raw_spin_unlock_irq(&rq->rt.rt_runtime_lock);
    }

    // check is false, so PF_NO_SETAFFINITY does not stop the move. A failure, such as no usable
    // CPU in the mask, is fatal.
    BUG_ON(__set_cpus_allowed_ptr(current, &non_isolated, false) < 0);
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
    sched_smp_initialized = 1;
}

extern "C" int migration_init(void)
{
    // This runqueue takes its next fold time from the global one set in sched_init.
    this_rq()->calc_load_update = calc_load_update;
    update_max_interval();
    return 0;
}
early_initcall(migration_init);

// ---------------------------------------------------------------- reports

extern "C" noinline void __schedule_bug(struct task_struct *prev)
{
    // Nothing is printed while an oops is being reported.
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    if (print_modules)
        print_modules();
    if (panic_on_warn)
        panic("scheduling while atomic\n");
    dump_stack();
    add_taint(9, 1);
}

static char state_letter(long state)
{
    // The index is one more than the lowest set bit, or 0 for state 0. For example, state 2 has
    // its lowest bit at position 1, giving index 2. Any index past the table gives '?'.
    unsigned idx = state ? (unsigned)__builtin_ctzl((unsigned long)state) + 1 : 0;
    return idx < sizeof(stat_nam) - 1 ? stat_nam[idx] : '?';
}

extern "C" void sched_show_task(struct task_struct *p)
{
    // Tasks without a stack are skipped.
    if (!p->stack)
        return;
    printk(KERN_INFO "%-15.15s %c", p->comm, state_letter(p->state));
    if (p->state == STATE_RUNNING)
        printk(KERN_CONT "  running task    ");
    // Parent pid is shown as 0 when the task has no parent or no pid link.
    int ppid = p->real_parent && p->pid_links[PIDTYPE_PID].pid ? p->real_parent->pid : 0;
    printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, p->pid, ppid, task_thread_info(p)->flags);
    if ((p->flags & PF_WQ_WORKER) && print_worker_info)
        print_worker_info(KERN_INFO, p);
    show_stack(p, nullptr);
}

extern "C" void show_state_filter(unsigned long state_filter)
{
    // A filter of 0 shows every task. Otherwise a task is shown when its state shares a bit with
    // the filter. The loop walks the circular task list from init_task and back to it. A task with
    // a signal struct is expanded into all its threads; one without is tested alone.
    printk(KERN_INFO "  task                PC stack   pid father\n");
    if (!&init_task)
        return;
    struct task_struct *g = &init_task;
    do {
        struct task_struct *t;
        if (g->signal) {
            for_each_thread(g, t) {
                if (!state_filter || (t->state & state_filter))
                    sched_show_task(t);
            }
        } else if (!state_filter || (g->state & state_filter)) {
            sched_show_task(g);
        }
        g = list_entry(g->tasks.next, struct task_struct, tasks);
    } while (g != &init_task);
}

extern "C" void dump_cpu_task(int cpu)
{
    printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
    sched_show_task(cpu_curr(cpu));
}

extern "C" int in_sched_functions(unsigned long addr)
{
    // True for addresses in the lock functions or in the scheduler text section, with the end
    // bound exclusive.
    return in_lock_functions(addr) ||
           (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}
