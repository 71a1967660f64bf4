/*
 * Declares the domain record and the calls that create, find and remove domains, bind kernel
 * interrupt numbers to hardware numbers, and translate firmware interrupt specifiers. A domain
 * carries three reverse-map fields: a trailing u32 array, a radix tree and a direct-map limit.
 * irq_domain_add_linear is the only inline entry point, and it passes straight through to
 * __irq_domain_add.
 */
#pragma once
// Interrupt domains: one controller's map between its hardware numbers and
// the kernel's interrupt numbers.
#include <karvo/irq.h>
#include <karvo/list.h>
#include <karvo/radix-tree.h>

#define DOMAIN_BUS_ANY 0
#define DOMAIN_BUS_WIRED 1
// Caps the number of cells one irq_fwspec carries; param_count says how many of them are valid, so
// it must not exceed 16.
#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

struct fwnode_handle;
// Only a pointer is needed here, and the generic chip header includes this one, so a forward
// declaration avoids an include cycle.
struct irq_domain_chip_generic;

struct irq_fwspec {
    struct fwnode_handle *fwnode;
    u32 param_count;
    u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

struct irq_domain {
    struct list_head link;
    const char *name;
    const struct irq_domain_ops *ops;
    void *host_data;
    u32 flags;
    struct fwnode_handle *fwnode;
    u32 bus_token;
    struct irq_domain_chip_generic *gc;
    irq_hw_number_t hwirq_max;
    u32 revmap_direct_max_irq;
    u32 revmap_size;
    struct radix_tree_root revmap_tree;
    // Flexible array member: sizeof(struct irq_domain) excludes it, so a domain must be allocated
    // with extra room for these entries.
    u32 linear_revmap[];
};

__BEGIN_DECLS
extern struct irq_domain *irq_default_domain;
extern const struct irq_domain_ops irq_domain_simple_ops;

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, irq_hw_number_t hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_host(struct irq_domain *domain);
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, u32 bus_token);
int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count);
void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq);
int irq_domain_alloc_descs(int virq, unsigned int nr_irqs, irq_hw_number_t hwirq, int node,
                           const struct cpumask *affinity);
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
__END_DECLS

static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
                                                       const struct irq_domain_ops *ops, void *host_data)
{
    // size serves both as the linear map size and as hwirq_max, with no fwnode and direct_max 0;
    // for example, size 32 becomes __irq_domain_add(nullptr, 32, 32, 0, ops, host_data).
    return __irq_domain_add(nullptr, (int)size, size, 0, ops, host_data);
}
