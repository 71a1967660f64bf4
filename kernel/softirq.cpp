// Softirqs, the interrupt-context accounting of preempt_count, ksoftirqd and
// tasklets.  Each CPU's pending mask and tasklet lists are touched only by
// that CPU, with interrupts off.
#include <karvo/bottom_half.h>
#include <karvo/bug.h>
#include <karvo/hardirq.h>
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/smpboot.h>
#include <karvo/softirq.h>
#include <asm/bitops.h>
#include <asm/irqflags.h>

// MAX_SOFTIRQ_TIME caps one __do_softirq call in jiffies, counted from its start, and
// MAX_SOFTIRQ_RESTART caps its passes over the pending mask; when either runs out, the leftover
// bits go to ksoftirqd.
#define MAX_SOFTIRQ_TIME 2
#define MAX_SOFTIRQ_RESTART 10

extern "C" {

// The RCU hooks are weak, and every call site tests the function's address first, so an image
// without them links and skips the calls.
void rcu_irq_enter(void) __weak;
void rcu_irq_exit(void) __weak;
void rcu_bh_qs(void) __weak;

// Indexed by softirq number, so its order must match the vector numbers; here it names the vector
// in the preempt-count warning.
const char *const softirq_to_name[NR_SOFTIRQ_VECTORS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

// One cache-line-aligned slot per CPU, so CPUs setting their own bits do not share a line; bit n
// set means vector n waits to run.
struct irq_cpustat {
    unsigned int pending;
} __aligned(64);

struct irq_cpustat irq_stat[NR_CPUS];
struct softirq_action softirq_vec[NR_SOFTIRQ_VECTORS];
// Per-CPU, as the per-CPU thread code stores into it.
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

// Reads the calling CPU's mask; the value only holds while interrupts are off, since a handler can
// raise more bits.
unsigned int local_softirq_pending(void)
{
    return irq_stat[smp_processor_id()].pending;
}

// There is no bounds check, so nr must be below NR_SOFTIRQ_VECTORS; a raised vector with no
// handler is counted in kstat and otherwise skipped.
void open_softirq(int nr, void (*action)(struct softirq_action *))
{
    softirq_vec[nr].action = action;
}

// Wakes this CPU's thread only if it exists and its state is non-zero; before it exists, pending
// bits wait for the next irq_exit or do_softirq.
static void wakeup_softirqd(void)
{
    struct task_struct *tsk = per_cpu(ksoftirqd, smp_processor_id());
    if (tsk && tsk->state != 0)
        wake_up_process(tsk);
}

// The same state-zero test wakeup_softirqd uses to skip a wakeup; callers then leave pending work
// to the thread rather than run it inline.
static bool ksoftirqd_running(void)
{
    struct task_struct *tsk = per_cpu(ksoftirqd, smp_processor_id());
    return tsk && tsk->state == 0;
}

// Only sets the bit: the caller must have interrupts off and must make sure something later runs
// the vector.
void __raise_softirq_irqoff(unsigned int nr)
{
    irq_stat[smp_processor_id()].pending |= 1u << nr;
}

// In interrupt context irq_exit or the softirq loop's recheck sees the new bit; outside it nothing
// would, so ksoftirqd is woken.
void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags = arch_local_irq_save();
    raise_softirq_irqoff(nr);
    arch_local_irq_restore(flags);
}

// Entered and left with interrupts off. Each pass snapshots the mask, clears it, then runs
// handlers lowest bit first with interrupts on. Example: pending 0b101 runs vectors 0 and 2; if
// one raises vector 1, the recheck restarts unless two jiffies have passed, a reschedule is wanted
// or this was the tenth pass, and then ksoftirqd is woken instead.
static void __do_softirq(void)
{
    unsigned long end = jiffies_or_zero() + MAX_SOFTIRQ_TIME;
    unsigned int old_flags = current->flags;
    int max_restart = MAX_SOFTIRQ_RESTART;
    unsigned int cpu = smp_processor_id();
    // Handlers must not inherit the interrupted task's PF_MEMALLOC; only that bit is restored at
    // the end, so other flag changes made by handlers stay.
    current->flags &= ~PF_MEMALLOC;
    unsigned int pending = irq_stat[cpu].pending;
    // SOFTIRQ_OFFSET makes in_interrupt true throughout, so raises from handlers do not wake
    // ksoftirqd and do_softirq or irq_exit cannot start a nested loop.
    __preempt_count_add(SOFTIRQ_OFFSET);
restart:
    // Clearing before interrupts are enabled means any bit raised while handlers run survives for
    // the recheck.
    irq_stat[cpu].pending = 0;
    arch_local_irq_enable();
    for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
        if (!(pending & 1))
            continue;
        struct softirq_action *h = &softirq_vec[nr];
        kstat[cpu].softirqs[nr]++;
        int prev = preempt_count();
        if (h->action)
            h->action(h);
        // The count is forced back so this loop's own SOFTIRQ_OFFSET still balances even after a
        // handler that leaked or over-dropped.
        if (prev != preempt_count()) {
            pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
                   softirq_to_name[nr], (void *)h->action, prev, preempt_count());
            *preempt_count_ptr() = prev;
        }
    }
    if (rcu_bh_qs)
        rcu_bh_qs();
    // Interrupts go off before the reread, so no raise slips in between the read and the decision.
    arch_local_irq_disable();
    pending = irq_stat[cpu].pending;
    if (pending) {
        if (time_before(jiffies_or_zero(), end) && !test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED) &&
            --max_restart)
            goto restart;
        wakeup_softirqd();
    }
    WARN_ONCE(!arch_irqs_disabled(), "softirqs ended with interrupts on\n");
    __preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ONCE(in_interrupt(), "softirqs ended still in interrupt context\n");
    current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

// Returns at once in interrupt or softirq context, where the outer level runs the work, and defers
// when ksoftirqd is already runnable.
void do_softirq(void)
{
    if (in_interrupt())
        return;
    unsigned long flags = arch_local_irq_save();
    if (local_softirq_pending() && !ksoftirqd_running())
        __do_softirq();
    arch_local_irq_restore(flags);
}

// cnt is what the matching disable added. All but one unit is dropped first, so in_interrupt sees
// bottom halves enabled while one unit is still held across do_softirq; that last unit is dropped
// afterwards.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    WARN_ONCE(in_irq() || arch_irqs_disabled(), "bottom halves enabled in a hard interrupt or with interrupts off\n");
    __preempt_count_sub((int)cnt - 1);
    if (!in_interrupt() && local_softirq_pending())
        do_softirq();
    __preempt_count_sub(1);
}

// Drops the disable count without running anything pending, which is why it insists on interrupts
// being off.
void _local_bh_enable(void)
{
    WARN_ONCE(in_irq(), "_local_bh_enable in a hard interrupt\n");
    WARN_ONCE(!arch_irqs_disabled(), "_local_bh_enable with interrupts on\n");
    __preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void irq_enter(void)
{
    if (rcu_irq_enter)
        rcu_irq_enter();
    if ((current->flags & PF_IDLE) && !in_interrupt()) {
        // The tick's entry hook must not run softirqs.
        __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
        _local_bh_enable();
    }
    // HARDIRQ_OFFSET is added last, so in_irq turns true only after the RCU hook and the idle
    // check.
    __preempt_count_add(HARDIRQ_OFFSET);
}

// Once the hardirq count drops out of interrupt context, pending work runs here unless ksoftirqd
// is runnable; with force_irqthreads it goes to the thread instead.
void irq_exit(void)
{
    arch_local_irq_disable();
    __preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending() && !ksoftirqd_running()) {
        if (force_irqthreads)
            wakeup_softirqd();
        else
            __do_softirq();
    }
    if (rcu_irq_exit)
        rcu_irq_exit();
}

// Tasklets: per CPU a list for each of the two vectors, appended at the tail.
struct tasklet_head {
    // tail points at head when the list is empty and at the last entry's next otherwise, so
    // appends need no empty case; softirq_init must set it before first use.
    struct tasklet_struct *head;
    struct tasklet_struct **tail;
};

static struct tasklet_head tasklet_vec[NR_CPUS], tasklet_hi_vec[NR_CPUS];

// Callers must already have set TASKLET_STATE_SCHED: the runner treats a queued, enabled tasklet
// without it as a BUG.
static void tasklet_enqueue(struct tasklet_head *h, struct tasklet_struct *t, unsigned int nr)
{
    unsigned long flags = arch_local_irq_save();
    t->next = nullptr;
    *h->tail = t;
    h->tail = &t->next;
    raise_softirq_irqoff(nr);
    arch_local_irq_restore(flags);
}

void __tasklet_schedule(struct tasklet_struct *t)
{
    // Queued on the calling CPU's list, so the tasklet runs on this CPU.
    tasklet_enqueue(&tasklet_vec[smp_processor_id()], t, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
    tasklet_enqueue(&tasklet_hi_vec[smp_processor_id()], t, HI_SOFTIRQ);
}

// A tasklet busy on the other CPU or disabled goes back on the list.
static void tasklet_run_list(struct tasklet_head *h, unsigned int nr)
{
    // The whole list is detached with interrupts off and walked with them on; tasklets scheduled
    // meanwhile go on the fresh list for the next round.
    arch_local_irq_disable();
    struct tasklet_struct *list = h->head;
    h->head = nullptr;
    h->tail = &h->head;
    arch_local_irq_enable();
    while (list) {
        struct tasklet_struct *t = list;
        list = list->next;
        // RUN works as a lock across CPUs. A nonzero count means disabled: RUN is released and the
        // tasklet requeued. SCHED is cleared before func runs, so func or anyone else can schedule
        // it again.
        if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            if (!atomic_read(&t->count)) {
                if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
                    BUG();
                t->func(t->data);
                clear_bit(TASKLET_STATE_RUN, &t->state);
                continue;
            }
            clear_bit(TASKLET_STATE_RUN, &t->state);
        }
        // Requeueing re-raises nr, so the loop's recheck or ksoftirqd retries; a disabled tasklet
        // is requeued every pass until its count drops.
        arch_local_irq_disable();
        t->next = nullptr;
        *h->tail = t;
        h->tail = &t->next;
        __raise_softirq_irqoff(nr);
        arch_local_irq_enable();
    }
}

static void tasklet_action(struct softirq_action *a)
{
    tasklet_run_list(&tasklet_vec[smp_processor_id()], TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(struct softirq_action *a)
{
    tasklet_run_list(&tasklet_hi_vec[smp_processor_id()], HI_SOFTIRQ);
}

// Starts unscheduled, not running and enabled, with count zero.
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

// Claims SCHED itself, yielding while the tasklet is queued, so it cannot be scheduled again; then
// spins until any current run ends, and clears SCHED.
void tasklet_kill(struct tasklet_struct *t)
{
    WARN_ONCE(in_interrupt(), "Attempt to kill tasklet from interrupt\n");
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do {
            if (schedule)
                schedule();
        } while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        barrier();
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void __init softirq_init(void)
{
    // Each tail must point at its head before any enqueue; the handlers are installed only after
    // that.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
        tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

static int ksoftirqd_should_run(unsigned int cpu)
{
    return (int)local_softirq_pending();
}

// Rechecks with interrupts off, as irq_exit may have drained the mask since should_run, and
// __do_softirq needs interrupts off on entry.
static void run_ksoftirqd(unsigned int cpu)
{
    arch_local_irq_disable();
    if (local_softirq_pending()) {
        __do_softirq();
        arch_local_irq_enable();
        return;
    }
    arch_local_irq_enable();
}

static struct smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .thread_comm = "ksoftirqd/%u",
};

static int __init spawn_ksoftirqd(void)
{
    // Failing to register the threads is fatal at boot.
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);

int arch_probe_nr_irqs(void) { return 0; }
int arch_early_irq_init(void) { return 0; }
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

} // extern "C"
