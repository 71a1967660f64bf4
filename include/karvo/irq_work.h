#pragma once
// Work run soon from hard-interrupt context with interrupts off, on the CPU
// that queued it or on a chosen one.  Queueing takes no lock and is safe from
// any context, NMIs included; an item is on at most one list at a time.
#include <karvo/compiler.h>
#include <karvo/llist.h>
#include <karvo/types.h>

#define IRQ_WORK_PENDING 0x1ul
#define IRQ_WORK_BUSY 0x2ul
#define IRQ_WORK_FLAGS (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
// Run only from the tick, never announced.
#define IRQ_WORK_LAZY 0x4ul

struct irq_work {
    unsigned long flags;
    struct llist_node llnode;
    void (*func)(struct irq_work *work);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
    work->flags = 0;
    work->llnode.next = nullptr;
    work->func = func;
}

#define DEFINE_IRQ_WORK(name, _f) struct irq_work name = { 0, { nullptr }, (_f) }

__BEGIN_DECLS
// True when this call queued the item (on this CPU, or on `cpu`).
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
// Waits until the item is neither queued nor running anywhere.
void irq_work_sync(struct irq_work *work);
// The architecture's raise hook: nothing on this board, whose own-CPU work
// waits for the next tick.
void arch_irq_work_raise(void);
__END_DECLS
