// The descriptor table, the allocation bitmap, the per-CPU counts and the
// entry from the architecture.
#include <karvo/bitmap.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kallsyms.h>
#include <karvo/kernel_stat.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include "internals.h"

extern "C" {
// Equals NR_IRQS; __irq_alloc_descs and irq_free_descs bound their ranges by it.
int nr_irqs = NR_IRQS;
struct irq_desc irq_desc[NR_IRQS];
struct cpumask irq_default_affinity;
struct kernel_stat kstat[NR_CPUS];
// One bit per interrupt number; sparse_irq_lock guards every change to it.
DECLARE_BITMAP(allocated_irqs, NR_IRQS);
DEFINE_MUTEX(sparse_irq_lock);
}

// The descriptors' per-CPU counters; the table never grows, so neither do they.
static unsigned int desc_kstat[NR_IRQS][NR_CPUS];

// Resets a descriptor to unbound and disabled: no chip, handle_bad_irq as flow, depth 1, counts
// zeroed, affinity from the current default. Settings bits outside IRQF_MODIFY_MASK, the lock and
// the kstat_irqs pointer are kept.
extern "C" void desc_set_defaults(unsigned int irq, struct irq_desc *desc, struct module *owner)
{
    desc->irq_common_data.handler_data = nullptr;
    desc->irq_common_data.msi_desc = nullptr;
    desc->irq_data.common = &desc->irq_common_data;
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->status_use_accessors &= ~IRQF_MODIFY_MASK;
    irqd_set(desc, IRQD_DISABLED);
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->name = nullptr;
    desc->owner = owner;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        desc->kstat_irqs[cpu] = 0;
    cpumask_copy(&desc->irq_common_data.affinity, &irq_default_affinity);
}

// Must run before any counting: each descriptor gets its row of desc_kstat here. An empty default
// affinity becomes every CPU first, so desc_set_defaults copies a usable mask.
extern "C" int __init early_irq_init(void)
{
    if (cpumask_empty(&irq_default_affinity))
        bitmap_fill(cpumask_bits(&irq_default_affinity), NR_CPUS);
    pr_info("NR_IRQS:%d\n", NR_IRQS);
    for (unsigned int i = 0; i < NR_IRQS; i++) {
        struct irq_desc *desc = &irq_desc[i];
        desc->kstat_irqs = desc_kstat[i];
        cpumask_clear(&desc->irq_common_data.affinity);
        raw_spin_lock_init(&desc->lock);
        desc_set_defaults(i, desc, nullptr);
    }
    return 0;
}

// "irqaffinity=": the listed CPUs, and always the CPU that parses it.
static int __init irq_affinity_setup(char *str)
{
    cpumask_clear(&irq_default_affinity);
    // With "2-3" parsed on CPU 0, the default becomes CPUs 0, 2 and 3.
    bitmap_parselist(str, cpumask_bits(&irq_default_affinity), NR_CPUS);
    cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
    return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

// Numbers past the fixed table give null, which callers test.
extern "C" struct irq_desc *irq_to_desc(unsigned int irq)
{
    return irq < NR_IRQS ? &irq_desc[irq] : nullptr;
}

// Calls the flow handler straight away; the allocation bitmap is not consulted.
extern "C" int generic_handle_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->handle_irq(desc);
    return 0;
}

// Returns NR_IRQS when no allocated number lies at or after offset.
extern "C" unsigned int irq_get_next_irq(unsigned int offset)
{
    return (unsigned int)find_next_bit(allocated_irqs, NR_IRQS, offset);
}

extern "C" int irq_mark_irq(unsigned int irq)
{
    if (irq >= NR_IRQS)
        return -EINVAL;
    mutex_lock(&sparse_irq_lock);
    bitmap_set(allocated_irqs, irq, 1);
    mutex_unlock(&sparse_irq_lock);
    return 0;
}

// A non-negative irq asks for exactly that start, and from may not exceed it; otherwise the first
// free run of cnt numbers at or after from is taken. With 0-15 taken, from 0 and cnt 4 return 16;
// a run ending past nr_irqs gives -ENOMEM.
extern "C" int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                                 const struct cpumask *affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = (unsigned int)irq;
    }
    mutex_lock(&sparse_irq_lock);
    unsigned long start = bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, cnt, 0);
    int ret;
    // Asking for 10 while 10 is taken finds start 11, so the request fails with -EEXIST.
    if (irq >= 0 && start != (unsigned long)irq) {
        ret = -EEXIST;
    } else if (start + cnt > (unsigned long)nr_irqs) {
        ret = -ENOMEM;
    } else {
        bitmap_set(allocated_irqs, (unsigned int)start, (int)cnt);
        ret = (int)start;
    }
    mutex_unlock(&sparse_irq_lock);
    // Owners are set after the mutex is dropped.
    if (ret >= 0)
        for (unsigned int i = 0; i < cnt; i++)
            irq_desc[start + i].owner = owner;
    return ret;
}

// A range reaching past nr_irqs is ignored as a whole; each descriptor is reset under its own
// lock, and the numbers are cleared from the bitmap only after all resets, so none is reused half
// reset.
extern "C" void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
        return;
    for (unsigned int i = 0; i < cnt; i++) {
        struct irq_desc *desc = &irq_desc[from + i];
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        desc_set_defaults(from + i, desc, nullptr);
        // The descriptor stays, so its per-CPU-devid state must go with the
        // number: the next user gets an ordinary line.
        struct cpumask *percpu = desc->percpu_enabled;
        desc->percpu_enabled = nullptr;
        desc->percpu_partition = nullptr;
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        // Freed after the lock is dropped; the descriptor no longer points at it.
        kfree(percpu);
    }
    mutex_lock(&sparse_irq_lock);
    bitmap_clear(allocated_irqs, from, (int)cnt);
    mutex_unlock(&sparse_irq_lock);
}

extern "C" struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
                                                unsigned int check) __no_thread_safety_analysis
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & (IRQ_GET_DESC_CHECK_GLOBAL | IRQ_GET_DESC_CHECK_PERCPU)) {
        // A descriptor counts as per-CPU-devid exactly when percpu_enabled is set.
        bool percpu = desc->percpu_enabled != nullptr;
        if ((check & IRQ_GET_DESC_CHECK_PERCPU) ? !percpu : percpu)
            return nullptr;
    }
    // The bus lock is taken before the spinlock, with interrupts still on.
    if (bus && desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
    raw_spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

extern "C" void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
    __no_thread_safety_analysis
{
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Fails if the line already has per-CPU-devid state; the enabled mask starts zeroed, with no CPU
// enabled, and the partition defaults to every possible CPU.
extern "C" int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    desc->percpu_enabled = (struct cpumask *)kzalloc(sizeof(struct cpumask), GFP_KERNEL);
    if (!desc->percpu_enabled)
        return -ENOMEM;
    desc->percpu_partition = affinity ? affinity : cpu_possible_mask;
    irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
    return 0;
}

extern "C" int irq_set_percpu_devid(unsigned int irq)
{
    return irq_set_percpu_devid_partition(irq, nullptr);
}

extern "C" int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    // A null affinity just tests whether the line is per-CPU-devid.
    if (affinity)
        cpumask_copy(affinity, desc->percpu_partition);
    return 0;
}

// Each CPU writes only its own counters, with interrupts off.
extern "C" void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
    unsigned int cpu = smp_processor_id();
    desc->kstat_irqs[cpu]++;
    // Each hit also adds to the CPU's total across all lines.
    kstat[cpu].irqs_sum++;
}

extern "C" void kstat_incr_irq_this_cpu(unsigned int irq)
{
    kstat_incr_irqs_this_cpu(irq_to_desc(irq));
}

// Gives 0 for a number past the table or before early_irq_init set up the counters.
extern "C" unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && desc->kstat_irqs ? desc->kstat_irqs[cpu] : 0;
}

extern "C" unsigned int kstat_irqs(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->kstat_irqs)
        return 0;
    unsigned int sum = 0;
    // Only possible CPUs are summed.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible((int)cpu))
            sum += desc->kstat_irqs[cpu];
    return sum;
}

extern "C" unsigned int kstat_irqs_usr(unsigned int irq)
{
    return kstat_irqs(irq);
}

static void print_sym(const void *p)
{
    char sym[128];
    sprint_symbol(sym, (unsigned long)p);
    printk(KERN_CONT "%s\n", sym);
}

extern "C" void dump_irq_desc(unsigned int irq, struct irq_desc *desc)
{
    // core picks the word a flag lives in: true for istate, false for status_use_accessors.
    static const struct { u32 bit; bool core; const char *name; } bits[] = {
        { IRQ_LEVEL, false, "IRQ_LEVEL" },         { IRQ_PER_CPU, false, "IRQ_PER_CPU" },
        { IRQ_NOPROBE, false, "IRQ_NOPROBE" },     { IRQ_NOREQUEST, false, "IRQ_NOREQUEST" },
        { IRQ_NOTHREAD, false, "IRQ_NOTHREAD" },   { IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN" },
        { IRQS_AUTODETECT, true, "IRQS_AUTODETECT" }, { IRQS_REPLAY, true, "IRQS_REPLAY" },
        { IRQS_WAITING, true, "IRQS_WAITING" },    { IRQS_PENDING, true, "IRQS_PENDING" },
    };
    printk(KERN_DEFAULT "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", (int)irq, desc,
           (int)desc->depth, (int)desc->irq_count, (int)desc->irqs_unhandled);
    printk(KERN_DEFAULT "->handle_irq():  %p, ", (void *)desc->handle_irq);
    print_sym((const void *)desc->handle_irq);
    printk(KERN_DEFAULT "->irq_data.chip(): %p, ", desc->irq_data.chip);
    print_sym(desc->irq_data.chip);
    printk(KERN_DEFAULT "->action(): %p\n", desc->action);
    if (desc->action) {
        printk(KERN_DEFAULT "->action->handler(): %p, ", (void *)desc->action->handler);
        print_sym((const void *)desc->action->handler);
    }
    for (const auto &b : bits)
        if ((b.core ? desc->istate : desc->status_use_accessors) & b.bit)
            printk(KERN_DEFAULT "%14s set\n", b.name);
}

// The default flow of every unbound descriptor: it dumps the descriptor, counts the hit, then lets
// the architecture acknowledge it.
extern "C" void handle_bad_irq(struct irq_desc *desc)
{
    unsigned int irq = irq_desc_get_irq(desc);
    dump_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(desc);
    ack_bad_irq(irq);
}
