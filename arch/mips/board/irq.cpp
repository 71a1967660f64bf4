// The level-1 interrupt controller: one register block per hardware thread,
// 96 level sources in three words.  TP0's block drives CPU line 2, TP1's
// line 3.  Each source is unmasked on one thread at a time; after each
// interrupt a source allowed on both CPUs moves to the other thread, so the
// load alternates.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/irq.h>
#include <karvo/smp.h>
#include <asm/irq_cpu.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>

#define ORVN_L1_TP0 0x411400u
#define ORVN_L1_TP1 0x411600u
#define L1_STATUS 0x00u
#define L1_MASK_STATUS 0x0cu
#define L1_MASK_SET 0x18u
#define L1_MASK_CLEAR 0x24u
#define L1_WORDS 3
#define L1_HW_IRQS 96      // sources with a register bit
#define L1_IRQS 128        // numbers the controller answers for

extern "C" {
// The thread each source is routed to: 0 for TP0, 1 for TP1.
u32 next_cpu[NR_IRQS + 1];
// TP0's mask-status words across standby, and a spare word.
u32 orvn_irq_state[4];

void do_IRQ(unsigned int irq);
void orvn_intc_enable(struct irq_data *d);
void orvn_intc_disable(struct irq_data *d);
int orvn_intc_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force);
void orvn_intc_dispatch(u32 block);
void flip_tp(unsigned int irq);
}

namespace {

u32 block_of(unsigned int cpu)
{
    return cpu ? ORVN_L1_TP1 : ORVN_L1_TP0;
}

// Whether irq has a register bit; numbers outside 1-128 are a caller's bug.
bool has_bit(unsigned int irq)
{
    BUG_ON(irq < 1 || irq > L1_IRQS);
    return irq <= L1_HW_IRQS;
}

void write_bit(u32 block, u32 reg, unsigned int irq)
{
    BDEV_WR(block + reg + 4 * ((irq - 1) / 32), 1u << ((irq - 1) % 32));
}

void mask_all(u32 block)
{
    for (unsigned int w = 0; w < L1_WORDS; w++)
        BDEV_WR(block + L1_MASK_SET + 4 * w, 0xffffffffu);
}

} // namespace

extern "C" {

struct irq_chip orvn_intc_type = {
    .name = "ORVN L1",
    .irq_ack = orvn_intc_disable,
    .irq_mask = orvn_intc_disable,
    .irq_mask_ack = orvn_intc_disable,
    .irq_unmask = orvn_intc_enable,
    .irq_set_affinity = orvn_intc_set_affinity,
};

void orvn_intc_enable(struct irq_data *d)
{
    unsigned int irq = d->irq;
    if (has_bit(irq))
        write_bit(block_of(next_cpu[irq]), L1_MASK_CLEAR, irq);
}

void orvn_intc_disable(struct irq_data *d)
{
    unsigned int irq = d->irq;
    if (!has_bit(irq))
        return;
    write_bit(ORVN_L1_TP0, L1_MASK_SET, irq);
    if (cpu_online(1))
        write_bit(ORVN_L1_TP1, L1_MASK_SET, irq);
}

// Whether the core holds irq masked (a lazily disabled line that fired, a
// one-shot thread still running): moving the routing must not open it.
static bool held_masked(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc ? irq_to_desc(irq) : nullptr;
    return desc && (desc->irq_common_data.state & IRQD_MASKED);
}

// Masks irq on the thread it leaves and routes it to `to`; the new thread's
// mask opens only for a line the core has not masked, otherwise the next
// unmask opens it there.
static void route_to(unsigned int irq, unsigned int to)
{
    next_cpu[irq] = to;
    if (!has_bit(irq))
        return;
    write_bit(block_of(to ^ 1), L1_MASK_SET, irq);
    if (!held_masked(irq))
        write_bit(block_of(to), L1_MASK_CLEAR, irq);
}

// Only CPU 0's bit of the mask decides.
int orvn_intc_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force)
{
    unsigned int to = cpumask_test_cpu(0, dest) ? 0 : 1;
    unsigned long flags = arch_local_irq_save();
    route_to(d->irq, to);
    arch_local_irq_restore(flags);
    return 0;
}

// Moves irq to the other thread when its affinity allows the other CPU.
void flip_tp(unsigned int irq)
{
    unsigned int other = smp_processor_id() ^ 1;
    const struct cpumask *affinity = irq_get_affinity_mask(irq);
    if (!affinity || !cpumask_test_cpu((int)other, affinity))
        return;
    route_to(irq, other);
}

// The pending set of each word is sampled once; its sources go lowest first.
void orvn_intc_dispatch(u32 block)
{
    for (unsigned int w = 0; w < L1_WORDS; w++) {
        u32 pending = BDEV_RD(block + L1_STATUS + 4 * w) & ~BDEV_RD(block + L1_MASK_STATUS + 4 * w);
        while (pending) {
            unsigned int irq = 32 * w + (unsigned int)__builtin_ctz(pending) + 1;
            pending &= pending - 1;
            do_IRQ(irq);
            flip_tp(irq);
        }
    }
}

// A line is closed while its block is served, so that the block's own
// interrupt cannot nest.
void plat_irq_dispatch(void)
{
    unsigned int pending = read_c0_cause() & read_c0_status() & ST0_IM;
    for (unsigned int line = 0; line < 8; line++) {
        if (!(pending & (0x100u << line)))
            continue;
        if (line == 2) {
            clear_c0_status(STATUSF_IP2);
            orvn_intc_dispatch(ORVN_L1_TP0);
            set_c0_status(STATUSF_IP2);
        } else if (line == 3) {
            clear_c0_status(STATUSF_IP3);
            orvn_intc_dispatch(ORVN_L1_TP1);
            set_c0_status(STATUSF_IP3);
        } else {
            do_IRQ(MIPS_CPU_IRQ_BASE + line);
        }
    }
}

void __init arch_init_irq(void)
{
    mips_cpu_irq_init();

    mask_all(ORVN_L1_TP0);
    if (cpu_online(1))
        mask_all(ORVN_L1_TP1);
    clear_c0_status(ST0_IM | ST0_IE);

    for (unsigned int irq = 1; irq <= L1_IRQS; irq++)
        irq_set_chip_and_handler_name(irq, &orvn_intc_type, handle_level_irq, nullptr);

    cpumask_clear(&irq_default_affinity);
    __cpumask_set_cpu(0, &irq_default_affinity);

    set_c0_status(STATUSF_IP2);

    BDEV_WR(0x406600u, 0x00070000u);
    BDEV_WR(0x411010u, 0xffffffffu);
    BDEV_WR(0x411008u, 0xffffffffu);
}

void orvn_irq_standby_enter(unsigned int wake_irq)
{
    for (unsigned int w = 0; w < L1_WORDS; w++)
        orvn_irq_state[w] = BDEV_RD(ORVN_L1_TP0 + L1_MASK_STATUS + 4 * w);
    orvn_irq_state[3] = 0;
    mask_all(ORVN_L1_TP0);
    if (wake_irq >= 1 && wake_irq <= L1_HW_IRQS)
        write_bit(ORVN_L1_TP0, L1_MASK_CLEAR, wake_irq);
}

// Exactly the sources unmasked before standby are unmasked again.
void orvn_irq_standby_exit(void)
{
    for (unsigned int w = 0; w < L1_WORDS; w++) {
        BDEV_WR(ORVN_L1_TP0 + L1_MASK_SET + 4 * w, 0xffffffffu);
        BDEV_WR(ORVN_L1_TP0 + L1_MASK_CLEAR + 4 * w, ~orvn_irq_state[w]);
    }
}

} // extern "C"
