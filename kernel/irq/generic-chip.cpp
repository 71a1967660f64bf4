// The generic interrupt chip for register banks with one bit per interrupt.
// Every callback runs under the descriptor lock with interrupts off and
// takes the bank's own lock, which the bank's chips share with their mask
// caches.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irq_generic_chip.h>
#include <karvo/missing.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/syscore_ops.h>
#include <asm/bitops.h>
#include <asm/io.h>
#include "internals.h"

extern "C" {

// Every bank set up by irq_setup_generic_chip or __irq_alloc_domain_generic_chips is linked here,
// and the syscore hooks walk it in insertion order; gc_lock guards only the adds and removes.
static LIST_HEAD(gc_list);
static DEFINE_RAW_SPINLOCK(gc_lock);

// Valid only for lines bound by gc_bind or irq_map_generic_chip, which store the bank, not the
// chip type, as chip data.
static inline struct irq_chip_generic *gc_of(struct irq_data *d)
{
    return (struct irq_chip_generic *)d->chip_data;
}

// Offsets are byte offsets from reg_base; a bank's reg_writel hook, set for IRQ_GC_BE_IO domain
// banks, replaces writel entirely.
static inline void irq_reg_writel(struct irq_chip_generic *gc, u32 val, unsigned long off)
{
    if (gc->reg_writel)
        gc->reg_writel(val, (char __iomem *)gc->reg_base + off);
    else
        writel(val, (char __iomem *)gc->reg_base + off);
}

static inline u32 irq_reg_readl(struct irq_chip_generic *gc, unsigned long off)
{
    if (gc->reg_readl)
        return gc->reg_readl((char __iomem *)gc->reg_base + off);
    return readl((char __iomem *)gc->reg_base + off);
}

void irq_gc_noop(struct irq_data *d) {}

// For banks with a separate disable register: only the line's bit is written, so other lines are
// untouched, and the cache then drops the bit so it keeps tracking which lines are enabled.
void irq_gc_mask_disable_reg(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.disable);
    *ct->mask_cache &= ~d->mask;
    raw_spin_unlock(&gc->lock);
}

// The whole cache is written, not just this bit, so the cache must match the hardware or other
// lines change too; with cache 0x05 and mask 0x02 the register gets 0x07.
void irq_gc_mask_set_bit(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    *ct->mask_cache |= d->mask;
    irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
    raw_spin_unlock(&gc->lock);
}

// Mirror of irq_gc_mask_set_bit for banks where a clear bit masks: cache 0x07 and mask 0x02 write
// 0x05.
void irq_gc_mask_clr_bit(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    *ct->mask_cache &= ~d->mask;
    irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
    raw_spin_unlock(&gc->lock);
}

// Counterpart of irq_gc_mask_disable_reg: the line's bit alone goes to the enable register, then
// the cache gains it.
void irq_gc_unmask_enable_reg(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.enable);
    *ct->mask_cache |= d->mask;
    raw_spin_unlock(&gc->lock);
}

// Only the line's bit is set in the value, so an ack register that clears on written ones leaves
// other lines pending.
void irq_gc_ack_set_bit(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.ack);
    raw_spin_unlock(&gc->lock);
}

// Writes the complement of the line's bit: mask 0x04 writes 0xFFFFFFFB, zero only at this line.
void irq_gc_ack_clr_bit(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    irq_reg_writel(gc, ~d->mask, ct->regs.ack);
    raw_spin_unlock(&gc->lock);
}

// For write-one-to-mask banks: the bit goes to mask, then to ack.
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.mask);
    irq_reg_writel(gc, d->mask, ct->regs.ack);
    raw_spin_unlock(&gc->lock);
}

// Writes only the line's bit to the eoi register; the mask cache is not involved.
void irq_gc_eoi(struct irq_data *d) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    raw_spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.eoi);
    raw_spin_unlock(&gc->lock);
}

// A line whose bit is not in wake_enabled gets -EINVAL before the lock is taken; for the rest only
// wake_active changes, and nothing reaches the hardware here.
int irq_gc_set_wake(struct irq_data *d, unsigned int on) __no_thread_safety_analysis
{
    struct irq_chip_generic *gc = gc_of(d);
    if (!(d->mask & gc->wake_enabled))
        return -EINVAL;
    raw_spin_lock(&gc->lock);
    if (on)
        gc->wake_active |= d->mask;
    else
        gc->wake_active &= ~d->mask;
    raw_spin_unlock(&gc->lock);
    return 0;
}

// Reverses the bytes readl returns, so 0x12345678 comes back as 0x78563412; irq_writel_be reverses
// before writing, so the two round-trip.
u32 irq_readl_be(void __iomem *addr)
{
    return __builtin_bswap32(readl(addr));
}

void irq_writel_be(u32 val, void __iomem *addr)
{
    writel(__builtin_bswap32(val), addr);
}

// Name and flow handler go only to the first chip type; the others keep what the zeroed allocation
// gave them, so both callers pass kzalloc memory.
static void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct,
                                  unsigned int irq_base, void __iomem *reg_base, irq_flow_handler_t handler)
{
    raw_spin_lock_init(&gc->lock);
    gc->num_ct = (unsigned int)num_ct;
    gc->irq_base = irq_base;
    gc->reg_base = reg_base;
    gc->chip_types->chip.name = name;
    gc->chip_types->handler = handler;
}

// The bank and its num_ct chip types share one zeroed block, e.g. num_ct 2 gives the bank plus two
// chip types; returns null if allocation fails, and the caller fills in the chip types before
// irq_setup_generic_chip.
struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
                                                void __iomem *reg_base, irq_flow_handler_t handler)
{
    size_t sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
    struct irq_chip_generic *gc = (struct irq_chip_generic *)kzalloc(sz, GFP_KERNEL);
    if (gc)
        irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
    return gc;
}

// By default every chip type points at the bank's one mask_cache, read from the first type's mask
// register; IRQ_GC_MASK_CACHE_PER_TYPE gives each type its own cache and register. Without
// IRQ_GC_INIT_MASK_CACHE the caches are not read from hardware.
static void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
    struct irq_chip_type *ct = gc->chip_types;
    u32 *mskptr = &gc->mask_cache, mskreg = (u32)ct->regs.mask;
    for (unsigned int i = 0; i < gc->num_ct; i++) {
        if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
            mskptr = &ct[i].mask_cache_priv;
            mskreg = (u32)ct[i].regs.mask;
        }
        ct[i].mask_cache = mskptr;
        if (flags & IRQ_GC_INIT_MASK_CACHE)
            *mskptr = irq_reg_readl(gc, mskreg);
    }
}

// The 0 passes the handler as not chained; chip data is the bank, which gc_of relies on.
static void gc_bind(unsigned int irq, struct irq_chip_generic *gc, struct irq_chip_type *ct)
{
    irq_set_chip(irq, &ct->chip);
    irq_set_chip_data(irq, gc);
    __irq_set_handler(irq, ct->handler, 0, nullptr);
}

// Registers the bank, fills the caches, then binds line irq_base + i to the first chip type for
// each set bit i of msk; the line's mask bit is set before binding so callbacks never see a stale
// one.
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set)
{
    struct irq_chip_type *ct = gc->chip_types;
    unsigned long irqflags;
    raw_spin_lock_irqsave(&gc_lock, irqflags);
    list_add_tail(&gc->list, &gc_list);
    raw_spin_unlock_irqrestore(&gc_lock, irqflags);
    irq_gc_init_mask_cache(gc, flags);
    for (unsigned int i = 0; i < 32; i++) {
        if (!(msk & (1u << i)))
            continue;
        unsigned int irq = gc->irq_base + i;
        if (!(flags & IRQ_GC_NO_MASK)) {
            struct irq_data *d = irq_get_irq_data(irq);
            if (d) {
                // irq_calc_mask lets the chip supply a mask other than the line's own bit;
                // IRQ_GC_NO_MASK leaves d->mask alone.
                if (ct->chip.irq_calc_mask)
                    ct->chip.irq_calc_mask(d);
                else
                    d->mask = 1u << i;
            }
        }
        gc_bind(irq, gc, ct);
        irq_modify_status(irq, clr, set);
    }
    // irq_cnt is one past the highest set bit: msk 0x0C has 28 leading zeros, giving 4; an empty
    // msk gives 0, as clz of zero is undefined.
    gc->irq_cnt = msk ? 32 - (unsigned int)__builtin_clz(msk) : 0;
}

// Unlinks first so the power hooks stop seeing the bank; the loop shifts msk down, so it ends
// after the highest set bit.
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
    unsigned long irqflags;
    raw_spin_lock_irqsave(&gc_lock, irqflags);
    list_del(&gc->list);
    raw_spin_unlock_irqrestore(&gc_lock, irqflags);
    for (unsigned int i = 0; msk; msk >>= 1, i++) {
        if (!(msk & 1))
            continue;
        unsigned int irq = gc->irq_base + i;
        // The handler goes first: uninstalling it masks the line.
        irq_set_handler(irq, nullptr);
        irq_set_chip(irq, &no_irq_chip);
        irq_set_chip_data(irq, nullptr);
        irq_modify_status(irq, clr, set);
    }
}

// Switches the line to the first chip type whose type bits overlap the requested type, with that
// type's flow handler; chip data stays the same bank, and no match gives -EINVAL.
int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = gc->chip_types;
    for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
        if (ct->type & type) {
            d->chip = &ct->chip;
            irq_data_to_desc(d)->handle_irq = ct->handler;
            return 0;
        }
    }
    return -EINVAL;
}

// One zeroed block holds the domain header, its array of numchips bank pointers, then numchips
// banks each with num_ct chip types; a domain gets this once, a second call giving -EBUSY.
int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                     enum irq_gc_flags gcflags)
{
    if (d->gc)
        return -EBUSY;
    if (irqs_per_chip <= 0)
        return -EINVAL;
    // Rounds up: revmap_size 40 with 32 per chip gives 2 banks; revmap_size 0 gives 0 and -EINVAL.
    int numchips = (int)((d->revmap_size + (unsigned int)irqs_per_chip - 1) / (unsigned int)irqs_per_chip);
    if (!numchips)
        return -EINVAL;
    size_t gc_sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
    size_t dgc_sz = sizeof(struct irq_domain_chip_generic) + (size_t)numchips * sizeof(struct irq_chip_generic *);
    char *tmp = (char *)kzalloc(dgc_sz + (size_t)numchips * gc_sz, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    struct irq_domain_chip_generic *dgc = (struct irq_domain_chip_generic *)tmp;
    dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
    dgc->num_chips = (unsigned int)numchips;
    dgc->irq_flags_to_set = set;
    dgc->irq_flags_to_clear = clr;
    dgc->gc_flags = gcflags;
    d->gc = dgc;
    tmp += dgc_sz;
    for (int i = 0; i < numchips; i++, tmp += gc_sz) {
        struct irq_chip_generic *gc = (struct irq_chip_generic *)tmp;
        dgc->gc[i] = gc;
        // Here irq_base is the first hardware number the bank covers, not a Linux number: bank 1
        // with 32 per chip starts at 32. No register base is given.
        irq_init_generic_chip(gc, name, num_ct, (unsigned int)(i * irqs_per_chip), nullptr, handler);
        gc->domain = d;
        if (gcflags & IRQ_GC_BE_IO) {
            gc->reg_readl = irq_readl_be;
            gc->reg_writel = irq_writel_be;
        }
        unsigned long flags;
        raw_spin_lock_irqsave(&gc_lock, flags);
        // Banks join gc_list now, though their mask caches are filled only when their first line
        // maps.
        list_add_tail(&gc->list, &gc_list);
        raw_spin_unlock_irqrestore(&gc_lock, flags);
    }
    d->name = name;
    return 0;
}

// Bank index is hw_irq / irqs_per_chip: hw 70 with 32 per chip is bank 2; a domain without banks
// gives -ENODEV and an index past num_chips -EINVAL.
static struct irq_chip_generic *__irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
    struct irq_domain_chip_generic *dgc = d->gc;
    if (!dgc)
        return (struct irq_chip_generic *)ERR_PTR(-ENODEV);
    unsigned int idx = hw_irq / dgc->irqs_per_chip;
    if (idx >= dgc->num_chips)
        return (struct irq_chip_generic *)ERR_PTR(-EINVAL);
    return dgc->gc[idx];
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
    struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq);
    return IS_ERR(gc) ? nullptr : gc;
}

// Checks in order: bank lookup, line data, the unmappable bit, then the installed bit, set
// atomically so a second map of the same hardware number gets -EBUSY. The bit index is hw_irq
// modulo irqs_per_chip: hw 35 with 32 per chip is bit 3, mask 0x8.
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq)
    __no_thread_safety_analysis
{
    struct irq_data *data = irq_domain_get_irq_data(d, virq);
    struct irq_domain_chip_generic *dgc = d->gc;
    struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, (unsigned int)hw_irq);
    if (IS_ERR(gc))
        return (int)PTR_ERR(gc);
    if (!data)
        return -EINVAL;
    unsigned int idx = (unsigned int)hw_irq % dgc->irqs_per_chip;
    if (test_bit((int)idx, &gc->unmappable))
        return -ENOTSUPP;
    // Read before the bit is set, so only the mapping that found the bank empty fills the cache.
    bool first = !gc->installed;
    if (test_and_set_bit((int)idx, &gc->installed))
        return -EBUSY;
    struct irq_chip_type *ct = gc->chip_types;
    // The mask cache of a bank is set up when its first interrupt maps.
    if (first) {
        raw_spin_lock_irq(&gc->lock);
        irq_gc_init_mask_cache(gc, dgc->gc_flags);
        raw_spin_unlock_irq(&gc->lock);
    }
    if (!(dgc->gc_flags & IRQ_GC_NO_MASK)) {
        if (ct->chip.irq_calc_mask)
            ct->chip.irq_calc_mask(data);
        else
            data->mask = 1u << idx;
    }
    data->hwirq = hw_irq;
    gc_bind(virq, gc, ct);
    irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
    return 0;
}

// Clearing the installed bit lets the number map again; once a bank's last line unmaps, its next
// map refills the cache.
void irq_unmap_generic_chip(struct irq_domain *d, unsigned int virq)
{
    struct irq_data *data = irq_domain_get_irq_data(d, virq);
    if (!data)
        return;
    struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, (unsigned int)data->hwirq);
    if (IS_ERR(gc))
        return;
    clear_bit((int)(data->hwirq % d->gc->irqs_per_chip), &gc->installed);
    irq_set_chip(virq, &no_irq_chip);
    irq_set_chip_data(virq, nullptr);
    __irq_set_handler(virq, nullptr, 0, nullptr);
}

const struct irq_domain_ops irq_generic_chip_ops = {
    .map = irq_map_generic_chip,
    .unmap = irq_unmap_generic_chip,
    .xlate = irq_domain_xlate_onetwocell,
};

// The data the power hooks hand a bank's chip: its first interrupt's, or for
// a domain bank the lowest mapped one's.
static struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
    // A bank from irq_setup_generic_chip holds a Linux number in irq_base; a domain bank holds a
    // hardware base.
    if (!gc->domain)
        return irq_get_irq_data(gc->irq_base);
    if (!gc->installed)
        return nullptr;
    // The lowest installed bit plus the hardware base is translated back to a Linux number: base
    // 32 and installed 0x6 give hwirq 33.
    unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + (unsigned int)__builtin_ctzl(gc->installed));
    return virq ? irq_get_irq_data(virq) : nullptr;
}

// For each bank the first chip type's irq_suspend runs, then the bank's own suspend hook; a bank
// with no line data still gets its hook.
static int irq_gc_suspend(void)
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        struct irq_chip_type *ct = gc->chip_types;
        if (ct->chip.irq_suspend) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_suspend(data);
        }
        if (gc->suspend)
            gc->suspend(gc);
    }
    return 0;
}

// Runs each bank's steps in the reverse of suspend: bank hook first, then the chip's irq_resume.
static void irq_gc_resume(void)
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        struct irq_chip_type *ct = gc->chip_types;
        if (gc->resume)
            gc->resume(gc);
        if (ct->chip.irq_resume) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_resume(data);
        }
    }
}

static void irq_gc_shutdown(void)
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        struct irq_chip_type *ct = gc->chip_types;
        if (ct->chip.irq_pm_shutdown) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_pm_shutdown(data);
        }
    }
}

static struct syscore_ops irq_gc_syscore_ops = {
    .suspend = irq_gc_suspend,
    .resume = irq_gc_resume,
    .shutdown = irq_gc_shutdown,
};

// When register_syscore_ops is not linked in, call_missing gets its name instead and none of the
// hooks ever run.
static int __init irq_gc_init_ops(void)
{
    if (register_syscore_ops)
        register_syscore_ops(&irq_gc_syscore_ops);
    else
        call_missing("register_syscore_ops");
    return 0;
}
device_initcall(irq_gc_init_ops);

} // extern "C"
