#pragma once
// Interrupt chips, the per-interrupt chip view and the calls that bind a chip
// and a flow handler to an interrupt number.  The descriptor itself is in
// irqdesc.h, handlers and requests in interrupt.h, domains in irqdomain.h.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/types.h>

#define NR_IRQS 160

// Settings bits of a descriptor's status word.
#define IRQ_TYPE_NONE 0x0
#define IRQ_TYPE_EDGE_RISING 0x1
#define IRQ_TYPE_EDGE_FALLING 0x2
#define IRQ_TYPE_EDGE_BOTH 0x3
#define IRQ_TYPE_LEVEL_HIGH 0x4
#define IRQ_TYPE_LEVEL_LOW 0x8
#define IRQ_TYPE_LEVEL_MASK 0xc
#define IRQ_TYPE_SENSE_MASK 0xf
#define IRQ_TYPE_PROBE 0x10

#define IRQ_LEVEL 0x100
#define IRQ_PER_CPU 0x200
#define IRQ_NOPROBE 0x400
#define IRQ_NOREQUEST 0x800
#define IRQ_NOAUTOEN 0x1000
#define IRQ_NO_BALANCING 0x2000
#define IRQ_MOVE_PCNTXT 0x4000
#define IRQ_NESTED_THREAD 0x8000
#define IRQ_NOTHREAD 0x10000
#define IRQ_PER_CPU_DEVID 0x20000
#define IRQ_IS_POLLED 0x40000
#define IRQ_DISABLE_UNLAZY 0x80000
// The status bits callers may change.
#define IRQF_MODIFY_MASK 0xfff0fu

// State bits of the chip view, shared with the chip.
#define IRQD_TRIGGER_MASK 0xf
#define IRQD_NO_BALANCING 0x400
#define IRQD_PER_CPU 0x800
#define IRQD_AFFINITY_SET 0x1000
#define IRQD_LEVEL 0x2000
#define IRQD_WAKEUP_STATE 0x4000
#define IRQD_MOVE_PCNTXT 0x8000
#define IRQD_DISABLED 0x10000
#define IRQD_MASKED 0x20000
#define IRQD_IN_PROGRESS 0x40000
#define IRQD_WAKEUP_ARMED 0x80000
#define IRQD_AFFINITY_MANAGED 0x200000

// Chip flags.
#define IRQCHIP_SET_TYPE_MASKED 0x01
#define IRQCHIP_EOI_IF_HANDLED 0x02
#define IRQCHIP_MASK_ON_SUSPEND 0x04
#define IRQCHIP_ONOFFLINE_ENABLED 0x08
#define IRQCHIP_SKIP_SET_WAKE 0x10
#define IRQCHIP_ONESHOT_SAFE 0x20
#define IRQCHIP_EOI_THREADED 0x40

// Results of a chip's set_affinity and set_type.
#define IRQ_SET_MASK_OK 0
#define IRQ_SET_MASK_OK_NOCOPY 1
#define IRQ_SET_MASK_OK_DONE 2

typedef unsigned long irq_hw_number_t;

struct device;
struct device_node;
struct irq_chip;
struct irq_desc;
struct irq_domain;
struct irq_fwspec;
struct module;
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

// A controller's translation between its own numbers and the kernel's.
struct irq_domain_ops {
    int (*match)(struct irq_domain *d, struct device_node *node, u32 bus_token);
    int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, u32 bus_token);
    int (*map)(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw);
    void (*unmap)(struct irq_domain *d, unsigned int virq);
    int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
};

// The interrupt core's.  The declarations stay weak because the board's
// interrupt code is also built into bare images without the core, which
// test for it.
__BEGIN_DECLS
extern struct cpumask irq_default_affinity __weak;
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

void handle_level_irq(struct irq_desc *desc) __weak;
void handle_percpu_irq(struct irq_desc *desc) __weak;
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name) __weak;
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set) __weak;
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
struct irq_data *irq_get_irq_data(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_cpu_online(void);
void irq_cpu_offline(void);
int irq_chip_compose_msi_msg(struct irq_data *data, void *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

// Runs the flow handler of the interrupt's descriptor; -EINVAL out of range.
int generic_handle_irq(unsigned int irq) __weak;
// The descriptor, or NULL for numbers from NR_IRQS on.
struct irq_desc *irq_to_desc(unsigned int irq) __weak;
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                      const struct cpumask *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
int irq_mark_irq(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);
int early_irq_init(void);

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         irq_hw_number_t first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data) __weak;
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type) __weak;

// Defined by the architecture: reports an interrupt nobody set up.
void ack_bad_irq(unsigned int irq);
__END_DECLS

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}

static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }

static inline u32 irqd_get_trigger_type(const struct irq_data *d) { return d->common->state & IRQD_TRIGGER_MASK; }
static inline bool irqd_irq_disabled(const struct irq_data *d) { return d->common->state & IRQD_DISABLED; }
static inline bool irqd_irq_masked(const struct irq_data *d) { return d->common->state & IRQD_MASKED; }
static inline bool irqd_irq_inprogress(const struct irq_data *d) { return d->common->state & IRQD_IN_PROGRESS; }

#include <karvo/irqdesc.h>

// The CPUs the interrupt is routed to, from its descriptor.
static inline const struct cpumask *irq_get_affinity_mask(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc ? irq_to_desc(irq) : nullptr;
    return desc ? &desc->irq_common_data.affinity : nullptr;
}
