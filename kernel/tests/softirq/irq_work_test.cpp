// Interrupt-context work in the booted kernel.  This board cannot interrupt
// itself, so own-CPU work runs at the next tick: the cases play the tick by
// calling irq_work_tick with interrupts off.
#include <karvo/bottom_half.h>
#include <karvo/irq_work.h>
#include <karvo/ktest.h>
#include <karvo/preempt.h>
#include <asm/irqflags.h>

namespace {

// Counters shared by the callbacks and the cases; they live at file scope and keep their values
// between cases, so each case zeroes the ones it checks before queuing anything.
unsigned int runs, requeue_runs, requeued, seen_irqs_off, order[4], norder;

void count_fn(struct irq_work *w)
{
    runs++;
    // The cases expect seen_irqs_off to equal runs, which holds because every drain here goes
    // through tick() or runs between arch_local_irq_save and restore.
    if (arch_irqs_disabled())
        seen_irqs_off++;
}

struct irq_work self;
// The item is queued again only on its first run, so requeued keeps that one call's result and the
// second drain ends the chain.
void requeue_fn(struct irq_work *w)
{
    if (requeue_runs++ == 0)
        requeued = irq_work_queue(w);   // pending was cleared before the call
}

struct irq_work a, b, lazy;
// Each callback appends its own mark (a is 1, b is 2, lazy is 3); the norder < 4 test keeps an
// unexpected extra run from writing past order.
void note_a(struct irq_work *w) { if (norder < 4) order[norder++] = 1; }
void note_b(struct irq_work *w) { if (norder < 4) order[norder++] = 2; }
void note_lazy(struct irq_work *w) { if (norder < 4) order[norder++] = 3; }

// Stands in for the timer tick: interrupts are saved and disabled around the drain and the earlier
// state is restored, so it works whether or not they were already off.
void tick(void)
{
    unsigned long flags = arch_local_irq_save();
    irq_work_tick();
    arch_local_irq_restore(flags);
}

void claimed_once_and_run_at_the_tick(struct ktest *t)
{
    struct irq_work w;
    init_irq_work(&w, count_fn);
    runs = seen_irqs_off = 0;
    KTEST_EXPECT_TRUE(t, irq_work_queue(&w));
    // Still pending from the first call, so this second queue returns false; runs being 1 after
    // the tick shows it was not added twice.
    KTEST_EXPECT_FALSE(t, irq_work_queue(&w));
    KTEST_EXPECT_EQ(t, w.flags, IRQ_WORK_FLAGS);
    KTEST_EXPECT_TRUE(t, irq_work_needs_cpu());
    tick();
    KTEST_EXPECT_EQ(t, runs, 1u);
    KTEST_EXPECT_EQ(t, seen_irqs_off, 1u);
    KTEST_EXPECT_EQ(t, w.flags, 0ul);
    KTEST_EXPECT_FALSE(t, irq_work_needs_cpu());
    irq_work_sync(&w);   // idle: returns at once
    // Queued from other contexts: with interrupts off and with bottom halves
    // off.
    unsigned long flags = arch_local_irq_save();
    KTEST_EXPECT_TRUE(t, irq_work_queue(&w));
    arch_local_irq_restore(flags);
    tick();
    local_bh_disable();
    KTEST_EXPECT_TRUE(t, irq_work_queue(&w));
    local_bh_enable();
    tick();
    // One run from the first tick plus one from each of the two later queues: 1 + 1 + 1 = 3.
    KTEST_EXPECT_EQ(t, runs, 3u);
}

void requeued_from_its_callback_runs_at_the_next_drain(struct ktest *t)
{
    init_irq_work(&self, requeue_fn);
    requeue_runs = requeued = 0;
    KTEST_EXPECT_TRUE(t, irq_work_queue(&self));
    tick();
    KTEST_EXPECT_EQ(t, requeue_runs, 1u);
    KTEST_EXPECT_EQ(t, requeued, 1u);
    KTEST_EXPECT_EQ(t, self.flags, IRQ_WORK_FLAGS);   // still claimed for its next run
    tick();
    KTEST_EXPECT_EQ(t, requeue_runs, 2u);
    KTEST_EXPECT_EQ(t, self.flags, 0ul);
}

void raised_newest_first_then_lazy(struct ktest *t)
{
    init_irq_work(&a, note_a);
    init_irq_work(&b, note_b);
    init_irq_work(&lazy, note_lazy);
    // The lazy flag is set before queuing; after the run the flags still hold exactly
    // IRQ_WORK_LAZY.
    lazy.flags = IRQ_WORK_LAZY;
    norder = 0;
    KTEST_EXPECT_TRUE(t, irq_work_queue(&lazy));
    KTEST_EXPECT_TRUE(t, irq_work_queue(&a));
    KTEST_EXPECT_TRUE(t, irq_work_queue(&b));
    unsigned long flags = arch_local_irq_save();
    irq_work_run();
    arch_local_irq_restore(flags);
    // Asserted, so order is read only when all three ran; lazy was queued first yet is expected
    // last, after b then a.
    KTEST_ASSERT_EQ(t, norder, 3u);
    KTEST_EXPECT_EQ(t, order[0], 2u);
    KTEST_EXPECT_EQ(t, order[1], 1u);
    KTEST_EXPECT_EQ(t, order[2], 3u);
    KTEST_EXPECT_EQ(t, lazy.flags, IRQ_WORK_LAZY);
}

const struct ktest_case irq_work_cases[] = {
    KTEST_CASE(claimed_once_and_run_at_the_tick),
    KTEST_CASE(requeued_from_its_callback_runs_at_the_next_drain),
    KTEST_CASE(raised_newest_first_then_lazy),
    {},
};

} // namespace

KTEST_SUITE(irq_work, irq_work_cases);
