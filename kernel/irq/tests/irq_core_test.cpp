// The interrupt core against a recording chip on numbers the board leaves
// free, in the booted kernel: flows, requests, threads, the spurious
// detector and domains.
#include <karvo/completion.h>
#include <karvo/errno.h>
#include <karvo/interrupt.h>
#include <karvo/irqdomain.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/ktest.h>
#include <asm/irqflags.h>

namespace {

// One global record shared by every recording-chip callback. rec_line zeroes it when it sets up a
// line, so the counters and the masked flag describe only the most recent line a case allocated.
struct rec_chip_state {
    unsigned int masks, unmasks, acks, set_types, last_type;
    bool masked;
} rec;

// The masked flag follows the latest mask or unmask call. The cases read it to see whether a flow
// left the line closed.
void rec_mask(struct irq_data *d) { rec.masks++; rec.masked = true; }
void rec_unmask(struct irq_data *d) { rec.unmasks++; rec.masked = false; }
void rec_ack(struct irq_data *d) { rec.acks++; }
// The chip accepts every trigger type by returning 0. It keeps the last one in last_type, which
// the shared-line case checks after a request carrying IRQ_TYPE_LEVEL_HIGH.
int rec_set_type(struct irq_data *d, unsigned int type)
{
    rec.set_types++;
    rec.last_type = type;
    return 0;
}

// The chip has no irq_disable, which makes disable_irq lazy on these lines. It also has no
// irq_set_wake, so irq_set_irq_wake fails in the trigger case.
struct irq_chip rec_chip = {
    .name = "rec",
    .irq_ack = rec_ack,
    .irq_mask = rec_mask,
    .irq_unmask = rec_unmask,
    .irq_set_type = rec_set_type,
};

// A number with the recording chip and the level flow, requestable.
unsigned int rec_line(void)
{
    // Asks for one descriptor at 140 or above on any node. A negative result becomes 0, which
    // callers reject with KTEST_ASSERT_TRUE.
    int irq = __irq_alloc_descs(-1, 140, 1, -1, nullptr, nullptr);
    if (irq < 0)
        return 0;
    // The counters are reset only after the allocation succeeds. A failed attempt therefore leaves
    // the previous record untouched.
    rec = {};
    irq_set_chip_and_handler_name((unsigned int)irq, &rec_chip, handle_level_irq, nullptr);
    // Clears IRQ_NOREQUEST so request_irq accepts this number. The number in
    // out_of_range_and_unused_numbers skips this setup and is refused.
    irq_modify_status((unsigned int)irq, IRQ_NOREQUEST, 0);
    return (unsigned int)irq;
}

// Frees the single descriptor. Callers release their handlers with free_irq first.
void put_line(unsigned int irq)
{
    irq_free_descs(irq, 1);
}

// Runs the number's flow on the calling CPU with local interrupts off, as an interrupt entry
// would. The saved flags restore the caller's state afterwards. Every effect is visible as soon as
// this returns, so the core cases never need to wait or poll.
void fire(unsigned int irq)
{
    unsigned long flags = arch_local_irq_save();
    generic_handle_irq(irq);
    arch_local_irq_restore(flags);
}

// count0 bumps calls[0] and none1 bumps calls[1]. The address of calls serves as a non-null
// dev_id.
unsigned int calls[2];
irqreturn_t count0(int irq, void *dev) { calls[0]++; return IRQ_HANDLED; }
// none1 runs but reports IRQ_NONE. The shared case can then see both handlers were called while
// only count0 claimed the interrupt.
irqreturn_t none1(int irq, void *dev) { calls[1]++; return IRQ_NONE; }
irqreturn_t always_none(int irq, void *dev) { return IRQ_NONE; }

void out_of_range_and_unused_numbers(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, generic_handle_irq(NR_IRQS), -EINVAL);
    KTEST_EXPECT_TRUE(t, irq_to_desc(NR_IRQS) == nullptr);
    // This descriptor gets no chip or flow, which shows the defaults a fresh number carries.
    int irq = __irq_alloc_descs(-1, 140, 1, -1, nullptr, nullptr);
    KTEST_ASSERT_TRUE(t, irq > 0);
    struct irq_desc *desc = irq_to_desc((unsigned int)irq);
    // A fresh number starts on no_irq_chip with depth 1, so it is disabled until a request opens
    // it.
    KTEST_EXPECT_TRUE(t, desc->irq_data.chip == &no_irq_chip);
    KTEST_EXPECT_EQ(t, desc->depth, 1u);
    // An unused number goes to handle_bad_irq, which counts it.
    unsigned int before = kstat_irqs((unsigned int)irq);
    fire((unsigned int)irq);
    KTEST_EXPECT_EQ(t, kstat_irqs((unsigned int)irq), before + 1);
    KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, count0, 0, "t", &calls), -ENOSYS);  // no chip
    put_line((unsigned int)irq);
}

void allocation_refusals(struct ktest *t)
{
    // A count of zero is refused.
    KTEST_EXPECT_EQ(t, __irq_alloc_descs(-1, 140, 0, -1, nullptr, nullptr), -EINVAL);
    // Asking for exactly 145 while the search starts at 146 cannot match, so the call returns
    // -EINVAL.
    KTEST_EXPECT_EQ(t, __irq_alloc_descs(145, 146, 1, -1, nullptr, nullptr), -EINVAL);
    KTEST_ASSERT_EQ(t, __irq_alloc_descs(145, 145, 1, -1, nullptr, nullptr), 145);
    // The same fixed number twice: the second request sees it taken.
    KTEST_EXPECT_EQ(t, __irq_alloc_descs(145, 145, 1, -1, nullptr, nullptr), -EEXIST);
    // There is no room for two consecutive numbers from 159 up.
    KTEST_EXPECT_EQ(t, __irq_alloc_descs(-1, 159, 2, -1, nullptr, nullptr), -ENOMEM);
    irq_free_descs(145, 1);
    irq_free_descs(158, 3);  // beyond the table: ignored
    // Re-allocating 145 shows that the earlier free released it.
    KTEST_EXPECT_EQ(t, __irq_alloc_descs(145, 145, 1, -1, nullptr, nullptr), 145);
    irq_free_descs(145, 1);
}

void level_flow_lazy_disable_and_nesting(struct ktest *t)
{
    unsigned int irq = rec_line();
    KTEST_ASSERT_TRUE(t, irq);
    struct irq_desc *desc = irq_to_desc(irq);
    calls[0] = 0;
    // Requesting the line opens it: depth drops to 0 and the chip is unmasked.
    KTEST_ASSERT_EQ(t, request_irq(irq, count0, 0, "t", &calls), 0);
    KTEST_EXPECT_EQ(t, desc->depth, 0u);
    KTEST_EXPECT_TRUE(t, !rec.masked);
    // The level flow masks the line, runs count0, then unmasks, so the line ends the call open.
    fire(irq);
    KTEST_EXPECT_EQ(t, calls[0], 1u);
    KTEST_EXPECT_TRUE(t, !rec.masked);   // unmasked again after the handler
    // Lazy: the chip has no disable, the line stays open until it fires.
    disable_irq_nosync(irq);
    KTEST_EXPECT_TRUE(t, !rec.masked);
    // The disabled line fires. The flow masks it, skips the handler and records IRQS_PENDING
    // instead.
    fire(irq);
    KTEST_EXPECT_EQ(t, calls[0], 1u);
    KTEST_EXPECT_TRUE(t, rec.masked);
    KTEST_EXPECT_TRUE(t, desc->istate & IRQS_PENDING);
    // Nested: two disables need two enables.
    disable_irq_nosync(irq);
    // Depth is 2 after the second disable, so one enable leaves it at 1 and the line stays masked.
    enable_irq(irq);
    KTEST_EXPECT_TRUE(t, rec.masked);
    KTEST_EXPECT_EQ(t, desc->depth, 1u);
    enable_irq(irq);
    KTEST_EXPECT_EQ(t, desc->depth, 0u);
    KTEST_EXPECT_TRUE(t, !rec.masked);
    // Nothing re-raises the line here. fire simply calls the flow again, and with depth 0 the
    // handler runs.
    fire(irq);   // the source still asserted fires again
    KTEST_EXPECT_EQ(t, calls[0], 2u);
    enable_irq(irq);   // unbalanced: warns, depth stays 0
    KTEST_EXPECT_EQ(t, desc->depth, 0u);
    // Freeing the only handler shuts the line down to the same state as a fresh number: depth 1,
    // disabled and masked.
    free_irq(irq, &calls);
    KTEST_EXPECT_EQ(t, desc->depth, 1u);
    KTEST_EXPECT_TRUE(t, irqd_irq_disabled(&desc->irq_data) && rec.masked);
    put_line(irq);
}

void shared_line_and_request_refusals(struct ktest *t)
{
    unsigned int irq = rec_line();
    KTEST_ASSERT_TRUE(t, irq);
    // a, b and c only provide distinct dev_id addresses; their values are never read.
    int a, b, c;
    calls[0] = calls[1] = 0;
    // A shared request is refused without a dev_id.
    KTEST_EXPECT_EQ(t, request_irq(irq, count0, IRQF_SHARED, "t", nullptr), -EINVAL);
    // A request with neither a primary nor a thread handler is refused.
    KTEST_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, nullptr, 0, "t", &a), -EINVAL);
    KTEST_EXPECT_EQ(t, request_irq(IRQ_NOTCONNECTED, count0, 0, "t", &a), -ENOTCONN);
    // IRQF_COND_SUSPEND on a request without IRQF_SHARED is refused.
    KTEST_EXPECT_EQ(t, request_irq(irq, count0, IRQF_COND_SUSPEND, "t", &a), -EINVAL);
    // The trigger bits in the flags reach the chip's set_type callback and set IRQ_LEVEL on the
    // descriptor.
    KTEST_ASSERT_EQ(t, request_irq(irq, count0, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &a), 0);
    KTEST_EXPECT_EQ(t, rec.last_type, (unsigned int)IRQ_TYPE_LEVEL_HIGH);
    KTEST_EXPECT_TRUE(t, irq_to_desc(irq)->status_use_accessors & IRQ_LEVEL);
    KTEST_EXPECT_EQ(t, request_irq(irq, none1, 0, "b", &b), -EBUSY);   // not shared
    // The request is shared, but its edge trigger conflicts with the installed level-high one.
    KTEST_EXPECT_EQ(t, request_irq(irq, none1, IRQF_SHARED | IRQ_TYPE_EDGE_RISING, "b", &b), -EBUSY);
    KTEST_ASSERT_EQ(t, request_irq(irq, none1, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "b", &b), 0);
    // Another shared request would fit; an exclusive one would not.
    KTEST_EXPECT_EQ(t, can_request_irq(irq, IRQF_SHARED), 1);
    KTEST_EXPECT_EQ(t, can_request_irq(irq, 0), 0);
    fire(irq);
    KTEST_EXPECT_EQ(t, calls[0], 1u);
    KTEST_EXPECT_EQ(t, calls[1], 1u);
    // none1's IRQ_NONE is not counted as unhandled, because count0 on the same line handled the
    // interrupt.
    KTEST_EXPECT_EQ(t, irq_to_desc(irq)->irqs_unhandled, 0u);   // one handler handled it
    free_irq(irq, &c);   // not installed: warns, nothing changes
    KTEST_EXPECT_TRUE(t, irq_to_desc(irq)->action != nullptr);
    // Only none1 is left, so the next fire reaches it alone.
    free_irq(irq, &a);
    fire(irq);
    KTEST_EXPECT_EQ(t, calls[0], 1u);
    KTEST_EXPECT_EQ(t, calls[1], 2u);
    free_irq(irq, &b);
    KTEST_EXPECT_TRUE(t, irq_to_desc(irq)->action == nullptr);
    put_line(irq);
}

// Both globals are written by the thread function and read by the test after it is woken.
struct completion thread_ran;
bool masked_in_thread;
irqreturn_t oneshot_thread(int irq, void *dev)
{
    // Records the chip state while the thread runs, to show the hard part left the line masked.
    masked_in_thread = rec.masked;
    complete(&thread_ran);
    return IRQ_HANDLED;
}

void oneshot_thread_keeps_line_masked(struct ktest *t)
{
    unsigned int irq = rec_line();
    KTEST_ASSERT_TRUE(t, irq);
    int a, b;
    // A thread-only request without IRQF_ONESHOT is refused.
    KTEST_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, oneshot_thread, 0, "t", &a), -EINVAL);
    KTEST_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, oneshot_thread, IRQF_ONESHOT | IRQF_SHARED, "t", &a), 0);
    KTEST_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, oneshot_thread, IRQF_ONESHOT | IRQF_SHARED, "u", &b), 0);
    struct irq_desc *desc = irq_to_desc(irq);
    KTEST_ASSERT_TRUE(t, desc->action && desc->action->next);
    // Each oneshot action on the line gets its own thread_mask bit, in order of request: 1 for a,
    // then 2 for b.
    KTEST_EXPECT_EQ(t, desc->action->thread_mask, 1ul);
    KTEST_EXPECT_EQ(t, desc->action->next->thread_mask, 2ul);
    // b is freed before firing, so a single thread's end is enough to open the line.
    free_irq(irq, &b);
    init_completion(&thread_ran);
    fire(irq);
    KTEST_EXPECT_TRUE(t, rec.masked);   // the hard part left it masked
    wait_for_completion(&thread_ran);
    // complete() runs inside the thread function, before the core's end-of-thread unmask. Waiting
    // here lets that unmask land before rec.masked is read.
    synchronize_irq(irq);
    KTEST_EXPECT_TRUE(t, masked_in_thread);
    KTEST_EXPECT_TRUE(t, !rec.masked);  // the thread's end opened it
    KTEST_EXPECT_EQ(t, desc->threads_oneshot, 0ul);
    KTEST_EXPECT_EQ(t, atomic_read(&desc->threads_handled), 1);
    free_irq(irq, &a);
    put_line(irq);
}

void stuck_line_is_disabled_after_the_window(struct ktest *t)
{
    unsigned int irq = rec_line();
    KTEST_ASSERT_TRUE(t, irq);
    int a;
    KTEST_ASSERT_EQ(t, request_irq(irq, always_none, 0, "stuck", &a), 0);
    struct irq_desc *desc = irq_to_desc(irq);
    // 99,900 unhandled of 100,000 leave it enabled.
    desc->irq_count = 100000 - 1;
    desc->irqs_unhandled = 99899;
    desc->last_unhandled = jiffies_or_zero();
    fire(irq);   // the 100,000th: 99,900 unhandled
    KTEST_EXPECT_TRUE(t, !(desc->istate & IRQS_SPURIOUS_DISABLED));
    // Closing the window resets irq_count to 0, so the loop below starts a new window.
    KTEST_EXPECT_EQ(t, desc->irq_count, 0u);
    // A whole window of unhandled interrupts disables it.
    for (unsigned int i = 0; i < 100000 && !(desc->istate & IRQS_SPURIOUS_DISABLED); i++)
        fire(irq);
    KTEST_EXPECT_TRUE(t, desc->istate & IRQS_SPURIOUS_DISABLED);
    // The spurious disable leaves depth 1 and the chip masked, like disable_irq would.
    KTEST_EXPECT_EQ(t, desc->depth, 1u);
    KTEST_EXPECT_TRUE(t, rec.masked);
    free_irq(irq, &a);
    put_line(irq);
}

void domains_linear_radix_and_translation(struct ktest *t)
{
    // A linear domain with hardware numbers 0 to 3 and no firmware node.
    struct irq_domain *lin = irq_domain_add_linear(nullptr, 4, &irq_domain_simple_ops, nullptr);
    KTEST_ASSERT_TRUE(t, lin);
    unsigned int v3 = irq_create_mapping(lin, 3);
    KTEST_EXPECT_TRUE(t, v3 != 0);
    // Mapping the same hardware number again returns the existing virtual number.
    KTEST_EXPECT_EQ(t, irq_create_mapping(lin, 3), v3);   // once
    KTEST_EXPECT_EQ(t, irq_find_mapping(lin, 3), v3);
    KTEST_EXPECT_EQ(t, lin->linear_revmap[3], v3);
    KTEST_EXPECT_EQ(t, irq_create_mapping(lin, 4), 0u);   // too large
    // Beyond the linear part, below hwirq_max: the radix tree.
    struct irq_domain *mixed = __irq_domain_add(nullptr, 4, 16, 0, &irq_domain_simple_ops, nullptr);
    KTEST_ASSERT_TRUE(t, mixed);
    unsigned int v9 = irq_create_mapping(mixed, 9);
    KTEST_EXPECT_TRUE(t, v9 != 0);
    KTEST_EXPECT_EQ(t, irq_find_mapping(mixed, 9), v9);
    // Hardware number 10 lies in range but was never mapped.
    KTEST_EXPECT_EQ(t, irq_find_mapping(mixed, 10), 0u);
    KTEST_EXPECT_TRUE(t, irq_domain_get_irq_data(mixed, v9) != nullptr);
    // Two cells: number and trigger type.
    u32 cells[2] = { 5, 0x14 };
    unsigned long hw;
    unsigned int type;
    // The case expects 0x14 in the second cell to come back as 4, so only its low bits survive as
    // the type.
    KTEST_EXPECT_EQ(t, irq_domain_xlate_twocell(mixed, nullptr, cells, 2, &hw, &type), 0);
    KTEST_EXPECT_EQ(t, hw, 5ul);
    KTEST_EXPECT_EQ(t, type, 4u);
    irq_dispose_mapping(v9);
    KTEST_EXPECT_EQ(t, irq_find_mapping(mixed, 9), 0u);
    irq_dispose_mapping(v3);
    KTEST_EXPECT_EQ(t, irq_find_mapping(lin, 3), 0u);
    // Making lin the default host and then removing it clears irq_default_domain. A lookup through
    // the null domain then finds nothing.
    irq_set_default_host(lin);
    irq_domain_remove(lin);
    KTEST_EXPECT_TRUE(t, irq_default_domain == nullptr);
    KTEST_EXPECT_EQ(t, irq_find_mapping(nullptr, 3), 0u);
    irq_domain_remove(mixed);
}

void trigger_types_and_wake(struct ktest *t)
{
    unsigned int irq = rec_line();
    KTEST_ASSERT_TRUE(t, irq);
    struct irq_desc *desc = irq_to_desc(irq);
    // A level type sets IRQ_LEVEL both in the descriptor status and in the irq_data state. The
    // edge type at 621 clears both.
    KTEST_EXPECT_EQ(t, irq_set_irq_type(irq, IRQ_TYPE_LEVEL_LOW), 0);
    KTEST_EXPECT_TRUE(t, (desc->status_use_accessors & IRQ_LEVEL) && (desc->irq_common_data.state & IRQD_LEVEL));
    KTEST_EXPECT_EQ(t, irq_set_irq_type(irq, IRQ_TYPE_EDGE_RISING), 0);
    KTEST_EXPECT_TRUE(t, !(desc->status_use_accessors & IRQ_LEVEL) && !(desc->irq_common_data.state & IRQD_LEVEL));
    KTEST_EXPECT_EQ(t, irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_EDGE_RISING);
    // The recording chip has no set_wake and does not skip it.
    KTEST_EXPECT_EQ(t, irq_set_irq_wake(irq, 1), -ENXIO);
    // After the failed wake request, wake_depth is still 0.
    KTEST_EXPECT_EQ(t, desc->wake_depth, 0u);
    put_line(irq);
}

// The empty entry ends the table.
const struct ktest_case irq_core_cases[] = {
    KTEST_CASE(out_of_range_and_unused_numbers),
    KTEST_CASE(allocation_refusals),
    KTEST_CASE(level_flow_lazy_disable_and_nesting),
    KTEST_CASE(shared_line_and_request_refusals),
    KTEST_CASE(oneshot_thread_keeps_line_masked),
    KTEST_CASE(stuck_line_is_disabled_after_the_window),
    KTEST_CASE(domains_linear_radix_and_translation),
    KTEST_CASE(trigger_types_and_wake),
    {},
};

} // namespace

KTEST_SUITE(irq_core, irq_core_cases);
