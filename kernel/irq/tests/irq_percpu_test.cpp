// Per-CPU-devid lines on a recording chip: one action, a cookie per CPU,
// enabled CPU by CPU, and freed only once no CPU has it enabled.
#include <karvo/errno.h>
#include <karvo/interrupt.h>
#include <karvo/ktest.h>
#include <karvo/percpu.h>
#include <karvo/smp.h>
#include <asm/irqflags.h>
#include "../internals.h"

namespace {

unsigned int masks, unmasks;
void pc_mask(struct irq_data *d) { masks++; }
void pc_unmask(struct irq_data *d) { unmasks++; }
struct irq_chip pc_chip = {.name = "pcrec", .irq_mask = pc_mask, .irq_unmask = pc_unmask};

DEFINE_PER_CPU(int, cookies);
void *seen_cookie;
irqreturn_t pc_handler(int irq, void *dev)
{
    seen_cookie = dev;
    return IRQ_HANDLED;
}

void percpu_devid_request_enable_and_free(struct ktest *t)
{
    int irq = __irq_alloc_descs(-1, 140, 1, -1, nullptr, nullptr);
    KTEST_ASSERT_GT(t, irq, 0);
    unsigned int n = (unsigned int)irq;
    irq_set_chip_and_handler_name(n, &pc_chip, handle_percpu_devid_irq, nullptr);
    irq_modify_status(n, IRQ_NOREQUEST, 0);
    // An ordinary line refuses per-CPU requests.
    KTEST_EXPECT_EQ(t, request_percpu_irq(n, pc_handler, "tpc", &cookies), -EINVAL);
    KTEST_ASSERT_EQ(t, irq_set_percpu_devid(n), 0);
    KTEST_EXPECT_EQ(t, request_percpu_irq(n, pc_handler, "tpc", nullptr), -EINVAL);
    KTEST_EXPECT_EQ(t, request_irq(n, pc_handler, 0, "tplain", &cookies), -EINVAL);
    masks = unmasks = 0;
    KTEST_ASSERT_EQ(t, request_percpu_irq(n, pc_handler, "tpc", &cookies), 0);
    KTEST_EXPECT_EQ(t, unmasks, 0u);   // off on every CPU until each enables it
    KTEST_EXPECT_FALSE(t, irq_percpu_is_enabled(n));
    enable_percpu_irq(n, IRQ_TYPE_NONE);
    KTEST_EXPECT_TRUE(t, irq_percpu_is_enabled(n));
    KTEST_EXPECT_EQ(t, unmasks, 1u);
    unsigned long flags = arch_local_irq_save();
    generic_handle_irq(n);
    arch_local_irq_restore(flags);
    KTEST_EXPECT_TRUE(t, seen_cookie == this_cpu_ptr(&cookies));
    // Still enabled here: refused with a warning, nothing removed.
    free_percpu_irq(n, &cookies);
    KTEST_EXPECT_TRUE(t, irq_to_desc(n)->action != nullptr);
    disable_percpu_irq(n);
    KTEST_EXPECT_FALSE(t, irq_percpu_is_enabled(n));
    KTEST_EXPECT_EQ(t, masks, 1u);
    free_percpu_irq(n, &cookies);
    KTEST_EXPECT_TRUE(t, irq_to_desc(n)->action == nullptr);
    irq_free_descs(n, 1);
    // The number comes back as an ordinary line.
    KTEST_EXPECT_TRUE(t, irq_to_desc(n)->percpu_enabled == nullptr);
}

const struct ktest_case irq_percpu_cases[] = {
    KTEST_CASE(percpu_devid_request_enable_and_free),
    {},
};

} // namespace

KTEST_SUITE(irq_percpu, irq_percpu_cases);
