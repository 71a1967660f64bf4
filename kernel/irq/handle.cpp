// The common event path of the flows: the walk of a line's handlers and the
// wake-up of handler threads.
#include <karvo/bug.h>
#include <karvo/printk.h>
#include <karvo/random.h>
#include <karvo/sched.h>
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include "internals.h"

extern "C" {

// Declared weak, so its address is null when no definition is linked; handle_irq_event_percpu
// tests it before calling.
void add_interrupt_randomness(int irq, int irq_flags) __weak;

// An exiting thread is not woken; the atomic RUNTHREAD test keeps a thread already woken from
// being counted in threads_active twice.
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
    if (action->thread->flags & PF_EXITING)
        return;
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

// Every action runs, whatever earlier ones returned; results are ORed, so one IRQ_HANDLED and one
// IRQ_WAKE_THREAD give both bits, and flags gathers the flags of actions that handled.
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags)
{
    unsigned int retval = IRQ_NONE, irq = irq_desc_get_irq(desc);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        irqreturn_t res = action->handler((int)irq, action->dev_id);
        // Handlers run with interrupts off; one that turned them on is warned about once and they
        // are turned off again before the next handler.
        if (WARN_ONCE(!arch_irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq,
                      (void *)action->handler))
            arch_local_irq_disable();
        switch (res) {
        case IRQ_WAKE_THREAD:
            if (!action->thread_fn) {
                if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
                    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function "
                           "available.", (int)irq, action->name);
                break;
            }
            __irq_wake_thread(desc, action);
            *flags |= action->flags;
            break;
        case IRQ_HANDLED:
            *flags |= action->flags;
            break;
        default:
            break;
        }
        retval |= res;
    }
    return (irqreturn_t)retval;
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
    unsigned int flags = 0;
    irqreturn_t ret = __handle_irq_event_percpu(desc, &flags);
    if (add_interrupt_randomness)
        add_interrupt_randomness((int)irq_desc_get_irq(desc), (int)flags);
    if (!noirqdebug)
        note_interrupt(desc, ret);
    return ret;
}

// Entered with desc->lock held; the lock is dropped around the handlers while IN_PROGRESS marks
// them running, and PENDING is cleared because this run serves it.
irqreturn_t handle_irq_event(struct irq_desc *desc) __no_thread_safety_analysis
{
    desc->istate &= ~IRQS_PENDING;
    irqd_set(desc, IRQD_IN_PROGRESS);
    raw_spin_unlock(&desc->lock);
    irqreturn_t ret = handle_irq_event_percpu(desc);
    raw_spin_lock(&desc->lock);
    irqd_clear(desc, IRQD_IN_PROGRESS);
    return ret;
}

} // extern "C"
