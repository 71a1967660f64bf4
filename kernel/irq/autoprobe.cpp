// Auto-probing for legacy drivers: start every free line, let the device
// raise its interrupt, and see which line fired.  Probes are serialised.
#include <karvo/async.h>
#include <karvo/delay.h>
#include <karvo/interrupt.h>
#include <karvo/mutex.h>
#include "internals.h"

extern "C" {

// The timer code's sleeping delay; without it probing busy-waits.
void msleep(unsigned int msecs) __weak;

static DEFINE_MUTEX(probing_active);

static void probe_sleep(unsigned int ms)
{
    if (msleep)
        msleep(ms);
    else if (__udelay)
        mdelay(ms);
}

static bool probe_candidate(struct irq_desc *desc)
{
    return !desc->action && !irq_settings_test(desc, IRQ_NOPROBE);
}

unsigned long probe_irq_on(void) __no_thread_safety_analysis
{
    async_synchronize_full();
    mutex_lock(&probing_active);
    // Tell the chips and start every candidate once, so that long-pending
    // interrupts fire and are flushed.
    for (int i = nr_irqs - 1; i > 0; i--) {
        struct irq_desc *desc = irq_to_desc((unsigned int)i);
        raw_spin_lock_irq(&desc->lock);
        if (probe_candidate(desc)) {
            if (desc->irq_data.chip->irq_set_type)
                desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
            irq_startup(desc, false);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    probe_sleep(20);
    for (int i = nr_irqs - 1; i > 0; i--) {
        struct irq_desc *desc = irq_to_desc((unsigned int)i);
        raw_spin_lock_irq(&desc->lock);
        if (probe_candidate(desc)) {
            desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
            if (irq_startup(desc, false))
                desc->istate |= IRQS_PENDING;
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    probe_sleep(100);
    unsigned long mask = 0;
    for (int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc((unsigned int)i);
        raw_spin_lock_irq(&desc->lock);
        if (desc->istate & IRQS_AUTODETECT) {
            if (!(desc->istate & IRQS_WAITING)) {
                // Fired already: spurious.
                desc->istate &= ~IRQS_AUTODETECT;
                irq_shutdown(desc);
            } else if (i < 32) {
                mask |= 1ul << i;
            }
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    return mask;
}

// The lines that fired since probe_irq_on; each line leaves probing.
static unsigned int probe_collect(int *first, int *nr_of_irqs, unsigned long limit) __no_thread_safety_analysis
{
    unsigned int mask = 0;
    *first = 0;
    *nr_of_irqs = 0;
    for (int i = 0; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc((unsigned int)i);
        raw_spin_lock_irq(&desc->lock);
        if (desc->istate & IRQS_AUTODETECT) {
            if (!(desc->istate & IRQS_WAITING)) {
                if (!*nr_of_irqs)
                    *first = i;
                (*nr_of_irqs)++;
                if (i < 16 && (limit & (1ul << i)))
                    mask |= 1u << i;
            }
            desc->istate &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        }
        raw_spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    return mask;
}

unsigned int probe_irq_mask(unsigned long val) __no_thread_safety_analysis
{
    int first, n;
    return probe_collect(&first, &n, val);
}

int probe_irq_off(unsigned long val) __no_thread_safety_analysis
{
    int first, n;
    probe_collect(&first, &n, 0);
    return n > 1 ? -first : first;
}

} // extern "C"
