#pragma once
// Interrupt descriptors, chips, flow handlers and domains.  The records keep
// the interrupt core's field order; only what the architecture's and the
// board's interrupt code use so far is declared here.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/types.h>

#define NR_IRQS 160

// Status bits of irq_modify_status.
#define IRQ_NOPROBE 0x400

// Trigger types.
#define IRQ_TYPE_NONE 0x0

typedef unsigned long irq_hw_number_t;

struct device;
struct device_node;
struct irq_chip;
struct irq_desc;
struct irq_domain;
struct msi_desc;
struct seq_file;

// The part of a descriptor shared with the chip view.
struct irq_common_data {
    u32 state;
    void *handler_data;
    struct msi_desc *msi_desc;
    struct cpumask affinity;   // the CPUs the interrupt is routed to
};

// What every chip operation is handed.
struct irq_data {
    u32 mask;
    unsigned int irq;
    irq_hw_number_t hwirq;
    struct irq_common_data *common;
    struct irq_chip *chip;
    struct irq_domain *domain;
    void *chip_data;
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

// The descriptor's leading records.
struct irq_desc {
    struct irq_common_data irq_common_data;
    struct irq_data irq_data;
};

// The operations of an interrupt controller, filled once by its driver.
struct irq_chip {
    struct device *parent_device;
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
    int (*irq_retrigger)(struct irq_data *data);
    int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(struct irq_data *data, unsigned int on);
    void (*irq_bus_lock)(struct irq_data *data);
    void (*irq_bus_sync_unlock)(struct irq_data *data);
    void (*irq_cpu_online)(struct irq_data *data);
    void (*irq_cpu_offline)(struct irq_data *data);
    void (*irq_suspend)(struct irq_data *data);
    void (*irq_resume)(struct irq_data *data);
    void (*irq_pm_shutdown)(struct irq_data *data);
    void (*irq_calc_mask)(struct irq_data *data);
    void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
    int (*irq_request_resources)(struct irq_data *data);
    void (*irq_release_resources)(struct irq_data *data);
    void (*irq_compose_msi_msg)(struct irq_data *data, void *msg);
    int (*irq_get_irqchip_state)(struct irq_data *data, int which, bool *state);
    int (*irq_set_irqchip_state)(struct irq_data *data, int which, bool state);
    int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
    u32 flags;
};

struct irq_fwspec;

// A controller's translation between its own numbers and the kernel's.
struct irq_domain_ops {
    int (*match)(struct irq_domain *d, struct device_node *node, u32 bus_token);
    int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, u32 bus_token);
    int (*map)(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw);
    void (*unmap)(struct irq_domain *d, unsigned int virq);
    int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
};

// The interrupt core's, weak until it is linked in: init_IRQ sets nothing up
// without it (no source is ever enabled), and do_IRQ tests for it.
__BEGIN_DECLS
extern struct cpumask irq_default_affinity __weak;

void handle_level_irq(struct irq_desc *desc) __weak;
void handle_percpu_irq(struct irq_desc *desc) __weak;
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name) __weak;
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set) __weak;
// Runs the flow handler of the interrupt's descriptor; -EINVAL out of range.
int generic_handle_irq(unsigned int irq) __weak;
// The descriptor, or NULL for numbers from NR_IRQS on.
struct irq_desc *irq_to_desc(unsigned int irq) __weak;

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         irq_hw_number_t first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data) __weak;
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type) __weak;
__END_DECLS

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

// The CPUs the interrupt is routed to, from its descriptor.
static inline const struct cpumask *irq_get_affinity_mask(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc ? irq_to_desc(irq) : nullptr;
    return desc ? &desc->irq_common_data.affinity : nullptr;
}
