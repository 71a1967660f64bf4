// The generic chip against the test source's register bank, checked write
// by write; its domain banks; affinity spreading; and the affinity notifier.
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/interrupt.h>
#include <karvo/irq_generic_chip.h>
#include <karvo/irqdomain.h>
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <asm/irqflags.h>
#include "../internals.h"
#include "testirq.h"

namespace {

// Register offsets in the test source's bank. 698 hands them to the chip type, and the table rows
// name writes by them.
enum : u32 { kEnable = 0x00, kDisable = 0x04, kMask = 0x08, kAck = 0x0c, kEoi = 0x10 };

// One logged register write, as testirq records it.
struct write {
    u32 off, val;
};

// One callback with the mask_cache seeded before the call, the cache expected afterwards, and up
// to two writes expected in order.
struct gc_case {
    const char *name;
    void (*cb)(struct irq_data *d);
    u32 cache_before, cache_after;
    unsigned int nwrites;
    struct write writes[2];
};

// The bit of the interrupt under test is 0x8 (position 3).
const gc_case gc_cases[] = {
    {"noop", irq_gc_noop, 0x1, 0x1, 0, {}},
    {"mask_disable_reg", irq_gc_mask_disable_reg, 0x9, 0x1, 1, {{kDisable, 0x8}}},
    {"mask_set_bit", irq_gc_mask_set_bit, 0x1, 0x9, 1, {{kMask, 0x9}}},
    {"mask_clr_bit", irq_gc_mask_clr_bit, 0x9, 0x1, 1, {{kMask, 0x1}}},
    {"unmask_enable_reg", irq_gc_unmask_enable_reg, 0x1, 0x9, 1, {{kEnable, 0x8}}},
    {"ack_set_bit", irq_gc_ack_set_bit, 0x1, 0x1, 1, {{kAck, 0x8}}},
    {"ack_clr_bit", irq_gc_ack_clr_bit, 0x1, 0x1, 1, {{kAck, ~0x8u}}},
    {"mask_disable_reg_and_ack", irq_gc_mask_disable_reg_and_ack, 0x1, 0x1, 2, {{kMask, 0x8}, {kAck, 0x8}}},
    {"eoi", irq_gc_eoi, 0x1, 0x1, 1, {{kEoi, 0x8}}},
};

void generic_chip_callbacks_write_the_bank_as_the_table_says(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    // Four consecutive numbers. The generic chip below covers them from base.
    int base = __irq_alloc_descs(-1, 140, 4, -1, nullptr, nullptr);
    KTEST_ASSERT_GT(t, base, 0);
    struct irq_chip_generic *gc =
        irq_alloc_generic_chip("tgc", 1, (unsigned int)base, (void __iomem *)testirq::bank(), handle_level_irq);
    KTEST_ASSERT_TRUE(t, gc != nullptr);
    struct irq_chip_type *ct = gc->chip_types;
    // The first five register fields take the bank's offsets in the order of the enum. The two
    // trailing fields stay 0.
    ct->regs = {kEnable, kDisable, kMask, kAck, kEoi, 0, 0};
    ct->chip.irq_mask = irq_gc_mask_set_bit;
    ct->chip.irq_unmask = irq_gc_mask_clr_bit;
    // Only bits 1 and 3 of 0b1010 get the chip. irq_cnt is still 4, and each line's mask is 1
    // shifted by its bit: 0x2 for base+1, 0x8 for base+3.
    irq_setup_generic_chip(gc, 0b1010, (enum irq_gc_flags)0, IRQ_NOREQUEST, 0);
    KTEST_EXPECT_EQ(t, gc->irq_cnt, 4u);
    struct irq_data *d1 = irq_get_irq_data((unsigned int)base + 1), *d3 = irq_get_irq_data((unsigned int)base + 3);
    KTEST_EXPECT_EQ(t, d1->mask, 0x2u);
    KTEST_EXPECT_EQ(t, d3->mask, 0x8u);
    KTEST_EXPECT_TRUE(t, d3->chip == &ct->chip && d3->chip_data == gc);
    // base+0 is not in the bit set, so it keeps no_irq_chip.
    KTEST_EXPECT_TRUE(t, irq_get_irq_data((unsigned int)base)->chip == &no_irq_chip);
    // Each row seeds the cache, empties the log and calls the callback on base+3 with interrupts
    // off, as a flow would. For example, mask_set_bit with cache 0x1 writes 0x1 | 0x8 = 0x9 to
    // kMask and keeps 0x9 as the cache.
    for (const gc_case &c : gc_cases) {
        gc->mask_cache = c.cache_before;
        testirq::log_clear();
        unsigned long flags = arch_local_irq_save();
        c.cb(d3);
        arch_local_irq_restore(flags);
        KTEST_EXPECT_EQ(t, gc->mask_cache, c.cache_after);
        KTEST_EXPECT_EQ(t, testirq::log_count(), c.nwrites);
        // Bounded by both counts, so a short log is never read past its end.
        for (unsigned int i = 0; i < c.nwrites && i < testirq::log_count(); i++) {
            KTEST_EXPECT_EQ(t, testirq::log_off(i), c.writes[i].off);
            KTEST_EXPECT_EQ(t, testirq::log_val(i), c.writes[i].val);
        }
    }
    // Wake-up: only bits in wake_enabled.
    gc->wake_enabled = 0x2;
    // d3's bit 0x8 is not in wake_enabled 0x2, so the call is refused and wake_active stays 0.
    KTEST_EXPECT_EQ(t, irq_gc_set_wake(d3, 1), -EINVAL);
    KTEST_EXPECT_EQ(t, gc->wake_active, 0u);
    KTEST_EXPECT_EQ(t, irq_gc_set_wake(d1, 1), 0);
    KTEST_EXPECT_EQ(t, gc->wake_active, 0x2u);
    // Removal over the same bits puts no_irq_chip back and clears chip_data. The chip memory is
    // then freed here.
    irq_remove_generic_chip(gc, 0b1010, 0, 0);
    KTEST_EXPECT_TRUE(t, d3->chip == &no_irq_chip && !d3->chip_data);
    kfree(gc);
    irq_free_descs((unsigned int)base, 4);
}

void generic_chip_variants_keep_their_own_caches(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    int base = __irq_alloc_descs(-1, 140, 1, -1, nullptr, nullptr);
    KTEST_ASSERT_GT(t, base, 0);
    // Two chip types share one line. The flag at 751 gives each type its own cache.
    struct irq_chip_generic *gc =
        irq_alloc_generic_chip("tgc2", 2, (unsigned int)base, (void __iomem *)testirq::bank(), handle_level_irq);
    KTEST_ASSERT_TRUE(t, gc != nullptr);
    gc->chip_types[0].regs.mask = kMask;
    gc->chip_types[1].regs.mask = kEoi;   // a second mask register
    // Type 0 serves level triggers and type 1 edge triggers. irq_setup_alt_chip picks between them
    // by these masks.
    gc->chip_types[0].type = IRQ_TYPE_LEVEL_MASK;
    gc->chip_types[1].type = IRQ_TYPE_EDGE_BOTH;
    gc->chip_types[1].handler = handle_edge_irq;
    for (unsigned int i = 0; i < 2; i++) {
        gc->chip_types[i].chip.irq_mask = irq_gc_mask_set_bit;
        gc->chip_types[i].chip.irq_unmask = irq_gc_mask_clr_bit;
    }
    irq_setup_generic_chip(gc, 0b1, IRQ_GC_MASK_CACHE_PER_TYPE, IRQ_NOREQUEST, 0);
    struct irq_data *d = irq_get_irq_data((unsigned int)base);
    // With IRQ_GC_MASK_CACHE_PER_TYPE, each type's mask_cache points at its own mask_cache_priv.
    KTEST_EXPECT_TRUE(t, gc->chip_types[0].mask_cache == &gc->chip_types[0].mask_cache_priv);
    // The line is on type 0, so masking sets bit 0x1 only in type 0's cache.
    irq_gc_mask_set_bit(d);
    KTEST_EXPECT_EQ(t, gc->chip_types[0].mask_cache_priv, 0x1u);
    KTEST_EXPECT_EQ(t, gc->chip_types[1].mask_cache_priv, 0u);
    // A rising edge falls in type 1's EDGE_BOTH, so the line moves to type 1's chip and
    // handle_edge_irq.
    KTEST_EXPECT_EQ(t, irq_setup_alt_chip(d, IRQ_TYPE_EDGE_RISING), 0);
    KTEST_EXPECT_TRUE(t, d->chip == &gc->chip_types[1].chip);
    KTEST_EXPECT_TRUE(t, irq_data_to_desc(d)->handle_irq == handle_edge_irq);
    // IRQ_TYPE_PROBE matches neither type.
    KTEST_EXPECT_EQ(t, irq_setup_alt_chip(d, IRQ_TYPE_PROBE), -EINVAL);
    irq_remove_generic_chip(gc, 0b1, 0, 0);
    kfree(gc);
    irq_free_descs((unsigned int)base, 1);
}

void domain_banks(struct ktest *t)
{
    // 40 hardware numbers with the generic-chip domain ops.
    struct irq_domain *d = irq_domain_add_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
    KTEST_ASSERT_TRUE(t, d != nullptr);
    // 32 numbers per chip over 40 hardware numbers needs ceil(40 / 32) = 2 chips.
    KTEST_ASSERT_EQ(t, __irq_alloc_domain_generic_chips(d, 32, 1, "tdgc", handle_level_irq, IRQ_NOREQUEST, 0,
                                                        (enum irq_gc_flags)0),
                    0);
    KTEST_EXPECT_EQ(t, d->gc->num_chips, 2u);
    // The domain already has its chips, so a second allocation is refused.
    KTEST_EXPECT_EQ(t, __irq_alloc_domain_generic_chips(d, 32, 1, "tdgc", handle_level_irq, 0, 0,
                                                        (enum irq_gc_flags)0),
                    -EBUSY);
    // Hardware number 33 belongs to the second chip, whose irq_base is 32. Number 64 lies past
    // both chips.
    struct irq_chip_generic *second = irq_get_domain_generic_chip(d, 33);
    KTEST_ASSERT_TRUE(t, second != nullptr);
    KTEST_EXPECT_EQ(t, second->irq_base, 32u);
    KTEST_EXPECT_TRUE(t, irq_get_domain_generic_chip(d, 64) == nullptr);
    // Mapping hardware number 33 installs bit 33 - 32 = 1, so installed and the line's mask are
    // both 0x2.
    unsigned int virq = irq_create_mapping(d, 33);
    KTEST_ASSERT_TRUE(t, virq != 0);
    KTEST_EXPECT_EQ(t, second->installed, 0x2ul);
    KTEST_EXPECT_EQ(t, irq_get_irq_data(virq)->mask, 0x2u);
    // Bit 1 is already installed.
    KTEST_EXPECT_EQ(t, irq_map_generic_chip(d, virq, 33), -EBUSY);
    second->unmappable = 0x4;
    // Hardware number 34 is bit 2, which 0x4 marks as unmappable.
    KTEST_EXPECT_EQ(t, irq_map_generic_chip(d, virq, 34), -ENOTSUPP);
    irq_dispose_mapping(virq);
    // Disposing the mapping clears its installed bit.
    KTEST_EXPECT_EQ(t, second->installed, 0ul);
}

// The spread depends on how many CPUs are online.
void affinity_spreading_on_the_online_cpus(struct ktest *t)
{
    // By the results below, the first field reserves leading vectors and the second trailing ones.
    // Reserved vectors get irq_default_affinity.
    struct irq_affinity none = {0, 0}, pre1 = {1, 0};
    unsigned int online = num_online_cpus();
    // With 8 vectors asked for and one reserved, the case expects one vector per online CPU plus
    // the reserved one. On two CPUs that gives 3.
    KTEST_EXPECT_EQ(t, irq_calc_affinity_vectors(8, &pre1), (int)online + 1);
    // A single unreserved vector covers every online CPU.
    struct cpumask *m = irq_create_affinity_masks(1, &none);
    KTEST_ASSERT_TRUE(t, m != nullptr);
    KTEST_EXPECT_TRUE(t, cpumask_equal(&m[0], cpu_online_mask));
    kfree(m);
    // An oversized vector count yields no masks.
    KTEST_EXPECT_TRUE(t, irq_create_affinity_masks(1 << 30, &none) == nullptr);
    // Reserved vectors keep the default affinity.
    struct irq_affinity post1 = {0, 1};
    m = irq_create_affinity_masks(2, &post1);
    KTEST_ASSERT_TRUE(t, m != nullptr);
    KTEST_EXPECT_TRUE(t, cpumask_equal(&m[0], cpu_online_mask));
    KTEST_EXPECT_TRUE(t, cpumask_equal(&m[1], &irq_default_affinity));
    kfree(m);
}

void affinity_spreading_over_two_cpus(struct ktest *t)
{
    struct irq_affinity none = {0, 0}, pre1 = {1, 0};
    if (num_online_cpus() != 2) {
        ktest_skip(t, "the two-CPU spreads need CPU 1 online");
        return;
    }
    // The leading reserved vector gets the default affinity. The two spread vectors take CPU 0
    // (0x1) and CPU 1 (0x2).
    struct cpumask *m = irq_create_affinity_masks(3, &pre1);
    KTEST_ASSERT_TRUE(t, m != nullptr);
    KTEST_EXPECT_TRUE(t, cpumask_equal(&m[0], &irq_default_affinity));
    KTEST_EXPECT_EQ(t, cpumask_bits(&m[1])[0], 0x1ul);
    KTEST_EXPECT_EQ(t, cpumask_bits(&m[2])[0], 0x2ul);
    kfree(m);
    m = irq_create_affinity_masks(2, &none);
    KTEST_ASSERT_TRUE(t, m != nullptr);
    KTEST_EXPECT_EQ(t, cpumask_bits(&m[0])[0], 0x1ul);
    KTEST_EXPECT_EQ(t, cpumask_bits(&m[1])[0], 0x2ul);
    kfree(m);
}

// Counters for the notifier's callbacks. notified_mask keeps the first word of the last mask
// delivered.
unsigned int released, notified;
unsigned long notified_mask;
void note_release(struct kref *ref) { released++; }
void note_notify(struct irq_affinity_notify *n, const struct cpumask *mask)
{
    notified++;
    notified_mask = cpumask_bits(mask)[0];
}

void affinity_notifier_registration_and_references(struct ktest *t)
{
    struct irq_affinity_notify a = {}, b = {};
    a.notify = b.notify = note_notify;
    a.release = b.release = note_release;
    released = notified = 0;
    // NR_IRQS is past the last valid number.
    KTEST_EXPECT_EQ(t, irq_set_affinity_notifier(NR_IRQS, &a), -EINVAL);
    KTEST_ASSERT_EQ(t, irq_set_affinity_notifier(90, &a), 0);
    KTEST_EXPECT_EQ(t, a.irq, 90u);
    // Registration sets irq on the record and holds one reference.
    KTEST_EXPECT_EQ(t, atomic_read(&a.kref.refcount), 1);
    KTEST_EXPECT_TRUE(t, irq_to_desc(90)->affinity_notify == &a);
    // An applied affinity queues one notification, which runs in a worker
    // with the new mask and gives its reference back.
    KTEST_EXPECT_EQ(t, __irq_set_affinity(90, &irq_default_affinity, false), 0);
    // The worker's result is checked only when both functions are present.
    if (queue_work_on && flush_work) {
        flush_work(&a.work);
        KTEST_EXPECT_EQ(t, notified, 1u);
        KTEST_EXPECT_EQ(t, notified_mask, cpumask_bits(&irq_default_affinity)[0]);
    }
    // The count is back to 1 whether or not the worker was checked.
    KTEST_EXPECT_EQ(t, atomic_read(&a.kref.refcount), 1);
    // Replacing drops the old record's reference, which releases it.
    KTEST_ASSERT_EQ(t, irq_set_affinity_notifier(90, &b), 0);
    KTEST_EXPECT_EQ(t, released, 1u);
    // A null record unregisters b, whose reference drop counts the second release.
    KTEST_ASSERT_EQ(t, irq_set_affinity_notifier(90, nullptr), 0);
    KTEST_EXPECT_EQ(t, released, 2u);
    KTEST_EXPECT_TRUE(t, irq_to_desc(90)->affinity_notify == nullptr);
}

// The empty entry ends the table.
const struct ktest_case irq_gc_cases[] = {
    KTEST_CASE(generic_chip_callbacks_write_the_bank_as_the_table_says),
    KTEST_CASE(generic_chip_variants_keep_their_own_caches),
    KTEST_CASE(domain_banks),
    KTEST_CASE(affinity_spreading_on_the_online_cpus),
    KTEST_CASE(affinity_spreading_over_two_cpus),
    KTEST_CASE(affinity_notifier_registration_and_references),
    {},
};

} // namespace

KTEST_SUITE(irq_gc, irq_gc_cases);
