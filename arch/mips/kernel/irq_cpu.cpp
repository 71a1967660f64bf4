// The CPU's own interrupt lines: two software lines and six hardware lines
// per hardware thread, enabled in Status and seen pending in Cause.  Each
// thread masks only its own lines, so the per-CPU flow needs no lock.
#include <karvo/init.h>
#include <karvo/irq.h>
#include <karvo/panic.h>
#include <asm/cpu-info.h>
#include <asm/hazards.h>
#include <asm/irq_cpu.h>
#include <asm/mipsmtregs.h>
#include <asm/mipsregs.h>

namespace {

unsigned int line_bit(const struct irq_data *d)
{
    return 0x100u << (d->irq - MIPS_CPU_IRQ_BASE);
}

} // namespace

extern "C" {

void unmask_mips_irq(struct irq_data *d)
{
    set_c0_status(line_bit(d));
    irq_enable_hazard();
}

void mask_mips_irq(struct irq_data *d)
{
    clear_c0_status(line_bit(d));
    irq_disable_hazard();
}

// A software line's pending bit is shared with the other thread contexts'
// view of Cause: they are stopped while it is cleared.
unsigned int mips_mt_cpu_irq_startup(struct irq_data *d)
{
    unsigned int vpflags = dvpe();
    clear_c0_cause(line_bit(d));
    evpe(vpflags);
    unmask_mips_irq(d);
    return 0;
}

void mips_mt_cpu_irq_ack(struct irq_data *d)
{
    unsigned int vpflags = dvpe();
    clear_c0_cause(line_bit(d));
    evpe(vpflags);
    mask_mips_irq(d);
}

struct irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

struct irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .irq_startup = mips_mt_cpu_irq_startup,
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mips_mt_cpu_irq_ack,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mips_mt_cpu_irq_ack,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

int mips_cpu_intc_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t hw)
{
    struct irq_chip *chip = (hw < 2 && cpu_has_mipsmt) ? &mips_mt_cpu_irq_controller : &mips_cpu_irq_controller;
    // Only the interrupt core's domain calls this, so the core is there.
    irq_set_chip_and_handler_name(irq, chip, handle_percpu_irq, nullptr);
    return 0;
}

const struct irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

void __init mips_cpu_irq_init(void)
{
    clear_c0_status(ST0_IM);
    clear_c0_cause(CAUSEF_IP);
    if (!irq_domain_add_legacy(nullptr, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr))
        panic("Failed to add irqdomain for MIPS CPU");
}

} // extern "C"
