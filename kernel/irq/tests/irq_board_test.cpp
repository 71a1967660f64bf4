// The interrupt core on the board's level-1 controller, driven through the
// simulator's test interrupt source: dispatch, the level flow on the real
// chip, shared and one-shot threaded lines with affinity changes, stuck and
// misrouted lines, and auto-probing.
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/interrupt.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <asm/irqflags.h>
#include "../internals.h"
#include "testirq.h"

extern "C" int irqfixup;

namespace {

// Sources no board device uses.
constexpr unsigned int kWord1Bit0 = 33;
constexpr unsigned int kLevel = 90, kShared = 91, kOneshot = 92, kStuck = 93, kProbe = 94;
constexpr unsigned int kMisrouted = 95, kHelper = 96;

// Spins until `cond` holds, for at least a count of rounds and a second.
// A count alone is no bound: on the CPU the line is routed to, each round
// waits for the interrupts in between; on the other CPU it does not.
template <typename F> bool wait_for(F cond)
{
    unsigned long end = jiffies + HZ;
    for (long i = 0; i < 200000 || (time_before(jiffies, end) && i < 100 * 200000l); i++) {
        if (cond())
            return true;
        barrier();
    }
    return cond();
}

struct line_log {
    volatile unsigned int calls;
    volatile int last_irq;
    bool lower;         // the handler quiets its device
    irqreturn_t ret;
};

irqreturn_t logging_handler(int irq, void *dev)
{
    line_log *l = (line_log *)dev;
    l->calls = l->calls + 1;
    l->last_irq = irq;
    if (l->lower)
        testirq::lower((unsigned int)irq);
    return l->ret;
}

void a_source_in_word_1_bit_0_arrives_as_33(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    line_log l = {0, 0, true, IRQ_HANDLED};
    KTEST_ASSERT_EQ(t, request_irq(kWord1Bit0, logging_handler, 0, "tirq33", &l), 0);
    KTEST_EXPECT_FALSE(t, testirq::masked_on(0, kWord1Bit0));
    unsigned int before = kstat_irqs(kWord1Bit0);
    u32 ip2 = testirq::raised(0);
    testirq::raise(kWord1Bit0);
    KTEST_EXPECT_TRUE(t, wait_for([&] { return l.calls == 1; }));
    // The flow may still be running on the CPU the line is routed to.
    synchronize_irq(kWord1Bit0);
    KTEST_EXPECT_EQ(t, l.last_irq, 33);
    KTEST_EXPECT_EQ(t, kstat_irqs(kWord1Bit0), before + 1);
    KTEST_EXPECT_GE(t, testirq::raised(0), ip2 + 1);
    free_irq(kWord1Bit0, &l);
    KTEST_EXPECT_TRUE(t, testirq::masked_on(0, kWord1Bit0));
    // A masked source raises no line at all.
    ip2 = testirq::raised(0);
    testirq::raise(kWord1Bit0);
    KTEST_EXPECT_EQ(t, testirq::raised(0), ip2);
    testirq::lower(kWord1Bit0);
}

// The level flow with the line routed to CPU `to`, from a case held on CPU
// 0.  Routed to CPU 1 the flow runs beside the case: it masks the line before
// it marks it pending, both under the descriptor's lock, so the case takes
// that lock (synchronize_irq) before it reads what the flow wrote.  The
// rounds give the other CPU many chances to be caught inside that window.
void level_flow_routed_to(struct ktest *t, unsigned int to)
{
    if (!testirq::present(t))
        return;
    if (!cpu_online(to)) {
        ktest_skip(t, "CPU 1 is not online");
        return;
    }
    if (!set_cpus_allowed_ptr) {
        ktest_skip(t, "tasks cannot be held on one CPU");
        return;
    }
    struct irq_desc *desc = irq_to_desc(kLevel);
    line_log l = {0, 0, true, IRQ_HANDLED};
    KTEST_ASSERT_EQ(t, request_irq(kLevel, logging_handler, 0, "tlevel", &l), 0);
    KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    KTEST_EXPECT_EQ(t, irq_set_affinity(kLevel, cpumask_of(to)), 0);
    KTEST_EXPECT_FALSE(t, testirq::masked_on(to, kLevel));
    for (unsigned int round = 1; round <= 32 && t->status != KTEST_FAIL; round++) {
        // Lazy disable: open until it fires, then masked and pending; the
        // source still asserted fires again once enabled.
        disable_irq(kLevel);
        KTEST_EXPECT_FALSE(t, testirq::masked_on(to, kLevel));
        testirq::raise(kLevel);
        KTEST_EXPECT_TRUE(t, wait_for([&] { return testirq::masked_on(to, kLevel); }));
        synchronize_irq(kLevel);
        KTEST_EXPECT_EQ(t, l.calls, round - 1);
        KTEST_EXPECT_TRUE(t, desc->istate & IRQS_PENDING);
        // Nested: two disables need two enables.
        disable_irq_nosync(kLevel);
        KTEST_EXPECT_EQ(t, desc->depth, 2u);
        enable_irq(kLevel);
        KTEST_EXPECT_EQ(t, desc->depth, 1u);
        KTEST_EXPECT_TRUE(t, testirq::masked_on(to, kLevel));
        KTEST_EXPECT_EQ(t, l.calls, round - 1);
        enable_irq(kLevel);
        KTEST_EXPECT_TRUE(t, wait_for([&] { return l.calls == round; }));
        synchronize_irq(kLevel);   // the flow unmasks after the handler
        KTEST_EXPECT_EQ(t, l.last_irq, (int)kLevel);
        KTEST_EXPECT_EQ(t, desc->depth, 0u);
        KTEST_EXPECT_FALSE(t, testirq::masked_on(to, kLevel));
        KTEST_EXPECT_TRUE(t, testirq::masked_on(to ^ 1, kLevel));
    }
    KTEST_EXPECT_EQ(t, irq_set_affinity(kLevel, cpumask_of(0)), 0);
    free_irq(kLevel, &l);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpu_possible_mask), 0);
}

void level_flow_on_the_l1_chip(struct ktest *t)
{
    level_flow_routed_to(t, 0);
}

void level_flow_with_the_line_on_the_other_cpu(struct ktest *t)
{
    level_flow_routed_to(t, 1);
}

void shared_line_with_one_handler_answering_none(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    struct irq_desc *desc = irq_to_desc(kShared);
    line_log a = {0, 0, false, IRQ_NONE}, b = {0, 0, true, IRQ_HANDLED};
    KTEST_ASSERT_EQ(t, request_irq(kShared, logging_handler, IRQF_SHARED, "tsa", &a), 0);
    KTEST_ASSERT_EQ(t, request_irq(kShared, logging_handler, IRQF_SHARED, "tsb", &b), 0);
    for (unsigned int i = 1; i <= 3; i++) {
        testirq::raise(kShared);
        KTEST_EXPECT_TRUE(t, wait_for([&] { return b.calls == i; }));
        synchronize_irq(kShared);
        KTEST_EXPECT_EQ(t, a.calls, i);
    }
    KTEST_EXPECT_EQ(t, desc->irqs_unhandled, 0u);
    free_irq(kShared, &a);
    free_irq(kShared, &b);
}

struct oneshot_state {
    struct completion entered, go;
    volatile unsigned int runs;
} os;

irqreturn_t oneshot_thread(int irq, void *dev)
{
    complete(&os.entered);
    wait_for_completion(&os.go);
    testirq::lower((unsigned int)irq);
    os.runs = os.runs + 1;
    return IRQ_HANDLED;
}

void oneshot_thread_keeps_the_line_masked_across_affinity_changes(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    struct irq_desc *desc = irq_to_desc(kOneshot);
    init_completion(&os.entered);
    init_completion(&os.go);
    os.runs = 0;
    KTEST_ASSERT_EQ(t, request_threaded_irq(kOneshot, nullptr, oneshot_thread, IRQF_ONESHOT, "toneshot", &os), 0);
    testirq::raise(kOneshot);
    wait_for_completion(&os.entered);
    KTEST_EXPECT_TRUE(t, irqd_irq_masked(&desc->irq_data));
    KTEST_EXPECT_TRUE(t, testirq::masked_on(0, kOneshot) && testirq::masked_on(1, kOneshot));
    // Moving the routing must not open a line the thread still holds.
    struct cpumask both, one;
    cpumask_clear(&both);
    cpumask_set_cpu(0, &both);
    cpumask_set_cpu(1, &both);
    cpumask_clear(&one);
    cpumask_set_cpu(1, &one);
    KTEST_EXPECT_EQ(t, irq_set_affinity(kOneshot, &both), 0);
    KTEST_EXPECT_TRUE(t, testirq::masked_on(0, kOneshot) && testirq::masked_on(1, kOneshot));
    KTEST_EXPECT_EQ(t, irq_set_affinity(kOneshot, &one), 0);
    KTEST_EXPECT_TRUE(t, testirq::masked_on(0, kOneshot) && testirq::masked_on(1, kOneshot));
    complete(&os.go);
    // The thread's end opens the line on the thread the routing names.
    for (int i = 0; i < 1000 && irqd_irq_masked(&desc->irq_data); i++)
        schedule();
    KTEST_EXPECT_EQ(t, os.runs, 1u);
    KTEST_EXPECT_FALSE(t, irqd_irq_masked(&desc->irq_data));
    KTEST_EXPECT_TRUE(t, testirq::masked_on(0, kOneshot));
    KTEST_EXPECT_FALSE(t, testirq::masked_on(1, kOneshot));
    struct cpumask zero;
    cpumask_clear(&zero);
    cpumask_set_cpu(0, &zero);
    KTEST_EXPECT_EQ(t, irq_set_affinity(kOneshot, &zero), 0);
    KTEST_EXPECT_FALSE(t, testirq::masked_on(0, kOneshot));
    KTEST_EXPECT_TRUE(t, testirq::masked_on(1, kOneshot));
    free_irq(kOneshot, &os);
}

void a_stuck_line_is_disabled_after_the_window(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    struct irq_desc *desc = irq_to_desc(kStuck);
    line_log l = {0, 0, false, IRQ_NONE};
    KTEST_ASSERT_EQ(t, request_irq(kStuck, logging_handler, 0, "tstuck", &l), 0);
    testirq::raise(kStuck);   // nobody quiets it
    KTEST_EXPECT_TRUE(t, wait_for([&] { return (desc->istate & IRQS_SPURIOUS_DISABLED) != 0; }) ||
                             wait_for([&] { return (desc->istate & IRQS_SPURIOUS_DISABLED) != 0; }));
    // The flow that disables it may still run on the CPU the line is routed
    // to: it marks the line before it disables it, under the line's lock.
    synchronize_irq(kStuck);
    KTEST_EXPECT_EQ(t, l.calls, 100000u);
    KTEST_EXPECT_TRUE(t, irqd_irq_disabled(&desc->irq_data));
    KTEST_EXPECT_TRUE(t, testirq::masked_on(0, kStuck));
    KTEST_EXPECT_EQ(t, desc->depth, 1u);
    testirq::lower(kStuck);
    free_irq(kStuck, &l);
}

// The device behind kMisrouted is really served by kHelper's handler.
irqreturn_t helper_handler(int irq, void *dev)
{
    line_log *l = (line_log *)dev;
    l->calls = l->calls + 1;
    if (!(BDEV_RD(testirq::kBase + 0x0c + 8) & (1u << ((kMisrouted - 1) % 32))))
        return IRQ_NONE;
    testirq::lower(kMisrouted);
    return IRQ_HANDLED;
}

void irqfixup_recovers_a_misrouted_interrupt(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    struct irq_desc *desc = irq_to_desc(kMisrouted);
    line_log wrong = {0, 0, false, IRQ_NONE}, helper = {0, 0, false, IRQ_NONE};
    KTEST_ASSERT_EQ(t, request_irq(kMisrouted, logging_handler, IRQF_SHARED, "tmisrouted", &wrong), 0);
    KTEST_ASSERT_EQ(t, request_irq(kHelper, helper_handler, IRQF_SHARED, "thelper", &helper), 0);
    int saved = irqfixup;
    irqfixup = 1;
    testirq::raise(kMisrouted);
    KTEST_EXPECT_TRUE(t, wait_for([&] { return helper.calls >= 1; }));
    // The handler may still be running on the CPU the line is routed to.
    synchronize_irq(kMisrouted);
    irqfixup = saved;
    KTEST_EXPECT_EQ(t, wrong.calls, 1u);
    KTEST_EXPECT_EQ(t, desc->irqs_unhandled, 0u);   // the other line handled it
    KTEST_EXPECT_FALSE(t, BDEV_RD(testirq::kBase + 0x0c + 8) & (1u << ((kMisrouted - 1) % 32)));
    free_irq(kMisrouted, &wrong);
    free_irq(kHelper, &helper);
}

void probing_finds_the_asserted_source(struct ktest *t)
{
    if (!testirq::present(t))
        return;
    irq_modify_status(kProbe, IRQ_NOPROBE, 0);
    unsigned long cand = probe_irq_on();
    KTEST_EXPECT_EQ(t, cand, 0ul);   // only lines below 32 are candidates by bit
    KTEST_EXPECT_FALSE(t, testirq::masked_on(0, kProbe));
    testirq::raise(kProbe);
    KTEST_EXPECT_TRUE(t, wait_for([&] { return testirq::masked_on(0, kProbe); }));
    KTEST_EXPECT_EQ(t, probe_irq_off(cand), (int)kProbe);
    KTEST_EXPECT_TRUE(t, irqd_irq_disabled(&irq_to_desc(kProbe)->irq_data));
    testirq::lower(kProbe);
    // Nothing fired: 0.
    cand = probe_irq_on();
    KTEST_EXPECT_EQ(t, probe_irq_off(cand), 0);
    irq_modify_status(kProbe, 0, IRQ_NOPROBE);
}

const struct ktest_case irq_board_cases[] = {
    KTEST_CASE(a_source_in_word_1_bit_0_arrives_as_33),
    KTEST_CASE(level_flow_on_the_l1_chip),
    KTEST_CASE(level_flow_with_the_line_on_the_other_cpu),
    KTEST_CASE(shared_line_with_one_handler_answering_none),
    KTEST_CASE(oneshot_thread_keeps_the_line_masked_across_affinity_changes),
    KTEST_CASE(irqfixup_recovers_a_misrouted_interrupt),
    KTEST_CASE(probing_finds_the_asserted_source),
    KTEST_CASE(a_stuck_line_is_disabled_after_the_window),
    {},
};

} // namespace

KTEST_SUITE(irq_board, irq_board_cases);

// For the host's interrupt benchmark, which stops at the two markers and
// counts the guest instructions between them: from the store that asserts
// the source to the end of its handler.
extern "C" {

constexpr unsigned int kBenchLine = 89;
static volatile unsigned int bench_handled;

noinline void irq_bench_assert(unsigned int n)
{
    testirq::raise(n);
}

noinline void irq_bench_handler_end(void)
{
    barrier();
}

static irqreturn_t bench_handler(int irq, void *dev)
{
    testirq::lower((unsigned int)irq);
    bench_handled = bench_handled + 1;
    irq_bench_handler_end();
    return IRQ_HANDLED;
}

// Runs `rounds` interrupts of the bench line; the number handled.
unsigned int irq_bench_run(unsigned int rounds)
{
    if (BDEV_RD(testirq::kBase + testirq::kId) != testirq::kIdValue)
        return 0;
    bench_handled = 0;
    if (request_irq(kBenchLine, bench_handler, 0, "tbench", nullptr))
        return 0;
    for (unsigned int i = 0; i < rounds; i++) {
        irq_bench_assert(kBenchLine);
        wait_for([&] { return bench_handled == i + 1; });
    }
    free_irq(kBenchLine, nullptr);
    return bench_handled;
}

} // extern "C"
