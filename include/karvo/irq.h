#pragma once
// Interrupt descriptors, chips and flow handlers.  Only what the
// architecture's and the board's interrupt code use so far is declared here.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/types.h>

#define NR_IRQS 160

// Status bits of irq_modify_status.
#define IRQ_NOPROBE 0x400

struct irq_desc;
struct irq_domain;

struct irq_data {
    u32 mask;
    unsigned int irq;
    unsigned long hwirq;
};

// The operations of an interrupt controller, filled once by its driver.
struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(struct irq_data *data);
    void (*irq_shutdown)(struct irq_data *data);
    void (*irq_enable)(struct irq_data *data);
    void (*irq_disable)(struct irq_data *data);
    void (*irq_ack)(struct irq_data *data);
    void (*irq_mask)(struct irq_data *data);
    void (*irq_mask_ack)(struct irq_data *data);
    void (*irq_unmask)(struct irq_data *data);
    void (*irq_eoi)(struct irq_data *data);
    int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

__BEGIN_DECLS
extern struct cpumask irq_default_affinity;

void handle_level_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
// Runs the flow handler of the interrupt's descriptor; -EINVAL out of range.
int generic_handle_irq(unsigned int irq);
struct irq_desc *irq_to_desc(unsigned int irq);
// The affinity of the interrupt's descriptor.
const struct cpumask *irq_get_affinity_mask(unsigned int irq);
__END_DECLS

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
