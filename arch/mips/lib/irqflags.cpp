// Out of line because every lock and atomic fall-back calls them: one copy of
// the Status sequence with its hazard barrier instead of one per call site.
#include <asm/irqflags.h>

void arch_local_irq_disable(void)
{
    unsigned int status = read_c0_status();
    write_c0_status(status & ~0x1fu);
    irq_disable_hazard();
}

unsigned long arch_local_irq_save(void)
{
    unsigned int status = read_c0_status();
    write_c0_status(status & ~0x1fu);
    irq_disable_hazard();
    return status;
}

void arch_local_irq_restore(unsigned long flags)
{
    unsigned int status = read_c0_status();
    write_c0_status((status & ~0x1fu) | (flags & ST0_IE));
    irq_disable_hazard();
}
