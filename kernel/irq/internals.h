/*
 * Declares the interrupt core's shared descriptor table, limits and functions, and adds small
 * inline helpers. The lookup wrappers pick whether the chip's bus lock is taken along with the
 * descriptor lock, so a descriptor got with irq_get_desc_lock must go back through
 * irq_put_desc_unlock, and one got with irq_get_desc_buslock through irq_put_desc_busunlock, or
 * the bus lock is left held or released twice. The state helpers work on irq_common_data.state,
 * while irq_settings_test reads the separate settings word status_use_accessors.
 */
#pragma once
// Shared between the interrupt core's files.
#include <karvo/interrupt.h>
#include <karvo/irq.h>
#include <karvo/irqdesc.h>

// GLOBAL refuses descriptors with per-CPU-devid state, PERCPU refuses those without; a check of 0
// accepts both.
#define IRQ_GET_DESC_CHECK_GLOBAL 1
#define IRQ_GET_DESC_CHECK_PERCPU 2

extern "C" {
extern struct irq_desc irq_desc[NR_IRQS];
extern int nr_irqs;
extern bool noirqdebug;

void desc_set_defaults(unsigned int irq, struct irq_desc *desc, struct module *owner);
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);
void dump_irq_desc(unsigned int irq, struct irq_desc *desc);

int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void check_irq_resend(struct irq_desc *desc);
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_setup_affinity(struct irq_desc *desc);
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);
void kstat_incr_irqs_this_cpu(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);

// The interrupt files in proc; nothing is made before init_irq_proc.
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
}

static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, false);
}
// The bus variant takes the chip's irq_bus_lock before the spinlock, and its put runs
// irq_bus_sync_unlock after dropping it.
static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, true);
}

// Returns a reference so callers can change the state word in place.
static inline u32 &irqd_state(struct irq_desc *desc) { return desc->irq_common_data.state; }
static inline void irqd_set(struct irq_desc *desc, u32 bits) { desc->irq_common_data.state |= bits; }
static inline void irqd_clear(struct irq_desc *desc, u32 bits) { desc->irq_common_data.state &= ~bits; }
static inline bool irqd_test(struct irq_desc *desc, u32 bits) { return desc->irq_common_data.state & bits; }
// Reads the settings word, such as IRQ_LEVEL or IRQ_NOPROBE, not the irqd state.
static inline bool irq_settings_test(struct irq_desc *desc, u32 bits) { return desc->status_use_accessors & bits; }
