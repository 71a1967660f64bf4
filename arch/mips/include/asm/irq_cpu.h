/*
 * Declarations of the CPU interrupt-line controllers, their mask, unmask, startup and acknowledge
 * callbacks, the domain ops with their map function, and the init entry point.
 */
#pragma once
// The eight interrupt lines of each hardware thread, as interrupts 129-136.
#include <karvo/compiler.h>
#include <karvo/irq.h>

#define MIPS_CPU_IRQ_BASE 129

__BEGIN_DECLS
extern struct irq_chip mips_cpu_irq_controller;
extern struct irq_chip mips_mt_cpu_irq_controller;
extern const struct irq_domain_ops mips_cpu_intc_irq_domain_ops;

void mips_cpu_irq_init(void);
void unmask_mips_irq(struct irq_data *d);
void mask_mips_irq(struct irq_data *d);
unsigned int mips_mt_cpu_irq_startup(struct irq_data *d);
void mips_mt_cpu_irq_ack(struct irq_data *d);
int mips_cpu_intc_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t hw);
__END_DECLS
