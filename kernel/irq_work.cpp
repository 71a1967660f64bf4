// Interrupt-context work.  Own-CPU work waits for the next tick (this board
// cannot interrupt itself) or an earlier call-function interrupt; work for
// the other CPU is announced to it with that interrupt at once.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/hardirq.h>
#include <karvo/irq_work.h>
#include <karvo/preempt.h>
#include <karvo/smp.h>
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <asm/smp-ops.h>

// The call-function message of the platform's inter-CPU interrupt.
#define IRQ_WORK_IPI_CALL_FUNCTION 2

extern "C" {

static struct llist_head raised_list[NR_CPUS];
static struct llist_head lazy_list[NR_CPUS];

void arch_irq_work_raise(void) {}

// Claims the item for one queueing: false while someone else's is pending.
static bool irq_work_claim(struct irq_work *work)
{
    unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
    for (;;) {
        unsigned long nflags = flags | IRQ_WORK_FLAGS;
        unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
        if (oflags == flags)
            return true;
        if (oflags & IRQ_WORK_PENDING)
            return false;
        flags = oflags;
    }
}

bool irq_work_queue(struct irq_work *work)
{
    if (!irq_work_claim(work))
        return false;
    unsigned long irqs = arch_local_irq_save();
    unsigned int cpu = smp_processor_id();
    if (work->flags & IRQ_WORK_LAZY) {
        llist_add(&work->llnode, &lazy_list[cpu]);
    } else if (llist_add(&work->llnode, &raised_list[cpu])) {
        arch_irq_work_raise();
    }
    arch_local_irq_restore(irqs);
    return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
    WARN_ON_ONCE(!cpu_online((unsigned int)cpu));
    WARN_ON_ONCE(in_nmi());
    if (!irq_work_claim(work))
        return false;
    if (llist_add(&work->llnode, &raised_list[cpu]) && mp_ops && mp_ops->send_ipi_single)
        mp_ops->send_ipi_single(cpu, IRQ_WORK_IPI_CALL_FUNCTION);
    return true;
}

bool irq_work_needs_cpu(void)
{
    unsigned int cpu = smp_processor_id();
    if (llist_empty(&raised_list[cpu]) && llist_empty(&lazy_list[cpu]))
        return false;
    WARN_ON_ONCE(!cpu_online(cpu));
    return true;
}

// Items come out newest first and run in that order.  pending is cleared
// before func runs, so the item can be queued again meanwhile; it then stays
// busy for that next run.
static void irq_work_run_list(struct llist_head *list)
{
    BUG_ON(!arch_irqs_disabled());
    if (llist_empty(list))
        return;
    struct llist_node *node = llist_del_all(list);
    while (node) {
        struct irq_work *work = llist_entry(node, struct irq_work, llnode);
        node = llist_next(node);
        unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
        xchg(&work->flags, flags);
        work->func(work);
        (void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
    }
}

void irq_work_run(void)
{
    unsigned int cpu = smp_processor_id();
    irq_work_run_list(&raised_list[cpu]);
    irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_tick(void)
{
    unsigned int cpu = smp_processor_id();
    if (!llist_empty(&raised_list[cpu]))
        irq_work_run_list(&raised_list[cpu]);
    irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_sync(struct irq_work *work)
{
    WARN_ON_ONCE(arch_irqs_disabled());
    while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
        barrier();
}

} // extern "C"
