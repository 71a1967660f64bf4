/*
 * Describes a generic interrupt chip as data. struct irq_chip_regs gives register offsets, and
 * each struct irq_chip_type pairs an irq_chip and its flow handler with those offsets. struct
 * irq_chip_generic holds those variants inline, after its shared lock, register access hooks and
 * cache words. Per-interrupt callbacks receive only an irq_data and find their variant through
 * irq_data_get_chip_type, so the irq_chip an interrupt uses must be the one embedded in a variant.
 * Domain-wide chips hang off irq_domain's gc pointer through struct irq_domain_chip_generic, which
 * holds chip pointers in its trailing array.
 */
#pragma once
// The generic interrupt chip: an irq_chip for a bank of up to 32 interrupts
// driven by a few 32-bit registers in which each interrupt owns one bit.  A
// controller driver only describes its register offsets; no built-in driver
// uses it, module drivers do.
#include <karvo/irq.h>
#include <karvo/irqdomain.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>

// Offsets of the bank's registers, one field per kind of access that the callbacks declared below
// perform.
struct irq_chip_regs {
    unsigned long enable;
    unsigned long disable;
    unsigned long mask;
    unsigned long ack;
    unsigned long eoi;
    unsigned long type;
    unsigned long polarity;
};

// One variant of the chip, for instance one per trigger type.
struct irq_chip_type {
    struct irq_chip chip;
    struct irq_chip_regs regs;
    irq_flow_handler_t handler;
    u32 type;
    u32 mask_cache_priv;
    u32 *mask_cache;
};

// chip_types is a flexible array member, so sizeof excludes the variants and an allocation must
// add room for each of them; irq_alloc_generic_chip takes their count as nr_ct.
struct irq_chip_generic {
    raw_spinlock_t lock;
    void __iomem *reg_base;
    u32 (*reg_readl)(void __iomem *addr);
    void (*reg_writel)(u32 val, void __iomem *addr);
    void (*suspend)(struct irq_chip_generic *gc);
    void (*resume)(struct irq_chip_generic *gc);
    unsigned int irq_base;
    unsigned int irq_cnt;
    u32 mask_cache;
    u32 type_cache;
    u32 polarity_cache;
    u32 wake_enabled;
    u32 wake_active;
    unsigned int num_ct;
    void *private_data;
    unsigned long installed;
    unsigned long unmappable;
    struct irq_domain *domain;
    struct list_head list;
    struct irq_chip_type chip_types[];
};

// Each flag is a distinct bit, so callers or them together into one gc_flags value.
enum irq_gc_flags {
    IRQ_GC_INIT_MASK_CACHE = 1 << 0,
    IRQ_GC_INIT_NESTED_LOCK = 1 << 1,
    IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,
    IRQ_GC_NO_MASK = 1 << 3,
    IRQ_GC_BE_IO = 1 << 4,
};

struct irq_domain_chip_generic {
    unsigned int irqs_per_chip;
    unsigned int num_chips;
    unsigned int irq_flags_to_clear;
    unsigned int irq_flags_to_set;
    enum irq_gc_flags gc_flags;
    struct irq_chip_generic *gc[];
};

__BEGIN_DECLS
extern const struct irq_domain_ops irq_generic_chip_ops;

void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

u32 irq_readl_be(void __iomem *addr);
void irq_writel_be(u32 val, void __iomem *addr);

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int nr_ct, unsigned int irq_base,
                                                void __iomem *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                     enum irq_gc_flags gcflags);
// Looks the chip up by hardware interrupt number, not by the kernel's interrupt number.
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq);
void irq_unmap_generic_chip(struct irq_domain *d, unsigned int virq);
__END_DECLS

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
    // Recovers the enclosing irq_chip_type by subtracting the offset of its chip member from
    // d->chip; the result is meaningful only when d->chip points at a chip embedded in an
    // irq_chip_type.
    return container_of(d->chip, struct irq_chip_type, chip);
}
