// Catching stuck lines and misrouted interrupts.
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/moduleparam.h>
#include <karvo/printk.h>
#include <karvo/missing.h>
#include <karvo/smp.h>
#include <karvo/timer.h>
#include <asm/irqflags.h>
#include "internals.h"

extern "C" {

int irqfixup;
bool noirqdebug;
// Counts the CPUs inside a polling pass. Only the one that raises it from 0 to 1 polls; each
// caller decrements it again.
atomic_t irq_poll_active;
// The CPU that last started a polling pass. irq_wait_for_poll compares it with the current CPU to
// avoid waiting on itself.
int irq_poll_cpu;

// In jiffies. It serves both as the poll timer period and as the window in which unhandled
// interrupts accumulate.
#define POLL_SPURIOUS_IRQ_INTERVAL 100
// The top bit of threads_handled_last marks that a thread wake is waiting to be judged. The other
// bits hold the last threads_handled count seen.
#define SPURIOUS_DEFERRED 0x80000000
#define BOGUS_REPORTS 100

// Shared by all lines: at most 100 bogus-return reports in total.
static int bogus_budget = BOGUS_REPORTS;

static int __init noirqdebug_setup(char *str)
{
    noirqdebug = true;
    pr_info("IRQ lockup detection disabled\n");
    // Returning 1 marks the boot option as consumed.
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
    irqfixup = 1;
    pr_warn("Misrouted IRQ fixup support enabled.\n");
    pr_warn("This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
    irqfixup = 2;
    pr_warn("Misrouted IRQ fixup and polling support enabled\n");
    pr_warn("This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);

// Called with desc->lock held, and returns with it held. Waiting on the CPU that is polling would
// never end, so that case returns false.
bool irq_wait_for_poll(struct irq_desc *desc) __no_thread_safety_analysis
{
    if (irq_poll_cpu == (int)smp_processor_id()) {
        WARN_ONCE(1, "irq poll in progress on cpu %d for irq %d\n", (int)smp_processor_id(),
                  (int)irq_desc_get_irq(desc));
        return false;
    }
    // The lock is dropped while spinning so the handler can finish. IN_PROGRESS is rechecked after
    // relocking because it may be set again in between.
    do {
        raw_spin_unlock(&desc->lock);
        while (irqd_test(desc, IRQD_IN_PROGRESS))
            barrier();
        raw_spin_lock(&desc->lock);
    } while (irqd_test(desc, IRQD_IN_PROGRESS));
    // True only if the line is still enabled and still has handlers.
    return !irqd_test(desc, IRQD_DISABLED) && desc->action;
}

static bool try_one_irq(struct irq_desc *desc, bool force) __no_thread_safety_analysis
{
    bool handled = false;
    raw_spin_lock(&desc->lock);
    // Per-CPU, nested-thread and polled lines are never polled, and disabled lines only when
    // forced. Lines whose first action is unshared or a timer are skipped too.
    if (irq_settings_test(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
        goto out;
    if (irqd_test(desc, IRQD_DISABLED) && !force)
        goto out;
    {
        struct irqaction *action = desc->action;
        if (!action || !(action->flags & IRQF_SHARED) || (action->flags & IRQF_TIMER))
            goto out;
    }
    // If a handler is already running, PENDING asks it to run again, and this call reports nothing
    // handled.
    if (irqd_test(desc, IRQD_IN_PROGRESS)) {
        desc->istate |= IRQS_PENDING;
        goto out;
    }
    // This flag makes note_interrupt ignore the results of these polled runs.
    desc->istate |= IRQS_POLL_INPROGRESS;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            handled = true;
    } while ((desc->istate & IRQS_PENDING) && desc->action);
    desc->istate &= ~IRQS_POLL_INPROGRESS;
out:
    raw_spin_unlock(&desc->lock);
    return handled;
}

static bool misrouted_irq(unsigned int irq)
{
    bool ok = false;
    if (atomic_add_return(1, &irq_poll_active) == 1) {
        irq_poll_cpu = (int)smp_processor_id();
        for (unsigned int i = 1; i < NR_IRQS; i++)
            if (i != irq && try_one_irq(&irq_desc[i], false))
                ok = true;
    }
    atomic_add_return(-1, &irq_poll_active);
    return ok;
}

void poll_spurious_irqs(unsigned long dummy);

// Once the first line is disabled the poll timer keeps running.
static struct timer_list poll_spurious_irq_timer;

static void arm_poll_timer(void)
{
    // The timer is set up lazily on first use. After that, each run of poll_spurious_irqs re-arms
    // it.
    if (!poll_spurious_irq_timer.function) {
        init_timer_key(&poll_spurious_irq_timer, 0, "poll_spurious_irqs", nullptr);
        poll_spurious_irq_timer.function = poll_spurious_irqs;
    }
    mod_timer(&poll_spurious_irq_timer, jiffies_or_zero() + POLL_SPURIOUS_IRQ_INTERVAL);
}

// The polling of disabled lines, every tenth of a second once a line was
// disabled.
void poll_spurious_irqs(unsigned long dummy)
{
    if (atomic_add_return(1, &irq_poll_active) == 1) {
        irq_poll_cpu = (int)smp_processor_id();
        for (unsigned int i = 1; i < NR_IRQS; i++) {
            if (!(READ_ONCE(irq_desc[i].istate) & IRQS_SPURIOUS_DISABLED))
                continue;
            // Interrupts are turned off locally around each try_one_irq, since it takes desc->lock
            // without saving flags.
            unsigned long flags = arch_local_irq_save();
            try_one_irq(&irq_desc[i], true);
            arch_local_irq_restore(flags);
        }
    }
    atomic_add_return(-1, &irq_poll_active);
    arm_poll_timer();
}

static void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
    unsigned int irq = irq_desc_get_irq(desc);
    // Values above IRQ_HANDLED|IRQ_WAKE_THREAD are reported as bogus, anything else as unclaimed.
    if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD))
        pr_err("irq event %d: bogus return value %x\n", (int)irq, (unsigned int)action_ret);
    else
        pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", (int)irq);
    dump_stack();
    pr_err("handlers:\n");
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *a = desc->action; a; a = a->next) {
        printk(KERN_ERR "[<%p>] %pf", (void *)a->handler, (void *)a->handler);
        if (a->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %pf", (void *)a->thread_fn, (void *)a->thread_fn);
        printk(KERN_CONT "\n");
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
    unsigned int irq = irq_desc_get_irq(desc);
    // Interrupts raised by polling and lines that are always polled are not counted.
    if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_test(desc, IRQ_IS_POLLED))
        return;
    if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        if (bogus_budget > 0) {
            bogus_budget--;
            __report_bad_irq(desc, action_ret);
        }
        return;
    }
    // A thread's answer is only known at the next interrupt.
    if (action_ret & IRQ_WAKE_THREAD) {
        // The first pure wake only sets the deferred bit. At the next one, a threads_handled count
        // that differs from the stored one means the thread handled something, which counts as
        // handled; an unchanged count counts as unhandled.
        if (action_ret == IRQ_WAKE_THREAD) {
            if (!(desc->threads_handled_last & (int)SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= (int)SPURIOUS_DEFERRED;
                return;
            }
            int handled = atomic_read(&desc->threads_handled) | (int)SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            // A handler that both handled and woke a thread counts as handled and ends any
            // deferred judgement.
            desc->threads_handled_last &= ~(int)SPURIOUS_DEFERRED;
            action_ret = IRQ_HANDLED;
        }
    }
    if (action_ret == IRQ_NONE) {
        unsigned long now = jiffies_or_zero();
        // An unhandled interrupt more than 100 jiffies after the previous one restarts the count
        // at 1; otherwise the count grows.
        if (time_after(now, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = now;
    }
    if (irqfixup && (action_ret == IRQ_NONE ||
                     (irqfixup == 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQF_IRQPOLL)))))) {
        // If polling found the real owner, the unhandled count just added is taken back.
        if (misrouted_irq(irq) && action_ret == IRQ_NONE)
            desc->irqs_unhandled--;
    }
    // Lines are judged once per 100000 interrupts. More than 99900 unhandled in that window
    // disables the line and starts the poll timer. Raising depth means an enable must balance it.
    if (++desc->irq_count < 100000)
        return;
    desc->irq_count = 0;
    if (desc->irqs_unhandled > 99900) {
        __report_bad_irq(desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", (int)irq);
        desc->istate |= IRQS_SPURIOUS_DISABLED;
        desc->depth++;
        irq_disable(desc);
        arm_poll_timer();
    }
    // Both counters start again in each window.
    desc->irqs_unhandled = 0;
}

} // extern "C"
