// Interrupt domains: hardware numbers of one controller to interrupt numbers.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/irqdomain.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include "internals.h"

extern "C" {

// Keeps a mutex-guarded list of interrupt domains, each translating one controller's hardware
// numbers (hwirq) into interrupt numbers (virq), plus a default domain for callers that pass none.
// A mapping is made by allocating a descriptor and then calling irq_domain_associate. That call
// records hwirq and domain in the descriptor's irq_data, runs the domain's map callback and stores
// the reverse entry. The entry goes in the linear_revmap array when hwirq is below revmap_size,
// otherwise in a radix tree. irq_find_mapping reads those entries back; irq_domain_disassociate
// and irq_dispose_mapping undo them. irq_create_fwspec_mapping is the firmware-spec entry point:
// it finds a domain, translates the cells through xlate and reconciles the trigger type.
LIST_HEAD(irq_domain_list);
// Guards irq_domain_list and the association step; irq_find_matching_fwspec holds it for its whole
// list walk.
DEFINE_MUTEX(irq_domain_mutex);
// Taken only around radix tree insert and delete; irq_find_mapping reads the tree without it.
DEFINE_MUTEX(revmap_trees_mutex);
// Used whenever a lookup or create call passes a null domain, and by fwspec mapping when the spec
// has no fwnode.
struct irq_domain *irq_default_domain;

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, irq_hw_number_t hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
    // One allocation holds the domain and its trailing linear_revmap of size u32 entries: size 32
    // adds 128 bytes. The zeroing matters, since an entry of 0 reads as no mapping in
    // irq_find_mapping.
    struct irq_domain *domain =
        (struct irq_domain *)kzalloc(sizeof(*domain) + sizeof(u32) * (unsigned int)size, GFP_KERNEL);
    if (WARN_ON(!domain))
        return nullptr;
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->fwnode = fwnode;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = (u32)size;
    // hwirq values below this may be resolved as virq == hwirq by irq_find_mapping; 0 turns that
    // path off.
    domain->revmap_direct_max_irq = (u32)direct_max;
    mutex_lock(&irq_domain_mutex);
    // New domains go at the head, so irq_find_matching_fwspec tries the newest first.
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
    mutex_lock(&irq_domain_mutex);
    // A non-empty revmap tree only draws a warning; the domain is still unlinked and freed, linear
    // array included.
    WARN_ON(domain->revmap_tree.top);
    list_del(&domain->link);
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    mutex_unlock(&irq_domain_mutex);
    kfree(domain);
}

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    // hwirq_max equals size, so every valid hwirq is served from the linear array. With first_irq
    // 0 no mappings are made here.
    struct irq_domain *domain = __irq_domain_add(nullptr, (int)size, size, 0, ops, host_data);
    if (domain && first_irq > 0)
        irq_domain_associate_many(domain, first_irq, 0, (int)size);
    return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         irq_hw_number_t first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data)
{
    struct irq_domain *domain =
        __irq_domain_add(nullptr, (int)(first_hwirq + size), first_hwirq + size, 0, ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
    return domain;
}

void irq_set_default_host(struct irq_domain *domain)
{
    irq_default_domain = domain;
}

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, u32 bus_token)
{
    struct irq_domain *found = nullptr, *h;
    mutex_lock(&irq_domain_mutex);
    list_for_each_entry(h, &irq_domain_list, link) {
        bool rc;
        // select is preferred when the spec has parameters, then match, else a fwnode comparison
        // that also needs the bus token to agree unless DOMAIN_BUS_ANY was asked for; the first
        // yes wins.
        if (h->ops->select && fwspec->param_count)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops->match)
            rc = h->ops->match(h, nullptr, bus_token);
        else
            rc = fwspec->fwnode && fwspec->fwnode == h->fwnode &&
                 (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
        if (rc) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

static const char *domain_name(struct irq_domain *d)
{
    return d->name ? d->name : "";
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
    // Three checks run before the mutex: hwirq below hwirq_max, a descriptor for virq, and no
    // domain on it yet.
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (unsigned int)hwirq,
             domain_name(domain)))
        return -EINVAL;
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (WARN(!irq_data, "error: virq%i is not allocated", (int)virq))
        return -EINVAL;
    if (WARN(irq_data->domain, "error: virq%i is already associated", (int)virq))
        return -EINVAL;
    mutex_lock(&irq_domain_mutex);
    // Filled in before map so the callback sees a complete irq_data; on failure both are reset so
    // the descriptor can be associated again.
    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret) {
            // -EPERM refuses the mapping without a log line; other errors are logged.
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain_name(domain),
                        hwirq, (int)virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            mutex_unlock(&irq_domain_mutex);
            return ret;
        }
        // An unnamed domain takes the name of the chip the first successful map left on the
        // descriptor.
        if (!domain->name && irq_data->chip)
            domain->name = irq_data->chip->name;
    }
    // With revmap_size 32, hwirq 5 lands in linear_revmap[5]; hwirq 40 goes into the tree keyed by
    // 40, which stores the irq_data rather than the number.
    if (hwirq < domain->revmap_size) {
        domain->linear_revmap[hwirq] = virq;
    } else {
        mutex_lock(&revmap_trees_mutex);
        radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
        mutex_unlock(&revmap_trees_mutex);
    }
    mutex_unlock(&irq_domain_mutex);
    // The line only becomes requestable once the reverse map is filled.
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count)
{
    // Results of single calls are dropped: a failed pair shows only as its warning or log line,
    // and the rest still run.
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned int)i);
}

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
    struct irq_data *irq_data = irq_get_irq_data(irq);
    if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", (int)irq))
        return;
    irq_hw_number_t hwirq = irq_data->hwirq;
    // The line is closed to requests and stripped of chip and handler, then synchronize_irq waits
    // out running handlers. Only after that does unmap run; the barrier orders it before the link
    // is cleared.
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, irq);
    __sync_synchronize();
    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    // The hwirq saved before clearing picks which reverse map to erase, mirroring
    // irq_domain_associate.
    if (hwirq < domain->revmap_size) {
        domain->linear_revmap[hwirq] = 0;
    } else {
        mutex_lock(&revmap_trees_mutex);
        radix_tree_delete(&domain->revmap_tree, hwirq);
        mutex_unlock(&revmap_trees_mutex);
    }
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
                           const struct cpumask *affinity)
{
    if (virq >= 0)
        return __irq_alloc_descs(virq, (unsigned int)virq, cnt, node, nullptr, affinity);
    // The search starts at a hint from hwirq: nr_irqs 64 and hwirq 70 give 6. A hint of 0 becomes
    // 1, so the search never starts at 0. If nothing is free from the hint up, a second search
    // from 1 follows.
    unsigned int hint = (unsigned int)(hwirq % (unsigned int)nr_irqs);
    if (hint == 0)
        hint = 1;
    int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
    if (ret <= 0 && hint > 1)
        ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
    return ret;
}

// Lock-free: cascaded flow handlers look numbers up in interrupt context.
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;
    // Answers only when descriptor number hwirq belongs to this domain and records this same
    // hwirq; otherwise the lookup falls through.
    if (hwirq < domain->revmap_direct_max_irq) {
        struct irq_data *data = irq_domain_get_irq_data(domain, (unsigned int)hwirq);
        if (data && data->hwirq == hwirq)
            return (unsigned int)hwirq;
    }
    // The array answers 0 for an empty slot; the tree gives the irq_data, whose irq is returned.
    if (hwirq < domain->revmap_size)
        return domain->linear_revmap[hwirq];
    struct irq_data *data = (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
    return data ? data->irq : 0;
}

unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
        return 0;
    }
    // An existing mapping is reused, so repeat calls for one hwirq give one number.
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq)
        return virq;
    int n = irq_domain_alloc_descs(-1, 1, hwirq, -1, nullptr);
    if (n <= 0)
        return 0;
    // If association fails, the fresh descriptor is freed and 0 returned.
    if (irq_domain_associate(domain, (unsigned int)n, hwirq)) {
        irq_free_descs((unsigned int)n, 1);
        return 0;
    }
    return (unsigned int)n;
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;
    int virq = __irq_alloc_descs(-1, 1, 1, -1, nullptr, nullptr);
    // The lowest free number doubles as its own hwirq and must fall below revmap_direct_max_irq;
    // with limit 64, an allocation of 70 is logged and given back.
    if (virq <= 0 || (unsigned int)virq >= domain->revmap_direct_max_irq) {
        pr_err("irq: ERROR: no free irqs available below %i maximum\n", (int)domain->revmap_direct_max_irq);
        if (virq > 0)
            irq_free_descs((unsigned int)virq, 1);
        return 0;
    }
    if (irq_domain_associate(domain, (unsigned int)virq, (unsigned int)virq)) {
        irq_free_descs((unsigned int)virq, 1);
        return 0;
    }
    return (unsigned int)virq;
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count)
{
    // Needs the exact block irq_base to irq_base + count - 1. Failed associations are not
    // reported, so 0 only means the descriptors were allocated.
    int ret = __irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, -1, nullptr, nullptr);
    if (ret < 0)
        return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}

void irq_dispose_mapping(unsigned int virq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    // Number 0 and missing descriptors return silently; a descriptor without a domain warns.
    if (!virq || !irq_data)
        return;
    if (WARN_ON(!irq_data->domain))
        return;
    irq_domain_disassociate(irq_data->domain, virq);
    irq_free_descs(virq, 1);
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
    struct irq_data *data = irq_get_irq_data(virq);
    // The identity path of irq_find_mapping relies on this ownership check.
    return data && data->domain == domain ? data : nullptr;
}

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
    struct irq_domain *domain;
    if (fwspec->fwnode) {
        // Domains on the wired bus are tried first, then any bus.
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
        return 0;
    }
    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    // Without xlate the first cell is the hwirq and the type stays none; a failing xlate gives 0.
    if (domain->ops->xlate) {
        if (domain->ops->xlate(domain, nullptr, fwspec->param, fwspec->param_count, &hwirq, &type))
            return 0;
    } else {
        hwirq = fwspec->param[0];
    }
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        struct irq_data *d = irq_get_irq_data(virq);
        // An existing mapping is returned when no type or the same type is asked. A stored type of
        // none takes the request. Two different concrete types, such as stored edge rising against
        // requested level high, fail with 0.
        if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(d))
            return virq;
        if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
            d->common->state |= type;
            return virq;
        }
        pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
        return 0;
    }
    virq = irq_create_mapping(domain, hwirq);
    if (!virq)
        return 0;
    // A new mapping gets the requested type ORed into its state.
    irq_get_irq_data(virq)->common->state |= type;
    return virq;
}

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    // These translators ignore the domain and controller: hwirq is always the first cell, and too
    // few cells warn and give -EINVAL.
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    // One or two cells: the type comes from the second when present, else none.
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

// Only xlate is set, so such domains have no map or unmap callback and are matched by fwnode.
const struct irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

} // extern "C"
